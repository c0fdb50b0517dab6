// Partition boot records on hand-made parameter blocks in a memory drive: exactly the code bytes are
// written, the parameter block and FSInfo stay, and the refusals leave the volume alone.
#include "disk/boot_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/error_status.h"
#include "disk/boot_code_images.h"
#include "disk/disk_model.h"
#include "media/image_report.h"
#include "support/log_text.h"
#include "support/memory_drive.h"

namespace {

using testsupport::LogCapture;
using testsupport::LogHas;
using testsupport::LogText;
using testsupport::MemoryDrive;

// The tests check that context_.partitionOffset still holds this value after a write.
constexpr size_t kVolumeOffset = 1 << 20;  // the volume sits 1 MiB into the drive
// 64 sectors of 512 bytes, 32768 in all, reach past every region the tests expect; the furthest is
// the copy of sector 2 for a backup at sector 20, which is sector 22.
constexpr size_t kFilled = 64 * 512;       // bytes of the volume filled with a pattern

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}

// The defaults give a layout the writer accepts: 512-byte sectors, 32 reserved sectors, FSInfo at
// sector 1 and the backup at sector 6. The refusal cases change single fields.
struct Fat32Layout {
  uint16_t bytesPerSector = 512;
  uint16_t reserved = 32;
  uint16_t fsInfo = 1;
  uint16_t backup = 6;
};

