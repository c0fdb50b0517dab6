// SearchDriveHolders over a loop-backed disk that another process holds open: a bounded pause that
// returns what is left of its 5000 ms, whoever holds the drive.
#include "disk/drive_holders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "platform/block_devices.h"
#include "platform/child_process.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

using namespace testsupport;

TEST(SearchDriveHolders, ReturnsWhatIsLeftOfItsBudget) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string image = dir / "held.img";
  ASSERT_TRUE(MakeSparseFile(image, 16 << 20));
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  uint32_t number = 0, partition = 0;
  ASSERT_TRUE(platform::GetDeviceNumberOfPath(loop.device(), &number, &partition));
  Disk disk(number);
  auto child = platform::ChildProcess::Start(
      "/bin/sh", {"-c", "exec 3<>" + loop.device() + "; touch " + dir.path() + "/ready; sleep 30"});
  ASSERT_TRUE(child);
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "ready"); ++i) usleep(10000);

  // The searches run for real; the clock as the pause sees it advances by the step at each reading.
  struct Case {
    uint64_t step;
    uint32_t left;
  };
  for (const Case& c : {Case{0, 5000}, Case{1200, 3800}, Case{4999, 1}, Case{5000, 0}, Case{9000, 0}}) {
    SCOPED_TRACE(c.step);
    uint64_t clock = 1000000;
    DriveAccessHooks hooks;
    hooks.now = [&clock, &c] {
      const uint64_t now = clock;
      clock += c.step;
      return now;
    };
    SetDriveAccessHooks(hooks);
    EXPECT_EQ(SearchDriveHolders(&disk, 5000), c.left);
    ResetDriveAccessHooks();
  }
  child->Terminate();
}
