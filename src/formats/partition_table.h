#pragma once
// The portable form of a disk's partition table and our own MBR and GPT reader and writer.
// A drive layout holds what the system's layout query gives: style, disk signature or disk GUID,
// and every entry (MBR slots including empty ones and the logical-partition links, GPT used entries).
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace formats {

// A GUID in its in-memory Windows order (Data1..Data3 little-endian), which is also GPT's on-disk order.
using Guid = std::array<uint8_t, 16>;

bool ParseGuid(const std::string& text, Guid* out);  // "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", braces optional
std::string GuidText(const Guid& guid);              // upper-case, no braces
Guid NewRandomGuid();                                // version 4 from the OS random source
bool IsNullGuid(const Guid& guid);

extern const Guid kGuidBasicData;   // EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
extern const Guid kGuidEfiSystem;   // C12A7328-F81F-11D2-BA4B-00A0C93EC93B
extern const Guid kGuidMsReserved;  // E3C9E316-0B5C-4DB8-817D-F92DF00215AE

enum class LayoutStyle : int32_t { Mbr = 0, Gpt = 1, Raw = 2 };

struct LayoutEntry {
  LayoutStyle style = LayoutStyle::Mbr;
  uint64_t startingOffset = 0;   // bytes
  uint64_t partitionLength = 0;  // bytes
  uint32_t partitionNumber = 0;  // 0 for empty slots and extended containers
  bool rewritePartition = false;
  // MBR
  uint8_t mbrType = 0;
  bool bootIndicator = false;
  uint32_t hiddenSectors = 0;
  // GPT
  Guid gptType{};
  Guid gptId{};
  uint64_t gptAttributes = 0;
  std::u16string gptName;  // at most 36 units
};

struct DriveLayout {
  LayoutStyle style = LayoutStyle::Raw;
  uint32_t mbrSignature = 0;
  Guid gptDiskId{};
  uint64_t gptStartingUsableOffset = 0;
  uint64_t gptUsableLength = 0;
  uint32_t gptMaxPartitionCount = 0;
  std::vector<LayoutEntry> entries;
};

// Byte-addressed access to the disk the tables live on.
using ReadBytesFn = std::function<bool(uint64_t offset, void* buffer, size_t length)>;
using WriteBytesFn = std::function<bool(uint64_t offset, const void* data, size_t length)>;

// Reads the table of a disk of diskSize bytes. A disk whose first sector carries a volume boot record
// and no valid table is a superfloppy: one MBR entry at byte 0 over the whole disk. No 55 AA marker
// and no recognisable volume gives style Raw. False only when the first sector cannot be read.
bool ReadDriveLayout(const ReadBytesFn& read, uint64_t diskSize, uint32_t sectorSize, DriveLayout* out);

// Number of GPT entries written in each array (16 KiB, as UEFI asks).
constexpr uint32_t kGptEntryCount = 128;

// Writes a fresh empty table: an MBR with the signature, or a protective MBR with empty primary and
// backup GPTs with the disk GUID. Old GPT headers are cleared when an MBR is written.
bool WriteEmptyTable(const ReadBytesFn& read, const WriteBytesFn& write, uint64_t diskSize, uint32_t sectorSize,
                     uint32_t sectorsPerTrack, const DriveLayout& disk);

// Writes the entries of a layout (MBR: at most 4 primary entries; GPT: at most kGptEntryCount).
// Refuses entries that overlap, leave the disk, or do not fit the style's number range.
bool WriteDriveLayout(const ReadBytesFn& read, const WriteBytesFn& write, uint64_t diskSize, uint32_t sectorSize,
                      uint32_t sectorsPerTrack, const DriveLayout& layout);

// CRC-32 (IEEE) as GPT uses it.
uint32_t GptCrc32(const void* data, size_t length);

}  // namespace formats
