// The host's iconv program is the referee for the ANSI and UTF-8 conversions.
#include <gtest/gtest.h>

#include "platform/text_encoding.h"
#include "support/test_support.h"

using testsupport::ReadFileBytes;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

TEST(TextEncodingReferee, GbkAgreesWithIconv) {
  TempDir dir;
  const std::string utf8 =
      "\xe7\xb3\xbb\xe7\xbb\x9f\xe9\x95\x9c\xe5\x83\x8f \xe5\xa4\x87\xe4\xbb\xbd\\Windows 10 "
      "\xc2\xb7 \xe2\x82\xac x64.wim";
  WriteFileBytes(dir / "in.txt", utf8);
  // The iconv program's GBK bytes for the sample are the result that is expected.
  auto r =
      testsupport::Run("iconv -f UTF-8 -t GBK " + ShellQuote(dir / "in.txt") + " > " + ShellQuote(dir / "gbk.txt"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::string gbk = ReadFileBytes(dir / "gbk.txt");

  std::u16string wide;
  ASSERT_TRUE(platform::MultiByteToUtf16(platform::kCodePageUtf8, utf8.data(), utf8.size(), &wide));
  std::string ours;
  // Passing 936 directly means the result does not depend on the current ANSI setting.
  ASSERT_TRUE(platform::Utf16ToMultiByte(936, wide.data(), wide.size(), &ours));
  EXPECT_EQ(ours, gbk);
  std::u16string back;
  // Decoding the referee's bytes checks the GBK-to-UTF-16 direction on its own.
  ASSERT_TRUE(platform::MultiByteToUtf16(936, gbk.data(), gbk.size(), &back));
  EXPECT_EQ(back, wide);
  std::string utf8Again;
  // Getting back the first UTF-8 bytes shows that nothing was lost along the way.
  ASSERT_TRUE(platform::Utf16ToMultiByte(platform::kCodePageUtf8, back.data(), back.size(), &utf8Again));
  EXPECT_EQ(utf8Again, utf8);
}
