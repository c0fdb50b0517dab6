#pragma once
// Where the volume behind an open drive handle lies on its disk.
#include <cstdint>

#include "platform/drive_device.h"

namespace platform {

// Byte offset of the volume's first sector on its disk (0 for a whole disk, an image file or a
// device made of functions) and the volume's length in bytes.
bool GetDrivePartitionExtent(DriveHandle handle, uint64_t* startOffset, uint64_t* length);

}  // namespace platform
