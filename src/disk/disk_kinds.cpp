/*
 * Holds one traits row per file-system kind, indexed by the FileSystemKind value, and looks rows
 * and names up with a bounds check.
 */
#include "disk/disk_kinds.h"

namespace {

// 0xFFFFFFFF bytes, 4 GiB less one, the largest file either FAT row allows.
constexpr uint64_t kFatFileLimit = 0xFFFFFFFFull;
// The system's formatters refuse FAT32 above 32 GiB.
constexpr uint64_t kSystemFat32Limit = 0x800000000ull;

// Rows must stay in FileSystemKind order, FAT16 at 0 to ReFS at 5, because FileSystemTraitsOf
// indexes by the value. FAT32 alone has a formatter limit (0x800000000 = 32 GiB) and a minimum of
// 65525 clusters.
constexpr FileSystemTraits kTable[kFileSystemKindCount] = {
    {"FAT",
     0x0E,
     "FAT16",
     {0x04, 0x06},
     kFatFileLimit,
     0,
     0,
     BootRecordKind::Fat16,
     false,
     false,
     false,
     false,
     "boot/grub2/core.img"},
    {"FAT32",
     0x0C,
     "FAT32",
     {0x0B, 0x0B},
     kFatFileLimit,
     kSystemFat32Limit,
     65525,
     BootRecordKind::Fat32,
     false,
     false,
     false,
     false,
     "boot/grub2/core.img"},
    {"NTFS", 0x07, nullptr, {}, 0, 0, 0, BootRecordKind::Ntfs, true, true, true, true, "boot/grub2/ntfs/core.img"},
    {"UDF", 0x07, nullptr, {}, 0, 0, 0, BootRecordKind::None, false, true, false, false, "boot/grub2/udf/core.img"},
    {"exFAT", 0x07, nullptr, {}, 0, 0, 0, BootRecordKind::None, true, false, false, false, "boot/grub2/exfat/core.img"},
    {"ReFS", 0x07, nullptr, {}, 0, 0, 0, BootRecordKind::None, false, true, false, false, nullptr},
};

}  // namespace

// Any kind of 6 or more gives null; the parameter is unsigned, so no negative case exists.
const FileSystemTraits* FileSystemTraitsOf(uint32_t kind) {
  return kind < kFileSystemKindCount ? &kTable[kind] : nullptr;
}

const char* FileSystemKindName(uint32_t kind) {
  const FileSystemTraits* traits = FileSystemTraitsOf(kind);
  return traits ? traits->name : nullptr;
}
