#pragma once
// The kinds a boot-media job chooses: the new volume's file system, the partition style and the boot
// target. The numbers are the values the options and settings carry; every trait of a file system
// lives in its row of the table below, so another file system is one more row.
#include <cstdint>

enum FileSystemKind : uint8_t {
  kFileSystemFat16 = 0,
  kFileSystemFat32 = 1,
  kFileSystemNtfs = 2,
  kFileSystemUdf = 3,
  kFileSystemExFat = 4,
  kFileSystemReFS = 5,
};
inline constexpr uint32_t kFileSystemKindCount = 6;

// The partition boot record of our own a volume gets after formatting.
enum class BootRecordKind : uint8_t { None, Fat16, Fat32, Ntfs };

struct FileSystemTraits {
  const char* name;  // as the formatters and the log name it
  uint8_t mbrType;   // the main partition's type on an MBR disk
  // FAT kinds: the name in the MBR writer's log and the older types it turns into `mbrType` quietly;
  // null where the writer leaves the type as the layout set it.
  const char* lbaTypeName;
  uint8_t olderMbrTypes[2];
  uint64_t fileSizeLimit;      // largest file the volume holds; 0 no limit of ours
  uint64_t ownFormatterAbove;  // volumes larger than this go to the program's own formatter; 0 never
  uint32_t minClusters;        // fewer clusters make another file system; 0 no minimum
  BootRecordKind bootRecord;
  bool uefiNtfsPartition;  // UEFI firmware cannot read it: the UEFI:NTFS partition goes beside it
  bool notContentIndexed;  // the new root is kept out of the indexer
  bool checkAfterCopy;     // a read-only check runs when the files are copied
  bool needsKnownLoader;   // only an image with a Windows, PE or GRUB loader is written onto it
  // Payload entry of the GRUB 2 core that reads this file system; null where GRUB 2 has no reader.
  const char* grub2Core;
};

// The row of `kind`; null for a number outside the table.
const FileSystemTraits* FileSystemTraitsOf(uint32_t kind);
// The formatters' name of a kind ("FAT", "FAT32", "NTFS", "UDF", "exFAT", "ReFS"); null outside the table.
const char* FileSystemKindName(uint32_t kind);

enum PartitionStyle : uint8_t { kPartitionStyleMbr = 0, kPartitionStyleGpt = 1 };
enum BootTarget : uint8_t { kBootTargetBios = 0, kBootTargetUefi = 1 };
