/*
 * Tests the conversions between UTF-16 and byte code pages: the ANSI code page as a setting that
 * starts at 936, how unmappable or broken input is replaced, long input, and UTF-8 checked against
 * iconv over most of the code point range. ToAnsi and FromAnsi convert with whatever ANSI page is
 * current, and a failed conversion counts as a test failure rather than stopping the test.
 * CodePageIsASetting puts the default back before it ends, so later tests still see 936.
 */
#include "platform/text_encoding.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <vector>

#include "platform/last_error.h"

namespace {

std::string ToAnsi(const std::u16string& w) {
  std::string out;
  EXPECT_TRUE(platform::Utf16ToMultiByte(platform::kCodePageAnsi, w.data(), w.size(), &out));
  return out;
}

std::u16string FromAnsi(const std::string& a) {
  std::u16string out;
  EXPECT_TRUE(platform::MultiByteToUtf16(platform::kCodePageAnsi, a.data(), a.size(), &out));
  return out;
}

// The C library's own converter, as the referee of UTF-8 text.
std::string IconvUtf8(const std::u16string& w) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  // Four bytes per UTF-16 unit is always enough room, because one unit needs at most three UTF-8
  // bytes and a surrogate pair needs four.
  std::string out(w.size() * 4, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(w.data()));
  char* dst = out.data();
  // iconv counts its input in bytes, so the length is two bytes per unit.
  size_t left = w.size() * 2, room = out.size();
  EXPECT_NE(iconv(cd, &in, &left, &dst, &room), static_cast<size_t>(-1));
  iconv_close(cd);
  // After the call, room holds the space iconv left unused, so this keeps only the bytes it wrote.
  out.resize(out.size() - room);
  return out;
}

}  // namespace

TEST(TextEncoding, AnsiDefaultsToGbk) {
  EXPECT_EQ(platform::GetAnsiCodePage(), 936u);
  EXPECT_EQ(ToAnsi(u"\u4e2d\u6587 ok"), "\xd6\xd0\xce\xc4 ok");
  EXPECT_EQ(FromAnsi("\xd6\xd0\xce\xc4 ok"), u"\u4e2d\u6587 ok");
  // A character GBK lacks becomes "?"; a broken double-byte sequence becomes U+FFFD.
  EXPECT_EQ(ToAnsi(u"a\U0001F600b"), "a?b");
  EXPECT_EQ(FromAnsi("a\xd6"), u"a\uFFFD");
}

TEST(TextEncoding, CodePageIsASetting) {
  ASSERT_TRUE(platform::SetAnsiCodePage(1252));
  EXPECT_EQ(ToAnsi(u"caf\u00e9"), "caf\xe9");
  // A rejected page leaves the earlier setting in place, as the check two lines down shows.
  EXPECT_FALSE(platform::SetAnsiCodePage(4242424));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(platform::GetAnsiCodePage(), 1252u);
  // Restoring the default keeps this test's setting out of the tests that follow.
  ASSERT_TRUE(platform::SetAnsiCodePage(platform::kDefaultAnsiCodePage));
  std::string out;
  // An unknown code page passed directly to a conversion makes that conversion fail too.
  EXPECT_FALSE(platform::Utf16ToMultiByte(4242424, u"x", 1, &out));
}

TEST(TextEncoding, LongTextCrossesInternalBlocks) {
  std::u16string w;
  for (int i = 0; i < 5000; ++i) w += (i % 3 == 0) ? u'\u6587' : u'x';
  std::string a = ToAnsi(w);
  // Every third unit, 1667 of the 5000, takes two bytes and the rest take one, so the total is
  // 3333 + 2 × 1667 = 6667 bytes.
  EXPECT_EQ(a.size(), 5000u + 1667u);
  EXPECT_EQ(FromAnsi(a), w);
}

// Every character goes both ways as the C library converts it, in texts of many lengths; broken
// UTF-8 and unpaired surrogates become U+FFFD, one for each byte or unit that cannot be read.
TEST(TextEncoding, Utf8AgreesWithTheCLibrary) {
  std::vector<uint32_t> all;
  // Code points up to 0x3000 are all tested, and above that only every seventh, to keep the run
  // short.
  for (uint32_t c = 1; c <= 0x10FFFF; c += c < 0x3000 ? 1 : 7)
    if (c < 0xD800 || c >= 0xE000) all.push_back(c);
  for (size_t at = 0; at < all.size(); at += 61) {
    std::u16string w;
    // Each text holds 1 + at % 97 characters, so lengths run from 1 to 97; at = 122 gives 26.
    for (size_t i = at; i < all.size() && i < at + 1 + at % 97; ++i) {
      const uint32_t c = all[i];
      if (c < 0x10000) {
        w += static_cast<char16_t>(c);
      } else {
        // For U+1F600, 0xF600 >> 10 is 0x3D and the low ten bits are 0x200, which gives the pair
        // 0xD83D 0xDE00.
        w += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        w += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      }
    }
    const std::string want = IconvUtf8(w);
    std::string utf8;
    std::u16string back;
    ASSERT_TRUE(platform::Utf16ToMultiByte(platform::kCodePageUtf8, w.data(), w.size(), &utf8));
    ASSERT_EQ(utf8, want) << at;
    // The reverse direction decodes iconv's bytes rather than ours, so each direction is checked
    // on its own.
    ASSERT_TRUE(platform::MultiByteToUtf16(platform::kCodePageUtf8, want.data(), want.size(), &back));
    ASSERT_EQ(back, w) << at;
  }
  const struct {
    std::string utf8;
    std::u16string wide;
  } kBroken[] = {
      {"a\xC3(b", u"a\uFFFD(b"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"ok\xE2\x82", u"ok\uFFFD"},
      {"\xFF", u"\uFFFD"},
  };
  for (const auto& broken : kBroken) {
    std::u16string wide;
    // Broken input still converts successfully, with replacement characters in place of the bad
    // bytes.
    ASSERT_TRUE(platform::MultiByteToUtf16(platform::kCodePageUtf8, broken.utf8.data(), broken.utf8.size(), &wide));
    EXPECT_EQ(wide, broken.wide) << broken.utf8;
  }
  std::string utf8;
  const std::u16string lone =
      u"a\xD800"
      u"b\xDC00";
  // Each unpaired surrogate becomes the three-byte UTF-8 form of U+FFFD.
  ASSERT_TRUE(platform::Utf16ToMultiByte(platform::kCodePageUtf8, lone.data(), lone.size(), &utf8));
  EXPECT_EQ(utf8,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}
