#pragma once
// A finished download handed from the folder its writer owns to a folder others may change (a data
// folder on a user's volume): nothing another user put on the way, or puts there later, can redirect
// root's acts.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class File;

// Walks the folder `path` (a program path) from the top. `*onlyRoot` tells whether nobody but root
// can change it or any folder above it: each is root's and writable by no group or other user, save
// a sticky folder of root's whose entry on the way is root's. A link is followed only where that
// holds up to it; one that others may change or replace fails with ERROR_ACCESS_DENIED. `*resolved`
// is the folder's path with its links followed.
bool ResolveFolderWithoutForeignLinks(const char16_t* path, std::u16string* resolved, bool* onlyRoot);

// A folder held open from the moment it was checked: everything done inside it goes by a name this
// program chose, relative to the open folder, so a link or another folder put in place of its path
// (or of a folder above it) later changes nothing. Names are single names: no separator, "." or "..".
class HeldFolder {
 public:
  // Opens the folder `path` (a program path) one part at a time, following no link on the way. Null
  // with the last error set (ERROR_ACCESS_DENIED for a link).
  static std::unique_ptr<HeldFolder> Open(const char16_t* path);
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // The program path it was opened by, with a trailing backslash (for a writer that takes a path, and
  // for the log; never used here to reach the folder again).
  const std::u16string& path() const { return path_; }

  // Makes the folder `name` in this one, owned by `uid`:`gid` and open to that account alone (for
  // root, one that no group or other user may change will do: a volume with one fixed owner cannot
  // give it 0700), never through a link, and holds it. An existing one with another owner or mode, or
  // a link, is emptied and made anew; one of root's with anything in it is never handed to another
  // account (ERROR_ACCESS_DENIED). Null with ERROR_NOT_SUPPORTED when the volume cannot give it to
  // that account (a file system with one fixed owner or one mode for all).
  std::unique_ptr<HeldFolder> MakeFolderOwnedBy(const char16_t* name, uint32_t uid, uint32_t gid) const;
  // Whether anything (a link too) has `name` here.
  bool Has(const char16_t* name) const;
  // Removes the entry `name` unless it is a folder; a link goes itself. False when nothing went.
  bool Remove(const char16_t* name) const;
  // Removes the regular file `name` when it is this process's user's; anything else stays (false).
  bool RemoveOwnFile(const char16_t* name) const;
  // The names of what the folder holds ("." and ".." aside); a name that is no UTF-8 is left out.
  std::vector<std::u16string> Names() const;
  // Removes the folder `name` here only when it is `folder` and empty.
  bool RemoveFolderWhenEmpty(const char16_t* name, const HeldFolder& folder) const;
  // Opens the regular file `name` to read, never through a link.
  std::unique_ptr<File> OpenToRead(const char16_t* name) const;
  // Creates the file `name` new (nothing there before), open to this account alone.
  std::unique_ptr<File> CreatePrivate(const char16_t* name) const;

 private:
  friend class HeldDownload;
  HeldFolder(int fd, std::u16string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::u16string path_;
};

// A finished download held open while it is checked and put in place: what is checked is what is
// placed, whatever the account that wrote it does to the names meanwhile.
class HeldDownload {
 public:
  // Opens `name` in `folder` without following a link: a regular file with one link. When this
  // process is root the file is made root's (0644), so that its writer can change it no more (on a
  // volume that keeps one owner and mode for all, one that is root's and that no group or other user
  // may change will do); only a file of the folder's owner is changed so, another is taken only when
  // it is root's and 0644 already, and a file that was not root's is not taken while anything holds
  // it open for writing. Null with the last error set otherwise.
  static std::unique_ptr<HeldDownload> Take(const HeldFolder& folder, const char16_t* name);
  ~HeldDownload();
  HeldDownload(const HeldDownload&) = delete;
  HeldDownload& operator=(const HeldDownload&) = delete;

  // The open file, to read.
  File& file() { return *file_; }
  // Renames the held file to `name` in `folder` (on the same volume; a regular file there is replaced,
  // anything else fails with ERROR_ACCESS_DENIED). When the name then holds another file (swapped in
  // meanwhile), that one goes back and the call fails with ERROR_ACCESS_DENIED.
  bool Place(const HeldFolder& folder, const char16_t* name);

 private:
  HeldDownload() = default;
  std::unique_ptr<File> file_;
  int folder_ = -1;  // the folder that holds it now
  std::string name_;
};

}  // namespace platform
