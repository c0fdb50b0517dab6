// Drives written by the USB job boot in an emulated PC to the test image's marker on COM1: UEFI
// through OVMF with the drive as USB storage on xHCI (FAT32 directly, NTFS through the UEFI:NTFS
// partition, the loader's path in either letter case, 64-bit and 32-bit firmware), BIOS through
// SeaBIOS (GRUB 2 boot code on FAT32 and NTFS, and the NTFS boot record to BOOTMGR); a drive written
// for BIOS from an image with only a UEFI loader, through OVMF; used sticks of the other partition
// style, and sticks formatted over the whole device.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "media/pe_iso_writer.h"
#include "support/log_capture.h"
#include "support/qemu_machine.h"
#include "support/test_support.h"
#include "support/usb_job_support.h"

using namespace testsupport;

namespace {

struct BootCase {
  const char* what;
  TestIsoKind iso;
  uint8_t fileSystem;
  uint8_t style;
  uint8_t target;
  const char* marker;
  bool ia32 = false;       // 32-bit UEFI firmware
  bool underUefi = false;  // written for BIOS, started by UEFI firmware (its image has no BIOS loader)
};

// What the stick holds before the job.
enum class StickBefore {
  kZeroed,
  kUsedOtherStyle,    // a used stick of the other partition style, with files
  kWholeDeviceFat32,  // FAT32 over the whole device, no table, mounted by the system
  kWholeDeviceExfat,  // exFAT likewise
};

// Writes the case's ISO onto a 128 MiB stick as `before` leaves it and boots it to the case's marker.
void WriteAndBoot(const BootCase& c, const char16_t* label, StickBefore before) {
  LogCapture log;
  TempDir dir;
  std::string iso, tree, error;
  ASSERT_TRUE(BuildTestIso(dir.path(), c.iso, &iso, &tree, &error)) << error;
  UsbJobTarget target(dir.path(), 128ull << 20);
  ASSERT_TRUE(target.ok());
  if (before == StickBefore::kUsedOtherStyle) {
    ASSERT_TRUE(MakeUsedStick(target.image(), c.style == kPartitionStyleMbr, &error)) << error;
  } else if (before != StickBefore::kZeroed) {
    char16_t letter = 0;
    ASSERT_TRUE(MakeWholeDeviceStick(target, before == StickBefore::kWholeDeviceExfat, true, &letter, &error)) << error;
  }
  PEIsoWriterOptions options;
  options.fileSystem = c.fileSystem;
  options.partitionStyle = c.style;
  options.targetType = c.target;
  options.label = label;
  const int result = target.Run(options, iso);
  ResetPEIsoWriterSteps();
  target.Unmount();
  if (result != 0)
    for (const auto& line : log.lines()) std::fprintf(stderr, "log: %s", line.c_str());
  ASSERT_EQ(result, 0);
  std::string serial;
  EXPECT_TRUE(BootsToMarker(target.image(), c.target == kBootTargetUefi || c.underUefi, c.marker, kTcgBootBoundMs,
                            &serial, c.ia32))
      << serial;
}

}  // namespace

