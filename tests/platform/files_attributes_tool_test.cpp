// Hidden, system, read-only and archive bits on real FAT and NTFS volumes; mtools' mattrib and
// ntfsinfo are the referees.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

using namespace platform;
using testsupport::ShellQuote;

namespace {

// Sets the loader's and a folder's bits through the volume mounted at `mnt` as U:.
void SetAndReadBack(const std::string& mnt) {
  // Maps drive letter U to the host mount folder so the "U:\\" paths below resolve into it; Reset
  // at the end clears that mapping for later tests.
  VolumeNamespace::SetMountPoint(u'U', mnt);
  // The file and folder are made through the host mount, so only the attribute calls go through
  // the platform layer.
  testsupport::WriteFileBytes(mnt + "/GRLDR", "loader");
  std::filesystem::create_directory(mnt + "/BOOT");
  ASSERT_TRUE(SetPathAttributes(u"U:\\GRLDR", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(GetPathAttributes(u"U:\\GRLDR"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  ASSERT_TRUE(SetPathAttributes(u"U:\\BOOT", FILE_ATTRIBUTE_HIDDEN));
  // A folder reads back with the directory bit added to the bits that were set.
  EXPECT_EQ(GetPathAttributes(u"U:\\BOOT"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(u"U:\\", &entries));
  bool listed = false;
  // The listing is searched by name, since its order is not fixed, and must report the same bits
  // as GetPathAttributes.
  for (const auto& e : entries) {
    if (e.name != u"GRLDR") continue;
    listed = true;
    EXPECT_EQ(e.info.attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  }
  EXPECT_TRUE(listed);
  VolumeNamespace::Reset();
}

}  // namespace

TEST(VolumeAttributes, NtfsThroughNtfs3g) {
  if (!testsupport::IsRoot() || !testsupport::HaveTool("mkntfs") || !testsupport::HaveTool("ntfs-3g"))
    GTEST_SKIP() << "needs root and ntfs-3g";
  testsupport::TempDir dir;
  const std::string image = dir / "ntfs.img";
  const std::string mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  ASSERT_TRUE(testsupport::MakeSparseFile(image, 16u << 20));
  auto r = testsupport::Run("mkntfs -F -Q " + ShellQuote(image));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  {
    testsupport::MountGuard mount("ntfs-3g " + ShellQuote(image) + " " + ShellQuote(mnt), mnt);
    ASSERT_TRUE(mount.ok()) << mount.output();
    SetAndReadBack(mnt);
  }
  r = testsupport::Run("ntfsinfo -F /GRLDR " + ShellQuote(image));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // ntfsinfo reads the image file directly, and the exact line naming both bits must appear in its
  // output.
  EXPECT_NE(r.output.find("File attributes:\t HIDDEN SYSTEM (0x00000006)"), std::string::npos) << r.output;
}

TEST(VolumeAttributes, FatThroughTheKernelDriver) {
  if (!testsupport::IsRoot() || !testsupport::HaveTool("mkfs.fat") || !testsupport::HaveTool("mattrib"))
    GTEST_SKIP() << "needs root, dosfstools and mtools";
  // grep -w matches the whole word in the kernel's list of registered file systems.
  if (testsupport::Run("grep -qw vfat /proc/filesystems").exitCode != 0)
    GTEST_SKIP() << "the kernel has no vfat driver here";
  testsupport::TempDir dir;
  const std::string image = dir / "fat.img";
  const std::string mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  ASSERT_TRUE(testsupport::MakeSparseFile(image, 40u << 20));
  auto r = testsupport::Run("mkfs.fat -F 32 " + ShellQuote(image));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  {
    // The kernel mounts block devices, so the image goes through a loop device; ntfs-3g above
    // takes the image file as it is.
    testsupport::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    testsupport::MountGuard mount("mount -t vfat " + loop.device() + " " + ShellQuote(mnt), mnt);
    ASSERT_TRUE(mount.ok()) << mount.output();
    SetAndReadBack(mnt);
  }
  // MTOOLS_SKIP_CHECK lets mattrib read the image without its consistency checks.
  r = testsupport::Run("MTOOLS_SKIP_CHECK=1 mattrib -i " + ShellQuote(image) + " ::/GRLDR");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // H and S must be present and A absent, so setting the attributes replaced whatever archive bit
  // the file had.
  EXPECT_NE(r.output.find("HS"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find('A'), std::string::npos) << r.output;
}
