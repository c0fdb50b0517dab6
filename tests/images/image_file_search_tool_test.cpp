// The image search stays on each drive's own volume: a file system mounted below a drive's root is
// not entered (on this host the root volume holds /proc, /sys and /dev).
#include "images/image_file_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk/disk_text.h"
#include "images/disk_image_file.h"
#include "platform/device_names.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

using namespace testsupport;

TEST(ImageFileSearch, NeverEntersAnotherVolume) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TempDir drive;
  const std::string wim = std::string("MSWIM\0\0\0", 8) + std::string(100, 'w');
  WriteFileBytes(drive / "own.wim", wim);
  std::filesystem::create_directories(drive / "mounted");
  MountGuard mount("mount -t tmpfs zz-search " + ShellQuote(drive / "mounted"), drive / "mounted");
  ASSERT_TRUE(mount.ok()) << mount.output();
  WriteFileBytes(drive / "mounted/other.wim", wim);
  platform::VolumeNamespace::SetMountPoint(u'D', drive.path());
  ImageFileSearch::SetDriveMaskSource([] { return 1u << 3; });
  {
    ImageFileSearch search;
    search.context->depthLimit = 99;
    ASSERT_TRUE(search.Start(0));
    ASSERT_TRUE(search.context->idleEvent.Wait(10000));
    ASSERT_EQ(search.results.GetCount(), 1);
    EXPECT_EQ(Utf8Of(static_cast<DiskImageFile*>(search.results.Get(0))->GetPath()), "D:\\own.wim");
  }
  ImageFileSearch::SetDriveMaskSource(nullptr);
  platform::ResetDriveLetters();
}
