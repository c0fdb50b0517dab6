// Volumes mounted through their user-space drivers where the kernel has none: the free space of a
// FAT volume (its driver reports none) counted from the FAT, and exFAT through exfat-fuse.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/mount_table.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// Writes `mib` MiB to a file of the mounted volume.
bool WriteMiB(const std::string& path, int mib) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(1 << 20, 'z');
  for (int i = 0; i < mib && out; ++i) out.write(block.data(), block.size());
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

TEST(UserSpaceMounts, FatFreeSpaceComesFromTheFat) {
  if (!IsRoot() || !HaveTool("mkfs.fat") || !HaveTool("fsck.fat")) GTEST_SKIP() << "needs root and dosfstools";
  TempDir dir;
  const std::string image = dir / "fat.img";
  ASSERT_EQ(testsupport::Run("truncate -s 600M " + ShellQuote(image) + " && mkfs.fat -F 32 -s 8 " + ShellQuote(image))
                .exitCode,
            0);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::string mnt = dir / "mnt";
  ASSERT_TRUE(platform::MountDevice(loop.device(), mnt));
  ASSERT_TRUE(WriteMiB(mnt + "/one.bin", 40));
  ASSERT_EQ(::mkdir((mnt + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteMiB(mnt + "/sub/two.bin", 9));
  uint64_t total = 0, free = 0;
  // Asked for a folder inside the volume, as the system-image copy asks.
  ASSERT_TRUE(platform::GetFreeSpace(mnt + "/sub", &total, &free));
  ASSERT_TRUE(platform::UnmountDevice(loop.device()));
  // fsck.fat counts the clusters in use: "N files, used/total clusters".
  CommandResult fsck = testsupport::Run("fsck.fat -n " + ShellQuote(loop.device()));
  ASSERT_EQ(fsck.exitCode, 0) << fsck.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(fsck.output, m, std::regex("(\\d+)/(\\d+) clusters"))) << fsck.output;
  const uint64_t used = std::stoull(m[1]), clusters = std::stoull(m[2]);
  EXPECT_EQ(total, clusters * 4096);
  EXPECT_EQ(free, (clusters - used) * 4096);
  EXPECT_LT(free, total - (49ull << 20));
}

TEST(UserSpaceMounts, ExfatWithCjkNames) {
  if (!IsRoot() || !HaveTool("mkfs.exfat") || !HaveTool("fsck.exfat")) GTEST_SKIP() << "needs root and exfatprogs";
  TempDir dir;
  const std::string image = dir / "exfat.img";
  ASSERT_EQ(testsupport::Run("truncate -s 300M " + ShellQuote(image) + " && mkfs.exfat " + ShellQuote(image)).exitCode,
            0);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::string mnt = dir / "mnt";
  ASSERT_TRUE(platform::MountDevice(loop.device(), mnt));
  const std::string name = "\xe6\xbe\x9c\xe5\xb2\xb3\xe8\xa3\x85\xe6\x9c\xba \xc3\xa9t\xc3\xa9.bin";
  ASSERT_TRUE(WriteMiB(mnt + "/" + name, 20));
  uint64_t total = 0, free = 0;
  ASSERT_TRUE(platform::GetFreeSpace(mnt, &total, &free));
  EXPECT_GT(total, 290ull << 20);
  EXPECT_LT(free, total - (20ull << 20));
  EXPECT_GT(free, total - (30ull << 20));
  ASSERT_TRUE(platform::UnmountDevice(loop.device()));
  CommandResult fsck = testsupport::Run("fsck.exfat -n " + ShellQuote(loop.device()));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  // Mounted again, the name reads back as written.
  ASSERT_TRUE(platform::MountDevice(loop.device(), mnt));
  std::ifstream back(mnt + "/" + name, std::ios::binary | std::ios::ate);
  EXPECT_EQ(static_cast<uint64_t>(back.tellg()), 20ull << 20);
  back.close();
  EXPECT_TRUE(platform::UnmountDevice(loop.device()));
}

// A user's volume is no way to a set-user program or a device node: each user-space driver's mount
// carries the options the kernel mounts carry, as the kernel itself reports them.
TEST(UserSpaceMounts, NeitherProgramsNorDevicesThroughTheMount) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  const struct {
    const char* maker;
    const char* driver;
  } kinds[] = {{"mkntfs -F -Q", "ntfs-3g"}, {"mkfs.fat -F 32", "fusefat"}, {"mkfs.exfat", "mount.exfat-fuse"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.maker);
    const std::string maker = std::string(kind.maker).substr(0, std::string(kind.maker).find(' '));
    if (!HaveTool(maker) || !HaveTool(kind.driver)) {
      std::cout << "skipped " << kind.maker << ": needs " << maker << " and " << kind.driver << "\n";
      continue;
    }
    TempDir dir;
    const std::string image = dir / "volume.img";
    ASSERT_EQ(testsupport::Run("truncate -s 64M " + ShellQuote(image) + " && " + kind.maker + " " + ShellQuote(image) +
                               " >/dev/null 2>&1")
                  .exitCode,
              0);
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    const std::string mnt = dir / "mnt";
    ASSERT_TRUE(platform::MountDevice(loop.device(), mnt));
    // Field 5 of a mountinfo line is the mount point, field 6 the options of that mount.
    std::ifstream info("/proc/self/mountinfo");
    std::string line, options;
    while (std::getline(info, line)) {
      std::istringstream fields(line);
      std::string id, parent, numbers, root, point, opts;
      fields >> id >> parent >> numbers >> root >> point >> opts;
      if (point == mnt) options = "," + opts + ",";
    }
    EXPECT_TRUE(platform::UnmountDevice(loop.device()));
    for (const char* option : {",nosuid,", ",nodev,", ",noexec,"})
      EXPECT_NE(options.find(option), std::string::npos) << option << " in " << options;
  }
}
