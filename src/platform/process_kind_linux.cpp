/*
 * Tells a 32-bit build running on a 64-bit x86 kernel, and sets or reads environment variables,
 * converting between UTF-16 and UTF-8.
 */
#include "platform/process_kind.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>

#include "platform/text_encoding.h"

namespace platform {

bool IsCompatibilityProcess() {
  // A build whose pointers are not 4 bytes is never counted as one.
  if (sizeof(void*) != 4) return false;
  struct utsname name;
  if (uname(&name) != 0) return false;
  // linux32 changes what uname reports, so such a process answers false.
  return std::strcmp(name.machine, "x86_64") == 0;
}

bool SetInheritedVariable(const char* name, const std::u16string& value) {
  std::string utf8;
  if (!Utf16ToMultiByte(kCodePageUtf8, value.data(), value.size(), &utf8)) return false;
  return setenv(name, utf8.c_str(), 1) == 0;
}

std::u16string GetInheritedVariable(const char* name) {
  const char* value = std::getenv(name);
  std::u16string text;
  if (value != nullptr) MultiByteToUtf16(kCodePageUtf8, value, std::strlen(value), &text);
  return text;
}

}  // namespace platform
