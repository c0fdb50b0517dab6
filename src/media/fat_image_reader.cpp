/*
 * Reads a FAT12, FAT16 or FAT32 volume through a caller's sector-read callback. FatOpen reads the
 * boot sector, derives the layout and picks the FAT type from the cluster count. Every later read
 * goes through FatVolume::Sector, which keeps recently used sectors in a bounded most-recent-first
 * cache. FatNextSector follows the fixed root area or a cluster chain, and FatSearchDir and
 * FatListDir walk directories through it; FatListDir also joins long-name parts into one name. A
 * volume from FatOpen must be released with FatClose.
 */
#include "media/fat_image_reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <list>
#include <new>
#include <unordered_map>

namespace {

constexpr uint32_t kSectorSize = 512;
// Enough for a FAT walk and a directory; older sectors are dropped first.
constexpr size_t kCacheLimit = 256;
// 20 parts of 13 units give 260 units, enough for a 255-unit name.
constexpr unsigned kMaxLongNameParts = 20;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

struct CachedSector {
  uint64_t number;
  uint8_t data[kSectorSize];
};

}  // namespace

// shift is log2 of sectors per cluster; endCluster is one past the highest valid cluster number;
// rootStart is both the end of the FAT copies and the start of the fixed root area.
struct FatVolume {
  FatReadSector read = nullptr;
  void* user = nullptr;
  uint32_t shift = 0;
  uint32_t sectorsPerCluster = 1;
  FatType type = FatType::Fat12;
  uint64_t fatStart = 0;
  uint64_t rootStart = 0;
  uint64_t dataStart = 0;
  uint32_t endCluster = 0;
  uint32_t rootCluster = 0;
  uint64_t totalSectors = 0;
  // Newest first; bounded so a crafted image cannot grow it without end.
  std::list<CachedSector> cache;
  std::unordered_map<uint64_t, std::list<CachedSector>::iterator> index;

  // A hit moves the node to the front; a miss evicts the oldest node at the limit. Returned
  // pointers stay valid only until later calls evict that sector.
  const uint8_t* Sector(uint64_t number) {
    auto found = index.find(number);
    if (found != index.end()) {
      cache.splice(cache.begin(), cache, found->second);
      return cache.front().data;
    }
    if (cache.size() >= kCacheLimit) {
      index.erase(cache.back().number);
      cache.pop_back();
    }
    // The node is placed before the read so the data lands in list storage; on a short read it is
    // removed and nothing is cached.
    cache.emplace_front();
    CachedSector& node = cache.front();
    node.number = number;
    if (read(user, node.data, kSectorSize, number) != kSectorSize) {
      cache.pop_front();
      return nullptr;
    }
    index.emplace(number, cache.begin());
    return node.data;
  }

  // Walks of one chain never need more sectors than the volume has.
  uint64_t SectorLimit() const { return (static_cast<uint64_t>(endCluster) << shift) + (dataStart - rootStart) + 1; }
};

