/*
 * Puts loader code into the boot record of a freshly formatted volume. WritePartitionBootRecord
 * picks the FAT16, FAT32 or NTFS path from the file system's traits row. Each path reads the boot
 * sector, checks its type string and that volume and device both use 512-byte sectors, then copies
 * fixed byte ranges of a build-time image through WriteRegions; the FAT paths also set the drive
 * number byte. The FAT32 and NTFS paths reach the volume's backup boot sector by moving the
 * context's partitionOffset for the write and putting it back afterwards. A failed FAT16, NTFS or
 * unsupported case sets ErrorStatus and the platform's last error to one status, while FAT32
 * failures are only logged.
 */
#include "disk/boot_records.h"

#include <cstdint>
#include <cstring>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "disk/boot_code_images.h"
#include "disk/disk_kinds.h"
#include "disk/disk_model.h"
#include "platform/last_error.h"

namespace {

// Jump and OEM name, then the code of each sector the record uses; never the parameter block, the
// label or the FSInfo sector.
constexpr BootCodeRegion kFat16Regions[] = {{0x000, 11}, {0x03E, 450}};
// Sector 0 from 0x5A to its end (90 + 422 = 512) and all of sector 2 (0x400 / 512 = 2); the
// Windows list adds sector 12 (0x1800 / 512 = 12), which is why WriteFat32Record checks sectors 0,
// 2 and, for those writers, 12.
constexpr BootCodeRegion kFat32DosRegions[] = {{0x000, 11}, {0x05A, 422}, {0x400, 512}};
constexpr BootCodeRegion kFat32WindowsRegions[] = {{0x000, 11}, {0x05A, 422}, {0x400, 512}, {0x1800, 512}};
// 0x54 + 4052 = 0x1028, so the NTFS record covers the image up to byte 0x1027; the backup list
// stops at the end of the first sector (0x54 + 428 = 512).
constexpr BootCodeRegion kNtfsRegions[] = {{0x000, 11}, {0x054, 4052}};
constexpr BootCodeRegion kNtfsBackupRegions[] = {{0x000, 11}, {0x054, 428}};

// Both the size the checks demand and the step that turns the FAT32 backup sector number and the
// NTFS sector count into byte offsets.
constexpr uint32_t kRecordSectorSize = 512;

// Each region is checked against the image's size before its bytes go to the same offset of the
// volume; the first region out of range or failing to write returns false and leaves the earlier
// regions on disk. Each write gets its own buffer from AllocSectorBuffer.
bool WriteRegions(SectorIoContext* context, const BootCodeImage& image, const BootCodeRegion* regions, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const BootCodeRegion& r = regions[i];
    if (r.offset + r.length > image.size) return false;
    if (!WritePartitionBytes(context, r.offset, image.bytes + r.offset, r.length, AllocSectorBuffer())) {
      return false;
    }
  }
  return true;
}

// Takes the count from the array's type, so a region table and its length cannot drift apart.
template <size_t N>
bool WriteRegions(SectorIoContext* context, const BootCodeImage& image, const BootCodeRegion (&regions)[N]) {
  return WriteRegions(context, image, regions, N);
}

// Writes the single byte 0x80 at `offset` of the volume; the offsets the callers pass lie inside
// the parameter block, which the region tables skip.
bool WriteDriveNumber(SectorIoContext* context, uint32_t offset) {
  const uint8_t drive = 0x80;
  return WritePartitionBytes(context, offset, &drive, 1, AllocSectorBuffer());
}

// Little-endian 16-bit read: the bytes 00 02 give 0x0200 = 512.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Sets both the program's ErrorStatus and the platform's last error to the same status.
void Fail(uint32_t status) {
  ErrorStatus = status;
  platform::SetLastError(status);
}

// The records' code reads 512-byte sectors and takes the parameter block's sector size as that.
bool HasRecordSectorSize(SectorIoContext* context, const uint8_t* bootSector) {
  // The volume's value is the parameter block's bytes-per-sector at 0x0B; the device's is the
  // disk's sectorSize, or 512 when there is no disk or it reports 0. Both must be 512, so a
  // 4096-byte device is refused even when the volume claims 512.
  uint32_t bps = Le16(bootSector + 0x0B);
  uint32_t device = (context->disk && context->disk->sectorSize) ? context->disk->sectorSize : 512;
  if (bps == kRecordSectorSize && device == kRecordSectorSize) return true;
  DebugLog("Boot record needs 512-byte sectors (volume %u, device %u) - aborting\n", bps, device);
  return false;
}

