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

// Reads bytes of the archive that do not count as compressed input (the extra field). With a read
// callback the source position is the callback's, so they are read through it; otherwise straight
// from the descriptor.
bool ReadUncounted(UnpackStream& s, std::uint8_t* buffer, std::uint64_t count) {
  while (count > 0) {
    unsigned want = count < 65536 ? static_cast<unsigned>(count) : 65536u;
    int n = s.read ? s.read(s.context, s.source, buffer, want) : platform::RawFdRead(s.source, buffer, want);
    if (n <= 0) return false;
    buffer += n;
    count -= static_cast<unsigned>(n);
  }
  return true;
}

// Moves past bytes the walk does not use, uncounted; without a read callback the descriptor seeks.
bool SkipBytes(UnpackStream& s, std::uint64_t count) {
  if (count == 0) return true;
  if (!s.read) return platform::RawFdSkip(s.source, static_cast<std::int64_t>(count));
  std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[65536]);
  while (count > 0) {
    unsigned want = count < 65536 ? static_cast<unsigned>(count) : 65536u;
    if (!ReadUncounted(s, scratch.get(), want)) return false;
    count -= want;
  }
  return true;
}

// An entry of 4 GiB or more, or one written by a streaming archiver, has all ones in the header's
// size fields and its real sizes in the ZIP64 extra block (id 1): the uncompressed size first, then
// the compressed size, each present only where the header field is all ones.
void ApplyZip64Sizes(const std::uint8_t* extra, unsigned length, std::uint64_t* size, std::uint64_t* compressedSize) {
  auto load64 = [](const std::uint8_t* p) { return LoadLe32(p) | static_cast<std::uint64_t>(LoadLe32(p + 4)) << 32; };
  for (unsigned at = 0; at + 4 <= length;) {
    unsigned id = LoadLe16(extra + at), blockLength = LoadLe16(extra + at + 2);
    const std::uint8_t* p = extra + at + 4;
    if (at + 4 + blockLength > length) return;
    if (id == 1) {
      unsigned used = 0;
      if (*size == 0xFFFFFFFFu && used + 8 <= blockLength) *size = load64(p + used), used += 8;
      if (*compressedSize == 0xFFFFFFFFu && used + 8 <= blockLength) *compressedSize = load64(p + used);
      return;
    }
    at += 4 + blockLength;
  }
}

}  // namespace

// The walk ends at the central directory, or at the first entry it cannot take (a message says
// why): the result is then the byte count of the last entry decoded, or -14 when none was. Read
// failures inside the structure and damaged entries end it with a negative result.
std::int64_t UnpackZip(UnpackStream& s) {
  std::int64_t result = -14;  // no entry decoded yet
  std::unique_ptr<std::uint8_t[]> extra(new std::uint8_t[65536]);
  for (;;) {
    std::uint8_t sig[4];
    if (!ReadStructure(s, sig, 4)) return -1;
    std::uint32_t signature = LoadLe32(sig);
    if (signature == kCentralDirectorySignature) break;
    if (signature != kLocalHeaderSignature) {
      UnpackMessage(s, "Error: invalid zip magic %08X", signature);
      break;
    }
    std::uint8_t h[26];
    if (!ReadStructure(s, h, 26)) return -1;
    unsigned flags = LoadLe16(h + 2);
    unsigned method = LoadLe16(h + 4);
    std::uint32_t crc = LoadLe32(h + 10);
    std::uint64_t compressedSize = LoadLe32(h + 14);
    std::uint64_t size = LoadLe32(h + 18);
    unsigned nameLength = LoadLe16(h + 22);
    unsigned extraLength = LoadLe16(h + 24);
    if (method != 8) {
      UnpackMessage(s, "Error: zip method method %d is not supported", static_cast<int>(method));
      break;
    }
    if (flags & 0x09) {
      UnpackMessage(s, "Error: zip flags 1 and 8 are not supported");
      break;
    }
    std::string name(nameLength, '\0');
    if (nameLength && !ReadStructure(s, name.data(), nameLength)) return -1;
    UnpackMessage(s, "Processing archive file '%s'", name.c_str());
    // Where the extra field cannot be passed the next header's position is unknown: the walk ends.
    if (!ReadUncounted(s, extra.get(), extraLength)) {
      UnpackMessage(s, "Error: Not implemented");
      break;
    }
    ApplyZip64Sizes(extra.get(), extraLength, &size, &compressedSize);

    s.zipCompressedSize = compressedSize;
    InflateInput input(s, true, compressedSize);
    InflateResult entry = InflateStream(input, s);
    s.zipCrc = entry.crc;
    s.zipBytesOut = entry.result >= 0 ? static_cast<std::uint64_t>(entry.result) : entry.count;
    if (entry.result == kBufferFull) return static_cast<std::int64_t>(s.memoryCapacity);
    if (entry.result < 0) {
      UnpackMessage(s, "Error: inflate error");
      return entry.result;
    }
    result = entry.result;
    if (static_cast<std::uint64_t>(entry.result) != size) {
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
