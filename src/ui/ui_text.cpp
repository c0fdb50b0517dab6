/*
 * Converts between UTF-16, code points and UTF-8, and parses attribute values. In every direction,
 * ill-formed input becomes U+FFFD instead of failing. The parsers trim spaces and tabs and return
 * false on any malformed value, leaving the output unwritten. ParseRect and ParseSize share a
 * comma-list reader built on ParseInt.
 */
#include "ui/ui_text.h"

#include <algorithm>

namespace ui {

Rect Rect::Intersect(const Rect& o) const {
  // Takes the inner edge on each side: {0,0,10,10} and {5,5,20,20} give {5,5,10,10}, while
  // rectangles that do not overlap give an all-zero one.
  Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  if (r.IsEmpty()) return {};
  return r;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
  // Uses one to four bytes by range (below 0x80, below 0x800, below 0x10000, the rest); ToUtf8
  // replaces values past U+10FFFF before calling this.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // A code point above the BMP is split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
    // which gives 0xD83D from the top ten bits and 0xDE00 from the bottom ten.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Only ASCII capitals fold.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

std::u16string_view Trim(std::u16string_view v) {
  while (!v.empty() && (v.front() == u' ' || v.front() == u'\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == u' ' || v.back() == u'\t')) v.remove_suffix(1);
  return v;
}

// Reads exactly count comma-separated integers, and fewer or more items fail. For count 4, both
// "1,2,3" and "1,2,3,4,5" are false. Blanks around each item pass through ParseInt's trim.
bool ParseIntList(std::u16string_view value, long long* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    size_t comma = value.find(u',');
    std::u16string_view part = value.substr(0, comma);
    if (!ParseInt(part, &out[i])) return false;
    if (i + 1 < count) {
      if (comma == std::u16string_view::npos) return false;
      value.remove_prefix(comma + 1);
    } else if (comma != std::u16string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::u32string ToCodePoints(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out += static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += kReplacement;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view text) { return ToUtf8(ToCodePoints(text)); }

std::string ToUtf8(std::u32string_view codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  for (char32_t cp : codePoints) {
    // Values that UTF-8 cannot carry are replaced before encoding.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    AppendUtf8(out, cp);
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int extra;
    char32_t cp;
    if (c < 0x80) {
      extra = 0;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      AppendUtf16(out, kReplacement);
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      // A sequence cut short by the end of the text or by a byte that is not a continuation byte
      // fails.
      if (i + k >= text.size()) {
        ok = false;
        break;
      }
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if (ok && ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    // On failure only the lead byte is consumed, so decoding resumes at the next byte. "E0 80 80"
    // decodes to 0, which is overlong, and gives three U+FFFD, one per byte.
    if (!ok) {
      AppendUtf16(out, kReplacement);
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes are widened as unsigned, so those of 0x80 and up stay positive and compare exactly.
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool ParseBool(std::u16string_view value, bool fallback) {
  value = Trim(value);
  // Blanks are trimmed first, so " TRUE " is true, while "yes" gives the fallback.
  if (EqualsNoCase(value, u"true") || value == u"1") return true;
  if (EqualsNoCase(value, u"false") || value == u"0") return false;
  return fallback;
}

bool ParseInt(std::u16string_view value, long long* out) {
  value = Trim(value);
  if (value.empty()) return false;
  bool negative = false;
  if (value.front() == u'-' || value.front() == u'+') {
    negative = value.front() == u'-';
    value.remove_prefix(1);
  }
  // A lone sign fails. With at most 18 digits, v * 10 + digit stays within long long, so it cannot
  // overflow.
  if (value.empty() || value.size() > 18) return false;
  long long v = 0;
  for (char16_t c : value) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
  }
  *out = negative ? -v : v;
  return true;
}

bool ParseRect(std::u16string_view value, Rect* out) {
  long long v[4];
  if (!ParseIntList(value, v, 4)) return false;
  *out = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
  return true;
}

bool ParseSize(std::u16string_view value, Size* out) {
  long long v[2];
  if (!ParseIntList(value, v, 2)) return false;
  *out = {static_cast<int>(v[0]), static_cast<int>(v[1])};
  return true;
}

bool ParseColor(std::u16string_view value, Color* out) {
  value = Trim(value);
  bool hex = false;
  if (!value.empty() && value.front() == u'#') {
    value.remove_prefix(1);
    hex = true;
  } else if (value.size() > 2 && value[0] == u'0' && (value[1] == u'x' || value[1] == u'X')) {
    value.remove_prefix(2);
    hex = true;
  }
  if (!hex) {
    long long v;
    // Decimal colours must lie between 0 and 0xFFFFFFFF.
    if (!ParseInt(value, &v) || v < 0 || v > 0xFFFFFFFFLL) return false;
    *out = static_cast<Color>(v);
    return true;
  }
  if (value.size() != 6 && value.size() != 8) return false;
  uint32_t v = 0;
  for (char16_t c : value) {
    int d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  // Six digits get opaque alpha, so "#336699" gives 0xFF336699; eight digits keep their own alpha.
  if (value.size() == 6) v |= 0xFF000000u;
  *out = v;
  return true;
}

}  // namespace ui
