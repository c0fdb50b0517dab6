/*
 * Holds the published Environment and the default-language callback in atomics. It builds the UI
 * language name in one static buffer under a mutex, falling back from the user's language to the
 * configured default and then to the shipped name.
 */
#include "base/environment.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/ui_language.h"

namespace {

std::atomic<Environment*> g_environment{nullptr};
std::atomic<WideString (*)()> g_defaultLanguage{nullptr};

constexpr const char16_t* kShippedLanguage = u"zh-CN";
constexpr size_t kNameUnits = 256;

void CopyName(char16_t* out, size_t units, const char16_t* name) {
  size_t i = 0;
  // Copies at most units - 1 characters and always writes a terminator; a null name yields an
  // empty string.
  for (; name != nullptr && name[i] != u'\0' && i + 1 < units; ++i) out[i] = name[i];
  out[i] = u'\0';
}

}  // namespace

Environment* GetEnvironment() { return g_environment.load(); }
void SetEnvironment(Environment* environment) { g_environment.store(environment); }

bool IsSafeLanguageName(const char16_t* name) {
  if (name == nullptr || name[0] == u'\0') return false;
  size_t n = 0;
  for (; name[n] != u'\0'; ++n) {
    char16_t c = name[n];
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-';
    // The check runs before n reaches 85, so an 85th character is rejected and 1 to 84 characters
    // pass.
    if (!ok || n >= 84) return false;
  }
  return true;
}

void SetDefaultLanguageSource(WideString (*source)()) { g_defaultLanguage.store(source); }

const char16_t* GetUILanguageName() {
  static std::mutex lock;
  static char16_t name[kNameUnits];
  std::lock_guard<std::mutex> hold(lock);
  std::u16string ui = platform::GetUserUILanguageName();
  if (IsSafeLanguageName(ui.c_str())) {
    CopyName(name, kNameUnits, ui.c_str());
    return name;
  }
  WideString fallback;
  if (WideString(*source)() = g_defaultLanguage.load()) fallback = source();
  CopyName(name, kNameUnits, IsSafeLanguageName(fallback.GetText()) ? fallback.GetText() : kShippedLanguage);
  return name;
}
