#include "disk/drive_layout_image.h"

#include <cstring>

#include "formats/little_endian.h"

namespace {

// MBR types the system mounts volumes from; empty slots and extended containers are not.
bool IsRecognizedMbrType(uint8_t type) { return type != 0 && type != 0x05 && type != 0x0F && type != 0x85; }

}  // namespace

void MakeDriveLayoutImage(const platform::DriveLayout& layout, uint8_t image[kDriveLayoutImageSize]) {
  std::memset(image, 0, kDriveLayoutImageSize);
  platform::PutLe32(image + 0, static_cast<uint32_t>(layout.style));
  platform::PutLe32(image + 4, static_cast<uint32_t>(layout.entries.size()));
  if (layout.style == platform::LayoutStyle::Mbr) {
    platform::PutLe32(image + 8, layout.mbrSignature);
  } else if (layout.style == platform::LayoutStyle::Gpt) {
    std::memcpy(image + 8, layout.gptDiskId.data(), 16);
    platform::PutLe64(image + 24, layout.gptStartingUsableOffset);
    platform::PutLe64(image + 32, layout.gptUsableLength);
    platform::PutLe32(image + 40, layout.gptMaxPartitionCount);
  }
  const size_t count =
      layout.entries.size() < kDriveLayoutImageEntries ? layout.entries.size() : kDriveLayoutImageEntries;
  for (size_t i = 0; i < count; ++i) {
    const platform::LayoutEntry& entry = layout.entries[i];
    uint8_t* p = image + kDriveLayoutHeaderSize + i * kDriveLayoutEntrySize;
    platform::PutLe32(p + 0, static_cast<uint32_t>(entry.style));
    platform::PutLe64(p + 8, entry.startingOffset);
    platform::PutLe64(p + 16, entry.partitionLength);
    platform::PutLe32(p + 24, entry.partitionNumber);
    p[28] = entry.rewritePartition ? 1 : 0;
    if (entry.style == platform::LayoutStyle::Mbr) {
      p[32] = entry.mbrType;
      p[33] = entry.bootIndicator ? 1 : 0;
      p[34] = IsRecognizedMbrType(entry.mbrType) ? 1 : 0;
      platform::PutLe32(p + 36, entry.hiddenSectors);
    } else if (entry.style == platform::LayoutStyle::Gpt) {
      std::memcpy(p + 32, entry.gptType.data(), 16);
      std::memcpy(p + 48, entry.gptId.data(), 16);
      platform::PutLe64(p + 64, entry.gptAttributes);
      for (size_t c = 0; c < entry.gptName.size() && c < 36; ++c) platform::PutLe16(p + 72 + 2 * c, entry.gptName[c]);
    }
  }
}
