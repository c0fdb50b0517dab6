#pragma once
// Files and folders by program path ("X:\dir\file", see volume_namespace.h). Failures return
// false (or null) and set the last error to a Windows error code.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/seek_origin.h"

// File attributes, with the values Windows gives them.
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;

namespace platform {

enum class CreateDisposition {
  CreateNew = 1,         // fails with ERROR_FILE_EXISTS when the file exists
  CreateAlways = 2,      // creates or empties (last error ERROR_ALREADY_EXISTS when it existed)
  OpenExisting = 3,      // fails with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND
  OpenAlways = 4,        // opens or creates (last error ERROR_ALREADY_EXISTS when it existed)
  TruncateExisting = 5,  // opens and empties an existing file; needs write access
};

inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessWrite = 2;
// Sharing wishes of an open; hosts without share modes accept every combination.
inline constexpr uint32_t kShareRead = 1;
inline constexpr uint32_t kShareWrite = 2;
inline constexpr uint32_t kShareDelete = 4;

// An open file. Closed when destroyed.
class File {
 public:
  // Opens or creates a file (never a folder: ERROR_ACCESS_DENIED). Null on failure.
  static std::unique_ptr<File> Open(const char16_t* path, uint32_t access, uint32_t share,
                                    CreateDisposition disposition);
  // Creates a new file for writing, open to its owner only where the file system keeps owners.
  // Fails with ERROR_FILE_EXISTS when anything, a link included, already has the name.
  static std::unique_ptr<File> CreatePrivate(const char16_t* path);
  // Creates a file without a name in the folder `folder`, for writing, open to its owner only: it is
  // gone when closed unless GiveName named it, so a writer that dies leaves nothing behind.
  // ERROR_NOT_SUPPORTED where the file system cannot hold such a file.
  static std::unique_ptr<File> CreateUnnamed(const char16_t* folder);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to `size` bytes; fewer only at the end of the file (0 there, still true).
  bool Read(void* buffer, size_t size, size_t* done);
  // Writes all `size` bytes; on failure `done` tells how many were written.
  bool Write(const void* buffer, size_t size, size_t* done);
  // Copies `size` bytes from `offset` of `source` to the current position, which moves on, without a
  // trip through a buffer of the caller's where the system can. ERROR_NOT_SUPPORTED (nothing copied)
  // where it cannot; ERROR_HANDLE_EOF when the source ends first. `done` tells how many were copied.
  bool CopyFrom(File& source, uint64_t offset, size_t size, size_t* done);
  bool Seek(int64_t offset, SeekOrigin origin, uint64_t* position = nullptr);
  bool GetSize(uint64_t* size);
  // Cuts or extends the file at the current position.
  bool SetEnd();
  // Pushes written data to the device.
  bool Flush();
  // Reserves room for `size` bytes without changing the file's size, so that a file written next is
  // laid out in one piece. File systems that cannot reserve accept the call and do nothing.
  bool Reserve(uint64_t size);
  // Gives a file made by CreateUnnamed the name `path` on its volume; ERROR_ALREADY_EXISTS when
  // anything has that name.
  bool GiveName(const char16_t* path);
  // Takes an exclusive lock on the file, held until it is closed, without waiting; false when
  // another open file holds it.
  bool TryLock();
  // Closes the file. False when the file system reports that data written before could not be kept
  // (a user-space driver tells its write errors here). The file is closed either way.
  bool Close();

  // A name by which a library that opens files itself reaches this open file, and nothing a link or
  // a rename put in its place since: an image read by a library is opened here first. Valid while
  // the file is open.
  std::string LibraryName() const;
  // The file's descriptor, for a library that writes to one (it stays the file's: never closed there).
  int LibraryDescriptor() const { return fd_; }

