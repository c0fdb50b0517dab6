// The image search stays on each drive's own volume: a file system mounted below a drive's root is
// not entered (on this host the root volume holds /proc, /sys and /dev); a volume that stops answering
// is given up.
#include "images/image_file_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "disk/disk_text.h"
#include "images/disk_image_file.h"
#include "platform/device_names.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/log_capture.h"
#include "support/stuck_fuse_volume.h"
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

// A volume whose driver stopped answering (ntfs-3g, SIGSTOPped) is given up after the bound with a
// line naming it; the search ends with what the other volume held, and a second search skips the
// silent one at once. Run in a child that joined the volume's namespace, with a deadline.
TEST(ImageFileSearch, SkipsAVolumeThatDoesNotAnswer) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  StuckFuseVolume volume(dir.path());
  volume.Start("echo x > \"$MNT/a.wim\"");
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  std::filesystem::create_directories(dir / "healthy/images");
  WriteFileBytes(dir / "healthy/images/备份.wim", std::string("MSWIM\0\0\0", 8) + std::string(100, 'w'));
  volume.StopDriver(80);  // past the deadline of the searches
  if (::testing::Test::HasFatalFailure()) return;
  const std::string mount = volume.mount(), healthy = dir / "healthy";
  const CallResult r = volume.CallInNamespace(
      [mount, healthy] {
        std::string out;
        LogCapture log;
        char16_t silent = 0;
        for (const auto& d : platform::ListDriveLetters())
          if (d.mountPoint == mount) silent = d.letter;
        if (!silent) return std::string("the volume has no letter\n");
        const char16_t other = silent == u'Y' ? u'X' : u'Y';
        platform::VolumeNamespace::SetMountPoint(other, healthy);
        const uint32_t mask = 1u << (silent - u'A') | 1u << (other - u'A');
        ImageFileSearch::SetDriveMaskSource([mask] { return mask; });
        // Both searches as the window runs them; the second one with every drive to one worker.
        ImageFileSearch search;
        for (int round = 0; round < 2; ++round) {
          if (!search.Start(round)) return out + "not started\n";
          if (!search.context->idleEvent.Wait(30000)) return out + "still searching\n";
          out += search.context->done ? "done" : "not done";
          for (int i = 0; i < search.results.GetCount(); ++i) {
            std::string path = Utf8Of(static_cast<DiskImageFile*>(search.results.Get(i))->GetPath());
            out += " " + (path[0] == static_cast<char>(other) ? "H" + path.substr(1) : path);
          }
          out += "\n";
        }
        const std::string named = std::string("Image search skipped ") + static_cast<char>(silent) + ": ";
        out += "logged " + std::to_string(log.Count(named + "(no answer")) + " " +
               std::to_string(log.Count(named + "(it has not answered")) + "\n";
        return out;
      },
      50, true);
  EXPECT_TRUE(r.ended) << "the search waits on the stopped driver; after " << r.seconds << " s:\n" << r.output;
  EXPECT_EQ(r.output, "done H:\\images\\备份.wim\ndone H:\\images\\备份.wim\nlogged 1 1\n");
}
