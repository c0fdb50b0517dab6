// Children whose output this program reads, and their exit codes.
#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.h"

using platform::ChildProcess;

namespace {

std::string ReadAll(ChildProcess* child) {
  std::string text;
  // ReadOutput returns false once no more output can come, so this loop ends when the child has
  // closed its streams.
  while (child->ReadOutput(&text, 1000)) {
  }
  return text;
}

}  // namespace

TEST(ChildOutput, ReadsBothStreamsAndTheExitCode) {
  // Standard error lands in the same text as standard output, and a last line without a line end
  // is still delivered.
  auto child = ChildProcess::StartWithOutput("/bin/sh", {"-c", "echo out; echo err >&2; printf 'no end'; exit 7"});
  ASSERT_TRUE(child);
  const std::string text = ReadAll(child.get());
  EXPECT_NE(text.find("out\n"), std::string::npos) << text;
  EXPECT_NE(text.find("err\n"), std::string::npos) << text;
  EXPECT_NE(text.find("no end"), std::string::npos) << text;
  EXPECT_EQ(child->Wait(), 7);
  // The code stays known once the child was reaped.
  EXPECT_TRUE(child->HasEnded());
  EXPECT_EQ(child->Wait(), 7);
}

TEST(ChildOutput, KilledChildHasNoExitCode) {
  auto child = ChildProcess::StartWithOutput("/bin/sh", {"-c", "echo started; sleep 60"});
  ASSERT_TRUE(child);
  std::string text;
  // Waiting until "started" appears makes sure the shell is running before it is killed.
  while (text.find("started") == std::string::npos && child->ReadOutput(&text, 5000)) {
  }
  child->Terminate();
  // A child ended by a signal reports -1, and nothing more can be read from it afterwards.
  EXPECT_EQ(child->Wait(), -1);
  EXPECT_EQ(ReadAll(child.get()), "");
}

TEST(ChildOutput, ChildWithoutOutputPipe) {
  auto child = ChildProcess::Start("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(child);
  std::string text;
  // Without an output pipe ReadOutput fails at once instead of waiting.
  EXPECT_FALSE(child->ReadOutput(&text, 10));
  EXPECT_EQ(child->Wait(), 3);
}