 private:
  friend class HeldDownload;
  friend class HeldFolder;
  explicit File(int descriptor) : fd_(descriptor) {}
  int fd_;
};

struct PathInfo {
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint64_t lastWriteTime = 0;  // 100-ns units since 1601-01-01 UTC
  uint64_t creationTime = 0;   // the same units; the last write where the file system keeps no birth time
};

// Attributes, size and time of a file or folder. A symbolic link is described itself, not what it
// points to: FILE_ATTRIBUTE_REPARSE_POINT, with FILE_ATTRIBUTE_DIRECTORY when it points to a folder.
bool GetPathInfo(const char16_t* path, PathInfo* info);
// The attributes alone; INVALID_FILE_ATTRIBUTES on failure.
uint32_t GetPathAttributes(const char16_t* path);
// True when the path names a folder (or a link to one).
inline bool FolderExists(const char16_t* path) {
  const uint32_t attributes = GetPathAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
// Whether both paths open to the same file (same device and file number); false when either fails.
bool IsSameFile(const char16_t* a, const char16_t* b);
// Sets read-only, hidden, system and archive where the file system keeps them (FAT and NTFS
// volumes); elsewhere only read-only is kept.
bool SetPathAttributes(const char16_t* path, uint32_t attributes);
// Whether the files below a path are seen with the names, letter case and times their volume
// holds. False for FAT read through a driver that shows short names in upper case, the label as a
// file and times shifted.
bool ShowsVolumeAsItIs(const char16_t* path);

// Deletes a file (or a symbolic link, never what it points to). A folder: ERROR_ACCESS_DENIED.
bool RemoveFile(const char16_t* path);
// Creates one folder; ERROR_ALREADY_EXISTS when the path exists, ERROR_PATH_NOT_FOUND when its
// parent does not.
bool CreateFolder(const char16_t* path);
// As CreateFolder, but the folder is open to its owner only. Used for private temporary folders.
bool CreatePrivateFolder(const char16_t* path);
// Removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise); a symbolic link to a folder is removed
// itself.
bool RemoveFolder(const char16_t* path);

inline constexpr uint32_t kMoveReplaceExisting = 1;
inline constexpr uint32_t kMoveCopyAllowed = 2;  // a file may move to another volume by copying
// Moves or renames a file or folder. Without kMoveReplaceExisting an existing target fails with
// ERROR_ALREADY_EXISTS.
bool MovePath(const char16_t* from, const char16_t* to, uint32_t flags);

// Gives the file `existing` a second name `link` (a hard link); `link` must not exist
// (ERROR_ALREADY_EXISTS; never followed), ERROR_NOT_SUPPORTED where the file system has no such names.
bool LinkFile(const char16_t* existing, const char16_t* link);

// Removes the regular file at `path` (never a link or anything else) unless an open file holds its
// lock (File::TryLock). False when it was not removed.
bool RemoveUnlockedFile(const char16_t* path);

struct FolderEntry {
  std::u16string name;
  PathInfo info;
};
// Entries of a folder, without "." and "..", in the order the file system gives them.
bool ListFolder(const char16_t* path, std::vector<FolderEntry>* entries);

// Writes `data` as a new file in the folder of `path`, named after it with a random ending,
// created exclusively (never through a link), open to its owner only or, when `executable`, runnable
// by all, and pushed to the device before it returns. Its program path in `written`. Used to put a
// complete file in place with one rename.
bool WriteFileBeside(const char16_t* path, const void* data, size_t size, bool executable, std::u16string* written);

// An entry's kind as a folder scan gives it.
enum class ScanEntryKind {
  File,
  Folder,
  Link,         // a symbolic link, to whatever it points
  OtherVolume,  // a folder where another volume is mounted (or another file system begins)
  Other,        // devices, pipes, sockets
};
// Calls `visit` with the name and kind of each entry of a folder (without "." and ".."), in the order
// the file system gives them, without looking each file up: fast over large trees. `visit` returns
// false to stop. False when the folder cannot be listed.
bool ScanFolder(const char16_t* path, const std::function<bool(const char16_t* name, ScanEntryKind kind)>& visit);

// The host path of a program path, for a library that opens files by name itself. On a volume the
// path must lead where the layer's own opens lead (no link on the way) and name a regular file or
// folder, or nothing yet (ERROR_ACCESS_DENIED otherwise). The check holds for what lies on the volume
// when it is made, not after: a file a library reads or writes on a volume a user can change goes
// through an open File (File::LibraryName, File::LibraryDescriptor) instead.
bool GetLibraryPath(const char16_t* path, std::string* hostPath);

// The folder for temporary files, with a trailing backslash ("%TEMP%\"); empty on failure.
std::u16string GetTempFolder();
// The running executable's program path; empty on failure.
std::u16string GetExecutablePath();

}  // namespace platform
