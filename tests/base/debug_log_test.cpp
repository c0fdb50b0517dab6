/*
 * Checks that DebugLog formats its arguments, passes the text to the installed LoggingWriter and
 * returns the writer's result, and that it cuts overlong text to the buffer. It also checks that,
 * with no writer, DebugLog and DebugPrint just return the formatted length. The fixture installs a
 * fresh collecting writer in SetUp and removes it in TearDown.
 */
#include "base/debug_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class CollectingWriter : public LoggingWriter {
 public:
  // Returns 1000 plus the text length, a value formatting alone would not give, so a test can see
  // that DebugLog returns the writer's result.
  int Write(const char* text) override {
    texts.emplace_back(text);
    return 1000 + static_cast<int>(texts.back().size());
  }
  std::vector<std::string> texts;
};

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLoggingWriter(&writer_); }
  void TearDown() override { SetLoggingWriter(nullptr); }
  CollectingWriter writer_;
};

}  // namespace

TEST_F(DebugLogTest, HandsFormattedTextToWriter) {
  // 25 is the length of the formatted line, with 0x2a printed as 2a plus its newline.
  EXPECT_EQ(DebugLog("make udisk implement: %x\n", 0x2a), 1000 + 25);
  ASSERT_EQ(writer_.texts.size(), 1u);
  EXPECT_EQ(writer_.texts[0], "make udisk implement: 2a\n");
  DebugLog("no line end");
  EXPECT_EQ(writer_.texts[1], "no line end");
}

TEST_F(DebugLogTest, LongOutsideTextIsCutNotOverflowed) {
  std::string huge(20000, 'p');
  DebugLog("Found volume %s\n", huge.c_str());
  ASSERT_EQ(writer_.texts.size(), 1u);
  const std::string& t = writer_.texts[0];
  // Text is cut to kDebugLogBufferSize - 1 characters, and when the format ended in a newline that
  // newline is kept as the last character.
  EXPECT_EQ(t.size(), static_cast<size_t>(kDebugLogBufferSize - 1));
  EXPECT_EQ(t.back(), '\n');  // the cut message still ends its line
  EXPECT_EQ(t.compare(0, 13, "Found volume "), 0);
  DebugLog("%s", huge.c_str());
  EXPECT_EQ(writer_.texts[1].size(), static_cast<size_t>(kDebugLogBufferSize - 1));
  EXPECT_EQ(writer_.texts[1].back(), 'p');
}

TEST(DebugLog, DroppedWithoutWriter) {
  SetLoggingWriter(nullptr);
  // With no writer the result is the formatted length: 7 for "abc 12\n" and 17 for the DeleteFileW
  // line.
  EXPECT_EQ(DebugLog("abc %d\n", 12), 7);
  EXPECT_EQ(DebugPrint("DeleteFileW => %s\n", "x"), 17);
}

TEST(DebugLog, DebugPrintGoesToDebuggerChannelOnly) {
  CollectingWriter w;
  SetLoggingWriter(&w);
  // DebugPrint never reaches the installed writer, even while one is set.
  DebugPrint("not for the log\n");
  SetLoggingWriter(nullptr);
  EXPECT_TRUE(w.texts.empty());
}