class BootRecordTest : public ::testing::Test {
 protected:
  // A 4 MiB drive whose volume bytes get the pattern 0xA5 ^ (i * 13), so a stray write of zeros or
  // of image bytes stands out against the snapshot.
  BootRecordTest() : drive_(4 << 20) {
    disk_.sectorSize = 512;
    context_ = SectorIoContext{drive_.handle(), kVolumeOffset, &disk_};
    for (size_t i = 0; i < kFilled; ++i) drive_.bytes()[kVolumeOffset + i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
    // ErrorStatus is global, so it is cleared here and in the destructor to keep one test's
    // failure code out of the next.
    ErrorStatus = 0;
  }
  ~BootRecordTest() override { ErrorStatus = 0; }

  uint8_t& At(size_t volumeOffset) { return drive_.bytes()[kVolumeOffset + volumeOffset]; }

  // Writes the four parameter-block fields and "FAT32   " at 0x52 into the primary sector and,
  // when backup is not 0, into the backup sector. It then snapshots the volume as the baseline for
  // every comparison.
  void MakeFat32(const Fat32Layout& l) {
    disk_.fileSystemKind = 1;
    for (size_t copy : {size_t{0}, size_t{l.backup}}) {
      size_t base = copy * 512;
      Put16(drive_.bytes(), kVolumeOffset + base + 0x0B, l.bytesPerSector);
      Put16(drive_.bytes(), kVolumeOffset + base + 0x0E, l.reserved);
      Put16(drive_.bytes(), kVolumeOffset + base + 0x30, l.fsInfo);
      Put16(drive_.bytes(), kVolumeOffset + base + 0x32, l.backup);
      std::memcpy(&At(base + 0x52), "FAT32   ", 8);
      At(base + 0x40) = 0x00;  // the formatter's drive number, which the writer sets
      // With backup 0 the loop stops after sector 0 instead of writing the primary again as copy
      // 0.
      if (l.backup == 0) break;
    }
    before_ = drive_.Slice(kVolumeOffset, kFilled);
  }

  // Every byte of the volume's first sectors is as before, except the listed regions, which hold
  // the image's bytes of the same offsets (at `base`), and the drive-number bytes, which are 0x80.
  void ExpectOnly(const BootCodeImage& image, const std::vector<BootCodeRegion>& regions,
                  const std::vector<size_t>& bases, const std::vector<size_t>& driveBytes) {
    // Marks each byte the writer may change; every other byte of the 64 sectors must still equal
    // the snapshot.
    std::vector<bool> expected(kFilled, false);
    for (size_t base : bases) {
      for (const BootCodeRegion& r : regions) {
        for (size_t i = 0; i < r.length; ++i) {
          expected[base + r.offset + i] = true;
          // An ASSERT here leaves only this helper, at the first wrong byte, instead of reporting
          // every byte.
          ASSERT_EQ(At(base + r.offset + i), image.bytes[r.offset + i]) << "offset " << base + r.offset + i;
        }
      }
    }
    for (size_t d : driveBytes) {
      expected[d] = true;
      EXPECT_EQ(At(d), 0x80) << "drive number at " << d;
    }
    for (size_t i = 0; i < kFilled; ++i) {
      if (!expected[i]) {
        ASSERT_EQ(At(i), static_cast<uint8_t>(before_[i])) << "byte " << i << " changed";
      }
    }
  }

  void ExpectUnchanged() { EXPECT_EQ(drive_.Slice(kVolumeOffset, kFilled), before_); }

  MemoryDrive drive_;
  Disk disk_{63};
  SectorIoContext context_;
  std::string before_;
};

// Offsets hold in both the image and the volume: 0x000 for 11 bytes, code from 0x05A for 422 bytes
// up to 0x200, and all of sector 2 at 0x400. The parameter block from 0x00B to 0x059 and FSInfo in
// sector 1 are left alone.
const std::vector<BootCodeRegion> kFat32Dos = {{0x000, 11}, {0x05A, 422}, {0x400, 512}};
// The Windows kinds also take sector 12, since 0x1800 is 12 * 512.
const std::vector<BootCodeRegion> kFat32Windows = {{0x000, 11}, {0x05A, 422}, {0x400, 512}, {0x1800, 512}};

struct Fat32Case {
  const char* name;
  bool bootmgr;
  uint16_t winPeBits;
  const BootCodeImage* image;
  bool windowsKind;
};

class Fat32KindTest : public BootRecordTest, public ::testing::WithParamInterface<Fat32Case> {};

TEST_P(Fat32KindTest, WritesCodeOfBothCopiesAndNothingElse) {
  const Fat32Case& c = GetParam();
  MakeFat32({});
  ImageReport report(u"");
  report.hasBootmgr = c.bootmgr;
  report.winPeBits = c.winPeBits;
  LogCapture log;
  const BootImageFacts facts = report.BootFacts();
  // The "Dos" case passes no facts at all; NoWindowsContent passes facts without bootmgr or WinPE
  // bits and must still get the DOS code.
  ASSERT_TRUE(WritePartitionBootRecord(&disk_, &context_, std::string(c.name) == "Dos" ? nullptr : &facts));
  EXPECT_EQ(ErrorStatus.load(), 0u);
  EXPECT_EQ(context_.partitionOffset, kVolumeOffset);
  // Both copies get the code, at 0 and at the backup's 6 * 512 = 3072, each with its drive-number
  // byte at +0x40.
  ExpectOnly(*c.image, c.windowsKind ? kFat32Windows : kFat32Dos, {0, 6 * 512}, {0x40, 6 * 512 + 0x40});
  EXPECT_TRUE(LogHas(log, "Confirmed new volume has a primary FAT32 boot sector\n"));
  EXPECT_TRUE(LogHas(log, "Setting secondary FAT32 boot sector for boot...\n"));
}

// Per these cases, hasBootmgr selects the BOOTMGR record even when winPeBits is set. winPeBits
// alone selects the NTLDR record, and neither selects the DOS record.
INSTANTIATE_TEST_SUITE_P(Kinds, Fat32KindTest,
                         ::testing::Values(Fat32Case{"Dos", false, 0, &bootcode::kFat32DosPbr, false},
                                           Fat32Case{"NoWindowsContent", false, 0, &bootcode::kFat32DosPbr, false},
                                           Fat32Case{"Bootmgr", true, 0, &bootcode::kFat32BootmgrPbr, true},
                                           Fat32Case{"BootmgrWinsOverWinPE", true, 0x7, &bootcode::kFat32BootmgrPbr,
                                                     true},
                                           Fat32Case{"Ntldr", false, 0x7, &bootcode::kFat32NtldrPbr, true}),
                         [](const ::testing::TestParamInfo<Fat32Case>& info) { return std::string(info.param.name); });

TEST_F(BootRecordTest, Fat32WithoutBackupWritesThePrimaryOnly) {
  MakeFat32({.backup = 0});
  ASSERT_TRUE(WritePartitionBootRecord(&disk_, &context_, nullptr));
  ExpectOnly(bootcode::kFat32DosPbr, kFat32Dos, {0}, {0x40});
}

TEST_F(BootRecordTest, Fat32BackupPlaceComesFromTheParameterBlock) {
  // With the backup at sector 20 the copy's regions start at byte 10240, and the default sector 6
  // must stay untouched.
  MakeFat32({.reserved = 40, .backup = 20});
  ASSERT_TRUE(WritePartitionBootRecord(&disk_, &context_, nullptr));
  ExpectOnly(bootcode::kFat32DosPbr, kFat32Dos, {0, 20 * 512}, {0x40, 20 * 512 + 0x40});
}

// Refusals: nothing is written and the log says so, but the volume serves without its record, so the
// call succeeds and leaves ErrorStatus alone.
struct Refusal {
  const char* name;
  Fat32Layout layout;
  bool bootmgr;
  const char* logged;
};

class Fat32RefusalTest : public BootRecordTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Fat32RefusalTest, LeavesTheVolumeAlone) {
  const Refusal& r = GetParam();
  MakeFat32(r.layout);
  ImageReport report(u"");
  report.hasBootmgr = r.bootmgr;
  LogCapture log;
  const BootImageFacts facts = report.BootFacts();
  // A refusal still returns true with ErrorStatus 0, unlike an unsupported file system, which
  // returns false.
  EXPECT_TRUE(WritePartitionBootRecord(&disk_, &context_, &facts));
  EXPECT_EQ(ErrorStatus.load(), 0u);
  EXPECT_TRUE(LogHas(log, r.logged)) << LogText(log);
  EXPECT_TRUE(LogHas(log, "No FAT32 boot code was written - the drive may not boot in BIOS mode\n"));
  ExpectUnchanged();
}

