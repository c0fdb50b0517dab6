#pragma once
// Bounds for the tests' user-space mounts (fusefat, ntfs-3g). A driver that stops answering holds
// every call on its mount, and with it the test and the run, for ever: the watch fails the test
// instead, naming driver, step and the calls that wait, and frees them by killing the driver.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Watches the user-space mounts at `place` (or anywhere below it; "/" for every one of this mount
// namespace, where a test's program makes its own) from a thread that never touches them. A step that runs past its
// bound gets its driver killed (SIGKILL frees every waiting call) and its mounts detached, and again after each
// further bound while the step lasts; the test then fails with why.
class FuseWatch {
 public:
  FuseWatch(std::string place, bool below);
  ~FuseWatch();  // reports a failure that Finish() did not
  FuseWatch(const FuseWatch&) = delete;
  FuseWatch& operator=(const FuseWatch&) = delete;

  // Starts a step, ending the one before.
  void Begin(const std::string& step, int seconds);
  // Ends the step; adds the failure to the test once.
  void Finish();
  // Why a step ran past its bound; empty while none did.
  std::string failure() const;

 private:
  void Watch();
  void GiveUp(const std::string& step, int seconds, bool again);

  const std::string place_;
  const bool below_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string step_;
  int seconds_ = 0;
  unsigned generation_ = 0;
  unsigned gaveUp_ = ~0u;  // the generation of the step last given up
  bool stopping_ = false;
  bool reported_ = false;
  std::string failure_;
  std::thread thread_;
};

// Every user-space mount of a test, the program's included, bounded from its start to its end: a
// driver that stops answering fails the test instead of holding the run.
class TestMountsWatch : public FuseWatch {
 public:
  explicit TestMountsWatch(int seconds = 600) : FuseWatch("/", true) { Begin("work", seconds); }
};

// The user-space drivers serving mounts at `place` (or below it): processes with the FUSE device
// open whose arguments name the place. Only those in this mount namespace unless `anyNamespace`.
std::vector<pid_t> FuseDriversAt(const std::string& place, bool below, bool anyNamespace = false);

// SIGKILLs a user-space driver (every call waiting on it is freed) and waits a while for it to end.
void KillDriver(pid_t pid);

// Starts a process of its own, in its own session, that outlives the caller and SIGKILLs `pid`
// after `seconds` unless it ended before; for a test that stops a driver. False when it cannot.
bool KillLaterWhateverHappens(pid_t pid, int seconds);

}  // namespace testsupport
