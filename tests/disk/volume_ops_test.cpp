// The write with retries and the wait for a new volume, on an injected device and clock.
#include "disk/volume_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "platform/last_error.h"
#include "support/log_capture.h"
#include "support/sysfs_fixture.h"
#include "support/test_support.h"

namespace {

// An in-memory drive of 4096 bytes. Each write is logged by position and plays the next outcome
// from the list; attempts past the end of the list write everything.
struct Flaky {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4096);
  std::vector<int> outcomes;  // per attempt: -1 error, 0 nothing written, 1 all written
  std::vector<uint64_t> positions;
  platform::DriveHandle Open() {
    platform::DriveCallbacks cb;
    cb.size = bytes.size();
    cb.write = [this](uint64_t pos, const void* data, uint32_t len, uint32_t* done) {
      positions.push_back(pos);
      // positions already holds this attempt, so attempt n reads outcomes[n-1]. With outcomes {-1,
      // 0}, the third attempt gets 1.
      int o = positions.size() <= outcomes.size() ? outcomes[positions.size() - 1] : 1;
      *done = 0;
      if (o < 0) {
        platform::SetLastError(ERROR_WRITE_PROTECT);
        return false;
      }
      if (o == 1) {
        std::memcpy(bytes.data() + pos, data, len);
        *done = len;
      }
      // Outcome 0 reports success with *done left at 0, a write that moved no bytes.
      return true;
    };
    return platform::OpenCallbackDrive(cb);
  }
};

}  // namespace

TEST(WriteFileWithRetry, AttemptsFromTheSamePosition) {
  struct Case {
    const char* what;
    std::vector<int> outcomes;
    bool ok;
    size_t attempts;
    int sleeps;
    uint32_t lastError;
  };
  // A failed attempt is followed by one 5000 ms sleep only when another attempt comes, so three
  // attempts give two sleeps.
  const Case cases[] = {
      {"first try", {1}, true, 1, 0, 0},
      {"third try", {-1, 0, 1}, true, 3, 2, 0},
      {"never", {-1, -1, -1}, false, 3, 2, ERROR_WRITE_PROTECT},
      {"nothing written, even over 1 TiB", {0, 0, 0}, false, 3, 2, 0xC003001D},
  };
  for (const auto& c : cases) {
    Flaky dev;
    dev.outcomes = c.outcomes;
    auto h = dev.Open();
    int sleeps = 0;
    DriveAccessHooks hooks;
    hooks.sleep = [&](uint32_t ms) {
      EXPECT_EQ(ms, 5000u);
      ++sleeps;
    };
    SetDriveAccessHooks(hooks);
    Disk disk(63);
    // The disk is flagged over 1 TiB, so the last case shows that the flag leaves the
    // three-attempt limit in place.
    disk.over1TiB = 1;
    ASSERT_TRUE(platform::SetDrivePointer(h, 1024, platform::SeekOrigin::Begin, nullptr));
    std::vector<uint8_t> data(512, 0x5A);
    uint32_t written = 0;
    // Cleared so that only an error set during this call can match lastError.
    platform::SetLastError(0);
    EXPECT_EQ(WriteFileWithRetry(h, data.data(), 512, &written, &disk), c.ok) << c.what;
    EXPECT_EQ(dev.positions.size(), c.attempts) << c.what;
    // Every retry must start at 1024 again, not at a position moved by an earlier attempt.
    for (uint64_t p : dev.positions) EXPECT_EQ(p, 1024u) << c.what;
    EXPECT_EQ(sleeps, c.sleeps) << c.what;
    if (!c.ok) {
      EXPECT_EQ(platform::GetLastError(), c.lastError) << c.what;
    } else {
      EXPECT_EQ(dev.bytes[1024], 0x5A);
    }
    ResetDriveAccessHooks();
    platform::CloseDrive(h);
  }
}

TEST(WaitForLogicalDrive, GivesUpAfterFifteenSecondsOfItsClock) {
  // A machine without disks: each look is quick, so the test costs only the clock's 150 ticks.
  testsupport::TempDir dir;
  testsupport::SysfsFixture tree(dir);
  tree.Install();
  uint64_t clock = 0;
  int sleeps = 0;
  DriveAccessHooks hooks;
  // The clock moves only through the sleep hook, so the fifteen-second limit is reached after
  // exactly the 150 expected sleeps.
  hooks.now = [&] { return clock; };
  hooks.sleep = [&](uint32_t ms) {
    ++sleeps;
    clock += ms;
  };
  SetDriveAccessHooks(hooks);
  testsupport::LogCapture log;
  // The fixture's tree has no disk 63, so every look fails until time runs out.
  EXPECT_FALSE(WaitForLogicalDrive(63, 1 << 20));  // no such disk
  EXPECT_EQ(sleeps, 150);
  EXPECT_EQ(log.Count("Timeout while waiting for logical drive\n"), 1);
  ResetDriveAccessHooks();
}
