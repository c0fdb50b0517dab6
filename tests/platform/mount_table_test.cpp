// The mount list as the system writes it: optional fields, escaped blanks, which mount holds a path.
#include "platform/mount_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

TEST(MountTable, ParsesEntriesAndFindsTheMountOfAPath) {
  testsupport::TempDir dir;
  const std::string a = dir / "media a", b = dir / "media a/inner";
  std::filesystem::create_directories(b);
  // The file follows the mountinfo layout. Optional tags such as shared:5 and master:1 come before
  // " - ", and a blank in a mount point is written as \040. The garbage line must be dropped,
  // which leaves four entries.
  std::ofstream(dir / "mountinfo") << "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                                   << "40 28 7:1 / " << dir.path()
                                   << "/media\\040a rw,relatime shared:5 master:1 - vfat /dev/loop1 rw\n"
                                   << "41 40 0:45 / " << dir.path() << "/media\\040a/inner rw - fuseblk /dev/loop2 rw\n"
                                   << "42 28 0:22 / /proc rw - proc proc rw\n"
                                   << "garbage line\n";
  // This points ReadMountTable and the lookups below at the file. ResetMountTablePath at the end
  // undoes it, so later tests see the default path.
  platform::SetMountTablePath(dir / "mountinfo");
  auto mounts = platform::ReadMountTable();
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[1].mountPoint, a);
  EXPECT_EQ(mounts[1].source, "/dev/loop1");
  EXPECT_EQ(mounts[1].fsType, "vfat");
  // The major and minor numbers are split from the "7:1" field.
  EXPECT_EQ(mounts[1].major, 7u);
  EXPECT_EQ(mounts[1].minor, 1u);

  struct Case {
    std::string path;
    bool found;
    std::string device, mountPoint;
  };
  // The longest mount point that is a whole-component prefix wins. "media ab" shares the letters
  // of "media a" but falls back to "/", and a path under the proc mount reports no device.
  const Case cases[] = {
      {a + "/x/y.txt", true, "/dev/loop1", a},      // need not exist
      {b + "/file", true, "/dev/loop2", b},         // the deeper mount wins
      {dir / "media ab/z", true, "/dev/vda", "/"},  // a longer name is not inside the mount
      {"/proc/self", false, "", ""},                // no device behind it
  };
  for (const auto& c : cases) {
    std::string device, point;
    EXPECT_EQ(platform::DeviceOfHostPath(c.path, &device, &point), c.found) << c.path;
    if (!c.found) continue;
    EXPECT_EQ(device, c.device) << c.path;
    EXPECT_EQ(point, c.mountPoint) << c.path;
  }
  // Sources are compared whole, so /dev/loop12 is not taken for /dev/loop1.
  EXPECT_EQ(platform::MountsOfDevice("/dev/loop2").size(), 1u);
  EXPECT_TRUE(platform::MountsOfDevice("/dev/loop12").empty());
  platform::ResetMountTablePath();
}
