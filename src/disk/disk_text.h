#pragma once
// Small text helpers of the disk layer: between the program's UTF-16 and the layer's UTF-8 names.
#include <cstdint>
#include <string>

#include "base/wide_string.h"

std::string Utf8Of(const char16_t* text);
std::u16string U16Of(const char16_t* text);
WideString WideOfUtf8(const std::string& text);
// malloc'd UTF-16 copy (the caller frees it), null when out of memory.
char16_t* WideDup(const std::u16string& text);
// Case-insensitive equality of whole texts.
bool SameTextNoCase(const char16_t* a, const char16_t* b);

// Text of the thread's last error for log lines (leaves the last error as it was).
std::string ErrorText();
