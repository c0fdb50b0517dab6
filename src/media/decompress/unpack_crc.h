#pragma once
// The checksums of the formats: reflected CRC-32 (gzip, ZIP, xz), the MSB-first CRC-32 of bzip2 and
// the CRC-64 of xz. All work eight bytes per step through tables made at compile time.
#include <cstddef>
#include <cstdint>

namespace unpack {

// Reflected CRC-32, polynomial 0xEDB88320. Start with 0; pass the previous result to continue.
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// CRC-32 of bzip2: polynomial 0x04C11DB7, most significant bit first. Start with 0xFFFFFFFF and
// invert at the end.
std::uint32_t Bzip2CrcUpdate(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// Reflected CRC-64, polynomial 0xC96C5795D7870F42 (ECMA-182). Start with 0.
std::uint64_t Crc64(std::uint64_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace unpack
