/*
 * Reads and writes MBR and GPT partition tables through caller-supplied byte read and write
 * callbacks. ReadDriveLayout starts from sector 0: a type EE slot or a missing 55 AA marker sends
 * it to the GPT reader, which tries the primary header at LBA 1 and then the backup in the last
 * sector. Otherwise it recognises a bare volume boot record, or walks the four MBR slots and the
 * extended chain. WriteMbr and WriteGpt check every entry for alignment, bounds, slot and overlap
 * before their first write, and rebuild sector 0 while keeping the boot code in front of byte 440.
 */
#include "formats/partition_table.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "formats/little_endian.h"

namespace formats {

namespace {

// Local readers that return exact widths; Le64 joins two 32-bit halves with the low half first, so
// bytes 01..08 give 0x0807060504030201.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

// Turns the text of an exported constant into on-disk order; text that ParseGuid rejects leaves g
// zeroed.
Guid GuidConst(const char* text) {
  Guid g{};
  ParseGuid(text, &g);
  return g;
}

// The type bytes treated as extended containers, both in sector 0 and in the links of the logical
// chain.
bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

constexpr uint32_t kGptEntrySize = 128;
constexpr uint32_t kGptHeaderSize = 92;
constexpr size_t kMaxGptEntries = 1024;  // refuse absurd headers instead of allocating what they claim
// Bounds the extended-partition walk, so a long or looping chain stops after this many boot
// records.
constexpr int kMaxLogicalPartitions = 128;

// A volume boot record: jump instruction plus a file system we recognise.
enum class VbrKind { None, Fat12, Fat16, Fat32, Ntfs, ExFat };

// Classifies sector 0 as a volume boot record. It needs a short (EB xx 90) or near (E9) jump, then
// NTFS or exFAT by the name at byte 3, or else a FAT BPB whose sector size, cluster size, reserved
// count and FAT count look sane.
VbrKind DetectVbr(const uint8_t* s) {
  bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
  if (!jump) return VbrKind::None;
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) return VbrKind::Ntfs;
  if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) return VbrKind::ExFat;
  uint16_t bps = Le16(s + 11);
  uint8_t spc = s[13];
  uint16_t reserved = Le16(s + 14);
  uint8_t fats = s[16];
  if ((bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) || spc == 0 || (spc & (spc - 1)) || reserved == 0 ||
      fats == 0 || fats > 2)
    return VbrKind::None;
  uint16_t fatSectors16 = Le16(s + 22);
  // A zero 16-bit FAT size means the FAT32 extended BPB carries the size.
  if (fatSectors16 == 0) return VbrKind::Fat32;
  // Total sectors come from the 16-bit field, or from the 32-bit one when it is zero. Root sectors
  // round up: 512 entries of 32 bytes on 512-byte sectors take 32 sectors.
  uint32_t total = Le16(s + 19) ? Le16(s + 19) : Le32(s + 32);
  uint32_t rootSectors = (Le16(s + 17) * 32u + bps - 1) / bps;
  uint64_t dataStart = reserved + static_cast<uint64_t>(fats) * fatSectors16 + rootSectors;
  uint64_t clusters = total > dataStart ? (total - dataStart) / spc : 0;
  // Clusters are the sectors after the reserved, FAT and root areas divided by sectors per
  // cluster; fewer than 4085 means FAT12.
  return clusters < 4085 ? VbrKind::Fat12 : VbrKind::Fat16;
}

// A table is believable when every boot flag is 0 or 0x80 and some entry lies inside the disk.
bool PlausibleMbrTable(const uint8_t* s, uint64_t diskSectors) {
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = s + 446 + 16 * i;
    if (e[0] != 0 && e[0] != 0x80) return false;
    // Empty slots still need a valid boot flag. A used slot that starts at sector 0, has zero
    // length or runs past the disk rejects the whole table.
    if (e[4] == 0) continue;
    uint64_t start = Le32(e + 8), count = Le32(e + 12);
    if (start == 0 || count == 0 || start + count > diskSectors) return false;
    any = true;
  }
  return any;
}

