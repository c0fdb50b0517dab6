// Our MBR and GPT reader and writer against sfdisk and sgdisk on image files.
#include "formats/partition_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/disk_image_support.h"
#include "support/test_support.h"

using namespace formats;
using namespace testsupport;

namespace {

// Reads and writes an image file by reopening it on every call. The lambdas capture a copy of the
// path, not the object. A read succeeds only if exactly len bytes came back, so reading past the
// end of the file fails.
struct ImageFile {
  std::string path;
  ReadBytesFn reader() const {
    return [p = path](uint64_t off, void* buf, size_t len) {
      std::ifstream f(p, std::ios::binary);
      f.seekg(static_cast<std::streamoff>(off));
      f.read(static_cast<char*>(buf), static_cast<std::streamsize>(len));
      return f.gcount() == static_cast<std::streamsize>(len);
    };
  }
  WriteBytesFn writer() const {
    return [p = path](uint64_t off, const void* data, size_t len) {
      // Opening with in|out does not truncate, and the file must already exist; MakeSparseFile
      // creates it first.
      std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(off));
      f.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
      return f.good();
    };
  }
};

// Narrows each UTF-16 unit to one char, which reproduces the text only for ASCII names, such as
// the ones these tests use.
std::string Utf8(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Keeps only entries with a nonzero partitionNumber; unnumbered slots are left out.
std::vector<const LayoutEntry*> Used(const DriveLayout& l) {
  std::vector<const LayoutEntry*> v;
  for (const auto& e : l.entries)
    if (e.partitionNumber) v.push_back(&e);
  return v;
}

}  // namespace

TEST(PartitionTableRead, MbrWithActiveAndLogicalPartitionsAgreesWithSfdisk) {
  if (!HaveTool("sfdisk")) GTEST_SKIP() << "sfdisk missing";
  TempDir dir;
  ImageFile img{dir / "mbr.img"};
  ASSERT_TRUE(MakeSparseFile(img.path, 64 << 20));
  // Creates a dos label with id 0x12345678. It holds two 8 MiB primaries (type c marked bootable,
  // then type 7), an extended partition (type 5) taking the rest, and three 4 MiB logicals (types
  // 83, b, ef).
  ASSERT_EQ(testsupport::Run("printf 'label: dos\\nlabel-id: "
                             "0x12345678\\n,8M,c,*\\n,8M,7\\n,,5\\n,4M,83\\n,4M,b\\n,4M,ef\\n' | sfdisk -q " +
                             ShellQuote(img.path))
                .exitCode,
            0);
  DumpedTable dump;
  ASSERT_TRUE(DumpTable(img.path, &dump));
  DriveLayout layout;
  ASSERT_TRUE(ReadDriveLayout(img.reader(), 64 << 20, 512, &layout));
  EXPECT_EQ(layout.style, LayoutStyle::Mbr);
  EXPECT_EQ(layout.mbrSignature, 0x12345678u);
  // Four primary slots, then four per extended boot record (logical entry, link, two empty).
  EXPECT_EQ(layout.entries.size(), 4u + 3 * 4u);
  auto used = Used(layout);
  // The dump has six entries including the extended container, and the reader numbers five.
  ASSERT_EQ(used.size(), dump.partitions.size() - 1);  // sfdisk also lists the extended container
  size_t u = 0;
  // Both lists are in disk order. Skipping type "5" in the dump lines each sfdisk partition up
  // with the next numbered entry.
  for (const auto& p : dump.partitions) {
    if (p.type == "5") continue;
    const LayoutEntry* e = used[u++];
    EXPECT_EQ(e->startingOffset, p.start * 512) << p.node;
    EXPECT_EQ(e->partitionLength, p.size * 512) << p.node;
    // sfdisk prints the type in hex without a leading zero, so "c" parses to 0x0C.
    EXPECT_EQ(e->mbrType, std::stoul(p.type, nullptr, 16)) << p.node;
    EXPECT_EQ(e->bootIndicator, p.bootable) << p.node;
    // sfdisk names a partition of an image file as its path plus the number. Logicals are numbered
    // from 5 even though the third primary slot holds the extended container.
    EXPECT_EQ(img.path + std::to_string(e->partitionNumber), p.node);
  }
}

