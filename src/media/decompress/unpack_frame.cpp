// The library's entries, settings and the read and write rules every decoder goes through.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/wide_string.h"
#include "media/decompress/decompress.h"
#include "media/decompress/unpack_stream.h"
#include "platform/raw_fd.h"

namespace unpack {
namespace {

// Process-wide settings that BeginCall copies into each stream record, always under settingsLock.
struct UnpackSettings {
  bool initialised = false;
  UnpackMessageFn message = nullptr;
  UnpackReadFn read = nullptr;
  UnpackWriteFn write = nullptr;
  UnpackProgressFn progress = nullptr;
  const std::atomic<std::uint32_t>* cancel = nullptr;
  void* context = nullptr;
};

std::mutex settingsLock;
UnpackSettings settings;

using Unpacker = std::int64_t (*)(UnpackStream&);
// Indexed by kind, which KindIsKnown limits to 0 through 7; kinds 0 and 7 go to UnpackUnsupported.
constexpr Unpacker kUnpackerTable[8] = {
    UnpackUnsupported, UnpackZip, UnpackLzw, UnpackGzip, UnpackLzmaAlone, UnpackBzip2, UnpackXz, UnpackUnsupported,
};

// Copies the settings into a fresh stream record; false when the library is not initialised.
bool BeginCall(UnpackStream& s) {
  std::lock_guard<std::mutex> hold(settingsLock);
  // Copied before the initialised check, so the not-initialised error is reported through whatever
  // message callback the settings hold.
  s.message = settings.message;
  if (!settings.initialised) return false;
  s.read = settings.read;
  s.write = settings.write;
  s.progress = settings.progress;
  s.cancel = settings.cancel;
  s.context = settings.context;
  // Progress reports the total read during this call, so the count starts again from zero.
  s.runningCount = 0;
  s.checkMagic = true;
  return true;
}

bool KindIsKnown(int kind) { return kind >= 0 && kind <= 7; }

// Runs the decoder; a fatal condition inside it (or memory that cannot be had) ends the call with -1.
std::int64_t RunUnpacker(UnpackStream& s, int kind) {
  try {
    // Both entries check kind with KindIsKnown before reaching here.
    return kUnpackerTable[kind](s);
  } catch (const UnpackFatal&) {
    return -1;
  } catch (const std::bad_alloc&) {
    UnpackMessage(s, "Error: memory allocation error");
    return -1;
  }
}

// Opens the file named by a UTF-8 program path read-only; -1 (errno set) when the path does not
// convert or the file does not open.
int OpenUtf8File(const char* path) {
  char16_t* wide = Utf8ToWide(path);
  if (!wide) {
    errno = ENOENT;
    return -1;
  }
  int fd = platform::RawFdOpenRead(wide);
  // errno is saved around free so the caller's message shows the error of the open itself.
  int error = errno;
  std::free(wide);
  errno = error;
  return fd;
}

}  // namespace

void PrintMessageLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
  std::fflush(stdout);
}

int UnpackRead(UnpackStream& s, int descriptor, void* buffer, unsigned count) {
  if (descriptor < 0) {
    errno = EBADF;
    return -1;
  }
  if (!buffer) {
    errno = EFAULT;
    return -1;
  }
  // A nonzero cancel flag makes every later read fail with EINTR, which the decoders treat like
  // any failed read.
  if (s.cancel && s.cancel->load(std::memory_order_acquire) != 0) {
    errno = EINTR;
    return -1;
  }
  int n = s.read ? s.read(s.context, descriptor, buffer, count) : platform::RawFdRead(descriptor, buffer, count);
  // Progress gets the running total: after reads of 4096 and then 100 bytes it sees 4096, then
  // 4196.
  if (n > 0) {
    s.runningCount += static_cast<unsigned>(n);
    if (s.progress) s.progress(s.context, s.runningCount);
  }
  return n;
}

// Stops at the end of input and returns the bytes gathered, possibly fewer than count; any failed
// read returns its negative result even after a partial read.
int UnpackReadFull(UnpackStream& s, void* buffer, unsigned count) {
  unsigned got = 0;
  while (got < count) {
    int n = UnpackRead(s, s.source, static_cast<std::uint8_t*>(buffer) + got, count - got);
    if (n < 0) return n;
    if (n == 0) break;
    got += static_cast<unsigned>(n);
  }
  return static_cast<int>(got);
}

