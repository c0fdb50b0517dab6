// The FAT writer on volumes made by mkfs.fat: trees of localised, CJK, accented, long and 8.3 names
// read back by mtools (compared with the same tree on the host), checked by fsck.fat.
#include "disk/fat_volume_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/drive_device.h"
#include "platform/last_error.h"
#include "support/disk_image_support.h"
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

// A partition whose length is not a multiple of 4 KiB (a GPT main partition is 33 sectors short) is
// cached in whole pages while the writer has it, as far as its last cluster allows, and gets its own
// unit back afterwards; a volume that fills it to the last cluster reads back whole.
TEST(FatVolumeWriter, PartitionOfAnyLengthIsWrittenInWholePages) {
  if (!HaveTool("mkfs.fat") || !HaveTool("fsck.fat") || !HaveTool("mcopy") || !HaveTool("blockdev"))
    GTEST_SKIP() << "needs dosfstools, mtools and blockdev";
  struct Case {
    const char* what;
    uint64_t sectors;
    const char* mkfs;
    int before, whileOpen;  // the device's cache unit
  };
  const uint64_t mib40 = 40 * 2048;
  const std::vector<Case> cases = {
      {"33 sectors short of whole MiB, clusters aligned", mib40 - 33, "-F 16 -s 8", 512, 4096},
      {"whole MiB", mib40, "-F 16 -s 8", 4096, 4096},
      // Unaligned clusters (mkfs.fat -a): the last one ends 1 KiB before the device's end, past its last
      // whole 4 KiB and 2 KiB; then 2.5 KiB before the end, past its last whole 4 KiB only.
      {"last cluster in the last part of a page", mib40 - 33, "-F 16 -s 8 -a -R 5", 512, 1024},
      {"last cluster past the last whole 2 KiB", mib40 - 33, "-F 16 -s 8 -a", 512, 2048},
  };
  auto unit = [](const std::string& device) {
    return std::atoi(testsupport::Run("blockdev --getbsz " + device).output.c_str());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = dir / "disk.img";
    ASSERT_TRUE(MakeSparseFile(image, (1 << 20) + c.sectors * 512));
    LoopDevice loop(image, 1 << 20, c.sectors * 512);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(testsupport::Run("mkfs.fat -I " + std::string(c.mkfs) + " " + loop.device()).exitCode, 0);
    // A device gets the unit its length allows when first opened; one that another process (a disk
    // scan beside this test) held open since before it had a length keeps 4 KiB. Start from the former.
    ASSERT_EQ(testsupport::Run("blockdev --setbsz " + std::to_string(c.before) + " " + loop.device()).exitCode, 0);
    EXPECT_EQ(unit(loop.device()), c.before);

    // A disk scan of a test beside this one may hold the new device for a moment: the writer's open
    // waits for it, bounded, as a job's retry would.
    platform::DriveHandle drive = platform::InvalidDriveHandle();
    for (int tries = 0; tries < 40 && !platform::IsValidDrive(drive); tries++) {
      if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      drive = platform::OpenDrive(loop.device(), true, false);
      if (!platform::IsValidDrive(drive) && platform::GetLastError() != ERROR_SHARING_VIOLATION) break;
    }
    ASSERT_TRUE(platform::IsValidDrive(drive))
        << "error " << platform::GetLastError() << "; holders:\n"
        << testsupport::Run("grep -F '" + loop.device() +
                            " ' /proc/self/mountinfo; ls -l /proc/[0-9]*/fd 2>/dev/null | grep -F -- '" +
                            loop.device() + "'")
               .output;
    auto fat = FatVolumeWriter::Open(drive);
    ASSERT_TRUE(fat);
    EXPECT_EQ(unit(loop.device()), c.whileOpen);
    const uint64_t size = fat->FreeBytes();
    const std::string bytes = PatternBytes(static_cast<size_t>(size), 5);
    const int file = fat->CreateFile(u"fill.bin", size, true);
    ASSERT_GE(file, 0);
    EXPECT_TRUE(fat->Write(file, 0, bytes.data(), bytes.size()));
    EXPECT_TRUE(fat->CloseFile(file));
    EXPECT_EQ(fat->FreeBytes(), 0u);
    ASSERT_TRUE(fat->Finish());
    fat.reset();
    platform::CloseDrive(drive);
    EXPECT_EQ(unit(loop.device()), c.before);

    CommandResult fsck = testsupport::Run("fsck.fat -n " + loop.device());
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    ASSERT_EQ(testsupport::Run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + loop.device() + " ::/fill.bin " +
                               ShellQuote(dir / "back.bin"))
                  .exitCode,
              0);
    const std::string back = ReadFileBytes(dir / "back.bin");
    EXPECT_TRUE(back == bytes) << back.size() << " bytes read back of " << bytes.size();
  }
}
