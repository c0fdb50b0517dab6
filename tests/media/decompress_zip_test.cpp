// The ZIP walk through local file headers.
#include <gtest/gtest.h>

#include "media/decompress/decompress.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// One archive image with its expected result, full output and exact list of messages.
struct Case {
  const char* name;
  std::string file;
  std::int64_t result;
  std::string output;
  std::vector<std::string> messages;
};

// Builds a single local entry named "disk.img" unless told otherwise; the other fields keep
// ZipEntrySpec's defaults.
std::string Entry(const std::string& data, const std::string& name = "disk.img") {
  ZipEntrySpec e;
  e.name = name;
  e.data = data;
  return ZipLocalEntry(e);
}

// Eight little-endian bytes, the width of the sizes in a ZIP64 extra block.
std::string Le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

}  // namespace

// Walks local headers one after another. The result is the last entry's size and the output is
// every entry's data joined. The walk ends at the central directory or at the first entry it
// cannot handle, keeping what came before.
TEST(DecompressZip, LocalHeaderWalk) {
  const std::string a = SampleData("text", 300000, 1);
  const std::string b = SampleData("binary", 50000, 2);
  const std::string cd = ZipCentralDirectoryStart();
  // Each spec differs from a plain deflated entry in one field; stored uses method 0 with the raw
  // bytes as payload.
  ZipEntrySpec stored{.data = b, .method = 0, .payload = b};
  ZipEntrySpec encrypted{.data = b, .flags = 1};
  ZipEntrySpec described{.data = b, .flags = 8};
  ZipEntrySpec badCrc{.data = b, .crc = 12345};
  ZipEntrySpec badLength{.data = b, .size = 5};
  ZipEntrySpec withExtra{.data = b, .extra = std::string("UT\x05\x00\x01\x12\x34\x56\x78", 9)};
  // The payload is the deflate stream plus 12 trailing bytes, so inflation ends before the entry
  // does and the walk must still reach the next header.
  ZipEntrySpec padded{.data = b, .payload = RawDeflate(b) + "unused bytes"};
  ZipEntrySpec broken{.data = b, .payload = "\xFF\xFF\xFF\xFF"};
  ZipEntrySpec longExtra{.data = b, .extra = std::string(1000, 'x')};
  // As zip -fz writes it: all ones in the header, the sizes in the ZIP64 block after another block.
  ZipEntrySpec zip64{.data = b, .size = 0xFFFFFFFF, .compressedSize = 0xFFFFFFFF};
  // The first extra block is 9 bytes. The second starts with id 1 and length 16, which the two
  // Le64 values fill: the uncompressed size, then the size of the level-9 deflate stream.
  zip64.extra = std::string("UT\x05\x00\x01\x12\x34\x56\x78", 9) + std::string("\x01\x00\x10\x00", 4) + Le64(b.size()) +
                Le64(RawDeflate(b, 9).size());
  // Errors before any entry give -14 with no output. An unsupported method or flag, a foreign
  // signature or a cut extra field after a good entry keep that entry's size. Running out of
  // input, CRC, length and inflate errors give -1. The cut case keeps 30 fixed header bytes, the
  // 8-byte name and 100 of the 1000 extra bytes. "PK\x05\x06" read little-endian is the 06054B50
  // in its message.
  const Case cases[] = {
      {"no entries", cd, -14, "", {}},
      {"one entry", Entry(a) + cd, static_cast<std::int64_t>(a.size()), a, {"Processing archive file 'disk.img'"}},
      {"two entries: the last one's size",
       Entry(a, "one") + Entry(b, "two") + cd,
       static_cast<std::int64_t>(b.size()),
       a + b,
       {"Processing archive file 'one'", "Processing archive file 'two'"}},
      {"extra field",
       ZipLocalEntry(withExtra) + cd,
       static_cast<std::int64_t>(b.size()),
       b,
       {"Processing archive file 'disk.img'"}},
      {"deflate data shorter than the entry",
       ZipLocalEntry(padded) + Entry(a) + cd,
       static_cast<std::int64_t>(a.size()),
       b + a,
       {"Processing archive file 'disk.img'", "Processing archive file 'disk.img'"}},
      {"ZIP64 sizes in the extra field",
       ZipLocalEntry(zip64) + cd,
       static_cast<std::int64_t>(b.size()),
       b,
       {"Processing archive file 'disk.img'"}},
      {"stored entry", ZipLocalEntry(stored) + cd, -14, "", {"Error: zip method method 0 is not supported"}},
      {"stored entry after a good one",
       Entry(a) + ZipLocalEntry(stored) + cd,
       static_cast<std::int64_t>(a.size()),
       a,
       {"Processing archive file 'disk.img'", "Error: zip method method 0 is not supported"}},
      {"encrypted entry after a good one",
       Entry(a) + ZipLocalEntry(encrypted),
       static_cast<std::int64_t>(a.size()),
       a,
       {"Processing archive file 'disk.img'", "Error: zip flags 1 and 8 are not supported"}},
      {"data descriptor", ZipLocalEntry(described), -14, "", {"Error: zip flags 1 and 8 are not supported"}},
      {"other signature after an entry",
       Entry(a) + "PK\x05\x06" + cd,
       static_cast<std::int64_t>(a.size()),
       a,
       {"Processing archive file 'disk.img'", "Error: invalid zip magic 06054B50"}},
      {"extra field cut short after an entry",
       Entry(a) + ZipLocalEntry(longExtra).substr(0, 30 + 8 + 100),
       static_cast<std::int64_t>(a.size()),
       a,
       {"Processing archive file 'disk.img'", "Processing archive file 'disk.img'", "Error: Not implemented"}},
      {"archive ends after an entry", Entry(a), -1, a, {"Processing archive file 'disk.img'", "Error: unexpected EOF"}},
      {"header cut short", Entry(a).substr(0, 20), -1, "", {"Error: unexpected EOF"}},
      {"wrong CRC", ZipLocalEntry(badCrc) + cd, -1, b, {"Processing archive file 'disk.img'", "Error: crc error"}},
      {"wrong length",
       ZipLocalEntry(badLength) + cd,
       -1,
       b,
       {"Processing archive file 'disk.img'", "Error: bad length"}},
      {"broken deflate data",
       ZipLocalEntry(broken) + cd,
       -1,
       "",
       {"Processing archive file 'disk.img'", "Error: inflate error"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "t.zip", c.file);
    // Every case runs both through callbacks with readLimit 7 and through plain handles with
    // readLimit 0, and both runs must match the case exactly.
    for (bool callbacks : {true, false}) {
      UnpackRun run = UnpackFileFromHandles(dir / "t.zip", kCompressionZip,
                                            {.readLimit = callbacks ? 7u : 0u, .useCallbacks = callbacks});
      EXPECT_EQ(run.result, c.result);
      EXPECT_TRUE(run.output == c.output);
      EXPECT_EQ(run.messages, c.messages);
    }
  }
}

// A 300-byte extra field must be skipped without being reported as compressed input.
TEST(DecompressZip, ExtraFieldIsNotCountedAsCompressedInput) {
  TempDir dir;
  std::string data = SampleData("text", 20000, 3);
  ZipEntrySpec e{.data = data, .extra = std::string(300, 'x')};
  std::string file = ZipLocalEntry(e) + ZipCentralDirectoryStart();
  WriteFileBytes(dir / "t.zip", file);
  for (bool callbacks : {true, false}) {
    UnpackRun run = UnpackFileFromHandles(dir / "t.zip", kCompressionZip, {.useCallbacks = callbacks});
    EXPECT_EQ(run.output, data);
    // Expected progress leaves out the 300 extra-field bytes and the last 4 bytes of the file.
    EXPECT_EQ(run.lastProgress, file.size() - 300 - 4);  // the walk stops at the signature
  }
}

// With a 512-byte buffer only the first entry is read; the second entry, holding "second", never
// reaches the buffer.
TEST(DecompressZip, ProbeFillsTheBufferFromTheFirstEntry) {
  TempDir dir;
  std::string a = SampleData("binary", 100000, 3);
  WriteFileBytes(dir / "t.zip", Entry(a) + Entry("second") + ZipCentralDirectoryStart());
  UnpackRun run = UnpackFileToBuffer(dir / "t.zip", 512, kCompressionZip);
  EXPECT_EQ(run.result, 512);
  EXPECT_EQ(run.output, a.substr(0, 512));
}
