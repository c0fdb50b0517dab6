#pragma once
// Compressed input for the decoders that look a few bytes ahead: kIoChunk-byte reads into a buffer
// that keeps a margin of readable bytes after its data (zeros once the input has ended).
#include <cstdint>
#include <cstring>
#include <memory>

#include "media/decompress/unpack_stream.h"

namespace unpack {

class ChunkedInput {
 public:
  ChunkedInput(UnpackStream& s, std::size_t margin)
      : s_(s), margin_(margin), buf_(new std::uint8_t[kIoChunk + 3 * margin]()) {
    pos = end = buf_.get();
  }

  // Moves the unread bytes to the front and reads after them: the bytes read, 0 once the input has
  // ended, -1 when the read failed (errno says why).
  int Refill() {
    if (ended_) return 0;
    const std::size_t unread = static_cast<std::size_t>(end - pos);
    std::memmove(buf_.get(), pos, unread);
    pos = buf_.get();
    end = buf_.get() + unread;
    const std::size_t room = kIoChunk + 2 * margin_ - unread;
    int n = UnpackRead(s_, s_.source, end, static_cast<unsigned>(room < kIoChunk ? room : kIoChunk));
    if (n < 0) return -1;
    if (n == 0) ended_ = true;
    end += n;
    std::memset(end, 0, margin_);
    return n;
  }
  bool ended() const { return ended_; }

  std::uint8_t* pos;
  std::uint8_t* end;

 private:
  UnpackStream& s_;
  std::size_t margin_;
  std::unique_ptr<std::uint8_t[]> buf_;
  bool ended_ = false;
};

}  // namespace unpack
