// The xz and LZMA-alone decoders on streams made by liblzma, whole, edited field by field and
// damaged.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdarg>

#include "media/decompress/decompress.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// Runs an encoder already set up on z over all of data with LZMA_FINISH and returns what it wrote.
// It ends z, so z must not be used afterwards. The output room of 1.5 times the input plus 64 KiB
// must hold the whole stream, or the loop stops before LZMA_STREAM_END and the expectation fails.
std::string Encode(lzma_stream& z, const std::string& data) {
  std::string out(data.size() + data.size() / 2 + 65536, '\0');
  z.next_in = reinterpret_cast<const uint8_t*>(data.data());
  z.avail_in = data.size();
  z.next_out = reinterpret_cast<uint8_t*>(out.data());
  z.avail_out = out.size();
  lzma_ret r;
  // lzma_code returns LZMA_OK while work remains, and any other value ends the loop.
  while ((r = lzma_code(&z, LZMA_FINISH)) == LZMA_OK) {
  }
  EXPECT_EQ(r, LZMA_STREAM_END);
  out.resize(z.total_out);
  lzma_end(&z);
  return out;
}

// An xz stream with the given check and filter chain (LZMA2 preset 1 at the end, with dictSize).
std::string XzOf(const std::string& data, lzma_check check = LZMA_CHECK_CRC64, lzma_vli firstFilter = LZMA_VLI_UNKNOWN,
                 std::uint32_t dictSize = 1u << 20) {
  // Preset 1 supplies the LZMA2 options; only the dictionary size is overridden.
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 1);
  opt.dict_size = dictSize;
  // The delta options are passed only when the first filter is delta. Any other first filter gets
  // null options.
  lzma_options_delta delta{};
  delta.type = LZMA_DELTA_TYPE_BYTE;
  delta.dist = 4;
  lzma_filter filters[3];
  // The chain is the optional first filter, then LZMA2, then the LZMA_VLI_UNKNOWN terminator, so
  // three slots suffice.
  int n = 0;
  if (firstFilter != LZMA_VLI_UNKNOWN)
    filters[n++] = {firstFilter, firstFilter == LZMA_FILTER_DELTA ? &delta : nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &opt};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  lzma_stream z = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_encoder(&z, filters, check), LZMA_OK);
  return Encode(z, data);
}

// A raw LZMA1 stream behind a 13-byte header, optionally encoded against a preset dictionary.
std::string LzmaAloneOf(const std::string& data, std::uint64_t declaredSize, const std::string& presetDict = "") {
  // Preset 6 with a 64 KiB dictionary. A preset dictionary only shapes the encoding and is not
  // written into the output.
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = 1u << 16;
  if (!presetDict.empty()) {
    opt.preset_dict = reinterpret_cast<const uint8_t*>(presetDict.data());
    opt.preset_dict_size = static_cast<uint32_t>(presetDict.size());
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream z = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&z, filters), LZMA_OK);
  // The 13-byte header is a properties byte, the dictionary size in four little-endian bytes and
  // the declared size in eight.
  std::string header(13, '\0');
  // With the preset's lc 3, lp 0 and pb 2 this is (2*5+0)*9+3 = 93.
  header[0] = static_cast<char>((opt.pb * 5 + opt.lp) * 9 + opt.lc);
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>((opt.dict_size >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<char>((declaredSize >> (8 * i)) & 0xFF);
  return header + Encode(z, data);
}

// CRC32 of the n bytes of s starting at offset at, the checksum xz uses for its headers.
std::uint32_t Crc32(const std::string& s, std::size_t at, std::size_t n) {
  return lzma_crc32(reinterpret_cast<const uint8_t*>(s.data()) + at, n, 0);
}
void PutLe32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Sets the stream flags in the header and the footer, with their CRCs.
std::string WithStreamFlags(std::string s, std::uint8_t second) {
  // The stream header is 6 magic bytes, 2 flag bytes and a CRC32 of those flags. The footer is a
  // CRC32, 4 backward-size bytes, the same 2 flag bytes and 2 magic bytes, and its CRC covers the
  // 6 bytes in between. The second flag byte holds the check type.
  s[7] = static_cast<char>(second);
  PutLe32(s, 8, Crc32(s, 6, 2));
  std::size_t footer = s.size() - 12;
  s[footer + 9] = static_cast<char>(second);
  PutLe32(s, footer, Crc32(s, footer + 4, 6));
  return s;
}

// Edits the first block header through fn and fixes its CRC.
template <class Fn>
std::string WithBlockHeader(std::string s, Fn fn) {
  // The block header follows the 12-byte stream header. Its first byte b gives its size as (b + 1)
  // * 4, and its last four bytes hold the CRC32 of the rest. The size is read before fn runs, so
  // fn must not change that first byte.
  std::size_t size = (static_cast<std::uint8_t>(s[12]) + 1) * 4;
  fn(s, static_cast<std::size_t>(12));
  PutLe32(s, 12 + size - 4, Crc32(s, 12, size - 4));
  return s;
}

// An xz stream of two blocks, the first holding data's first `split` bytes; *secondBlock is where
// the second block begins in the stream.
std::string XzOfTwoBlocks(const std::string& data, std::size_t split, lzma_vli firstFilter, std::size_t* secondBlock) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 1);
  // firstFilter gets null options. LZMA_VLI_UNKNOWN drops its slot by starting the chain one entry
  // later.
  lzma_filter filters[3] = {{firstFilter, nullptr}, {LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream z = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_encoder(&z, firstFilter == LZMA_VLI_UNKNOWN ? filters + 1 : filters, LZMA_CHECK_CRC32),
            LZMA_OK);
  std::string out(data.size() + data.size() / 2 + 65536, '\0');
  z.next_out = reinterpret_cast<uint8_t*>(out.data());
  z.avail_out = out.size();
  z.next_in = reinterpret_cast<const uint8_t*>(data.data());
  z.avail_in = split;
  // LZMA_FULL_FLUSH ends the block after the first split bytes, so total_out then is the offset
  // where the second block starts.
  while (lzma_code(&z, LZMA_FULL_FLUSH) == LZMA_OK) {
  }
  *secondBlock = z.total_out;
  // next_in has already moved past the first split bytes, so only the rest is made available.
  z.avail_in = data.size() - split;
  while (lzma_code(&z, LZMA_FINISH) == LZMA_OK) {
  }
  out.resize(z.total_out);
  lzma_end(&z);
  return out;
}

