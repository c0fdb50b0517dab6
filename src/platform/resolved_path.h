#pragma once
// Program paths looked up for the Linux layer's own calls. Internal to the Linux layer.
//
// A path on a volume (a letter whose folder is not the host's root folder) is looked up beneath the
// volume's folder: a link on the volume, in whatever part of the path, leads nowhere outside it, as
// the volume may be a user's disk that names host files in its links.
#include <sys/stat.h>

#include <string>

namespace platform {

class ResolvedPath {
 public:
  ResolvedPath() = default;
  ~ResolvedPath();
  ResolvedPath(const ResolvedPath&) = delete;
  ResolvedPath& operator=(const ResolvedPath&) = delete;

  // Looks up the folder that holds the path. False with the last error set: ERROR_PATH_NOT_FOUND
  // when that folder is missing (or is not a folder), the namespace's errors for the path itself.
  bool Find(const char16_t* programPath);

  // A host path naming the same entry, for calls that do not follow a link in the last part (lstat,
  // unlink, rename, mkdir, rmdir, lgetxattr, open with O_NOFOLLOW or O_EXCL). On a volume it goes
  // through the descriptor of the folder found beneath the volume's folder.
  const std::string& path() const { return path_; }
  // Whether the path lies on a volume (looked up beneath its folder).
  bool onVolume() const { return root_ >= 0; }

  // Opens the entry itself (open(2)'s flags and mode; O_CLOEXEC always). A link on a volume is
  // followed only within the volume. -1 with errno set.
  int Open(int flags, mode_t mode = 0) const;
  // Opens the entry as a file to read or write. The open does not wait (a FIFO holds no one) and
  // takes nothing but a regular file (EACCES; a folder EISDIR), the descriptor blocking as usual
  // after. -1 with errno set.
  int OpenFile(int flags, mode_t mode = 0) const;
  // stat(2) of the entry, a last link followed as Open follows it. false with errno set.
  bool Stat(struct stat* st) const;

 private:
  int root_ = -1;    // the volume's folder
  int folder_ = -1;  // the folder holding the entry, found beneath root_
  std::string below_;
  std::string path_;
};

// Opens `below` (parts separated by "/", no "." or "..") beneath the folder open as `root`, links
// followed only within it. -1 with errno set.
int OpenBeneath(int root, const std::string& below, int flags, mode_t mode);

}  // namespace platform
