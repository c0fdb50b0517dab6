// ZIP archives walked through their local file headers, each deflated entry inflated in turn.
#include <cerrno>
#include <memory>
#include <string>

#include "media/decompress/inflate.h"
#include "media/decompress/unpack_stream.h"
#include "platform/raw_fd.h"

namespace unpack {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralDirectorySignature = 0x02014B50;

inline std::uint16_t LoadLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads exactly count bytes of the archive's structure; false (after a message) when it ends or fails.
bool ReadStructure(UnpackStream& s, void* buffer, unsigned count) {
  int n = UnpackReadFull(s, buffer, count);
  if (n == static_cast<int>(count)) return true;
  UnpackMessage(s, n < 0 ? "Error: read error" : "Error: unexpected EOF");
  return false;
}

// Moves past bytes the walk does not use. With a read callback the source position is the
// callback's, so the bytes are read through it; otherwise the descriptor seeks. Neither counts as
// compressed input.
bool SkipBytes(UnpackStream& s, std::uint64_t count) {
  if (count == 0) return true;
  if (!s.read) return platform::RawFdSkip(s.source, static_cast<std::int64_t>(count));
  std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[65536]);
  while (count > 0) {
    unsigned want = count < 65536 ? static_cast<unsigned>(count) : 65536u;
    int n = s.read(s.context, s.source, scratch.get(), want);
    if (n <= 0) return false;
    count -= static_cast<unsigned>(n);
  }
  return true;
}

}  // namespace

std::int64_t UnpackZip(UnpackStream& s) {
  std::int64_t result = -14;  // no entry decoded yet
  for (;;) {
    std::uint8_t sig[4];
    if (!ReadStructure(s, sig, 4)) return -1;
    std::uint32_t signature = LoadLe32(sig);
    if (signature == kCentralDirectorySignature) break;
    if (signature != kLocalHeaderSignature) {
      UnpackMessage(s, "Error: invalid zip magic %08X", signature);
      return -1;
    }
    std::uint8_t h[26];
    if (!ReadStructure(s, h, 26)) return -1;
    unsigned flags = LoadLe16(h + 2);
    unsigned method = LoadLe16(h + 4);
    std::uint32_t crc = LoadLe32(h + 10);
    std::uint32_t compressedSize = LoadLe32(h + 14);
    std::uint32_t size = LoadLe32(h + 18);
    unsigned nameLength = LoadLe16(h + 22);
    unsigned extraLength = LoadLe16(h + 24);
    if (method != 8) {
      UnpackMessage(s, "Error: zip method method %d is not supported", static_cast<int>(method));
      return -1;
    }
    if (flags & 0x09) {
      UnpackMessage(s, "Error: zip flags 1 and 8 are not supported");
      return -1;
    }
    std::string name(nameLength, '\0');
    if (nameLength && !ReadStructure(s, name.data(), nameLength)) return -1;
    UnpackMessage(s, "Processing archive file '%s'", name.c_str());
    if (!SkipBytes(s, extraLength)) {
      UnpackMessage(s, "Error: Not implemented");
      return -1;
    }

    s.zipCompressedSize = compressedSize;
    InflateInput input(s, true, compressedSize);
    InflateResult entry = InflateStream(input, s);
    s.zipCrc = entry.crc;
    s.zipBytesOut = entry.count;
    if (entry.result == kBufferFull) return static_cast<std::int64_t>(s.memoryCapacity);
    if (entry.result < 0) {
      UnpackMessage(s, "Error: inflate error");
      return entry.result;
    }
    result = entry.result;
    if (entry.count != size) {
      UnpackMessage(s, "Error: bad length");
      return -1;
    }
    if (entry.crc != crc) {
      UnpackMessage(s, "Error: crc error");
      return -1;
    }
    // Compressed bytes the stream did not use still belong to the entry.
    if (!SkipBytes(s, input.limitLeft())) {
      UnpackMessage(s, "Error: read error");
      return -1;
    }
  }
  return result;
}

}  // namespace unpack