using Case = DecodeCase;

}  // namespace

TEST(DecompressXz, StreamsAndOptions) {
  const std::string data = SampleData("text", 300000, 1);
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  // crc64 and crc32 are the base streams that the edited cases change.
  const std::string crc64 = XzOf(data);
  const std::string crc32 = XzOf(data, LZMA_CHECK_CRC32);
  // The LZMA2 properties byte is the last byte of the one filter's fields: header byte 12 + 4 + 1.
  const Case cases[] = {
      {"crc64", crc64, size, {}},
      {"crc32", crc32, size, {}},
      {"sha256", XzOf(data, LZMA_CHECK_SHA256), size, {}},
      {"no check", XzOf(data, LZMA_CHECK_NONE), size, {}},
      {"x86 filter", XzOf(data, LZMA_CHECK_CRC32, LZMA_FILTER_X86), size, {}},
      {"check type 2 cannot be verified",
       WithStreamFlags(crc32, 2),
       size,
       {"Error: unsupported check; not verifying file integrity"}},
      {"check type 16", WithStreamFlags(crc32, 0x11), -6, {"Error: unsupported XZ header option"}},
      {"delta filter", XzOf(data, LZMA_CHECK_CRC32, LZMA_FILTER_DELTA), -6, {"Error: unsupported XZ header option"}},
      {"ARM filter", XzOf(data, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), -6, {"Error: unsupported XZ header option"}},
      {"dictionary of 128 MiB",
       WithBlockHeader(crc64, [](std::string& s, std::size_t at) { s[at + 4] = 30; }),
       -4,
       {"Error: memory usage limit error"}},
      {"dictionary of 64 MiB",
       WithBlockHeader(crc64, [](std::string& s, std::size_t at) { s[at + 4] = 28; }),
       size,
       {}},
      {"dictionary byte 40",
       WithBlockHeader(crc64, [](std::string& s, std::size_t at) { s[at + 4] = 40; }),
       -6,
       {"Error: unsupported XZ header option"}},
      {"reserved block flags",
       WithBlockHeader(crc64, [](std::string& s, std::size_t at) { s[at + 1] |= 0x04; }),
       -6,
       {"Error: unsupported XZ header option"}},
      {"not xz",
       "\xFD"
       "7zXY" +
           crc64.substr(5),
       -5,
       {"Error: not a .xz file"}},
      {"cut short", crc64.substr(0, crc64.size() - 30), -8, {"Error: corrupted buffer"}},
      {"empty", "", -8, {"Error: corrupted buffer"}},
      {"wrong check",
       [&] {
         std::string s = crc64;
         s[s.size() - 40] ^= 1;
         return s;
       }(),
       -7,
       {"Error: corrupted archive"}},
      {"header CRC",
       [&] {
         // Byte 8 starts the stream header's CRC32 of the flags, which then no longer matches
         // them.
         std::string s = crc64;
         s[8] ^= 1;
         return s;
       }(),
       -7,
       {"Error: corrupted archive"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "t.xz", c.file);
    UnpackRun run = UnpackFileFromHandles(dir / "t.xz", kCompressionXz);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messages, c.messages);
    // Output is compared only for cases that succeed.
    if (c.result >= 0) {
      EXPECT_TRUE(run.output == data);
    }
  }
}

