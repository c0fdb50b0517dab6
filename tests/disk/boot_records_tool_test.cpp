// Partition boot records on volumes made by Debian's formatters: the code regions hold the record,
// every other byte of the boot area is as the formatter left it, and the checkers stay content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error_status.h"
#include "disk/boot_code_images.h"
#include "disk/boot_records.h"
#include "disk/disk_model.h"
#include "media/image_report.h"
#include "platform/drive_device.h"
#include "support/boot_volume_support.h"
#include "support/test_support.h"

namespace {

using testsupport::BootDiskPlan;
using testsupport::TestFs;

// Forty 512-byte sectors (20480 bytes) from the partition start are compared. The farthest code
// byte is 6*512 + 0x1800 + 512 = 9728, so every code region and every untouched byte around it
// falls inside this area.
constexpr size_t kBootArea = 40 * 512;

// One formatter case. `regions` are (offset, length) pairs counted from each base in `copies`, and
// `code` gives the expected bytes at those same offsets.
struct Volume {
  const char* name;
  TestFs fs;
  bool bootmgr;
  uint16_t winPeBits;
  const BootCodeImage* code;
  std::vector<BootCodeRegion> regions;
  std::vector<size_t> copies;  // byte offsets of the record's copies
};

class FormattedVolumeTest : public ::testing::TestWithParam<Volume> {};

// The image is formatted and its boot area saved. The record is then written through a sector
// context based at the partition start. Region bytes must match the code image, every other byte
// must be unchanged, and the disk checker must still accept the volume.
TEST_P(FormattedVolumeTest, OnlyCodeBytesChange) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root for loop devices";
  const Volume& v = GetParam();
  testsupport::TempDir dir;
  const std::string image = dir / "disk.img";
  BootDiskPlan plan;
  plan.fs = v.fs;
  plan.sizeMiB = v.fs == TestFs::Fat16 ? 64 : 128;
  std::string output;
  ASSERT_TRUE(testsupport::MakeBootDisk(image, plan, &output)) << output;
  const std::string before = testsupport::ReadFileBytes(image).substr(plan.partitionStart, kBootArea);

  platform::DriveHandle h = platform::OpenDrive(image, true, true);
  ASSERT_TRUE(platform::IsValidDrive(h));
  Disk disk{63};
  disk.sectorSize = 512;
  // The kind is 0 for FAT16, 1 for FAT32 and 2 otherwise (NTFS here).
  disk.fileSystemKind = v.fs == TestFs::Fat16 ? 0 : v.fs == TestFs::Fat32 ? 1 : 2;
  ImageReport report(u"");
  report.hasBootmgr = v.bootmgr;
  report.winPeBits = v.winPeBits;
  SectorIoContext context{h, plan.partitionStart, &disk};
  // Cleared first, so the check after the write sees only errors raised by this write.
  ErrorStatus = 0;
  const BootImageFacts facts = report.BootFacts();
  EXPECT_TRUE(WritePartitionBootRecord(&disk, &context, &facts));
  platform::CloseDrive(h);
  EXPECT_EQ(ErrorStatus.load(), 0u);

  const std::string after = testsupport::ReadFileBytes(image).substr(plan.partitionStart, kBootArea);
  // Each flag marks a byte covered by some region in some copy. For Fat32Dos, region {0x400, 512}
  // in the copy at 3072 marks bytes 4096 to 4607.
  std::vector<bool> code(kBootArea, false);
  for (size_t base : v.copies) {
    for (const BootCodeRegion& r : v.regions) {
      for (size_t i = 0; i < r.length; ++i) {
        code[base + r.offset + i] = true;
        // The expected byte is taken at the region offset without the copy base, so both copies
        // must hold identical code.
        ASSERT_EQ(static_cast<uint8_t>(after[base + r.offset + i]), v.code->bytes[r.offset + i]);
      }
    }
  }
  // Any unmarked byte that differs fails the test.
  for (size_t i = 0; i < kBootArea; ++i) {
    if (!code[i]) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " changed";
    }
  }
  for (size_t base : v.copies) {
    // The drive-number field sits at 0x40 in the FAT32 record and at 0x24 in the FAT16 and NTFS
    // ones. It must read 0x80, the BIOS number of the first hard disk.
    size_t drive = base + (v.fs == TestFs::Fat32 ? 0x40 : 0x24);
    EXPECT_EQ(static_cast<uint8_t>(after[drive]), 0x80);
  }
  EXPECT_TRUE(testsupport::CheckBootDisk(image, plan, &output)) << output;
}

// The case name becomes the test-name suffix. The FAT32 records with NTLDR or BOOTMGR code carry
// one more 512-byte region, at 0x1800.
INSTANTIATE_TEST_SUITE_P(
    Formatters, FormattedVolumeTest,
    ::testing::Values(
        Volume{"Fat16", TestFs::Fat16, false, 0, &bootcode::kFat16DosPbr, {{0x000, 11}, {0x03E, 450}}, {0}},
        Volume{"Fat32Dos",
               TestFs::Fat32,
               false,
               0,
               &bootcode::kFat32DosPbr,
               {{0x000, 11}, {0x05A, 422}, {0x400, 512}},
               {0, 6 * 512}},
        Volume{"Fat32Ntldr",
               TestFs::Fat32,
               false,
               0x7,
               &bootcode::kFat32NtldrPbr,
               {{0x000, 11}, {0x05A, 422}, {0x400, 512}, {0x1800, 512}},
               {0, 6 * 512}},
        Volume{"Fat32Bootmgr",
               TestFs::Fat32,
               true,
               0,
               &bootcode::kFat32BootmgrPbr,
               {{0x000, 11}, {0x05A, 422}, {0x400, 512}, {0x1800, 512}},
               {0, 6 * 512}},
        Volume{"Ntfs", TestFs::Ntfs, true, 0, &bootcode::kNtfsBootmgrPbr, {{0x000, 11}, {0x054, 4052}}, {0}}),
    [](const ::testing::TestParamInfo<Volume>& info) { return std::string(info.param.name); });

}  // namespace
