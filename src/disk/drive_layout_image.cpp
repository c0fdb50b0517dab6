/*
 * Serializes a parsed drive layout into the fixed 4096-byte image. The header carries the style,
 * the full entry count, and either the MBR signature or the GPT disk fields. Each entry carries
 * its offset, length and number, plus the fields of its own style. The whole image is zeroed
 * first, so the other style's fields and gaps such as entry bytes 4 to 7 stay zero.
 */
#include "disk/drive_layout_image.h"

#include <cstring>

#include "formats/little_endian.h"

namespace {

// MBR types the system mounts volumes from; empty slots and extended containers are not.
bool IsRecognizedMbrType(uint8_t type) { return type != 0 && type != 0x05 && type != 0x0F && type != 0x85; }

}  // namespace

void MakeDriveLayoutImage(const formats::DriveLayout& layout, uint8_t image[kDriveLayoutImageSize]) {
  std::memset(image, 0, kDriveLayoutImageSize);
  formats::PutLe32(image + 0, static_cast<uint32_t>(layout.style));
  formats::PutLe32(image + 4, static_cast<uint32_t>(layout.entries.size()));
  if (layout.style == formats::LayoutStyle::Mbr) {
    formats::PutLe32(image + 8, layout.mbrSignature);
  } else if (layout.style == formats::LayoutStyle::Gpt) {
    std::memcpy(image + 8, layout.gptDiskId.data(), 16);
    formats::PutLe64(image + 24, layout.gptStartingUsableOffset);
    formats::PutLe64(image + 32, layout.gptUsableLength);
    formats::PutLe32(image + 40, layout.gptMaxPartitionCount);
  }
  // With (4096 - 48) / 144 = 28 slots, a 30-entry layout writes entries 0 to 27 while the header
  // still says 30.
  const size_t count =
      layout.entries.size() < kDriveLayoutImageEntries ? layout.entries.size() : kDriveLayoutImageEntries;
  for (size_t i = 0; i < count; ++i) {
    const formats::LayoutEntry& entry = layout.entries[i];
    uint8_t* p = image + kDriveLayoutHeaderSize + i * kDriveLayoutEntrySize;
    formats::PutLe32(p + 0, static_cast<uint32_t>(entry.style));
    formats::PutLe64(p + 8, entry.startingOffset);
    formats::PutLe64(p + 16, entry.partitionLength);
    formats::PutLe32(p + 24, entry.partitionNumber);
    p[28] = entry.rewritePartition ? 1 : 0;
    if (entry.style == formats::LayoutStyle::Mbr) {
      p[32] = entry.mbrType;
      p[33] = entry.bootIndicator ? 1 : 0;
      p[34] = IsRecognizedMbrType(entry.mbrType) ? 1 : 0;
      formats::PutLe32(p + 36, entry.hiddenSectors);
    } else if (entry.style == formats::LayoutStyle::Gpt) {
      std::memcpy(p + 32, entry.gptType.data(), 16);
      std::memcpy(p + 48, entry.gptId.data(), 16);
      formats::PutLe64(p + 64, entry.gptAttributes);
      // At most 36 UTF-16 units are written, 72 bytes starting at offset 72, which ends exactly at
      // the 144-byte entry size; longer names are cut and shorter ones stay zero-padded.
      for (size_t c = 0; c < entry.gptName.size() && c < 36; ++c) formats::PutLe16(p + 72 + 2 * c, entry.gptName[c]);
    }
  }
}