FatVolume* FatOpen(FatReadSector read, void* user) {
  if (!read) return nullptr;
  auto* v = new (std::nothrow) FatVolume;
  if (!v) return nullptr;
  v->read = read;
  v->user = user;
  auto fail = [v]() -> FatVolume* {
    delete v;
    return nullptr;
  };
  const uint8_t* boot = v->Sector(0);
  if (!boot) return fail();
  // Offset 11 holds bytes per sector; only 512 is accepted.
  if (Le16(boot + 11) != kSectorSize) return fail();
  const uint32_t spc = boot[13];
  // Sectors per cluster must be a nonzero power of two; 8, for example, gives shift 3.
  if (spc == 0 || (spc & (spc - 1)) != 0) return fail();
  while ((1u << v->shift) != spc) ++v->shift;
  v->sectorsPerCluster = spc;

  uint64_t total = Le16(boot + 19);
  if (total == 0) total = Le32(boot + 32);
  uint64_t fatSize = Le16(boot + 22);
  if (fatSize == 0) fatSize = Le32(boot + 36);
  v->totalSectors = total;
  v->fatStart = Le16(boot + 14);
  // The reserved-sector count at 14 puts the FATs first, then boot[16] FAT copies. Root entries at
  // 17 take 32 bytes each, rounded up to sectors: 512 entries give 16384 bytes, 32 sectors.
  v->rootStart = v->fatStart + fatSize * boot[16];
  v->dataStart = v->rootStart + (static_cast<uint64_t>(Le16(boot + 17)) * 32 + kSectorSize - 1) / kSectorSize;
  if (fatSize == 0 || v->dataStart >= total) return fail();

  // The data cluster count alone chooses the type: up to 4084 is FAT12, up to 0xFFF4 is FAT16.
  const uint64_t clusters = (total - v->dataStart) >> v->shift;
  uint64_t entryBytes;
  if (clusters <= 4084) {
    v->type = FatType::Fat12;
    // FAT12 uses 1.5 bytes per entry, counting the two reserved entries: 4084 clusters need
    // (4086*3+1)/2 = 6129 bytes.
    entryBytes = ((clusters + 2) * 3 + 1) / 2;
  } else if (clusters <= 0xFFF4) {
    v->type = FatType::Fat16;
    entryBytes = (clusters + 2) * 2;
  } else if (clusters <= 0xFFFFFF4) {
    v->type = FatType::Fat32;
    entryBytes = (clusters + 2) * 4;
  } else {
    return fail();
  }
  // The FAT must hold every entry, rounded to whole sectors: 6129 bytes need 12 sectors, 6144
  // bytes.
  if (fatSize * kSectorSize < (entryBytes + kSectorSize - 1) / kSectorSize * kSectorSize) return fail();
  v->endCluster = static_cast<uint32_t>(clusters + 2);
  if (v->type == FatType::Fat32) {
    v->rootCluster = Le32(boot + 44);
    if (v->rootCluster < 2 || v->rootCluster >= v->endCluster) return fail();
  }
  return v;
}

void FatClose(FatVolume* volume) { delete volume; }

FatType FatGetType(const FatVolume* volume) { return volume->type; }

uint32_t FatClusterCount(const FatVolume* volume) { return volume->endCluster - 2; }

// Cluster 0 names the root directory: the fixed area on FAT12/16, rootCluster on FAT32.
// Out-of-range clusters give -1.
int64_t FatClusterToSector(FatVolume* v, uint32_t cluster) {
  if (cluster == 0) {
    if (v->type != FatType::Fat32) return static_cast<int64_t>(v->rootStart);
    cluster = v->rootCluster;
  }
  if (cluster < 2 || cluster >= v->endCluster) return -1;
  // With dataStart 100 and shift 2, cluster 5 maps to sector 100 + (3 << 2) = 112.
  return static_cast<int64_t>(v->dataStart + (static_cast<uint64_t>(cluster - 2) << v->shift));
}

namespace {

// One byte of the first FAT, -1 when its sector cannot be read.
int FatByte(FatVolume* v, uint64_t offset) {
  // FAT12 entries can straddle a sector boundary, so the FAT is read one byte at a time.
  const uint8_t* s = v->Sector(v->fatStart + offset / kSectorSize);
  return s ? s[offset % kSectorSize] : -1;
}

}  // namespace

// Returns the next sector of the same directory or file, 0 at its end, -1 on error.
int64_t FatNextSector(FatVolume* v, int64_t sector) {
  if (sector < 0) return -1;
  const uint64_t s = static_cast<uint64_t>(sector);
  // The fixed root area runs in order and ends at dataStart; sectors before it (boot, FATs) have
  // no successor.
  if (s < v->dataStart) {
    if (s < v->rootStart) return -1;
    return s + 1 < v->dataStart ? sector + 1 : 0;
  }
  const uint64_t rel = s - v->dataStart;
  // Within one cluster the next sector follows directly. With shift 2, rel 5 goes to 6, but rel 7
  // crosses into the next cluster and needs the FAT.
  if (((rel + 1) >> v->shift) == (rel >> v->shift)) return sector + 1;
  const uint64_t c = (rel >> v->shift) + 2;
  if (c >= v->endCluster) return -1;
  uint32_t next;
  switch (v->type) {
    case FatType::Fat12: {
      // Entry c starts at byte c*3/2. Odd entries take the upper 12 bits of the word: c = 3 reads
      // bytes 4 and 5 and shifts right by 4.
      const uint64_t off = c * 3 / 2;
      const int lo = FatByte(v, off), hi = FatByte(v, off + 1);
      if (lo < 0 || hi < 0) return -1;
      const uint32_t word = static_cast<uint32_t>(lo | (hi << 8));
      next = (c & 1) ? word >> 4 : word & 0xFFF;
      if (next >= 0xFF8) return 0;
      break;
    }
    case FatType::Fat16: {
      const int lo = FatByte(v, c * 2), hi = FatByte(v, c * 2 + 1);
      if (lo < 0 || hi < 0) return -1;
      next = static_cast<uint32_t>(lo | (hi << 8));
      if (next >= 0xFFF8) return 0;
      break;
    }
    default: {
      const uint8_t* p = v->Sector(v->fatStart + c * 4 / kSectorSize);
      if (!p) return -1;
      // Only the low 28 bits of a FAT32 entry are the cluster number.
      next = Le32(p + (c * 4) % kSectorSize) & 0x0FFFFFFF;
      if (next >= 0x0FFFFFF8) return 0;
      break;
    }
  }
  // 0 would name the root directory and 1 is reserved: neither continues a chain.
  return next < 2 ? -1 : FatClusterToSector(v, next);
}

