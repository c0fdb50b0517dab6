// xz and LZMA-alone decoding checked against the xz program.
#include <gtest/gtest.h>

#include "media/decompress/decompress.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

struct Packer {
  const char* name;
  std::string command;
};

// Some machine code, for the x86 branch converter.
std::string MachineCode() {
  // Takes up to 800000 bytes of the C++ runtime library so the x86 filter sees real machine code;
  // substr keeps a shorter read whole.
  std::string code = ReadFileBytes("/usr/lib/x86_64-linux-gnu/libstdc++.so.6").substr(0, 800000);
  // When fewer than 100000 bytes came back, the xz binary and 400000 generated binary bytes are
  // appended so the input still has some size.
  if (code.size() < 100000) code += ReadFileBytes("/usr/bin/xz") + SampleData("binary", 400000, 3);
  return code;
}

}  // namespace

// Each of three inputs is packed by every xz command line and must unpack to exactly the original
// bytes, with the byte count as the result and no messages.
TEST(DecompressXzTool, EveryCheckAndFilterChain) {
  if (!HaveTool("xz")) GTEST_SKIP() << "xz missing";
  // The commands vary the integrity check, the branch filter, block size, thread count and LZMA2
  // literal and position settings; %IN% and %OUT% mark the two paths handed to RunPacker.
  const Packer packers[] = {
      {"check none", "xz -6 --check=none -c %IN% > %OUT%"},
      {"check crc32", "xz -6 --check=crc32 -c %IN% > %OUT%"},
      {"check crc64", "xz -1 --check=crc64 -c %IN% > %OUT%"},
      {"check sha256", "xz -6 --check=sha256 -c %IN% > %OUT%"},
      {"x86 filter", "xz --x86 --lzma2=preset=6 -c %IN% > %OUT%"},
      {"x86 filter, small blocks", "xz --x86 --lzma2=preset=1 --block-size=70000 -c %IN% > %OUT%"},
      {"blocks of 100 KiB", "xz -3 --block-size=102400 -c %IN% > %OUT%"},
      {"two threads", "xz -6 -T2 --block-size=300000 -c %IN% > %OUT%"},
      {"extreme, small dictionary", "xz -0e -c %IN% > %OUT%"},
      {"literal context 4, positions 2", "xz --lzma2=preset=6,lc=2,lp=2,pb=0 -c %IN% > %OUT%"},
  };
  TempDir dir;
  // All three inputs go through the same file "in", which each round overwrites.
  for (const std::string& data : {SampleData("text", 600000, 4), MachineCode(), SampleData("random", 200000, 4)}) {
    WriteFileBytes(dir / "in", data);
    for (const Packer& p : packers) {
      SCOPED_TRACE(p.name);
      // ASSERT ends the whole test, not only this packer, if xz fails.
      ASSERT_EQ(RunPacker(p.command, dir / "in", dir / "in.xz"), 0);
      // Only names starting with 'b', here just the 100 KiB block case, pass readLimit 999; the
      // rest pass 0.
      UnpackRun run = UnpackFileFromHandles(dir / "in.xz", kCompressionXz, {.readLimit = p.name[0] == 'b' ? 999u : 0u});
      EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
      EXPECT_TRUE(run.output == data);
      EXPECT_TRUE(run.messages.empty()) << run.messages.front();
    }
  }
}

// Tests stream concatenation and stream padding, checking each case against the decoder and
// against xz -t.
TEST(DecompressXzTool, ConcatenatedStreamsAndPadding) {
  if (!HaveTool("xz")) GTEST_SKIP() << "xz missing";
  TempDir dir;
  std::string a = SampleData("text", 300000, 1), b = SampleData("binary", 200000, 2);
  WriteFileBytes(dir / "a", a);
  WriteFileBytes(dir / "b", b);
  ASSERT_EQ(RunPacker("xz -c %IN% > %OUT%", dir / "a", dir / "a.xz"), 0);
  // The second stream is made with SHA-256 checks while the first uses xz's default, so the two
  // streams differ in check type.
  ASSERT_EQ(RunPacker("xz --check=sha256 -c %IN% > %OUT%", dir / "b", dir / "b.xz"), 0);
  std::string xa = ReadFileBytes(dir / "a.xz"), xb = ReadFileBytes(dir / "b.xz");
  // Padding of 8 and 4 zero bytes is a multiple of four and is valid. Three zero bytes, or other
  // trailing bytes, give -7, yet the output still holds all of a, so the first stream is delivered
  // before the tail is refused.
  struct Case {
    const char* name;
    std::string file;
    std::int64_t result;
    std::string output;
  } cases[] = {
      {"two streams", xa + xb, static_cast<std::int64_t>(a.size() + b.size()), a + b},
      {"padding between and after", xa + std::string(8, '\0') + xb + std::string(4, '\0'),
       static_cast<std::int64_t>(a.size() + b.size()), a + b},
      {"padding not a multiple of four", xa + std::string(3, '\0'), -7, a},
      {"other bytes after the stream", xa + "junk", -7, a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "t.xz", c.file);
    // Decodes with default options; the result is the total unpacked size across all streams, or a
    // negative code, and the xz -t line ties a negative result to a failing xz run.
    UnpackRun run = UnpackFileFromHandles(dir / "t.xz", kCompressionXz);
    EXPECT_EQ(run.result, c.result);
    EXPECT_TRUE(run.output == c.output);
    // The xz program agrees on what is valid.
    EXPECT_EQ(testsupport::Run("xz -t " + ShellQuote(dir / "t.xz")).exitCode == 0, c.result >= 0);
  }
  // Reading into a 512-byte buffer stops once it is full and returns 512, not the stream's full
  // size.
  UnpackRun probe = UnpackFileToBuffer(dir / "a.xz", 512, kCompressionXz);
  EXPECT_EQ(probe.result, 512);
  EXPECT_EQ(probe.output, a.substr(0, 512));
}

