// The open-and-lock retry rules of OpenDriveHandle on an injected clock and device: no sleeping.
#include "disk/drive_access.h"

#include <gtest/gtest.h>

#include "base/error_status.h"
#include "disk/holder_search.h"
#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/volume_namespace.h"
#include "support/log_capture.h"
#include "support/test_support.h"

using testsupport::LogCapture;

namespace {

// A device that refuses to open `failures` times with `error`, then opens; whose lock succeeds after
// `lockFailures` attempts (never when negative).
struct Scenario {
  // Open calls numbered 1 through `failures` fail, and the call after that succeeds, so 0 means
  // the first open works.
  int failures = 0;
  // Last-error code set on each refused open; the tests show a sharing violation keeps retrying,
  // access denied stops after 150 opens and any other code ends the attempt at once.
  uint32_t error = ERROR_SHARING_VIOLATION;
  int lockFailures = 0;
  // Value the holder-search hook returns; the LockOutcomes cases show which values let a handle
  // that could not be locked be kept.
  uint8_t holders = 0;
  // Answer of the isMounted hook, which only changes the outcome for the writable cases in
  // LockOutcomes.
  bool mounted = false;
  // The lock call with this number sets ErrorStatus to a failed value; -1 never matches because
  // the first counted call is number 1.
  int negativeStatusAfterLocks = -1;

  // Observed.
  uint64_t clock = 1000;
  int opens = 0;
  // Counts opens made with the share flag, adding the bool as 0 or 1.
  int sharedOpens = 0;
  int locks = 0;
  int sleeps = 0;
  int searches = 0;

