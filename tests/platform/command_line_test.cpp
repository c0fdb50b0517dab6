#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::u16string>;

struct Case {
  const char16_t* line;
  Words words;
};

TEST(SplitCommandLine, FollowsTheWindowsArgumentRules) {
  const Case cases[] = {
      // The tools' command lines begin with a blank: no program name, the first word follows it.
      {u" /create {A0B1C2D3-0000-0000-0000-000000000000} /d \"澜岳装机 PE\" /device",
       {u"", u"/create", u"{A0B1C2D3-0000-0000-0000-000000000000}", u"/d", u"澜岳装机 PE", u"/device"}},
      {u" /set {G} device ramdisk=[C:]\\KEXOPE\\KEXOBoot.wim,{G}",
       {u"", u"/set", u"{G}", u"device", u"ramdisk=[C:]\\KEXOPE\\KEXOBoot.wim,{G}"}},
      {u" /export \"C:\\Program Files\\BCD backup\"", {u"", u"/export", u"C:\\Program Files\\BCD backup"}},
      {u"", {u""}},
      {u"   ", {u""}},
      {u"prog a\tb", {u"prog", u"a", u"b"}},
      {u"\"C:\\a b\\prog.exe\" x", {u"C:\\a b\\prog.exe", u"x"}},
      // Backslashes: literal unless they stand before a double quote.
      {u" a\\\\b", {u"", u"a\\\\b"}},
      {u" \"a\\\\\"", {u"", u"a\\"}},  // 2n before a quote: n, and the quote closes
      {u" a\\\"b", {u"", u"a\"b"}},    // 2n+1: n and a literal quote
      {u" a\\\\\\\"b", {u"", u"a\\\"b"}},
      {u" \"T\\\" /x\"", {u"", u"T\" /x"}},      // an escaped quote stays in the word
      {u" \"T\\\\\" /x", {u"", u"T\\", u"/x"}},  // a doubled trailing backslash keeps the quote closing
      {u" \"T\\\" /x", {u"", u"T\" /x"}},        // a single one swallows it
      {u" \"\"", {u"", u""}},                    // an empty quoted word
      {u" \"a\"\"b\"", {u"", u"a\"b"}},          // two quotes inside a quoted part give one
      {u" a\"b c\"d e", {u"", u"ab cd", u"e"}},
      {u" \"open", {u"", u"open"}},
  };
  for (const Case& c : cases) {
    std::u16string shown(c.line);
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.words) << std::string(shown.begin(), shown.end());
  }
}

}  // namespace
