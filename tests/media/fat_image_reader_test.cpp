/*
 * Unit tests for the FAT image reader run on images built byte by byte in memory. MakeImage writes
 * a FAT12/16 boot sector for a Layout. PutEntry, PutLongPart and SetFat12 then fill in directory
 * entries, long-name parts and FAT12 links in both FAT copies. ReadMem serves the result as
 * 512-byte sectors and counts every read. Each test opens the image with FatOpen, queries it
 * through FatListDir, FatSearchDir, FatNextSector and the cluster helpers, then closes it with
 * FatClose. List drains a directory into names plus the code that ended the walk; the tests expect
 * -2 for a normal end, -3 for a bad long name and -1 for other failures.
 */
#include "media/fat_image_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A FAT image in memory; sectors past the stored bytes read as zeros up to `sectors`.
struct MemImage {
  // Only the stored prefix, which is often shorter than sectors * 512.
  std::vector<uint8_t> bytes;
  // Sector count the reader may read; setting it to 0 makes every read fail.
  uint64_t sectors = 0;
  // Counts every call, refused or not; the cache test compares it before and after a walk.
  int reads = 0;
};

// Refuses (returns 0) any size but 512 and any sector at or past sectors. It then zero-fills and
// copies whatever part of the sector the stored bytes cover; with 1000 stored bytes, sector 1 gets
// 488 real bytes and 24 zeros.
uint32_t ReadMem(void* user, uint8_t* buffer, uint32_t size, uint64_t sector) {
  auto* m = static_cast<MemImage*>(user);
  ++m->reads;
  if (size != 512 || sector >= m->sectors) return 0;
  std::memset(buffer, 0, 512);
  const uint64_t at = sector * 512;
  if (at < m->bytes.size()) std::memcpy(buffer, m->bytes.data() + at, std::min<size_t>(512, m->bytes.size() - at));
  return 512;
}

// Little-endian stores, matching the on-disk byte order of the FAT fields written here.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// FAT12/16 layout: 1 reserved sector, 2 FATs, a fixed root directory.
struct Layout {
  // Sectors per cluster; these tests open images with 1 and 2 and see 0 and 3 refused.
  uint32_t spc = 1;
  uint32_t fatSectors = 1;
  uint32_t rootEntries = 32;
  uint32_t totalSectors = 64;
  // One reserved sector, then two FAT copies.
  uint32_t RootStart() const { return 1 + 2 * fatSectors; }
  // Root directory sectors round up: the default 32 entries take 1024 bytes, so RootStart is 3 and
  // DataStart is 5.
  uint32_t DataStart() const { return RootStart() + (rootEntries * 32 + 511) / 512; }
};

// Stores sectors up to 8 clusters past DataStart; the rest of totalSectors reads as zeros through
// ReadMem.
MemImage MakeImage(const Layout& l) {
  MemImage m;
  m.sectors = l.totalSectors;
  m.bytes.assign(static_cast<size_t>(l.DataStart() + 8 * l.spc) * 512, 0);
  // Boot sector fields: bytes per sector, sectors per cluster, one reserved sector, two FATs and
  // the root entry count.
  Put16(m.bytes, 11, 512);
  m.bytes[13] = static_cast<uint8_t>(l.spc);
  Put16(m.bytes, 14, 1);
  m.bytes[16] = 2;
  Put16(m.bytes, 17, static_cast<uint16_t>(l.rootEntries));
  // Counts of 0x10000 or more go to the 32-bit field at 32, leaving the 16-bit one at 19 zero.
  if (l.totalSectors < 0x10000)
    Put16(m.bytes, 19, static_cast<uint16_t>(l.totalSectors));
  else
    Put32(m.bytes, 32, l.totalSectors);
  Put16(m.bytes, 22, static_cast<uint16_t>(l.fatSectors));
  // Boot sector signature at the end of sector 0.
  m.bytes[510] = 0x55;
  m.bytes[511] = 0xAA;
  return m;
}

