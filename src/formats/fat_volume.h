#pragma once
// The few FAT structures the layer reads and writes itself, where the host's tools fall short: the
// boot sector's layout fields, the volume-label field in the ANSI code page, and the free clusters.
#include <cstddef>
#include <cstdint>
#include <string>

namespace formats {

struct FatBootFields {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t fatSectors = 0;   // of one FAT
  uint32_t rootEntries = 0;  // FAT12/16: entries of the fixed root folder
  uint64_t totalSectors = 0;
  uint32_t rootCluster = 0;       // FAT32
  uint32_t fsInfoSector = 0;      // FAT32; 0 when there is none
  uint32_t backupBootSector = 0;  // FAT32; 0 when there is none
  uint32_t clusterCount = 0;
  int fatBits = 0;           // 12, 16 or 32
  uint32_t labelOffset = 0;  // of the label field in the boot sector; 0 without the extended fields

  uint64_t RootSector() const { return reservedSectors + static_cast<uint64_t>(fatCount) * fatSectors; }
  uint32_t RootSectors() const { return (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector; }
  uint64_t FirstDataSector() const { return RootSector() + RootSectors(); }
  uint64_t ClusterSector(uint32_t cluster) const {
    return FirstDataSector() + static_cast<uint64_t>(cluster - 2) * sectorsPerCluster;
  }
};

// Reads the layout from a boot sector (at least 512 bytes). False when it is no FAT boot sector.
bool ReadFatBootSector(const uint8_t* sector, FatBootFields* out);

// The 11-byte label field for a label text, in the ANSI code page: ASCII letters in upper case,
// characters FAT forbids in labels (and those the code page lacks) as "_", a character that would
// not fit whole left out with all after it, blanks after. False (and "NO NAME    ") when the label
// is empty or blank.
// `toAnsi` turns one character (one unit, or a surrogate pair) into the code page's bytes and is
// false when the code page lacks it: the code page is the system's, this code stays pure.
using AnsiEncoder = bool (*)(const char16_t* units, size_t count, std::string* bytes);
bool MakeFatLabelField(const char16_t* label, char field[11], AnsiEncoder toAnsi);

// Free clusters among the volume's clusters (2 up to the last) whose entries lie wholly in `fat`:
// `bytes` of one FAT from byte `firstByte` on (a multiple of 4; 0 for FAT12).
uint32_t CountFreeFatClusters(const FatBootFields& fields, const uint8_t* fat, size_t bytes, uint64_t firstByte = 0);

}  // namespace formats
