// MBR and SBR writers over a memory drive: which code each image gets, the partition entry fixes,
// and that the signature, table and everything past the code stay.
#include "disk/mbr_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/error_status.h"
#include "base/payload_archive.h"
#include "disk/boot_code_images.h"
#include "disk/disk_kinds.h"
#include "disk/disk_model.h"
#include "media/image_report.h"
#include "platform/embedded_blob.h"
#include "support/log_text.h"
#include "support/memory_drive.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace {

using testsupport::LogCapture;
using testsupport::LogHas;
using testsupport::LogText;
using testsupport::MemoryDrive;

// Bit flags for Report(). Every bit except kNoReport sets one field of the image report; kNoReport
// makes Report() hand WriteMbr a null pointer in place of the facts.
enum Flags : unsigned {
  kBootmgr = 1,
  kWinPE = 2,
  kMinint = 4,
  kGrub2 = 8,
  kGrldr = 16,
  kNoReport = 32,
  kBootmgrEfi = 64,
};

// A 4 MiB memory drive whose sector 0 holds recognisable old boot code and a partition table, with
// a snapshot of that sector in before_. ErrorStatus is cleared in both the constructor and the
// destructor, so one test's error code never reaches the next.
class MbrTest : public ::testing::Test {
 protected:
  MbrTest() : drive_(4 << 20), report_(u"") {
    disk_.sectorSize = 512;
    disk_.sectorsPerTrack = 63;
    std::vector<uint8_t>& b = drive_.bytes();
    // The 0xEE fill runs across the whole boot code area, up to the disk signature at 0x1B8, so
    // every byte the new code leaves alone can still be recognised.
    for (size_t i = 0; i < 0x1B8; ++i) b[i] = 0xEE;            // old boot code
    // From 0x1B8 this holds the four-byte disk signature, then two zero bytes, then the first
    // 16-byte partition entry at 0x1BE, whose status byte sits at 0x1BE and type byte at 0x1C2.
    const uint8_t table[] = {0x78, 0x56, 0x34, 0x12, 0,    0,  // disk signature
                             0x00, 0x20, 0x21, 0x00, 0x07, 0xFE, 0xFF, 0xFF, 0x00, 0x08, 0, 0, 0x00, 0xF8, 0x03, 0};
    std::memcpy(&b[0x1B8], table, sizeof table);
    b[0x1CE] = 0x80;  // a second entry, active, which nothing may touch
    b[0x1D2] = 0x83;
    // These are the 0x55 0xAA boot signature bytes at the end of the sector, which every write
    // must keep.
    b[0x1FE] = 0x55;
    b[0x1FF] = 0xAA;
    // This is sector 0 as it was before any write, and later checks compare against it byte by
    // byte.
    before_ = drive_.Slice(0, 512);
    ErrorStatus = 0;
  }
  ~MbrTest() override { ErrorStatus = 0; }

  // Builds the facts from the flags through ImageReport::BootFacts, so each choice goes through
  // the same derivation a real image would. facts_ lives in the fixture, so the returned pointer
  // stays valid while WriteMbr runs.
  const BootImageFacts* Report(unsigned flags) {
    report_.hasBootmgr = flags & kBootmgr;
    report_.hasBootmgrEfi = flags & kBootmgrEfi;
    report_.winPeBits = (flags & kWinPE) ? 0x7 : 0;
    report_.usesMinint = flags & kMinint;
    report_.hasGrub2 = flags & kGrub2;
    report_.hasGrldr = flags & kGrldr;
    facts_ = report_.BootFacts();
    return (flags & kNoReport) ? nullptr : &facts_;
  }

  uint8_t At(size_t i) { return drive_.bytes()[i]; }

  MemoryDrive drive_;
  Disk disk_{63};
  ImageReport report_;
  BootImageFacts facts_;
  std::string before_;
};

// One row of the code choice table: the report flags, WriteMbr's target and style, the image that
// must open sector 0, how many of its bytes are compared, and the log line that names it.
struct Choice {
  const char* name;
  unsigned flags;
  int32_t target;
  int32_t style;
  const BootCodeImage* code;
  size_t length;
  const char* logged;
};

class MbrChoiceTest : public MbrTest, public ::testing::WithParamInterface<Choice> {};

