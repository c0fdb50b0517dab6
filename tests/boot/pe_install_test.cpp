// The helpers both PE installers share, on folders standing in for volumes.
#include "boot/pe_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/payload_archive.h"
#include "disk/disk_model.h"
#include "media/image_report.h"
#include "platform/memory_status.h"
#include "support/progress_recorder.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace testsupport;

namespace {

// FormatGrubMenu changes only the map line with the memory size: at 0x7FFFFFFF bytes, one below 2
// GiB, the ISO is mapped in place, while at 0x80000000 and at 4 GiB "--mem" is added. The find,
// hook, chainloader and boot lines are the same in every case.
TEST(GrubMenu, TextAndTheMemoryRule) {
  const struct {
    uint64_t memory;
    const char* map;
  } cases[] = {{0x7FFFFFFFull, "map /KEXOPE/QaPE.iso (hd32)\n"},
               {0x80000000ull, "map --mem /KEXOPE/QaPE.iso (hd32)\n"},
               {4ull << 30, "map --mem /KEXOPE/QaPE.iso (hd32)\n"}};
  // Streaming c.memory after the check names the failing case in the message.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatGrubMenu("/KEXOPE/QaPE.iso", c.memory),
              std::string("find --set-root --ignore-floppies /KEXOPE/QaPE.iso\n") + c.map +
                  "map --hook\nchainloader (hd32)\nboot\n")
        << c.memory;
  }
}

// AppendGrubMenuTo must keep the loader's bytes and add the menu after them; here a 1024-byte
// block of 0x90 serves as the loader.
TEST(GrubMenu, AppendedAtTheEndOfANonEmptyLoaderOnly) {
  VolumeSandbox volume(u'T');
  WriteFileBytes(volume.Host("VGLDR"), std::string(1024, '\x90'));
  ASSERT_TRUE(AppendGrubMenuTo(volume.Path(u"VGLDR").c_str(), "/KEXOPE/QaPELite.iso"));
  const std::string bytes = ReadFileBytes(volume.Host("VGLDR"));
  EXPECT_EQ(bytes.substr(0, 1024), std::string(1024, '\x90'));
  // The menu is built from this machine's total memory, so the expected text is computed from the
  // same value instead of being fixed.
  EXPECT_EQ(bytes.substr(1024), FormatGrubMenu("/KEXOPE/QaPELite.iso", platform::GetTotalPhysicalMemory()));
  // The tail checked here is 35 bytes: "map --hook\n" (11), "chainloader (hd32)\n" (19) and
  // "boot\n" (5).
  EXPECT_EQ(bytes.substr(bytes.size() - 35), "map --hook\nchainloader (hd32)\nboot\n");
  // An empty loader and a missing one are failures, and nothing is written.
  WriteFileBytes(volume.Host("EMPTY"), "");
  EXPECT_FALSE(AppendGrubMenuTo(volume.Path(u"EMPTY").c_str(), "/KEXOPE/QaPE.iso"));
  EXPECT_EQ(ReadFileBytes(volume.Host("EMPTY")), "");
  EXPECT_FALSE(AppendGrubMenuTo(volume.Path(u"MISSING").c_str(), "/KEXOPE/QaPE.iso"));
}

// Each test gets a sandbox folder for volume T: and partition 1 of disk_. SetUp sets its drivePath
// to "T:" so the helpers resolve paths into that folder; clearing drivePath models a partition
// without a letter.
class PeInstallFolders : public ::testing::Test {
 protected:
  void SetUp() override { partition_.drivePath = u"T:"; }
  VolumeSandbox volume_{u'T'};
  Disk disk_{61};
  Partition partition_{u"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}", 1, &disk_};
};

TEST_F(PeInstallFolders, BootSdiIsMadeSureOfAndAMissingOneFails) {
  ASSERT_TRUE(PayloadArchive::Instance()->IsOpen());
  // With the payload open, EnsureBootSdi writes BOOT/boot.sdi from it; the test expects a
  // 4096-byte file that starts with "$SDI0001".
  ASSERT_TRUE(EnsureBootSdi(&partition_));
  const std::string sdi = ReadFileBytes(volume_.Host("BOOT/boot.sdi"));
  ASSERT_EQ(sdi.size(), 4096u);
  EXPECT_EQ(sdi.substr(0, 8), "$SDI0001");
  // An existing file is left as it is.
  WriteFileBytes(volume_.Host("BOOT/boot.sdi"), "mine");
  ASSERT_TRUE(EnsureBootSdi(&partition_));
  EXPECT_EQ(ReadFileBytes(volume_.Host("BOOT/boot.sdi")), "mine");

  // When the file cannot be put there (here a file named BOOT stands in the way of the folder) the
  // install must not go on: the RAM disk would not start.
  std::filesystem::remove_all(volume_.Host("BOOT"));
  WriteFileBytes(volume_.Host("BOOT"), "x");
  EXPECT_FALSE(EnsureBootSdi(&partition_));
  // Without a letter: false.
  partition_.drivePath = u"";
  EXPECT_FALSE(EnsureBootSdi(&partition_));
}

