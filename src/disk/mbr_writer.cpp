/*
 * Writes sector 0 and the gap after it on a new drive. On a GPT disk, WriteMbr writes only the
 * protective code. On an MBR disk it reads sector 0, fixes the first partition entry's type and
 * active flag, writes the sector back, and then lets WriteChosenCode pick a boot code. Every boot
 * code goes through WriteMbrCode, which writes only the first bytes of its image and then the boot
 * marker. WriteSbr takes the GRUB 2 core or the Grub4DOS stage from the payload archive and writes
 * it from byte 512 on, if it fits before the first partition. Only the sector-0 read-modify-write
 * steps set ErrorStatus; the other failures just return false.
 */
#include "disk/mbr_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/error_text.h"
#include "base/payload_archive.h"
#include "disk/boot_code_images.h"
#include "disk/disk_kinds.h"
#include "disk/disk_model.h"
#include "platform/last_error.h"

namespace {

// Sets both the program's ErrorStatus and the platform last error, so either one can report the
// failure.
void Fail(uint32_t status) {
  ErrorStatus = status;
  platform::SetLastError(status);
}

// The lengths passed in (423 to 440) all end at or before byte 440. The disk signature at 440 and
// the partition table at 0x1BE are left as they were. A length above the image size fails without
// writing anything.
bool WriteMbrCode(SectorIoContext* context, const BootCodeImage& image, uint32_t length) {
  if (length > image.size) return false;
  return WritePartitionBytes(context, 0, image.bytes, length, AllocSectorBuffer()) && WriteBootMarker(context);
}

// The first partition entry's type: FAT volumes are given their LBA types.
void FixPartitionType(uint8_t* sector, uint8_t fileSystemKind) {
  // Only kinds whose traits name an LBA type are changed; any other kind leaves the entry as it
  // is.
  const FileSystemTraits* traits = FileSystemTraitsOf(fileSystemKind);
  if (!traits || !traits->lbaTypeName) return;
  // 0x1BE + 4: the type byte of the first of the four 16-byte partition entries.
  uint8_t& type = sector[0x1C2];
  // The type is overwritten in every case. Only the log differs: already the LBA type, one of the
  // two older types (no message), or any other type (a warning).
  if (type == traits->mbrType) {
    DebugLog("Partition is already %s LBA...\n", traits->lbaTypeName);
  } else if (type != traits->olderMbrTypes[0] && type != traits->olderMbrTypes[1]) {
    DebugLog("Warning: converting a non %s partition to %s LBA: FS type=0x%02x\n", traits->lbaTypeName,
             traits->lbaTypeName, type);
  }
  type = traits->mbrType;
}

bool WriteChosenCode(SectorIoContext* context, int32_t bootTarget, const BootImageFacts* image) {
  // A Windows image booted by BIOS never gets a GRUB code, even when it carries GRUB files. For
  // example, Windows plus Grub2, BIOS target, not WinPE: the checks fall through to the Windows 7
  // code.
  const bool windowsBios = image && image->HasWindows() && bootTarget == kBootTargetBios;
  if (!windowsBios && image && image->hasGrub2) {
    DebugLog("Using Grub 2.0 MBR\n");
    return WriteGrub2Mbr(context);
  }
  if (!windowsBios && image && image->hasGrldr) {
    DebugLog("Using Grub4DOS MBR\n");
    return WriteGrub4DosMbr(context);
  }
  // A WinPE image that does not use minint gets the USB prompt code ahead of the default.
  if (image && image->isWinPE && !image->usesMinint) {
    DebugLog("Using USB prompt MBR\n");
    return WriteUsbPromptMbr(context);
  }
  DebugLog("Using Windows 7 MBR\n");
  return WriteWindows7Mbr(context);
}

// True when sector 1 carries a GPT header.
bool HasGptHeader(SectorIoContext* context) {
  // A failed read counts as "no GPT header", so WriteSbr would go on writing.
  char signature[8];
  return ReadPartitionBytes(context, 512, signature, sizeof signature) && std::memcmp(signature, "EFI PART", 8) == 0;
}

// Writes `length` bytes from byte 512 on, in pieces that each fit the sector buffer.
bool WriteAfterSectorZero(SectorIoContext* context, const uint8_t* data, uint64_t length) {
  // Falls back to 512 when the disk or its sector size is missing.
  const uint64_t sectorSize = (context->disk && context->disk->sectorSize) ? context->disk->sectorSize : 512;
  // For example, with 512-byte sectors each piece is kSectorBufferSize minus 1024 bytes. A 40 KiB
  // stage takes as many pieces as needed, each written at 512 plus the bytes already done.
  const uint64_t piece = kSectorBufferSize - 2 * sectorSize;
  for (uint64_t done = 0; done < length;) {
    uint64_t n = std::min(piece, length - done);
    void* buffer = AllocSectorBuffer();
    if (!buffer) return false;
    if (!WritePartitionBytes(context, 512 + done, data + done, n, buffer)) return false;
    done += n;
  }
  return true;
}

}  // namespace

