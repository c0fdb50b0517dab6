#pragma once
// The USB job's test bench: PE ISOs built with xorriso, a loop-backed image file as the target
// drive, the job run end to end, and the written drive checked and booted.
#include <cstdint>
#include <string>
#include <vector>

#include "media/pe_iso_writer.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

namespace testsupport {

enum class TestIsoKind {
  EfiGrub,               // \EFI\BOOT\BOOTX64.EFI, a GRUB EFI image that prints the marker and halts, and GRUB 2
                         // for BIOS as BiosGrub has it (as hybrid PE images carry both)
  EfiGrubLocalised,      // as EfiGrub, with RealisticPe's localised and CJK names (not its large files)
  EfiGrubLowercase,      // as EfiGrub, with the loader at efi/boot/bootx64.efi as Windows ISOs spell it
  EfiGrubIa32Lowercase,  // only a 32-bit loader, at efi/boot/bootia32.efi
  BiosGrub,              // GRUB 2 modules and grub.cfg below \boot\grub for the GRUB 2 boot code
  Plain,                 // data files only: no loader at all
  Grub4Dos,              // GRLDR (the stand-in loader) at the root
  Bootmgr,               // BOOTMGR (a stand-in loader) for the Windows boot records
  // A Linux live image's shape: isolinux boots it under BIOS from CD (a hybrid image with isolinux's
  // MBR), and it carries no loader the job's BIOS or UEFI boot code starts.
  Isolinux,
  // The same isolinux hybrid with a UEFI loader beside it (\EFI\BOOT\BOOTX64.EFI, or only
  // efi/boot/bootia32.efi): it starts from a stick under UEFI only.
  IsolinuxWithUefi,
  IsolinuxWithUefiIa32,
  // GRUB 2 for BIOS as BiosGrub has it, and its only UEFI loader in a FAT image appended to the ISO
  // as a partition (-append_partition), outside the ISO's tree.
  EfiInAppendedPartition,
  // Shaped like a real PE ISO: the lowercase EFI loader, "sources/boot.wim" of 300 MiB, localised and
  // CJK folder and file names, a long Rock Ridge name, upper-case Windows names at the root.
  RealisticPe,
};

// Marker that the GRUB images print on the serial port.
inline constexpr const char* kUsbJobMarker = "ZZ-USBJOB-BOOTED";

// Builds the ISO in `dir`/<name>.iso from a tree in `dir`/<name>.tree (kept for diff -r). Every kind
// carries the same data files besides its loader. False with `error` set when a tool failed.
bool BuildTestIso(const std::string& dir, TestIsoKind kind, std::string* isoPath, std::string* treePath,
                  std::string* error);

// Makes the image a used stick of the other style than the job is to write: a GPT with an ESP
// (FAT) and an NTFS partition, or an MBR with a FAT and an NTFS partition, each volume holding a
// few files. False with `error` set when a tool failed.
bool MakeUsedStick(const std::string& image, bool gpt, std::string* error);

// Formats the whole target device with one file system and no partition table, as some systems and
// cameras format sticks: FAT32 by "mkfs.fat -F 32 -I" on the device, or exFAT by mkfs.exfat. With
// `mount` the system mounts it at a free letter, as it mounts a stick it finds, and a file is put on
// it; the letter then, else 0. False with `error` set when a tool failed.
class UsbJobTarget;
bool MakeWholeDeviceStick(UsbJobTarget& target, bool exfat, bool mount, char16_t* letter, std::string* error);

// Mounts a volume as the system mounts a stick it finds, at the last free letter; that letter, or 0
// with the last error set.
char16_t MountAtLastFreeLetter(const char16_t* volumeName);

// Whether the outside tools the bench needs are present (and we run as root).
bool HaveUsbJobTools(std::string* missing);

// A target drive: a sparse image behind a loop device (of `sectorSize`-byte logical sectors, 0 the
// default 512), and the Disk record the job is given.
class UsbJobTarget {
 public:
  UsbJobTarget(const std::string& dir, uint64_t size, uint32_t sectorSize = 0);
  ~UsbJobTarget();
  UsbJobTarget(const UsbJobTarget&) = delete;
  UsbJobTarget& operator=(const UsbJobTarget&) = delete;
  bool ok() const { return disk_ != nullptr; }
  Disk* disk() { return disk_; }
  const std::string& image() const { return image_; }
  const std::string& device() const { return loop_.device(); }

  // Starts the job through PEIsoWriter::Start and waits for its end; the result given to Finish,
  // or 0x7FFFFFFF when it did not finish in time.
  int Run(PEIsoWriterOptions options, const std::string& isoHostPath, const std::u16string& systemImage = u"");
  // Host folder where the job mounted the new volume (empty when it did not).
  std::string MountFolder() const;
  // Unmounts the job's volume and frees its letter.
  void Unmount();
  // The main partition as "sfdisk -d" shows it, and a loop device over just that partition.
  bool MainPartition(DumpedPartition* out, uint32_t* sectorSize);

 private:
  std::string image_;
  LoopDevice loop_;
  Disk* disk_ = nullptr;
};

// Expects the volume the job mounted on `target` to hold the ISO's `tree` (the FAT label FUSE lists
// as a file "ZZPE" apart), then unmounts it. Call through ASSERT_NO_FATAL_FAILURE: it stops the case
// where the job mounted nothing.
void ExpectStickHoldsTree(UsbJobTarget& target, const std::string& tree);

// Boots the image as a USB stick and waits for the marker on COM1: UEFI through OVMF on an xHCI
// controller (32-bit OVMF when ia32), BIOS through SeaBIOS. `log` receives what COM1 showed.
bool BootsToMarker(const std::string& image, bool uefi, const std::string& marker, int timeoutMs, std::string* log,
                   bool ia32 = false);
// Whether 32-bit UEFI firmware and a 32-bit GRUB are here to boot with.
bool HaveIa32Uefi();

}  // namespace testsupport
