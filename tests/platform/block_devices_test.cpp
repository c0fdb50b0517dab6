// The disk tree read from a sysfs-shaped folder that is not what it should be.
#include "platform/block_devices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A device that goes away while its attributes are read makes those reads fail; a folder where an
// attribute file belongs fails the same way, and must cost only that attribute.
TEST(BlockDevices, UnreadableAttributesAreEmptyNotFatal) {
  testsupport::TempDir dir;
  const fs::path disk = fs::path(dir.path()) / "sys/block/sdz";
  fs::create_directories(disk / "queue");
  fs::create_directories(disk / "device/vendor");  // unreadable
  fs::create_directories(disk / "removable");      // unreadable
  testsupport::WriteFileBytes(disk / "size", "2048\n");
  testsupport::WriteFileBytes(disk / "queue/logical_block_size", "512\n");
  testsupport::WriteFileBytes(disk / "device/model", "Some Model      \n");
  fs::create_directories(dir / "dev");
  testsupport::WriteFileBytes(dir / "dev/sdz", "");
  platform::SetDeviceTreeRoots(dir / "sys", dir / "dev");
  std::vector<platform::BlockDiskInfo> disks;
  EXPECT_NO_THROW(disks = platform::EnumerateBlockDisks());
  platform::ResetDeviceTreeRoots();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, "sdz");
  EXPECT_EQ(disks[0].size, 2048u * 512);
  EXPECT_EQ(disks[0].product, "Some Model");
  EXPECT_EQ(disks[0].vendor, "");
  EXPECT_FALSE(disks[0].removableMedia);
}

}  // namespace
