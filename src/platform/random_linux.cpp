/*
 * Fills the buffer with getrandom, looping because one call may return fewer bytes than asked, and
 * retrying calls interrupted by a signal.
 */
#include "platform/random.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdint>

#include "platform/last_error.h"

namespace platform {

bool RandomBytes(void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