// Writes a 32-byte directory entry: the 11-byte name, attribute, case bits, first cluster split
// into high and low halves, and size.
void PutEntry(MemImage& m, size_t at, const char name11[12], uint8_t attr, uint32_t cluster, uint32_t size,
              uint8_t caseBits = 0) {
  std::memcpy(&m.bytes[at], name11, 11);
  m.bytes[at + 11] = attr;
  m.bytes[at + 12] = caseBits;
  Put16(m.bytes, at + 20, static_cast<uint16_t>(cluster >> 16));
  Put16(m.bytes, at + 26, static_cast<uint16_t>(cluster & 0xFFFF));
  Put32(m.bytes, at + 28, size);
}

// One long-name part holding the 13 units of `text` that start at (n - 1) * 13.
void PutLongPart(MemImage& m, size_t at, uint8_t seqByte, unsigned n, const std::u16string& text) {
  // Byte offsets of the 13 UTF-16 units within a 32-byte long-name entry.
  static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  m.bytes[at] = seqByte;
  // Attribute 0x0F marks a long-name part.
  m.bytes[at + 11] = 0x0F;
  for (unsigned i = 0; i < 13; ++i) {
    const size_t pos = (n - 1) * 13 + i;
    // The unit right after the text is 0 and the rest are 0xFFFF. For the 20-unit name, part 2
    // covers positions 13 to 25, so 13 to 19 hold text, 20 is 0 and 21 to 25 are 0xFFFF.
    const char16_t u = pos < text.size() ? text[pos] : pos == text.size() ? 0 : 0xFFFF;
    Put16(m.bytes, at + offs[i], u);
  }
}

// Sets FAT12 entry c in both FAT copies, keeping the 4 bits that belong to the neighbouring entry.
void SetFat12(MemImage& m, const Layout& l, uint32_t c, uint32_t value) {
  for (uint32_t fat = 0; fat < 2; ++fat) {
    // 12-bit entries share bytes: entry c starts at byte c * 3 / 2, for example byte 3 for c = 2
    // and byte 4 for c = 3.
    const size_t base = (1 + fat * l.fatSectors) * 512 + c * 3 / 2;
    uint16_t w = static_cast<uint16_t>(m.bytes[base] | (m.bytes[base + 1] << 8));
    // An odd entry uses the upper 12 bits of its 16-bit word, an even one the lower 12.
    if (c & 1)
      w = static_cast<uint16_t>((w & 0x000F) | (value << 4));
    else
      w = static_cast<uint16_t>((w & 0xF000) | (value & 0xFFF));
    Put16(m.bytes, base, w);
  }
}

// Non-ASCII units become '?'; these tests use ASCII names only.
std::string Utf8(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
  return out;
}

struct Listing {
  std::vector<std::string> names;
  // The FatListDir code that ended the walk, or 1 if the guard ran out first.
  int64_t end = 0;
};

Listing List(FatVolume* v, uint32_t cluster) {
  Listing l;
  FatDirIterator it{cluster};
  FatDirEntry e;
  // The guard caps the walk at 100000 entries, so a reader that never stops fails the test instead
  // of hanging it.
  for (int guard = 0; guard < 100000; ++guard) {
    const int64_t r = FatListDir(v, &it, &e);
    if (r < 0) {
      l.end = r;
      return l;
    }
    l.names.push_back(Utf8(e.name));
  }
  l.end = 1;
  return l;
}