// Fields of a header that passed ReadGptHeader's checks; positions are in sectors.
struct GptHeader {
  uint64_t myLba, altLba, firstUsable, lastUsable, entriesLba;
  uint32_t entryCount, entrySize, entriesCrc;
  Guid diskId;
};

// Checks the header at lba and then its entry array: the signature, a header size from 92 bytes to
// one sector, the header CRC, its own LBA, the entry size and count limits, and a usable range
// inside the disk. The array is read in whole sectors, but its CRC covers only entryCount *
// entrySize bytes; 128 entries of 128 bytes on 512-byte sectors read 32 sectors.
bool ReadGptHeader(const ReadBytesFn& read, uint64_t lba, uint32_t ss, uint64_t diskSectors, GptHeader* h,
                   std::vector<uint8_t>* entries) {
  std::vector<uint8_t> sec(ss);
  if (!read(lba * ss, sec.data(), ss)) return false;
  if (std::memcmp(sec.data(), "EFI PART", 8) != 0) return false;
  uint32_t hsize = Le32(&sec[12]);
  if (hsize < kGptHeaderSize || hsize > ss) return false;
  uint32_t crc = Le32(&sec[16]);
  // The stored CRC was computed with this field at zero, so the field is cleared before
  // recomputing.
  PutLe32(&sec[16], 0);
  if (GptCrc32(sec.data(), hsize) != crc) return false;
  h->myLba = Le64(&sec[24]);
  h->altLba = Le64(&sec[32]);
  h->firstUsable = Le64(&sec[40]);
  h->lastUsable = Le64(&sec[48]);
  std::memcpy(h->diskId.data(), &sec[56], 16);
  h->entriesLba = Le64(&sec[72]);
  h->entryCount = Le32(&sec[80]);
  h->entrySize = Le32(&sec[84]);
  h->entriesCrc = Le32(&sec[88]);
  if (h->myLba != lba || h->entrySize < kGptEntrySize || h->entrySize % 8 || h->entryCount == 0 ||
      h->entryCount > kMaxGptEntries || h->firstUsable > h->lastUsable || h->lastUsable >= diskSectors)
    return false;
  uint64_t bytes = static_cast<uint64_t>(h->entryCount) * h->entrySize;
  uint64_t sectors = (bytes + ss - 1) / ss;
  if (h->entriesLba >= diskSectors || h->entriesLba + sectors > diskSectors) return false;
  entries->assign(sectors * ss, 0);
  if (!read(h->entriesLba * ss, entries->data(), entries->size())) return false;
  return GptCrc32(entries->data(), static_cast<size_t>(bytes)) == h->entriesCrc;
}

// Uses the backup header in the last sector when the primary at LBA 1 fails any check; out is
// filled only once a header passes.
bool ReadGpt(const ReadBytesFn& read, uint64_t diskSectors, uint32_t ss, DriveLayout* out) {
  GptHeader h{};
  std::vector<uint8_t> entries;
  if (!ReadGptHeader(read, 1, ss, diskSectors, &h, &entries) &&
      !ReadGptHeader(read, diskSectors - 1, ss, diskSectors, &h, &entries))
    return false;
  out->style = LayoutStyle::Gpt;
  out->gptDiskId = h.diskId;
  out->gptStartingUsableOffset = h.firstUsable * ss;
  out->gptUsableLength = (h.lastUsable - h.firstUsable + 1) * ss;
  out->gptMaxPartitionCount = h.entryCount;
  // Entries with a null type or with last below first are skipped, but partitionNumber still comes
  // from the slot index. Gaps therefore survive, and WriteGpt puts each entry back in the same
  // slot.
  for (uint32_t i = 0; i < h.entryCount; ++i) {
    const uint8_t* e = &entries[static_cast<size_t>(i) * h.entrySize];
    LayoutEntry le;
    le.style = LayoutStyle::Gpt;
    std::memcpy(le.gptType.data(), e, 16);
    if (IsNullGuid(le.gptType)) continue;
    std::memcpy(le.gptId.data(), e + 16, 16);
    uint64_t first = Le64(e + 32), last = Le64(e + 40);
    if (last < first) continue;
    le.startingOffset = first * ss;
    le.partitionLength = (last - first + 1) * ss;
    le.partitionNumber = i + 1;
    le.gptAttributes = Le64(e + 48);
    // The name holds at most 36 UTF-16 units and ends early at a zero unit.
    for (int c = 0; c < 36; ++c) {
      char16_t u = static_cast<char16_t>(Le16(e + 56 + 2 * c));
      if (!u) break;
      le.gptName.push_back(u);
    }
    out->entries.push_back(le);
  }
  return true;
}

