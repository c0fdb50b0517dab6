#pragma once
// The texts the code sets at run time, by number, from the skin's language file, and the
// language whose layouts the windows use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/wide_string.h"

class LanguageTable {
 public:
  static constexpr uint32_t kTextMapBuckets = 83;
  static constexpr int kLayoutPathUnits = 260;

  // The table of the program: the user's UI language, else the settings' default language,
  // looked up in the skin linked into the program. Made on the first call.
  static LanguageTable& Instance();

  // A table over a skin archive in memory (the block must outlive the construction only).
  // `uiLanguage` is the user's locale name (empty when unknown), `defaultLanguage` the settings'.
  LanguageTable(const void* skin, size_t skinSize, const char16_t* uiLanguage, const char16_t* defaultLanguage);
  ~LanguageTable();
  LanguageTable(const LanguageTable&) = delete;
  LanguageTable& operator=(const LanguageTable&) = delete;

  // The text of an id, or null when the language file lacks it.
  const char16_t* Find(uint32_t id) const;
  const char16_t* GetLanguageName() const { return languageName_; }
  // "<language>/<file>" in one process-wide buffer that the next call overwrites.
  static const char16_t* LayoutPath(const char16_t* fileName);

 private:
  void LoadLanguageFile(const char* xml, size_t length);

  char16_t languageName_[256] = {};
  StringPtrMap texts_{kTextMapBuckets};
  std::vector<char16_t*> owned_;
};

// The text of an id from the program's table. Never null: a text the language file lacks gives
// the empty text, so no caller hands null to a formatter.
const char16_t* GetLocalizedText(uint32_t id);
// The text of an id, or `fallback` when the language file lacks it.
const char16_t* GetLocalizedTextOr(uint32_t id, const char16_t* fallback);
bool HasLocalizedText(uint32_t id);