TEST(DecompressXz, DamageNeverPassesUnnoticed) {
  const std::string data = SampleData("binary", 40000, 2);
  TempDir dir;
  for (lzma_check check : {LZMA_CHECK_CRC32, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256}) {
    const std::string packed = XzOf(data, check, LZMA_FILTER_X86);
    // About 90 positions spread over the stream, each getting one bit flipped, chosen by at % 8.
    for (std::size_t at = 0; at < packed.size(); at += 1 + packed.size() / 90) {
      std::string bad = packed;
      bad[at] = static_cast<char>(bad[at] ^ (1 << (at % 8)));
      WriteFileBytes(dir / "t.xz", bad);
      UnpackRun run = UnpackFileFromHandles(dir / "t.xz", kCompressionXz);
      SCOPED_TRACE(at);
      EXPECT_LT(run.result, 0);
      ASSERT_FALSE(run.messages.empty());
      // Every damaged copy must fail with an error as its last message. rfind at 0 tests the
      // prefix.
      EXPECT_EQ(run.messages.back().rfind("Error: ", 0), 0u);
    }
  }
}

TEST(DecompressXz, CancelWriteFailureAndProbe) {
  TempDir dir;
  std::string data = SampleData("random", 1500000, 3);
  WriteFileBytes(dir / "t.xz", XzOf(data));
  std::atomic<std::uint32_t> cancel{0};
  UnpackRun run = UnpackFileFromHandles(dir / "t.xz", kCompressionXz, {.cancel = &cancel, .cancelAfter = 300000});
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.messages, std::vector<std::string>{"Error: read error (errno: 4)"});
  // A write callback returning -5 gives -7. The callback's code and a write error are both
  // reported, in that order.
  UnpackRun failed = UnpackFileFromHandles(dir / "t.xz", kCompressionXz, {.writeResult = -5});
  EXPECT_EQ(failed.result, -7);
  ASSERT_EQ(failed.messages.size(), 2u);
  EXPECT_EQ(failed.messages[0], "Error: write error: -5");
  EXPECT_EQ(failed.messages[1].rfind("Error: write error (errno: ", 0), 0u);
  // Probing into a 512-byte buffer stops after the first 512 bytes and reports that count as
  // success.
  UnpackRun probe = UnpackFileToBuffer(dir / "t.xz", 512, kCompressionXz);
  EXPECT_EQ(probe.result, 512);
  EXPECT_EQ(probe.output, data.substr(0, 512));
}

// Deliveries run in 256 KiB steps; a memory buffer that fills exactly where a step or a block ends
// must end the call with that many bytes, the converter's held-back bytes included.
TEST(DecompressXz, MemoryBufferFullAtAndAroundABlockEnd) {
  constexpr std::size_t kStep = 262144;
  const std::string data = SampleData("binary", 600000, 4);
  TempDir dir;
  // Runs with LZMA2 alone and with the x86 filter in front of it.
  for (lzma_vli filter : {LZMA_VLI_UNKNOWN, LZMA_FILTER_X86}) {
    std::size_t secondBlock;
    // Splitting at kStep makes the first block end exactly where the first 256 KiB step ends.
    WriteFileBytes(dir / "t.xz", XzOfTwoBlocks(data, kStep, filter, &secondBlock));
    // Sizes just below, at and above that end, two steps, the whole data and one byte more. want
    // caps the expected result at the data's length.
    for (std::size_t size : {kStep - 1, kStep, kStep + 1, 2 * kStep, data.size(), data.size() + 1}) {
      SCOPED_TRACE(std::to_string(filter) + " " + std::to_string(size));
      UnpackRun probe = UnpackFileToBuffer(dir / "t.xz", static_cast<unsigned>(size), kCompressionXz);
      const std::size_t want = size < data.size() ? size : data.size();
      EXPECT_EQ(probe.result, static_cast<std::int64_t>(want));
      EXPECT_TRUE(probe.output == data.substr(0, want));
      EXPECT_TRUE(probe.messages.empty());
    }
  }
}

