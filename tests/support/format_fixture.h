#pragma once
// A disk image with one MBR partition, attached as a loop device for the disk and a second loop
// device at the partition's offset that the device tree lists as that disk's volume.
#include <cstdint>
#include <memory>
#include <string>

#include "support/disk_image_support.h"
#include "support/test_support.h"

namespace testsupport {

class PartitionedLoopDisk {
 public:
  // A sparse image of `diskBytes` with one partition from `partitionOffset` to the end, in a
  // private folder; `sectorSize` 0 for 512.
  PartitionedLoopDisk(uint64_t diskBytes, uint64_t partitionOffset = 1 << 20, uint32_t sectorSize = 0);
  bool ok() const { return ok_; }
  uint32_t number() const { return number_; }
  uint64_t partitionOffset() const { return offset_; }
  uint64_t partitionBytes() const { return length_; }
  const std::string& image() const { return image_; }
  const std::string& diskDevice() const { return disk_->device(); }
  const std::string& volumeDevice() const { return volume_->device(); }

 private:
  TempDir dir_;
  std::string image_;
  uint64_t offset_ = 0, length_ = 0;
  uint32_t number_ = 0;
  std::unique_ptr<LoopDevice> disk_, volume_;
  bool ok_ = false;
};

}  // namespace testsupport