// The high 16 bits sit at offset 20 and the low 16 bits at offset 26.
uint32_t FatEntryFirstCluster(const uint8_t entry[32]) {
  return (static_cast<uint32_t>(Le16(entry + 20)) << 16) | Le16(entry + 26);
}

// Returns the entry's first cluster, 0 for a zero-size entry, -2 when the name is absent and -1 on
// a read or chain error. seen bounds the walk so a cyclic chain ends.
int64_t FatSearchDir(FatVolume* v, uint32_t dirCluster, const char shortName[11], FatDirRecord* out) {
  int64_t sector = FatClusterToSector(v, dirCluster);
  const uint64_t limit = v->SectorLimit();
  for (uint64_t seen = 0; sector > 0; ++seen) {
    if (seen >= limit) return -1;
    const uint8_t* data = v->Sector(static_cast<uint64_t>(sector));
    if (!data) return -1;
    for (uint32_t off = 0; off < kSectorSize; off += 32) {
      const uint8_t* e = data + off;
      // A first byte of 0 marks the end of the directory.
      if (e[0] == 0) return -2;
      // Labels and long-name parts carry bit 0x08 and are never a file or folder.
      if (e[0] == 0xE5 || (e[11] & 0x08)) continue;
      if (std::memcmp(e, shortName, 11) != 0) continue;
      if (out) {
        out->sector = sector;
        out->offset = off;
        std::memcpy(out->entry, e, 32);
      }
      return Le32(e + 28) != 0 ? static_cast<int64_t>(FatEntryFirstCluster(e)) : 0;
    }
    sector = FatNextSector(v, sector);
  }
  return sector < 0 ? -1 : -2;
}

