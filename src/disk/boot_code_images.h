#pragma once
// The boot code that the MBR and boot-record writers put on disks: our own code, assembled at build
// time from resources/bootcode, and GRUB 2's boot.img. Each image is laid out as it sits on the disk
// (offset 0 = the first byte of sector 0 of the disk or volume); the writers copy their regions out
// of it.
#include <cstddef>
#include <cstdint>

struct BootCodeImage {
  const uint8_t* bytes;
  size_t size;
};

namespace bootcode {

extern const BootCodeImage kProtectiveMbr;    // 433 bytes: message, key, restart
extern const BootCodeImage kUsbPromptMbr;     // 440 bytes: boot the USB medium on a key, else the next disk
extern const BootCodeImage kWindows7Mbr;      // 440 bytes: start the active partition
extern const BootCodeImage kGrub4DosMbr;      // 423 bytes: load the second stage from sector 1
extern const BootCodeImage kGrub2BootImg;     // 512 bytes: GRUB 2's boot.img
extern const BootCodeImage kFat16DosPbr;      // 512 bytes: loads IO.SYS
extern const BootCodeImage kFat32DosPbr;      // sectors 0-2: loads IO.SYS
extern const BootCodeImage kFat32BootmgrPbr;  // sectors 0-12: loads BOOTMGR
extern const BootCodeImage kFat32NtldrPbr;    // sectors 0-12: loads NTLDR
extern const BootCodeImage kNtfsBootmgrPbr;   // bytes 0-0x1027: loads BOOTMGR

}  // namespace bootcode
