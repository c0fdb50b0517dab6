#pragma once
// Formatting one partition of a disk and checking a volume: the choice between the system's
// formatters and the program's own FAT32 formatter, and the reports of a running format or check
// turned into ErrorStatus and progress. One format or check runs at a time.
#include <cstdint>

#include "disk/disk_kinds.h"

class Disk;
class Partition;
class Progress;

// `flags` are FormatFlags: 0x2 quick, 0x4 NTFS compression, 0x10000 FAT32 by FormatLargeFat32
// whatever the size, 0x20000 no partition boot record after it.
// Formats the partition at `partitionOffset` and records the kind on the disk. FAT32 over 32 GiB (or
// with kFormatLargeFat32) goes to FormatLargeFat32, everything else to VdsFormat or FmifsFormat.
// `clusterSize` 0 is the default. Refuses a kind above 5 or a cluster size that is not a power of
// two without touching ErrorStatus.
bool FormatPartition(Disk* disk, bool useVds, uint64_t partitionOffset, uint32_t clusterSize, uint16_t kind,
                     const char16_t* label, uint32_t flags, Progress* progress);

// The system's formatters: the asynchronous one that is polled, and the one that reports through
// FormatExCallback (with up to three attempts). True when the format was done.
bool VdsFormat(Disk* disk, uint64_t partitionOffset, uint32_t clusterSize, const char* fileSystemName,
               const char16_t* label, uint32_t flags, Progress* progress);
bool FmifsFormat(Disk* disk, uint64_t partitionOffset, uint32_t clusterSize, const char* fileSystemName,
                 const char16_t* label, uint32_t flags, Progress* progress);

// Quick NTFS format of a partition before an image is applied to it.
bool QuickFormatPartition(Partition* partition, bool useVds, Progress* progress);

// Read-only check of the NTFS volume at drive letter `letter`. True when ErrorStatus is not negative
// afterwards: what the check finds does not fail the job.
bool RunChkdsk(Disk* disk, char16_t letter, Progress* progress);

// The reports of a running format or check (command numbers as platform::VolumeToolEvent, `value`
// the percent of a progress report or the success of the last one). True to let it go on.
bool FormatExCallback(uint32_t command, uint32_t value);
bool QuickFormatCallback(uint32_t command, uint32_t value);
bool ChkdskCallback(uint32_t command, uint32_t value);
