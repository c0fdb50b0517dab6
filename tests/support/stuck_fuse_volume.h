#pragma once
// An NTFS volume (ntfs-3g over a loop device) whose driver a test stops (SIGSTOP), as a hung disk or
// a gone network server behaves: every call on it then waits for ever. The mount lives where nothing
// else can see it (a private mount namespace); calls that may meet it run in a throwaway child that
// joins that namespace, with a deadline; and a watchdog process that outlives the test kills the
// driver and whatever lives in the namespace, detaches the test's loop devices and removes its files,
// whatever becomes of the test.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/disk_image_support.h"

namespace testsupport {

struct CallResult {
  bool ended = false;  // within its deadline
  std::string output;
  double seconds = 0;
};

class StuckFuseVolume {
 public:
  // The driver is killed this long after it was stopped, whatever happens to the test.
  static constexpr int kWatchdogSeconds = 50;

  // `dir`: the test's own folder (the watchdog removes it once the test process has ended).
  explicit StuckFuseVolume(const std::string& dir) : dir_(dir) {}
  // Ends everything in the namespace and reaps it, then the loop devices go.
  ~StuckFuseVolume() { Finish(); }
  StuckFuseVolume(const StuckFuseVolume&) = delete;
  StuckFuseVolume& operator=(const StuckFuseVolume&) = delete;

  // Makes the volume (labelled STUCK, one MBR partition of a 64 MiB image) and mounts it at mount()
  // in a namespace of its own, then runs the shell commands `inside` there ($MNT is the mount point,
  // $DIR the test's folder). Fails the test (fatally) when it cannot.
  void Start(const std::string& inside = "");
  // Starts the watchdog (which kills the driver after `watchdogSeconds`), stops the driver and checks
  // that a look-up on the volume now waits. Fails the test (fatally) when it cannot.
  void StopDriver(int watchdogSeconds = kWatchdogSeconds);
  // Runs `call` in a child that joined the namespace and waits for its output until `deadline`
  // seconds have passed. With `exitNormally` the child ends through exit(), static destructors and
  // all, which must not wait for anything left stuck.
  CallResult CallInNamespace(const std::function<std::string()>& call, int deadline, bool exitNormally = false);
  // A program run from a shell joins the namespace through this prefix.
  std::string EnterPrefix() const;

  // Loop devices over the test's files that are not the volume's: left alone by the clean-up.
  void KeepLoopDevice(const std::string& device) { kept_.insert(device); }
  // The clean-up, early (the destructor does it otherwise); prints the namespace's and the calls'
  // logs when the test failed.
  void Finish();

  const std::string& mount() const { return mount_; }
  const std::string& wholeDevice() const { return whole_->device(); }
  const std::string& partitionDevice() const { return part_->device(); }
  pid_t driver() const { return driver_; }
  pid_t namespaceRoot() const { return nsRoot_; }

 private:
  void KillNamespace();

  std::string dir_;
  std::string image_, mount_, namespace_;
  std::unique_ptr<LoopDevice> whole_, part_;
  std::set<std::string> kept_;
  pid_t nsRoot_ = -1, driver_ = -1, watchdog_ = -1;
  int namespaceFd_ = -1;  // holds the namespace until the driver has ended
  std::vector<pid_t> children_;
  bool finished_ = false;
};

// Whether a process that is not our child has ended (gone, or a zombie).
bool ProcessEnded(pid_t pid);
// The mount namespace of a process, as its /proc link reads ("mnt:[4026531840]").
std::string MountNamespaceOf(pid_t pid);

}  // namespace testsupport
