#include "support/format_fixture.h"

#include "platform/block_devices.h"

namespace testsupport {

PartitionedLoopDisk::PartitionedLoopDisk(uint64_t diskBytes, uint64_t partitionOffset, uint32_t sectorSize)
    : offset_(partitionOffset) {
  const uint32_t ss = sectorSize ? sectorSize : 512;
  image_ = dir_ / "disk.img";
  if (!MakeSparseFile(image_, diskBytes)) return;
  // Whole sectors from the offset to the end (an MBR counts at most 2^32 - 1 of them).
  uint64_t sectors = diskBytes / ss - partitionOffset / ss;
  if (sectors > 0xFFFFFFFFull) sectors = 0xFFFFFFFFull;
  length_ = sectors * ss;
  const std::string table = "label: dos\nsector-size: " + std::to_string(ss) +
                            "\nstart=" + std::to_string(partitionOffset / ss) + ", size=" + std::to_string(sectors) +
                            ", type=c\n";
  // Written through the disk's loop device, which has the sector size the table counts in.
  disk_ = std::make_unique<LoopDevice>(image_, 0, 0, sectorSize);
  if (!disk_->ok()) return;
  if (Run("printf %s " + ShellQuote(table) + " | sfdisk -q " + ShellQuote(disk_->device())).exitCode != 0) return;
  volume_ = std::make_unique<LoopDevice>(image_, partitionOffset, length_, sectorSize);
  if (!volume_->ok()) return;
  uint32_t part = 0;
  ok_ = platform::GetDeviceNumberOfPath(disk_->device(), &number_, &part);
}

}  // namespace testsupport
