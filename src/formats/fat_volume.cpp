/*
 * Parses and checks the layout fields of a FAT boot sector, builds the 11-byte label field and
 * counts free clusters in a FAT buffer. The FAT width and cluster count that ReadFatBootSector
 * settles are what bound the entries CountFreeFatClusters reads.
 */
#include "formats/fat_volume.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "formats/little_endian.h"

namespace formats {

namespace {

bool PowerOfTwo(uint32_t v) { return v && (v & (v - 1)) == 0; }

}  // namespace

bool ReadFatBootSector(const uint8_t* s, FatBootFields* out) {
  FatBootFields f;
  f.bytesPerSector = GetLe16(s + 0x0B);
  f.sectorsPerCluster = s[0x0D];
  f.reservedSectors = GetLe16(s + 0x0E);
  f.fatCount = s[0x10];
  f.rootEntries = GetLe16(s + 0x11);
  f.totalSectors = GetLe16(s + 0x13) ? GetLe16(s + 0x13) : GetLe32(s + 0x20);
  f.fatSectors = GetLe16(s + 0x16);
  // A zero 16-bit FAT size is what marks FAT32, whose size then comes from the 32-bit field; only
  // FAT32 may have zero fixed root entries.
  const bool fat32 = f.fatSectors == 0;
  if (fat32) f.fatSectors = GetLe32(s + 0x24);
  if (!PowerOfTwo(f.bytesPerSector) || f.bytesPerSector < 512 || f.bytesPerSector > 4096 ||
      !PowerOfTwo(f.sectorsPerCluster) || f.reservedSectors == 0 || f.fatCount == 0 || f.fatSectors == 0 ||
      (fat32 && f.rootEntries != 0) || (!fat32 && f.rootEntries == 0))
    return false;
  if (f.totalSectors <= f.FirstDataSector()) return false;
  const uint64_t clusters = (f.totalSectors - f.FirstDataSector()) / f.sectorsPerCluster;
  // The FAT must hold an entry for each cluster.
  const uint64_t entries = static_cast<uint64_t>(f.fatSectors) * f.bytesPerSector * 8;
  if (clusters == 0 || clusters > 0x0FFFFFF5) return false;
  f.clusterCount = static_cast<uint32_t>(clusters);
  if (fat32) {
    f.fatBits = 32;
    f.rootCluster = GetLe32(s + 0x2C);
    const uint32_t info = GetLe16(s + 0x30), backup = GetLe16(s + 0x32);
    f.fsInfoSector = info != 0xFFFF && info < f.reservedSectors ? info : 0;
    f.backupBootSector = backup != 0xFFFF && backup < f.reservedSectors ? backup : 0;
    if (f.rootCluster < 2 || f.rootCluster >= f.clusterCount + 2) return false;
    if (s[0x42] == 0x29) f.labelOffset = 0x47;
  } else {
    // The width follows from the cluster count alone: 4084 clusters give FAT12 and 4085 give
    // FAT16.
    f.fatBits = clusters < 4085 ? 12 : 16;
    if (s[0x26] == 0x29) f.labelOffset = 0x2B;
  }
  // Capacity is checked in bits: 9 sectors of 512 bytes give 36864 bits, which is 3072 twelve-bit
  // entries, so at most 3070 clusters fit.
  if (entries / f.fatBits < clusters + 2) return false;
  *out = f;
  return true;
}

bool MakeFatLabelField(const char16_t* label, char field[11], AnsiEncoder toAnsi) {
  std::memcpy(field, "NO NAME    ", 11);
  if (!label) return false;
  char out[11];
  std::memset(out, ' ', 11);
  size_t n = 0;
  for (const char16_t* p = label; *p;) {
    // One character: a surrogate pair stays together.
    const size_t units = (p[0] >= 0xD800 && p[0] < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) ? 2 : 1;
    char16_t c = *p;
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    std::string bytes;
    if (c >= 0x20 && c < 0x7F) {
      bytes = std::string(1, static_cast<char>(c));
    } else if (c >= 0x80 && toAnsi(p, units, &bytes) && bytes != "?") {
      // The code page's bytes as they are: the label is read back in the same code page.
    } else {
      bytes = "_";
    }
    // Forbidden characters are replaced only when they became a single byte, so multi-byte
    // code-page sequences pass unchanged; "a.b" becomes "A_B".
    if (bytes.size() == 1 && std::strchr("\"*+,./:;<=>?[\\]|", bytes[0])) bytes = "_";
    // A character whose bytes would pass byte 11 ends the label, and the rest stays blank.
    if (n + bytes.size() > 11) break;
    std::memcpy(out + n, bytes.data(), bytes.size());
    n += bytes.size();
    p += units;
  }
  int last = 10;
  while (last >= 0 && out[last] == ' ') --last;
  // All blanks means no label, and the field keeps NO NAME.
  if (last < 0) return false;
  std::memcpy(field, out, 11);
  return true;
}

uint32_t CountFreeFatClusters(const FatBootFields& f, const uint8_t* fat, size_t bytes, uint64_t firstByte) {
  uint32_t free = 0;
  const uint64_t end = static_cast<uint64_t>(f.clusterCount) + 2;
  if (f.fatBits == 12) {
    // FAT12 entries share bytes: cluster 4 is the low 12 bits at byte 6, and cluster 5 the high 12
    // bits of the pair at byte 7; firstByte plays no part here.
    for (uint64_t c = 2; c < end && c * 3 / 2 + 2 <= bytes; ++c) {
      const uint32_t pair = GetLe16(fat + c * 3 / 2);
      if (((c & 1) ? pair >> 4 : pair & 0xFFF) == 0) ++free;
    }
    return free;
  }
  const uint32_t size = f.fatBits / 8;
  // Entries are indexed from the buffer's first byte: for FAT32 with firstByte 4096 the buffer
  // starts at cluster 1024, and last stops at the last whole entry.
  const uint64_t first = std::max<uint64_t>(2, (firstByte + size - 1) / size);
  const uint64_t last = std::min<uint64_t>(end, (firstByte + bytes) / size);
  for (uint64_t c = first; c < last; ++c) {
    const uint8_t* e = fat + (c * size - firstByte);
    const uint32_t value = size == 4 ? GetLe32(e) & 0x0FFFFFFF : GetLe16(e);
    if (value == 0) ++free;
  }
  return free;
}

}  // namespace formats
