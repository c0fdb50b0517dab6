/*
 * Converts text between the program's UTF-16 and the disk layer's UTF-8, treating a null input as
 * empty text.
 */
#include "disk/disk_text.h"

#include <cstdlib>
#include <cstring>

std::string Utf8Of(const char16_t* text) {
  // The converted buffer is copied into the string and freed; a failed conversion gives an empty
  // string.
  char* p = WideToUtf8(text ? text : u"");
  std::string s = p ? p : "";
  std::free(p);
  return s;
}

std::u16string U16Of(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

WideString WideOfUtf8(const std::string& text) { return WideString::FromUtf8(text.c_str()); }

char16_t* WideDup(const std::u16string& text) {
  auto* p = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (!p) return nullptr;
  std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return p;
}

bool SameTextNoCase(const char16_t* a, const char16_t* b) { return WideCompareNoCase(a ? a : u"", b ? b : u"") == 0; }

#include "base/error_text.h"

std::string ErrorText() { return LastErrorText(); }
