/*
 * Byte-order helpers that read and write 16-, 32- and 64-bit fields least significant byte first,
 * whatever the host's own order; the wider helpers are built from the 16-bit ones.
 */
#pragma once
// Little-endian fields of on-disk structures.
#include <cstdint>

namespace formats {

inline uint32_t GetLe16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline uint32_t GetLe32(const uint8_t* p) { return GetLe16(p) | (GetLe16(p + 2) << 16); }
inline void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace formats
