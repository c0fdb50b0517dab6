/*
 * Tests WildcardMatch and WildcardMatchSegment. They are checked against a fixed table that
 * includes malformed patterns, and against the C library's fnmatch on random well-formed patterns.
 */
#include "base/wildcard_match.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

// The table shows these results: 1 for a match and 0 for none. A trailing backslash gives -1 when
// text remains, an unclosed set gives -2, and a range with no upper end gives -3. A reversed range
// such as c-a still matches b.
TEST(WildcardMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    int want;
  } cases[] = {
      {"*.wim", "boot.wim", 1},
      {"*.wim", "boot.wim.bak", 0},
      {"b?ot*", "boot", 1},
      {"[a-c]x", "bx", 1},
      {"[c-a]x", "bx", 1},
      {"[^a]x", "ax", 0},
      {"[^a]x", "bx", 1},
      {"ab\\", "abc", -1},
      {"ab\\", "ab", 0},
      {"[ab", "a", -2},
      {"[a-", "a", -2},
      {"[a-]", "a", -3},
      {"*a*b", "xaxb", 1},
      {"a*", "a", 1},
      {"*", "", 1},
      {"", "", 1},
      {"", "a", 0},
      {"a", "", 0},
      {"\\*x", "*x", 1},
      {"\\*x", "ax", 0},
      {"[\\]]", "]", 1},
      {"[a\\-z]", "-", 1},
      {"[a\\-z]", "m", 0},
      {"/sources/*.swm", "/sources/install2.swm", 1},
      {"/efi/*", "/EFI/boot", 0},  // case-sensitive
      {"*ab", "abab", 1},
      {"*aa*a", "aaa", 1},
      {"*ab*ba", "aba", 0},
      {"\xe4\xb8\xad*", "\xe4\xb8\xad\xe6\x96\x87", 1},  // bytes above 0x7F
      {"[\x80-\xff]", "\xe4", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
  }
}

TEST(WildcardMatch, SegmentAdvancesOnlyOnMatch) {
  const char* p = "a?c*rest";
  const char* t = "abcdef";
  // The segment runs up to the star, and both pointers move past what matched. On failure they
  // stay where they were.
  EXPECT_EQ(WildcardMatchSegment(&p, &t), 1);
  EXPECT_STREQ(p, "*rest");
  EXPECT_STREQ(t, "def");
  const char* p2 = "xyz";
  const char* t2 = "xy";
  EXPECT_EQ(WildcardMatchSegment(&p2, &t2), 0);
  EXPECT_STREQ(p2, "xyz");
  EXPECT_STREQ(t2, "xy");
}

// For well-formed patterns the C library's fnmatch is the referee.
TEST(WildcardMatch, AgreesWithFnmatch) {
  const char* atoms[] = {"a", "b", "c", "?", "*", "**", "[ab]", "[^a]", "[a-b]", "\\a", "."};
  const char letters[] = "abc.";
  // A fixed seed repeats the same 20000 cases on every run, so a failure can be run again.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string pattern, text;
    int atomsCount = static_cast<int>(rng() % 6);
    for (int k = 0; k < atomsCount; ++k) pattern += atoms[rng() % std::size(atoms)];
    int textLen = static_cast<int>(rng() % 7);
    for (int k = 0; k < textLen; ++k) text += letters[rng() % 4];
    // fnmatch returns 0 on a match, which is mapped here to 1 so it compares with WildcardMatch.
    int want = fnmatch(pattern.c_str(), text.c_str(), 0) == 0 ? 1 : 0;
    ASSERT_EQ(WildcardMatch(pattern.c_str(), text.c_str()), want) << pattern << " / " << text;
  }
}
