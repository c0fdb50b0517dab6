#pragma once
// Putting a new file system on a volume and checking one with the system's own tools. Both run on
// the calling thread and report as they go through one callback; the events carry the numbers the
// system's format and check call-backs use, so callers keep one table for every platform.
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

enum class VolumeToolEvent : uint32_t {
  kProgress = 0,                // value: percent done
  kStructureDone = 1,           // the file-system structures are written
  kIncompatibleFileSystem = 3,  // no way to make (or check) that file system here
  kAccessDenied = 6,
  kWriteProtected = 7,
  kVolumeInUse = 8,
  kCannotQuickFormat = 9,
  kDone = 11,  // value: 1 success, 0 failure; the last event of a run that was not stopped
  kBadLabel = 12,
  kOutput = 14,             // text: one line the tool wrote
  kStructureProgress = 15,  // value: percent of the structures written
  kClusterSizeTooSmall = 16,
  kClusterSizeTooBig = 17,
  kVolumeTooSmall = 18,
  kVolumeTooBig = 19,
  kNoMedia = 20,
  kDeviceNotReady = 24,
  kCheckProgress = 25,  // value: percent of the check done
};

// Returns false to stop the run (the tool is ended). Called at least every 500 ms while a tool runs
// (a kProgress with the last percent), so a caller can stop a tool that writes nothing.
using VolumeToolCallback = std::function<bool(VolumeToolEvent event, uint32_t value, const std::string& text)>;

struct VolumeFormatOptions {
  std::string fileSystem;    // "FAT", "FAT32", "NTFS", "UDF", "exFAT" or "ReFS"
  std::u16string label;      // empty: none
  uint32_t clusterSize = 0;  // bytes; 0 lets the tool choose
  bool quick = true;         // false: the whole volume is written or read, not only the structures
};

// Formats the volume a path names: "\\?\Volume{...}", "\\.\X:", "X:" or a "\\?\GLOBALROOT" device path,
// with or without a trailing "\". A file system mounted from it is unmounted first. True when the
// tool reported success (kDone with 1 was the last event).
bool FormatVolume(const std::u16string& volumePath, const VolumeFormatOptions& options,
                  const VolumeToolCallback& callback);

// Checks the volume's file system without changing anything (or repairing it when `fix`). True when
// the check found nothing wrong (kDone with 1).
bool CheckVolume(const std::u16string& volumePath, const std::string& fileSystem, bool fix,
                 const VolumeToolCallback& callback);

// Writes a FAT volume's label, in the ANSI code page (see MakeFatLabelField in fat_volume.h), into the
// boot sector, its backup and the root folder's label entry; an empty label removes it. The volume
// must not be mounted (ERROR_BUSY).
bool SetFatVolumeLabel(const std::u16string& volumePath, const std::u16string& label);

// Sets the compressed attribute on the volume's root folder, so that what is written there later is
// compressed (NTFS only).
bool EnableVolumeCompression(const std::u16string& volumePath);

// Tests: a folder whose programs stand in for the system's tools (same names); empty for the system's.
void SetVolumeToolFolder(const std::string& hostFolder);

}  // namespace platform
