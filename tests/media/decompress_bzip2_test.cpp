// The bzip2 decoder on streams made by libbz2, whole and damaged field by field.
#include <bzlib.h>
#include <gtest/gtest.h>

#include "media/decompress/decompress.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// Compresses data with libbz2's one-shot encoder, where level is the block size in 100k units and
// the two zeros ask for no verbosity and the default work factor. The output buffer gets about 2%
// plus 1024 bytes of headroom, so data that does not shrink still fits. The EXPECT_EQ records a
// failure but does not stop the test, so callers must not rely on an early return.
std::string Bzip2Of(const std::string& data, int level = 9) {
  std::string out(data.size() + data.size() / 50 + 1024, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), level, 0, 0),
            BZ_OK);
  // BZ2_bzBuffToBuffCompress writes the number of bytes it used back into len, so this trims the
  // padding left over from the oversized buffer.
  out.resize(len);
  return out;
}

// Reads and writes bit fields of a stream, most significant bit first.
struct MsbBits {
  std::string& bytes;
  // Bit 0 is the top bit of byte 0. On a stream that starts "BZh", Get(0, 8) is 0x42 and Get(16,
  // 8) reads the 'h'. At most 32 bits fit in the result.
  std::uint32_t Get(std::size_t at, unsigned n) const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++at)
      v = (v << 1) | ((static_cast<std::uint8_t>(bytes[at / 8]) >> (7 - at % 8)) & 1);
    return v;
  }
  // Writes the low n bits of v, highest first, at bit at, and clears or sets each bit on its own
  // so the neighbouring bits keep their values.
  void Set(std::size_t at, unsigned n, std::uint32_t v) {
    for (unsigned i = 0; i < n; ++i, ++at) {
      std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (at % 8));
      if ((v >> (n - 1 - i)) & 1)
        bytes[at / 8] = static_cast<char>(bytes[at / 8] | mask);
      else
        bytes[at / 8] = static_cast<char>(bytes[at / 8] & ~mask);
    }
  }
};

// Bit positions of the first block's fields.
constexpr std::size_t kRandomisedBit = 32 + 48 + 32;
// The stream header takes 32 bits ("BZh" plus the level digit), then the block has a 48-bit magic
// and a 32-bit CRC before the randomised bit. After that bit come the 24-bit start pointer and the
// 16-bit map of used byte ranges.
constexpr std::size_t kOrigPtr = kRandomisedBit + 1;
constexpr std::size_t kUsedRanges = kOrigPtr + 24;
// Each bit set in the 16-bit range map adds a further 16-bit map, and the 3-bit group count
// follows them all. Three ranges in use put it at kUsedRanges + 16 + 48. The string is copied
// because MsbBits holds a non-const reference.
std::size_t GroupCountAt(const std::string& s) {
  std::string copy = s;
  MsbBits b{copy};
  unsigned ranges = b.Get(kUsedRanges, 16);
  return kUsedRanges + 16 + 16 * static_cast<std::size_t>(__builtin_popcount(ranges));
}
// The end-of-stream mark, found from the end.
std::size_t StreamEndAt(const std::string& s) {
  std::string copy = s;
  MsbBits b{copy};
  // Walks backwards from 80 bits before the end and matches the 48-bit end mark as two 24-bit
  // halves. Bit 0 is never tested, and 0 is also what the function returns when it finds no mark.
  for (std::size_t at = s.size() * 8 - 80; at > 0; --at)
    if (b.Get(at, 24) == 0x177245 && b.Get(at + 24, 24) == 0x385090) return at;
  return 0;
}

using Case = DecodeCase;

}  // namespace