TEST(PEIsoWriterBoot, WrittenDrivesBootToTheMarker) {
  std::string missing;
  if (!HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
  if (!HaveQemu() || !HaveTool("qemu-system-x86_64")) GTEST_SKIP() << "needs qemu";
  const std::vector<BootCase> cases = {
      {"UEFI GPT FAT32", TestIsoKind::EfiGrub, kFileSystemFat32, kPartitionStyleGpt, kBootTargetUefi, kUsbJobMarker},
      {"UEFI MBR NTFS through UEFI:NTFS", TestIsoKind::EfiGrub, kFileSystemNtfs, kPartitionStyleMbr, kBootTargetUefi,
       kUsbJobMarker},
      // Windows ISOs spell the loader "efi/boot/bootx64.efi"; through ntfs-3g that name is case-sensitive.
      {"UEFI GPT NTFS, lowercase efi/boot/bootx64.efi", TestIsoKind::EfiGrubLowercase, kFileSystemNtfs,
       kPartitionStyleGpt, kBootTargetUefi, kUsbJobMarker},
      {"UEFI MBR NTFS, lowercase efi/boot/bootx64.efi", TestIsoKind::EfiGrubLowercase, kFileSystemNtfs,
       kPartitionStyleMbr, kBootTargetUefi, kUsbJobMarker},
      {"UEFI 32-bit MBR NTFS, lowercase efi/boot/bootia32.efi", TestIsoKind::EfiGrubIa32Lowercase, kFileSystemNtfs,
       kPartitionStyleMbr, kBootTargetUefi, kUsbJobMarker, true},
      {"BIOS MBR FAT32 GRUB 2", TestIsoKind::BiosGrub, kFileSystemFat32, kPartitionStyleMbr, kBootTargetBios,
       kUsbJobMarker},
      {"BIOS MBR NTFS GRUB 2", TestIsoKind::BiosGrub, kFileSystemNtfs, kPartitionStyleMbr, kBootTargetBios,
       kUsbJobMarker},
      {"BIOS MBR NTFS BOOTMGR", TestIsoKind::Bootmgr, kFileSystemNtfs, kPartitionStyleMbr, kBootTargetBios,
       "ZZLOADER BOOTMGR DL=80 SECTORS=0258 OK"},
      // The drive the job says starts under UEFI only does.
      {"isolinux with a UEFI loader written for BIOS on MBR FAT32, under UEFI", TestIsoKind::IsolinuxWithUefi,
       kFileSystemFat32, kPartitionStyleMbr, kBootTargetBios, kUsbJobMarker, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ia32 && !HaveIa32Uefi()) {
      std::fprintf(stderr, "skipped without ovmf-ia32 and grub-efi-ia32-bin: %s\n", c.what);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(WriteAndBoot(c, u"\u6f9c\u5cb3\u88c5\u673a", StickBefore::kZeroed));  // the default label
  }
}

// Used sticks of the other partition style, with files, written and booted: for BIOS on MBR over an
// old GPT (GRUB 2's core must follow sector 0), for UEFI on GPT over an old MBR.
TEST(PEIsoWriterBoot, UsedSticksBootToTheMarker) {
  std::string missing;
  if (!HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
  if (!HaveQemu() || !HaveTool("qemu-system-x86_64")) GTEST_SKIP() << "needs qemu";
  const std::vector<BootCase> cases = {
      {"BIOS MBR FAT32 GRUB 2 on an ex-GPT stick", TestIsoKind::BiosGrub, kFileSystemFat32, kPartitionStyleMbr,
       kBootTargetBios, kUsbJobMarker},
      {"BIOS MBR NTFS GRUB 2 on an ex-GPT stick", TestIsoKind::BiosGrub, kFileSystemNtfs, kPartitionStyleMbr,
       kBootTargetBios, kUsbJobMarker},
      {"UEFI GPT FAT32 on an ex-MBR stick", TestIsoKind::EfiGrub, kFileSystemFat32, kPartitionStyleGpt, kBootTargetUefi,
       kUsbJobMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(WriteAndBoot(c, u"ZZPE", StickBefore::kUsedOtherStyle));
  }
}

// Sticks formatted over the whole device without a table, mounted by the system when the job starts:
// written for BIOS and booted by SeaBIOS, written for UEFI and booted by OVMF.
TEST(PEIsoWriterBoot, SticksFormattedOverTheWholeDeviceBootToTheMarker) {
  std::string missing;
  if (!HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
  if (!HaveQemu() || !HaveTool("qemu-system-x86_64")) GTEST_SKIP() << "needs qemu";
  const struct {
    BootCase c;
    StickBefore before;
  } cases[] = {
      {{"BIOS MBR FAT32 GRUB 2 on a whole-device FAT32 stick", TestIsoKind::BiosGrub, kFileSystemFat32,
        kPartitionStyleMbr, kBootTargetBios, kUsbJobMarker},
       StickBefore::kWholeDeviceFat32},
      {{"BIOS MBR NTFS GRUB 2 on a whole-device exFAT stick", TestIsoKind::BiosGrub, kFileSystemNtfs,
        kPartitionStyleMbr, kBootTargetBios, kUsbJobMarker},
       StickBefore::kWholeDeviceExfat},
      {{"UEFI GPT FAT32 on a whole-device exFAT stick", TestIsoKind::EfiGrub, kFileSystemFat32, kPartitionStyleGpt,
        kBootTargetUefi, kUsbJobMarker},
       StickBefore::kWholeDeviceExfat},
  };
  for (const auto& [c, before] : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(WriteAndBoot(c, u"ZZPE", before));
  }
}

// A PE ISO shaped like the ones users bring (the lowercase EFI loader, a 300 MiB system image,
// localised and CJK names, a long Rock Ridge name) written with the default CJK label on the three
// layouts UEFI sticks use, booted by OVMF, and read back file by file against the ISO's tree.
TEST(PEIsoWriterBoot, RealisticPeIsoWithTheDefaultLabel) {
  std::string missing;
  if (!HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
  if (!HaveQemu() || !HaveTool("qemu-system-x86_64")) GTEST_SKIP() << "needs qemu";
  TempDir isoDir;
  std::string iso, tree, error;
  ASSERT_TRUE(BuildTestIso(isoDir.path(), TestIsoKind::RealisticPe, &iso, &tree, &error)) << error;
  const struct {
    const char* what;
    uint8_t fileSystem;
    uint8_t style;
  } cases[] = {
      {"GPT FAT32", kFileSystemFat32, kPartitionStyleGpt},
      {"GPT NTFS", kFileSystemNtfs, kPartitionStyleGpt},
      {"MBR NTFS", kFileSystemNtfs, kPartitionStyleMbr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    TempDir dir;
    UsbJobTarget target(dir.path(), 512ull << 20);
    ASSERT_TRUE(target.ok());
    PEIsoWriterOptions options;
    options.fileSystem = c.fileSystem;
    options.partitionStyle = c.style;
    options.targetType = kBootTargetUefi;
    options.label = u"\u6f9c\u5cb3\u88c5\u673a";
    const int result = target.Run(options, iso);
    ResetPEIsoWriterSteps();
    if (result != 0)
      for (const auto& line : log.lines()) std::fprintf(stderr, "log: %s", line.c_str());
    ASSERT_EQ(result, 0);
    target.Unmount();
    // Every file, name and byte of the ISO is on the stick: FAT read back by mtools, NTFS by ntfs-3g.
    DumpedPartition main;
    uint32_t sectorSize = 512;
    ASSERT_TRUE(target.MainPartition(&main, &sectorSize));
    const std::string copy = dir.path() + "/copy";
    {
      LoopDevice part(target.image(), main.start * sectorSize, main.size * sectorSize);
      ASSERT_TRUE(part.ok());
      std::filesystem::create_directories(copy);
      std::string read = c.fileSystem == kFileSystemNtfs ? "ntfs-3g -o ro " + part.device() + " " + ShellQuote(copy)
                                                         : "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                                                               part.device() + " ::/ " + ShellQuote(copy);
      CommandResult r = testsupport::Run(read);
      ASSERT_EQ(r.exitCode, 0) << r.output;
      std::error_code ec;
      EXPECT_EQ(std::filesystem::file_size(copy + "/sources/boot.wim", ec), 300ull << 20) << "the stick reads back";
      CommandResult diff = testsupport::Run("diff -r -x GRLDR " + ShellQuote(tree) + " " + ShellQuote(copy));
      EXPECT_EQ(diff.exitCode, 0) << diff.output.substr(0, 2000);
      if (c.fileSystem == kFileSystemNtfs) testsupport::Run("umount " + ShellQuote(copy));
      testsupport::Run("rm -rf " + ShellQuote(copy));
    }
    std::string serial;
    EXPECT_TRUE(BootsToMarker(target.image(), true, kUsbJobMarker, kTcgBootBoundMs, &serial)) << serial;
  }
}
