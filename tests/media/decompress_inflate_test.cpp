// The DEFLATE decoder through the gzip decoder: hand-made streams for every rule of the format, and
// zlib's output for every level and strategy.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "media/decompress/decompress.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// Canonical Huffman codes of a set of lengths.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<std::uint8_t>& lens) {
  // Each slot counts the symbols of one code length, indexed by that length.
  unsigned count[16] = {};
  for (auto l : lens) count[l]++;
  // Length 0 marks an unused symbol, so it must not push back the first code of length 1.
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  // The first code of each length is the previous length's first code plus its count, made one bit
  // longer. For lengths {2,1,3,3}: next[1]=0, next[2]=(0+1)<<1=2, next[3]=(2+1)<<1=6, giving codes
  // 2, 0, 6 and 7.
  for (int len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  // Symbols of one length get consecutive codes in symbol order. A length-0 symbol keeps code 0
  // and must never be written.
  std::vector<std::uint32_t> codes(lens.size());
  for (std::size_t i = 0; i < lens.size(); ++i)
    if (lens[i]) codes[i] = next[lens[i]]++;
  return codes;
}

// Pairs a length list with its canonical codes so a test can write symbols in the code its dynamic
// header declares. Put indexes both vectors by symbol, so sym must be below lens.size().
struct Code {
  std::vector<std::uint8_t> lens;
  std::vector<std::uint32_t> codes;
  explicit Code(std::vector<std::uint8_t> l) : lens(std::move(l)), codes(CanonicalCodes(lens)) {}
  void Put(LsbBitWriter& w, unsigned sym) const { w.PutCode(codes[sym], lens[sym]); }
};

// The code-length code every hand-made dynamic block uses: 0 to 14 in four bits, 15 and 16 in five.
const Code& ClCode() {
  // Built once. Fifteen 4-bit and two 5-bit codes fill the code space exactly (15/16 + 2/32 = 1).
  // Symbols 17 and 18 stay length 0, so symbol 16 is the only repeat a sequence can use.
  static const Code code([] {
    std::vector<std::uint8_t> l(19, 0);
    for (int i = 0; i < 15; ++i) l[i] = 4;
    l[15] = l[16] = 5;
    return l;
  }());
  return code;
}

// A dynamic block header. clSequence lists the code-length symbols to write with their extra bits;
// empty means the literal and distance lengths one symbol each.
void PutDynamicHeader(LsbBitWriter& w, bool last, const std::vector<std::uint8_t>& lit,
                      const std::vector<std::uint8_t>& dist, std::vector<std::pair<unsigned, unsigned>> clSequence = {},
                      int hlit = -1, int hdist = -1) {
  // The fixed order in which the format sends the code-length code's nineteen 3-bit lengths.
  static const unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  w.Put(last, 1);
  w.Put(2, 2);
  // hlit and hdist override the counts the lists imply, so a header can declare counts the format
  // forbids. With -1 they are derived, e.g. 258 literal lengths give 1.
  w.Put(hlit >= 0 ? hlit : static_cast<unsigned>(lit.size()) - 257, 5);
  w.Put(hdist >= 0 ? hdist : static_cast<unsigned>(dist.size()) - 1, 5);
  // Declares all 19 code-length lengths, matching the loop below.
  w.Put(19 - 4, 4);
  for (unsigned i = 0; i < 19; ++i) w.Put(ClCode().lens[kOrder[i]], 3);
  // Every length is sent as its own symbol. This works because ClCode has a code for each length 0
  // to 15.
  if (clSequence.empty()) {
    for (auto l : lit) clSequence.push_back({l, 0});
    for (auto l : dist) clSequence.push_back({l, 0});
  }
  for (auto [sym, extra] : clSequence) {
    ClCode().Put(w, sym);
    // Symbol 16 is the only one that takes extra bits: two, giving 3 to 6 copies of the previous
    // length.
    if (sym == 16) w.Put(extra, 2);
  }
}

