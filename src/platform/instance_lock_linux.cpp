#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/last_error.h"
#include "platform/name_lock_linux.h"

namespace platform {

namespace {

std::string RunFolder() {
  const char* v = std::getenv("ZZ_RUN_DIR");
  return v && *v ? std::string(v) : std::string("/run/zizorozav");
}

// The folder exists (made 0700 when missing), is a real folder owned by us, and nobody else may
// write into it.
bool PrivateFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string InstanceLock::FilePath() { return RunFolder() + "/zizorozav.lock"; }

InstanceLock::Result InstanceLock::Acquire(std::unique_ptr<InstanceLock>* lock, unsigned waitMs) {
  lock->reset();
  if (!PrivateFolder(RunFolder())) {
    SetLastErrorFromErrno(errno ? errno : EPERM);
    return Result::Failed;
  }
  const std::string path = FilePath();
  // Asked again and again rather than blocked on: a holder that never lets go must not keep the
  // caller for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  int fd;
  int error = 0;
  for (;;) {
    fd = LockName(path, O_RDWR | O_CREAT, false);
    error = errno;
    if (fd >= 0 || error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd >= 0) {
    lock->reset(new InstanceLock(fd, path));
    return Result::Acquired;
  }
  if (error == EWOULDBLOCK) return Result::HeldElsewhere;
  SetLastErrorFromErrno(error);
  return Result::Failed;
}

InstanceLock::~InstanceLock() {
  unlink(path_.c_str());
  close(fd_);
}

}  // namespace platform
