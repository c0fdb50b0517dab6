#pragma once
// Opening physical drives and volumes (with retries, sharing fallback and the lock), and going
// between a partition's three names: disk number with byte offset, volume name, drive letter.
#include <cstdint>
#include <functional>
#include <string>

#include "base/wide_string.h"
#include "platform/drive_device.h"

using DriveHandle = platform::DriveHandle;
inline DriveHandle InvalidDriveHandle() { return platform::InvalidDriveHandle(); }

// Opens "\\.\PhysicalDriveN", "\\.\X:", a volume name or a "\\?\GLOBALROOT" path. With `lock` the
// device is taken for exclusive use (retried for 15 s). INVALID on failure, after a log line.
DriveHandle OpenDriveHandle(const char16_t* path, bool lock, bool write, bool writeShare);
DriveHandle OpenPhysicalDriveHandle(uint32_t diskNumber, bool lock, bool write, bool writeShare);
// Null, after a log line, when the disk has no volume at that offset; INVALID when the open fails.
DriveHandle OpenLogicalDriveHandle(uint32_t diskNumber, uint64_t offset, bool lock, bool write, bool writeShare);

bool IsMediaPresent(uint32_t diskNumber);
uint64_t GetDriveSize(uint32_t diskNumber);
// Disk number (0 to 63) of an open volume or disk, -1 when unknown.
int GetDriveIndexOfVolume(DriveHandle handle);

struct StorageDeviceNumber {
  uint32_t deviceType = 0;  // 7: a disk
  uint32_t deviceNumber = 0;
  uint32_t partitionNumber = 0;
};
// Device number of "\??\X:"-style object paths and of "\\.\X:"-style device paths.
bool GetDeviceNumberNt(const char16_t* ntPath, StorageDeviceNumber* out);
bool GetVolumeDriveNumber(const char16_t* devicePath, StorageDeviceNumber* out);

inline constexpr uint32_t DRIVE_REMOVABLE = 2;
inline constexpr uint32_t DRIVE_FIXED = 3;

// Letters of the disk's volumes (room for 27 units, 0-terminated) and the drive type of the last.
// False only when the drive letters cannot be read.
bool GetDriveLetters(uint32_t diskNumber, char16_t* letters, uint32_t* driveType);
// The disk's letters and the label of its first volume ("NO_LABEL" without one). The label text
// lives in one process-wide buffer until the next call.
bool GetDriveLabel(uint32_t diskNumber, char16_t* letters, const char16_t** label);

// malloc'd copies the caller frees; null when not found.
char16_t* GetLogicalVolumeName(uint32_t diskNumber, uint64_t offset, bool trailingBackslash);
char16_t* GetPartitionDevicePath(uint32_t diskNumber, uint64_t offset, bool trailingBackslash);
char16_t* GetVolumeNameOfDevicePath(const char16_t* devicePath, bool trailingBackslash);

// First letter from C to Z that no drive uses, or 0.
char16_t GetUnusedDriveLetter();

void FormatSizeText(WideString* out, bool decimals, uint64_t size);
void FormatSpeedText(WideString* out, uint32_t bytesPerSecond);

// What OpenDriveHandle waits with and calls; tests replace them to run the retry rules without
// sleeping. Null members keep the real ones.
struct DriveAccessHooks {
  std::function<uint64_t()> now;  // monotonic milliseconds
  std::function<void(uint32_t ms)> sleep;
  std::function<DriveHandle(const std::string& hostNode, bool write, bool writeShare)> open;
  std::function<bool(DriveHandle)> lock;
  std::function<uint8_t(const char16_t* deviceName, uint32_t timeoutMs)> searchHolders;
  std::function<bool(const std::string& hostNode)> isMounted;
};
void SetDriveAccessHooks(const DriveAccessHooks& hooks);
void ResetDriveAccessHooks();
uint64_t DriveAccessNow();
void DriveAccessSleep(uint32_t ms);