// Literal code: bytes 0-255 in nine bits, end of block and length symbol 257 (length 3) in two.
std::vector<std::uint8_t> SmallLitLens() {
  // 256/512 + 2/4 = 1 makes this a complete code; the cases below each break it in one way.
  std::vector<std::uint8_t> l(258, 9);
  l[256] = l[257] = 2;
  return l;
}

// Fixed-code symbols.
void PutFixedLiteral(LsbBitWriter& w, unsigned byte) {
  if (byte < 144)
    w.PutCode(0x30 + byte, 8);
  else
    w.PutCode(0x190 + byte - 144, 9);
}
// End of block, symbol 256, is the 7-bit all-zero code.
void PutFixedEnd(LsbBitWriter& w) { w.PutCode(0, 7); }
void PutFixedLength3Distance(LsbBitWriter& w, unsigned distCode) {
  w.PutCode(1, 7);  // symbol 257: length 3
  w.PutCode(distCode, 5);
}

// One hand-made raw DEFLATE stream, and whether inflating it must succeed with expect as its
// output.
struct Fixture {
  const char* name;
  std::string deflate;
  std::string expect;  // when ok
  bool ok;
};

std::vector<Fixture> Fixtures() {
  std::vector<Fixture> f;
  // Takes the writer by value and finishes that copy. Failing cases leave expect empty, so their
  // gzip trailer carries the CRC and size of no bytes.
  auto add = [&](const char* name, LsbBitWriter w, bool ok, std::string expect = "") {
    f.push_back({name, w.Finish(), std::move(expect), ok});
  };
  {
    LsbBitWriter w;
    // Final-block bit, then block type 3, which the format reserves.
    w.Put(1, 1);
    w.Put(3, 2);
    add("block type 3", w, false);
  }
  {
    LsbBitWriter w;
    w.Put(1, 1);
    w.Put(0, 2);
    // Stored data starts on a byte boundary. LEN must be followed by its ones' complement, 0xFFFA
    // for 5.
    w.AlignToByte();
    w.Put(5, 16);
    w.Put(0x1234, 16);
    add("stored length without its complement", w, false);
  }
  {
    LsbBitWriter w;
    w.Put(1, 1);
    w.Put(0, 2);
    w.AlignToByte();
    w.Put(5, 16);
    w.Put(0xFFFA, 16);
    for (char c : std::string("hello")) w.Put(static_cast<std::uint8_t>(c), 8);
    add("stored block", w, true, "hello");
  }
  {
    LsbBitWriter w;
    // hlit 30 declares 257 + 30 = 287 literal/length codes, one more than the format allows. hdist
    // 0 keeps one distance code.
    PutDynamicHeader(w, true, SmallLitLens(), {1}, {}, 30, 0);
    add("287 literal/length codes", w, false);
  }
  {
    LsbBitWriter w;
    // hdist 30 declares 31 distance codes. hlit 1 keeps the 258 literal lengths that the default
    // sequence writes.
    PutDynamicHeader(w, true, SmallLitLens(), {1}, {}, 1, 30);
    add("31 distance codes", w, false);
  }
  {
    LsbBitWriter w;
    // The whole sequence is one repeat, with no earlier length for it to copy.
    PutDynamicHeader(w, true, SmallLitLens(), {1}, {{16, 0}});
    add("repeat with no length before it", w, false);
  }
  {
    LsbBitWriter w;
    // The 258 literal lengths are written one by one, so the repeat comes where only the single
    // distance length remains.
    std::vector<std::pair<unsigned, unsigned>> seq;
    for (int i = 0; i < 256; ++i) seq.push_back({9, 0});
    seq.push_back({2, 0});
    seq.push_back({2, 0});
    seq.push_back({16, 3});  // six more lengths where one is left
    PutDynamicHeader(w, true, SmallLitLens(), {1}, seq);
    add("repeat past the declared count", w, false);
  }
  {
    LsbBitWriter w;
    auto lit = SmallLitLens();
    lit[0] = 1;  // over-subscribed: 1/2 + 255/512 + 2/4
    PutDynamicHeader(w, true, lit, {1});
    add("over-subscribed literal code", w, false);
  }
  {
    LsbBitWriter w;
    // Lengthening byte 0 from nine to ten bits leaves 1/1024 of the code space unused.
    auto lit = SmallLitLens();
    lit[0] = 10;  // incomplete
    PutDynamicHeader(w, true, lit, {1});
    add("incomplete literal code", w, false);
  }
  {
    LsbBitWriter w;
    std::vector<std::uint8_t> lit(258, 9);
    // 256 nine-bit bytes plus a 1-bit symbol 257 make a complete code that lacks symbol 256.
    lit[256] = 0;
    lit[257] = 1;
    PutDynamicHeader(w, true, lit, {1});
    add("no end-of-block code", w, false);
  }
  {
    // Literals only: the distance code may be empty.
    LsbBitWriter w;
    auto lit = SmallLitLens();
    // A distance list of one zero length declares one distance code and leaves none usable.
    PutDynamicHeader(w, true, lit, {0});
    Code c(lit);
    for (char ch : std::string("abc")) c.Put(w, static_cast<std::uint8_t>(ch));
    c.Put(w, 256);
    add("empty distance code, literals only", w, true, "abc");
  }
  {
    LsbBitWriter w;
    auto lit = SmallLitLens();
    PutDynamicHeader(w, true, lit, {0});
    Code c(lit);
    c.Put(w, 'a');
    // A length symbol needs a distance, and there is no distance code to decode one.
    c.Put(w, 257);
    c.Put(w, 256);
    add("length with an empty distance code", w, false);
  }
  {
    // One distance code of length 1: distance 1, code 0.
    LsbBitWriter w;
    auto lit = SmallLitLens();
    PutDynamicHeader(w, true, lit, {1});
    Code c(lit);
    c.Put(w, 'x');
    c.Put(w, 257);
    // Length 3 from distance 1 copies the 'x' three times, giving four in all.
    w.PutCode(0, 1);
    c.Put(w, 256);
    add("single distance code of length 1", w, true, "xxxx");
  }
  {
    LsbBitWriter w;
    auto lit = SmallLitLens();
    PutDynamicHeader(w, true, lit, {1});
    Code c(lit);
    c.Put(w, 'x');
    c.Put(w, 257);
    w.PutCode(1, 1);  // the unused half of the distance code
    c.Put(w, 256);
    add("unused code of an incomplete distance code", w, false);
  }
  {
    LsbBitWriter w;
    // Final block of type 1, the fixed codes.
    w.Put(1, 1);
    w.Put(1, 2);
    PutFixedLiteral(w, 'a');
    PutFixedLiteral(w, 'b');
    PutFixedLength3Distance(w, 1);  // distance 2: "ab" repeated
    PutFixedEnd(w);
    // The copy overlaps its own output: each copied byte becomes the source two bytes later, so
    // "ab" plus 3 gives "ababa".
    add("match reaching the first byte", w, true, "ababa");
  }
  {
    LsbBitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    PutFixedLiteral(w, 'a');
    PutFixedLiteral(w, 'b');
    PutFixedLength3Distance(w, 2);  // distance 3, one before the start
    PutFixedEnd(w);
    add("match reaching before the first byte", w, false);
  }
  {
    LsbBitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    PutFixedLiteral(w, 'a');
    PutFixedLength3Distance(w, 30);  // distance codes 30 and 31 do not exist
    PutFixedEnd(w);
    add("distance code 30", w, false);
  }
  {
    LsbBitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    PutFixedLiteral(w, 'a');
    w.PutCode(0xC6, 8);  // literal/length symbol 286
    PutFixedEnd(w);
    add("literal/length symbol 286", w, false);
  }
  {
    LsbBitWriter w;
    // Not final, and the input ends after this block's end code with no next block.
    w.Put(0, 1);
    w.Put(1, 2);
    PutFixedLiteral(w, 'a');
    PutFixedEnd(w);
    add("input ends before the last block", w, false);
  }
  {
    // A real level-9 stream of 5000 bytes; the loop writes all but its last three bytes.
    std::string whole = RawDeflate(SampleData("text", 5000, 1), 9);
    LsbBitWriter w;
    for (std::size_t i = 0; i + 3 < whole.size(); ++i) w.Put(static_cast<std::uint8_t>(whole[i]), 8);
    add("stream cut short", w, false);
  }
  return f;
}

