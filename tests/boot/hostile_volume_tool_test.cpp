// An NTFS volume made by someone else, mounted through ntfs-3g as the program mounts it, whose boot
// files are links to the host's files or sit below a linked folder: the boot code reads and writes
// the volume's own files or none, never the host's.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "boot/pe_version.h"
#include "boot/profile_file.h"
#include "platform/mount_table.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/pe_fixture.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

class HostileVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot() || !HaveTool("mkntfs") || !HaveTool("ntfs-3g")) GTEST_SKIP() << "needs root, mkntfs and ntfs-3g";
    const std::string image = dir_ / "volume.img";
    ASSERT_EQ(
        testsupport::Run("truncate -s 64M " + ShellQuote(image) + " && mkntfs -F -Q -q " + ShellQuote(image)).exitCode,
        0);
    loop_ = std::make_unique<LoopDevice>(image);
    ASSERT_TRUE(loop_->ok());
    ASSERT_TRUE(platform::MountDevice(loop_->device(), mnt_));
    mounted_ = true;
    ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'H', mnt_));
  }
  void TearDown() override {
    platform::VolumeNamespace::Reset();
    if (mounted_) {
      EXPECT_TRUE(platform::UnmountDevice(loop_->device()));
    }
  }
  // Runs a shell command on the mounted volume.
  void OnVolume(const std::string& command) {
    ASSERT_EQ(testsupport::Run("cd " + ShellQuote(mnt_) + " && " + command).exitCode, 0) << command;
  }

  TempDir dir_;
  const std::string mnt_ = dir_ / "mnt";
  std::unique_ptr<LoopDevice> loop_;
  bool mounted_ = false;
};

}  // namespace

TEST_F(HostileVolumeTest, BootIniLinkedToAHostFileIsNotRewritten) {
  const std::string host = dir_ / "host.ini";
  WriteFileBytes(host, "[boot loader]\r\ntimeout=30\r\n");
  OnVolume("ln -s " + ShellQuote(host) + " boot.ini && mkdir folder && ln -s " + ShellQuote(dir_.path()) + " linked");
  for (const char16_t* path : {u"H:\\boot.ini", u"H:\\linked\\host.ini"}) {
    WriteProfileString(u"boot loader", u"timeout", u"0", path);
    WriteProfileString(u"operating systems", u"C:\\VGLDR.mbr", u"PE", path);
    EXPECT_EQ(ReadFileBytes(host), "[boot loader]\r\ntimeout=30\r\n");
  }
}

TEST_F(HostileVolumeTest, Kernel32IsReadFromTheVolumeOnly) {
  if (!HavePeTools()) GTEST_SKIP() << "needs binutils-mingw-w64";
  std::string error;
  // The host's file names Windows 7; the volume's own one Windows 10.
  std::filesystem::create_directories(dir_ / "host/system32");
  ASSERT_TRUE(MakePeWithVersion(dir_ / "host/system32/kernel32.dll", true, 6, 1, 7601, true, &error)) << error;
  OnVolume("mkdir -p Windows/system32 WinLast/system32 && ln -s " + ShellQuote(dir_ / "host") + " WinMiddle && ln -s " +
           ShellQuote(dir_ / "host/system32/kernel32.dll") + " WinLast/system32/kernel32.dll");
  ASSERT_TRUE(MakePeWithVersion(mnt_ + "/Windows/system32/kernel32.dll", true, 10, 0, 19041, true, &error)) << error;
  const struct {
    const char16_t* path;
    uint32_t version;
  } cases[] = {
      {u"H:\\Windows\\system32\\kernel32.dll", 10u << 16},
      {u"H:\\WinLast\\system32\\kernel32.dll", 0},
      {u"H:\\WinMiddle\\system32\\kernel32.dll", 0},
  };
  for (const auto& c : cases) {
    const std::u16string p(c.path);
    SCOPED_TRACE(std::string(p.begin(), p.end()));
    EXPECT_EQ(GetPeFileVersion(c.path, nullptr, kVersionBufferSize), c.version);
  }
}
