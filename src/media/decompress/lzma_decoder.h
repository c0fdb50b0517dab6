#pragma once
// The LZMA decoding core shared by the xz decoder (LZMA2 chunks) and the LZMA-alone decoder.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace unpack {

// Bytes a caller keeps readable beyond the input it offers: more than one symbol can consume, so
// that a symbol can be decoded before knowing whether its bytes are all there.
inline constexpr std::size_t kLzmaInputMargin = 64;

// Bytes a window's buffer must have after its size, for copies that run past a match's end.
inline constexpr std::size_t kLzmaWindowSpare = 16;

// The dictionary, a ring the decoder writes into; its buffer has kLzmaWindowSpare bytes more.
struct LzmaWindow {
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;          // next byte to write
  bool wrapped = false;         // pos went round at least once: all size bytes are history
  std::uint32_t processed = 0;  // bytes since the last reset, for the position-dependent contexts

  void Reset() {
    pos = 0;
    wrapped = false;
    processed = 0;
  }
  std::size_t available() const { return wrapped ? size : pos; }
};

// The range decoder's input: bytes from in up to end are the stream's; at least
// kLzmaInputMargin bytes after end must be readable.
struct LzmaInput {
  const std::uint8_t* in = nullptr;
  const std::uint8_t* end = nullptr;
  std::uint32_t range = 0;
  std::uint32_t code = 0;
};

// Takes the range coder's five first bytes; false when the first is not zero.
bool LzmaRangeInit(LzmaInput& input);

class LzmaDecoder {
 public:
  enum Result {
    kLimit,      // the window reached the limit
    kNeedInput,  // fewer than kLzmaInputMargin bytes are left and more may come
    kEndMarker,  // the end-of-payload marker
    kTruncated,  // the symbols used bytes past the end of a final input
    kCorrupt,    // a match reaching before the data decoded so far
  };

  // lc + lp at most 12 here; false when the properties are out of range.
  bool SetProperties(unsigned lc, unsigned lp, unsigned pb);
  // Probabilities, state and repeat distances back to the start.
  void ResetState();
  // Decodes until the window position reaches limit (at most its size). With final set the input
  // ends at input.end; otherwise decoding pauses while fewer than kLzmaInputMargin bytes are left.
  Result Decode(LzmaWindow& w, std::size_t limit, LzmaInput& input, bool final);
  // Bytes of a match still to copy when the limit cut it.
  std::uint32_t pending() const { return pending_; }

 private:
  unsigned lc_ = 0, lp_ = 0, pb_ = 0;
  std::unique_ptr<std::uint16_t[]> probs_;
  std::size_t literalCount_ = 0;
  unsigned state_ = 0;
  std::uint32_t rep_[4] = {};
  std::uint32_t pending_ = 0;
};

}  // namespace unpack
