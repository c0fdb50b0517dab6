#pragma once
// Text helpers of the UI kit: UTF-8 at SDL's and the XML files' edge, UTF-16 inside,
// and the parsing of attribute values.
#include <string>
#include <string_view>
#include <vector>

#include "ui/ui_types.h"

namespace ui {

// Ill-formed input (stray surrogates, bad UTF-8 sequences) becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::string ToUtf8(std::u32string_view codePoints);
std::u16string FromUtf8(std::string_view text);
// Code points of a UTF-16 text.
std::u32string ToCodePoints(std::u16string_view text);

// ASCII letter case is ignored; other characters compare exactly.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);

// "true"/"false" (any case; "1"/"0" too). Anything else gives `fallback`.
bool ParseBool(std::u16string_view value, bool fallback);
// Decimal integer with optional sign; leading and trailing blanks ignored.
bool ParseInt(std::u16string_view value, long long* out);
// "l,t,r,b": four integers separated by commas (blanks allowed).
bool ParseRect(std::u16string_view value, Rect* out);
// "cx,cy".
bool ParseSize(std::u16string_view value, Size* out);
// "#AARRGGBB", "#RRGGBB" (opaque), "0xAARRGGBB" or a decimal number.
bool ParseColor(std::u16string_view value, Color* out);

}  // namespace ui
