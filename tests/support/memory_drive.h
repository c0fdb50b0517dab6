#pragma once
// A drive held in memory for tests of code that reads and writes sectors through a drive handle:
// every byte can be looked at, reads can be cut short and writes refused.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/drive_device.h"

namespace testsupport {

class MemoryDrive {
 public:
  explicit MemoryDrive(size_t size, uint32_t sectorSize = 512);
  ~MemoryDrive();
  MemoryDrive(const MemoryDrive&) = delete;
  MemoryDrive& operator=(const MemoryDrive&) = delete;

  platform::DriveHandle handle() const { return handle_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  std::string Slice(size_t offset, size_t length) const;
  void Put(size_t offset, const std::string& data);

  uint32_t shortReadBy = 0;  // every read gives this many bytes fewer than asked
  bool failWrites = false;
  size_t writeCount = 0;

 private:
  std::vector<uint8_t> bytes_;
  platform::DriveHandle handle_ = nullptr;
};

}  // namespace testsupport