class DecompressInflate : public ::testing::Test {
 protected:
  TempDir dir;
};

}  // namespace

TEST_F(DecompressInflate, HandMadeStreams) {
  // Each fixture becomes a gzip member read through file handles, and SCOPED_TRACE names it in any
  // failure.
  for (const Fixture& fx : Fixtures()) {
    SCOPED_TRACE(fx.name);
    WriteFileBytes(dir / "f.gz",
                   GzipMember(fx.deflate, Crc32Of(fx.expect), static_cast<std::uint32_t>(fx.expect.size())));
    UnpackRun run = UnpackFileFromHandles(dir / "f.gz", kCompressionGzip);
    if (fx.ok) {
      EXPECT_EQ(run.result, static_cast<std::int64_t>(fx.expect.size()));
      EXPECT_EQ(run.output, fx.expect);
      // The streamed front() runs only when the check fails, that is when messages is not empty.
      EXPECT_TRUE(run.messages.empty()) << run.messages.front();
    } else {
      EXPECT_EQ(run.result, -1);
      // The inflater's own failures carry no message (a cut stream may end in the trailer check).
      EXPECT_TRUE(run.messages.empty() || run.messages == std::vector<std::string>{"Error: corrupted data"})
          << run.messages.front();
    }
  }
}

TEST_F(DecompressInflate, EveryLevelAndStrategyOfZlib) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const char* kind : {"text", "binary", "random"}) {
    std::string data = SampleData(kind, 700000, 21);
    for (int level = 0; level <= 9; ++level) {
      for (int strategy : strategies) {
        // The full strategy list runs only at level 6, and other levels use the default, making 14
        // streams for each kind of data.
        if (level != 6 && strategy != Z_DEFAULT_STRATEGY) continue;
        SCOPED_TRACE(std::string(kind) + " level " + std::to_string(level) + " strategy " + std::to_string(strategy));
        WriteFileBytes(dir / "z.gz", GzipMember(RawDeflate(data, level, strategy), Crc32Of(data),
                                                static_cast<std::uint32_t>(data.size())));
        // Level 5 alone also sets readLimit to 333, so the decoder gets its input in small reads.
        UnpackRun run = UnpackFileFromHandles(dir / "z.gz", kCompressionGzip, {.readLimit = level == 5 ? 333u : 0u});
        EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
        // Using == inside EXPECT_TRUE keeps a mismatch from printing both 700000-byte strings.
        EXPECT_TRUE(run.output == data);
      }
    }
  }
}

