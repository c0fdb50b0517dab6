/*
 * Matches byte patterns against text by splitting the pattern at "*" into segments of single-byte
 * elements. WildcardMatchSegment matches one segment at a given text position and uses MatchClass
 * for "[...]" elements. WildcardMatch anchors the first segment at the text start, finds each
 * later segment at its leftmost position and pins the last one to the end of the text.
 */
#include "base/wildcard_match.h"

#include <cstddef>

namespace {

// Parses the class that starts after "[" at p and tests c against it. On success returns 1 or 0
// (member or not) and sets *end past the closing "]"; otherwise the malformed-pattern code.
int MatchClass(const unsigned char* p, unsigned char c, const unsigned char** end) {
  bool negate = false;
  if (*p == '^') {
    negate = true;
    ++p;
  }
  bool member = false;
  for (;;) {
    unsigned char lo = *p;
    if (lo == '\0') return -2;
    if (lo == ']') {
      ++p;
      break;
    }
    // A backslash takes the next byte literally, so "\]" or "\-" can be members.
    if (lo == '\\') {
      ++p;
      lo = *p;
      if (lo == '\0') return -2;
    }
    ++p;
    if (*p == '-') {
      ++p;
      unsigned char hi = *p;
      if (hi == '\0') return -2;
      if (hi == ']') return -3;
      if (hi == '\\') {
        ++p;
        hi = *p;
        if (hi == '\0') return -2;
      }
      ++p;
      // The range ends are ordered by value, so "[z-a]" matches like "[a-z]".
      unsigned char a = lo < hi ? lo : hi, b = lo < hi ? hi : lo;
      if (c >= a && c <= b) member = true;
    } else if (c == lo) {
      member = true;
    }
  }
  *end = p;
  return member != negate ? 1 : 0;
}

}  // namespace

int WildcardMatchSegment(const char** pattern, const char** text) {
  auto p = reinterpret_cast<const unsigned char*>(*pattern);
  auto t = reinterpret_cast<const unsigned char*>(*text);
  // Each element consumes exactly one text byte, so a segment always spans as many bytes as it has
  // elements. Positions are written back only on success.
  while (*p != '\0' && *p != '*') {
    if (*t == '\0') return 0;
    unsigned char c = *t;
    if (*p == '?') {
      ++p;
    } else if (*p == '\\') {
      ++p;
      if (*p == '\0') return -1;
      if (*p != c) return 0;
      ++p;
    } else if (*p == '[') {
      const unsigned char* end = nullptr;
      int r = MatchClass(p + 1, c, &end);
      if (r <= 0) return r;
      p = end;
    } else {
      if (*p != c) return 0;
      ++p;
    }
    ++t;
  }
  *pattern = reinterpret_cast<const char*>(p);
  *text = reinterpret_cast<const char*>(t);
  return 1;
}

int WildcardMatch(const char* pattern, const char* text) {
  if (!pattern) pattern = "";
  if (!text) text = "";
  const char* p = pattern;
  const char* t = text;
  // Without a leading "*", the first segment must match at the very start of the text.
  if (*p != '*') {
    int r = WildcardMatchSegment(&p, &t);
    if (r <= 0) return r;
  }
  for (;;) {
    if (*p == '\0') return *t == '\0' ? 1 : 0;
    while (*p == '*') ++p;
    if (*p == '\0') return 1;
    if (*t == '\0') return 0;
    const char* segStart = p;
    const char* matchStart = nullptr;
    const char* p2 = nullptr;
    const char* t2 = nullptr;
    // Takes the leftmost text position where the segment matches; a malformed pattern stops the
    // search with its code.
    for (const char* pos = t; *pos != '\0'; ++pos) {
      const char* pp = segStart;
      const char* tt = pos;
      int r = WildcardMatchSegment(&pp, &tt);
      if (r < 0) return r;
      if (r == 1) {
        matchStart = pos;
        p2 = pp;
        t2 = tt;
        break;
      }
    }
    if (!matchStart) return 0;
    if (*p2 != '\0') {
      p = p2;
      t = t2;
      continue;
    }
    if (*t2 == '\0') return 1;
    // Last segment with text left: it has to match the end of the text instead.
    size_t consumed = static_cast<size_t>(t2 - matchStart);
    const char* end = t2;
    while (*end) ++end;
    const char* tail = end - consumed;
    const char* pp = segStart;
    return WildcardMatchSegment(&pp, &tail);
  }
}
