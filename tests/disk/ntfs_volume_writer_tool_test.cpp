// The NTFS writer on volumes made by mkntfs: localised, CJK, long names and deep trees read back
// through ntfs-3g (compared with the same tree on the host), checked by ntfsfix; a full volume and
// the entries that may not be written.
#include "disk/ntfs_volume_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/drive_device.h"
#include "platform/last_error.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"
#include "support/volume_writer_trees.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

class NtfsVolumeWriterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("mkntfs") || !HaveTool("ntfsfix") || !HaveTool("ntfs-3g"))
      GTEST_SKIP() << "needs ntfs-3g and its tools";
  }

  // A fresh volume of `mib` MiB in an image file, open for the writer.
  void Format(uint64_t mib) {
    image_ = dir_ / "ntfs.img";
    ASSERT_EQ(testsupport::Run("truncate -s " + std::to_string(mib) + "M " + ShellQuote(image_) +
                               " && mkntfs -q -F -Q -L ZZPE " + ShellQuote(image_))
                  .exitCode,
              0);
    drive_ = platform::OpenDrive(image_, true, false);
    ASSERT_TRUE(platform::IsValidDrive(drive_));
    ntfs_ = NtfsVolumeWriter::Open(drive_);
    ASSERT_TRUE(ntfs_) << platform::GetLastError();
  }

  void TearDown() override {
    ntfs_.reset();
    if (platform::IsValidDrive(drive_)) platform::CloseDrive(drive_);
  }

  // ntfsfix's findings on the written volume; empty when it finds it clean.
  std::string Check() {
    CommandResult fix = testsupport::Run("ntfsfix -n " + ShellQuote(image_));
    return fix.exitCode == 0 ? "" : fix.output;
  }

  TempDir dir_;
  std::string image_;
  platform::DriveHandle drive_ = nullptr;
  std::unique_ptr<NtfsVolumeWriter> ntfs_;
};

}  // namespace

TEST_F(NtfsVolumeWriterTool, EveryNameReadsBackThroughNtfs3g) {
  Format(256);
  fs::create_directories(dir_ / "tree");
  TwoTrees t{ntfs_.get(), dir_ / "tree"};
  ASSERT_NO_FATAL_FAILURE(t.PeLikeTree());
  // Small enough to stay inside its record.
  t.File("tiny.ini", "[x]\r\n", 5);
  // A large file in the pieces the extraction writes.
  t.File("sources/boot.wim", PatternBytes(24 << 20, 7), 24 << 20, 512 << 10);
  // The longest name, and a character outside the basic plane (two units).
  t.File("sources/" + std::string(251, 'n') + ".txt", PatternBytes(10, 8), 10);
  t.File("sources/\xf0\x9f\x98\x80.x", PatternBytes(11, 8), 11);  // 😀
  // A deep tree.
  std::string deep = "deep";
  t.Folder(deep);
  for (int level = 0; level < 40; ++level) {
    deep += "/\xe5\xb1\x82" + std::to_string(level);  // 层
    t.Folder(deep);
  }
  t.File(deep + "/leaf.txt", PatternBytes(3000, 9), 3000);
  // Many names in one folder: its index grows over several blocks.
  t.Folder("many");
  for (int i = 0; i < 300; ++i)
    t.File("many/\xe6\x96\x87\xe4\xbb\xb6 " + std::to_string(i) + ".dat", PatternBytes(i, i), i);
  // A file replaced by a shorter one.
  t.File("sources/setup.exe", PatternBytes(90000, 10), 90000);
  t.File("sources/setup.exe", PatternBytes(20000, 11), 20000);

  struct Refusal {
    const char* what;
    std::u16string path;
    bool folder;
    bool createNew;
    uint32_t error;
  };
  std::u16string tooLong(256, u'x');
  const std::vector<Refusal> refusals = {
      {"a file made anew under a taken name", u"sources/setup.exe", false, true, ERROR_FILE_EXISTS},
      {"a folder under a taken name", u"efi", true, false, ERROR_ALREADY_EXISTS},
      {"a folder without its parent", u"nowhere/x", true, false, ERROR_PATH_NOT_FOUND},
      {"a file below a file", u"bootmgr/x", false, false, ERROR_PATH_NOT_FOUND},
      {"a file over a folder", u"efi/boot", false, false, ERROR_ACCESS_DENIED},
      {"a file over the volume's own", u"$MFT", false, false, ERROR_ACCESS_DENIED},
      {"a file in the volume's own folder", u"$Extend/x", false, false, ERROR_ACCESS_DENIED},
      {"a name too long", u"sources/" + tooLong, false, false, ERROR_INVALID_NAME},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    if (r.folder)
      EXPECT_FALSE(ntfs_->CreateFolder(r.path));
    else
      EXPECT_EQ(ntfs_->CreateFile(r.path, 0, r.createNew), -1);
    EXPECT_EQ(platform::GetLastError(), r.error);
  }
  ASSERT_TRUE(ntfs_->Finish());
  ntfs_.reset();
  platform::CloseDrive(drive_);
  drive_ = nullptr;

  EXPECT_EQ(Check(), "");
  const std::string mounted = dir_ / "mnt";
  fs::create_directories(mounted);
  {
    MountGuard mount("ntfs-3g -o ro " + ShellQuote(image_) + " " + ShellQuote(mounted), mounted);
    ASSERT_TRUE(mount.ok()) << mount.output();
    CommandResult diff = testsupport::Run("diff -r " + ShellQuote(dir_ / "tree") + " " + ShellQuote(mounted));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    // The room past a file's end (1 MiB made for 5000 bytes) was given back.
    struct stat s {};
    ASSERT_EQ(::stat((mounted + "/sources/caf\xc3\xa9 cr\xc3\xa8me.txt").c_str(), &s), 0);
    EXPECT_LE(s.st_blocks * 512, 8192);
  }
  CommandResult label = testsupport::Run("ntfslabel " + ShellQuote(image_));
  EXPECT_EQ(label.output, "ZZPE\n");
}

// A volume without room for what is written: the file that does not fit is refused with
// ERROR_DISK_FULL, whether its room is made first or it grows, and the volume is left sound.
TEST_F(NtfsVolumeWriterTool, FullVolumeRefusesWhatDoesNotFit) {
  Format(16);
  const std::string piece(1 << 20, 'z');
  EXPECT_EQ(ntfs_->CreateFile(u"reserved.bin", 64ull << 20, false), -1);
  EXPECT_EQ(platform::GetLastError(), ERROR_DISK_FULL);
  const int grown = ntfs_->CreateFile(u"grown.bin", 0, false);
  ASSERT_GE(grown, 0);
  bool full = false;
  for (uint64_t at = 0; at < (64ull << 20) && !full; at += piece.size())
    full = !ntfs_->Write(grown, at, piece.data(), piece.size());
  EXPECT_TRUE(full);
  EXPECT_EQ(platform::GetLastError(), ERROR_DISK_FULL);
  ntfs_->CloseFile(grown);
  EXPECT_TRUE(ntfs_->Finish());
  ntfs_.reset();
  EXPECT_EQ(Check(), "");
}
