// LZW (.Z) decoding checked against the compress program, both ways.
#include <gtest/gtest.h>

#include "media/decompress/decompress.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

TEST(DecompressLzwTool, DecodesEveryCodeWidthCompressWrites) {
  if (!HaveTool("compress")) GTEST_SKIP() << "compress missing";
  TempDir dir;
  for (const char* kind : {"text", "binary", "random"}) {
    std::string data = SampleData(kind, 700000, 5);
    WriteFileBytes(dir / "in", data);
    // compress -b9 writes streams that neither its own uncompress nor gzip reads back (see below).
    for (int bits = 10; bits <= 16; ++bits) {
      SCOPED_TRACE(std::string(kind) + " -b" + std::to_string(bits));
      ASSERT_EQ(RunPacker("compress -f -b" + std::to_string(bits) + " -c %IN% > %OUT%", dir / "in", dir / "in.Z"), 0);
      UnpackRun run = UnpackFileFromHandles(dir / "in.Z", kCompressionLzw);
      EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
      EXPECT_TRUE(run.output == data);
      EXPECT_TRUE(run.messages.empty()) << run.messages.front();
    }
  }
}

TEST(DecompressLzwTool, RefusesTheNineBitStreamsCompressGetsWrong) {
  // Once its 512-entry table is full, compress -b9 keeps writing 9-bit codes and even code 512 (as 0),
  // where its own decoder and gzip's read 10-bit codes: both refuse the file, and so must we rather
  // than deliver wrong bytes.
  if (!HaveTool("compress") || !HaveTool("gzip")) GTEST_SKIP() << "compress or gzip missing";
  TempDir dir;
  WriteFileBytes(dir / "in", SampleData("text", 300000, 7));
  ASSERT_EQ(RunPacker("compress -f -b9 -c %IN% > %OUT%", dir / "in", dir / "in.Z"), 0);
  ASSERT_NE(testsupport::Run("gzip -d -c < " + ShellQuote(dir / "in.Z") + " > /dev/null").exitCode, 0);
  ASSERT_NE(testsupport::Run("compress -d -c " + ShellQuote(dir / "in.Z") + " > /dev/null").exitCode, 0);
  UnpackRun run = UnpackFileFromHandles(dir / "in.Z", kCompressionLzw);
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.messages, std::vector<std::string>{"Error: corrupted data"});
}

TEST(DecompressLzwTool, LongStringsAndSmallReads) {
  if (!HaveTool("compress")) GTEST_SKIP() << "compress missing";
  TempDir dir;
  // A long run of one byte makes codes whose strings are thousands of bytes long.
  std::string data = SampleData("text", 3000, 2) + std::string(12 << 20, 'z') + SampleData("binary", 300000, 2);
  WriteFileBytes(dir / "in", data);
  ASSERT_EQ(RunPacker("compress -f -b16 -c %IN% > %OUT%", dir / "in", dir / "in.Z"), 0);
  UnpackRun run = UnpackFileFromHandles(dir / "in.Z", kCompressionLzw, {.readLimit = 777});
  EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(run.output == data);
  UnpackRun direct = UnpackFileFromHandles(dir / "in.Z", kCompressionLzw, {.useCallbacks = false});
  EXPECT_TRUE(direct.output == data);
}

TEST(DecompressLzwTool, UncompressReadsTheTestEncoder) {
  // The tests' own encoder must agree with compress on the code layout, or its fixtures prove nothing.
  if (!HaveTool("uncompress")) GTEST_SKIP() << "uncompress missing";
  TempDir dir;
  std::string data = SampleData("text", 400000, 9);
  for (unsigned bits : {9u, 10u, 12u, 16u}) {
    for (bool block : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + (block ? " block" : ""));
      WriteFileBytes(dir / "t.Z", PackLzw(data, bits, block));
      ASSERT_EQ(testsupport::Run("uncompress -c " + ShellQuote(dir / "t.Z") + " > " + ShellQuote(dir / "t")).exitCode,
                0);
      EXPECT_TRUE(ReadFileBytes(dir / "t") == data);
      EXPECT_TRUE(UnpackFileFromHandles(dir / "t.Z", kCompressionLzw).output == data);
    }
  }
}