// Spoils one field of a valid image per case and expects FatOpen to return null; FatClose is
// called on that null too. The untouched image must open.
TEST(FatOpen, RefusesWhatIsNotAReadableFatVolume) {
  struct Case {
    const char* what;
    std::function<void(MemImage&)> spoil;
  } cases[] = {
      {"1024-byte sectors", [](MemImage& m) { Put16(m.bytes, 11, 1024); }},
      {"3 sectors per cluster", [](MemImage& m) { m.bytes[13] = 3; }},
      {"0 sectors per cluster", [](MemImage& m) { m.bytes[13] = 0; }},
      {"data start past the end", [](MemImage& m) { Put16(m.bytes, 19, 5); }},
      {"no FAT", [](MemImage& m) { Put16(m.bytes, 22, 0); }},
      {"FAT too small for the clusters", [](MemImage& m) { Put16(m.bytes, 19, 4000); }},
      {"unreadable first sector", [](MemImage& m) { m.sectors = 0; }},
  };
  // A total of 5 sectors equals DataStart and leaves no cluster. 4000 sectors need about 3995
  // FAT12 entries, roughly 6000 bytes, far more than one 512-byte FAT sector holds.
  for (const auto& c : cases) {
    MemImage m = MakeImage(Layout{});
    c.spoil(m);
    FatVolume* v = FatOpen(ReadMem, &m);
    EXPECT_EQ(v, nullptr) << c.what;
    FatClose(v);
  }
  MemImage good = MakeImage(Layout{});
  FatVolume* v = FatOpen(ReadMem, &good);
  ASSERT_NE(v, nullptr);
  FatClose(v);
}

// The type follows the cluster count alone: 4084 is FAT12, 4085 to 65524 is FAT16, and 65525 is
// FAT32.
TEST(FatOpen, TypeFollowsTheClusterCount) {
  struct Case {
    uint32_t clusters;
    FatType type;
  } cases[] = {{4084, FatType::Fat12}, {4085, FatType::Fat16}, {65524, FatType::Fat16}, {65525, FatType::Fat32}};
  for (const auto& c : cases) {
    Layout l;
    l.fatSectors = 520;  // room for 65527 FAT32 entries
    l.rootEntries = c.type == FatType::Fat32 ? 0 : 32;
    // Total sectors are DataStart plus exactly the wanted clusters, at one sector per cluster.
    l.totalSectors = l.DataStart() + c.clusters;
    MemImage m = MakeImage(l);
    // FAT32 keeps its FAT size in the 32-bit field at 36 and the root cluster at 44, with the
    // 16-bit FAT size zero.
    if (c.type == FatType::Fat32) {
      Put16(m.bytes, 22, 0);
      Put32(m.bytes, 36, l.fatSectors);
      Put32(m.bytes, 44, 2);
    }
    FatVolume* v = FatOpen(ReadMem, &m);
    ASSERT_NE(v, nullptr) << c.clusters;
    EXPECT_EQ(FatGetType(v), c.type) << c.clusters;
    EXPECT_EQ(FatClusterCount(v), c.clusters);
    EXPECT_EQ(FatClusterToSector(v, 2), l.DataStart());
    // Valid clusters run from 2 to clusters + 1, one sector each; cluster 1 and clusters + 2 map
    // to -1.
    EXPECT_EQ(FatClusterToSector(v, c.clusters + 1), l.DataStart() + c.clusters - 1);
    EXPECT_EQ(FatClusterToSector(v, c.clusters + 2), -1);
    EXPECT_EQ(FatClusterToSector(v, 1), -1);
    FatClose(v);
    if (c.type == FatType::Fat32) {
      // Root clusters below 2 or past the last valid cluster are refused at open.
      for (uint32_t root : {0u, 1u, c.clusters + 2}) {
        Put32(m.bytes, 44, root);
        EXPECT_EQ(FatOpen(ReadMem, &m), nullptr) << "root cluster " << root;
      }
    }
  }
}

