// Text replacement of the boot.ini template.
#include "boot/boot_repair.h"

#include <gtest/gtest.h>

// Matches are replaced left to right without overlap, so "aaaa" with "aa" becoming "a" replaces
// two matches and gives "aa", not "a".
TEST(ReplaceAll, EveryOccurrenceOnceWithoutRescanningTheInsertedText) {
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } kCases[] = {
      {"default={key}\n{key}=\"{name}\"", "{key}", "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS",
       "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"{name}\""},
      {"{key}{key}", "{key}", "<{key}>", "<{key}><{key}>"},  // a `to` holding `from` ends after one pass
      {"aaaa", "aa", "a", "aa"},
      {"{name}", "{name}", "", ""},
      {"no place-holder", "{key}", "x", "no place-holder"},
      {"澜岳装机 {name}", "{name}", "Windows Server 2003", "澜岳装机 Windows Server 2003"},
  };
  // Each case edits its own copy of the text, and a failure message names that input.
  for (const auto& c : kCases) {
    std::string text = c.text;
    ReplaceAll(&text, c.from, c.to);
    EXPECT_EQ(text, c.expected) << c.text;
  }
  // An empty `from` matches nothing, so the text stays as it was.
  std::string text = "unchanged";
  ReplaceAll(&text, "", "x");
  EXPECT_EQ(text, "unchanged");
}
