/*
 * Checks a NUL-terminated UTF-16 name in one pass for refused characters and length, then for a
 * trailing dot or blank, and last compares its stem with the reserved device names, ignoring ASCII
 * case.
 */
#include "app/safe_file_name.h"

#include <cstddef>

namespace {

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Example: for u"com3 .txt" the stem stops at the dot (5 units), drops the blank to 4, and name[3]
// is '3' with "COM" before it, so the name is reserved.
bool IsReservedDeviceName(const char16_t* name, size_t length) {
  // The device name is the part before the first dot.
  size_t stem = 0;
  while (stem < length && name[stem] != u'.') ++stem;
  while (stem > 0 && name[stem - 1] == u' ') --stem;
  auto is = [&](const char16_t* word) {
    size_t i = 0;
    for (; word[i] != u'\0'; ++i) {
      if (i >= stem || Upper(name[i]) != word[i]) return false;
    }
    return i == stem;
  };
  if (is(u"CON") || is(u"PRN") || is(u"AUX") || is(u"NUL")) return true;
  if (stem == 4 && name[3] >= u'1' && name[3] <= u'9') {
    char16_t a = Upper(name[0]), b = Upper(name[1]), c = Upper(name[2]);
    if ((a == u'C' && b == u'O' && c == u'M') || (a == u'L' && b == u'P' && c == u'T')) return true;
  }
  return false;
}

}  // namespace

bool IsSafeFileName(const char16_t* name) {
  if (name == nullptr || name[0] == u'\0') return false;
  size_t length = 0;
  for (; name[length] != u'\0'; ++length) {
    char16_t c = name[length];
    if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'"' || c == u'|' ||
        c == u'?' || c == u'*') {
      return false;
    }
    // At most 255 units: the 256th makes the name refused without reading further.
    if (length >= 255) return false;
  }
  char16_t last = name[length - 1];
  if (last == u'.' || last == u' ') return false;  // also "." and ".."
  return !IsReservedDeviceName(name, length);
}
