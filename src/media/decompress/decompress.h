#pragma once
// Stream decompression of compressed raw disk images: ZIP (deflated entries), Unix compress (.Z), gzip,
// LZMA-alone, bzip2 and xz. Results are byte counts (>= 0) or negative failure codes; messages that
// begin "Error: " go to the message callback.
#include <atomic>
#include <cstdint>

#include "platform/raw_fd.h"

// The format selector of the library's entries.
enum CompressionKind : int {
  kCompressionNone = 0,
  kCompressionZip = 1,
  kCompressionLzw = 2,
  kCompressionGzip = 3,
  kCompressionLzmaAlone = 4,
  kCompressionBzip2 = 5,
  kCompressionXz = 6,
  kCompressionReserved = 7,
};

// printf-style; one call per message; the text carries no line break.
using UnpackMessageFn = void (*)(const char* format, ...);
// (context, descriptor, buffer, count): bytes read, 0 at the end of the data, negative on failure.
using UnpackReadFn = int (*)(void* context, int descriptor, void* buffer, unsigned count);
// (context, descriptor, data, count): bytes written, negative on failure.
using UnpackWriteFn = int (*)(void* context, int descriptor, const void* data, unsigned count);
// (context, compressed bytes read so far in the current call).
using UnpackProgressFn = void (*)(void* context, std::uint64_t compressedBytesRead);

// Stores the settings unless the library is initialised already (then nothing changes). While the
// cancel word is non-zero every read of the library fails. Each entry call works on a copy of the
// settings taken when it starts.
void UncompressInit(UnpackMessageFn message, UnpackReadFn read, UnpackWriteFn write, UnpackProgressFn progress,
                    const std::atomic<std::uint32_t>* cancel, void* context);
void UncompressExit();

// Decompresses the whole stream read from source into target (through the write callback when one
// is set). The handles stay the caller's.
std::int64_t UncompressFromHandles(platform::RawHandle source, platform::RawHandle target, int kind);

// Decompresses the start of the file at path (UTF-8) into buffer until the stream ends or size bytes
// are placed; the result is then the count placed (size when the buffer filled).
std::int64_t UncompressToBuffer(const char* path, void* buffer, unsigned size, int kind);
