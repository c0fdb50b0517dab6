#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/last_error.h"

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

InstanceLock::Result InstanceLock::Acquire(std::unique_ptr<InstanceLock>* lock) {
  lock->reset();
  if (!PrivateFolder(RunFolder())) {
    SetLastErrorFromErrno(errno ? errno : EPERM);
    return Result::Failed;
  }
  const std::string path = FilePath();
  // A file removed by an instance that was ending between our open and our lock is not the lock any
  // more: open again until the locked file is the one the name points to.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      SetLastErrorFromErrno(errno);
      return Result::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      close(fd);
      if (e == EWOULDBLOCK) return Result::HeldElsewhere;
      SetLastErrorFromErrno(e);
      return Result::Failed;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      lock->reset(new InstanceLock(fd, path));
      return Result::Acquired;
    }
    close(fd);
  }
  return Result::Failed;
}

InstanceLock::~InstanceLock() {
  unlink(path_.c_str());
  close(fd_);
}

}  // namespace platform