  // The lambdas capture this, so the Scenario must outlive every OpenDriveHandle call that uses
  // them; TearDown removes the hooks afterwards.
  void Install() {
    DriveAccessHooks h;
    h.now = [this] { return clock; };
    h.sleep = [this](uint32_t ms) {
      ++sleeps;
      clock += ms;
    };
    // The first `failures` calls fail with `error` as last error; later calls return a 1 MiB
    // callback drive.
    h.open = [this](const std::string&, bool, bool share) -> DriveHandle {
      ++opens;
      sharedOpens += share;
      if (opens <= failures) {
        platform::SetLastError(error);
        return InvalidDriveHandle();
      }
      platform::DriveCallbacks cb;
      cb.size = 1 << 20;
      return platform::OpenCallbackDrive(cb);
    };
    h.lock = [this](DriveHandle) {
      ++locks;
      // The status is set before the outcome is chosen, so with lockFailures negative this same
      // call still fails.
      if (locks == negativeStatusAfterLocks) ErrorStatus = 0xC0030005;
      // With lockFailures 2, calls 1 and 2 fail and call 3 succeeds, which is the 3 locks expected
      // in LockOutcomes.
      if (lockFailures < 0 || locks <= lockFailures) {
        platform::SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
      return true;
    };
    h.searchHolders = [this](const char16_t*, uint32_t timeout) {
      // Each holder search must ask for a 10000 ms timeout; any other value fails the test from
      // inside the hook.
      EXPECT_EQ(timeout, 10000u);
      ++searches;
      return holders;
    };
    h.isMounted = [this](const std::string&) { return mounted; };
    SetDriveAccessHooks(h);
  }
};

class DriveAccessTest : public ::testing::Test {
 protected:
  // ErrorStatus is global and some tests change it, so each test starts and ends with 0.
  void SetUp() override { ErrorStatus = 0; }
  void TearDown() override {
    // Removes hooks whose lambdas point at a Scenario that no longer exists.
    ResetDriveAccessHooks();
    ErrorStatus = 0;
  }
  static constexpr const char16_t* kPath = u"\\\\?\\GLOBALROOT/dev/zz-test";
};

}  // namespace

TEST_F(DriveAccessTest, SharingViolationsWaitThenRetryWithWriteSharing) {
  Scenario s;
  // Sixty refused opens give 61 open calls with one sleep between each pair, and the injected
  // clock advances by each sleep's length, so the whole wait runs without real time passing.
  s.failures = 60;
  s.Install();
  LogCapture log;
  DriveHandle h = OpenDriveHandle(kPath, false, true, false);
  ASSERT_TRUE(platform::IsValidDrive(h));
  platform::CloseDrive(h);
  EXPECT_EQ(s.opens, 61);
  EXPECT_EQ(s.sleeps, 60);
  // Opens 53 to 61 carry the share flag: after 52 refused exclusive opens the function switches to
  // write sharing, and 61 - 52 = 9.
  EXPECT_EQ(s.sharedOpens, 61 - 52);  // after the 52nd failure
  // One holder search during the wait, alongside the single "Waiting for access" line.
  EXPECT_EQ(s.searches, 1);
  EXPECT_EQ(log.Count("Waiting for access on \\\\?\\GLOBALROOT/dev/zz-test [/dev/zz-test]...\n"), 1);
  EXPECT_EQ(log.Count("Warning: Could not obtain exclusive rights. Retrying with write sharing enabled...\n"), 1);
  EXPECT_EQ(log.Count("Opened \\\\?\\GLOBALROOT/dev/zz-test for shared write access\n"), 1);
}

TEST_F(DriveAccessTest, OpenFailures) {
  struct Case {
    const char* what;
    int failures;
    uint32_t error;
    int opens, sleeps;
  };
  // Both cases never succeed; access denied is retried until 150 opens with a sleep between each
  // pair (149), while file-not-found ends after the first open.
  const Case cases[] = {
      {"access denied 150 times", 1000, ERROR_ACCESS_DENIED, 150, 149},
      {"another error at once", 1000, ERROR_FILE_NOT_FOUND, 1, 0},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.failures = c.failures;
    s.error = c.error;
    s.Install();
    LogCapture log;
    EXPECT_EQ(OpenDriveHandle(kPath, false, false, true), InvalidDriveHandle()) << c.what;
    EXPECT_EQ(s.opens, c.opens) << c.what;
    EXPECT_EQ(s.sleeps, c.sleeps) << c.what;
    // The prefix is followed by the error's text, so only the prefix is counted.
    EXPECT_EQ(log.Count("Could not open \\\\?\\GLOBALROOT/dev/zz-test: "), 1) << c.what;
  }
}

TEST_F(DriveAccessTest, PathsWithoutTheLeadingBackslashesAreRefusedSilently) {
  Scenario s;
  s.Install();
  LogCapture log;
  // Refused before the open hook is ever called and without writing any log line.
  EXPECT_EQ(OpenDriveHandle(u"C:\\x", false, false, true), InvalidDriveHandle());
  EXPECT_EQ(OpenDriveHandle(u"\\\\.", false, false, true), InvalidDriveHandle());
  EXPECT_EQ(s.opens, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DriveAccessTest, LockOutcomes) {
  struct Case {
    const char* what;
    int lockFailures;
    uint8_t holders;
    bool write, mounted;
    bool opened;
    int locks;
  };
  // An unlocked handle is retried every 100 ms for 15 s, 151 lock calls in all; one holder search
  // then decides whether the handle is kept, and a writable handle on a mounted volume is dropped
  // even when only readers hold it.
  const Case cases[] = {
      {"locked on the third try", 2, 0, true, false, true, 3},
      {"never locked, read-only holders", -1, 0x81, false, false, true, 151},
      {"never locked, a writing holder", -1, 0x83, false, false, false, 151},
      {"never locked, nobody found", -1, 0, false, false, false, 151},
      {"readers only, but writable on a mounted volume", -1, 0x81, true, true, false, 151},
      {"readers only, writable and unmounted", -1, 0x81, true, false, true, 151},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.lockFailures = c.lockFailures;
    s.holders = c.holders;
    s.mounted = c.mounted;
    s.Install();
    LogCapture log;
    DriveHandle h = OpenDriveHandle(kPath, true, c.write, true);
    EXPECT_EQ(platform::IsValidDrive(h), c.opened) << c.what;
    platform::CloseDrive(h);
    EXPECT_EQ(s.locks, c.locks) << c.what;  // every 100 ms for 15 s
    // A search happens only when the lock never succeeded.
    EXPECT_EQ(s.searches, c.lockFailures < 0 ? 1 : 0) << c.what;
    EXPECT_EQ(log.Count("Could not lock access to "), c.lockFailures < 0 ? 1 : 0) << c.what;
    // Logged once whether or not the lock succeeded.
    EXPECT_EQ(log.Count("I/O boundary checks disabled\n"), 1) << c.what;
  }
}

TEST_F(DriveAccessTest, NegativeStatusEndsTheLockWait) {
  Scenario s;
  s.lockFailures = -1;
  s.holders = 0x81;
  // A failed status set during the fifth lock ends the wait at once, 5 calls instead of 151, and
  // the handle is refused even though this holder value keeps it in LockOutcomes.
  s.negativeStatusAfterLocks = 5;
  s.Install();
  DriveHandle h = OpenDriveHandle(kPath, true, false, true);
  EXPECT_EQ(h, InvalidDriveHandle());
  EXPECT_EQ(s.locks, 5);
  EXPECT_EQ(s.searches, 0);  // no search once the job has failed
}

TEST(SizeText, SizesAndSpeeds) {
  struct SizeCase {
    uint64_t size;
    bool decimals;
    const char16_t* text;
  };
  // Without decimals the size is truncated to a whole unit: 1.5 GiB prints as 1 GB and 512 KiB as
  // 0 MB, and one byte under 1 TiB stays at 1023 GB; with decimals the text is right-aligned with
  // leading spaces.
  const SizeCase sizes[] = {
      {1536ull << 20, false, u"1 GB"}, {1536ull << 20, true, u"      1.50 GB"}, {512 << 10, false, u"0 MB"},
      {3ull << 40, false, u"3 TB"},    {15ull << 30, false, u"15 GB"},          {(1ull << 40) - 1, false, u"1023 GB"},
  };
  for (const auto& c : sizes) {
    WideString w;
    FormatSizeText(&w, c.decimals, c.size);
    EXPECT_TRUE(w == c.text) << c.size;
  }
  // 1000 stays in B/s while 1536 = 1.5 × 1024 shows as 1.50 KB/s, so the units step by 1024.
  const std::pair<uint32_t, const char16_t*> speeds[] = {
      {1536, u"1.50 KB/s"}, {1000, u"1000 B/s"}, {3u << 20, u"3.00 MB/s"}, {1u << 30, u"1.00 GB/s"}};
  for (const auto& [bps, text] : speeds) {
    WideString w;
    FormatSpeedText(&w, bps);
    EXPECT_TRUE(w == text) << bps;
  }
}

TEST(DriveLetters, FirstUnusedLetter) {
  testsupport::TempDir dir;
  // An empty mount table means no host mounts take a letter, so with C: taken D is the first free
  // one.
  testsupport::WriteFileBytes(dir / "mountinfo", "");
  platform::SetMountTablePath(dir / "mountinfo");
  platform::ResetDriveLetters();  // C: is the host's root
  EXPECT_EQ(GetUnusedDriveLetter(), u'D');
  // Letters mapped by others to plain folders are in use too.
  platform::VolumeNamespace::SetMountPoint(u'D', dir.path());
  // With D and F mapped, E is the lowest free letter.
  platform::VolumeNamespace::SetMountPoint(u'F', dir.path());
  EXPECT_EQ(GetUnusedDriveLetter(), u'E');
  platform::ResetDriveLetters();
  platform::ResetMountTablePath();
}
