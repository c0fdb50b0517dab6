#pragma once
// The x86 branch converter of xz, decoding direction: E8/E9 call and jump targets stored as
// absolute addresses go back to relative ones.
#include <cstddef>
#include <cstdint>

namespace unpack {

class XzBcjX86 {
 public:
  void Reset() {
    position_ = 0;
    recent_ = 0;
  }
  // Converts the instructions that lie wholly within buf and returns the count of bytes that are
  // final; the rest (at most 4 bytes) must be offered again with the bytes that follow them.
  std::size_t Run(std::uint8_t* buf, std::size_t size);

 private:
  std::uint32_t position_ = 0;  // stream position of the next byte offered
  std::uint32_t recent_ = 0;    // opcodes seen in the three bytes before it, one bit each
};

}  // namespace unpack
