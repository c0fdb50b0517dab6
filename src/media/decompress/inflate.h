#pragma once
// The DEFLATE decoder shared by the gzip and ZIP decoders.
#include <cstdint>
#include <memory>

#include "media/decompress/unpack_stream.h"

namespace unpack {

// The compressed input of one gzip call or one ZIP entry: a buffer of kIoChunk bytes refilled by one
// read at a time, optionally limited to a number of bytes.
class InflateInput {
 public:
  InflateInput(UnpackStream& s, bool limited, std::uint64_t limit);

  // Bytes that can still be read from the source (for a limited input).
  std::uint64_t limitLeft() const { return limitLeft_; }
  bool ended() const { return ended_; }

  // When the buffer is used up, one read refills it; the last kKeep bytes before it stay readable
  // just before pos. Returns the bytes read, 0 at the end of the input, -1 when the read failed.
  int Refill();

  // Makes at least n (at most kIoChunk) unread bytes available when the input has them: the unread
  // bytes move to the start of the buffer and reads append to them. False when they cannot be had;
  // readFailed tells a failed read from the end of the input.
  bool TopUp(unsigned n, bool* readFailed);

  std::uint8_t* pos;
  std::uint8_t* end;

  static constexpr unsigned kKeep = 8;

 private:
  int ReadInto(std::uint8_t* at, unsigned room);

  UnpackStream& s_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  bool limited_;
  std::uint64_t limitLeft_;
  bool ended_ = false;
};

struct InflateResult {
  std::int64_t result = 0;  // bytes delivered; kBufferFull; -1 on failure
  std::uint32_t crc = 0;    // CRC-32 of the bytes produced
  std::uint32_t count = 0;  // their count, modulo 2^32
};

// Decodes one DEFLATE stream from input and delivers it under UnpackWrite's rules. At the end the
// whole bytes still unused in the bit buffer are handed back to input.
InflateResult InflateStream(InflateInput& input, UnpackStream& s);

}  // namespace unpack