// Decodes one 16-byte slot whose start field is relative to baseLba: 0 in sector 0, the boot
// record's own sector for a logical entry, the extended start for a link. hiddenSectors keeps the
// raw relative field, and an empty slot keeps offset and length 0.
LayoutEntry MbrSlot(const uint8_t* e, uint64_t baseLba, uint32_t ss) {
  LayoutEntry le;
  le.style = LayoutStyle::Mbr;
  le.bootIndicator = e[0] == 0x80;
  le.mbrType = e[4];
  if (le.mbrType != 0) {
    le.startingOffset = (baseLba + Le32(e + 8)) * ss;
    le.partitionLength = static_cast<uint64_t>(Le32(e + 12)) * ss;
    le.hiddenSectors = Le32(e + 8);
  }
  return le;
}

// Follows the chain of extended boot records from extStart, adding four entries per record to
// mirror its slots: the logical partition, the link and two empty ones. Logical partitions are
// numbered from 5. The walk stops on a failed read, a missing marker, a sector beyond the disk, a
// revisited sector, the count limit, or a link that is not extended or has offset 0.
void ReadLogicalChain(const ReadBytesFn& read, uint64_t extStart, uint64_t diskSectors, uint32_t ss, DriveLayout* out) {
  std::vector<uint8_t> sec(ss);
  std::set<uint64_t> seen;
  uint64_t cur = extStart;
  uint32_t number = 5;
  for (int n = 0; n < kMaxLogicalPartitions && cur < diskSectors && seen.insert(cur).second; ++n) {
    if (!read(cur * ss, sec.data(), ss) || sec[510] != 0x55 || sec[511] != 0xAA) break;
    LayoutEntry logical = MbrSlot(&sec[446], cur, ss);
    if (logical.mbrType != 0 && !IsExtendedType(logical.mbrType)) logical.partitionNumber = number++;
    LayoutEntry link = MbrSlot(&sec[462], extStart, ss);
    out->entries.push_back(logical);
    out->entries.push_back(link);
    out->entries.push_back(LayoutEntry{});
    out->entries.push_back(LayoutEntry{});
    if (!IsExtendedType(link.mbrType) || Le32(&sec[462 + 8]) == 0) break;
    // Links count from the start of the extended container, not from the current record.
    cur = extStart + Le32(&sec[462 + 8]);
  }
}