bool WriteFat16Record(SectorIoContext* context) {
  uint8_t sector[512];
  // The type string "FAT16   " at 0x36 of sector 0 identifies the boot sector; a failed read is
  // reported the same way as a wrong type.
  if (!ReadPartitionBytes(context, 0, sector, sizeof sector) || std::memcmp(sector + 0x36, "FAT16   ", 8) != 0) {
    DebugLog("New volume does not have a FAT16 boot sector - aborting\n");
    return false;
  }
  DebugLog("Confirmed new volume has a FAT16 boot sector\n");
  if (!HasRecordSectorSize(context, sector)) return false;
  // The drive number goes in after the code, and `&&` stops before it when the code write fails.
  return WriteFat16DosPbr(context) && WriteFat16DriveNumber(context);
}

using RecordWriter = bool (*)(SectorIoContext*);

// One copy of the FAT32 record (the boot sector at the context's partition offset).
bool WriteFat32Copy(SectorIoContext* context, RecordWriter writer, const char* which) {
  // Reads the type at 0x52 of whichever copy the context points at, so the backup copy is checked
  // on its own before anything is written to it.
  char type[8];
  if (!ReadPartitionBytes(context, 0x52, type, sizeof type) || std::memcmp(type, "FAT32   ", 8) != 0) {
    DebugLog("New volume does not have a %s FAT32 boot sector - aborting\n", which);
    return false;
  }
  DebugLog("Confirmed new volume has a %s FAT32 boot sector\n", which);
  DebugLog("Setting %s FAT32 boot sector for boot...\n", which);
  return writer(context) && WriteFat32DriveNumber(context);
}

bool WriteFat32Record(SectorIoContext* context, const BootImageFacts* image) {
  uint8_t sector[512];
  if (!ReadPartitionBytes(context, 0, sector, sizeof sector) || std::memcmp(sector + 0x52, "FAT32   ", 8) != 0) {
    DebugLog("New volume does not have a %s FAT32 boot sector - aborting\n", "primary");
    return false;
  }
  if (!HasRecordSectorSize(context, sector)) return false;
  // A null image, or one with neither flag, gets the MS-DOS record; hasBootmgr wins over isWinPE
  // when both are set.
  RecordWriter writer = WriteFat32DosPbr;
  if (image && image->hasBootmgr) {
    writer = WriteFat32BootmgrPbr;
  } else if (image && image->isWinPE) {
    writer = WriteFat32NtldrPbr;
  }
  // The code sectors (0, 2, and 12 for the Windows kinds) of the record and of its backup copy must
  // lie in the reserved area, apart from each other and clear of both FSInfo sectors.
  const bool windowsKind = writer != WriteFat32DosPbr;
  // Parameter block fields: reserved sector count at 0x0E, FSInfo sector at 0x30, backup boot
  // sector at 0x32; a backup of 0xFFFF counts as none (0).
  const uint32_t reserved = Le16(sector + 0x0E);
  const uint32_t fsInfo = Le16(sector + 0x30);
  uint32_t backup = Le16(sector + 0x32);
  if (backup == 0xFFFF) backup = 0;
  // Collects the sectors about to be written, at most six (three per copy). With backup 0 the
  // second pass adds nothing, because its base 0 meets the break once the first pass has filled
  // `n`.
  uint32_t written[6];
  size_t n = 0;
  for (uint32_t base : {0u, backup}) {
    if (base == 0 && n) break;
    for (uint32_t s : {0u, 2u, 12u}) {
      if (s == 12 && !windowsKind) continue;
      written[n++] = base + s;
    }
  }
  bool fits = true;
  for (size_t i = 0; i < n; ++i) {
    // Example: reserved 32, FSInfo 1, backup 6 and a Windows writer give 0, 2, 12, 6, 8, 18, all
    // below 32, none equal to 1 or 7 (the backup's FSInfo) and all different, so they fit. A
    // backup of 2 would repeat sector 2, and reserved 8 would leave sector 12 outside; either
    // refuses the write.
    if (written[i] >= reserved || written[i] == fsInfo || (backup && written[i] == backup + 1)) fits = false;
    for (size_t j = 0; j < i; ++j) fits = fits && written[i] != written[j];
  }
  if (!fits) {
    DebugLog("FAT32 reserved sectors (%u, FSInfo %u, backup %u) leave no room for the boot code - aborting\n", reserved,
             fsInfo, backup);
    return false;
  }
  // The primary copy goes first; when it fails the backup is not touched.
  if (!WriteFat32Copy(context, writer, "primary")) return false;
  if (!backup) return true;
  const uint64_t start = context->partitionOffset;
  // The backup begins `backup` sectors into the volume, e.g. 6 * 512 = 3072 bytes past the
  // primary; the offset is restored whatever the outcome.
  context->partitionOffset = start + uint64_t{backup} * kRecordSectorSize;
  bool ok = WriteFat32Copy(context, writer, "secondary");
  context->partitionOffset = start;
  return ok;
}

