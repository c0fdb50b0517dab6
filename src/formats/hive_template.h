#pragma once
// The smallest valid registry hive: a base block with its checksum and one bin holding the root key
// and the security cell every key of the hive shares. The hive library cannot start a hive from
// nothing, so new hives begin as this image.
#include <cstdint>
#include <string>
#include <vector>

namespace formats {

// The hive image with a root key of that name (at most 255 characters, each below U+0100, as the
// root's name is stored in the compact 8-bit form). Empty for a name that does not fit.
std::vector<uint8_t> MakeEmptyHive(const std::u16string& rootName);

}  // namespace formats
