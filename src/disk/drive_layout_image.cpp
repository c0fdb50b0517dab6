#include "disk/drive_layout_image.h"

#include <cstring>

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// MBR types the system mounts volumes from; empty slots and extended containers are not.
bool IsRecognizedMbrType(uint8_t type) { return type != 0 && type != 0x05 && type != 0x0F && type != 0x85; }

}  // namespace

void MakeDriveLayoutImage(const platform::DriveLayout& layout, uint8_t image[kDriveLayoutImageSize]) {
  std::memset(image, 0, kDriveLayoutImageSize);
  Put32(image + 0, static_cast<uint32_t>(layout.style));
  Put32(image + 4, static_cast<uint32_t>(layout.entries.size()));
  if (layout.style == platform::LayoutStyle::Mbr) {
    Put32(image + 8, layout.mbrSignature);
  } else if (layout.style == platform::LayoutStyle::Gpt) {
    std::memcpy(image + 8, layout.gptDiskId.data(), 16);
    Put64(image + 24, layout.gptStartingUsableOffset);
    Put64(image + 32, layout.gptUsableLength);
    Put32(image + 40, layout.gptMaxPartitionCount);
  }
  const size_t count =
      layout.entries.size() < kDriveLayoutImageEntries ? layout.entries.size() : kDriveLayoutImageEntries;
  for (size_t i = 0; i < count; ++i) {
    const platform::LayoutEntry& entry = layout.entries[i];
    uint8_t* p = image + kDriveLayoutHeaderSize + i * kDriveLayoutEntrySize;
    Put32(p + 0, static_cast<uint32_t>(entry.style));
    Put64(p + 8, entry.startingOffset);
    Put64(p + 16, entry.partitionLength);
    Put32(p + 24, entry.partitionNumber);
    p[28] = entry.rewritePartition ? 1 : 0;
    if (entry.style == platform::LayoutStyle::Mbr) {
      p[32] = entry.mbrType;
      p[33] = entry.bootIndicator ? 1 : 0;
      p[34] = IsRecognizedMbrType(entry.mbrType) ? 1 : 0;
      Put32(p + 36, entry.hiddenSectors);
    } else if (entry.style == platform::LayoutStyle::Gpt) {
      std::memcpy(p + 32, entry.gptType.data(), 16);
      std::memcpy(p + 48, entry.gptId.data(), 16);
      Put64(p + 64, entry.gptAttributes);
      for (size_t c = 0; c < entry.gptName.size() && c < 36; ++c) Put16(p + 72 + 2 * c, entry.gptName[c]);
    }
  }
}