TEST_P(MbrChoiceTest, WritesTheCodeInFrontOfTheTable) {
  const Choice& c = GetParam();
  LogCapture log;
  // Arguments in order are partition style, file system kind 1 (FAT32 in the type tests below),
  // target and facts; the call must succeed for every row.
  ASSERT_TRUE(WriteMbr(&disk_, drive_.handle(), c.style, 1, c.target, Report(c.flags)));
  EXPECT_TRUE(LogHas(log, c.logged)) << LogText(log);
  // Only the first length bytes are the image. For Grub4DOS that is 423, so bytes 423 up to 0x1B7
  // must still hold the old 0xEE fill.
  EXPECT_EQ(drive_.Slice(0, c.length), std::string(reinterpret_cast<const char*>(c.code->bytes), c.length));
  // Past the code: the old bytes up to the signature, then signature and table as they were, apart
  // from the first entry's status and type.
  for (size_t i = c.length; i < 0x1FE; ++i) {
    // The first entry's status and type may change here: target 0 marks it active, and kind 1
    // turns its type into FAT32 LBA. The tests below check both on their own.
    if (i == 0x1BE || i == 0x1C2) continue;
    ASSERT_EQ(At(i), static_cast<uint8_t>(before_[i])) << "byte " << i;
  }
  EXPECT_EQ(At(0x1FE), 0x55);
  EXPECT_EQ(At(0x1FF), 0xAA);
  EXPECT_EQ(ErrorStatus.load(), 0u);
}

// With a BIOS target (0), bootmgr gets the Windows 7 code even when GRUB 2 is present, while a
// UEFI target with GRUB 2 gets GRUB's code. GRUB 2 wins over Grub4DOS, WinPE without minint gets
// the USB prompt code, and the GPT row gets the protective code even though GRUB 2 is set.
const Choice kChoices[] = {
    {"NoImage", kNoReport, 0, 0, &bootcode::kWindows7Mbr, 440, "Using Windows 7 MBR\n"},
    {"Bootmgr", kBootmgr, 0, 0, &bootcode::kWindows7Mbr, 440, "Using Windows 7 MBR\n"},
    {"BootmgrWithGrub2ForBios", kBootmgr | kGrub2, 0, 0, &bootcode::kWindows7Mbr, 440, "Using Windows 7 MBR\n"},
    {"BootmgrWithGrub2ForUefi", kBootmgr | kGrub2, 1, 0, &bootcode::kGrub2BootImg, 432, "Using Grub 2.0 MBR\n"},
    // bootmgr.efi is a UEFI program: the BIOS gets GRUB 2.
    {"BootmgrEfiWithGrub2ForBios", kBootmgrEfi | kGrub2, 0, 0, &bootcode::kGrub2BootImg, 432, "Using Grub 2.0 MBR\n"},
    {"Grub2AndGrub4Dos", kGrub2 | kGrldr, 0, 0, &bootcode::kGrub2BootImg, 432, "Using Grub 2.0 MBR\n"},
    {"Grub4Dos", kGrldr, 0, 0, &bootcode::kGrub4DosMbr, 423, "Using Grub4DOS MBR\n"},
    {"WinPE", kWinPE, 0, 0, &bootcode::kUsbPromptMbr, 440, "Using USB prompt MBR\n"},
    {"WinPEWithMinint", kWinPE | kMinint, 0, 0, &bootcode::kWindows7Mbr, 440, "Using Windows 7 MBR\n"},
    {"GptGetsTheProtectiveCode", kGrub2, 0, 1, &bootcode::kProtectiveMbr, 433, "Using protective MBR\n"},
};

// Each row's name becomes its test name, so a failure names the image case.
INSTANTIATE_TEST_SUITE_P(Images, MbrChoiceTest, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<Choice>& info) { return std::string(info.param.name); });

// Style 1 writes the 433-byte protective code, which ends at 0x1B1. Everything from there on, the
// entry status and type included, must stay untouched, and no bootable line may be logged.
TEST_F(MbrTest, GptIsNeitherFixedUpNorFlagged) {
  LogCapture log;
  ASSERT_TRUE(WriteMbr(&disk_, drive_.handle(), 1, 1, 0, Report(kBootmgr)));
  EXPECT_EQ(drive_.Slice(0x1B1, 512 - 0x1B1), before_.substr(0x1B1));
  EXPECT_FALSE(LogHas(log, "Set bootable USB partition"));
}

