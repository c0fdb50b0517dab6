#pragma once
// Partition boot records: the boot code put into a freshly formatted volume so that it starts the
// right loader (IO.SYS, NTLDR or BOOTMGR). Only code bytes are written; the BIOS parameter block the
// formatter made stays, except the drive number, which becomes 0x80. The records assume 512-byte
// sectors and are refused on volumes with other sizes.
#include "disk/boot_image_facts.h"
#include "disk/sector_io.h"

class Disk;

// Writes the record that suits the volume's file system (the disk's fileSystemKind, set by the
// format) and the image (null: the MS-DOS kind). FAT32 gets both the boot sector and its backup.
// False with ErrorStatus 0xC003001D when nothing suitable could be written; FAT32 is always true and
// leaves ErrorStatus alone (a record it could not write is only logged). The context's
// partition offset is the same afterwards.
bool WritePartitionBootRecord(Disk* disk, SectorIoContext* context, const BootImageFacts* image);

// True when the volume's OEM name at 0x003 is "NTFS    ".
bool IsNtfsPbr(SectorIoContext* context);

// The writers of one record each. True when every code region was written; the first region that
// fails ends the writer, leaving the earlier ones written.
bool WriteFat16DosPbr(SectorIoContext* context);
bool WriteFat32BootmgrPbr(SectorIoContext* context);
bool WriteFat32NtldrPbr(SectorIoContext* context);
bool WriteFat32DosPbr(SectorIoContext* context);
bool WriteNtfsBootmgrPbr(SectorIoContext* context);
// The parameter block's drive number (0x80): byte 0x24 on FAT16, 0x40 on FAT32.
bool WriteFat16DriveNumber(SectorIoContext* context);
bool WriteFat32DriveNumber(SectorIoContext* context);

// Where a record's code goes: byte ranges of the volume, copied from the same offsets of its image.
struct BootCodeRegion {
  uint32_t offset;
  uint32_t length;
};
