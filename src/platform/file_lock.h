#pragma once
// An exclusive lock on a file that is changed by writing a new file and renaming it over the old
// one (a store read, changed and written back whole). Runs that take it before they read follow one
// another, so no run's change is lost under another's rename. The lock is the file's own: nothing
// is created beside it.
#include <memory>

namespace platform {

class FileLock {
 public:
  // Waits until the existing regular file at `path` (program path) is not locked by another run,
  // then holds it until destroyed. Null with the last error set.
  static std::unique_ptr<FileLock> Take(const char16_t* path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
