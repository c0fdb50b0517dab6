#pragma once
// The program's single-instance lock: a file locked for the whole run in a folder only the
// program's user (root) can write, so no other account can take the name first. Both builds use
// the same file. The system drops the lock when the process ends, however it ends.
#include <memory>
#include <string>

namespace platform {

class InstanceLock {
 public:
  enum class Result { Acquired, HeldElsewhere, Failed };

  // Takes the lock. HeldElsewhere when another running instance holds it, after waiting up to
  // `waitMs` for it to let go; Failed when the folder or the file cannot be had safely (then `lock`
  // stays null).
  static Result Acquire(std::unique_ptr<InstanceLock>* lock, unsigned waitMs = 0);
  // Lets go of the lock and removes the file.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The lock file: "zizorozav.lock" in ZZ_RUN_DIR when set, else in /run/zizorozav.
  static std::string FilePath();

 private:
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace platform
