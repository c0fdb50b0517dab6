#pragma once
// The program's own FAT32 formatter: the structures written sector by sector, for volumes the
// system's formatters refuse to make FAT32 (over 32 GiB).
#include <cstdint>

class Disk;
class Progress;

// Cluster bounds of a FAT32 volume: fewer clusters read as FAT16, more collide with the FAT's
// reserved values (0x0FFFFFF7 and up).
inline constexpr uint32_t kFat32MinClusters = 65536;
inline constexpr uint32_t kFat32MaxClusters = 0x0FFFFFF5;
inline constexpr uint32_t kFat32MaxClusterSize = 65536;
inline constexpr uint32_t kFat32ReservedSectors = 32;

// Cluster size for a volume of this many bytes when none is asked for: it grows with the volume so
// that the FATs stay small (32 KiB from 32 GiB to 2 TiB), is never below the sector size, and is
// smaller near the foot of a size class when that is what gives FAT32 its 65536 clusters.
uint32_t DefaultFat32ClusterSize(uint64_t volumeBytes, uint32_t bytesPerSector);

enum class Fat32LayoutResult { kOk, kTooManyClusters, kTooFewClusters, kFatTooSmall };

struct Fat32Layout {
  uint32_t sectorsPerCluster = 0;
  uint32_t fatSectors = 0;    // of one FAT
  uint32_t clusterCount = 0;  // data clusters
};

// Sizes of the FATs and the data area for `totalSectors` sectors of the volume.
Fat32LayoutResult ComputeFat32Layout(uint32_t totalSectors, uint32_t bytesPerSector, uint32_t sectorsPerCluster,
                                     Fat32Layout* out);

// The volume id made from a local time: low half day + ms / 10 + ((second + month) << 8), high half
// minute + (hour << 8) + year, each half cut to 16 bits.
uint32_t MakeFat32VolumeId(int year, int month, int day, int hour, int minute, int second, int milliseconds);

// Formats the partition at `partitionOffset` of the disk as FAT32. `clusterSize` 0 takes the
// default; `fileSystemName` must begin with "FAT". Flag 0x20000 leaves out the partition boot record.
// False with ErrorStatus set on failure.
bool FormatLargeFat32(Disk* disk, uint64_t partitionOffset, uint32_t clusterSize, const char* fileSystemName,
                      const char16_t* label, uint32_t flags, Progress* progress);
