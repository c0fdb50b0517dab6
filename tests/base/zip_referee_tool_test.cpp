// Archives made by the zip tool and by Python's zipfile, read through MemoryZip and compared with
// what unzip extracts; damaged ones (CRC, size fields) are refused (a CRC error
// where unzip -t fails them too).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/memory_zip.h"
#include "support/test_support.h"

namespace {

using testsupport::ShellQuote;

std::string ReadWhole(MemoryZip& zip, const char* name, bool* ok) {
  uint32_t size = 0;
  void* block = zip.ReadEntryUtf8(name, &size);
  *ok = block != nullptr;
  std::string s = block ? std::string(static_cast<const char*>(block), size) : std::string();
  std::free(block);
  return s;
}

class ZipReferee : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveTool("zip") || !testsupport::HaveTool("unzip") || !testsupport::HaveTool("python3")) {
      GTEST_SKIP() << "zip, unzip or python3 missing";
    }
  }
  std::string Sh(const std::string& cmd) {
    auto r = testsupport::Run(cmd);
    EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
    return r.output;
  }
  testsupport::TempDir tmp;
};

TEST_F(ZipReferee, EntriesMadeByZipMatchUnzip) {
  std::string src = tmp / "src";
  Sh("mkdir -p " + ShellQuote(src + "/dir/sub") + " && cd " + ShellQuote(src) +
     " && head -c 200000 /dev/urandom > dir/random.bin && seq 1 50000 > dir/sub/numbers.txt"
     " && : > empty.txt && printf 'hello' > stored.txt");
  std::string zip = tmp / "a.zip";
  // Deflated entries with folder entries, then one stored entry added with -0.
  Sh("cd " + ShellQuote(src) + " && zip -q -r " + ShellQuote(zip) + " dir empty.txt && zip -q -0 " + ShellQuote(zip) +
     " stored.txt");
  std::string bytes = testsupport::ReadFileBytes(zip);
  MemoryZip z;
  ASSERT_TRUE(z.Open(bytes.data(), bytes.size()));
  for (const char* name : {"dir/random.bin", "dir/sub/numbers.txt", "empty.txt", "stored.txt"}) {
    bool ok = false;
    std::string ours = ReadWhole(z, name, &ok);
    EXPECT_TRUE(ok) << name;
    EXPECT_TRUE(ours == Sh("unzip -p " + ShellQuote(zip) + " " + ShellQuote(name))) << name;
  }
  EXPECT_FALSE(z.Contains(u"dir/"));  // folder entry: present, size 0
  EXPECT_FALSE(z.Contains(u"empty.txt"));
  EXPECT_TRUE(z.Contains(u"dir/sub/numbers.txt"));
}

TEST_F(ZipReferee, DamagedArchivesFromPythonAreRefusedLikeUnzipRefusesThem) {
  // good.zip holds "ok" and "../evil"; the damaged copies change one header field of "ok".
  std::string script = R"PY(
import struct, sys, zipfile
out = sys.argv[1]
data = bytes(range(256)) * 64
with zipfile.ZipFile(out + "/good.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("ok", data)
    z.writestr("../evil", b"outside")
raw = bytearray(open(out + "/good.zip", "rb").read())
def patch(name, field_local, field_central, value):
    b = bytearray(raw)
    lh = b.find(b"PK\x03\x04")
    struct.pack_into("<I", b, lh + field_local, value)
    ch = b.find(b"PK\x01\x02")
    struct.pack_into("<I", b, ch + field_central, value)
    open(out + "/" + name, "wb").write(b)
patch("badcrc.zip", 14, 16, 0xDEADBEEF)
patch("oversized.zip", 22, 24, 0xFFFFFFF0)
patch("longer.zip", 22, 24, len(data) + 1000)
)PY";
  testsupport::WriteFileBytes(tmp / "make.py", script);
  Sh("python3 " + ShellQuote(tmp / "make.py") + " " + ShellQuote(tmp.path()));

  // unzip and zipfile inflate to the end of the data and so let the size lies pass; the reader
  // allocates by the declared size and refuses an entry whose data does not fill it exactly.
  struct Case {
    const char* file;
    bool readable;
    bool refereeChecks;
  } cases[] = {{"good.zip", true, true},
               {"badcrc.zip", false, true},
               {"oversized.zip", false, false},
               {"longer.zip", false, false}};
  for (const auto& c : cases) {
    std::string path = tmp / c.file;
    if (c.refereeChecks) {
      bool unzipOk = testsupport::Run("unzip -tq " + ShellQuote(path) + " ok").exitCode == 0;
      EXPECT_EQ(unzipOk, c.readable) << c.file << ": the referee disagrees with the fixture";
    }
    std::string bytes = testsupport::ReadFileBytes(path);
    MemoryZip z;
    ASSERT_TRUE(z.Open(bytes.data(), bytes.size())) << c.file;
    bool ok = false;
    std::string ours = ReadWhole(z, "ok", &ok);
    EXPECT_EQ(ok, c.readable) << c.file;
    if (ok) {
      EXPECT_TRUE(ours == testsupport::Run("unzip -p " + ShellQuote(path) + " ok").output);
    }
    // The entry after the damaged one is still read.
    EXPECT_EQ(ReadWhole(z, "../evil", &ok), "outside") << c.file;
  }
}

}  // namespace
