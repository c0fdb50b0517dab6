/*
 * Checks and rewrites names read from an image so each one works as a single path part on the
 * target, and measures names and paths the way the extraction limits them. One UTF-8 validator
 * decides both which bytes SanitizeImageName keeps and how Utf16Units counts. PathLiesUnder
 * confirms that a built path stays below the target folder.
 */
#include "media/iso_local_name.h"

#include <cstdint>
#include <cstring>

namespace {

// Length of the valid UTF-8 sequence at text[0], 0 when it is not one.
size_t Utf8SequenceLength(const unsigned char* s, size_t left) {
  const unsigned char c = s[0];
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are refused as lead bytes because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n > left) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, code points above U+10FFFF and surrogates; for
  // example E0 80 80 decodes to 0, which is below 0x800, so the result is 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

bool IsReservedDeviceName(const std::string& name) {
  // The stem before the first dot decides, in any letter case.
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* n : kNames)
    if (stem == n) return true;
  // The digit may be 0 to 9, so COM0 and LPT0 are matched as well.
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '0' &&
         stem[3] <= '9';
}

}  // namespace

bool SanitizeImageName(std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  for (size_t i = 0; i < name.size();) {
    const size_t n = Utf8SequenceLength(s + i, name.size() - i);
    // Each invalid byte becomes one "_" and the scan goes on at the next byte.
    if (n == 0) {
      out += '_';
      ++i;
      continue;
    }
    if (n == 1) {
      const char c = static_cast<char>(s[i]);
      const bool bad = s[i] < 0x20 || s[i] == 0x7F || std::strchr("/\\:*?\"<>|", c) != nullptr;
      out += bad ? '_' : c;
    } else {
      out.append(name, i, n);
    }
    i += n;
  }
  // Windows drops trailing dots and blanks, which would merge this name with another.
  for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i) out[i - 1] = '_';
  // Checked on the rewritten name, so "con.txt" becomes "_con.txt".
  if (IsReservedDeviceName(out)) out = "_" + out;
  name = std::move(out);
  return true;
}

size_t Utf8CutLength(const char* text, size_t length, size_t maxBytes) {
  if (length <= maxBytes) return length;
  size_t cut = maxBytes;
  // Step back over continuation bytes to the start of the sequence the cut falls into.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

size_t Utf16Units(const std::string& utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    const size_t n = Utf8SequenceLength(s + i, utf8.size() - i);
    // A four-byte sequence needs a surrogate pair; an invalid byte counts as one unit and advances
    // one byte.
    units += n == 4 ? 2 : 1;
    i += n ? n : 1;
  }
  return units;
}

bool PathLiesUnder(const std::string& target, const std::string& path) {
  if (path.size() <= target.size() || path.compare(0, target.size(), target) != 0) return false;
  std::string rest = path.substr(target.size());
  // A separator must mark the boundary, so target "C:\dir" does not accept "C:\dirx\a".
  if (!target.empty() && target.back() != '\\' && target.back() != '/' && rest[0] != '\\' && rest[0] != '/')
    return false;
  size_t start = 0;
  bool anyPart = false;
  // Using `<=` also checks the part after the last separator; empty parts from doubled separators
  // pass but do not count as a part.
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string::npos) end = rest.size();
    const std::string part = rest.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (!part.empty()) anyPart = true;
    start = end + 1;
  }
  return anyPart;
}
