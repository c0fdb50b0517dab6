/*
 * Splits volume paths into parts and moves byte ranges to or from a drive handle. MoveDriveBytes
 * seeks once to the range's start, then reads or writes it in consecutive pieces of at most 1 GiB,
 * so each length fits the 32-bit drive calls.
 */
#include "disk/volume_writer.h"

#include <algorithm>

#include "platform/last_error.h"

namespace {

// The drive calls take 32-bit lengths.
constexpr size_t kDrivePiece = 1u << 30;

// Moves `length` bytes at `offset` through `move` (ReadDrive or WriteDrive) in pieces the drive
// calls take; a short piece fails with `fault`.
template <class Byte, class Move>
bool MoveDriveBytes(platform::DriveHandle drive, uint64_t offset, Byte* p, size_t length, Move move, uint32_t fault) {
  if (!platform::SetDrivePointer(drive, static_cast<int64_t>(offset), platform::SeekOrigin::Begin, nullptr))
    return false;
  while (length > 0) {
    // For 2.5 GiB the loop moves 1 GiB, 1 GiB, then 0.5 GiB, with no seek between pieces because
    // each call goes on where the last one stopped.
    const uint32_t piece = static_cast<uint32_t>(std::min(length, kDrivePiece));
    uint32_t done = 0;
    if (!move(drive, p, piece, &done)) return false;
    if (done != piece) {
      platform::SetLastError(fault);
      return false;
    }
    p += piece;
    length -= piece;
  }
  return true;
}

}  // namespace

std::vector<std::u16string> VolumePathParts(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string part;
  // The appended separator flushes the final part: "a//b/" yields "a" and "b", and an empty path
  // yields no parts.
  for (char16_t c : path + u'\\') {
    if (c == u'\\' || c == u'/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

bool ReadDriveBytes(platform::DriveHandle drive, uint64_t offset, void* data, size_t length) {
  return MoveDriveBytes(drive, offset, static_cast<uint8_t*>(data), length, platform::ReadDrive, ERROR_READ_FAULT);
}

bool WriteDriveBytes(platform::DriveHandle drive, uint64_t offset, const void* data, size_t length) {
  return MoveDriveBytes(drive, offset, static_cast<const uint8_t*>(data), length, platform::WriteDrive,
                        ERROR_WRITE_FAULT);
}
