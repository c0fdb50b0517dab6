// The FAT writer on volumes made by mkfs.fat: trees of localised, CJK, accented, long and 8.3 names
// read back by mtools (compared with the same tree on the host), checked by fsck.fat.
#include "disk/fat_volume_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/drive_device.h"
#include "platform/last_error.h"
#include "support/test_support.h"
#include "support/volume_writer_trees.h"

using namespace testsupport;
namespace fs = std::filesystem;

TEST(FatVolumeWriter, EveryNameReadsBackThroughMtools) {
  if (!HaveTool("mkfs.fat") || !HaveTool("fsck.fat") || !HaveTool("mcopy") || !HaveTool("mlabel"))
    GTEST_SKIP() << "needs dosfstools and mtools";
  struct Case {
    const char* what;
    const char* mkfs;
    uint64_t mib;
  };
  const std::vector<Case> cases = {
      {"FAT32, 4 KiB clusters", "-F 32 -s 8", 300},
      {"FAT16, 2 KiB clusters", "-F 16 -s 4", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = dir / "fat.img";
    ASSERT_EQ(testsupport::Run("truncate -s " + std::to_string(c.mib) + "M " + ShellQuote(image) + " && mkfs.fat " +
                               c.mkfs + " -n ZZPE " + ShellQuote(image))
                  .exitCode,
              0);
    platform::DriveHandle drive = platform::OpenDrive(image, true, false);
    ASSERT_TRUE(platform::IsValidDrive(drive));
    auto fat = FatVolumeWriter::Open(drive);
    ASSERT_TRUE(fat);
    const uint64_t freeBefore = fat->FreeBytes();
    fs::create_directories(dir / "tree");
    TwoTrees t{fat.get(), dir / "tree"};
    ASSERT_NO_FATAL_FAILURE(t.PeLikeTree());
    t.File("sources/a name of exactly twenty-six.x", PatternBytes(10, 7), 10);
    t.File("sources/.hidden start", PatternBytes(3, 9), 3);
    // Many names that shorten alike, in a folder that grows over several clusters.
    t.Folder("many");
    for (int i = 0; i < 400; ++i) {
      t.File("many/Long file name number " + std::to_string(i) + ".dat", PatternBytes(i, i), i);
      t.File("many/\xe6\x96\x87\xe4\xbb\xb6 " + std::to_string(i) + ".dat", PatternBytes(i + 1, i), i + 1);
    }
    // A file replaced, and one that may not be replaced.
    t.File("sources/boot.wim", PatternBytes(9000, 10), 9000);
    t.File("sources/boot.wim", PatternBytes(20000, 11), 20000);
    EXPECT_EQ(fat->CreateFile(u"sources/BOOT.WIM", 0, true), -1);
    EXPECT_EQ(platform::GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_FALSE(fat->CreateFolder(u"EFI"));
    EXPECT_EQ(platform::GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(fat->CreateFolder(u"nowhere/x"));
    EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(fat->CreateFile(u"bad?name", 0, false), -1);
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_NAME);
    ASSERT_TRUE(fat->Finish());
    EXPECT_LT(fat->FreeBytes(), freeBefore);
    platform::CloseDrive(drive);

    CommandResult fsck = testsupport::Run("fsck.fat -n " + ShellQuote(image));
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    EXPECT_EQ(fsck.output.find("\n  "), std::string::npos) << fsck.output;
    const std::string mtools = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 ";
    ASSERT_EQ(testsupport::Run("mkdir " + ShellQuote(dir / "back") + " && " + mtools + "mcopy -s -n -i " +
                               ShellQuote(image) + " ::/ " + ShellQuote(dir / "back"))
                  .exitCode,
              0);
    CommandResult diff = testsupport::Run("diff -r " + ShellQuote(dir / "tree") + " " + ShellQuote(dir / "back/"));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    // The label stays; 8.3 names keep their short form alone, the others get unique short names.
    CommandResult shown = testsupport::Run(mtools + "mlabel -s -i " + ShellQuote(image) + " :: 2>/dev/null");
    EXPECT_NE(shown.output.find("Volume label is ZZPE"), std::string::npos) << shown.output;
    CommandResult root = testsupport::Run(mtools + "mdir -i " + ShellQuote(image) + " ::/");
    EXPECT_NE(root.output.find("README   TXT"), std::string::npos) << root.output;
    EXPECT_NE(root.output.find("BOOTMGR           4096"), std::string::npos) << root.output;
    EXPECT_NE(root.output.find("bootmgr"), std::string::npos) << root.output;
  }
}
