#pragma once
// Locks on files that are replaced by renaming a new file over their name. Internal to the Linux
// layer.
#include <string>

namespace platform {

// Opens `hostPath` (open(2)'s `flags`, never following a last link, never waiting on a FIFO) and
// takes an exclusive flock on it, waiting for it when `wait` is set. The lock is only kept when the
// name still points to the locked file afterwards; a file renamed over or removed meanwhile is let
// go and the name opened again. The locked descriptor, or -1 with errno set (EWOULDBLOCK: held by
// another, without `wait`; EACCES: not a regular file).
int LockName(const std::string& hostPath, int flags, bool wait);

}  // namespace platform
