#pragma once
// The first sectors of a freshly partitioned drive: the MBR boot code in front of the partition
// table of sector 0, and the second-stage boot record that GRUB 2 and Grub4DOS images need in the gap
// between sector 0 and the first partition. The disk signature and the partition table are never
// rewritten by the boot code.
#include <cstdint>

#include "disk/boot_image_facts.h"
#include "disk/sector_io.h"

class Disk;

// Fixes the first partition entry's type and (BIOS) active flag, then writes the boot code that suits
// the image, the target and the partition style (GPT: the protective code only). `image` may be
// null (no image: the Windows 7 code).
bool WriteMbr(Disk* disk, platform::DriveHandle drive, int32_t partitionStyle, uint8_t fileSystemKind,
              int32_t bootTarget, const BootImageFacts* image);
// Writes the second stage of the GRUB 2 or Grub4DOS boot code after sector 0. True when nothing was
// needed or the record was written; a GPT disk never gets one (it would overwrite the GPT header).
bool WriteSbr(Disk* disk, platform::DriveHandle drive, bool oldBiosFixes, const BootImageFacts* image);

// The MBR codes: each writes its code at byte 0 of the context (sector 0 of the drive) by
// read-modify-write, then the 55 AA marker. True when both were written.
bool WriteProtectiveMbr(SectorIoContext* context);
bool WriteGrub2Mbr(SectorIoContext* context);
bool WriteGrub4DosMbr(SectorIoContext* context);
bool WriteUsbPromptMbr(SectorIoContext* context);
bool WriteWindows7Mbr(SectorIoContext* context);
