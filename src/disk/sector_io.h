#pragma once
// Whole-sector reads and writes by sector number through a drive or volume handle, and byte ranges
// changed by read-modify-write of their covering sectors (so tables, parameter blocks and signatures
// around them keep their values).
#include <cstdint>

#include "platform/drive_device.h"

class Disk;

struct SectorIoContext {
  platform::DriveHandle drive = nullptr;  // opened for reading and writing by the caller; not owned
  uint64_t partitionOffset = 0;           // added to every byte offset of the byte-range operations
  Disk* disk = nullptr;                   // source of sectorSize and over1TiB; not owned
};

// Size of the one sector buffer of a byte-range operation; larger covering ranges are refused.
inline constexpr uint32_t kSectorBufferSize = 0x8000;

// A 32 KiB buffer aligned to 4096 bytes, zero-filled, for WritePartitionBytes (null when out of memory).
void* AllocSectorBuffer();
void FreeSectorBuffer(void* buffer);

// Writes `count` sectors from sector `first` (counted from the start of the handle). Returns the bytes
// written, or -1 on failure, a short or empty write included (LastWriteError says why).
int64_t WriteSectors(SectorIoContext* context, uint64_t sectorSize, uint64_t first, uint64_t count, const void* data);
// Reads `count` sectors into `buffer`. Returns the bytes read (a short count when the device gave
// less); -1 when the request is too large or the seek fails.
int64_t ReadSectors(SectorIoContext* context, uint64_t sectorSize, uint64_t first, uint64_t count, void* buffer);

// Reads `length` bytes at `offset` (plus the context's partition offset). True only when every byte
// was read.
bool ReadPartitionBytes(SectorIoContext* context, uint64_t offset, void* destination, uint64_t length);
// Writes `length` bytes at `offset` by read-modify-write of the covering sectors in `workBuffer`
// (from AllocSectorBuffer), which is released on every path. True when the sectors were written back.
bool WritePartitionBytes(SectorIoContext* context, uint64_t offset, const void* data, uint64_t length,
                         void* workBuffer);
// Puts 55 AA at byte 510 of every 512 bytes of the first sector (one marker on 512-byte sectors,
// eight on 4096-byte sectors).
bool WriteBootMarker(SectorIoContext* context);
