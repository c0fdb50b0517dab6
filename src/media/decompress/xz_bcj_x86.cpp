#include "media/decompress/xz_bcj_x86.h"

namespace unpack {
namespace {

// A target's top byte is 00 or FF for the near calls and jumps the converter changed.
inline bool TopByteIsExtreme(std::uint8_t b) { return b == 0x00 || b == 0xFF; }

// For a mask of recent opcodes: whether a conversion may still happen, and which byte of the
// operand to test.
constexpr bool kMaskAllows[8] = {true, true, true, false, true, false, false, false};
constexpr unsigned kMaskByte[8] = {0, 1, 2, 2, 3, 3, 3, 3};

}  // namespace

std::size_t XzBcjX86::Run(std::uint8_t* buf, std::size_t size) {
  if (size < 5) return 0;
  const std::size_t last = size - 4;  // an opcode needs its four operand bytes
  std::uint32_t mask = recent_;
  // Distance from the previous opcode, counted so that the saved mask lines up with byte -1.
  std::size_t sinceOpcode = 0;
  std::size_t i = 0;
  for (; i < last; ++i) {
    ++sinceOpcode;
    if ((buf[i] & 0xFE) != 0xE8) continue;
    if (sinceOpcode > 3) {
      mask = 0;
    } else {
      mask = (mask << (sinceOpcode - 1)) & 7;
      if (mask != 0 && (!kMaskAllows[mask] || TopByteIsExtreme(buf[i + 4 - kMaskByte[mask]]))) {
        sinceOpcode = 0;
        mask = (mask << 1) | 1;
        continue;
      }
    }
    sinceOpcode = 0;
    if (!TopByteIsExtreme(buf[i + 4])) {
      mask = (mask << 1) | 1;
      continue;
    }
    std::uint32_t target =
        buf[i + 1] | buf[i + 2] << 8 | buf[i + 3] << 16 | static_cast<std::uint32_t>(buf[i + 4]) << 24;
    std::uint32_t relative;
    for (;;) {
      relative = target - (position_ + static_cast<std::uint32_t>(i) + 5);
      if (mask == 0) break;
      unsigned shift = kMaskByte[mask] * 8;
      if (!TopByteIsExtreme(static_cast<std::uint8_t>(relative >> (24 - shift)))) break;
      target = relative ^ ((1u << (32 - shift)) - 1);
    }
    relative &= 0x01FFFFFF;
    if (relative & 0x01000000) relative |= 0xFF000000u;
    buf[i + 1] = static_cast<std::uint8_t>(relative);
    buf[i + 2] = static_cast<std::uint8_t>(relative >> 8);
    buf[i + 3] = static_cast<std::uint8_t>(relative >> 16);
    buf[i + 4] = static_cast<std::uint8_t>(relative >> 24);
    i += 4;
    sinceOpcode += 4;
  }
  // Keep the mask relative to the byte before the next call's first byte, which lies one further on.
  ++sinceOpcode;
  recent_ = sinceOpcode > 3 ? 0 : mask << (sinceOpcode - 1);
  position_ += static_cast<std::uint32_t>(i);
  return i;
}

}  // namespace unpack
