/*
 * Reads and writes whole sectors at byte positions within a partition of an open drive, using
 * buffers aligned to 4096 bytes of kSectorBufferSize. Byte-level reads find the sectors covering
 * the range, read them whole and copy out the wanted bytes. Byte-level writes read those sectors,
 * patch the bytes and write them back, so an unaligned range never needs a partial-sector
 * transfer. The sector size comes from the context's disk, or 512 when it is unknown.
 * LastWriteError keeps the status of the last sector write.
 */
#include "disk/sector_io.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "disk/disk_model.h"
#include "platform/last_error.h"

namespace {

uint32_t SectorSizeOf(const SectorIoContext* x) { return (x->disk && x->disk->sectorSize) ? x->disk->sectorSize : 512; }

// Sectors that cover `length` bytes at `offset` of the context; false when they exceed one buffer.
bool CoveringSectors(const SectorIoContext* x, uint64_t offset, uint64_t length, uint32_t s, uint64_t* first,
                     uint64_t* count, uint64_t* position) {
  // Rejects lengths over 32 bits and sums that would overflow. Example: 512-byte sectors, a
  // partition at 1048576 and 2 bytes at offset 510 give position 1049086, first sector 2048 and a
  // count of 1.
  if (length > 0xFFFFFFFFull || offset > UINT64_MAX - x->partitionOffset) return false;
  uint64_t p = x->partitionOffset + offset;
  if (p > UINT64_MAX - s - length) return false;
  *first = p / s;
  *count = (p + s + length - 1) / s - *first;
  *position = p;
  // The covered sectors must fit one buffer, because callers read them all at once.
  return *count * s <= kSectorBufferSize;
}

bool Seek(SectorIoContext* x, uint64_t sectorSize, uint64_t first) {
  // A byte position past the signed 64-bit range fails with ERROR_NEGATIVE_SEEK instead of
  // wrapping.
  if (sectorSize && first > static_cast<uint64_t>(INT64_MAX) / sectorSize) {
    platform::SetLastError(ERROR_NEGATIVE_SEEK);
  } else if (platform::SetDrivePointer(x->drive, static_cast<int64_t>(sectorSize * first), platform::SeekOrigin::Begin,
                                       nullptr)) {
    return true;
  }
  DebugLog("seek pointer at position %" PRIx64 " [%d].\n", first, static_cast<int>(platform::GetLastError()));
  return false;
}

}  // namespace

void* AllocSectorBuffer() {
  void* p = std::aligned_alloc(4096, kSectorBufferSize);
  if (p) std::memset(p, 0, kSectorBufferSize);
  return p;
}

void FreeSectorBuffer(void* buffer) { std::free(buffer); }

int64_t WriteSectors(SectorIoContext* x, uint64_t sectorSize, uint64_t first, uint64_t count, const void* data) {
  // The byte count must fit 32 bits for a single drive write.
  if (sectorSize == 0 || count > 0xFFFFFFFFull / sectorSize) return -1;
  if (!Seek(x, sectorSize, first)) return -1;
  const uint32_t bytes = static_cast<uint32_t>(sectorSize * count);
  // Cleared before each write, so a success leaves 0 and a failure leaves its status.
  LastWriteError = 0;
  uint32_t written = 0;
  if (!platform::WriteDrive(x->drive, data, bytes, &written)) {
    uint32_t error = platform::GetLastError();
    DebugLog("write sectors error at position %" PRIx64 " %d bytes [%d].\n", first, static_cast<int>(written),
             static_cast<int>(error));
    LastWriteError = StatusFromWindowsError(error);
    return -1;
  }
  if (written == bytes) return bytes;
  // Short writes, an empty one included, are failures whatever the disk's size.
  LastWriteError = StatusFromWindowsError(ERROR_WRITE_FAULT);
  return -1;
}

int64_t ReadSectors(SectorIoContext* x, uint64_t sectorSize, uint64_t first, uint64_t count, void* buffer) {
  if (sectorSize == 0 || count > 0xFFFFFFFFull / sectorSize) return -1;
  if (!Seek(x, sectorSize, first)) return -1;
  const uint32_t bytes = static_cast<uint32_t>(sectorSize * count);
  uint32_t got = 0;
  bool ok = platform::ReadDrive(x->drive, buffer, bytes, &got);
  if (ok && got == bytes) return bytes;
  DebugLog("read sectors error at position %" PRIx64 " %d bytes [%d].\n", first, static_cast<int>(got),
           static_cast<int>(platform::GetLastError()));
  // On failure the count actually read is returned, which may be 0 or partial. Callers compare it
  // with the full size.
  return got;
}

bool ReadPartitionBytes(SectorIoContext* x, uint64_t offset, void* destination, uint64_t length) {
  void* buffer = AllocSectorBuffer();
  if (!buffer) return false;
  bool ok = false;
  const uint32_t s = SectorSizeOf(x);
  uint64_t first, count, p;
  if (CoveringSectors(x, offset, length, s, &first, &count, &p)) {
    // Only a complete read is copied out: a short one would hand over stale buffer bytes.
    int64_t got = ReadSectors(x, s, first, count, buffer);
    if (got > 0 && static_cast<uint64_t>(got) == count * s) {
      std::memcpy(destination, static_cast<uint8_t*>(buffer) + (p - first * s), length);
      ok = true;
    }
  }
  FreeSectorBuffer(buffer);
  return ok;
}

// Takes ownership of `work`, a buffer from AllocSectorBuffer, and frees it on every path, a null
// or failed one included. Reads the covering sectors into it, patches the bytes, and writes the
// sectors back.
bool WritePartitionBytes(SectorIoContext* x, uint64_t offset, const void* data, uint64_t length, void* work) {
  const uint32_t s = SectorSizeOf(x);
  uint64_t first, count, p;
  bool ok = false;
  if (work && CoveringSectors(x, offset, length, s, &first, &count, &p)) {
    int64_t got = ReadSectors(x, s, first, count, work);
    if (got > 0 && static_cast<uint64_t>(got) == count * s) {
      std::memcpy(static_cast<uint8_t*>(work) + (p - first * s), data, length);
      ok = WriteSectors(x, s, first, count, work) > 0;
    }
  }
  FreeSectorBuffer(work);
  return ok;
}

bool WriteBootMarker(SectorIoContext* x) {
  const uint32_t s = SectorSizeOf(x);
  // Sectors of 510 bytes or less have no room at byte 510, so nothing is written and the call
  // succeeds.
  if (s <= 510) return true;
  static const uint8_t kMarker[2] = {0x55, 0xAA};
  // Puts the marker at byte 510 of every 512-byte part of the sector. A 4096-byte sector gets 8
  // markers, at 510, 1022, and so on up to 4094. Each pass allocates a buffer that
  // WritePartitionBytes frees.
  for (uint64_t at = 510; at < s; at += 512) {
    void* buffer = AllocSectorBuffer();
    if (!buffer) return false;
    if (!WritePartitionBytes(x, at, kMarker, 2, buffer)) return false;
  }
  return true;
}