// CHS triple for an MBR entry, with 255 heads; beyond cylinder 1023 the usual FE FF FF.
void PutChs(uint8_t* p, uint64_t lba, uint32_t spt) {
  // Sectors per track outside 1..63 fall back to 63.
  if (spt == 0 || spt > 63) spt = 63;
  const uint32_t heads = 255;
  // With 63 sectors per track, LBA 2048 gives cylinder 0, head 32 and sector 33, stored as 20 21
  // 00. Cylinder bits 8 and 9 go into the top two bits of the second byte.
  uint64_t c = lba / (heads * spt);
  if (c > 1023) {
    p[0] = 0xFE;
    p[1] = 0xFF;
    p[2] = 0xFF;
    return;
  }
  uint32_t h = static_cast<uint32_t>((lba / spt) % heads);
  uint32_t s = static_cast<uint32_t>(lba % spt) + 1;
  p[0] = static_cast<uint8_t>(h);
  p[1] = static_cast<uint8_t>(s | ((c >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(c & 0xFF);
}

// Offset and length must be whole sectors, and the length must be non-zero.
bool Aligned(const LayoutEntry& e, uint32_t ss) {
  return e.startingOffset % ss == 0 && e.partitionLength % ss == 0 && e.partitionLength > 0;
}

// Takes (first sector, count) pairs by value, sorts them by start and compares only neighbours:
// (2048,100) followed by (2100,50) fails, because 2100 lies below 2148.
bool NoOverlap(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].first + ranges[i - 1].second) return false;
  return true;
}

// Puts up to four primary entries into sector 0, each in the slot of its index; type-0 entries
// leave their slot empty. Sector 0 is read first so the boot code in front of byte 440 stays.
bool WriteMbr(const ReadBytesFn& read, const WriteBytesFn& write, uint64_t diskSectors, uint32_t ss, uint32_t spt,
              const DriveLayout& layout) {
  std::vector<const LayoutEntry*> used;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (layout.entries.size() > 4) return false;
  for (const auto& e : layout.entries) {
    if (e.mbrType == 0) continue;
    if (!Aligned(e, ss)) return false;
    uint64_t first = e.startingOffset / ss, count = e.partitionLength / ss;
    // MBR holds 32-bit sector numbers and counts.
    if (first == 0 || first > 0xFFFFFFFFull || count > 0xFFFFFFFFull || first + count > diskSectors) return false;
    ranges.emplace_back(first, count);
    used.push_back(&e);
  }
  if (!NoOverlap(ranges)) return false;
  std::vector<uint8_t> sec(ss, 0);
  if (!read(0, sec.data(), ss)) return false;
  // The disk signature goes at 440, the two bytes after it are zeroed, and all four slots are
  // cleared before refilling.
  PutLe32(&sec[440], layout.mbrSignature);
  PutLe16(&sec[444], 0);
  std::memset(&sec[446], 0, 64);
  for (size_t slot = 0; slot < layout.entries.size(); ++slot) {
    const LayoutEntry& e = layout.entries[slot];
    if (e.mbrType == 0) continue;
    uint8_t* p = &sec[446 + 16 * slot];
    uint64_t first = e.startingOffset / ss, count = e.partitionLength / ss;
    p[0] = e.bootIndicator ? 0x80 : 0x00;
    PutChs(p + 1, first, spt);
    p[4] = e.mbrType;
    PutChs(p + 5, first + count - 1, spt);
    PutLe32(p + 8, static_cast<uint32_t>(first));
    PutLe32(p + 12, static_cast<uint32_t>(count));
  }
  sec[510] = 0x55;
  sec[511] = 0xAA;
  return write(0, sec.data(), ss);
}

// Sectors taken by one array of kGptEntryCount entries: 32 for 512-byte sectors, 4 for 4096-byte
// ones.
uint32_t GptEntrySectors(uint32_t ss) { return (kGptEntryCount * kGptEntrySize + ss - 1) / ss; }

// Always writes kGptEntryCount slots, whatever count the layout reports. The disk must hold the
// MBR, both headers and both arrays plus one sector, which is 69 sectors at 512 bytes. The usable
// range defaults to just after the primary array through just before the backup array, and a range
// given by the layout must lie inside that.
bool WriteGpt(const ReadBytesFn& read, const WriteBytesFn& write, uint64_t diskSectors, uint32_t ss, uint32_t spt,
              const DriveLayout& layout) {
  const uint32_t arraySectors = GptEntrySectors(ss);
  if (diskSectors < 2 * (2 + static_cast<uint64_t>(arraySectors)) + 1) return false;
  const uint64_t last = diskSectors - 1;
  uint64_t minFirst = 2 + arraySectors, maxLast = last - 1 - arraySectors;
  uint64_t firstUsable = layout.gptStartingUsableOffset ? layout.gptStartingUsableOffset / ss : minFirst;
  uint64_t lastUsable = layout.gptUsableLength ? firstUsable + layout.gptUsableLength / ss - 1 : maxLast;
  if (firstUsable < minFirst || lastUsable > maxLast || firstUsable > lastUsable) return false;
  if (layout.entries.size() > kGptEntryCount) return false;

  std::vector<uint8_t> array(static_cast<size_t>(arraySectors) * ss, 0);
  std::vector<bool> slotUsed(kGptEntryCount, false);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const LayoutEntry& e = layout.entries[i];
    if (IsNullGuid(e.gptType)) continue;
    if (!Aligned(e, ss) || e.gptName.size() > 36) return false;
    uint64_t first = e.startingOffset / ss, count = e.partitionLength / ss;
    if (first < firstUsable || first + count - 1 > lastUsable) return false;
    // A partitionNumber in 1..kGptEntryCount picks the slot, otherwise the entry's list index
    // does; two entries that land on one slot refuse the write.
    size_t slot = (e.partitionNumber >= 1 && e.partitionNumber <= kGptEntryCount) ? e.partitionNumber - 1 : i;
    if (slot >= kGptEntryCount || slotUsed[slot]) return false;
    slotUsed[slot] = true;
    ranges.emplace_back(first, count);
    uint8_t* p = &array[slot * kGptEntrySize];
    std::memcpy(p, e.gptType.data(), 16);
    // Null partition and disk GUIDs are replaced by fresh random ones, so each write of such a
    // layout gives new identifiers.
    Guid id = IsNullGuid(e.gptId) ? NewRandomGuid() : e.gptId;
    std::memcpy(p + 16, id.data(), 16);
    PutLe64(p + 32, first);
    PutLe64(p + 40, first + count - 1);
    PutLe64(p + 48, e.gptAttributes);
    // Name units not written stay zero from the array's initial fill, and that zero ends a shorter
    // name.
    for (size_t c = 0; c < e.gptName.size(); ++c) PutLe16(p + 56 + 2 * c, e.gptName[c]);
  }
  if (!NoOverlap(ranges)) return false;
  uint32_t arrayCrc = GptCrc32(array.data(), kGptEntryCount * kGptEntrySize);
  Guid diskId = IsNullGuid(layout.gptDiskId) ? NewRandomGuid() : layout.gptDiskId;

  // Builds one header sector. Its CRC is taken over the 92 header bytes while the field at 16 is
  // still zero, and both copies carry the same array CRC.
  auto header = [&](uint64_t my, uint64_t alt, uint64_t entriesLba) {
    std::vector<uint8_t> h(ss, 0);
    std::memcpy(&h[0], "EFI PART", 8);
    PutLe32(&h[8], 0x00010000);
    PutLe32(&h[12], kGptHeaderSize);
    PutLe64(&h[24], my);
    PutLe64(&h[32], alt);
    PutLe64(&h[40], firstUsable);
    PutLe64(&h[48], lastUsable);
    std::memcpy(&h[56], diskId.data(), 16);
    PutLe64(&h[72], entriesLba);
    PutLe32(&h[80], kGptEntryCount);
    PutLe32(&h[84], kGptEntrySize);
    PutLe32(&h[88], arrayCrc);
    PutLe32(&h[16], GptCrc32(h.data(), kGptHeaderSize));
    return h;
  };
  // The backup header sits in the last sector with its array just before it; the primary sits at
  // LBA 1 with its array from LBA 2.
  auto backup = header(last, 1, last - arraySectors);
  auto primary = header(1, last, 2);

  std::vector<uint8_t> mbr(ss, 0);
  if (!read(0, mbr.data(), ss)) return false;
  // Keeps the boot code but clears the signature and all four slots, then adds one type EE slot
  // from LBA 1 over the rest of the disk, its count capped at the 32-bit maximum.
  std::memset(&mbr[440], 0, 512 - 440);
  uint8_t* p = &mbr[446];
  p[1] = 0x00;
  p[2] = 0x02;
  p[3] = 0x00;
  p[4] = 0xEE;
  p[5] = p[6] = p[7] = 0xFF;
  PutLe32(p + 8, 1);
  PutLe32(p + 12, static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFFull)));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  (void)spt;
  // Order: backup array, backup header, primary array, primary header, then sector 0. The && chain
  // stops at the first failed write and leaves the later ones unwritten.
  return write((last - arraySectors) * ss, array.data(), array.size()) && write(last * ss, backup.data(), ss) &&
         write(2ull * ss, array.data(), array.size()) && write(1ull * ss, primary.data(), ss) &&
         write(0, mbr.data(), ss);
}

