// LZMA-alone (.lzma): a 13-byte header and one raw LZMA stream, decoded into a window that is
// delivered each time it fills.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/decompress/lzma_decoder.h"
#include "media/decompress/unpack_input.h"
#include "media/decompress/unpack_stream.h"

namespace unpack {
namespace {

constexpr std::size_t kWindowMin = 4096;
constexpr std::size_t kWindowMax = 64u << 20;

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

}  // namespace

std::int64_t UnpackLzmaAlone(UnpackStream& s) {
  std::uint8_t header[13];
  int got = UnpackRead(s, s.source, header, 13);
  if (got != 13 || header[0] >= 225) {
    UnpackMessage(s, "Error: bad lzma header");
    return -1;
  }
  const unsigned lc = header[0] % 9, lp = (header[0] / 9) % 5, pb = header[0] / 45;
  std::uint32_t dictSize = header[1] | header[2] << 8 | header[3] << 16 | static_cast<std::uint32_t>(header[4]) << 24;
  std::uint64_t size = 0;
  for (int i = 12; i >= 5; --i) size = size << 8 | header[i];
  const bool sizeKnown = size != ~std::uint64_t{0};
  if (sizeKnown && size == 0) return 0;

  // The window holds the dictionary, between a floor and a ceiling, and never more than the data.
  std::size_t windowSize = dictSize < kWindowMin ? kWindowMin : (dictSize > kWindowMax ? kWindowMax : dictSize);
  if (sizeKnown && size < windowSize) windowSize = static_cast<std::size_t>(size);
  std::unique_ptr<std::uint8_t, FreeDeleter> window(
      static_cast<std::uint8_t*>(std::calloc(1, windowSize + kLzmaWindowSpare)));
  if (!window) {
    UnpackMessage(s, "Error: memory allocation error");
    return -1;
  }
  LzmaDecoder decoder;
  decoder.SetProperties(lc, lp, pb);
  decoder.ResetState();
  LzmaWindow w;
  w.buf = window.get();
  w.size = windowSize;

  ChunkedInput input(s, kLzmaInputMargin);
  // A read that fails or gives nothing while the decoder still needs bytes ends the call.
  auto refill = [&](bool mayEnd) {
    int n = input.Refill();
    if (n < 0 || (n == 0 && !mayEnd)) {
      UnpackMessage(s, "Error: unexpected EOF");
      return false;
    }
    return true;
  };
  while (input.end - input.pos < 5)
    if (!refill(false)) return -1;
  LzmaInput rc;
  rc.in = input.pos;
  rc.end = input.end;
  LzmaRangeInit(rc);

  std::int64_t delivered = 0;
  auto deliver = [&]() -> std::int64_t {
    std::int64_t r = UnpackWrite(s, w.buf, w.pos);
    if (r == kBufferFull) return static_cast<std::int64_t>(s.memoryCapacity);
    if (r < 0) return -1;
    delivered += static_cast<std::int64_t>(w.pos);
    return 0;
  };

  for (;;) {
    std::size_t limit = w.size;
    if (sizeKnown) {
      std::uint64_t left = size - static_cast<std::uint64_t>(delivered) - w.pos;
      if (left < limit - w.pos) limit = w.pos + static_cast<std::size_t>(left);
    }
    rc.end = input.end;
    LzmaDecoder::Result r = decoder.Decode(w, limit, rc, input.ended());
    if (r == LzmaDecoder::kNeedInput) {
      input.pos = const_cast<std::uint8_t*>(rc.in);
      if (!refill(true)) return -1;
      rc.in = input.pos;
      continue;
    }
    if (r == LzmaDecoder::kTruncated) {
      UnpackMessage(s, "Error: unexpected EOF");
      return -1;
    }
    if (r == LzmaDecoder::kCorrupt) {
      UnpackMessage(s, "Error: corrupted data");
      return -1;
    }
    if (r == LzmaDecoder::kEndMarker) {
      // The marker may end data of unknown size, or follow the last byte of data of known size.
      if (sizeKnown && static_cast<std::uint64_t>(delivered) + w.pos < size) {
        UnpackMessage(s, "Error: corrupted data");
        return -1;
      }
      break;
    }
    if (sizeKnown && static_cast<std::uint64_t>(delivered) + w.pos == size) break;
    if (w.pos == w.size) {
      std::int64_t d = deliver();
      if (d != 0) return d;
      w.pos = 0;
      w.wrapped = true;
    }
  }
  if (w.pos > 0) {
    std::int64_t d = deliver();
    if (d != 0) return d;
  }
  return delivered;
}

}  // namespace unpack
