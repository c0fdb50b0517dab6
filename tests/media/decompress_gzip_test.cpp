// The gzip member walk: headers, trailers, several members and what may follow them.
#include <gtest/gtest.h>

#include "media/decompress/decompress.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// Builds one gzip member around a raw deflate of data, with the CRC-32 and length trailer and the
// given flag byte.
std::string Member(const std::string& data, std::uint8_t flags = 0) {
  return GzipMember(RawDeflate(data), Crc32Of(data), static_cast<std::uint32_t>(data.size()), flags);
}

struct Case {
  const char* name;
  std::string file;
  std::int64_t result;
  std::string output;
  std::vector<std::string> messages;
};

}  // namespace

TEST(DecompressGzip, MemberWalk) {
  const std::string a = SampleData("text", 300000, 1);
  const std::string b = SampleData("binary", 70000, 2);
  std::string badCrc = Member(a);
  // The 8-byte trailer holds the CRC-32 and then the length, so size - 8 is the CRC's first byte
  // and size - 4 is the length's first byte.
  badCrc[badCrc.size() - 8] ^= 1;
  std::string badSize = Member(a);
  badSize[badSize.size() - 4] ^= 1;
  std::string badMethod = Member(b);
  // Byte 2 is the compression method, and 8 is the only value that means deflate.
  badMethod[2] = 7;
  // 0x1E sets the gzip header-CRC, extra, name and comment flags. The case with a bad length still
  // decodes b, so a length error does not stop the walk, but it does make the final result -1.
  // Bytes after a member that do not form a second gzip header are ignored.
  const Case cases[] = {
      {"one member", Member(a), static_cast<std::int64_t>(a.size()), a, {}},
      {"header fields", Member(b, 0x1E), static_cast<std::int64_t>(b.size()), b, {}},
      {"two members", Member(a) + Member(b), static_cast<std::int64_t>(a.size() + b.size()), a + b, {}},
      {"empty member", Member(""), 0, "", {}},
      {"member then other bytes", Member(b) + "\x1F\x00trailing", static_cast<std::int64_t>(b.size()), b, {}},
      {"member then one byte", Member(b) + "\x1F", static_cast<std::int64_t>(b.size()), b, {}},
      {"wrong CRC", badCrc, -1, a, {"Error: crc error"}},
      {"wrong size then a good member", badSize + Member(b), -1, a + b, {"Error: incorrect length"}},
      {"cut inside the trailer", Member(b).substr(0, Member(b).size() - 3), -1, b, {"Error: corrupted data"}},
      {"method other than deflate", badMethod, -1, "", {"Error: corrupted data"}},
      {"header cut short", Member(b).substr(0, 6), -1, "", {"Error: corrupted data"}},
      {"name never ends", std::string("\x1F\x8B\x08\x08\0\0\0\0\0\3name", 14), -1, "", {"Error: corrupted data"}},
      {"not gzip", "PK\x03\x04", -1, "", {"Error: invalid magic"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "t.gz", c.file);
    // Each case is decoded twice, with readLimit 0 and 5, and both runs must agree.
    for (unsigned readLimit : {0u, 5u}) {
      UnpackRun run = UnpackFileFromHandles(dir / "t.gz", kCompressionGzip, {.readLimit = readLimit});
      EXPECT_EQ(run.result, c.result);
      EXPECT_TRUE(run.output == c.output);
      EXPECT_EQ(run.messages, c.messages);
    }
  }
}

TEST(DecompressGzip, FailedReadWhileLookingForTheNextMember) {
  // The read after a member's trailer fails: the input may have gone on, so this is no success.
  TempDir dir;
  std::string data = SampleData("text", 5000, 1);
  std::string file = Member(data);
  WriteFileBytes(dir / "t.gz", file + Member(data));
  std::atomic<std::uint32_t> cancel{0};
  // The first member is decoded in full (output equals data), but the failed read that comes after
  // it still makes the result -1.
  UnpackRun run = UnpackFileFromHandles(
      dir / "t.gz", kCompressionGzip,
      {.readLimit = static_cast<unsigned>(file.size() - 2), .cancel = &cancel, .cancelAfter = file.size()});
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.output, data);
  EXPECT_EQ(run.messages, std::vector<std::string>{"Error: read error"});
}

TEST(DecompressGzip, CancelDuringTheStream) {
  TempDir dir;
  std::string data = SampleData("random", 2000000, 1);
  WriteFileBytes(dir / "t.gz", Member(data));
  std::atomic<std::uint32_t> cancel{0};
  // Random data hardly compresses, so 300000 input bytes fall well inside the stream. Unlike
  // bzip2, a cancel here ends with -1 and no message.
  UnpackRun run = UnpackFileFromHandles(dir / "t.gz", kCompressionGzip, {.cancel = &cancel, .cancelAfter = 300000});
  EXPECT_EQ(run.result, -1);
  EXPECT_LT(run.output.size(), data.size());
  EXPECT_TRUE(run.messages.empty());
}