// LZMA-alone files made from xz presets and from explicit lc, lp, pb and dictionary settings must
// unpack unchanged.
TEST(DecompressLzmaAloneTool, EveryPresetAndLiteralContext) {
  if (!HaveTool("xz")) GTEST_SKIP() << "xz missing";
  const Packer packers[] = {
      {"preset 0", "xz --format=lzma -0 -c %IN% > %OUT%"},
      {"preset 6", "xz --format=lzma -6 -c %IN% > %OUT%"},
      {"preset 9e", "xz --format=lzma -9e -c %IN% > %OUT%"},
      {"lc 0 lp 2 pb 0", "xz --format=lzma --lzma1=preset=5,lc=0,lp=2,pb=0 -c %IN% > %OUT%"},
      {"lc 4 pb 4", "xz --format=lzma --lzma1=preset=5,lc=4,lp=0,pb=4 -c %IN% > %OUT%"},
      {"dictionary 4 KiB", "xz --format=lzma --lzma1=preset=6,dict=4KiB -c %IN% > %OUT%"},
  };
  TempDir dir;
  for (const std::string& data : {SampleData("text", 500000, 5), SampleData("binary", 400000, 5)}) {
    WriteFileBytes(dir / "in", data);
    for (const Packer& p : packers) {
      SCOPED_TRACE(p.name);
      ASSERT_EQ(RunPacker(p.command, dir / "in", dir / "in.lzma"), 0);
      // Only the two packers whose names start with 'l' (the lc/lp/pb cases) pass readLimit 777;
      // the others pass 0.
      UnpackRun run =
          UnpackFileFromHandles(dir / "in.lzma", kCompressionLzmaAlone, {.readLimit = p.name[0] == 'l' ? 777u : 0u});
      EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
      EXPECT_TRUE(run.output == data);
      EXPECT_TRUE(run.messages.empty()) << run.messages.front();
    }
  }
}

// Covers the 8-byte size field of the LZMA-alone header: unknown, exact, smaller and larger than
// the data, zero, and files cut short.
TEST(DecompressLzmaAloneTool, DeclaredSizes) {
  if (!HaveTool("xz")) GTEST_SKIP() << "xz missing";
  TempDir dir;
  std::string data = SampleData("text", 500000, 6);
  WriteFileBytes(dir / "in", data);
  ASSERT_EQ(RunPacker("xz --format=lzma -6 -c %IN% > %OUT%", dir / "in", dir / "in.lzma"), 0);
  const std::string packed = ReadFileBytes(dir / "in.lzma");  // unknown size, end marker
  // Returns a copy of the packed file whose size field is replaced in little-endian order; that
  // field is the 8 bytes after the 5 bytes of properties and dictionary size.
  auto withSize = [&](std::uint64_t size) {
    std::string s = packed;
    // For 123457 (0x1E241) this writes 41 E2 01 00 00 00 00 00 into bytes 5 to 12.
    for (int i = 0; i < 8; ++i) s[5 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return s;
  };
  // A declared size shorter than the data ends decoding at that many bytes with no error. A
  // declared size one past the data meets the end marker early and fails. Twelve bytes are one
  // short of the 13-byte header.
  struct Case {
    const char* name;
    std::string file;
    std::int64_t result;
    std::size_t outputSize;
    std::vector<std::string> messages;
  } cases[] = {
      {"unknown size: up to the end marker", packed, static_cast<std::int64_t>(data.size()), data.size(), {}},
      {"known size", withSize(data.size()), static_cast<std::int64_t>(data.size()), data.size(), {}},
      {"known size, shorter: stops there", withSize(123457), 123457, 123457, {}},
      {"end marker before the declared size", withSize(data.size() + 1), -1, 0, {"Error: corrupted data"}},
      {"size 0", withSize(0), 0, 0, {}},
      {"cut short", packed.substr(0, packed.size() / 2), -1, 0, {"Error: unexpected EOF"}},
      {"header cut short", packed.substr(0, 12), -1, 0, {"Error: bad lzma header"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir / "t.lzma", c.file);
    UnpackRun run = UnpackFileFromHandles(dir / "t.lzma", kCompressionLzmaAlone);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messages, c.messages);
    // Output is compared only on success; on failure just the result and the messages are checked.
    if (c.result >= 0) {
      EXPECT_TRUE(run.output == data.substr(0, c.outputSize));
    }
  }
  // Same probe as for xz: the 512-byte buffer gets the first 512 unpacked bytes.
  UnpackRun probe = UnpackFileToBuffer(dir / "in.lzma", 512, kCompressionLzmaAlone);
  EXPECT_EQ(probe.result, 512);
  EXPECT_EQ(probe.output, data.substr(0, 512));
}
