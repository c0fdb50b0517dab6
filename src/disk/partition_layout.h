#pragma once
// A disk's geometry and layout read into its Disk record, a new MBR or GPT layout for a boot-media
// drive, and the re-read of the drive's table by the system.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/drive_device.h"

class Disk;

// Extra partitions of a layout.
inline constexpr uint32_t kExtraPartitionUefiNtfs = 4;
inline constexpr uint32_t kExtraPartitionBiosCompat = 8;
using ExtraPartitionFlags = uint32_t;

// The MBR disk signature of a disk made for a UEFI target: "UEFI" in disk order.
inline constexpr uint32_t kUefiMarkerSignature = 0x49464555;

// A new table on the drive (opened for writing and locked): the main data partition over the rest of
// the disk and, on request, a UEFI:NTFS or BIOS compatibility partition behind it. Every input is
// checked before the first write. `partitionStyle` 0 MBR, 1 GPT; `fileSystem` a FileSystemKind.
bool CreatePartitionLayout(Disk* disk, platform::DriveHandle handle, int partitionStyle, uint32_t fileSystem,
                           bool uefiMarker, ExtraPartitionFlags extra, bool oldBiosFixes);

// Where CreatePartitionLayout puts the main data partition on the disk (its geometry as the Disk
// record holds it); false when no room is left for it. `uefiNtfsImageSize` counts only with the
// UEFI:NTFS partition.
bool PlanMainPartition(const Disk* disk, int partitionStyle, ExtraPartitionFlags extra, bool oldBiosFixes,
                       uint64_t uefiNtfsImageSize, uint64_t* start, uint64_t* length);

// Makes the system read the disk's table again and waits until it has; 0 or a Windows error code:
// 87 when the disk is not a boot-media target, 55 when its device is gone, 995 when it cannot be
// taken, 1164 while another user holds it (worth another try), 31 for other failures.
uint32_t CycleDevice(Disk* disk);

// Where the UEFI:NTFS partition's image comes from: the payload's "boot/uefi/uefi-ntfs.img" unless a
// source is set (null puts the payload back). False when it is not available.
using UefiNtfsImageSource = std::function<bool(std::vector<uint8_t>* image)>;
void SetUefiNtfsImageSource(UefiNtfsImageSource source);

// Where new MBR disk signatures are drawn from: the system's random source unless a draw is set
// (null puts the random source back). A draw of 0, the UEFI marker or a signature another present
// disk uses is drawn again.
using DiskSignatureDraw = std::function<uint32_t()>;
void SetDiskSignatureDraw(DiskSignatureDraw draw);