TEST_F(MbrTest, BiosTargetMarksTheFirstEntryActive) {
  LogCapture log;
  // Kind 2 keeps the type 0x07, and target 0 sets the status byte at 0x1BE to 0x80 and logs it.
  ASSERT_TRUE(WriteMbr(&disk_, drive_.handle(), 0, 2, 0, Report(kBootmgr)));
  EXPECT_EQ(At(0x1BE), 0x80);
  EXPECT_EQ(At(0x1C2), 0x07);  // NTFS: the type stays
  EXPECT_TRUE(LogHas(log, "Set bootable USB partition as 0x80\n"));
}

TEST_F(MbrTest, UefiTargetLeavesTheStatus) {
  // With target 1, the first entry keeps its 0x00 status.
  ASSERT_TRUE(WriteMbr(&disk_, drive_.handle(), 0, 2, 1, Report(kBootmgr)));
  EXPECT_EQ(At(0x1BE), 0x00);
}

// One type fix: the file system kind passed to WriteMbr, the type byte placed at 0x1C2 before the
// write, the byte expected afterwards, and the log line.
struct TypeFix {
  uint8_t kind;
  uint8_t before;
  uint8_t after;
  const char* logged;  // empty: no line about the type
};

class MbrTypeTest : public MbrTest, public ::testing::WithParamInterface<TypeFix> {};

TEST_P(MbrTypeTest, FirstEntryGetsTheLbaType) {
  const TypeFix& t = GetParam();
  // Replaces the fixture's 0x07 type before the write.
  drive_.bytes()[0x1C2] = t.before;
  LogCapture log;
  ASSERT_TRUE(WriteMbr(&disk_, drive_.handle(), 0, t.kind, 0, Report(kBootmgr)));
  EXPECT_EQ(At(0x1C2), t.after);
  // Rows without a line must log neither LBA message, as when 0x0B silently becomes 0x0C.
  if (*t.logged) {
    EXPECT_TRUE(LogHas(log, t.logged)) << LogText(log);
  } else {
    EXPECT_FALSE(LogHas(log, "FAT16 LBA")) << LogText(log);
    EXPECT_FALSE(LogHas(log, "FAT32 LBA")) << LogText(log);
  }
}

// Kind 1 always ends as 0x0C and kind 0 as 0x0E. A type that is already right is only logged,
// 0x0B, 0x04 and 0x06 change silently, and any other type changes with a warning that names it in
// two hex digits. Kinds 2 and 4 leave the type alone.
INSTANTIATE_TEST_SUITE_P(
    Types, MbrTypeTest,
    ::testing::Values(TypeFix{1, 0x0C, 0x0C, "Partition is already FAT32 LBA...\n"}, TypeFix{1, 0x0B, 0x0C, ""},
                      TypeFix{1, 0x07, 0x0C, "Warning: converting a non FAT32 partition to FAT32 LBA: FS type=0x07\n"},
                      TypeFix{0, 0x0E, 0x0E, "Partition is already FAT16 LBA...\n"}, TypeFix{0, 0x04, 0x0E, ""},
                      TypeFix{0, 0x06, 0x0E, ""},
                      TypeFix{0, 0x0C, 0x0E, "Warning: converting a non FAT16 partition to FAT16 LBA: FS type=0x0c\n"},
                      TypeFix{2, 0x07, 0x07, ""}, TypeFix{4, 0x07, 0x07, ""}));

TEST_F(MbrTest, ShortReadOfSectorZeroWritesNothing) {
  // The read of sector 0 comes back one byte short, so the writer must stop before any write and
  // set the read error code.
  drive_.shortReadBy = 1;
  LogCapture log;
  EXPECT_FALSE(WriteMbr(&disk_, drive_.handle(), 0, 1, 0, Report(kBootmgr)));
  EXPECT_TRUE(LogHas(log, "Could not read MBR\n"));
  EXPECT_EQ(ErrorStatus.load(), 0xC003001Eu);
  EXPECT_EQ(drive_.writeCount, 0u);
}

TEST_F(MbrTest, FailedWriteIsReported) {
  // When writes fail, the writer logs it and sets a different code from the one for a failed read.
  drive_.failWrites = true;
  LogCapture log;
  EXPECT_FALSE(WriteMbr(&disk_, drive_.handle(), 0, 1, 0, Report(kBootmgr)));
  EXPECT_TRUE(LogHas(log, "Could not write MBR\n"));
  EXPECT_EQ(ErrorStatus.load(), 0xC003001Du);
}

TEST_F(MbrTest, SmallSectorsAreRefused) {
  // Sectors smaller than 512 bytes are refused before anything is written.
  disk_.sectorSize = 256;
  EXPECT_FALSE(WriteMbr(&disk_, drive_.handle(), 0, 1, 0, Report(kBootmgr)));
  EXPECT_EQ(drive_.writeCount, 0u);
}