TEST(DecompressBzip2, StreamsAndFields) {
  const std::string a = SampleData("text", 400000, 1);
  const std::string b = SampleData("binary", 150000, 2);
  const std::string za = Bzip2Of(a, 3), zb = Bzip2Of(b, 9);
  // Each edit works on its own copy of the base stream, so every case damages exactly one field of
  // an otherwise good stream.
  auto edit = [&](const std::string& base, auto fn) {
    std::string copy = base;
    MsbBits bits{copy};
    fn(bits, copy);
    return copy;
  };
  const std::int64_t sizeA = static_cast<std::int64_t>(a.size());
  // Only za is damaged. The codes -2, -3, -5 and -7 are checked as the decoder reports them, each
  // together with its message. bzip2 permits 2 to 6 Huffman groups, so both 1 and 7 fall outside
  // that range.
  const Case cases[] = {
      {"one stream", za, sizeA, {}},
      {"two streams", za + zb, sizeA + static_cast<std::int64_t>(b.size()), {}},
      {"stream then other bytes", za + "BX123", sizeA, {}},
      {"stream then one byte", za + "B", sizeA, {}},
      {"empty input after the magic", "BZ", -3, {"Error: bunzip error -3"}},
      {"level digit 0", edit(za, [](MsbBits& m, std::string&) { m.Set(24, 8, '0'); }), -2, {"Error: bunzip error -2"}},
      {"no h", edit(za, [](MsbBits& m, std::string&) { m.Set(16, 8, 'H'); }), -2, {"Error: bunzip error -2"}},
      {"unknown block mark",
       edit(za, [](MsbBits& m, std::string&) { m.Set(32, 8, 0x32); }),
       -2,
       {"Error: bunzip error -2"}},
      {"randomised block",
       edit(za, [](MsbBits& m, std::string&) { m.Set(kRandomisedBit, 1, 1); }),
       -7,
       {"Error: bunzip error -7"}},
      {"start index past the block",
       edit(za, [](MsbBits& m, std::string&) { m.Set(kOrigPtr, 24, 0xFFFFFF); }),
       -5,
       {"Error: bunzip error -5"}},
      {"no byte values in use",
       edit(za, [](MsbBits& m, std::string&) { m.Set(kUsedRanges, 16, 0); }),
       -5,
       {"Error: bunzip error -5"}},
      {"one Huffman group",
       edit(za, [&](MsbBits& m, std::string& s) { m.Set(GroupCountAt(s), 3, 1); }),
       -5,
       {"Error: bunzip error -5"}},
      {"seven Huffman groups",
       edit(za, [&](MsbBits& m, std::string& s) { m.Set(GroupCountAt(s), 3, 7); }),
       -5,
       {"Error: bunzip error -5"}},
      {"no selectors",
       edit(za, [&](MsbBits& m, std::string& s) { m.Set(GroupCountAt(s) + 3, 15, 0); }),
       -5,
       {"Error: bunzip error -5"}},
      {"wrong stream CRC",
       edit(za,
            [&](MsbBits& m, std::string& s) {
              // The 32-bit combined stream CRC sits right after the 48-bit end mark. Flipping its
              // first bit leaves every block intact, so only the stream-level check can catch the
              // change.
              std::size_t at = StreamEndAt(s) + 48;
              m.Set(at, 1, m.Get(at, 1) ^ 1);
            }),
       -1,
       {"Error: CRC error"}},
      {"cut inside a block", za.substr(0, za.size() / 2), -3, {"Error: bunzip error -3"}},
      {"cut inside the end mark", za.substr(0, StreamEndAt(za) / 8 + 2), -3, {"Error: bunzip error -3"}},
  };
  TempDir dir;
  // Each case is decoded twice, with readLimit 0 and 3, and both runs must produce the same result
  // and the same messages.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "t.bz2", c.file);
    for (unsigned readLimit : {0u, 3u}) {
      UnpackRun run = UnpackFileFromHandles(dir / "t.bz2", kCompressionBzip2, {.readLimit = readLimit});
      EXPECT_EQ(run.result, c.result);
      EXPECT_EQ(run.messages, c.messages);
      // A success must give a prefix of a + b that is exactly result bytes long. That covers za
      // alone (a) and za + zb (a + b).
      if (c.result >= 0) {
        EXPECT_TRUE(run.output == (a + b).substr(0, static_cast<std::size_t>(c.result)));
      }
    }
  }
}

TEST(DecompressBzip2, DamageNeverPassesUnnoticed) {
  // Any one changed byte inside the block data ends in a data error or a CRC error, never in
  // success with other bytes, and never outside the decoder's buffers.
  const std::string data = SampleData("text", 60000, 3);
  const std::string packed = Bzip2Of(data, 1);
  TempDir dir;
  // Visits about 47 evenly spaced bytes, from byte 40 up to 12 bytes before the end, and applies
  // three XOR patterns to each.
  for (std::size_t at = 40; at < packed.size() - 12; at += packed.size() / 47) {
    for (int flip : {0x01, 0x10, 0xFF}) {
      std::string bad = packed;
      bad[at] = static_cast<char>(bad[at] ^ flip);
      WriteFileBytes(dir / "t.bz2", bad);
      UnpackRun run = UnpackFileFromHandles(dir / "t.bz2", kCompressionBzip2);
      if (run.result >= 0) {
        EXPECT_TRUE(run.output == data) << "byte " << at;
      } else {
        ASSERT_EQ(run.messages.size(), 1u);
        // A failure must come with exactly one message, either the CRC error or one that starts
        // with "Error: bunzip error ". rfind(..., 0) == 0 is a prefix test.
        EXPECT_TRUE(run.messages[0] == "Error: CRC error" || run.messages[0].rfind("Error: bunzip error ", 0) == 0);
      }
    }
  }
}

