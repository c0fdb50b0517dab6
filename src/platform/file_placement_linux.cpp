#include "platform/file_placement.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/last_error.h"
#include "platform/random.h"
#include "platform/resolved_path.h"
#include "platform/volume_namespace.h"

namespace platform {

namespace {

bool Fail(int e) {
  SetLastErrorFromErrno(e);
  return false;
}

// The folder that holds `below` beneath `root`, opened one part at a time without following any
// link; its last part goes to `name`. -1 with errno set (EACCES for a link on the way).
int OpenFolderWithoutLinks(const std::string& root, const std::string& below, std::string* name) {
  int folder = open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (folder >= 0) {
    const size_t slash = below.find('/', start);
    const std::string part = below.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      *name = part;
      if (part.empty() || part == "." || part == "..") break;
      return folder;
    }
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    struct stat st;
    int e = 0;
    if (part == "..")
      e = EACCES;
    else if (fstatat(folder, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      e = errno;
    else if (S_ISLNK(st.st_mode))
      e = EACCES;
    else if (!S_ISDIR(st.st_mode))
      e = ENOTDIR;
    const int next = e != 0 ? -1 : openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && e == 0) e = errno;
    close(folder);
    errno = e;
    folder = next;
  }
  if (folder >= 0) {
    close(folder);
    errno = EINVAL;
  }
  return -1;
}

// Copies the whole of `in` to `out`; false with errno set.
bool CopyAll(int in, int out) {
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      char buffer[1 << 16];
      n = read(in, buffer, sizeof buffer);
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
        if (w < 0) return false;
        done += w;
      }
    }
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string FreshName(const std::string& name) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
  unsigned char random[8] = {};
  RandomBytes(random, sizeof random);
  std::string fresh = name + ".~";
  for (unsigned char r : random) fresh += letters[r % 26];
  return fresh;
}

}  // namespace

bool PlaceFileWithoutLinks(const char16_t* from, const char16_t* to) {
  ResolvedPath source;
  std::string root, below, name;
  if (!source.Find(from) || !VolumeNamespace::ToVolumeAndPath(to, &root, &below)) return false;
  const int folder = OpenFolderWithoutLinks(root, below, &name);
  if (folder < 0) return Fail(errno);
  bool ok = false;
  int e = 0;
  struct stat st;
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    e = EACCES;
  } else if (renameat(AT_FDCWD, source.path().c_str(), folder, name.c_str()) == 0) {
    ok = true;
  } else if ((e = errno) == EXDEV) {
    const int in = source.OpenFile(O_RDONLY | O_NOFOLLOW);
    const std::string fresh = FreshName(name);
    const int out =
        in < 0 ? -1 : openat(folder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    e = in < 0 || out < 0 ? errno : 0;
    if (out >= 0) {
      if (!CopyAll(in, out) || fsync(out) != 0) e = errno;
      if (close(out) != 0 && e == 0) e = errno;
      if (e == 0 && renameat(folder, fresh.c_str(), folder, name.c_str()) != 0) e = errno;
      if (e != 0) unlinkat(folder, fresh.c_str(), 0);
    }
    if (in >= 0) close(in);
    ok = e == 0;
    if (ok) unlink(source.path().c_str());
  }
  close(folder);
  return ok || Fail(e);
}

}  // namespace platform
