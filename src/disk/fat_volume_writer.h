#pragma once
// Writing folders and files straight onto a FAT16 or FAT32 volume that no driver has mounted: long
// names (VFAT) in any script beside unique 8.3 short names, each file in consecutive clusters where
// the volume has them. Made for a freshly formatted volume filled once: the root folder's entries
// (the label) stay, and folders this writer did not make are not written into.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/volume_writer.h"
#include "formats/fat_volume.h"
#include "platform/drive_device.h"

class FatVolumeWriter : public VolumeWriter {
 public:
  // Reads the volume's layout and which clusters are in use through `drive` (open for reading and
  // writing; not owned, never closed here). Null with the last error set when it holds no FAT16 or
  // FAT32 file system.
  static std::unique_ptr<FatVolumeWriter> Open(platform::DriveHandle drive);

  // Paths are relative to the root, their parts separated by "\" or "/". Names keep their letter
  // case; two names that differ only in ASCII letter case are the same name.
  // Makes a folder: ERROR_ALREADY_EXISTS when the name is taken, ERROR_PATH_NOT_FOUND without the
  // parent, ERROR_INVALID_NAME for a name FAT cannot hold, ERROR_DISK_FULL without room.
  bool CreateFolder(const std::u16string& path) override;
  // Makes a file with room for `allocation` bytes in one piece and returns its number (-1 on failure,
  // the errors as above). A file this writer made before under the name is replaced unless
  // `createNew` (then ERROR_FILE_EXISTS); any other entry of that name is refused (ERROR_ACCESS_DENIED).
  int CreateFile(const std::u16string& path, uint64_t allocation, bool createNew) override;
  // Writes at `position` of an open file, clusters added as needed.
  bool Write(int file, uint64_t position, const void* data, size_t count) override;
  // The file's size becomes the end of what was written to it; the clusters past it are given back.
  bool CloseFile(int file) override;
  // Writes the folders, every FAT copy and FSInfo, and flushes the device. True when all of it was
  // written. Files still open are closed first.
  bool Finish() override;

  uint64_t FreeBytes() const;

 private:
  struct Run {
    uint32_t first;
    uint32_t count;
  };
  struct Entry {
    bool folder = false;
    bool ours = false;  // made by this writer
    size_t index = 0;   // into folders_ or files_
    size_t record = 0;  // of the short-name record in the parent's records
  };
  struct Folder {
    std::vector<Run> chain;        // empty for the fixed root of FAT16
    std::vector<uint8_t> records;  // 32 bytes each
    std::set<std::string> shortNames;
    std::map<std::u16string, Entry> entries;   // by name with ASCII letters folded
    std::map<std::string, uint32_t> nextTail;  // next numeric tail to try for a short-name stem
    bool ours = false;
  };
  struct File {
    size_t folder = 0;
    size_t record = 0;
    std::vector<Run> chain;
    uint64_t end = 0;  // bytes written up to
    bool open = false;
  };

  explicit FatVolumeWriter(platform::DriveHandle drive) : drive_(drive) {}
  bool Load();
  bool ReadBytes(uint64_t offset, void* data, size_t length) { return ReadDriveBytes(drive_, offset, data, length); }
  bool WriteBytes(uint64_t offset, const void* data, size_t length) {
    return WriteDriveBytes(drive_, offset, data, length);
  }
  uint64_t ClusterBytes() const { return static_cast<uint64_t>(f_.sectorsPerCluster) * f_.bytesPerSector; }
  uint64_t ClusterOffset(uint32_t cluster) const { return f_.ClusterSector(cluster) * f_.bytesPerSector; }
  bool Used(uint32_t cluster) const { return (used_[cluster >> 6] >> (cluster & 63)) & 1; }
  void SetUsed(uint32_t cluster, bool used);
  // Adds `count` clusters to a chain, in as few runs as the free space allows.
  bool Grow(std::vector<Run>* chain, uint64_t count);
  void Release(std::vector<Run>* chain, uint64_t keep);
  static uint64_t ChainClusters(const std::vector<Run>& chain);
  // The folder that holds a path's last part, and that part; false with the last error set.
  bool Parent(const std::u16string& path, size_t* folder, std::u16string* name);
  // Adds the long-name and short-name records of `name` to a folder; the short-name record's index.
  bool AddRecords(size_t folder, const std::u16string& name, uint8_t attributes, size_t* record);
  void SetFirstCluster(size_t folder, size_t record, uint32_t cluster);
  bool WriteFolder(const Folder& folder);
  bool WriteFats();

  platform::DriveHandle drive_;
  formats::FatBootFields f_;
  std::vector<uint64_t> used_;  // a bit for each cluster number
  uint32_t cursor_ = 2;         // where the search for free clusters goes on
  uint64_t freeClusters_ = 0;
  std::vector<Folder> folders_;  // [0] is the root
  std::vector<File> files_;
  uint8_t stamp_[4] = {};  // time and date of the records made
  bool failed_ = false;
};