bool WriteMbr(Disk* disk, platform::DriveHandle drive, int32_t partitionStyle, uint8_t fileSystemKind,
              int32_t bootTarget, const BootImageFacts* image) {
  SectorIoContext context{drive, 0, disk};
  // A sector smaller than 512 bytes cannot hold the partition table at 0x1BE or the marker.
  if (!disk || disk->sectorSize < 512) return false;
  bool written;
  if (partitionStyle == kPartitionStyleGpt) {
    DebugLog("Using protective MBR\n");
    written = WriteProtectiveMbr(&context);
  } else {
    const uint32_t sectorSize = disk->sectorSize;
    uint8_t* sector = static_cast<uint8_t*>(std::calloc(1, sectorSize));
    if (!sector) {
      DebugLog("Could not allocate memory for MBR\n");
      Fail(0xC0030008);
      return false;
    }
    // Only a whole sector may be written back: a short read would put garbage into the table.
    if (ReadSectors(&context, sectorSize, 0, 1, sector) != sectorSize) {
      DebugLog("Could not read MBR\n");
      Fail(0xC003001E);
      std::free(sector);
      return false;
    }
    FixPartitionType(sector, fileSystemKind);
    if (bootTarget == kBootTargetBios) {
      // The active flag is set on the first entry only; the status bytes of the other entries are
      // not touched.
      sector[0x1BE] = 0x80;
      DebugLog("Set bootable USB partition as 0x%02X\n", 0x80);
    }
    // A result of zero or less counts as a failed write.
    if (WriteSectors(&context, sectorSize, 0, 1, sector) <= 0) {
      DebugLog("Could not write MBR\n");
      Fail(0xC003001D);
      std::free(sector);
      return false;
    }
    std::free(sector);
    // The boot code goes onto the sector just written. Since it stops before byte 440, the type
    // and active flag set above are kept.
    written = WriteChosenCode(&context, bootTarget, image);
  }
  // Runs for both partition styles. A failure here is only logged, and the result stays that of
  // the code write.
  if (!platform::UpdateDriveProperties(drive)) {
    DebugLog("Failed to notify system about disk properties update: %s\n", LastErrorText());
  }
  return written;
}

bool WriteSbr(Disk* disk, platform::DriveHandle drive, bool oldBiosFixes, const BootImageFacts* image) {
  SectorIoContext context{drive, 0, disk};
  // "Nothing to write" counts as success: no disk, no image, or an image with neither GRUB 2 nor
  // Grub4DOS.
  if (!disk || !image) return true;
  const bool grub2 = image->hasGrub2;
  if (!grub2 && !image->hasGrldr) return true;
  if (disk->partitionStyle == kPartitionStyleGpt || HasGptHeader(&context)) {
    DebugLog("Not writing an SBR: sector 1 holds the GPT header\n");
    return true;
  }
  // The gap before the first partition, which starts at one track or at 1 MiB (and never later
  // than where the disk's first partition really starts).
  int64_t room = oldBiosFixes ? int64_t{disk->sectorSize} * disk->sectorsPerTrack : 0x100000;
  // Worked example: with old-BIOS fixes, 512-byte sectors and 63 sectors per track give 32256
  // bytes. Without them the room is 1048576 bytes. A first partition at 32768 would cap the 1 MiB
  // case at 32768.
  if (disk->partitionOffset[0] != 0) room = std::min<int64_t>(room, static_cast<int64_t>(disk->partitionOffset[0]));
  // The record starts after sector 0, so 512 bytes of the room are taken. The example above leaves
  // 31744 bytes.
  room -= 512;

  PayloadArchive* payload = PayloadArchive::Instance();
  uint32_t size = 0;
  uint8_t* entry;
  const uint8_t* data;
  uint64_t length;
  if (grub2) {
    DebugLog("Writing Grub 2.0 SBR (from embedded)\n");
    // The core finds its configuration on the main partition, so it must carry that file system's reader.
    const FileSystemTraits* traits = FileSystemTraitsOf(disk->fileSystemKind);
    if (!traits || !traits->grub2Core) {
      DebugLog("GRUB 2 cannot read a %s volume\n", traits ? traits->name : "unknown");
      return false;
    }
    // The archive buffer is released with std::free below, on every path after a successful read.
    entry = static_cast<uint8_t*>(payload ? payload->ReadFile(traits->grub2Core, &size) : nullptr);
    if (!entry) {
      DebugLog("Could not access core.img\n");
      return false;
    }
    data = entry;
    length = size;
  } else {
    DebugLog("Writing Grub4Dos SBR\n");
    entry = static_cast<uint8_t*>(payload ? payload->ReadFile("boot/grub/GRLDR.mbr", &size) : nullptr);
    // The first 512 bytes of the file are skipped, because they would land on sector 0. A file of
    // 512 bytes or fewer leaves nothing to write, and fails.
    if (!entry || size <= 512) {
      DebugLog("grldr.mbr is either not present or too small\n");
      std::free(entry);
      return false;
    }
    data = entry + 512;
    length = size - 512;
  }
  bool ok = false;
  // A stage that does not fit is not written at all, even in part, and the result is false.
  if (static_cast<int64_t>(length) > room) {
    DebugLog("  SBR size is too large - You may need to uncheck 'Add fixes for old BIOSes'.\n");
  } else {
    ok = WriteAfterSectorZero(&context, data, length);
  }
  std::free(entry);
  return ok;
}

bool WriteProtectiveMbr(SectorIoContext* context) { return WriteMbrCode(context, bootcode::kProtectiveMbr, 433); }
bool WriteGrub2Mbr(SectorIoContext* context) { return WriteMbrCode(context, bootcode::kGrub2BootImg, 432); }
bool WriteGrub4DosMbr(SectorIoContext* context) { return WriteMbrCode(context, bootcode::kGrub4DosMbr, 423); }
bool WriteUsbPromptMbr(SectorIoContext* context) { return WriteMbrCode(context, bootcode::kUsbPromptMbr, 440); }
bool WriteWindows7Mbr(SectorIoContext* context) { return WriteMbrCode(context, bootcode::kWindows7Mbr, 440); }
