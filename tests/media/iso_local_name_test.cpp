/*
 * Table tests of the name and path checks: SanitizeImageName rewrites a name in place and reports
 * whether it can be used, while Utf8CutLength and PathLiesUnder return a cut length and a yes or
 * no.
 */
#include "media/iso_local_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SanitizeImageName, HostileNamesAreRefusedOrReplaced) {
  struct Case {
    std::string in;
    bool usable;
    std::string out;
  } cases[] = {
      {"boot.wim", true, "boot.wim"},
      {"..", false, ""},
      {".", false, ""},
      {"", false, ""},
      {"../../etc", true, ".._.._etc"},
      {"a\\..\\b", true, "a_.._b"},
      {"C:evil", true, "C_evil"},
      {"a:b?.txt", true, "a_b_.txt"},
      {std::string("tab\there\x01", 9), true, "tab_here_"},
      {"CON", true, "_CON"},
      {"nul.txt", true, "_nul.txt"},
      {"Com1.log", true, "_Com1.log"},
      {"LPT9", true, "_LPT9"},
      {"CONSOLE", true, "CONSOLE"},
      {"COM", true, "COM"},
      {"trailing. ", true, "trailing__"},
      {"...", true, "___"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"bad\xC3(", true, "bad_("},
      {"\xED\xA0\x80", true, "___"},  // an encoded surrogate is not UTF-8
  };
  // Only ".", ".." and the empty name are refused; bad characters and each byte of invalid UTF-8
  // become '_', and reserved device names in any case, even with an extension, gain a leading '_'.
  for (const auto& c : cases) {
    std::string name = c.in;
    EXPECT_EQ(SanitizeImageName(name), c.usable) << c.in;
    if (c.usable) {
      EXPECT_EQ(name, c.out) << c.in;
    }
  }
}

TEST(Utf8CutLength, NeverEndsInsideASequence) {
  const std::string s =
      "ab\xE2\x82\xAC"
      "cd";  // "ab€cd"
  struct Case {
    size_t max;
    size_t cut;
  } cases[] = {{7, 7}, {10, 7}, {5, 5}, {4, 2}, {3, 2}, {2, 2}, {0, 0}};
  // s is 7 bytes with the euro sign at bytes 2 to 4, so limits of 3 and 4 cut back to 2, and 10 is
  // capped at 7.
  for (const auto& c : cases) EXPECT_EQ(Utf8CutLength(s.data(), s.size(), c.max), c.cut) << c.max;
}

TEST(PathLiesUnder, OnlyPartsBelowTheTarget) {
  struct Case {
    const char* target;
    const char* path;
    bool under;
  } cases[] = {
      {"X:", "X:/a/b", true},    {"X:", "X:\\a", true},   {"X:", "X:/a/../../b", false},
      {"X:", "X:/", false},      {"X:", "Y:/a", false},   {"X:/t", "X:/tx/a", false},
      {"X:/t/", "X:/t/a", true}, {"X:", "X:/./a", false}, {"", "/a", true},
  };
  // A path counts only past a separator that follows the target, never as the target itself, and
  // any "." or ".." part makes it not under.
  for (const auto& c : cases) EXPECT_EQ(PathLiesUnder(c.target, c.path), c.under) << c.target << " " << c.path;
}

}  // namespace