std::int64_t UnpackWrite(UnpackStream& s, const void* data, std::size_t count) {
  // A nonzero capacity selects memory output. When count exceeds the room, what fits is copied and
  // kBufferFull returned: capacity 100, 90 placed, count 20 copies 10 and leaves 100 placed.
  if (s.memoryCapacity != 0) {
    std::uint64_t room = s.memoryCapacity - s.memoryPlaced;
    if (count > room) {
      std::memcpy(s.memory + s.memoryPlaced, data, room);
      s.memoryPlaced += room;
      return kBufferFull;
    }
    std::memcpy(s.memory + s.memoryPlaced, data, count);
    s.memoryPlaced += count;
    return static_cast<std::int64_t>(count);
  }
  // The file path takes count as unsigned, and anything short of a full write is an error.
  unsigned want = static_cast<unsigned>(count);
  int n = s.write ? s.write(s.context, s.target, data, want) : platform::RawFdWrite(s.target, data, want);
  if (n >= 0 && static_cast<unsigned>(n) == want) return static_cast<std::int64_t>(count);
  if (n < 0)
    UnpackMessage(s, "Error: write error: %d", n);
  else
    UnpackMessage(s, "Error: write error: %d bytes written but %d expected", n, static_cast<int>(want));
  return -1;
}

int UnpackCheckMagic(UnpackStream& s, std::uint16_t magic) {
  if (!s.checkMagic) return 0;
  std::uint8_t bytes[2];
  int n = UnpackRead(s, s.source, bytes, 2);
  // The two bytes are compared little-endian, the first in the low eight bits; nothing is read
  // when checkMagic is false.
  if (n == 2 && (bytes[0] | (bytes[1] << 8)) == magic) return 0;
  UnpackMessage(s, "Error: invalid magic");
  return -1;
}

std::int64_t UnpackUnsupported(UnpackStream& s) {
  UnpackMessage(s, "Error: This compression type is not supported");
  return -1;
}

}  // namespace unpack

using namespace unpack;

void UncompressInit(UnpackMessageFn message, UnpackReadFn read, UnpackWriteFn write, UnpackProgressFn progress,
                    const std::atomic<std::uint32_t>* cancel, void* context) {
  std::lock_guard<std::mutex> hold(settingsLock);
  // A second Init before Exit is ignored, so the first settings stay in force.
  if (settings.initialised) return;
  settings.message = message;
  settings.read = read;
  settings.write = write;
  settings.progress = progress;
  settings.cancel = cancel;
  settings.context = context;
  settings.initialised = true;
}

void UncompressExit() {
  std::lock_guard<std::mutex> hold(settingsLock);
  // read, write and context stay as they were, but with initialised false no call copies them
  // until Init sets every field again.
  settings.message = nullptr;
  settings.progress = nullptr;
  settings.cancel = nullptr;
  settings.initialised = false;
}

std::int64_t UncompressFromHandles(platform::RawHandle source, platform::RawHandle target, int kind) {
  UnpackStream s;
  if (!BeginCall(s)) {
    UnpackMessage(s, "Error: The library has not been initialized");
    return -1;
  }
  // Descriptors made from the caller's handles are not closed here, unlike the source that
  // UncompressToBuffer opens itself.
  s.source = platform::RawFdFromHandle(source);
  if (s.source < 0) {
    UnpackMessage(s, "Error: Could not get source descriptor (errno: %d)", errno);
    return -1;
  }
  s.target = platform::RawFdFromHandle(target);
  if (s.target < 0) {
    UnpackMessage(s, "Error: Could not get target descriptor (errno: %d)", errno);
    return -1;
  }
  if (!KindIsKnown(kind)) {
    UnpackMessage(s, "Error: Unsupported compression format");
    return -1;
  }
  return RunUnpacker(s, kind);
}

std::int64_t UncompressToBuffer(const char* path, void* buffer, unsigned size, int kind) {
  UnpackStream s;
  if (!BeginCall(s)) {
    UnpackMessage(s, "Error: The library has not been initialized");
    return -1;
  }
  // A buffer of no bytes would send the output to the missing target descriptor.
  if (!path || !buffer || size == 0) {
    UnpackMessage(s, "Error: Invalid parameter");
    return -1;
  }
  s.source = OpenUtf8File(path);
  if (s.source < 0) {
    UnpackMessage(s, "Error: Could not open '%s' (errno: %d)", path, errno);
    return -1;
  }
  // With memoryCapacity nonzero, UnpackWrite never reaches this target descriptor.
  s.target = -1;
  s.memory = static_cast<std::uint8_t*>(buffer);
  s.memoryCapacity = size;
  s.memoryPlaced = 0;
  std::int64_t result;
  if (!KindIsKnown(kind)) {
    UnpackMessage(s, "Error: Unsupported compression format");
    result = -1;
  } else {
    result = RunUnpacker(s, kind);
  }
  platform::RawFdClose(s.source);
  return result;
}