// MakeKexoFolder deletes a plain file that holds the folder's name and makes the folder. Run again
// on an existing folder, it keeps what is inside, as the surviving file keep shows.
TEST_F(PeInstallFolders, KexoFolderReplacesAFileOfItsName) {
  WriteFileBytes(volume_.Host("KEXOPE"), "not a folder");
  ASSERT_TRUE(MakeKexoFolder(volume_.Path(u"KEXOPE").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(volume_.Host("KEXOPE")));
  WriteFileBytes(volume_.Host("KEXOPE/keep"), "k");
  ASSERT_TRUE(MakeKexoFolder(volume_.Path(u"KEXOPE").c_str()));
  EXPECT_EQ(ReadFileBytes(volume_.Host("KEXOPE/keep")), "k");
}

// IsSameFile goes by file identity: a path against itself and a hard link to it match, two files
// with equal bytes do not, and a missing second path gives false.
TEST_F(PeInstallFolders, SameFileMeansTheSameFileNotTheSameName) {
  WriteFileBytes(volume_.Host("a.iso"), "iso");
  WriteFileBytes(volume_.Host("b.iso"), "iso");
  std::filesystem::create_hard_link(volume_.Host("a.iso"), volume_.Host("c.iso"));
  EXPECT_TRUE(IsSameFile(volume_.Path(u"a.iso").c_str(), volume_.Path(u"a.iso").c_str()));
  EXPECT_TRUE(IsSameFile(volume_.Path(u"a.iso").c_str(), volume_.Path(u"c.iso").c_str()));
  EXPECT_FALSE(IsSameFile(volume_.Path(u"a.iso").c_str(), volume_.Path(u"b.iso").c_str()));
  EXPECT_FALSE(IsSameFile(volume_.Path(u"a.iso").c_str(), volume_.Path(u"none.iso").c_str()));
}

// The copy road: partitions without a letter, or whose free bytes only equal the ISO's size, are
// passed over; the first with more room gets "KEXOPE\QaPE.iso".
TEST_F(PeInstallFolders, CopyGoesToTheFirstLetteredPartitionWithMoreRoom) {
  VolumeSandbox second(u'U');
  VolumeSandbox third(u'V');
  const std::string iso(300000, 'i');
  // The source name has CJK characters and a blank, so non-ASCII paths are exercised by the copy
  // as well.
  WriteFileBytes(volume_.Host("下载 QaPE.iso"), iso);
  ImageReport report(volume_.Path(u"下载 QaPE.iso").c_str());
  ASSERT_EQ(report.imageSize, iso.size());
  auto* noLetter = new Partition(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000002}", 1, &disk_);
  // A terabyte free does not make a partition without a drive letter eligible.
  noLetter->freeBytes = 1ull << 40;
  auto* equal = new Partition(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000003}", 2, &disk_);
  equal->drivePath = u"U:";
  equal->freeBytes = iso.size();
  auto* roomy = new Partition(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000004}", 3, &disk_);
  roomy->drivePath = u"V:";
  // One byte more than the ISO's 300000 bytes, 300001 free, is enough; exactly 300000 on U: is
  // not.
  roomy->freeBytes = iso.size() + 1;
  disk_.partitions.Add(noLetter);
  disk_.partitions.Add(equal);
  disk_.partitions.Add(roomy);
  ProgressRecorder progress;
  ASSERT_TRUE(CopyIsoToKexoFolder(&report, &disk_, nullptr, &progress, u"QaPE.iso", 1));
  EXPECT_EQ(ReadFileBytes(third.Host("KEXOPE/QaPE.iso")), iso);
  EXPECT_FALSE(std::filesystem::exists(second.Host("KEXOPE")));
  EXPECT_EQ(ReadFileBytes(volume_.Host("下载 QaPE.iso")), iso);  // a copy keeps its source
  EXPECT_EQ(report.imagePath, volume_.Path(u"下载 QaPE.iso").c_str());
  // The copy must report at least one percentage to the progress recorder.
  EXPECT_FALSE(progress.percents().empty());
}

}  // namespace
