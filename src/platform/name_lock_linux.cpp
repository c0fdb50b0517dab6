/*
 * Opens a file by name and holds an exclusive flock on it, opening again until the locked
 * descriptor is still the file the name points to.
 */
#include "platform/name_lock_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int LockName(const std::string& hostPath, int flags, bool wait) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    // O_NONBLOCK keeps open from blocking on a FIFO; it is cleared once the lock is kept.
    const int fd = open(hostPath.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat held;
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      close(fd);
      errno = EACCES;
      return -1;
    }
    int locked;
    while ((locked = flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    struct stat named;
    // Device and inode must match, so a file renamed over or removed while waiting is released and
    // the name opened again.
    if (fstat(fd, &held) == 0 && lstat(hostPath.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    close(fd);
  }
  errno = EBUSY;  // the name keeps changing under us
  return -1;
}

}  // namespace platform
