#pragma once
// Read-only FAT12/16/32 reader over a 512-byte sector callback, used to look into an ISO's efi*.img.
#include <cstdint>

// Reads one sector; returns the bytes read (a read counts only when it returns 512).
using FatReadSector = uint32_t (*)(void* user, uint8_t* buffer, uint32_t size, uint64_t sector);

enum class FatType : uint8_t { Fat12, Fat16, Fat32 };

struct FatVolume;

// Position of a directory listing; zero-initialise it (FatDirIterator{cluster}) before the first call.
struct FatDirIterator {
  uint32_t dirCluster = 0;  // 0 for the root directory
  int32_t offset = -1;      // byte offset in the current sector, negative before the first entry
  int64_t sector = 0;
  uint64_t sectorsSeen = 0;  // bounds the walk of a looping chain
};

struct FatDirEntry {
  char16_t name[256];  // zero-terminated
  uint8_t attributes;  // attribute byte & 0x37
  uint32_t size;
};

// Where a directory search found its entry, with a copy of the 32 bytes.
struct FatDirRecord {
  int64_t sector;
  uint32_t offset;
  uint8_t entry[32];
};

inline constexpr uint8_t kFatAttrDirectory = 0x10;

FatVolume* FatOpen(FatReadSector read, void* user);
void FatClose(FatVolume* volume);
FatType FatGetType(const FatVolume* volume);
uint32_t FatClusterCount(const FatVolume* volume);
// First sector of a cluster; 0 is the root directory; -1 for a cluster outside the volume.
int64_t FatClusterToSector(FatVolume* volume, uint32_t cluster);
// The next sector of the same chain: 0 at its end, -1 on an error.
int64_t FatNextSector(FatVolume* volume, int64_t sector);
// First cluster of the entry with that 11-byte short name (0 for an empty entry such as a folder);
// -2 when not there, -1 on a read error.
int64_t FatSearchDir(FatVolume* volume, uint32_t dirCluster, const char shortName[11], FatDirRecord* out);
// The next entry's first cluster; -2 at the end, -1 on a read error, -3 on a broken long name.
int64_t FatListDir(FatVolume* volume, FatDirIterator* it, FatDirEntry* out);
// First cluster stored in a 32-byte directory entry.
uint32_t FatEntryFirstCluster(const uint8_t entry[32]);
