#pragma once
// Files replaced whole: the new content is made under a fresh name in the target's folder and
// renamed over the target, so a full volume, a kill or a power cut leaves the old file or the new
// one, never a part. The folder may be reachable by others: the fresh name is created exclusively,
// never through a link, and open to its owner only.
#include <memory>
#include <string>

#include "platform/files.h"

namespace platform {

// Creates the fresh file beside `path` ("path.~" and random letters) for writing; its program path
// in `created`, recorded in the settings before the file is made. The caller renames it or removes
// it and then calls FreshNameGone. Null with the last error set.
std::unique_ptr<File> CreateFileBeside(const char16_t* path, std::u16string* created);
// Forgets a fresh name of CreateFileBeside's once it is renamed or removed.
void FreshNameGone(const std::u16string& fresh);

// Removes the fresh names of `path` that a writer killed before its rename left: names recorded
// before they were made that are regular files no open file holds locked (File::TryLock). A file of
// such a name that no writer here recorded is the user's and stays.
void RemoveLeftoverFreshNames(const char16_t* path);

// Puts a copy of the file `from` at `to` (same volume) in one step, `to` replaced when it exists:
// a second name of the same file when `linkAllowed` and the file system has such names, else a
// copy of its bytes with its attributes. A file that is later replaced by a rename (never written
// in place) may be kept by a link; one written in place needs a copy.
bool CopyFileBeside(const char16_t* from, const char16_t* to, bool linkAllowed);

// A new file that takes the place of `path` in one step once complete (Commit) and leaves nothing
// beside it when its writer dies first: where the file system holds files without a name it has
// none until Commit; elsewhere it is a fresh name as CreateFileBeside makes, locked while written,
// and the next FileReplacement of the same path removes such names that no writer holds.
class FileReplacement {
 public:
  // Null with the last error set.
  static std::unique_ptr<FileReplacement> Create(const char16_t* path);
  // A file not committed is removed.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  File& file() { return *file_; }
  // Pushes the file to the device, closes it and renames it over the target. On failure nothing
  // of it is left and the target is as it was.
  bool Commit();
  // Whether the file had a name while it was written (the file system holds no unnamed files).
  bool named() const { return named_; }

 private:
  FileReplacement() = default;
  std::u16string path_;
  std::u16string fresh_;  // its name beside the target while it has one
  std::unique_ptr<File> file_;
  bool named_ = false;
};

}  // namespace platform