// Clears a GPT header at lba (and so hides it from every reader) when one is there.
bool ClearGptHeader(const ReadBytesFn& read, const WriteBytesFn& write, uint64_t lba, uint32_t ss) {
  std::vector<uint8_t> sec(ss);
  if (!read(lba * ss, sec.data(), ss)) return false;
  // A sector without the signature has nothing to clear, and that counts as success.
  if (std::memcmp(sec.data(), "EFI PART", 8) != 0) return true;
  std::fill(sec.begin(), sec.end(), 0);
  return write(lba * ss, sec.data(), ss);
}

}  // namespace

// Held in on-disk order, as ParseGuid produces it.
const Guid kGuidBasicData = GuidConst("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Guid kGuidEfiSystem = GuidConst("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const Guid kGuidMsReserved = GuidConst("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");

// Accepts 36 characters with hyphens at 8, 13, 18 and 23, optionally in braces, and hex digits
// everywhere else. C12A7328-F81F-11D2-BA4B-... becomes 28 73 2A C1 1F F8 D2 11 BA 4B followed by
// the remaining bytes in text order.
bool ParseGuid(const std::string& input, Guid* out) {
  std::string t = input;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    hex += t[i];
  }
  uint8_t raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  // Data1, Data2 and Data3 are stored little-endian.
  Guid g{};
  g[0] = raw[3], g[1] = raw[2], g[2] = raw[1], g[3] = raw[0];
  g[4] = raw[5], g[5] = raw[4];
  g[6] = raw[7], g[7] = raw[6];
  std::memcpy(&g[8], raw + 8, 8);
  *out = g;
  return true;
}

