#pragma once
// The partition image container of the imaging stand-in.
//
// Layout (little-endian):
//   header, 64 bytes:
//     0  u16  0xEFFE (the bytes FE EF)        32 u32  sector size of the source
//     2  u16  format version, 1               36 u32  number of chunks
//     4  char "ZZGH"                          40 char[16] file system ("NTFS", "FAT32", ...; "" raw)
//     8  u32  block size (bytes)              56 u32  reserved, 0
//     12 u32  compression: 1 zlib             60 u32  CRC-32 of bytes 0..59
//     16 u64  partition length in bytes
//     24 u64  bytes stored (before compression)
//   chunks, each: 32-byte record, then `storedLength` bytes of one zlib stream:
//     0  u64  byte offset in the partition (a whole number of blocks, rising from chunk to chunk)
//     8  u32  raw length (at most kChunkBytes)  16 u32  CRC-32 of the raw bytes
//     12 u32  stored length                     20 u32  CRC-32 of the stored bytes
//     24 u32  chunk number                      28 u32  CRC-32 of bytes 0..27
//   trailer, 16 bytes: "ZZGHEND\0", u32 number of chunks, u32 CRC-32 of all raw-byte CRCs in order.
// Blocks the file system marks unused are not stored; on load they keep what the target had.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ghost {

inline constexpr uint32_t kBlockBytes = 64 * 1024;
inline constexpr uint32_t kChunkBytes = 1024 * 1024;
inline constexpr uint32_t kHeaderBytes = 64;
inline constexpr uint32_t kRecordBytes = 32;
inline constexpr uint32_t kTrailerBytes = 16;

// Byte access of a partition or of a file.
struct Device {
  uint64_t length = 0;
  uint32_t sectorSize = 512;
  std::function<bool(uint64_t offset, void* buffer, uint32_t length)> read;
  std::function<bool(uint64_t offset, const void* data, uint32_t length)> write;
};

// Byte ranges of a partition that its file system uses (sorted, not overlapping), and the file
// system's name. Unknown file systems: the whole partition.
struct UsedSpace {
  std::string fileSystem;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, length
};
UsedSpace FindUsedSpace(const Device& partition);

// Progress in percent, as the tool shows it.
using ProgressFunction = std::function<void(int percent)>;

// Writes the used blocks of the partition to `out` (level: zlib's). False on a read or write error.
bool Dump(const Device& partition, int level, const std::function<bool(const void*, uint32_t)>& out,
          const ProgressFunction& progress);

enum class LoadResult {
  kOk,
  kForeign,   // a Ghost image of another tool: recognised, not read
  kCorrupt,   // not a container, cut, or a CRC that does not match
  kTooSmall,  // the target is smaller than the source partition
  kWriteFailed,
};
// Checks the whole container first (every chunk decoded and its CRCs matched) and only then
// writes it onto the target. `in` reads bytes of the image file at an offset.
LoadResult Load(const std::function<bool(uint64_t offset, void* buffer, uint32_t length)>& in, uint64_t imageLength,
                const Device& target, const ProgressFunction& progress);

}  // namespace ghost
