#pragma once
// ZIP archives for tests, written with minizip so every header field can be set, including
// wrong ones (a CRC that does not match, a declared size the data cannot fill).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ZipFixtureEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<uint32_t> crc;               // stored instead of the real CRC
  std::optional<uint64_t> uncompressedSize;  // declared instead of the real size
  std::string password;                      // non-empty: traditional encryption
  uint32_t dosTime = 0;                      // MS-DOS date and time of the entry; 0: none
};

// The bytes of an archive holding the entries in order.
std::string MakeZip(const std::vector<ZipFixtureEntry>& entries);

}  // namespace testsupport
