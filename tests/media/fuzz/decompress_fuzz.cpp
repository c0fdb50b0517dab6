// libFuzzer target for one decoder of the decompression library, chosen by ZZ_FUZZ_KIND at build
// time (see scripts/fuzz_decompress.sh). The input is the compressed stream; odd-sized inputs are
// read in short pieces so that the refill paths run too.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/decompress/decompress.h"

#ifndef ZZ_FUZZ_KIND
#error "ZZ_FUZZ_KIND selects the decoder"
#endif

namespace {

struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  unsigned piece;
  std::uint64_t written;
};

int Read(void* context, int, void* buffer, unsigned count) {
  auto* s = static_cast<Source*>(context);
  std::size_t n = s->size - s->at;
  if (n > count) n = count;
  if (s->piece && n > s->piece) n = s->piece;
  std::memcpy(buffer, s->data + s->at, n);
  s->at += n;
  return static_cast<int>(n);
}

int Write(void* context, int, const void*, unsigned count) {
  auto* s = static_cast<Source*>(context);
  s->written += count;
  // A small input that expands without end is no finding; stop it early.
  return s->written > (256u << 20) ? -1 : static_cast<int>(count);
}

void Quiet(const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Source source{data, size, 0, (size & 1) ? 997u : 0u, 0};
  UncompressInit(Quiet, Read, Write, nullptr, nullptr, &source);
  UncompressFromHandles(0, 0, ZZ_FUZZ_KIND);
  UncompressExit();
  return 0;
}
