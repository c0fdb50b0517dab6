// bootsect: writes boot code for a Windows loader: "/nt52|/nt60 X: [/mbr]". The volume X: gets the
// project's own partition boot record that loads NTLDR (/nt52, FAT32) or BOOTMGR (/nt60, FAT32 and
// NTFS); with /mbr the disk that holds it gets the project's MBR code that starts the active
// partition. Only code bytes change: parameter blocks, the disk signature and the partition table
// stay. Exit code 0 on success, 1 on any failure (message on stderr).
#include <cstdio>
#include <cstring>
#include <string>

#include "base/wide_string.h"
#include "disk/boot_records.h"
#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "disk/mbr_writer.h"
#include "disk/sector_io.h"
#include "platform/naming_snapshot.h"

namespace {

bool Is(const char* arg, const char* option) { return strcasecmp(arg, option) == 0; }

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// The FAT32 parameter block names its kind at 0x52.
bool IsFat32(SectorIoContext* context) {
  char kind[8];
  return ReadPartitionBytes(context, 0x52, kind, 8) && std::memcmp(kind, "FAT32   ", 8) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::LoadNamingSnapshot();
  bool nt60 = false, mode = false, mbr = false;
  std::string volume;
  for (int i = 1; i < argc; ++i) {
    if (Is(argv[i], "/nt52") || Is(argv[i], "/nt60")) {
      if (mode) return Fail("Only one of /nt52 and /nt60 may be given.");
      mode = true;
      nt60 = Is(argv[i], "/nt60");
    } else if (Is(argv[i], "/mbr")) {
      mbr = true;
    } else if (volume.empty() && std::strlen(argv[i]) == 2 && argv[i][1] == ':') {
      volume = argv[i];
    } else {
      return Fail("The parameter is incorrect.");
    }
  }
  if (!mode || volume.empty()) return Fail("Usage: bootsect /nt52|/nt60 X: [/mbr]");

  const char16_t path[] = {u'\\', u'\\', u'.', u'\\', static_cast<char16_t>(volume[0]), u':', 0};
  StorageDeviceNumber number;
  if (!GetVolumeDriveNumber(path, &number) || number.partitionNumber == 0)
    return Fail("The volume " + volume + " is not a partition of a disk.");
  Disk disk(number.deviceNumber);
  // The boot record goes through the volume's own device, which its mounted file system shares: a
  // driver that writes back what it read of those sectors then writes back ours.
  DriveHandle volumeDrive = OpenDriveHandle(path, false, true, true);
  if (!platform::IsValidDrive(volumeDrive)) return Fail("The volume " + volume + " cannot be opened.");
  disk.sectorSize = 512;
  SectorIoContext context{volumeDrive, 0, &disk};
  bool ok;
  if (IsNtfsPbr(&context)) {
    ok = nt60 ? WriteNtfsBootmgrPbr(&context) : false;
    if (!nt60) std::fprintf(stderr, "NTLDR boot code is written to FAT32 volumes only.\n");
  } else if (IsFat32(&context)) {
    ok = nt60 ? WriteFat32BootmgrPbr(&context) : WriteFat32NtldrPbr(&context);
    ok = ok && WriteFat32DriveNumber(&context);
  } else {
    std::fprintf(stderr, "The file system of %s has no boot code here.\n", volume.c_str());
    ok = false;
  }
  platform::CloseDrive(volumeDrive);
  if (ok && mbr) {
    DriveHandle drive = OpenPhysicalDriveHandle(number.deviceNumber, false, true, true);
    SectorIoContext whole{drive, 0, &disk};
    ok = platform::IsValidDrive(drive) && WriteWindows7Mbr(&whole);
    if (platform::IsValidDrive(drive)) platform::CloseDrive(drive);
  }
  if (!ok) return Fail("Could not write the boot code for " + volume + ".");
  std::printf("Successfully updated %s boot code.\n", nt60 ? "BOOTMGR" : "NTLDR");
  return 0;
}
