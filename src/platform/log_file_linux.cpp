#include "platform/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/last_error.h"

namespace platform {

LogFile::~LogFile() { Close(); }

bool LogFile::Create(const std::string& hostPath) {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ >= 0) ::close(fd_);
  // O_NOFOLLOW refuses a link planted at the log's place; the size is cut only once the opened
  // file is known to be a regular file (a FIFO or device is left alone).
  fd_ = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd_ < 0) {
    SetLastErrorFromErrno(errno == ELOOP ? EACCES : errno);
    return false;
  }
  struct stat st {};
  int error = 0;
  if (::fstat(fd_, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = EACCES;
  else if (::ftruncate(fd_, 0) != 0)
    error = errno;
  if (error != 0) {
    SetLastErrorFromErrno(error);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

bool LogFile::IsOpen() const {
  std::lock_guard<std::mutex> hold(lock_);
  return fd_ >= 0;
}

bool LogFile::Write(const char* data, size_t size) {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ < 0) return false;
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void LogFile::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
