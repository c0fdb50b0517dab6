#pragma once
// Partitions of a loop device whose kernel shows no partition nodes: each partition gets a loop
// device of its own over the same file at the partition's offset, which the device tree lists as a
// volume of the disk. Internal to the Linux layer.
#include <string>

#include "formats/partition_table.h"

namespace platform {

// Brings the stand-ins of the loop device at `node` in line with `layout`: stale ones are
// detached, missing ones attached. False when `node` is not a whole loop device over a file.
bool SyncLoopPartitions(const std::string& node, const formats::DriveLayout& layout);

}  // namespace platform
