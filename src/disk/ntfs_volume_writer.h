#pragma once
// Writing folders and files straight onto an NTFS volume that no driver has mounted, through the
// NTFS library in this process: each file's room reserved once and its data written in the pieces
// it comes in, so the volume's records are written once per file instead of once per small write
// of a user-space driver. Names are the UTF-16 names given, kept as they are.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "disk/volume_writer.h"
#include "platform/drive_device.h"

class NtfsVolumeWriter : public VolumeWriter {
 public:
  // Opens the volume through `drive` (open for reading and writing; not owned, never closed here).
  // Null with the last error set when it holds no NTFS file system the library can write.
  static std::unique_ptr<NtfsVolumeWriter> Open(platform::DriveHandle drive);
  ~NtfsVolumeWriter() override;

  // Entries the writer did not make are found as the library finds them; system files are refused
  // (ERROR_ACCESS_DENIED).
  bool CreateFolder(const std::u16string& path) override;
  int CreateFile(const std::u16string& path, uint64_t allocation, bool createNew) override;
  bool Write(int file, uint64_t position, const void* data, size_t count) override;
  bool CloseFile(int file) override;
  bool Finish() override;

 private:
  struct State;
  explicit NtfsVolumeWriter(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};