// Undoes ParseGuid's byte swap and prints upper-case hex.
std::string GuidText(const Guid& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

// Fills the 16 bytes from four 32-bit draws of one shared random_device, then forces the version
// and variant bits.
Guid NewRandomGuid() {
  static std::random_device rd;
  Guid g{};
  for (size_t i = 0; i < g.size(); i += 4) {
    uint32_t v = rd();
    std::memcpy(&g[i], &v, 4);
  }
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);  // version 4 (Data3's high byte)
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

bool IsNullGuid(const Guid& g) {
  return std::all_of(g.begin(), g.end(), [](uint8_t b) { return b == 0; });
}

// zlib's crc32 started from 0 is the IEEE CRC-32 that GPT headers and arrays carry.
uint32_t GptCrc32(const void* data, size_t length) {
  return static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

// Resets out and raises sector sizes below 512 to 512. On disks of more than two sectors, GPT is
// tried first; when it fails, a sector 0 without the marker gives the empty Raw layout.
bool ReadDriveLayout(const ReadBytesFn& read, uint64_t diskSize, uint32_t ss, DriveLayout* out) {
  *out = DriveLayout{};
  if (ss < 512) ss = 512;
  uint64_t diskSectors = diskSize / ss;
  std::vector<uint8_t> sec(ss);
  if (diskSectors == 0 || !read(0, sec.data(), ss)) return false;
  bool marker = sec[510] == 0x55 && sec[511] == 0xAA;
  bool protective = false;
  for (int i = 0; i < 4; ++i) protective |= sec[446 + 16 * i + 4] == 0xEE;
  if ((protective || !marker) && diskSectors > 2 && ReadGpt(read, diskSectors, ss, out)) return true;
  if (!marker) return true;  // Raw

  VbrKind vbr = DetectVbr(sec.data());
  bool table = PlausibleMbrTable(sec.data(), diskSectors);
  // An NTFS or exFAT boot record always wins; a FAT one wins only when PlausibleMbrTable rejects
  // the four slots.
  if (vbr == VbrKind::Ntfs || vbr == VbrKind::ExFat || (vbr != VbrKind::None && !table)) {
    // A volume without a partition table: Windows shows it as one partition over the whole disk.
    static const uint8_t kTypes[] = {0, 0x01, 0x06, 0x0C, 0x07, 0x07};
    out->style = LayoutStyle::Mbr;
    LayoutEntry e;
    // kTypes is indexed by VbrKind in declaration order. The single entry starts at byte 0 and
    // spans diskSize bytes.
    e.mbrType = kTypes[static_cast<int>(vbr)];
    e.partitionLength = diskSize;
    e.partitionNumber = 1;
    out->entries.push_back(e);
    return true;
  }
  out->style = LayoutStyle::Mbr;
  out->mbrSignature = Le32(&sec[440]);
  uint64_t extStart = 0;
  // Used primary slots that are not extended are numbered 1 to 4 by position; only the first
  // extended slot's chain is followed.
  for (int i = 0; i < 4; ++i) {
    LayoutEntry e = MbrSlot(&sec[446 + 16 * i], 0, ss);
    if (e.mbrType != 0 && !IsExtendedType(e.mbrType)) e.partitionNumber = static_cast<uint32_t>(i + 1);
    if (IsExtendedType(e.mbrType) && !extStart) extStart = e.startingOffset / ss;
    out->entries.push_back(e);
  }
  if (extStart) ReadLogicalChain(read, extStart, diskSectors, ss, out);
  return true;
}

// Keeps the disk's style, MBR signature and disk GUID but no entries. GPT rewrites both tables
// empty, and MBR first clears GPT headers at LBA 1 and in the last sector. Any style outside the
// three is refused.
bool WriteEmptyTable(const ReadBytesFn& read, const WriteBytesFn& write, uint64_t diskSize, uint32_t ss, uint32_t spt,
                     const DriveLayout& disk) {
  if (ss < 512) return false;
  uint64_t diskSectors = diskSize / ss;
  if (diskSectors < 2) return false;
  DriveLayout empty;
  empty.style = disk.style;
  empty.mbrSignature = disk.mbrSignature;
  empty.gptDiskId = disk.gptDiskId;
  if (disk.style == LayoutStyle::Gpt) return WriteGpt(read, write, diskSectors, ss, spt, empty);
  if (disk.style == LayoutStyle::Raw) {
    // No table at all: both GPT headers go, and sector 0 loses its entries, signature and marker
    // (boot code in front of them stays).
    std::vector<uint8_t> sec(ss);
    if (!ClearGptHeader(read, write, 1, ss) || !ClearGptHeader(read, write, diskSectors - 1, ss) ||
        !read(0, sec.data(), ss))
      return false;
    // On sectors larger than 512 bytes, only bytes 440 to 511 are zeroed and the rest stays.
    std::fill(sec.begin() + 440, sec.begin() + 512, 0);
    return write(0, sec.data(), ss);
  }
  if (disk.style != LayoutStyle::Mbr) return false;
  return ClearGptHeader(read, write, 1, ss) && ClearGptHeader(read, write, diskSectors - 1, ss) &&
         WriteMbr(read, write, diskSectors, ss, spt, empty);
}

// Unlike the reader, both writers refuse sector sizes below 512. A Raw layout has no table to
// write and returns false.
bool WriteDriveLayout(const ReadBytesFn& read, const WriteBytesFn& write, uint64_t diskSize, uint32_t ss, uint32_t spt,
                      const DriveLayout& layout) {
  if (ss < 512) return false;
  uint64_t diskSectors = diskSize / ss;
  if (layout.style == LayoutStyle::Gpt) return WriteGpt(read, write, diskSectors, ss, spt, layout);
  if (layout.style == LayoutStyle::Mbr) return WriteMbr(read, write, diskSectors, ss, spt, layout);
  return false;
}

}  // namespace formats
