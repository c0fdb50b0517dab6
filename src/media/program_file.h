#pragma once
// The few file operations the image scan and the extraction need, on program paths ("X:\dir\file"
// in UTF-16). Failures leave a Windows error code in platform::GetLastError().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class File;
}

class VolumeWriter;

// Size of a file; false when it cannot be opened.
bool ProgramFileSize(const char16_t* path, uint64_t* size);
// Reads up to `count` bytes at `offset`; the bytes read, -1 when the file cannot be opened or read.
int64_t ReadProgramFileAt(const char16_t* path, uint64_t offset, void* buffer, size_t count);
bool ReadWholeProgramFile(const char16_t* path, std::string* bytes);
// Writes bytes to a work file beside path ("~" added), then moves it over path.
bool ReplaceProgramFile(const char16_t* path, const std::string& bytes);
// Creates a folder; false (last error ERROR_ALREADY_EXISTS) when it is there.
bool CreateProgramFolder(const char16_t* path);
bool ProgramPathExists(const char16_t* path);

// While a writer is set for a drive letter, the folders and output files made on that letter's
// program paths go through it instead of the mounted file system; null ends it.
void RouteProgramWrites(char16_t letter, VolumeWriter* writer);

// A file being written by the extraction.
class ProgramOutputFile {
 public:
  // ReplaceExisting: a file at the path stays as it is until the new one is whole; Close renames it
  // over that file with the file's read-only, hidden, system and archive attributes, and a write
  // that fails or is abandoned leaves it as it was (a full volume cuts no file of the user's).
  // NewOrReplace: a new file made exclusively, never through a link; when the name is taken, a file,
  // link or FIFO there is replaced as ReplaceExisting replaces it, and a folder fails the create.
  enum class Mode { CreateAlways, CreateNew, ReplaceExisting, NewOrReplace };
  ProgramOutputFile();
  ~ProgramOutputFile();
  ProgramOutputFile(const ProgramOutputFile&) = delete;
  ProgramOutputFile& operator=(const ProgramOutputFile&) = delete;

  // Creates (or truncates) the file and reserves `allocation` bytes for it so it is laid out in one piece.
  bool Create(const char16_t* path, uint64_t allocation, Mode mode = Mode::CreateAlways);
  // Writes all bytes at the current position; false with the last error set otherwise.
  bool Write(const void* data, size_t count);
  // Copies `count` bytes at `offset` of `source` to the current position as Write would write them;
  // ERROR_NOT_SUPPORTED, with nothing copied, where the file cannot take them that way.
  bool CopyFrom(platform::File& source, uint64_t offset, size_t count);
  uint64_t Position() const;
  bool SetPosition(uint64_t position);
  // Closes the file (puts a ReplaceExisting file in place). Destroying an open file abandons a
  // ReplaceExisting one.
  bool Close();
  bool IsOpen() const;

 private:
  struct Impl;
  platform::File* Out() const;
  std::unique_ptr<Impl> impl_;
};