// The search skips a volume label with the same name and a deleted entry, and reports where the
// match sits.
TEST(FatSearchDir, FindsFoldersAndFilesButNeverTheLabel) {
  Layout l;
  MemImage m = MakeImage(l);
  const size_t root = l.RootStart() * 512;
  PutEntry(m, root, "EFI        ", 0x08, 0, 0);  // volume label with the same name
  PutEntry(m, root + 32, "OLD     TXT", 0x20, 7, 10);
  // 0xE5 in the first name byte marks the entry deleted.
  m.bytes[root + 32] = 0xE5;
  PutEntry(m, root + 64, "EFI        ", 0x10, 3, 0);
  PutEntry(m, root + 96, "README  TXT", 0x20, 4, 100);
  FatVolume* v = FatOpen(ReadMem, &m);
  ASSERT_NE(v, nullptr);
  FatDirRecord rec{};
  // A folder match returns 0 and fills rec with its sector, its offset within that sector and the
  // raw entry. A file match returns its first cluster, and no match returns -2.
  EXPECT_EQ(FatSearchDir(v, 0, "EFI        ", &rec), 0);
  EXPECT_EQ(rec.sector, l.RootStart());
  EXPECT_EQ(rec.offset, 64u);
  EXPECT_EQ(FatEntryFirstCluster(rec.entry), 3u);
  EXPECT_EQ(rec.entry[11], 0x10);
  EXPECT_EQ(FatSearchDir(v, 0, "README  TXT", nullptr), 4);
  EXPECT_EQ(FatSearchDir(v, 0, "BOOT       ", nullptr), -2);
  FatClose(v);
}

TEST(FatListDir, SkipsLabelDeletedAndDotEntries) {
  Layout l;
  MemImage m = MakeImage(l);
  const size_t root = l.RootStart() * 512;
  PutEntry(m, root, "MYDISK     ", 0x08, 0, 0);
  PutEntry(m, root + 32, "EFI        ", 0x10, 2, 0);
  PutEntry(m, root + 64, "GONE    TXT", 0x20, 5, 3);
  m.bytes[root + 64] = 0xE5;
  // EFI's single-sector folder at cluster 2 holds the two dot entries and BOOT. The FAT marks
  // cluster 2 as the chain's end, so the listing stops after one sector.
  const size_t sub = l.DataStart() * 512;
  PutEntry(m, sub, ".          ", 0x10, 2, 0);
  PutEntry(m, sub + 32, "..         ", 0x10, 0, 0);
  PutEntry(m, sub + 64, "BOOT       ", 0x10, 3, 0);
  SetFat12(m, l, 2, 0xFFF);
  FatVolume* v = FatOpen(ReadMem, &m);
  ASSERT_NE(v, nullptr);
  // The label and the deleted entry are skipped, so only EFI is listed.
  Listing root0 = List(v, 0);
  EXPECT_EQ(root0.names, std::vector<std::string>{"EFI"});
  EXPECT_EQ(root0.end, -2);
  Listing efi = List(v, 2);
  EXPECT_EQ(efi.names, std::vector<std::string>{"BOOT"});
  EXPECT_EQ(efi.end, -2);
  FatClose(v);
}

