/*
 * Checks that CaptureNamingSnapshot turns drive letters, the sysfs and dev roots and disk numbers
 * into a string. ApplyNamingSnapshot must restore them in a process whose state differs. Text that
 * is not a valid snapshot must be rejected and leave the current state as it was.
 */
#include "platform/naming_snapshot.h"

#include <gtest/gtest.h>

#include "platform/block_devices.h"
#include "platform/volume_namespace.h"

namespace {

using platform::VolumeNamespace;

TEST(NamingSnapshot, CarriesLettersTreeRootsAndDiskNumbersToAnotherProcess) {
  VolumeNamespace::Reset();
  VolumeNamespace::SetMountPoint(u'Q', "/tmp/卷 Q");
  platform::SetDeviceTreeRoots("/tmp/fixture/sys", "/tmp/fixture/dev");
  platform::SetDiskNumbers({{"loop7", 3}, {"sdb", 1}});
  const std::string snapshot = platform::CaptureNamingSnapshot();

  // What another process starts with.
  VolumeNamespace::Reset();
  // E is set before applying, so the test shows the snapshot replaces the letter table instead of
  // merging into it.
  VolumeNamespace::SetMountPoint(u'E', "/mnt/other");
  platform::ResetDeviceTreeRoots();
  ASSERT_TRUE(platform::ApplyNamingSnapshot(snapshot));
  EXPECT_EQ(VolumeNamespace::GetMountPoint(u'Q'), "/tmp/卷 Q");
  EXPECT_EQ(VolumeNamespace::GetMountPoint(u'C'), "/");
  EXPECT_EQ(VolumeNamespace::GetMountPoint(u'E'), "");  // only the snapshot's letters
  EXPECT_EQ(platform::SysfsRoot(), "/tmp/fixture/sys");
  EXPECT_EQ(platform::GetDiskNumbers(), (std::vector<std::pair<std::string, uint32_t>>{{"loop7", 3}, {"sdb", 1}}));

  // Text that is no snapshot changes nothing.
  for (const char* bad : {"", "{}", "{\"letters\":{\"CD\":\"/\"},\"disks\":{},\"sysfs\":\"/s\",\"dev\":\"/d\"}",
                          "{\"letters\":{},\"disks\":{\"sda\":64},\"sysfs\":\"/s\",\"dev\":\"/d\"}"})
    EXPECT_FALSE(platform::ApplyNamingSnapshot(bad)) << bad;
  // After all the rejected inputs, Q and the sysfs root still hold the values applied earlier, so
  // a failed apply changed nothing.
  EXPECT_EQ(VolumeNamespace::GetMountPoint(u'Q'), "/tmp/卷 Q");
  EXPECT_EQ(platform::SysfsRoot(), "/tmp/fixture/sys");

  // Both global tables are reset so later tests in the same process start from the defaults.
  platform::ResetDeviceTreeRoots();
  VolumeNamespace::Reset();
}

}  // namespace