TEST(PartitionTableRead, GptWithManyPartitionsAgreesWithSfdisk) {
  if (!HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk missing";
  // The same table is checked at both sector sizes, because every start and size is converted from
  // sectors with ss.
  for (uint32_t ss : {512u, 4096u}) {
    TempDir dir;
    ImageFile img{dir / "gpt.img"};
    const uint64_t size = 128ull << 20;
    ASSERT_TRUE(MakeSparseFile(img.path, size));
    // sgdisk takes the sector size from a device: use a loop device of that sector size.
    LoopDevice loop(img.path, 0, 0, ss);
    ASSERT_TRUE(loop.ok());
    // Builds 40 partitions of 1 MiB each. Number 1 is typed ef00 and named "EFI system", number 2
    // is typed 0c01, and 3 to 40 are named partN.
    std::string cmd = "sgdisk -Z -o -n 1:0:+1M -t 1:ef00 -c 1:'EFI system' -n 2:0:+1M -t 2:0c01 ";
    for (int i = 3; i <= 40; ++i)
      cmd += "-n " + std::to_string(i) + ":0:+1M -c " + std::to_string(i) + ":part" + std::to_string(i) + " ";
    ASSERT_EQ(testsupport::Run(cmd + loop.device()).exitCode, 0);
    DumpedTable dump;
    ASSERT_TRUE(DumpTable(loop.device(), &dump));
    ASSERT_EQ(dump.partitions.size(), 40u);
    DriveLayout layout;
    ASSERT_TRUE(ReadDriveLayout(img.reader(), size, ss, &layout));
    ASSERT_EQ(layout.style, LayoutStyle::Gpt);
    // sgdisk's default entry array has room for 128 entries, more than the 40 used here.
    EXPECT_EQ(layout.gptMaxPartitionCount, 128u);
    ASSERT_EQ(layout.entries.size(), 40u);
    // The same prefix on both sides only labels the values in a failure message.
    EXPECT_EQ("label-id: " + GuidText(layout.gptDiskId), "label-id: " + dump.labelId);
    for (size_t i = 0; i < 40; ++i) {
      const auto& p = dump.partitions[i];
      const auto& e = layout.entries[i];
      EXPECT_EQ(e.startingOffset, p.start * ss);
      EXPECT_EQ(e.partitionLength, p.size * ss);
      EXPECT_EQ(GuidText(e.gptType), p.type);
      EXPECT_EQ(GuidText(e.gptId), p.uuid);
      EXPECT_EQ(Utf8(e.gptName), p.name);
      // GPT entries are numbered by their slot, so entry i is partition i + 1.
      EXPECT_EQ(e.partitionNumber, i + 1);
    }
    // The sgdisk codes ef00 and 0c01 must come back as the library's named GUIDs.
    EXPECT_EQ(layout.entries[0].gptType, kGuidEfiSystem);
    EXPECT_EQ(layout.entries[1].gptType, kGuidMsReserved);
  }
}

TEST(PartitionTableRead, SuperfloppyAndBlankDisks) {
  if (!HaveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat missing";
  TempDir dir;
  ImageFile fat{dir / "fat.img"};
  ASSERT_TRUE(MakeSparseFile(fat.path, 64 << 20));
  // A FAT32 file system over the whole image, with no partition table around it.
  ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 " + ShellQuote(fat.path)).exitCode, 0);
  DriveLayout layout;
  ASSERT_TRUE(ReadDriveLayout(fat.reader(), 64 << 20, 512, &layout));
  EXPECT_EQ(layout.style, LayoutStyle::Mbr);
  // A superfloppy is reported as one MBR-style entry that starts at 0, spans the disk and takes
  // its type from the file system.
  ASSERT_EQ(layout.entries.size(), 1u);
  EXPECT_EQ(layout.entries[0].startingOffset, 0u);
  EXPECT_EQ(layout.entries[0].partitionLength, 64u << 20);
  EXPECT_EQ(layout.entries[0].mbrType, 0x0C);

  ImageFile blank{dir / "blank.img"};
  ASSERT_TRUE(MakeSparseFile(blank.path, 8 << 20));
  // The layout object is reused, so the empty entries below show that a read replaces what an
  // earlier read filled in.
  ASSERT_TRUE(ReadDriveLayout(blank.reader(), 8 << 20, 512, &layout));
  EXPECT_EQ(layout.style, LayoutStyle::Raw);
  EXPECT_TRUE(layout.entries.empty());
}

// Layout requests written by our writer: sfdisk and sgdisk must read back exactly what was asked.
TEST(PartitionTableWrite, RequestsAgreeWithSfdiskAndSgdisk) {
  if (!HaveTool("sgdisk") || !HaveTool("sfdisk")) GTEST_SKIP() << "sgdisk/sfdisk missing";
  struct Case {
    LayoutStyle style;
    uint32_t sectorSize;
    uint64_t diskSize;
    std::vector<std::pair<uint64_t, uint64_t>> parts;  // start, length in bytes
  };
  // The cases, in order: two MBR partitions at 1 MiB and 33 MiB. An old cylinder-aligned start at
  // 63 * 512 = 32256 with 6300 sectors. A single GPT partition ending exactly before the last 33
  // sectors (64 MiB - 1 MiB - 16,896 bytes = 66,043,392). Two GPT partitions, the second 512 KiB.
  // Two GPT partitions on 4096-byte sectors. One MBR partition on 4096-byte sectors, starting at
  // sector 256.
  const std::vector<Case> cases = {
      {LayoutStyle::Mbr, 512, 64 << 20, {{1 << 20, 32 << 20}, {33 << 20, 1 << 20}}},
      {LayoutStyle::Mbr, 512, 64 << 20, {{32256, 63 * 512 * 100}}},
      {LayoutStyle::Gpt, 512, 64 << 20, {{1 << 20, (64 << 20) - (1 << 20) - 33 * 512}}},
      {LayoutStyle::Gpt, 512, 64 << 20, {{1 << 20, 30 << 20}, {31 << 20, 512 * 1024}}},
      {LayoutStyle::Gpt, 4096, 64 << 20, {{1 << 20, 60 << 20}, {61 << 20, 1 << 20}}},
      {LayoutStyle::Mbr, 4096, 64 << 20, {{1 << 20, 60 << 20}}},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE("case " + std::to_string(ci));
    TempDir dir;
    ImageFile img{dir / "w.img"};
    ASSERT_TRUE(MakeSparseFile(img.path, c.diskSize));
    DriveLayout req;
    req.style = c.style;
    req.mbrSignature = 0xA1B2C3D4;
    req.gptDiskId = NewRandomGuid();
    // First lays down an empty table carrying the request's signature or disk ID, then writes the
    // partitions over it.
    ASSERT_TRUE(WriteEmptyTable(img.reader(), img.writer(), c.diskSize, c.sectorSize, 63, req));
    for (size_t i = 0; i < c.parts.size(); ++i) {
      LayoutEntry e;
      e.style = c.style;
      e.startingOffset = c.parts[i].first;
      e.partitionLength = c.parts[i].second;
      e.partitionNumber = static_cast<uint32_t>(i + 1);
      // Partition 1 is type 0x07 and bootable, the others 0xEF, so the MBR checks below can tell
      // them apart.
      e.mbrType = i ? 0xEF : 0x07;
      e.bootIndicator = i == 0;
      e.gptType = kGuidBasicData;
      e.gptId = NewRandomGuid();
      e.gptName = i ? u"UEFI:NTFS" : u"Main Data Partition";
      req.entries.push_back(e);
    }
    if (c.style == LayoutStyle::Mbr)
      while (req.entries.size() < 4) req.entries.push_back(LayoutEntry{});
    ASSERT_TRUE(WriteDriveLayout(img.reader(), img.writer(), c.diskSize, c.sectorSize, 63, req));

    // The loop device gives the image the case's sector size, so sfdisk and sgdisk read the
    // offsets in the same units the writer used.
    LoopDevice loop(img.path, 0, 0, c.sectorSize);
    ASSERT_TRUE(loop.ok());
    DumpedTable dump;
    ASSERT_TRUE(DumpTable(loop.device(), &dump));
    EXPECT_EQ(dump.label, c.style == LayoutStyle::Gpt ? "gpt" : "dos");
    EXPECT_EQ(dump.sectorSize, c.sectorSize);
    ASSERT_EQ(dump.partitions.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      // The tools report sectors; multiplied back out, they must equal the requested byte offsets
      // exactly.
      EXPECT_EQ(dump.partitions[i].start * c.sectorSize, c.parts[i].first);
      EXPECT_EQ(dump.partitions[i].size * c.sectorSize, c.parts[i].second);
      if (c.style == LayoutStyle::Gpt) {
        EXPECT_EQ(dump.partitions[i].type, GuidText(kGuidBasicData));
        EXPECT_EQ(dump.partitions[i].uuid, GuidText(req.entries[i].gptId));
        EXPECT_EQ(dump.partitions[i].name, Utf8(req.entries[i].gptName));
      } else {
        // sfdisk prints the MBR types in lowercase hex without a leading zero: "7" and "ef".
        EXPECT_EQ(dump.partitions[i].type, i ? "ef" : "7");
        EXPECT_EQ(dump.partitions[i].bootable, i == 0);
      }
    }
    if (c.style == LayoutStyle::Gpt) {
      EXPECT_EQ(dump.labelId, GuidText(req.gptDiskId));
      // sgdisk -v must report no problems, and "rror" matches both "Error" and "error" anywhere in
      // its output.
      CommandResult v = testsupport::Run("sgdisk -v " + loop.device());
      EXPECT_NE(v.output.find("No problems found"), std::string::npos) << v.output;
      EXPECT_EQ(v.output.find("rror"), std::string::npos) << v.output;
    } else {
      // For a dos label, sfdisk prints the signature as lowercase hex with 0x.
      EXPECT_EQ(dump.labelId, "0xa1b2c3d4");
    }
    // Our reader agrees with what we wrote.
    DriveLayout back;
    ASSERT_TRUE(ReadDriveLayout(img.reader(), c.diskSize, c.sectorSize, &back));
    EXPECT_EQ(back.style, c.style);
    // The reader must see exactly the requested partitions and none of the padding slots.
    EXPECT_EQ(Used(back).size(), c.parts.size());
  }
}

TEST(PartitionTableWrite, MbrOverGptClearsTheOldHeaders) {
  if (!HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk missing";
  TempDir dir;
  ImageFile img{dir / "x.img"};
  ASSERT_TRUE(MakeSparseFile(img.path, 32 << 20));
  // A GPT with one partition filling the disk, which the MBR write below must replace.
  ASSERT_EQ(testsupport::Run("sgdisk -o -n 1:0:0 " + ShellQuote(img.path)).exitCode, 0);
  DriveLayout mbr;
  mbr.style = LayoutStyle::Mbr;
  mbr.mbrSignature = 0x49464555;
  ASSERT_TRUE(WriteEmptyTable(img.reader(), img.writer(), 32 << 20, 512, 63, mbr));
  DumpedTable dump;
  ASSERT_TRUE(DumpTable(img.path, &dump));
  EXPECT_EQ(dump.label, "dos");
  EXPECT_EQ(dump.labelId, "0x49464555");
  // sfdisk sees a dos label with no partitions, so neither GPT header is left for it to prefer.
  EXPECT_TRUE(dump.partitions.empty());
}
