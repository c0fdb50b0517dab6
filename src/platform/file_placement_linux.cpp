#include "platform/file_placement.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "platform/files.h"
#include "platform/last_error.h"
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

int OpenProgramFolderOf(const char16_t* path, std::string* name) {
  std::string root, below;
  if (!VolumeNamespace::ToVolumeAndPath(path, &root, &below)) {
    errno = ENOENT;
    return -1;
  }
  return OpenFolderWithoutLinks(root, below, name);
}

// Only root may change the entries of a folder like this.
bool RootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Others may add entries to a sticky folder of root's, but neither remove nor rename root's.
bool RootSticky(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0; }

// Removes what a folder holds, by name, never through a link; a folder inside stays (false).
bool EmptyFolder(int folder) {
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (!dir) {
    if (listing >= 0) close(listing);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (unlinkat(folder, name.c_str(), 0) != 0) ok = false;
  }
  closedir(dir);
  return ok;
}

}  // namespace

bool ResolveFolderWithoutForeignLinks(const char16_t* path, std::u16string* resolved, bool* onlyRoot) {
  std::string host;
  if (!VolumeNamespace::ToHostPath(path, &host) || host.empty() || host[0] != '/') return Fail(ENOENT);
  std::deque<std::string> parts;
  auto push = [&parts](const std::string& text, bool front) {
    std::deque<std::string> split;
    size_t start = 0;
    while (start <= text.size()) {
      size_t slash = text.find('/', start);
      if (slash == std::string::npos) slash = text.size();
      if (slash > start) split.push_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    parts.insert(front ? parts.begin() : parts.end(), split.begin(), split.end());
  };
  push(host, false);
  struct stat folder;
  if (lstat("/", &folder) != 0) return Fail(errno);
  std::string current;  // "" is "/"
  bool fixed = RootOnly(folder);
  int links = 0;
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // `current` has no links left in it: its parent is what the name says.
      const size_t slash = current.rfind('/');
      current = slash == std::string::npos ? std::string() : current.substr(0, slash);
      if (lstat(current.empty() ? "/" : current.c_str(), &folder) != 0) return Fail(errno);
      continue;
    }
    const std::string entry = current + "/" + part;
    struct stat st;
    if (lstat(entry.c_str(), &st) != 0) return Fail(errno);
    const bool entryFixed = fixed && (RootOnly(folder) || (RootSticky(folder) && st.st_uid == 0));
    if (S_ISLNK(st.st_mode)) {
      if (!entryFixed || ++links > 40) return Fail(EACCES);
      char target[PATH_MAX];
      const ssize_t n = readlink(entry.c_str(), target, sizeof target);
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return Fail(n < 0 ? errno : ENAMETOOLONG);
      const std::string text(target, static_cast<size_t>(n));
      push(text, true);
      if (text[0] == '/') {
        current.clear();
        if (lstat("/", &folder) != 0) return Fail(errno);
        fixed = RootOnly(folder);
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
    fixed = entryFixed;
    folder = st;
    current = entry;
  }
  *onlyRoot = fixed && RootOnly(folder);
  if (!VolumeNamespace::FromHostPath(current.empty() ? "/" : current, resolved)) return Fail(ENOENT);
  return true;
}

bool MakeFolderOwnedBy(const char16_t* parent, const char16_t* name, uint32_t uid, uint32_t gid,
                       std::u16string* folder) {
  std::u16string within = parent;
  if (within.empty() || within.back() != u'\\') within += u'\\';
  std::string last;
  const int at = OpenProgramFolderOf((within + u"x").c_str(), &last);
  if (at < 0) return Fail(errno);
  std::string ascii;
  for (const char16_t* c = name; *c; ++c) ascii += static_cast<char>(*c);
  int e = 0;
  int made = -1;
  for (int attempt = 0; attempt < 3 && made < 0 && e == 0; ++attempt) {
    if (mkdirat(at, ascii.c_str(), 0700) != 0 && errno != EEXIST) {
      e = errno;
      break;
    }
    made = openat(at, ascii.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (made < 0 || fstat(made, &st) != 0) {
      // A link or a file in its place goes; the folder is made anew.
      if (made >= 0) close(made);
      made = -1;
      if (unlinkat(at, ascii.c_str(), 0) != 0 && errno != EISDIR) e = errno;
      continue;
    }
    if (st.st_uid == uid && st.st_gid == gid && (st.st_mode & 07777) == 0700) break;
    if (st.st_uid != uid || st.st_gid != gid) {
      // Another account's partial is no use to this one: it goes before the folder changes hands.
      if (!EmptyFolder(made) || fchown(made, uid, gid) != 0) e = errno ? errno : EACCES;
    }
    if (e == 0 && fchmod(made, 0700) != 0) e = errno;
    if (e == 0 && (fstat(made, &st) != 0 || st.st_uid != uid || st.st_gid != gid || (st.st_mode & 07777) != 0700))
      e = EOPNOTSUPP;
  }
  if (made >= 0) close(made);
  close(at);
  if (e == 0 && made < 0) e = EACCES;
  if (e != 0) {
    if (e == EOPNOTSUPP || e == EPERM) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    return Fail(e);
  }
  *folder = within + name + u"\\";
  return true;
}

std::unique_ptr<HeldDownload> HeldDownload::Take(const char16_t* path) {
  std::string name;
  const int folder = OpenProgramFolderOf(path, &name);
  if (folder < 0) {
    Fail(errno);
    return nullptr;
  }
  const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  int e = fd < 0 ? errno : 0;
  if (e == 0 && fstat(fd, &st) != 0) e = errno;
  if (e == 0 && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) e = EACCES;
  if (e == 0 && geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && fchown(fd, 0, 0) != 0) e = errno;
  if (e == 0 && fchmod(fd, 0644) != 0) e = errno;
  if (e == 0) fcntl(fd, F_SETFL, O_RDONLY);
  if (e != 0) {
    if (fd >= 0) close(fd);
    close(folder);
    Fail(e);
    return nullptr;
  }
  std::unique_ptr<HeldDownload> held(new HeldDownload());
  held->file_.reset(new File(fd));
  held->folder_ = folder;
  held->name_ = name;
  return held;
}

HeldDownload::~HeldDownload() {
  if (folder_ >= 0) close(folder_);
}

bool HeldDownload::Place(const char16_t* to) {
  std::string name;
  const int folder = OpenProgramFolderOf(to, &name);
  if (folder < 0) return Fail(errno);
  struct stat held, there;
  int e = 0;
  if (fstat(file_->fd_, &held) != 0)
    e = errno;
  else if (fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode))
    e = EACCES;
  else if (renameat(folder_, name_.c_str(), folder, name.c_str()) != 0)
    e = errno;
  else if (fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != held.st_dev ||
           there.st_ino != held.st_ino) {
    // Another file took the name after the file was checked: it is not what was checked.
    renameat(folder, name.c_str(), folder_, name_.c_str());
    e = EACCES;
  }
  if (e != 0) {
    close(folder);
    return Fail(e);
  }
  close(folder_);
  folder_ = folder;
  name_ = name;
  return true;
}

}  // namespace platform
