#pragma once
// The Windows drive-layout structure of a disk (the 64-bit layout of the "extended" layout query)
// in its 4096-byte buffer: a 48-byte header and 144-byte partition entries, little-endian, unused
// bytes zero. The recovery tool inside PE identifies disks by it.
#include <cstddef>
#include <cstdint>

#include "formats/partition_table.h"

inline constexpr size_t kDriveLayoutImageSize = 4096;
inline constexpr size_t kDriveLayoutHeaderSize = 48;
inline constexpr size_t kDriveLayoutEntrySize = 144;
// Entries that fit the buffer; a layout with more keeps its first ones (and says how many in the count).
inline constexpr size_t kDriveLayoutImageEntries =
    (kDriveLayoutImageSize - kDriveLayoutHeaderSize) / kDriveLayoutEntrySize;

void MakeDriveLayoutImage(const formats::DriveLayout& layout, uint8_t image[kDriveLayoutImageSize]);