// The second stage.

std::string BuiltFile(const std::string& name) {
  // Reads a built boot code file from the directory named by the ZZ_BOOTCODE_DIR macro, to compare
  // with what the writer puts on the drive.
  return testsupport::ReadFileBytes(std::string(ZZ_BOOTCODE_DIR) + "/" + name);
}

// The core reads its configuration from the main partition: each file system gets the core with its
// reader, and one GRUB 2 cannot read gets none.
TEST_F(MbrTest, Grub2SecondStageIsTheCoreOfTheVolumesFileSystem) {
  const struct {
    uint32_t kind;
    const char* core;  // null: refused
  } cases[] = {
      {kFileSystemFat16, "core.img"},       {kFileSystemFat32, "core.img"},   {kFileSystemNtfs, "core_ntfs.img"},
      {kFileSystemExFat, "core_exfat.img"}, {kFileSystemUdf, "core_udf.img"}, {kFileSystemReFS, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    disk_.fileSystemKind = c.kind;
    // The counter is reset for each case, so the ReFS row can prove that it wrote nothing.
    drive_.writeCount = 0;
    LogCapture log;
    if (!c.core) {
      EXPECT_FALSE(WriteSbr(&disk_, drive_.handle(), false, Report(kGrub2)));
      EXPECT_TRUE(LogHas(log, "GRUB 2 cannot read a ReFS volume\n"));
      EXPECT_EQ(drive_.writeCount, 0u);
      continue;
    }
    // With both GRUB 2 and Grub4DOS reported, the GRUB 2 core is written.
    ASSERT_TRUE(WriteSbr(&disk_, drive_.handle(), false, Report(kGrub2 | kGrldr)));
    EXPECT_TRUE(LogHas(log, "Writing Grub 2.0 SBR (from embedded)\n"));
    std::string core = BuiltFile(c.core);
    ASSERT_GT(core.size(), 512u);
    // The whole core goes from sector 1 onwards, while sector 0 stays as it was.
    EXPECT_EQ(drive_.Slice(512, core.size()), core);
    EXPECT_EQ(drive_.Slice(0, 512), before_);
  }
}

TEST_F(MbrTest, Grub4DosSecondStageIsGrldrMbrFromItsSecondSector) {
  LogCapture log;
  ASSERT_TRUE(WriteSbr(&disk_, drive_.handle(), false, Report(kGrldr)));
  EXPECT_TRUE(LogHas(log, "Writing Grub4Dos SBR\n"));
  std::string grldr = BuiltFile("GRLDR.mbr");
  ASSERT_GT(grldr.size(), 512u);
  // The file's own first sector is skipped, so its bytes from 512 on land at disk offset 512.
  EXPECT_EQ(drive_.Slice(512, grldr.size() - 512), grldr.substr(512));
  EXPECT_EQ(drive_.Slice(0, 512), before_);
}

TEST_F(MbrTest, NoSecondStageWithoutGrub) {
  // With neither GRUB flavour reported, the call succeeds without a single write.
  EXPECT_TRUE(WriteSbr(&disk_, drive_.handle(), false, Report(kBootmgr | kWinPE)));
  EXPECT_EQ(drive_.writeCount, 0u);
}

TEST_F(MbrTest, NoSecondStageOverAGpt) {
  // A GPT header signature in sector 1 alone skips the write while partitionStyle still says MBR.
  // The second half blanks the signature and sets partitionStyle to 1 instead, so each sign is
  // checked on its own.
  drive_.Put(512, "EFI PART");
  EXPECT_TRUE(WriteSbr(&disk_, drive_.handle(), false, Report(kGrub2)));
  EXPECT_EQ(drive_.writeCount, 0u);
  disk_.partitionStyle = 1;
  drive_.Put(512, "        ");
  EXPECT_TRUE(WriteSbr(&disk_, drive_.handle(), false, Report(kGrldr)));
  EXPECT_EQ(drive_.writeCount, 0u);
}

TEST_F(MbrTest, OldBiosRoomIsOneTrack) {
  // 63 sectors a track leave 31744 bytes, which the core of every file system fits.
  disk_.sectorsPerTrack = 63;
  for (uint32_t kind : {kFileSystemFat32, kFileSystemNtfs, kFileSystemExFat, kFileSystemUdf}) {
    disk_.fileSystemKind = kind;
    EXPECT_TRUE(WriteSbr(&disk_, drive_.handle(), true, Report(kGrub2))) << kind;
  }
  disk_.fileSystemKind = kFileSystemNtfs;
  const size_t core = BuiltFile("core_ntfs.img").size();
  ASSERT_GT(core, 512u);
  // A track one sector longer than the stage is enough; one sector shorter is not.
  disk_.sectorsPerTrack = static_cast<uint32_t>((core + 511) / 512 + 1);
  drive_.writeCount = 0;
  EXPECT_TRUE(WriteSbr(&disk_, drive_.handle(), true, Report(kGrub2)));
  EXPECT_GT(drive_.writeCount, 0u);
  disk_.sectorsPerTrack = static_cast<uint32_t>((core + 511) / 512);
  drive_.writeCount = 0;
  LogCapture log;
  EXPECT_FALSE(WriteSbr(&disk_, drive_.handle(), true, Report(kGrub2)));
  EXPECT_TRUE(LogHas(log, "  SBR size is too large - You may need to uncheck 'Add fixes for old BIOSes'.\n"));
  EXPECT_EQ(drive_.writeCount, 0u);
  // A refusal for size logs a hint but sets no error code.
  EXPECT_EQ(ErrorStatus.load(), 0u);
}

TEST_F(MbrTest, SecondStageNeverReachesThePartition) {
  // The room also ends at the first partition. Starting it at 16 × 512 leaves only sectors 1 to
  // 15, which is 7680 bytes, and the core does not fit there.
  disk_.partitionOffset[0] = 16 * 512;  // a partition that starts early
  LogCapture log;
  EXPECT_FALSE(WriteSbr(&disk_, drive_.handle(), false, Report(kGrub2)));
  EXPECT_TRUE(LogHas(log, "SBR size is too large"));
  EXPECT_EQ(drive_.writeCount, 0u);
}

// Payloads other than the linked one: a missing entry, a too small one, one larger than a sector
// buffer (written in pieces).
class SbrPayloadTest : public MbrTest {
 protected:
  // Swaps the payload: the archive singleton is released, so its next use reads the zip set as the
  // DADA blob override.
  void Use(const std::vector<testsupport::ZipFixtureEntry>& entries) {
    zip_ = testsupport::MakeZip(entries);
    PayloadArchive::ReleaseInstance();
    platform::SetEmbeddedBlobOverride("DADA", zip_.data(), zip_.size());
  }
  // Releases the archive and clears the override, so later tests read the linked payload again.
  ~SbrPayloadTest() override {
    PayloadArchive::ReleaseInstance();
    platform::ClearEmbeddedBlobOverride("DADA");
  }
  std::string zip_;
};

TEST_F(SbrPayloadTest, LargeSecondStageIsWrittenInPieces) {
  // The file is 512 + 70000 bytes with a position-dependent pattern, so a piece written at the
  // wrong offset, or written twice, shows up in the compare.
  std::string grldr(512 + 70000, '\0');
  for (size_t i = 0; i < grldr.size(); ++i) grldr[i] = static_cast<char>(i * 31 + 7);
  Use({{"boot/grub/GRLDR.mbr", grldr}});
  ASSERT_TRUE(WriteSbr(&disk_, drive_.handle(), false, Report(kGrldr)));
  EXPECT_EQ(drive_.Slice(512, 70000), grldr.substr(512));
  // The sector after the file's end stays zero, so nothing past the file is written.
  EXPECT_EQ(drive_.Slice(512 + 70000, 512), std::string(512, '\0'));
}

TEST_F(SbrPayloadTest, MissingOrTinyEntriesFail) {
  // An entry of exactly one sector leaves nothing once its first sector is skipped, so it counts
  // as too small. The zip has no core.img either.
  Use({{"boot/grub/GRLDR.mbr", std::string(512, 'x')}});
  {
    LogCapture log;
    EXPECT_FALSE(WriteSbr(&disk_, drive_.handle(), false, Report(kGrldr)));
    EXPECT_TRUE(LogHas(log, "grldr.mbr is either not present or too small\n"));
  }
  {
    LogCapture log;
    EXPECT_FALSE(WriteSbr(&disk_, drive_.handle(), false, Report(kGrub2)));
    EXPECT_TRUE(LogHas(log, "Could not access core.img\n"));
  }
  // Neither failure writes anything or sets an error code.
  EXPECT_EQ(drive_.writeCount, 0u);
  EXPECT_EQ(ErrorStatus.load(), 0u);
}

}  // namespace
