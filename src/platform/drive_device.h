#pragma once
// Physical drives and volumes opened as devices (or disk image files): byte access, size and
// geometry, the partition table, exclusive use (the lock), unmounting (the dismount) and the re-read
// of a new table. Every failure sets the last error (platform/last_error.h).
#include <cstdint>
#include <functional>
#include <string>

#include "formats/partition_table.h"
#include "platform/seek_origin.h"

namespace platform {

struct DriveObject;
using DriveHandle = DriveObject*;
// The failure value of OpenDrive, distinct from null.
DriveHandle InvalidDriveHandle();
inline bool IsValidDrive(DriveHandle h) { return h != nullptr && h != InvalidDriveHandle(); }

enum class DriveMediaType : uint32_t { Unknown = 0, Removable = 11, Fixed = 12 };

struct DriveGeometry {
  uint64_t diskSize = 0;
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerTrack = 63;
  uint32_t tracksPerCylinder = 255;
  uint64_t cylinders = 0;
  DriveMediaType mediaType = DriveMediaType::Fixed;
};

// Opens a device node or image file for reading, or reading and writing. Without write sharing the
// open fails with ERROR_SHARING_VIOLATION while another process writes the device or a file system
// is mounted from it; ERROR_ACCESS_DENIED when the system refuses access.
DriveHandle OpenDrive(const std::string& hostPath, bool write, bool shareWrite);

// A device made of functions (tests, in-memory disks). The calls get the byte position; they set
// the last error themselves when they fail.
struct DriveCallbacks {
  uint64_t size = 0;
  uint32_t sectorSize = 512;
  std::function<bool(uint64_t position, void* buffer, uint32_t length, uint32_t* done)> read;
  std::function<bool(uint64_t position, const void* data, uint32_t length, uint32_t* done)> write;
};
DriveHandle OpenCallbackDrive(DriveCallbacks callbacks);
void CloseDrive(DriveHandle handle);
std::string DriveHostPath(DriveHandle handle);

bool SetDrivePointer(DriveHandle handle, int64_t distance, SeekOrigin origin, uint64_t* newPosition);
// Reads or writes at the current position, which moves on by the bytes done. A read that meets the
// end gives true with fewer bytes; a write that could not place all bytes gives true with fewer only
// when the device took none of the rest without an error.
bool ReadDrive(DriveHandle handle, void* buffer, uint32_t length, uint32_t* done);
bool WriteDrive(DriveHandle handle, const void* data, uint32_t length, uint32_t* done);
bool FlushDrive(DriveHandle handle);
// Lets the system cache a device in units of up to 4 KiB while the handle is open, as long as the
// first `reach` bytes stay in whole units: a device whose length is not a multiple of 4 KiB is
// otherwise cached and written back sector by sector, several times slower. Nothing from `reach` on
// may be read or written through the handle until it is closed, which gives the device its unit
// back. False when nothing changed (a file, a unit already as large, a device held by a file system).
bool WidenDriveCacheUnit(DriveHandle handle, uint64_t reach);

bool GetDriveGeometry(DriveHandle handle, DriveGeometry* out);
bool GetDriveLength(DriveHandle handle, uint64_t* out);
// The partition table as our own reader sees it.
bool GetDriveLayout(DriveHandle handle, formats::DriveLayout* out);
// A fresh empty table of the layout's style (signature or disk GUID from the layout); the raw style
// leaves the drive without a table.
bool CreateDriveTable(DriveHandle handle, const formats::DriveLayout& disk);
bool SetDriveLayout(DriveHandle handle, const formats::DriveLayout& layout);
// Makes the system read the table again (new partitions appear as volumes).
bool UpdateDriveProperties(DriveHandle handle);

// Exclusive use of the device: the file system mounted from it is taken away unless busy, and the
// open must be the only one. On a whole disk, file systems mounted from its partitions, or from the
// disk itself where it carries one without a table, are borne by a handle without write access; one
// with write access is refused by its partitions' and takes the disk's own away. ERROR_ACCESS_DENIED
// while others use the device or one of its partitions.
bool LockDrive(DriveHandle handle);
// Unmounts every file system mounted from the device.
bool DismountDrive(DriveHandle handle);
// Disk and partition number of the opened device (partition 0 for a whole disk).
bool GetDriveDeviceNumber(DriveHandle handle, uint32_t* disk, uint32_t* partition);

}  // namespace platform
