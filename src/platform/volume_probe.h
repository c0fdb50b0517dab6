#pragma once
// What file system a volume holds, read from its device node.
#include <string>

namespace platform {

struct VolumeProbe {
  std::string fileSystem;  // as the system names it: "FAT32", "FAT", "NTFS", "exFAT", "UDF", "ReFS", or the host's name
  std::string label;       // UTF-8; empty when the volume has none
  std::string uuid;
};

// False when the node cannot be read or holds no file system we can name.
bool ProbeVolume(const std::string& devicePath, VolumeProbe* out);

}  // namespace platform
