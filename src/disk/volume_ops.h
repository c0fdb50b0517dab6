#pragma once
// The small volume operations of a disk job: a write with retries, waiting for a new volume,
// mounting a volume at a drive letter, and removing every partition of a disk or refreshing the
// system's view of the disks.
#include <cstdint>

#include "platform/drive_device.h"

class Disk;

// Writes the whole count at the handle's position, up to 3 attempts 5000 ms apart from the same
// position. A write of 0 bytes fails like any short write. The last error tells why on failure.
bool WriteFileWithRetry(platform::DriveHandle handle, const void* data, uint32_t count, uint32_t* written, Disk* disk);
// True when the volume of the partition at `offset` appeared within 15 s.
bool WaitForLogicalDrive(uint32_t diskNumber, uint64_t offset);
// Makes the volume reachable at a drive letter. `mountPoint` is "X:\"; when the volume already has
// another letter that letter is written into it. `pathNames` receives up to 27 units of path names.
bool MountVolume(char16_t* mountPoint, const char16_t* volumeName, char16_t* pathNames);
// Unmounts the volume at "X:\" and mounts it again; false when it was unmounted and could not be
// mounted again (ErrorStatus then says 0xE0031209), or when data written to it before did not reach
// the device (0xC003001D; the volume is mounted again all the same).
bool RemountVolume(const char16_t* mountPoint);
// Pushes what was written to the volume at "X:" out to its device, once for the whole volume. False
// with ErrorStatus 0xC003001D when some of it could not be written; true when no volume is there.
bool FlushVolume(const char16_t* mountPoint);
// Removes every partition of the disk; false when the disk is not present.
bool VdsDeletePartitions(Disk* disk);
// Brings the system's view of disks, volumes and letters up to date.
bool VdsRefreshLayout(Disk* disk);