// Each case fills the root with long-name parts and a short entry. A valid run lists the long
// name; a broken run lists nothing and ends with -3.
TEST(FatListDir, LongNames) {
  const std::u16string twenty = u"Twenty character.txt";
  std::u16string longest(255, u'x');
  struct Case {
    const char* what;
    std::function<void(MemImage&, size_t)> fill;
    std::vector<std::string> names;
    int64_t end;
  } cases[] = {
      {"two parts",
       [&](MemImage& m, size_t at) {
         // 0x42 is part 2 with the 0x40 last-part mark; parts come highest first.
         PutLongPart(m, at, 0x42, 2, twenty);
         PutLongPart(m, at + 32, 0x01, 1, twenty);
         PutEntry(m, at + 64, "TWENTY~1TXT", 0x20, 0, 0);
       },
       {"Twenty character.txt"},
       -2},
      {"part out of sequence",
       [&](MemImage& m, size_t at) {
         // Starts at part 3 and then jumps to part 1, so part 2 is missing.
         PutLongPart(m, at, 0x43, 3, twenty);
         PutLongPart(m, at + 32, 0x01, 1, twenty);
         PutEntry(m, at + 64, "TWENTY~1TXT", 0x20, 0, 0);
       },
       {},
       -3},
      {"sequence number 21", [&](MemImage& m, size_t at) { PutLongPart(m, at, 0x55, 21, twenty); }, {}, -3},
      {"sequence number 0", [&](MemImage& m, size_t at) { PutLongPart(m, at, 0x40, 1, twenty); }, {}, -3},
      {"255 characters fill 20 parts",
       [&](MemImage& m, size_t at) {
         // 255 units need 20 parts (260 units): part 20 holds units 247 to 254, then 0 at 255,
         // then 0xFFFF.
         for (unsigned n = 20; n >= 1; --n)
           PutLongPart(m, at + (20 - n) * 32, static_cast<uint8_t>(n | (n == 20 ? 0x40 : 0)), n, longest);
         PutEntry(m, at + 20 * 32, "XXXXXX~1   ", 0x20, 0, 0);
       },
       {std::string(255, 'x')},
       -2},
      {"character past the name buffer",
       [&](MemImage& m, size_t at) {
         // 258 units still fit in 20 parts, with the terminator at 258, but they exceed 255
         // characters, so the name is refused.
         const std::u16string tooLong(258, u'y');
         for (unsigned n = 20; n >= 1; --n)
           PutLongPart(m, at + (20 - n) * 32, static_cast<uint8_t>(n | (n == 20 ? 0x40 : 0)), n, tooLong);
         PutEntry(m, at + 20 * 32, "YYYYYY~1   ", 0x20, 0, 0);
       },
       {},
       -3},
      {"orphan part without the last-part mark is passed over",
       [&](MemImage& m, size_t at) {
         // 0x01 lacks the last-part mark, so it starts no run and the short name is listed with a
         // dot joining its two halves.
         PutLongPart(m, at, 0x01, 1, twenty);
         PutEntry(m, at + 32, "PLAIN   TXT", 0x20, 0, 0);
       },
       {"PLAIN.TXT"},
       -2},
      {"run cut by the end of the directory",
       [&](MemImage& m, size_t at) { PutLongPart(m, at, 0x42, 2, twenty); },
       {},
       -3},
  };
  // Among the single-part cases, 0x55 is part 21 with the last mark, past the 20 parts a 255-unit
  // name needs, and 0x40 is part 0.
  for (const auto& c : cases) {
    Layout l;
    MemImage m = MakeImage(l);
    c.fill(m, l.RootStart() * 512);
    FatVolume* v = FatOpen(ReadMem, &m);
    ASSERT_NE(v, nullptr);
    Listing got = List(v, 0);
    EXPECT_EQ(got.names, c.names) << c.what;
    EXPECT_EQ(got.end, c.end) << c.what;
    FatClose(v);
  }
}

// Bit 0x08 lowercases the base name and 0x10 the extension, other bits have no effect, and a blank
// extension gets no dot.
TEST(FatListDir, ShortNameCaseBits) {
  struct Case {
    const char* name11;
    uint8_t bits;
    const char* listed;
  } cases[] = {
      {"BOOTX64 EFI", 0x18, "bootx64.efi"}, {"BOOTX64 EFI", 0x10, "BOOTX64.efi"}, {"BOOTX64 EFI", 0x08, "bootx64.EFI"},
      {"BOOTX64 EFI", 0x00, "BOOTX64.EFI"}, {"BOOTX64 EFI", 0x06, "BOOTX64.EFI"}, {"README     ", 0x08, "readme"},
  };
  for (const auto& c : cases) {
    Layout l;
    MemImage m = MakeImage(l);
    PutEntry(m, l.RootStart() * 512, c.name11, 0x20, 0, 0, c.bits);
    FatVolume* v = FatOpen(ReadMem, &m);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(List(v, 0).names, std::vector<std::string>{c.listed}) << int(c.bits);
    FatClose(v);
  }
}