// With 12 reserved sectors, the bootmgr code's sector 12 lies outside sectors 0 to 11. With 16
// reserved, the backup's sector 12 would fall at sector 18. FSInfo at 2 takes a code sector, and a
// backup at 10 would put its sector 2 on the primary's sector 12.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Fat32RefusalTest,
    ::testing::Values(Refusal{"SectorsOf4096", {.bytesPerSector = 4096}, false, "needs 512-byte sectors"},
                      Refusal{"NoRoomForSector12", {.reserved = 12, .backup = 0}, true, "leave no room"},
                      Refusal{"BackupCopyBeyondReserved", {.reserved = 16}, true, "leave no room"},
                      Refusal{"FsInfoOnACodeSector", {.fsInfo = 2}, false, "leave no room"},
                      Refusal{"BackupOverlapsCode", {.backup = 10}, true, "leave no room"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(BootRecordTest, VolumeWithoutFat32BootSectorIsLeftAlone) {
  MakeFat32({});
  // A wrong type string at 0x52 alone makes the primary unrecognized; the snapshot is retaken so
  // this edit is not counted as a change.
  std::memcpy(&At(0x52), "FAT16   ", 8);
  before_ = drive_.Slice(kVolumeOffset, kFilled);
  LogCapture log;
  EXPECT_TRUE(WritePartitionBootRecord(&disk_, &context_, nullptr));
  EXPECT_EQ(ErrorStatus.load(), 0u);
  EXPECT_TRUE(LogHas(log, "New volume does not have a primary FAT32 boot sector - aborting\n"));
  ExpectUnchanged();
}

TEST_F(BootRecordTest, BrokenBackupCopyIsOnlyLogged) {
  MakeFat32({});
  // Only the backup's type string is broken; the call still returns true and leaves
  // partitionOffset as it was.
  std::memcpy(&At(6 * 512 + 0x52), "XXXXXXXX", 8);
  LogCapture log;
  EXPECT_TRUE(WritePartitionBootRecord(&disk_, &context_, nullptr));
  EXPECT_EQ(ErrorStatus.load(), 0u);
  EXPECT_TRUE(LogHas(log, "New volume does not have a secondary FAT32 boot sector - aborting\n"));
  EXPECT_EQ(context_.partitionOffset, kVolumeOffset);
}

TEST_F(BootRecordTest, FailingWriteIsOnlyLogged) {
  MakeFat32({});
  // When every write fails, the call still reports success and only the log tells.
  drive_.failWrites = true;
  LogCapture log;
  EXPECT_TRUE(WritePartitionBootRecord(&disk_, &context_, nullptr));
  EXPECT_EQ(ErrorStatus.load(), 0u);
  EXPECT_TRUE(LogHas(log, "No FAT32 boot code was written"));
}

TEST_F(BootRecordTest, Fat16WritesCodeAndDriveNumberOnly) {
  // The FAT16 sector gets 512 bytes per sector, "FAT16   " at 0x36 and a drive number of 0 at
  // 0x24, which the writer must set to 0x80.
  disk_.fileSystemKind = 0;
  Put16(drive_.bytes(), kVolumeOffset + 0x0B, 512);
  std::memcpy(&At(0x2B), "MY LABEL   ", 11);
  std::memcpy(&At(0x36), "FAT16   ", 8);
  At(0x24) = 0;
  before_ = drive_.Slice(kVolumeOffset, kFilled);
  LogCapture log;
  ASSERT_TRUE(WritePartitionBootRecord(&disk_, &context_, nullptr));
  EXPECT_TRUE(LogHas(log, "Confirmed new volume has a FAT16 boot sector\n"));
  // The code region ends exactly at 0x200, since 0x03E + 450 = 512, so the label at 0x2B inside
  // the parameter block stays.
  ExpectOnly(bootcode::kFat16DosPbr, {{0x000, 11}, {0x03E, 450}}, {0}, {0x24});
  EXPECT_EQ(drive_.Slice(kVolumeOffset + 0x2B, 11), "MY LABEL   ");
}

TEST_F(BootRecordTest, Fat16WithoutItsTypeIsRefused) {
  disk_.fileSystemKind = 0;
  before_ = drive_.Slice(kVolumeOffset, kFilled);
  LogCapture log;
  // Here the refusal is a failure, with false and ErrorStatus set, whereas the FAT32 refusals
  // return true.
  EXPECT_FALSE(WritePartitionBootRecord(&disk_, &context_, nullptr));
  EXPECT_TRUE(LogHas(log, "New volume does not have a FAT16 boot sector - aborting\n"));
  EXPECT_EQ(ErrorStatus.load(), 0xC003001Du);
  ExpectUnchanged();
}

TEST_F(BootRecordTest, NtfsWritesCodeAroundTheParameterBlock) {
  disk_.fileSystemKind = 2;
  Put16(drive_.bytes(), kVolumeOffset + 0x0B, 512);
  std::memcpy(&At(0x03), "NTFS    ", 8);
  before_ = drive_.Slice(kVolumeOffset, kFilled);
  LogCapture log;
  ASSERT_TRUE(WritePartitionBootRecord(&disk_, &context_, nullptr));
  EXPECT_TRUE(LogHas(log, "Confirmed new volume has an NTFS boot sector\n"));
  // NTFS code spans 0x054 + 4052 = 0x1028 bytes, the image's whole size, and no drive-number byte
  // is written.
  ExpectOnly(bootcode::kNtfsBootmgrPbr, {{0x000, 11}, {0x054, 4052}}, {0}, {});
  EXPECT_EQ(drive_.Slice(kVolumeOffset + 0xE3, 4), "TCPA");
}

TEST_F(BootRecordTest, OtherFileSystemsAreUnsupported) {
  // Kinds 3, 4 and 5 are each refused with false and ErrorStatus set.
  for (uint32_t kind : {3u, 4u, 5u}) {
    disk_.fileSystemKind = kind;
    ErrorStatus = 0;
    LogCapture log;
    EXPECT_FALSE(WritePartitionBootRecord(&disk_, &context_, nullptr));
    EXPECT_TRUE(LogHas(log, "Unsupported FS for FS BR processing - aborting\n"));
    EXPECT_EQ(ErrorStatus.load(), 0xC003001Du);
  }
  // Across all three kinds the drive saw no write at all.
  EXPECT_EQ(drive_.writeCount, 0u);
}

// The texts and telling bytes of each record stand where the records' tables put them.
TEST(BootCodeImages, TextsStandAtTheirOffsets) {
  struct Text {
    const BootCodeImage* image;
    size_t offset;
    const char* text;
  };
  const Text texts[] = {
      {&bootcode::kFat16DosPbr, 0x003, "MSWIN4.1"},
      {&bootcode::kFat16DosPbr, 0x185, "Invalid system disk"},
      {&bootcode::kFat16DosPbr, 0x19B, "Disk I/O error"},
      {&bootcode::kFat16DosPbr, 0x1AC, "Replace the disk, and then press any key"},
      {&bootcode::kFat16DosPbr, 0x1D8, "IO      SYSMSDOS   SYS"},
      {&bootcode::kFat32BootmgrPbr, 0x169, "BOOTMGR    "},
      {&bootcode::kFat32BootmgrPbr, 0x1AE, "BOOTMGR is missing"},
      {&bootcode::kFat32BootmgrPbr, 0x1C3, "Disk error"},
      {&bootcode::kFat32BootmgrPbr, 0x1D0, "Press any key to restart"},
      {&bootcode::kFat32NtldrPbr, 0x170, "NTLDR      "},
      {&bootcode::kFat32NtldrPbr, 0x1AE, "NTLDR is missing"},
      {&bootcode::kFat32NtldrPbr, 0x1C1, "Disk error"},
      {&bootcode::kFat32NtldrPbr, 0x1CE, "Press any key to restart"},
      {&bootcode::kFat32DosPbr, 0x184, "Invalid system disk"},
      {&bootcode::kFat32DosPbr, 0x19A, "Disk I/O error"},
      {&bootcode::kFat32DosPbr, 0x1AB, "Replace the disk, and then press any key"},
      {&bootcode::kFat32DosPbr, 0x1D8, "IO      SYSMSDOS   SYS"},
      {&bootcode::kFat32DosPbr, 0x1F1, "WINBOOT SYS"},
      {&bootcode::kNtfsBootmgrPbr, 0x003, "NTFS    "},
      {&bootcode::kNtfsBootmgrPbr, 0x0E3, "TCPA"},
      {&bootcode::kNtfsBootmgrPbr, 0x18E, "A disk read error occurred"},
      {&bootcode::kNtfsBootmgrPbr, 0x1AB, "BOOTMGR is missing"},
      {&bootcode::kNtfsBootmgrPbr, 0x1C0, "BOOTMGR is compressed"},
      {&bootcode::kNtfsBootmgrPbr, 0x1D8, "Press Ctrl+Alt+Del to restart"},
  };
  for (const Text& t : texts) {
    // Each text is bounded by the image size before reading, so a wrong offset fails instead of
    // reading past the image.
    ASSERT_LE(t.offset + std::strlen(t.text), t.image->size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.image->bytes) + t.offset, std::strlen(t.text)), t.text)
        << "at " << t.offset;
  }
  auto starts = [](const BootCodeImage& image, std::initializer_list<uint8_t> bytes, size_t at = 0) {
    return std::equal(bytes.begin(), bytes.end(), image.bytes + at);
  };
  EXPECT_TRUE(starts(bootcode::kFat16DosPbr, {0xEB, 0x3C, 0x90}));
  EXPECT_TRUE(starts(bootcode::kFat16DosPbr, {0xFA, 0x33, 0xC9}, 0x3E));
  EXPECT_TRUE(starts(bootcode::kFat16DosPbr, {0x55, 0xAA}, 0x1FE));
  for (const BootCodeImage* fat32 : {&bootcode::kFat32DosPbr, &bootcode::kFat32BootmgrPbr, &bootcode::kFat32NtldrPbr}) {
    EXPECT_TRUE(starts(*fat32, {0xEB, 0x58, 0x90}));
    EXPECT_TRUE(starts(*fat32, {0x55, 0xAA}, 0x1FE));
    // Each FAT32 image ends sector 0 and sector 2 (0x400 + 0x1FE = 0x5FE) with 0x55 0xAA.
    EXPECT_TRUE(starts(*fat32, {0x55, 0xAA}, 0x5FE));
  }
  // The bootmgr image also ends sector 12 with these bytes, at 0x1800 + 0x1FE = 0x19FE.
  EXPECT_TRUE(starts(bootcode::kFat32BootmgrPbr, {0x55, 0xAA}, 0x19FE));
  EXPECT_TRUE(starts(bootcode::kNtfsBootmgrPbr, {0xEB, 0x52, 0x90}));
  // Three sectors cover sectors 0 to 2 and thirteen cover up to sector 12, matching kFat32Dos and
  // kFat32Windows; 0x1028 is 4136 bytes.
  EXPECT_EQ(bootcode::kFat32DosPbr.size, 3 * 512u);
  EXPECT_EQ(bootcode::kFat32BootmgrPbr.size, 13 * 512u);
  EXPECT_EQ(bootcode::kNtfsBootmgrPbr.size, 0x1028u);
}

}  // namespace
