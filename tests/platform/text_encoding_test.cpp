#include "platform/text_encoding.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(platform::SetAnsiCodePage(4242424));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(platform::GetAnsiCodePage(), 1252u);
  ASSERT_TRUE(platform::SetAnsiCodePage(platform::kDefaultAnsiCodePage));
  std::string out;
  EXPECT_FALSE(platform::Utf16ToMultiByte(4242424, u"x", 1, &out));
}

TEST(TextEncoding, LongTextCrossesInternalBlocks) {
  std::u16string w;
  for (int i = 0; i < 5000; ++i) w += (i % 3 == 0) ? u'\u6587' : u'x';
  std::string a = ToAnsi(w);
  EXPECT_EQ(a.size(), 5000u + 1667u);
  EXPECT_EQ(FromAnsi(a), w);
}
