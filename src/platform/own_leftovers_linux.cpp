#include "platform/own_leftovers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "platform/resolved_path.h"
#include "platform/windows_errors.h"

namespace platform {

namespace {

bool AsciiName(const std::u16string& name, std::string* out) {
  out->clear();
  for (char16_t c : name) {
    if (c == 0 || c > 0x7E || c == u'/') return false;
    out->push_back(static_cast<char>(c));
  }
  return !out->empty();
}

}  // namespace

std::unique_ptr<OwnFolderHold> OwnFolderHold::Take(const char16_t* path) {
  ResolvedPath at;
  if (!path || !at.Find(path)) return nullptr;
  const int fd = at.Open(O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // A remover holds the same lock while it empties and removes a folder: once the lock is ours, a
  // folder that is still linked stays ours.
  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  struct stat st;
  if (rc != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
    close(fd);
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  return std::unique_ptr<OwnFolderHold>(new OwnFolderHold(fd));
}

OwnFolderHold::~OwnFolderHold() { close(fd_); }

bool RemoveOwnPrivateFolder(const char16_t* path, const std::vector<std::u16string>& names) {
  std::vector<std::string> allowed;
  for (const std::u16string& name : names) {
    std::string ascii;
    if (AsciiName(name, &ascii)) allowed.push_back(ascii);
  }
  ResolvedPath at;
  if (!path || !at.Find(path)) return false;
  const int fd = at.Open(O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // A running program holds its folder; the lock, kept until the folder is gone, also keeps a
  // program that is just taking it from working in a folder removed under it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  // Every entry must be one of the names before any goes.
  std::vector<std::string> entries;
  const int listFd = dup(fd);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) close(listFd);
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  bool ours = true;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool known = false;
    for (const std::string& a : allowed) known = known || a == name;
    // Only files this user wrote: a folder or a link of such a name is not the program's.
    struct stat entry;
    ours = ours && known && fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode) &&
           entry.st_uid == geteuid();
    entries.push_back(name);
  }
  closedir(dir);
  if (!ours || entries.empty()) {
    close(fd);
    SetLastError(ERROR_DIR_NOT_EMPTY);
    return false;
  }
  bool ok = true;
  for (const std::string& name : entries) ok = unlinkat(fd, name.c_str(), 0) == 0 && ok;
  ok = ok && rmdir(at.path().c_str()) == 0;
  const int error = errno;
  close(fd);  // only now, so that the lock covers the removal
  if (!ok) {
    SetLastErrorFromErrno(error);
    return false;
  }
  return true;
}

bool RemoveOwnFile(const char16_t* path) {
  ResolvedPath at;
  if (!path || !at.Find(path)) return false;
  struct stat st;
  if (lstat(at.path().c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (unlink(at.path().c_str()) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace platform
