#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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

InstanceLock::Result InstanceLock::Acquire(std::unique_ptr<InstanceLock>* lock, bool wait) {
  lock->reset();
  if (!PrivateFolder(RunFolder())) {
    SetLastErrorFromErrno(errno ? errno : EPERM);
    return Result::Failed;
  }
  const std::string path = FilePath();
  const int fd = LockName(path, O_RDWR | O_CREAT, wait);
  if (fd >= 0) {
    lock->reset(new InstanceLock(fd, path));
    return Result::Acquired;
  }
  if (errno == EWOULDBLOCK) return Result::HeldElsewhere;
  SetLastErrorFromErrno(errno);
  return Result::Failed;
}

InstanceLock::~InstanceLock() {
  unlink(path_.c_str());
  close(fd_);
}

}  // namespace platform
