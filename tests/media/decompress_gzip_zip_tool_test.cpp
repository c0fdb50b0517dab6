// gzip and ZIP decoding checked against what the real tools pack.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>

#include "media/decompress/decompress.h"
#include "support/decompress_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

struct Packer {
  const char* name;
  const char* tool;
  const char* command;  // %IN% and %OUT% stand for the paths
  std::size_t size;     // how much data to pack
};

// Runs Python's gzip module at level 5, with the input and output paths passed as script
// arguments.
const char kPythonGzip[] =
    "python3 -c 'import gzip,sys; open(sys.argv[2],\"wb\").write(gzip.compress(open(sys.argv[1],\"rb\").read(), 5))' "
    "%IN% %OUT%";
// Stores the input deflated under the entry name "disk.img".
const char kPythonZip[] =
    "python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED); "
    "z.write(sys.argv[1],\"disk.img\"); z.close()' %IN% %OUT%";

}  // namespace

TEST(DecompressGzipTool, DecodesWhatTheToolsPack) {
  const Packer packers[] = {
      {"gzip -1", "gzip", "gzip -1 -c %IN% > %OUT%", 1500000},
      {"gzip -9 (with name)", "gzip", "gzip -9 -N -c %IN% > %OUT%", 1500000},
      {"pigz -6", "pigz", "pigz -6 -c %IN% > %OUT%", 1500000},
      {"pigz -11", "pigz", "pigz -11 -c %IN% > %OUT%", 200000},
      {"pigz -6 independent blocks", "pigz", "pigz -6 -i -b 128 -c %IN% > %OUT%", 1500000},
      {"python gzip", "python3", kPythonGzip, 1500000},
  };
  TempDir dir;
  for (const char* kind : {"text", "binary", "random", "zeros"}) {
    for (const Packer& p : packers) {
      SCOPED_TRACE(std::string(kind) + " / " + p.name);
      // A missing tool skips only its own packer, and the other packers still run.
      if (!HaveTool(p.tool)) continue;
      std::string data = SampleData(kind, p.size, 7);
      WriteFileBytes(dir / "in", data);
      ASSERT_EQ(RunPacker(p.command, dir / "in", dir / "in.gz"), 0);
      UnpackRun run = UnpackFileFromHandles(dir / "in.gz", kCompressionGzip);
      EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
      EXPECT_TRUE(run.output == data);
      EXPECT_TRUE(run.messages.empty());
      // A second pass with small reads and no callbacks has to give the same bytes.
      UnpackRun direct =
          UnpackFileFromHandles(dir / "in.gz", kCompressionGzip, {.readLimit = 1000, .useCallbacks = false});
      EXPECT_TRUE(direct.output == data);
    }
  }
}

TEST(DecompressGzipTool, ConcatenatedFilesAndProbe) {
  TempDir dir;
  std::string a = SampleData("text", 400000, 1), b = SampleData("binary", 300000, 2);
  WriteFileBytes(dir / "a", a);
  WriteFileBytes(dir / "b", b);
  ASSERT_EQ(testsupport::Run("gzip -c " + ShellQuote(dir / "a") + " > " + ShellQuote(dir / "ab.gz") + " && gzip -c " +
                             ShellQuote(dir / "b") + " >> " + ShellQuote(dir / "ab.gz"))
                .exitCode,
            0);
  // Two gzip files joined with >> make one file that holds two members.
  UnpackRun run = UnpackFileFromHandles(dir / "ab.gz", kCompressionGzip);
  EXPECT_EQ(run.result, static_cast<std::int64_t>(a.size() + b.size()));
  EXPECT_TRUE(run.output == a + b);
  UnpackRun probe = UnpackFileToBuffer(dir / "ab.gz", 512, kCompressionGzip);
  EXPECT_EQ(probe.result, 512);
  EXPECT_EQ(probe.output, a.substr(0, 512));
}

TEST(DecompressZipTool, DecodesWhatTheToolsPack) {
  const Packer packers[] = {
      {"zip -6", "zip", "zip -q -6 -j %OUT% %IN%", 1500000},
      {"zip -9", "zip", "zip -q -9 -j %OUT% %IN%", 1500000},
      {"python zipfile", "python3", kPythonZip, 1500000},
      // ZIP64: all ones in the header's size fields, the sizes in the extra field.
      {"zip -fz", "zip", "zip -q -fz -j %OUT% %IN%", 1500000},
      {"zip from a pipe", "zip", "cat %IN% | zip -q - - > %OUT%", 1500000},
  };
  TempDir dir;
  for (const char* kind : {"text", "binary"}) {
    for (const Packer& p : packers) {
      SCOPED_TRACE(std::string(kind) + " / " + p.name);
      if (!HaveTool(p.tool)) continue;
      std::string data = SampleData(kind, p.size, 8);
      WriteFileBytes(dir / "in", data);
      // zip adds to an archive that already exists, so the old one is removed before each pack.
      std::remove((dir / "in.zip").c_str());
      ASSERT_EQ(RunPacker(p.command, dir / "in", dir / "in.zip"), 0);
      for (bool callbacks : {true, false}) {
        UnpackRun run = UnpackFileFromHandles(dir / "in.zip", kCompressionZip, {.useCallbacks = callbacks});
        EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
        EXPECT_TRUE(run.output == data);
        // A successful run still produces exactly one message per archive.
        EXPECT_EQ(run.messages.size(), 1u);
      }
      UnpackRun probe = UnpackFileToBuffer(dir / "in.zip", 512, kCompressionZip);
      EXPECT_EQ(probe.result, 512);
      EXPECT_EQ(probe.output, data.substr(0, 512));
    }
  }
}

