#pragma once
// The formatting, boot-record and disk-check steps of the USB job, in the form the job calls them.
#include <cstdint>

#include "platform/drive_device.h"

class Disk;
class ImageReport;
class Progress;

bool JobFormatPartition(Disk* disk, bool useVds, uint64_t offset, uint32_t clusterSize, uint32_t fileSystem,
                        const char16_t* label, uint32_t flags, Progress* progress);
bool JobWriteMbr(Disk* disk, platform::DriveHandle drive, int style, uint8_t fileSystem, int target,
                 const ImageReport* report);
bool JobWriteSbr(Disk* disk, platform::DriveHandle drive, bool oldBiosFixes, const ImageReport* report);
bool JobWritePartitionBootRecord(Disk* disk, platform::DriveHandle volume, const ImageReport* report);
// The image's files onto the volume at `target` ("X:"). A FAT or NTFS volume that only a user-space
// driver mounts here is written in this process while unmounted (fusefat takes no names beyond
// ASCII; a user-space driver gets every write in small requests), then mounted again at its letter;
// any other volume through its mount.
bool JobExtractIso(ImageReport* report, const char16_t* target, Progress* progress);
bool JobRunChkdsk(Disk* disk, char16_t letter, Progress* progress);
