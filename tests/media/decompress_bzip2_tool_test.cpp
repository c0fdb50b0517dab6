// bzip2 decoding checked against the bzip2 program at every level.
#include <gtest/gtest.h>

#include "media/decompress/decompress.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

TEST(DecompressBzip2Tool, EveryLevel) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 missing";
  TempDir dir;
  for (const char* kind : {"text", "binary", "zeros"}) {
    std::string data = SampleData(kind, 1000000, 6);
    WriteFileBytes(dir / "in", data);
    // At 1,000,000 bytes, the input is larger than even level 9's 900k block, so every level
    // produces more than one block.
    for (int level = 1; level <= 9; ++level) {
      SCOPED_TRACE(std::string(kind) + " -" + std::to_string(level));
      ASSERT_EQ(RunPacker("bzip2 -" + std::to_string(level) + " -c %IN% > %OUT%", dir / "in", dir / "in.bz2"), 0);
      // Level 5 alone runs with useCallbacks off, so the other decode path is covered once per
      // data kind.
      UnpackRun run = UnpackFileFromHandles(dir / "in.bz2", kCompressionBzip2, {.useCallbacks = level != 5});
      EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
      EXPECT_TRUE(run.output == data);
      EXPECT_TRUE(run.messages.empty());
    }
  }
}

TEST(DecompressBzip2Tool, ConcatenatedFilesAndProbe) {
  if (!HaveTool("bzip2")) GTEST_SKIP() << "bzip2 missing";
  TempDir dir;
  std::string a = SampleData("text", 300000, 1), b = SampleData("random", 200000, 2);
  WriteFileBytes(dir / "a", a);
  WriteFileBytes(dir / "b", b);
  // The second file is compressed at level 1 and appended with >>, which gives two streams with
  // different block sizes in one file.
  ASSERT_EQ(testsupport::Run("bzip2 -c " + ShellQuote(dir / "a") + " > " + ShellQuote(dir / "ab.bz2") +
                             " && bzip2 -1 -c " + ShellQuote(dir / "b") + " >> " + ShellQuote(dir / "ab.bz2"))
                .exitCode,
            0);
  // 4099 is not a multiple of any block or buffer size, so reads break at odd points inside both
  // streams.
  UnpackRun run = UnpackFileFromHandles(dir / "ab.bz2", kCompressionBzip2, {.readLimit = 4099});
  EXPECT_EQ(run.result, static_cast<std::int64_t>(a.size() + b.size()));
  EXPECT_TRUE(run.output == a + b);
  UnpackRun probe = UnpackFileToBuffer(dir / "ab.bz2", 512, kCompressionBzip2);
  EXPECT_EQ(probe.result, 512);
  EXPECT_EQ(probe.output, a.substr(0, 512));
}
