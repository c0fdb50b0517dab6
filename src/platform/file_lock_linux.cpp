/*
 * Locks a file for its holder's lifetime by resolving the program path to a host path and keeping
 * the locked descriptor open.
 */
#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "platform/name_lock_linux.h"
#include "platform/resolved_path.h"

namespace platform {

std::unique_ptr<FileLock> FileLock::Take(const char16_t* path) {
  ResolvedPath at;
  if (!path || !at.Find(path)) return nullptr;
  // A read-only open is enough here, so a file this process may not write can still be locked.
  const int fd = LockName(at.path(), O_RDONLY, true);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { close(fd_); }

}  // namespace platform
