/*
 * Reads the first non-empty value of LC_ALL, LC_MESSAGES and LANG, in that order, and keeps only
 * its language and country; unset, "C" and "POSIX" give an empty name.
 */
#include "platform/ui_language.h"

#include <cstdlib>
#include <string>

namespace platform {

// The message locale of the environment, "ll_CC.charset@modifier" -> "ll-CC".
std::u16string GetUserUILanguageName() {
  const char* value = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      value = v;
      break;
    }
  }
  if (value == nullptr) return {};
  std::string name(value);
  // "en_US.UTF-8@euro" is cut to "en_US" at the first '.' or '@'.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return {};
  std::u16string out;
  // Each byte is widened unchanged, so only ASCII names come out as written.
  for (char c : name) out.push_back(c == '_' ? u'-' : static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace platform
