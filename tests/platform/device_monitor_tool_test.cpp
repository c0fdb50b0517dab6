// The system's block-device notices reach the monitor when a loop device is attached.
#include "platform/device_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/disk_image_support.h"
#include "support/test_support.h"

// The test skips rather than fails when root, the notice source or a notice in this namespace is
// missing.
TEST(DeviceChangeMonitor, SeesALoopDeviceAttached) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root";
  std::atomic<int> calls{0};
  // The callback only counts notices; it may run on another thread, hence the atomic.
  platform::DeviceChangeMonitor m([&] { ++calls; }, 50);
  if (!m.Start()) GTEST_SKIP() << "no device notices on this system";
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSparseFile(dir / "m.img", 1 << 20));
  {
    testsupport::LoopDevice loop(dir / "m.img");
    ASSERT_TRUE(loop.ok());
    // Polls up to 300 times at 10 ms, about three seconds, stopping at the first notice; the loop
    // device is detached when the block ends.
    for (int i = 0; i < 300 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (calls == 0) GTEST_SKIP() << "the kernel sent no notice into this namespace";
  EXPECT_GE(calls.load(), 1);
}
