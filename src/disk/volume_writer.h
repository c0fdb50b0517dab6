#pragma once
// What the in-process writers of a freshly formatted, unmounted volume offer the extraction: folders
// and files made by path and filled in large pieces, the volume written out at the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/drive_device.h"

class VolumeWriter {
 public:
  virtual ~VolumeWriter() = default;

  // Paths are relative to the root, their parts separated by "\" or "/".
  // Makes a folder: ERROR_ALREADY_EXISTS when the name is taken, ERROR_PATH_NOT_FOUND without the
  // parent, ERROR_INVALID_NAME for a name the file system cannot hold, ERROR_DISK_FULL without room.
  virtual bool CreateFolder(const std::u16string& path) = 0;
  // Makes a file with room for `allocation` bytes in one piece and returns its number (-1 on failure,
  // the errors as above). A file under the name is replaced unless `createNew` (then
  // ERROR_FILE_EXISTS); a folder or an entry the writer may not replace is refused (ERROR_ACCESS_DENIED).
  virtual int CreateFile(const std::u16string& path, uint64_t allocation, bool createNew) = 0;
  // Writes at `position` of an open file, room added as needed.
  virtual bool Write(int file, uint64_t position, const void* data, size_t count) = 0;
  // The file's size becomes the end of what was written to it; the room past it is given back.
  virtual bool CloseFile(int file) = 0;
  // Writes what the volume still holds in memory and flushes the device. True when all of it was
  // written. Files still open are closed first.
  virtual bool Finish() = 0;
};

// The parts of a path below the root, separated by "\\" or "/"; empty parts left out.
std::vector<std::u16string> VolumePathParts(const std::u16string& path);

// Reads or writes every byte of a range of a drive; false with the last error set otherwise.
bool ReadDriveBytes(platform::DriveHandle drive, uint64_t offset, void* data, size_t length);
bool WriteDriveBytes(platform::DriveHandle drive, uint64_t offset, const void* data, size_t length);