// An entry past 4 GiB as an archiver writes it: all ones in the header, the sizes in the ZIP64 block,
// and a DEFLATE stream of zeros (one literal, then length-258 matches at distance 1 in fixed-Huffman
// codes: eight of them fill exactly 13 bytes). Kept out of the unit label, whose sanitizer run would
// take minutes over 4 GiB.
TEST(DecompressZipTool, EntryPastFourGiB) {
  // 4 GiB / 258 is 16647160 with 16 left over, so matches is 16655163 and size is 4297032055
  // bytes, which is about 2 MB past 4 GiB.
  const std::uint64_t matches = (4ull << 30) / 258 + 8003;
  const std::uint64_t size = 1 + matches * 258;
  std::string deflate;
  // Block header: last block, fixed Huffman (bits 1, 01), then literal 0 (00110000), least significant first.
  std::uint64_t bits = 0;
  unsigned count = 0;
  // Packs value into the bit buffer least significant bit first, the way DEFLATE does, and pushes
  // out each whole byte as soon as it is complete.
  auto put = [&](std::uint32_t value, unsigned n) {
    bits |= static_cast<std::uint64_t>(value) << count;
    count += n;
    while (count >= 8) {
      deflate.push_back(static_cast<char>(bits & 0xFF));
      bits >>= 8;
      count -= 8;
    }
  };
  // Reverses the code so that put sends its top bit first. For example, 0xC5 (11000101) goes in as
  // 10100011.
  auto huffman = [&](std::uint32_t code, unsigned n) {  // Huffman codes go most significant bit first
    std::uint32_t reversed = 0;
    for (unsigned i = 0; i < n; ++i) reversed |= ((code >> i) & 1) << (n - 1 - i);
    put(reversed, n);
  };
  put(1, 1);
  put(1, 2);
  huffman(0x30, 8);  // literal 0
  // Symbol 285 (length 258) is the 8-bit code 11000101; distance code 0 is the 5-bit code 00000.
  std::string eight;
  {
    // Eight matches of 13 bits each make 104 bits, which is 13 bytes. The asserts show the bit
    // buffer ends where it began, so those 13 bytes can be repeated as they are and deflate can be
    // reset to before.
    const std::string before = deflate;
    const unsigned bitsBefore = count;
    const std::uint64_t pending = bits;
    for (int i = 0; i < 8; ++i) {
      huffman(0xC5, 8);
      huffman(0, 5);
    }
    eight = deflate.substr(before.size());
    ASSERT_EQ(count, bitsBefore);
    ASSERT_EQ(bits, pending);
    deflate = before;
  }
  // 16655163 matches give 2081895 copies of the 13 bytes, followed by 3 single matches.
  for (std::uint64_t i = 0; i < matches / 8; ++i) deflate += eight;
  for (std::uint64_t i = 0; i < matches % 8; ++i) {
    huffman(0xC5, 8);
    huffman(0, 5);
  }
  huffman(0, 7);  // end of block (symbol 256)
  // From the 3 pending bits, the 3 matches (39 bits) and the end-of-block code (7 bits) leave 1
  // bit. These 7 zero bits complete that last byte.
  put(0, 7);
  std::uint32_t crc = 0;
  {
    // Computes the CRC of size zero bytes in 1 MiB slices, so no buffer as large as the entry is
    // ever needed.
    const std::string zeros(1 << 20, '\0');
    crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t left = 1 + matches * 258;
    ASSERT_EQ(left, size);
    while (left > 0) {
      const std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
      crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n)));
      left -= n;
    }
  }
  // ZIP64 extra block: tag 0x0001, 16 bytes of data, then the uncompressed size and the compressed
  // size, each 8 bytes little-endian.
  std::string extra("\x01\x00\x10\x00", 4);
  for (std::uint64_t v : {size, static_cast<std::uint64_t>(deflate.size())})
    for (int i = 0; i < 8; ++i) extra.push_back(static_cast<char>(v >> (8 * i)));
  ZipEntrySpec big{.name = "install.wim",
                   .extra = extra,
                   .payload = deflate,
                   .crc = crc,
                   .size = 0xFFFFFFFF,
                   .compressedSize = 0xFFFFFFFF};
  TempDir dir;
  WriteFileBytes(dir / "big.zip", ZipLocalEntry(big) + ZipCentralDirectoryStart());
  // discardOutput keeps the 4 GiB of output out of memory, and outputBytes still counts every
  // byte.
  UnpackRun run = UnpackFileFromHandles(dir / "big.zip", kCompressionZip, {.discardOutput = true});
  EXPECT_EQ(run.result, static_cast<std::int64_t>(size));
  EXPECT_EQ(run.outputBytes, size);
  EXPECT_EQ(run.messages, std::vector<std::string>{"Processing archive file 'install.wim'"});
}

TEST(DecompressZipTool, EntriesTheWalkRefuses) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip missing";
  TempDir dir;
  std::string data = SampleData("text", 100000, 9);
  WriteFileBytes(dir / "in", data);
  struct Case {
    const char* name;
    const char* command;
    std::string message;
  } cases[] = {
      {"stored", "zip -q -0 -j %OUT% %IN%", "Error: zip method method 0 is not supported"},
      {"encrypted", "zip -q -P secret -j %OUT% %IN%", "Error: zip flags 1 and 8 are not supported"},
      {"streamed with a data descriptor", "cat %IN% | zip -q -fd - - > %OUT%",
       "Error: zip flags 1 and 8 are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first because zip would otherwise update the archive from the previous case.
    std::remove((dir / "t.zip").c_str());
    ASSERT_EQ(RunPacker(c.command, dir / "in", dir / "t.zip"), 0);
    UnpackRun run = UnpackFileFromHandles(dir / "t.zip", kCompressionZip);
    EXPECT_EQ(run.result, -14);  // the walk ends before any entry was decoded
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back(), c.message);
  }
}
