/*
 * Checks PatchXPSetupFiles on a temporary folder mounted as volume X:, which the fixture maps
 * before each test and unmaps after. Each test lays out setup files, calls the patch with an
 * ImageReport and reads back what lands at the volume's root. Loader fills 0x90 bytes with known
 * bytes at 0x2060 and three paths at 100, 200 and 300, so the patched copy can be checked byte by
 * byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "media/image_report.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

namespace {

std::string Loader(size_t size) {
  std::string b(size, '\x90');
  b[0x2060] = '\x74';
  b[0x2061] = '\x03';
  const char a[] = "\\MININT\\txtsetup.sif";
  const char s[] = "\\minint\\SYSTEM32\\";
  const char t[] = "\\$WIN_NT$.~BT\\";
  std::memcpy(&b[100], a, sizeof a);
  std::memcpy(&b[200], s, sizeof s);
  std::memcpy(&b[300], t, sizeof t);
  return b;
}

class XpSetupPatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'X', dir.path())); }
  // An empty path removes the mapping, so no X: is left for later tests.
  void TearDown() override { platform::VolumeNamespace::SetMountPoint(u'X', ""); }
  void Put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(dir / rel).parent_path());
    WriteFileBytes(dir / rel, bytes);
  }
  testsupport::TempDir dir;
};

// Images spell the setup folder in either case; the volume (as ntfs-3g) may compare names exactly.
TEST_F(XpSetupPatch, I386LayoutGetsLoaderFilesAndPatchedPaths) {
  struct Spelling {
    const char* ntdetect;
    const char* setupldr;
    const char* txtsetup;
  };
  for (const Spelling& s : {Spelling{"i386/ntdetect.com", "i386/setupldr.bin", "i386/txtsetup.sif"},
                            Spelling{"I386/NTDETECT.COM", "I386/SETUPLDR.BIN", "I386/TXTSETUP.SIF"}}) {
    SCOPED_TRACE(s.ntdetect);
    // remove_all deletes the folder itself; Put recreates it, so each spelling starts from an
    // empty volume.
    fs::remove_all(dir.path());
    Put(s.ntdetect, "ntdetect");
    Put(s.setupldr, Loader(9000));
    Put(s.txtsetup, "[SetupData]\r\nx=1\r\n");
    ImageReport r(u"");
    r.winPeBits = 0x7;
    // Either spelling yields fixed root names: ntdetect.com copied, txtsetup.sif with a
    // SetupSourceDevice line after [SetupData], and setupldr.bin copied to BOOTMGR with its bytes
    // at 0x2060 rewritten and its paths pointing into i386.
    ASSERT_TRUE(PatchXPSetupFiles(u'X', &r));
    EXPECT_EQ(ReadFileBytes(dir / "ntdetect.com"), "ntdetect");
    EXPECT_EQ(ReadFileBytes(dir / "txtsetup.sif"),
              "[SetupData]\r\nSetupSourceDevice = \"\\device\\harddisk0\\partition1\"\r\nx=1\r\n");
    const std::string b = ReadFileBytes(dir / "BOOTMGR");
    ASSERT_EQ(b.size(), 9000u);
    EXPECT_EQ(static_cast<unsigned char>(b[0x2060]), 0xEB);
    EXPECT_EQ(static_cast<unsigned char>(b[0x2061]), 0x1A);
    EXPECT_EQ(std::string(&b[100]), "\\i386\\txtsetup.sif");
    EXPECT_EQ(std::string(&b[200]), "\\i386\\system32\\");
    EXPECT_EQ(std::string(&b[301]), "i386\\");
    EXPECT_EQ(ReadFileBytes(dir / s.setupldr), Loader(9000)) << "the source stays as it was";
  }
}

TEST_F(XpSetupPatch, ExistingBootmgrIsKeptAndPatchedAndShortLoadersKeepTheirJump) {
  Put("i386/ntdetect.com", "n");
  Put("i386/setupldr.bin", Loader(9000));
  Put("amd64/txtsetup.sif", "[SetupData]\n");
  Put("BOOTMGR", Loader(8289));
  ImageReport r(u"");
  r.winPeBits = 0x23;
  // An existing BOOTMGR is patched rather than replaced: it keeps 8289 bytes and its byte at
  // 0x2060, and with txtsetup.sif only under amd64 its paths name amd64.
  ASSERT_TRUE(PatchXPSetupFiles(u'X', &r));
  const std::string b = ReadFileBytes(dir / "BOOTMGR");
  ASSERT_EQ(b.size(), 8289u);
  EXPECT_EQ(static_cast<unsigned char>(b[0x2060]), 0x74);
  EXPECT_EQ(std::string(&b[100]), "\\amd64\\txtsetup.sif");
  EXPECT_EQ(std::string(&b[301]), "amd64\\");
}

TEST_F(XpSetupPatch, MinintAndFailures) {
  Put("minint/ntdetect.com", "n");
  Put("minint/setupldr.bin", Loader(9000));
  Put("minint/txtsetup.sif", "[SetupData]\n");
  ImageReport r(u"");
  r.winPeBits = 0x1C0;
  // With usesMinint set the call still succeeds, but BOOTMGR is a plain copy and no txtsetup.sif
  // reaches the root.
  r.usesMinint = true;
  EXPECT_TRUE(PatchXPSetupFiles(u'X', &r));
  EXPECT_EQ(ReadFileBytes(dir / "BOOTMGR"), Loader(9000)) << "a minint layout is not patched";
  EXPECT_FALSE(fs::exists(dir / "txtsetup.sif"));

  // The minint files stay; the i386 txtsetup.sif has no [SetupData] section, which makes the call
  // fail, as a null report does.
  fs::remove(dir / "BOOTMGR");
  Put("i386/setupldr.bin", Loader(9000));
  Put("i386/txtsetup.sif", "[Version]\n");
  ImageReport noSection(u"");
  noSection.winPeBits = 0x7;
  EXPECT_FALSE(PatchXPSetupFiles(u'X', &noSection));
  EXPECT_FALSE(PatchXPSetupFiles(u'X', nullptr));
}

}  // namespace
