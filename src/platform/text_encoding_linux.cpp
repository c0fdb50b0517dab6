/*
 * Converts between UTF-16 and byte code pages using iconv, mapping Windows code page numbers to
 * iconv names. UTF-8 takes a path that decodes or encodes by hand and falls back to iconv only
 * when the input is not well-formed, so that iconv supplies the replacements. The process-wide
 * ANSI code page is an atomic value that SetAnsiCodePage changes only after checking that iconv
 * can open a converter for it. Code page 0 in any call reads that value at the moment of the call.
 */
#include "platform/text_encoding.h"

#include <errno.h>
#include <iconv.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <string>

#include "platform/last_error.h"

namespace platform {

namespace {

std::atomic<uint32_t> gAnsiCodePage{kDefaultAnsiCodePage};

// Unlisted numbers become "CP" plus the number; for example, 1252 gives "CP1252". Whether iconv
// knows that name is found out only when a converter is opened.
std::string IconvName(uint32_t codePage) {
  if (codePage == kCodePageAnsi) codePage = gAnsiCodePage.load();
  switch (codePage) {
    case kCodePageUtf8:
      return "UTF-8";
    case 936:
      return "GBK";
    case 54936:
      return "GB18030";
    case 950:
      return "BIG5";
    case 932:
      return "SHIFT_JIS";
    case 949:
      return "CP949";
    case 20127:
      return "ASCII";
    case 28591:
      return "ISO-8859-1";
    default:
      return "CP" + std::to_string(codePage);
  }
}

// char16_t units are read in host byte order, so the UTF-16 name must match the machine's
// endianness.
const char* Utf16Name() { return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE"; }

// One conversion with iconv; an invalid input unit of `unitSize` bytes is skipped and replaced.
bool Convert(const std::string& to, const std::string& from, const char* in, size_t inBytes, size_t unitSize,
             const std::string& replacement, std::string* out) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  out->clear();
  char buf[4096];
  char* src = const_cast<char*>(in);
  size_t left = inBytes;
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    // iconv advances src and left past what it converted even when it fails, so the output written
    // so far is appended before the error is examined.
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out->append(buf, static_cast<size_t>(dst - buf));
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (incomplete sequence at the end): skip one unit and carry on.
    out->append(replacement);
    size_t skip = unitSize < left ? unitSize : left;
    if (unitSize == 2 && left >= 4) {
      // A surrogate pair is one character: one replacement for both halves.
      char16_t hi, lo;
      std::memcpy(&hi, src, 2);
      std::memcpy(&lo, src + 2, 2);
      if (hi >= 0xD800 && hi < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) skip = 4;
    }
    // The unfinished sequence may span several units, so it is dropped whole rather than one unit
    // at a time.
    if (errno == EINVAL) skip = left;
    src += skip;
    left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state.
  char* dst = buf;
  size_t room = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &room);
  out->append(buf, static_cast<size_t>(dst - buf));
  iconv_close(cd);
  return true;
}

// Well-formed UTF-8 straight to UTF-16, as iconv converts it but without opening a converter for
// each text (paths are converted several times per file); false at anything not well-formed, which
// is left to iconv and its replacements.
bool DecodeUtf8(const char* text, size_t length, std::u16string* out) {
  out->clear();
  out->reserve(length);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + length;
  // True when the byte at `at` exists and lies in [low, high]. The narrowed ranges after E0, ED,
  // F0 and F4 reject overlong forms, surrogates and values above U+10FFFF.
  auto follows = [&](const unsigned char* at, unsigned char low, unsigned char high) {
    return at < end && *at >= low && *at <= high;
  };
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      out->push_back(b);
      ++p;
    } else if (b >= 0xC2 && b <= 0xDF && follows(p + 1, 0x80, 0xBF)) {
      out->push_back(static_cast<char16_t>((b & 0x1F) << 6 | (p[1] & 0x3F)));
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF && follows(p + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) &&
               follows(p + 2, 0x80, 0xBF)) {
      out->push_back(static_cast<char16_t>((b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)));
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF4 && follows(p + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) &&
               follows(p + 2, 0x80, 0xBF) && follows(p + 3, 0x80, 0xBF)) {
      const uint32_t c = (b & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
      // Example: U+1F600 gives c - 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D
      // and the low unit is 0xDC00 + 0x200 = 0xDE00.
      out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Well-formed UTF-16 straight to UTF-8; false at an unpaired surrogate (left to iconv).
bool EncodeUtf8(const char16_t* text, size_t length, std::string* out) {
  out->clear();
  out->reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xE000) {
      // A high surrogate must be followed by a low one. A lone low surrogate, or a high one at the
      // end of the text, fails.
      if (c >= 0xDC00 || i + 1 == length || text[i + 1] < 0xDC00 || text[i + 1] >= 0xE000) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | c >> 6));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | c >> 12));
      out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | c >> 18));
      out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

std::string Utf16Bytes(char16_t c) {
  std::string s(2, '\0');
  std::memcpy(s.data(), &c, 2);
  return s;
}

}  // namespace

uint32_t GetAnsiCodePage() { return gAnsiCodePage.load(); }

bool SetAnsiCodePage(uint32_t codePage) {
  if (codePage == kCodePageAnsi) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Opens and closes a converter only to prove the code page is usable. The stored value is left
  // unchanged on failure.
  iconv_t cd = iconv_open(Utf16Name(), IconvName(codePage).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  iconv_close(cd);
  gAnsiCodePage.store(codePage);
  return true;
}

bool MultiByteToUtf16(uint32_t codePage, const char* text, size_t length, std::u16string* out) {
  if (codePage == kCodePageUtf8 && DecodeUtf8(text, length, out)) return true;
  std::string bytes;
  if (!Convert(Utf16Name(), IconvName(codePage), text, length, 1, Utf16Bytes(u'\xFFFD'), &bytes)) return false;
  // iconv's output is UTF-16 in host order, so its bytes are copied straight into the char16_t
  // string; an odd trailing byte would be dropped by the division.
  out->assign(bytes.size() / 2, u'\0');
  std::memcpy(out->data(), bytes.data(), out->size() * 2);
  return true;
}

bool Utf16ToMultiByte(uint32_t codePage, const char16_t* text, size_t length, std::string* out) {
  if (codePage == kCodePageUtf8 && EncodeUtf8(text, length, out)) return true;
  std::string to = IconvName(codePage);
  // UTF-8 reaches this line only with an unpaired surrogate, and each bad unit becomes the three
  // bytes of U+FFFD. Other code pages get "?".
  std::string replacement = to == "UTF-8" ? "\xEF\xBF\xBD" : "?";
  return Convert(to, Utf16Name(), reinterpret_cast<const char*>(text), length * 2, 2, replacement, out);
}

}  // namespace platform
