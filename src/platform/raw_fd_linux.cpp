/*
 * Wraps POSIX descriptor calls for the raw byte interface; each open, read and write is retried
 * while it fails with EINTR.
 */
#include "platform/raw_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/resolved_path.h"

namespace platform {

int RawFdFromHandle(RawHandle handle) {
  // A value outside int's range cannot be a descriptor; F_GETFD then checks that the number is
  // open, failing with fcntl's EBADF otherwise.
  if (handle < 0 || handle > 0x7fffffff) {
    errno = EBADF;
    return -1;
  }
  int fd = static_cast<int>(handle);
  if (fcntl(fd, F_GETFD) == -1) return -1;
  return fd;
}

int RawFdOpenRead(const char16_t* programPath) {
  ResolvedPath at;
  if (!programPath || !*programPath || !at.Find(programPath)) {
    errno = ENOENT;
    return -1;
  }
  int fd;
  do {
    // OpenFile accepts only a regular file and never waits on a FIFO.
    fd = at.OpenFile(O_RDONLY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int RawFdRead(int fd, void* buffer, unsigned count) {
  ssize_t n;
  do {
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int RawFdWrite(int fd, const void* data, unsigned count) {
  ssize_t n;
  do {
    n = write(fd, data, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

bool RawFdSkip(int fd, std::int64_t count) {
  return lseek(fd, static_cast<off_t>(count), SEEK_CUR) != static_cast<off_t>(-1);
}

void RawFdClose(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace platform