TEST_F(DecompressInflate, LongMatchesAcrossChunksAndStoredBlocks) {
  // Far matches and runs that straddle the 256 KiB chunks, and stored blocks of the largest size.
  std::string data = SampleData("random", 40000, 8);
  while (data.size() < 1500000) data += data.substr(data.size() - 32768, 32768 - data.size() % 7);
  // Each pass of the loop above copies bytes from 32768 back, the farthest distance the format
  // allows. The run of 'q' then makes long matches.
  data += std::string(300000, 'q');
  WriteFileBytes(dir / "m.gz", GzipMember(RawDeflate(data, 9), Crc32Of(data), static_cast<std::uint32_t>(data.size())));
  UnpackRun run = UnpackFileFromHandles(dir / "m.gz", kCompressionGzip);
  EXPECT_TRUE(run.output == data);
  std::string noise = SampleData("random", 600000, 9);
  WriteFileBytes(dir / "s.gz",
                 GzipMember(RawDeflate(noise, 0), Crc32Of(noise), static_cast<std::uint32_t>(noise.size())));
  // Level 0 gives stored blocks, read here at most 1000 bytes at a time.
  EXPECT_TRUE(UnpackFileFromHandles(dir / "s.gz", kCompressionGzip, {.readLimit = 1000}).output == noise);
}