bool WriteNtfsRecord(SectorIoContext* context) {
  uint8_t sector[512];
  // The OEM name is checked first, then the whole first sector is read for its size fields.
  if (!IsNtfsPbr(context) || !ReadPartitionBytes(context, 0, sector, sizeof sector)) {
    DebugLog("New volume does not have an NTFS boot sector - aborting\n");
    return false;
  }
  DebugLog("Confirmed new volume has an NTFS boot sector\n");
  if (!HasRecordSectorSize(context, sector)) return false;
  if (!WriteNtfsBootmgrPbr(context)) return false;
  // The volume keeps a copy of its boot sector just past the sectors it counts; the checkers want
  // both alike, so the copy gets the first sector's code as well.
  uint64_t total = 0;
  // Total sector count of the parameter block at 0x28, copied as one 64-bit value.
  std::memcpy(&total, sector + 0x28, sizeof total);
  // No copy is written when the count is 0 or when total * 512 added to partitionOffset would pass
  // 64 bits; both return true, so a skipped copy never fails the record.
  if (total == 0 || total > (UINT64_MAX - context->partitionOffset) / kRecordSectorSize - 1) return true;
  const uint64_t start = context->partitionOffset;
  // E.g. 1,000,000 sectors put the copy 512,000,000 bytes past the volume's start.
  context->partitionOffset = start + total * kRecordSectorSize;
  bool ok = true;
  // Only the first sector's code goes to the copy, and only when it too carries the NTFS OEM name;
  // otherwise `ok` stays true.
  if (IsNtfsPbr(context)) ok = WriteRegions(context, bootcode::kNtfsBootmgrPbr, kNtfsBackupRegions);
  context->partitionOffset = start;
  return ok;
}

}  // namespace

// A null disk or a kind outside the table falls to BootRecordKind::None and fails with the status
// like an unsupported file system.
bool WritePartitionBootRecord(Disk* disk, SectorIoContext* context, const BootImageFacts* image) {
  bool ok = false;
  const FileSystemTraits* traits = disk ? FileSystemTraitsOf(disk->fileSystemKind) : nullptr;
  switch (traits ? traits->bootRecord : BootRecordKind::None) {
    case BootRecordKind::Fat16:
      ok = WriteFat16Record(context);
      break;
    case BootRecordKind::Fat32:
      // The volume serves without its record (UEFI firmware starts its loader from the files), so a
      // record that cannot be written is only logged and the job goes on.
      if (!WriteFat32Record(context, image))
        DebugLog("No FAT32 boot code was written - the drive may not boot in BIOS mode\n");
      // Returns here so the Fail call below never runs for FAT32.
      return true;
    case BootRecordKind::Ntfs:
      ok = WriteNtfsRecord(context);
      break;
    case BootRecordKind::None:
      DebugLog("Unsupported FS for FS BR processing - aborting\n");
      break;
  }
  if (!ok) Fail(0xC003001D);
  return ok;
}

bool IsNtfsPbr(SectorIoContext* context) {
  char oem[8];
  return ReadPartitionBytes(context, 0x003, oem, sizeof oem) && std::memcmp(oem, "NTFS    ", 8) == 0;
}

// Each writer pairs one image with its region list; the BOOTMGR and NTLDR writers share the
// Windows list and differ only in image.
bool WriteFat16DosPbr(SectorIoContext* context) { return WriteRegions(context, bootcode::kFat16DosPbr, kFat16Regions); }
bool WriteFat32BootmgrPbr(SectorIoContext* context) {
  return WriteRegions(context, bootcode::kFat32BootmgrPbr, kFat32WindowsRegions);
}
bool WriteFat32NtldrPbr(SectorIoContext* context) {
  return WriteRegions(context, bootcode::kFat32NtldrPbr, kFat32WindowsRegions);
}
bool WriteFat32DosPbr(SectorIoContext* context) {
  return WriteRegions(context, bootcode::kFat32DosPbr, kFat32DosRegions);
}
bool WriteNtfsBootmgrPbr(SectorIoContext* context) {
  return WriteRegions(context, bootcode::kNtfsBootmgrPbr, kNtfsRegions);
}
// The drive number's offset in each FAT kind's parameter block.
bool WriteFat16DriveNumber(SectorIoContext* context) { return WriteDriveNumber(context, 0x24); }
bool WriteFat32DriveNumber(SectorIoContext* context) { return WriteDriveNumber(context, 0x40); }
