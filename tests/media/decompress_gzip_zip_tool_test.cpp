// gzip and ZIP decoding checked against what the real tools pack.
#include <gtest/gtest.h>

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

const char kPythonGzip[] =
    "python3 -c 'import gzip,sys; open(sys.argv[2],\"wb\").write(gzip.compress(open(sys.argv[1],\"rb\").read(), 5))' "
    "%IN% %OUT%";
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
      if (!HaveTool(p.tool)) continue;
      std::string data = SampleData(kind, p.size, 7);
      WriteFileBytes(dir / "in", data);
      ASSERT_EQ(RunPacker(p.command, dir / "in", dir / "in.gz"), 0);
      UnpackRun run = UnpackFileFromHandles(dir / "in.gz", kCompressionGzip);
      EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
      EXPECT_TRUE(run.output == data);
      EXPECT_TRUE(run.messages.empty());
      UnpackRun direct = UnpackFileFromHandles(dir / "in.gz", kCompressionGzip, {.readLimit = 1000, .useCallbacks = false});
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
      std::remove((dir / "in.zip").c_str());
      ASSERT_EQ(RunPacker(p.command, dir / "in", dir / "in.zip"), 0);
      for (bool callbacks : {true, false}) {
        UnpackRun run = UnpackFileFromHandles(dir / "in.zip", kCompressionZip, {.useCallbacks = callbacks});
        EXPECT_EQ(run.result, static_cast<std::int64_t>(data.size()));
        EXPECT_TRUE(run.output == data);
        EXPECT_EQ(run.messages.size(), 1u);
      }
      UnpackRun probe = UnpackFileToBuffer(dir / "in.zip", 512, kCompressionZip);
      EXPECT_EQ(probe.result, 512);
      EXPECT_EQ(probe.output, data.substr(0, 512));
    }
  }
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
      {"streamed with a data descriptor", "cat %IN% | zip -q -fd - - > %OUT%", "Error: zip flags 1 and 8 are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((dir / "t.zip").c_str());
    ASSERT_EQ(RunPacker(c.command, dir / "in", dir / "t.zip"), 0);
    UnpackRun run = UnpackFileFromHandles(dir / "t.zip", kCompressionZip);
    EXPECT_EQ(run.result, -14);  // the walk ends before any entry was decoded
    ASSERT_FALSE(run.messages.empty());
    EXPECT_EQ(run.messages.back(), c.message);
  }
}