TEST(DecompressBzip2, HugeSelectorCountStaysInBounds) {
  const std::string packed = Bzip2Of(SampleData("text", 100000, 3), 9);
  std::string bad = packed;
  MsbBits m{bad};
  // 0x7FFF is the largest value the 15-bit selector count can hold, which is 32767 selectors. The
  // test checks only that the decoder fails.
  m.Set(GroupCountAt(bad) + 3, 15, 0x7FFF);
  TempDir dir;
  WriteFileBytes(dir / "t.bz2", bad);
  UnpackRun run = UnpackFileFromHandles(dir / "t.bz2", kCompressionBzip2);
  EXPECT_LT(run.result, 0);
}

TEST(DecompressBzip2, OverSubscribedCodeLengths) {
  // Found by fuzzing: a Huffman group whose lengths over-subscribe the code space.
  static const char kStream[] =
      "\x42\x5A\x68\x39\x31\x41\x59\x26\x53\x59\x17\x26\x6A\x57\x00\x00\xBD\x91\x80\x40\x00\x3A\x25\xDC\x00\x20\x00\x90"
      "\x20\x1A\x00\x0A\x54\x44\xF4\x68\x27\x62\x6C\x4D\x89\x90\x9C\x04\xE0\x27\x42\x60\x27\xF1\x32\x13\x21\x30\x27\xE1"
      "\x3D\x13\x61\x3E\x17\x72\x45\x38\x50\x90\x17\x26\x6A\x57";
  TempDir dir;
  // sizeof includes the literal's trailing NUL, so 1 is subtracted. The length-taking constructor
  // also keeps the embedded zero bytes.
  WriteFileBytes(dir / "t.bz2", std::string(kStream, sizeof kStream - 1));
  UnpackRun run = UnpackFileFromHandles(dir / "t.bz2", kCompressionBzip2);
  EXPECT_EQ(run.result, -5);
  EXPECT_EQ(run.messages, std::vector<std::string>{"Error: bunzip error -5"});
}

TEST(DecompressBzip2, FailedReadWhileLookingForTheNextStream) {
  TempDir dir;
  std::string data = SampleData("text", 5000, 1);
  std::string one = Bzip2Of(data);
  WriteFileBytes(dir / "t.bz2", one + one);
  std::atomic<std::uint32_t> cancel{0};
  // Two copies of the same stream. Reads are capped by readLimit and the cancel word is armed once
  // one stream's size has been read, so the read that follows the first stream fails. That must
  // give -1 and a read error, not the first stream's length.
  UnpackRun run = UnpackFileFromHandles(
      dir / "t.bz2", kCompressionBzip2,
      {.readLimit = static_cast<unsigned>(one.size() - 2), .cancel = &cancel, .cancelAfter = one.size()});
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.messages, std::vector<std::string>{"Error: read error"});
}

TEST(DecompressBzip2, CancelWriteFailureAndProbe) {
  TempDir dir;
  std::string data = SampleData("binary", 3000000, 4);
  WriteFileBytes(dir / "t.bz2", Bzip2Of(data, 9));
  std::atomic<std::uint32_t> cancel{1};
  UnpackRun stopped = UnpackFileFromHandles(dir / "t.bz2", kCompressionBzip2, {.cancel = &cancel});
  EXPECT_EQ(stopped.result, -1);
  EXPECT_EQ(stopped.messages, std::vector<std::string>{"Error: invalid magic"});
  // Cleared so that the next run starts and is only stopped once cancelAfter bytes have gone by.
  cancel = 0;
  UnpackRun midway =
      UnpackFileFromHandles(dir / "t.bz2", kCompressionBzip2, {.cancel = &cancel, .cancelAfter = 500000});
  EXPECT_EQ(midway.result, -3);
  EXPECT_EQ(midway.messages, std::vector<std::string>{"Error: bunzip error -3"});
  // A write callback that returns -5 ends the run with -4, and the message carries the callback's
  // value.
  UnpackRun failed = UnpackFileFromHandles(dir / "t.bz2", kCompressionBzip2, {.writeResult = -5});
  EXPECT_EQ(failed.result, -4);
  EXPECT_EQ(failed.messages, std::vector<std::string>{"Error: write error: -5"});
  // A 512-byte buffer takes the first 512 decoded bytes, and the result is the buffer's capacity
  // rather than the size of the whole stream.
  UnpackRun probe = UnpackFileToBuffer(dir / "t.bz2", 512, kCompressionBzip2);
  EXPECT_EQ(probe.result, 512);
  EXPECT_EQ(probe.output, data.substr(0, 512));
}
