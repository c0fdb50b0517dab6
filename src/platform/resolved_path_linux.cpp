/*
 * Maps program paths to host entries so that nothing on a volume is reached outside the volume's
 * folder. Find keeps descriptors of the volume folder and of the entry's parent opened beneath it.
 * Open, OpenFile and Stat then go through openat2 confined to that folder, or through a walk that
 * follows no link where openat2 is missing; off a volume, plain host calls take the path.
 */
#include "platform/resolved_path.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "platform/volume_namespace.h"

namespace platform {

namespace {

// Kernels without openat2 (before 5.6): one part at a time, no link followed at all.
int WalkBeneath(int root, const std::string& below, int flags, mode_t mode) {
  // Works on a duplicate, so each step may close the folder it leaves without closing the caller's
  // root.
  int folder = fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return -1;
  size_t start = 0;
  for (;;) {
    const size_t slash = below.find('/', start);
    const std::string part = below.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    // An empty last part opens the folder reached so far: "a/b/" walks "a", then "b", then ".".
    const int next = last ? openat(folder, part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                          : openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    close(folder);
    errno = e;
    if (next < 0 || last) return next;
    folder = next;
    start = slash + 1;
  }
}

}  // namespace

int OpenBeneath(int root, const std::string& below, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // In-root resolution treats root as "/" for absolute links and "..", and magic links are
  // refused.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const char* path = below.empty() ? "." : below.c_str();
  long fd;
  // EAGAIN: a rename or mount elsewhere raced the lookup; it is looked up again.
  for (int attempt = 0;; ++attempt) {
    fd = syscall(SYS_openat2, root, path, &how, sizeof how);
    // EINTR is retried without limit; EAGAIN gets 17 calls in all before its error is returned.
    if (fd >= 0 || (errno != EINTR && (errno != EAGAIN || attempt >= 16))) break;
  }
  if (fd < 0 && errno == ENOSYS) return WalkBeneath(root, below, flags, mode);
  return static_cast<int>(fd);
}

ResolvedPath::~ResolvedPath() {
  if (folder_ >= 0) close(folder_);
  if (root_ >= 0) close(root_);
}

bool ResolvedPath::Find(const char16_t* programPath) {
  std::string root;
  if (!VolumeNamespace::ToVolumeAndPath(programPath, &root, &below_)) return false;
  // No volume folder, or the host root: the host path is used as is, no descriptor is kept and
  // onVolume stays false.
  if (root.empty() || root == "/") {
    path_ = root.empty() ? (below_.empty() ? "." : below_) : "/" + below_;
    return true;
  }
  root_ = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_ < 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : WindowsErrorFromErrno(errno));
    return false;
  }
  // "a/b/c" splits into parent "a/b" and name "c"; "c" has an empty parent, which is the volume
  // folder itself.
  const size_t slash = below_.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : below_.substr(0, slash);
  const std::string name = below_.empty() ? "." : below_.substr(slash == std::string::npos ? 0 : slash + 1);
  folder_ = OpenBeneath(root_, parent, O_PATH | O_DIRECTORY, 0);
  if (folder_ < 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : WindowsErrorFromErrno(errno));
    return false;
  }
  // The /proc/self/fd link names the parent found beneath the volume, so path_ is valid only while
  // folder_ stays open.
  path_ = "/proc/self/fd/" + std::to_string(folder_) + "/" + name;
  return true;
}

int ResolvedPath::Open(int flags, mode_t mode) const {
  if (root_ < 0) return open(path_.c_str(), flags | O_CLOEXEC, mode);
  return OpenBeneath(root_, below_, flags, mode);
}

int ResolvedPath::OpenFile(int flags, mode_t mode) const {
  // Never waits, on a volume or not: a FIFO or device put where a file was seen is refused.
  const int fd = Open(flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return -1;
  struct stat st;
  int e = 0;
  if (fstat(fd, &st) != 0)
    e = errno;
  else if (S_ISDIR(st.st_mode))
    e = EISDIR;
  else if (!S_ISREG(st.st_mode))
    e = EACCES;
  else if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    e = errno;
  if (e == 0) return fd;
  close(fd);
  errno = e;
  return -1;
}

bool ResolvedPath::Stat(struct stat* st) const {
  if (root_ < 0) return stat(path_.c_str(), st) == 0;
  // O_PATH opens without reading, and reaches the entry by the same confined lookup as Open.
  const int fd = Open(O_PATH);
  if (fd < 0) return false;
  const bool ok = fstat(fd, st) == 0;
  const int e = errno;
  close(fd);
  errno = e;
  return ok;
}

}  // namespace platform
