// The .Z decoder on streams from the tests' own LZW encoder and on damaged ones.
#include <gtest/gtest.h>

#include "media/decompress/decompress.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

TEST(DecompressLzw, EveryWidthAndMode) {
  TempDir dir;
  std::string data = SampleData("text", 600000, 4) + SampleData("random", 100000, 4);
  // Every code width from 9 to 16, each with and without block mode, makes 16 streams. The 13-bit
  // ones are also fed in reads of at most 100 bytes.
  for (unsigned bits = 9; bits <= 16; ++bits) {
    for (bool block : {false, true}) {
      SCOPED_TRACE(std::to_string(bits) + (block ? " block mode" : ""));
      WriteFileBytes(dir / "t.Z", PackLzw(data, bits, block));
      UnpackRun run = UnpackFileFromHandles(dir / "t.Z", kCompressionLzw, {.readLimit = bits == 13 ? 100u : 0u});
      EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
      EXPECT_TRUE(run.output == data);
    }
  }
}

TEST(DecompressLzw, HeadersAndDamage) {
  const std::string text = SampleData("text", 1200000, 5);
  std::string damaged = PackLzw(text, 16, true, 60000);  // past the first 256 KiB, table not yet full
  struct Case {
    const char* name;
    std::string file;
    std::int64_t result;
    std::size_t outputSize;
    std::vector<std::string> messages;
  } cases[] = {
      {"17-bit codes",
       std::string("\x1F\x9D\x91", 3) + "abcdef",
       -1,
       0,
       {"Error: compressed with 17 bits, can only handle 16 bits"}},
      {"8-bit codes", std::string("\x1F\x9D\x88", 3) + "abcdef", -1, 0, {"Error: corrupted data"}},
      {"no header byte", std::string("\x1F\x9D", 2), -1, 0, {"Error: short read"}},
      {"wrong magic", std::string("\x1F\x8B\x90", 3), -1, 0, {"Error: invalid magic"}},
      {"first code not a byte", std::string("\x1F\x9D\x90\x2C\x01", 5), -1, 0, {"Error: corrupted data"}},
      {"empty data", std::string("\x1F\x9D\x90", 3), 0, 0, {}},
      {"damaged after the first chunk", damaged, -1, 262144, {"Error: corrupted data"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "t.Z", c.file);
    UnpackRun run = UnpackFileFromHandles(dir / "t.Z", kCompressionLzw);
    EXPECT_EQ(run.result, c.result);
    // Output arrives only in whole 262144-byte chunks, so even a failed run holds a multiple of
    // that, zero included.
    EXPECT_EQ(run.output.size() % 262144, 0u);
    EXPECT_GE(run.output.size(), c.outputSize);
    // Whatever was delivered must be a prefix of text, the data the damaged case is built from.
    EXPECT_TRUE(run.output == text.substr(0, run.output.size()));
    EXPECT_EQ(run.messages, c.messages);
  }
}

TEST(DecompressLzw, ProbeOfSmallAndLargeStreams) {
  TempDir dir;
  for (std::size_t size : {100u, 512u, 5000u}) {
    std::string data = SampleData("text", size, 6);
    WriteFileBytes(dir / "t.Z", PackLzw(data, 16, true));
    // The buffer holds 512 bytes. A shorter stream gives its whole length and a longer one exactly
    // 512. substr returns all of the 100-byte data.
    UnpackRun run = UnpackFileToBuffer(dir / "t.Z", 512, kCompressionLzw);
    EXPECT_EQ(run.result, static_cast<std::int64_t>(std::min<std::size_t>(size, 512)));
    EXPECT_EQ(run.output, data.substr(0, 512));
  }
}
