/*
 * Reports where a drive's volume lies: its length from the handle and its start offset from the
 * block volume list.
 */
#include "platform/drive_extent.h"

#include "platform/block_devices.h"

namespace platform {

bool GetDrivePartitionExtent(DriveHandle handle, uint64_t* startOffset, uint64_t* length) {
  if (!GetDriveLength(handle, length)) return false;
  *startOffset = 0;
  BlockVolumeInfo volume;
  const std::string node = DriveHostPath(handle);
  // A handle with no host node, or one not found as a block volume, keeps offset 0 and still
  // succeeds.
  if (!node.empty() && FindBlockVolume(node, &volume)) *startOffset = volume.offset;
  return true;
}

}  // namespace platform