// A stream cut inside a block fails as cut short, after delivering every byte decoded before the cut.
TEST(DecompressXz, CutInsideABlockDeliversWhatCameBefore) {
  const std::string data = SampleData("text", 700000, 5);
  std::size_t secondBlock;
  const std::string packed = XzOfTwoBlocks(data, 400000, LZMA_FILTER_X86, &secondBlock);
  TempDir dir;
  // Cuts 7 bytes before the second block, 40 bytes into it, halfway through it, and 60 bytes
  // before the end. Each cut is read both whole and in reads of at most 997 bytes.
  for (std::size_t cut : {secondBlock - 7, secondBlock + 40, (secondBlock + packed.size()) / 2, packed.size() - 60}) {
    SCOPED_TRACE(cut);
    WriteFileBytes(dir / "t.xz", packed.substr(0, cut));
    for (unsigned readLimit : {0u, 997u}) {
      UnpackRun run = UnpackFileFromHandles(dir / "t.xz", kCompressionXz, {.readLimit = readLimit});
      EXPECT_EQ(run.result, -8);
      EXPECT_EQ(run.messages, std::vector<std::string>{"Error: corrupted buffer"});
      // A cut before the second block must still deliver at least 300000 of the first block's
      // 400000 bytes. Later cuts must deliver the whole first block.
      EXPECT_GE(run.output.size(), cut < secondBlock ? 300000u : 400000u);
      EXPECT_TRUE(run.output == data.substr(0, run.output.size()));
    }
  }
}

TEST(DecompressLzmaAlone, HeadersWindowsAndDistances) {
  const std::string data = SampleData("text", 200000, 7);
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  // The base stream, its size unknown. withDict copies it with another dictionary size in header
  // bytes 1 to 4.
  const std::string unknown = LzmaAloneOf(data, ~std::uint64_t{0});
  auto withDict = [&](std::uint32_t dict) {
    std::string s = unknown;
    for (int i = 0; i < 4; ++i) s[1 + i] = static_cast<char>((dict >> (8 * i)) & 0xFF);
    return s;
  };
  // 0xE1 is 225, one above the largest valid properties byte, (4*5+4)*9+8 = 224. The zero
  // dictionary is spliced into the header of a 3000-byte stream. The last case is encoded against
  // a preset dictionary that the decoder is not given.
  const Case cases[] = {
      {"properties 225", "\xE1" + unknown.substr(1), -1, {"Error: bad lzma header"}},
      {"header of 5 bytes", unknown.substr(0, 5), -1, {"Error: bad lzma header"}},
      {"dictionary of 4 GiB, size unknown: the window is capped", withDict(0xFFFFFFFFu), size, {}},
      {"dictionary 0: the smallest window",
       LzmaAloneOf(SampleData("text", 3000, 7), ~std::uint64_t{0}).substr(0, 1) + std::string(4, '\0') +
           LzmaAloneOf(SampleData("text", 3000, 7), ~std::uint64_t{0}).substr(5),
       3000,
       {}},
      {"matches into a dictionary the stream does not carry",
       LzmaAloneOf(data.substr(0, 50000), 50000, data.substr(0, 60000)),
       -1,
       {"Error: corrupted data"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "t.lzma", c.file);
    UnpackRun run = UnpackFileFromHandles(dir / "t.lzma", kCompressionLzmaAlone);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messages, c.messages);
  }
}

TEST(DecompressLzmaAlone, DamageStaysInBounds) {
  // Without a check, damage may decode to other bytes; it must never reach outside the buffers.
  const std::string data = SampleData("binary", 30000, 8);
  const std::string packed = LzmaAloneOf(data, data.size());
  TempDir dir;
  // Starts after the 13-byte header so only compressed data is damaged, at about 120 positions
  // each XORed with 0x5A.
  for (std::size_t at = 13; at < packed.size(); at += 1 + packed.size() / 120) {
    std::string bad = packed;
    bad[at] = static_cast<char>(bad[at] ^ 0x5A);
    WriteFileBytes(dir / "t.lzma", bad);
    UnpackRun run = UnpackFileFromHandles(dir / "t.lzma", kCompressionLzmaAlone);
    // The decoder either fails or delivers exactly data.size() bytes, whatever those bytes are.
    EXPECT_TRUE(run.result == -1 || run.result == static_cast<std::int64_t>(data.size()));
  }
  WriteFileBytes(dir / "t.lzma", packed);
  // A failing write gives -1 and reports only the callback's code, where xz gives -7 and two
  // messages.
  UnpackRun failed = UnpackFileFromHandles(dir / "t.lzma", kCompressionLzmaAlone, {.writeResult = -5});
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.messages, std::vector<std::string>{"Error: write error: -5"});
}
