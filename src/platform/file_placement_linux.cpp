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
#include "platform/text_encoding.h"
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

// Whether a folder holds nothing; false also when it cannot be listed.
bool IsEmptyFolder(int folder) {
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (!dir) {
    if (listing >= 0) close(listing);
    return false;
  }
  bool empty = true;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(dir);
  return empty;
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

namespace {

// The host form of a single name the program chose; false for anything that is not one name.
bool HostName(const char16_t* name, std::string* host) {
  if (!name || !*name) return false;
  for (const char16_t* c = name; *c; ++c)
    if (*c == u'/' || *c == u'\\') return false;
  std::u16string text(name);
  if (text == u"." || text == u"..") return false;
  return Utf16ToMultiByte(kCodePageUtf8, text.data(), text.size(), host) && !host->empty();
}

bool BadName() {
  SetLastError(ERROR_INVALID_NAME);
  return false;
}

}  // namespace

std::unique_ptr<HeldFolder> HeldFolder::Open(const char16_t* path) {
  std::u16string folder = path ? path : u"";
  if (folder.empty() || folder.back() != u'\\') folder += u'\\';
  std::string last;
  const int parent = OpenProgramFolderOf((folder + u"x").c_str(), &last);
  if (parent < 0) {
    Fail(errno);
    return nullptr;
  }
  // O_PATH alone would not list the folder, which an emptied partial folder needs.
  const int fd = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int e = errno;
  close(parent);
  if (fd < 0) {
    Fail(e);
    return nullptr;
  }
  return std::unique_ptr<HeldFolder>(new HeldFolder(fd, folder));
}

HeldFolder::~HeldFolder() { close(fd_); }

std::unique_ptr<HeldFolder> HeldFolder::MakeFolderOwnedBy(const char16_t* name, uint32_t uid, uint32_t gid) const {
  std::string host;
  if (!HostName(name, &host)) {
    BadName();
    return nullptr;
  }
  auto owned = [uid, gid](const struct stat& st) { return st.st_uid == uid && st.st_gid == gid; };
  auto exact = [&owned](const struct stat& st) { return owned(st) && (st.st_mode & 07777) == 0700; };
  int e = 0;
  int made = -1;
  for (int attempt = 0; attempt < 3 && made < 0 && e == 0; ++attempt) {
    if (mkdirat(fd_, host.c_str(), 0700) != 0 && errno != EEXIST) {
      e = errno;
      break;
    }
    made = openat(fd_, host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (made < 0 || fstat(made, &st) != 0) {
      // A link or a file in its place goes; the folder is made anew.
      if (made >= 0) close(made);
      made = -1;
      if (unlinkat(fd_, host.c_str(), 0) != 0 && errno != EISDIR) e = errno;
      continue;
    }
    if (exact(st)) break;
    const bool foreign = !owned(st);
    // A folder of root's with something in it is not emptied and handed to another account: whoever
    // may change this folder may have renamed one of root's to the name. (One just made here is empty.)
    if (foreign && uid != 0 && st.st_uid == 0 && !IsEmptyFolder(made)) {
      e = EACCES;
      break;
    }
    if (foreign) {
      // Another account's partial is no use to this one: it goes before the folder changes hands.
      errno = 0;
      if (!EmptyFolder(made) || fchown(made, uid, gid) != 0) e = errno ? errno : EACCES;
    }
    const int chmodError = e == 0 && fchmod(made, 0700) != 0 ? errno : 0;
    if (e == 0 && fstat(made, &st) != 0) e = errno;
    // A volume with one owner and mode for all (NTFS mounted for root, FAT) cannot make it 0700; for
    // root one that no group or other user may change is root's alone all the same.
    if (e == 0 && !exact(st) && !(uid == 0 && owned(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0))
      e = chmodError != 0 ? chmodError : EOPNOTSUPP;
    // What the former owner put there before it lost the folder goes too.
    errno = 0;
    if (e == 0 && foreign && !EmptyFolder(made)) e = errno ? errno : EACCES;
  }
  if (e == 0 && made < 0) e = EACCES;
  if (e != 0) {
    if (made >= 0) {
      // Nothing of the program's stays in a folder that cannot take it: an empty one it made goes.
      struct stat mine, there;
      if (fstat(made, &mine) == 0 && fstatat(fd_, host.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
        unlinkat(fd_, host.c_str(), AT_REMOVEDIR);
      close(made);
    }
    if (e == EOPNOTSUPP || e == EPERM || e == ENOSYS) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
    }
    Fail(e);
    return nullptr;
  }
  return std::unique_ptr<HeldFolder>(new HeldFolder(made, path_ + name + u"\\"));
}

bool HeldFolder::Has(const char16_t* name) const {
  std::string host;
  struct stat st;
  return HostName(name, &host) && fstatat(fd_, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool HeldFolder::Remove(const char16_t* name) const {
  std::string host;
  if (!HostName(name, &host)) return BadName();
  // unlinkat without AT_REMOVEDIR never takes a folder.
  return unlinkat(fd_, host.c_str(), 0) == 0 || Fail(errno);
}

bool HeldFolder::RemoveOwnFile(const char16_t* name) const {
  std::string host;
  if (!HostName(name, &host)) return BadName();
  struct stat st;
  if (fstatat(fd_, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return Fail(EACCES);
  return unlinkat(fd_, host.c_str(), 0) == 0 || Fail(errno);
}

std::vector<std::u16string> HeldFolder::Names() const {
  std::vector<std::u16string> names;
  const int listing = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (!dir) {
    if (listing >= 0) close(listing);
    return names;
  }
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    std::u16string wide;
    if (name != "." && name != ".." && MultiByteToUtf16(kCodePageUtf8, name.data(), name.size(), &wide))
      names.push_back(wide);
  }
  closedir(dir);
  return names;
}

bool HeldFolder::RemoveFolderWhenEmpty(const char16_t* name, const HeldFolder& folder) const {
  std::string host;
  if (!HostName(name, &host)) return BadName();
  struct stat there, held;
  if (fstatat(fd_, host.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || fstat(folder.fd_, &held) != 0) return Fail(errno);
  if (!S_ISDIR(there.st_mode) || there.st_dev != held.st_dev || there.st_ino != held.st_ino) return Fail(EACCES);
  return unlinkat(fd_, host.c_str(), AT_REMOVEDIR) == 0 || Fail(errno);
}

std::unique_ptr<File> HeldFolder::OpenToRead(const char16_t* name) const {
  std::string host;
  if (!HostName(name, &host)) {
    BadName();
    return nullptr;
  }
  const int fd = openat(fd_, host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  int e = fd < 0 ? errno : 0;
  if (e == 0 && fstat(fd, &st) != 0) e = errno;
  if (e == 0 && !S_ISREG(st.st_mode)) e = EACCES;
  if (e != 0) {
    if (fd >= 0) close(fd);
    Fail(e);
    return nullptr;
  }
  fcntl(fd, F_SETFL, O_RDONLY);
  return std::unique_ptr<File>(new File(fd));
}

std::unique_ptr<File> HeldFolder::CreatePrivate(const char16_t* name) const {
  std::string host;
  if (!HostName(name, &host)) {
    BadName();
    return nullptr;
  }
  int fd;
  do {
    fd = openat(fd_, host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail(errno);
    return nullptr;
  }
  return std::unique_ptr<File>(new File(fd));
}

std::unique_ptr<HeldDownload> HeldDownload::Take(const HeldFolder& at, const char16_t* name) {
  std::string host;
  if (!HostName(name, &host)) {
    BadName();
    return nullptr;
  }
  const int folder = fcntl(at.fd_, F_DUPFD_CLOEXEC, 0);
  if (folder < 0) {
    Fail(errno);
    return nullptr;
  }
  const int fd = openat(folder, host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  int e = fd < 0 ? errno : 0;
  if (e == 0 && fstat(fd, &st) != 0) e = errno;
  if (e == 0 && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) e = EACCES;
  struct stat holder;
  if (e == 0 && fstat(folder, &holder) != 0) e = errno;
  // Only a file the folder's owner wrote is made root's and readable: one it moved in from elsewhere (a
  // file of root's or another user's, however private) is taken only as it is, root's and 0644 already.
  if (e == 0 && geteuid() == 0 && st.st_uid != holder.st_uid &&
      !(st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0644))
    e = EACCES;
  if (e == 0 && geteuid() == 0) {
    // A volume with one owner and mode for all (FAT, NTFS without permissions) may refuse both: a
    // file that is root's already and that no group or other user may change is as good.
    const bool chownFailed = (st.st_uid != 0 || st.st_gid != 0) && fchown(fd, 0, 0) != 0;
    const bool chmodFailed = !chownFailed && fchmod(fd, 0644) != 0;
    const bool itsWritersBefore = st.st_uid != 0;
    if ((chownFailed || chmodFailed) && (fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))))
      e = EACCES;
    // A descriptor its writer opened before still writes, whoever owns the file now: a file open for
    // writing anywhere is not taken (a read lease is refused while it is).
    if (e == 0 && itsWritersBefore) {
      if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        fcntl(fd, F_SETLEASE, F_UNLCK);
      else if (errno == EAGAIN)
        e = EACCES;
    }
  } else if (e == 0 && fchmod(fd, 0644) != 0) {
    e = errno;
  }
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
  held->name_ = host;
  return held;
}

HeldDownload::~HeldDownload() {
  if (folder_ >= 0) close(folder_);
}

bool HeldDownload::Place(const HeldFolder& to, const char16_t* toName) {
  std::string name;
  if (!HostName(toName, &name)) return BadName();
  const int folder = fcntl(to.fd_, F_DUPFD_CLOEXEC, 0);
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
