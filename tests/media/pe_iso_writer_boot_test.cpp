// Drives written by the USB job boot in an emulated PC to the test image's marker on COM1: UEFI
// through OVMF with the drive as USB storage on xHCI (FAT32 directly, NTFS through the UEFI:NTFS
// partition, the loader's path in either letter case, 64-bit and 32-bit firmware), BIOS through
// SeaBIOS (GRUB 2 boot code, and the NTFS boot record to BOOTMGR).
#include <gtest/gtest.h>

#include <cstdio>

#include "media/pe_iso_writer.h"
#include "support/log_capture.h"
#include "support/qemu_machine.h"
#include "support/test_support.h"
#include "support/usb_job_support.h"

using namespace testsupport;

namespace {

constexpr int kBootTimeoutMs = 120000;

struct BootCase {
  const char* what;
  TestIsoKind iso;
  uint8_t fileSystem;
  uint8_t style;
  uint8_t target;
  const char* marker;
  bool ia32 = false;  // 32-bit UEFI firmware
};

}  // namespace

TEST(PEIsoWriterBoot, WrittenDrivesBootToTheMarker) {
  std::string missing;
  if (!HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
  if (!HaveQemu() || !HaveTool("qemu-system-x86_64")) GTEST_SKIP() << "needs qemu";
  const std::vector<BootCase> cases = {
      {"UEFI GPT FAT32", TestIsoKind::EfiGrub, kFileSystemFat32, kStyleGpt, kBootTargetUefi, kUsbJobMarker},
      {"UEFI MBR NTFS through UEFI:NTFS", TestIsoKind::EfiGrub, kFileSystemNtfs, kStyleMbr, kBootTargetUefi,
       kUsbJobMarker},
      // Windows ISOs spell the loader "efi/boot/bootx64.efi"; through ntfs-3g that name is case-sensitive.
      {"UEFI GPT NTFS, lowercase efi/boot/bootx64.efi", TestIsoKind::EfiGrubLowercase, kFileSystemNtfs, kStyleGpt,
       kBootTargetUefi, kUsbJobMarker},
      {"UEFI MBR NTFS, lowercase efi/boot/bootx64.efi", TestIsoKind::EfiGrubLowercase, kFileSystemNtfs, kStyleMbr,
       kBootTargetUefi, kUsbJobMarker},
      {"UEFI 32-bit MBR NTFS, lowercase efi/boot/bootia32.efi", TestIsoKind::EfiGrubIa32Lowercase, kFileSystemNtfs,
       kStyleMbr, kBootTargetUefi, kUsbJobMarker, true},
      {"BIOS MBR FAT32 GRUB 2", TestIsoKind::BiosGrub, kFileSystemFat32, kStyleMbr, kBootTargetBios, kUsbJobMarker},
      {"BIOS MBR NTFS BOOTMGR", TestIsoKind::Bootmgr, kFileSystemNtfs, kStyleMbr, kBootTargetBios,
       "ZZLOADER BOOTMGR DL=80 SECTORS=0258 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ia32 && !HaveIa32Uefi()) {
      std::fprintf(stderr, "skipped without ovmf-ia32 and grub-efi-ia32-bin: %s\n", c.what);
      continue;
    }
    LogCapture log;
    TempDir dir;
    std::string iso, tree, error;
    ASSERT_TRUE(BuildTestIso(dir.path(), c.iso, &iso, &tree, &error)) << error;
    UsbJobTarget target(dir.path(), 128ull << 20);
    ASSERT_TRUE(target.ok());
    PEIsoWriterOptions options;
    options.fileSystem = c.fileSystem;
    options.partitionStyle = c.style;
    options.targetType = c.target;
    options.label = u"\u6f9c\u5cb3\u88c5\u673a";  // the default label
    const int result = target.Run(options, iso);
    ResetPEIsoWriterSteps();
    target.Unmount();
    if (result != 0)
      for (const auto& line : log.lines()) std::fprintf(stderr, "log: %s", line.c_str());
    ASSERT_EQ(result, 0);
    std::string serial;
    EXPECT_TRUE(BootsToMarker(target.image(), c.target == kBootTargetUefi, c.marker, kBootTimeoutMs, &serial, c.ia32))
        << serial;
  }
}
