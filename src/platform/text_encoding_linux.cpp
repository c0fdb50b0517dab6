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
  std::string bytes;
  if (!Convert(Utf16Name(), IconvName(codePage), text, length, 1, Utf16Bytes(u'\xFFFD'), &bytes)) return false;
  out->assign(bytes.size() / 2, u'\0');
  std::memcpy(out->data(), bytes.data(), out->size() * 2);
  return true;
}

bool Utf16ToMultiByte(uint32_t codePage, const char16_t* text, size_t length, std::string* out) {
  std::string to = IconvName(codePage);
  std::string replacement = to == "UTF-8" ? "\xEF\xBF\xBD" : "?";
  return Convert(to, Utf16Name(), reinterpret_cast<const char*>(text), length * 2, 2, replacement, out);
}

}  // namespace platform
