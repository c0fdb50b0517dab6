/*
 * Backs a callback drive with a byte vector. The constructor hands read and write lambdas that
 * capture this object to the platform layer, and the destructor closes that handle, so the object
 * must outlive every use of handle().
 */
#include "support/memory_drive.h"

#include <algorithm>
#include <cstring>

#include "platform/last_error.h"

namespace testsupport {

MemoryDrive::MemoryDrive(size_t size, uint32_t sectorSize) : bytes_(size) {
  platform::DriveCallbacks cb;
  cb.size = size;
  cb.sectorSize = sectorSize;
  cb.read = [this](uint64_t pos, void* buffer, uint32_t length, uint32_t* done) {
    uint64_t available = pos < bytes_.size() ? bytes_.size() - pos : 0;
    uint64_t n = std::min<uint64_t>(length, available);
    // A read never fails: past the end it gives 0 bytes, and shortReadBy trims the count, so 512
    // asked with shortReadBy 100 gives 412.
    n = n > shortReadBy ? n - shortReadBy : 0;
    std::memcpy(buffer, bytes_.data() + pos, n);
    *done = static_cast<uint32_t>(n);
    return true;
  };
  cb.write = [this](uint64_t pos, const void* data, uint32_t length, uint32_t* done) {
    *done = 0;
    // A refused write reports 0 done and leaves writeCount unchanged.
    if (failWrites || pos + length > bytes_.size()) {
      platform::SetLastError(ERROR_WRITE_PROTECT);
      return false;
    }
    ++writeCount;
    std::memcpy(bytes_.data() + pos, data, length);
    *done = length;
    return true;
  };
  handle_ = platform::OpenCallbackDrive(cb);
}

MemoryDrive::~MemoryDrive() { platform::CloseDrive(handle_); }

std::string MemoryDrive::Slice(size_t offset, size_t length) const {
  return std::string(reinterpret_cast<const char*>(bytes_.data()) + offset, length);
}

void MemoryDrive::Put(size_t offset, const std::string& data) {
  std::memcpy(bytes_.data() + offset, data.data(), data.size());
}

}  // namespace testsupport
