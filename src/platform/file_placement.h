#pragma once
// A finished download handed from the folder its writer owns to a folder others may change (a data
// folder on a user's volume): nothing another user put on the way can redirect root's writes.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class File;

// Walks the folder `path` (a program path) from the top. `*onlyRoot` tells whether nobody but root
// can change it or any folder above it: each is root's and writable by no group or other user, save
// a sticky folder of root's whose entry on the way is root's. A link is followed only where that
// holds up to it; one that others may change or replace fails with ERROR_ACCESS_DENIED. `*resolved`
// is the folder's path with its links followed.
bool ResolveFolderWithoutForeignLinks(const char16_t* path, std::u16string* resolved, bool* onlyRoot);

// Makes the folder `name` in `parent` (a program path without links), owned by `uid`:`gid` and open
// to that account alone, never through a link. An existing one with another owner or mode, or a
// link, is emptied and made anew. ERROR_NOT_SUPPORTED when the volume cannot give it to that account
// (a file system with one fixed owner). Program path of the folder with a trailing backslash.
bool MakeFolderOwnedBy(const char16_t* parent, const char16_t* name, uint32_t uid, uint32_t gid,
                       std::u16string* folder);

// A finished download held open while it is checked and put in place: what is checked is what is
// placed, whatever the account that wrote it does to the names meanwhile.
class HeldDownload {
 public:
  // Opens `path` without following a link: a regular file with one link. When this process is root
  // the file is made root's (0644), so that its writer can change it no more. Null with the last
  // error set otherwise.
  static std::unique_ptr<HeldDownload> Take(const char16_t* path);
  ~HeldDownload();
  HeldDownload(const HeldDownload&) = delete;
  HeldDownload& operator=(const HeldDownload&) = delete;

  // The open file, to read.
  File& file() { return *file_; }
  // Renames the held file to `to` (a program path on the same volume; no folder on its way may be a
  // link; a regular file there is replaced, anything else fails with ERROR_ACCESS_DENIED). When the
  // name then holds another file (swapped in meanwhile), that one goes back and the call fails with
  // ERROR_ACCESS_DENIED.
  bool Place(const char16_t* to);

 private:
  HeldDownload() = default;
  std::unique_ptr<File> file_;
  int folder_ = -1;  // the folder that holds it now
  std::string name_;
};

}  // namespace platform
