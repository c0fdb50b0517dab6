#pragma once
// Removal of what an earlier run of the program left behind when it was killed: only what this
// user made, by name, never through a link.
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Marks a folder of the program's own as in use for as long as it lives, so that no run's
// RemoveOwnPrivateFolder takes it: another process that cleans up at its start (with its own
// instance lock or none) must not remove a folder this one still works in.
class OwnFolderHold {
 public:
  // Null with the last error set when `path` is no real folder, or when it was removed before the
  // hold was in place (the caller then makes a new one).
  static std::unique_ptr<OwnFolderHold> Take(const char16_t* path);
  ~OwnFolderHold();
  OwnFolderHold(const OwnFolderHold&) = delete;
  OwnFolderHold& operator=(const OwnFolderHold&) = delete;

 private:
  explicit OwnFolderHold(int fd) : fd_(fd) {}
  int fd_;
};

// Removes a folder of the program's own that an earlier run left: a real folder (not a link) owned by
// this process's user and open to that user alone, held by no OwnFolderHold, holding at least one
// entry and nothing but this user's regular files with the given (ASCII) names (an empty folder may be another run's,
// just made). Its entries and then the folder go by name, never through a link. False, and nothing
// removed, when it is not such a folder; false also when something could not be removed.
bool RemoveOwnPrivateFolder(const char16_t* path, const std::vector<std::u16string>& names);

// Removes a regular file owned by this process's user; a link, a folder or another user's file is
// left alone (false).
bool RemoveOwnFile(const char16_t* path);

}  // namespace platform