TEST(FatNextSector, FollowsFat12ChainsAndEndsLoops) {
  Layout l;
  l.spc = 2;
  MemImage m = MakeImage(l);
  // File chain 2 -> 3 -> 5 -> end (odd and even 12-bit entries), folder 6 -> 6 loops on itself.
  SetFat12(m, l, 2, 3);
  SetFat12(m, l, 3, 5);
  SetFat12(m, l, 5, 0xFFF);
  SetFat12(m, l, 6, 6);
  const int64_t ds = l.DataStart();
  // Cluster 6 starts at DataStart + (6 - 2) * 2.
  const size_t loopDir = (ds + 4 * 2) * 512;
  // 32 entries fill both sectors of cluster 6, so no empty entry ends the listing and only loop
  // detection can stop it.
  for (int i = 0; i < 32; ++i) {
    char name[12];
    std::snprintf(name, sizeof name, "F%07d   ", i);
    PutEntry(m, loopDir + i * 32, name, 0x20, 0, 0);
  }
  FatVolume* v = FatOpen(ReadMem, &m);
  ASSERT_NE(v, nullptr);
  std::vector<int64_t> chain{FatClusterToSector(v, 2)};
  while (chain.back() > 0 && chain.size() < 20) chain.push_back(FatNextSector(v, chain.back()));
  // At two sectors per cluster, cluster 2 is ds and ds+1, cluster 3 is ds+2 and ds+3, cluster 5 is
  // ds+6 and ds+7, then 0 marks the chain's end.
  EXPECT_EQ(chain, (std::vector<int64_t>{ds, ds + 1, ds + 2, ds + 3, ds + 6, ds + 7, 0}));
  // Root directory: two sectors, then its end; a sector before it is an error.
  EXPECT_EQ(FatNextSector(v, l.RootStart()), l.RootStart() + 1);
  EXPECT_EQ(FatNextSector(v, l.RootStart() + 1), 0);
  // Sector 1 lies in the first FAT, outside both the root directory and the data area.
  EXPECT_EQ(FatNextSector(v, 1), -1);
  // Free cluster in the chain is an error, not cluster 0.
  EXPECT_EQ(FatNextSector(v, FatClusterToSector(v, 4) + 1), -1);

  // The self-linked folder ends with -1 for both listing and search.
  Listing loop = List(v, 6);
  EXPECT_EQ(loop.end, -1);
  EXPECT_EQ(FatSearchDir(v, 6, "MISSING    ", nullptr), -1);
  FatClose(v);
}

// The reader's sector cache must drop old sectors on a long walk yet keep a short one.
TEST(FatCache, DropsOldSectorsInsteadOfGrowing) {
  Layout l;
  l.totalSectors = 1000;
  l.fatSectors = 3;
  MemImage m = MakeImage(l);
  // A folder of 300 one-sector clusters, full of entries that do not match.
  const uint32_t clusters = 300;
  m.bytes.resize((l.DataStart() + clusters) * 512);
  for (uint32_t c = 2; c < 2 + clusters; ++c) {
    SetFat12(m, l, c, c + 1 < 2 + clusters ? c + 1 : 0xFFF);
    for (int i = 0; i < 16; ++i) PutEntry(m, (l.DataStart() + c - 2) * 512 + i * 32, "SOMEFILETXT", 0x20, 0, 0);
  }
  FatVolume* v = FatOpen(ReadMem, &m);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(FatSearchDir(v, 2, "MISSING    ", nullptr), -2);
  // After the first walk, a second identical walk must go back to the image for more than 200
  // reads.
  const int first = m.reads;
  EXPECT_EQ(FatSearchDir(v, 2, "MISSING    ", nullptr), -2);
  // A cache without a bound would answer the second walk from memory.
  EXPECT_GT(m.reads - first, 200);
  // A short walk stays cached.
  EXPECT_EQ(FatSearchDir(v, 0, "MISSING    ", nullptr), -2);
  const int again = m.reads;
  EXPECT_EQ(FatSearchDir(v, 0, "MISSING    ", nullptr), -2);
  // The two-sector root stays in the cache, so repeating the search adds no read.
  EXPECT_EQ(m.reads, again);
  FatClose(v);
}

}  // namespace
