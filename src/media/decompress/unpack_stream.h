#pragma once
// What every decoder of the library shares: the per-call stream record and the read, write and
// message rules.
#include <cstddef>
#include <cstdint>

#include "media/decompress/decompress.h"

namespace unpack {

// The buffer-full code of UnpackWrite: the memory buffer of the call is full.
inline constexpr std::int64_t kBufferFull = -28;
// Input is read, and output delivered, in steps of this size.
inline constexpr unsigned kIoChunk = 262144;

// Thrown by a decoder for a condition that ends the call at once; the entry returns -1. Buffers are
// owned by RAII holders, so nothing leaks on the way out.
struct UnpackFatal {};

struct UnpackStream {
  // The settings of this call, copied from the library's settings when the call starts.
  UnpackMessageFn message = nullptr;
  UnpackReadFn read = nullptr;
  UnpackWriteFn write = nullptr;
  UnpackProgressFn progress = nullptr;
  const std::atomic<std::uint32_t>* cancel = nullptr;
  void* context = nullptr;
  std::uint64_t runningCount = 0;  // compressed bytes read in this call

  bool checkMagic = true;
  int source = -1;
  int target = -1;
  std::uint64_t memoryCapacity = 0;  // 0: output goes to the target descriptor
  std::uint64_t memoryPlaced = 0;
  std::uint8_t* memory = nullptr;

  // The ZIP entry in hand.
  std::uint64_t zipBytesOut = 0;
  std::uint64_t zipCompressedSize = 0;
  std::uint32_t zipCrc = 0;
};

void PrintMessageLine(const char* format, ...);

// Hands one message to the callback, or prints it on a line of its own.
template <class... Args>
void UnpackMessage(const UnpackStream& s, const char* format, Args... args) {
  if (s.message)
    s.message(format, args...);
  else
    PrintMessageLine(format, args...);
}

// One read of the source: -1 with errno EBADF, EFAULT or EINTR (cancelled) before reading; otherwise
// the bytes read (counted, progress reported), 0 at the end, negative on failure.
int UnpackRead(UnpackStream& s, int descriptor, void* buffer, unsigned count);

// Reads until count bytes are in or the data ends; the bytes read, or negative when a read failed.
int UnpackReadFull(UnpackStream& s, void* buffer, unsigned count);

// Delivers count bytes: count, kBufferFull when the memory buffer filled (what fits is placed), -1
// after a message when the target took less.
std::int64_t UnpackWrite(UnpackStream& s, const void* data, std::size_t count);

// 0 when the check-magic flag is clear or the next two bytes are the magic (first byte in the low
// half); otherwise "Error: invalid magic" and -1.
int UnpackCheckMagic(UnpackStream& s, std::uint16_t magic);

std::int64_t UnpackUnsupported(UnpackStream& s);

// The decoders of the unpacker table.
std::int64_t UnpackZip(UnpackStream& s);
std::int64_t UnpackLzw(UnpackStream& s);
std::int64_t UnpackGzip(UnpackStream& s);
std::int64_t UnpackLzmaAlone(UnpackStream& s);
std::int64_t UnpackBzip2(UnpackStream& s);
std::int64_t UnpackXz(UnpackStream& s);

}  // namespace unpack
