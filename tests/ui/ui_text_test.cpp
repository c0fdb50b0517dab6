// Text conversion and attribute parsing of the UI kit.
#include <gtest/gtest.h>

#include "ui/render.h"
#include "ui/skin_source.h"
#include "ui/ui_text.h"

namespace ui {
namespace {

// Each case is checked in both directions, so the conversion must be lossless for empty, ASCII,
// BMP and supplementary text.
TEST(UiText, Utf8RoundTripsAndRepairsBadInput) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xE9\x87\x8D\xE8\xA3\x85\xE7\xB3\xBB\xE7\xBB\x9F", u"重装系统"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // outside the BMP: a surrogate pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromUtf8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
  // Truncated, overlong and surrogate encodings become U+FFFD, nothing is dropped silently.
  EXPECT_EQ(FromUtf8("a\xE9\x87"), u"a\uFFFD\uFFFD");
  // Each of the two bytes yields its own replacement character, so the output has one unit per
  // rejected byte.
  EXPECT_EQ(FromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD");
  // All three rejected bytes become replacements, and decoding resumes at the following ASCII
  // byte.
  EXPECT_EQ(FromUtf8("\xED\xA0\x80x"), u"\uFFFD\uFFFD\uFFFDx");
  // A lone surrogate unit with no partner is written as the UTF-8 form of the replacement
  // character rather than being dropped.
  EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// With "#", eight hex digits keep their alpha and six digits get an opaque alpha of FF. A "0x"
// prefix is also accepted and keeps a zero alpha. Five digits or non-hex digits are rejected.
TEST(UiText, ParsesAttributeValues) {
  Color c = 0;
  EXPECT_TRUE(ParseColor(u"#FF102030", &c));
  EXPECT_EQ(c, 0xFF102030u);
  EXPECT_TRUE(ParseColor(u"#102030", &c));
  EXPECT_EQ(c, 0xFF102030u);
  EXPECT_TRUE(ParseColor(u"0x00FFFFFF", &c));
  EXPECT_EQ(c, 0x00FFFFFFu);
  EXPECT_FALSE(ParseColor(u"#12345", &c));
  EXPECT_FALSE(ParseColor(u"#GG0000", &c));

  Rect r;
  // Spaces around the numbers are tolerated, but exactly four comma-separated integers are
  // required.
  EXPECT_TRUE(ParseRect(u"5, 4,24 ,20", &r));
  EXPECT_EQ(r, (Rect{5, 4, 24, 20}));
  // Negative values are accepted.
  EXPECT_TRUE(ParseRect(u"-1,0,0,-1", &r));
  EXPECT_EQ(r, (Rect{-1, 0, 0, -1}));
  EXPECT_FALSE(ParseRect(u"1,2,3", &r));
  EXPECT_FALSE(ParseRect(u"1,2,3,4,5", &r));
  EXPECT_FALSE(ParseRect(u"1,x,3,4", &r));

  Size s;
  EXPECT_TRUE(ParseSize(u"800,550", &s));
  EXPECT_EQ(s.cx, 800);
  EXPECT_EQ(s.cy, 550);

  // The word is compared without case, and any unrecognised word returns the given default.
  EXPECT_TRUE(ParseBool(u"TRUE", false));
  EXPECT_FALSE(ParseBool(u"false", true));
  EXPECT_TRUE(ParseBool(u"maybe", true));
  EXPECT_TRUE(EqualsNoCase(u"btn_CLOSE", u"Btn_close"));
  EXPECT_FALSE(EqualsNoCase(u"btn_close", u"btn_close2"));
}

// NormalizeSkinPath turns backslashes into slashes and drops "." and empty segments. It refuses
// "..", absolute paths, drive-letter paths and empty input.
TEST(UiText, SkinPathsStayInsideTheSkin) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"zh-CN/main.xml", "zh-CN/main.xml"},
      {"zh-CN\\main.xml", "zh-CN/main.xml"},
      {"./a//b.png", "a/b.png"},
      {"../secret", nullptr},
      {"a/../../b", nullptr},
      {"/etc/passwd", nullptr},
      {"C:\\x.png", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    bool ok = NormalizeSkinPath(c.in, &out);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    if (c.out) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// A bare name is taken as the file. Otherwise the input is key='value' pairs, with single or
// double quotes. A dest with fewer than four numbers, an unterminated quote, or a missing file
// makes parsing fail.
TEST(UiText, ParsesImageStrings) {
  ImageSpec spec;
  ASSERT_TRUE(ParseImageString(u"skin_icon_win7.png", &spec));
  EXPECT_EQ(spec.file, "skin_icon_win7.png");
  EXPECT_FALSE(spec.hasDest);

  ASSERT_TRUE(ParseImageString(u"file='skin_icon_password_hint.png' dest='5,4,24,20'", &spec));
  EXPECT_EQ(spec.file, "skin_icon_password_hint.png");
  EXPECT_TRUE(spec.hasDest);
  EXPECT_EQ(spec.dest, (Rect{5, 4, 24, 20}));

  ASSERT_TRUE(ParseImageString(u"file=\"b.png\" source='0,0,10,10' corner='2,2,2,2' fade='128'", &spec));
  EXPECT_TRUE(spec.hasSource);
  EXPECT_EQ(spec.corner, (Rect{2, 2, 2, 2}));
  EXPECT_EQ(spec.fade, 128);

  EXPECT_FALSE(ParseImageString(u"", &spec));
  EXPECT_FALSE(ParseImageString(u"file='a.png' dest='1,2'", &spec));
  EXPECT_FALSE(ParseImageString(u"file='a.png", &spec));
  EXPECT_FALSE(ParseImageString(u"dest='1,2,3,4'", &spec));  // no file
}

}  // namespace
}  // namespace ui
