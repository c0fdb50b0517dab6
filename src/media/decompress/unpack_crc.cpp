/*
 * Checksums over byte ranges, computed eight bytes per step with sets of eight lookup tables built
 * at compile time. Table k gives a byte's effect on the register after k further zero bytes have
 * passed, so the eight bytes of a step are looked up independently and their entries XORed
 * together. A tail of fewer than eight bytes goes through table 0 alone, one byte at a time. Crc32
 * and Crc64 invert on entry and exit, so a result can be passed back in to continue;
 * Bzip2CrcUpdate does neither, which leaves the start value and the final inversion to its caller.
 */
#include "media/decompress/unpack_crc.h"

#include <array>
#include <cstring>

namespace unpack {
namespace {

template <class T>
constexpr std::array<std::array<T, 256>, 8> ReflectedTables(T poly) {
  std::array<std::array<T, 256>, 8> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : (c >> 1);
    t[0][i] = c;
  }
  for (unsigned i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr std::array<std::array<std::uint32_t, 256>, 8> MsbFirstTables(std::uint32_t poly) {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ poly : (c << 1);
    t[0][i] = c;
  }
  for (unsigned i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr auto kCrc32 = ReflectedTables<std::uint32_t>(0xEDB88320u);
constexpr auto kCrc64 = ReflectedTables<std::uint64_t>(0xC96C5795D7870F42ull);
constexpr auto kBzip2Crc = MsbFirstTables(0x04C11DB7u);

inline std::uint64_t LoadLe64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // the library targets little-endian hosts
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  crc = ~crc;
  while (n >= 8) {
    // In the reflected form the first byte is the lowest one of the little-endian load, so it
    // meets the low bits of crc and goes through table 7, the one that covers the seven bytes
    // after it.
    std::uint64_t v = LoadLe64(p) ^ crc;
    crc = kCrc32[7][v & 0xFF] ^ kCrc32[6][(v >> 8) & 0xFF] ^ kCrc32[5][(v >> 16) & 0xFF] ^ kCrc32[4][(v >> 24) & 0xFF] ^
          kCrc32[3][(v >> 32) & 0xFF] ^ kCrc32[2][(v >> 40) & 0xFF] ^ kCrc32[1][(v >> 48) & 0xFF] ^ kCrc32[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ kCrc32[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

std::uint64_t Crc64(std::uint64_t crc, const std::uint8_t* p, std::size_t n) {
  crc = ~crc;
  while (n >= 8) {
    std::uint64_t v = LoadLe64(p) ^ crc;
    crc = kCrc64[7][v & 0xFF] ^ kCrc64[6][(v >> 8) & 0xFF] ^ kCrc64[5][(v >> 16) & 0xFF] ^ kCrc64[4][(v >> 24) & 0xFF] ^
          kCrc64[3][(v >> 32) & 0xFF] ^ kCrc64[2][(v >> 40) & 0xFF] ^ kCrc64[1][(v >> 48) & 0xFF] ^ kCrc64[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ kCrc64[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

std::uint32_t Bzip2CrcUpdate(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n >= 8) {
    // Only the first four bytes overlap the 32-bit register, so only they are XORed with crc, most
    // significant first; bytes 4 to 7 index their tables directly.
    std::uint32_t hi = (static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                        static_cast<std::uint32_t>(p[2]) << 8 | p[3]) ^
                       crc;
    crc = kBzip2Crc[7][hi >> 24] ^ kBzip2Crc[6][(hi >> 16) & 0xFF] ^ kBzip2Crc[5][(hi >> 8) & 0xFF] ^
          kBzip2Crc[4][hi & 0xFF] ^ kBzip2Crc[3][p[4]] ^ kBzip2Crc[2][p[5]] ^ kBzip2Crc[1][p[6]] ^ kBzip2Crc[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc << 8) ^ kBzip2Crc[0][(crc >> 24) ^ *p++];
  return crc;
}

}  // namespace unpack