namespace {

// Ok means a new entry position, End the chain's clean end, Error a bad cluster, read failure or
// overlong chain.
enum class Step { Ok, End, Error };

// Moves the iterator to its next 32-byte entry.
Step Advance(FatVolume* v, FatDirIterator* it) {
  // A negative offset means iteration has not begun; the caller sets it to start from dirCluster.
  if (it->offset < 0) {
    it->offset = 0;
    it->sectorsSeen = 0;
    it->sector = FatClusterToSector(v, it->dirCluster);
    return it->sector > 0 ? Step::Ok : Step::Error;
  }
  it->offset += 32;
  if (it->offset < static_cast<int32_t>(kSectorSize)) return Step::Ok;
  it->offset = 0;
  if (++it->sectorsSeen >= v->SectorLimit()) return Step::Error;
  it->sector = FatNextSector(v, it->sector);
  if (it->sector == 0) return Step::End;
  return it->sector > 0 ? Step::Ok : Step::Error;
}

bool IsDotEntry(const uint8_t* e) {
  return std::memcmp(e, ".          ", 11) == 0 || std::memcmp(e, "..         ", 11) == 0;
}

// Builds NAME.EXT without padding spaces. Bits 0x08 and 0x10 of byte 12 lowercase the base and the
// extension: "README  TXT" with 0x10 becomes "README.txt".
void ShortName(const uint8_t* e, char16_t* name) {
  auto put = [&](const uint8_t* bytes, int count, bool lower, int& at) {
    int len = count;
    while (len > 0 && bytes[len - 1] == ' ') --len;
    for (int i = 0; i < len; ++i) {
      uint8_t c = bytes[i];
      // bytes == e holds only for the base name, so only its first byte is remapped.
      if (i == 0 && bytes == e && c == 0x05) c = 0xE5;          // a name that begins with 0xE5 is stored as 0x05
      char16_t u = c < 0x80 ? static_cast<char16_t>(c) : u'_';  // the OEM code page is unknown
      if (lower && u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u + 32);
      name[at++] = u;
    }
  };
  int at = 0;
  put(e, 8, (e[12] & 0x08) != 0, at);
  if (e[8] != ' ') {
    name[at++] = u'.';
    put(e + 8, 3, (e[12] & 0x10) != 0, at);
  }
  name[at] = 0;
}

// Puts one long-name part's 13 units at its place; false when a real character lies past the buffer.
bool PutLongNamePart(const uint8_t* e, unsigned part, char16_t* name) {
  // These byte offsets hold the 13 UTF-16 units spread over the entry's three name fields.
  static constexpr int kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  // Parts count from 1, so part 2 fills units 13 to 25. Units at 255 or beyond may only be 0 or
  // 0xFFFF padding.
  const unsigned base = (part - 1) * 13;
  for (unsigned i = 0; i < 13; ++i) {
    const char16_t u = Le16(e + kUnitOffsets[i]);
    const unsigned at = base + i;
    if (at < 255) {
      name[at] = u;
    } else if (u != 0 && u != 0xFFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Fills out and returns the entry's first cluster, or -2 at the end, -3 for a broken long-name
// run, -1 on a read error. Parts come highest first, marked 0x40, then count down to 1 before
// their short entry.
int64_t FatListDir(FatVolume* v, FatDirIterator* it, FatDirEntry* out) {
  char16_t longName[256];
  unsigned expect = 0;  // sequence number the next long-name part must carry; 0 when none is open
  bool haveLong = false;
  for (;;) {
    switch (Advance(v, it)) {
      case Step::End:
        // Ending in the middle of a long-name run counts as malformed.
        return haveLong || expect ? -3 : -2;
      case Step::Error:
        return -1;
      case Step::Ok:
        break;
    }
    const uint8_t* e = v->Sector(static_cast<uint64_t>(it->sector));
    if (!e) return -1;
    e += it->offset;
    if (e[0] == 0) return expect || haveLong ? -3 : -2;
    if (e[11] == 0x0F) {
      const uint8_t seq = e[0];
      if (seq == 0xE5) {
        if (expect || haveLong) return -3;
        continue;
      }
      if (!expect && !haveLong) {
        // A part without the last-part mark that opens no run is an orphan: pass it over.
        if (!(seq & 0x40)) continue;
        const unsigned n = seq & 0x1F;
        // Bits 0x80 and 0x20 must be clear, and the part count must be 1 to 20.
        if ((seq & 0xA0) || n < 1 || n > kMaxLongNameParts) return -3;
        std::fill(std::begin(longName), std::end(longName), char16_t{0});
        if (!PutLongNamePart(e, n, longName)) return -3;
        if (n == 1)
          haveLong = true;
        else
          expect = n - 1;
        continue;
      }
      // Later parts must count down without gaps or repeats.
      if (!expect || seq != expect) return -3;
      if (!PutLongNamePart(e, expect, longName)) return -3;
      if (--expect == 0) haveLong = true;
      continue;
    }
    if (expect) return -3;
    if (e[0] == 0xE5) {
      if (haveLong) return -3;
      continue;
    }
    // Without a long name, volume labels and the . and .. entries are skipped.
    if (!haveLong && (e[11] == 0x08 || IsDotEntry(e))) continue;
    if (haveLong) {
      // Forces a terminator, and 0xFFFF padding ends the copied name.
      longName[255] = 0;
      for (unsigned i = 0; i < 256; ++i) {
        out->name[i] = longName[i] == 0xFFFF ? 0 : longName[i];
        if (out->name[i] == 0) break;
      }
    } else {
      ShortName(e, out->name);
    }
    // 0x37 keeps the read-only, hidden, system, directory and archive bits.
    out->attributes = e[11] & 0x37;
    out->size = Le32(e + 28);
    return FatEntryFirstCluster(e);
  }
}
