// Our MBR and GPT reader and writer on hostile and edge-case tables held in memory.
#include "formats/partition_table.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace formats;

namespace {

// Holds a whole disk in memory. Reads and writes are bounds-checked against the buffer: a range
// that runs past the end returns false instead of touching memory. The lambdas capture this, so a
// MemDisk must outlive every reader and writer it hands out.
struct MemDisk {
  std::vector<uint8_t> bytes;
  explicit MemDisk(size_t size) : bytes(size, 0) {}
  ReadBytesFn reader() {
    return [this](uint64_t off, void* buf, size_t len) {
      if (off + len > bytes.size()) return false;
      std::memcpy(buf, &bytes[off], len);
      return true;
    };
  }
  WriteBytesFn writer() {
    return [this](uint64_t off, const void* data, size_t len) {
      if (off + len > bytes.size()) return false;
      std::memcpy(&bytes[off], data, len);
      return true;
    };
  }
  // Copies v in the host's byte order, four bytes at offset at; the tests use it to patch table
  // fields in place.
  void put32(size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
};

// Builds a one-partition MBR request for the refusal cases. Only the offset, length and type vary;
// the number is always 1.
LayoutEntry Mbr(uint64_t start, uint64_t len, uint8_t type) {
  LayoutEntry e;
  e.startingOffset = start;
  e.partitionLength = len;
  e.mbrType = type;
  e.partitionNumber = 1;
  return e;
}

}  // namespace

TEST(Guid, TextRoundTripAndByteOrder) {
  Guid g;
  ASSERT_TRUE(ParseGuid("{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", &g));
  // Data1 C12A7328 is stored low byte first, so byte 0 is 0x28; Data2 F81F likewise puts 0x1F at
  // byte 4. Data4 keeps its text order, so byte 8 is 0xBA.
  EXPECT_EQ(g[0], 0x28);  // Data1 little-endian
  EXPECT_EQ(g[4], 0x1F);
  EXPECT_EQ(g[8], 0xBA);
  // Braces are accepted on input (see the parse above) but not produced on output.
  EXPECT_EQ(GuidText(g), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  // One hex digit short must fail, as must a wrong separator on the next line.
  EXPECT_FALSE(ParseGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93", &g));
  EXPECT_FALSE(ParseGuid("C12A7328xF81F-11D2-BA4B-00A0C93EC93B", &g));
  Guid r = NewRandomGuid();
  // The top nibble of byte 7 is the high nibble of Data3 stored little-endian: the version field,
  // 4 for a random GUID.
  EXPECT_EQ(r[7] >> 4, 4);
  EXPECT_FALSE(IsNullGuid(r));
}

// "123456789" to 0xCBF43926 is the well-known check value of the standard CRC-32 that GPT headers
// use.
TEST(Crc32, MatchesTheStandardCheckValue) { EXPECT_EQ(GptCrc32("123456789", 9), 0xCBF43926u); }

TEST(PartitionTableRead, LoopingLogicalChainEnds) {
  // 4 MiB is 8192 sectors, so the extended partition at sectors 2048 to 6144 fits inside the disk.
  MemDisk d(4 << 20);
  auto& b = d.bytes;
  // Builds the MBR: the 0x55AA signature, then slot 0 as an extended partition (type 0x05)
  // starting at LBA 2048 and spanning 4096 sectors.
  b[510] = 0x55, b[511] = 0xAA;
  b[446 + 4] = 0x05;
  d.put32(446 + 8, 2048);
  d.put32(446 + 12, 4096);
  // The extended boot record links to itself.
  size_t ebr = 2048 * 512;
  // EBR slot 0 holds a logical partition at relative sector 63. Slot 1 is a link whose offset 0 is
  // relative to the extended start, so it points back at this same EBR.
  b[ebr + 510] = 0x55, b[ebr + 511] = 0xAA;
  b[ebr + 446 + 4] = 0x83;
  d.put32(ebr + 446 + 8, 63);
  d.put32(ebr + 446 + 12, 100);
  b[ebr + 462 + 4] = 0x05;
  d.put32(ebr + 462 + 8, 0);
  DriveLayout l;
  ASSERT_TRUE(ReadDriveLayout(d.reader(), b.size(), 512, &l));
  // The reader stops at the repeated EBR and reports the four primary slots plus the four slots of
  // the single EBR.
  EXPECT_EQ(l.entries.size(), 8u);
  EXPECT_EQ(l.entries[4].partitionNumber, 5u);
  // A logical start is relative to its EBR: (2048 + 63) * 512 = 1,080,832 bytes.
  EXPECT_EQ(l.entries[4].startingOffset, (2048u + 63) * 512);
}

TEST(PartitionTableRead, CorruptPrimaryGptFallsBackToBackupAndHugeCountsAreRefused) {
  MemDisk d(8 << 20);
  DriveLayout req;
  req.style = LayoutStyle::Gpt;
  LayoutEntry e;
  e.style = LayoutStyle::Gpt;
  e.gptType = kGuidBasicData;
  e.startingOffset = 1 << 20;
  e.partitionLength = 1 << 20;
  e.partitionNumber = 1;
  req.entries.push_back(e);
  ASSERT_TRUE(WriteDriveLayout(d.reader(), d.writer(), d.bytes.size(), 512, 63, req));
  // Flips a bit in a field of the primary header at LBA 1, so its stored CRC no longer matches.
  d.bytes[512 + 40] ^= 1;  // primary header CRC no longer matches
  DriveLayout l;
  // The reader must still succeed by using the backup header at the disk's last sector.
  ASSERT_TRUE(ReadDriveLayout(d.reader(), d.bytes.size(), 512, &l));
  ASSERT_EQ(l.style, LayoutStyle::Gpt);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].startingOffset, 1u << 20);

  // A header claiming millions of entries (with a valid CRC) is not believed.
  MemDisk h(8 << 20);
  ASSERT_TRUE(WriteDriveLayout(h.reader(), h.writer(), h.bytes.size(), 512, 63, req));
  // Patches both headers, the primary at LBA 1 and the backup in the last sector. The entry count
  // at offset 80 is set to 5,000,000, which is far more than an 8 MiB disk could hold. The CRC
  // field at 16 is zeroed before the CRC is taken over the 92-byte header, because the checksum is
  // defined with its own field zeroed.
  for (size_t at : {size_t{512}, h.bytes.size() - 512}) {
    h.put32(at + 80, 5000000);
    h.put32(at + 16, 0);
    h.put32(at + 16, GptCrc32(&h.bytes[at], 92));
  }
  ASSERT_TRUE(ReadDriveLayout(h.reader(), h.bytes.size(), 512, &l));
  // With both GPT headers refused, only the protective MBR is left, and it is reported as a plain
  // MBR layout.
  EXPECT_EQ(l.style, LayoutStyle::Mbr);  // only the protective entry is left
  EXPECT_EQ(l.entries[0].mbrType, 0xEE);
}

TEST(PartitionTableWrite, RefusesWhatTheStyleCannotHold) {
  MemDisk d(8 << 20);
  struct Case {
    const char* what;
    LayoutEntry entry;
    uint64_t diskSize;
  };
  // In order, the cases are: a start of 2^32 sectors, which overflows the 32-bit LBA field; a
  // length of 2^32 sectors; 1 MiB + 8 MiB, which ends past an 8 MiB disk; 1000 bytes, which is not
  // a multiple of 512; and a start at 0, which would cover the MBR itself.
  const Case cases[] = {
      {"start beyond 32 bits of sectors", Mbr(0x100000000ull * 512, 1 << 20, 7), 0x200000000ull * 512},
      {"count beyond 32 bits of sectors", Mbr(1 << 20, 0x100000000ull * 512, 7), 0x200000000ull * 512},
      {"past the disk end", Mbr(1 << 20, 8 << 20, 7), 8 << 20},
      {"unaligned start", Mbr(1000, 1 << 20, 7), 8 << 20},
      {"over sector 0", Mbr(0, 1 << 20, 7), 8 << 20},
  };
  for (const auto& c : cases) {
    DriveLayout l;
    l.style = LayoutStyle::Mbr;
    l.entries = {c.entry};
    // Each refusal must leave the disk byte for byte as it was, so a snapshot is compared after
    // the call.
    auto before = d.bytes;
    EXPECT_FALSE(WriteDriveLayout(d.reader(), d.writer(), c.diskSize, 512, 63, l)) << c.what;
    EXPECT_EQ(before, d.bytes) << c.what;
  }
  DriveLayout overlap;
  overlap.style = LayoutStyle::Gpt;
  LayoutEntry a;
  a.gptType = kGuidBasicData;
  a.startingOffset = 1 << 20;
  a.partitionLength = 2 << 20;
  LayoutEntry b = a;
  // a covers 1 to 3 MiB and b starts at 2 MiB, so the two share 1 MiB and the write must be
  // refused.
  b.startingOffset = 2 << 20;
  overlap.entries = {a, b};
  EXPECT_FALSE(WriteDriveLayout(d.reader(), d.writer(), d.bytes.size(), 512, 63, overlap));
  overlap.entries = {a};
  // 512 * 20 is sector 20. That falls among the sectors after the primary header that hold the
  // entry array, so the partition would overwrite the table.
  overlap.entries[0].startingOffset = 512 * 20;  // inside the entry array
  EXPECT_FALSE(WriteDriveLayout(d.reader(), d.writer(), d.bytes.size(), 512, 63, overlap));
}
