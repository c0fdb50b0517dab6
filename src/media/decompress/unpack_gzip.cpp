// gzip (RFC 1952): members one after another, each a header, a DEFLATE stream and a trailer.
#include <cstring>

#include "media/decompress/inflate.h"
#include "media/decompress/unpack_stream.h"

namespace unpack {
namespace {

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Makes n bytes available; reports a failed read.
bool GzipFillInput(InflateInput& in, UnpackStream& s, unsigned n) {
  bool readFailed;
  if (in.TopUp(n, &readFailed)) return true;
  if (readFailed) UnpackMessage(s, "Error: read error");
  return false;
}

// Skips a zero-terminated text.
bool SkipText(InflateInput& in, UnpackStream& s) {
  for (;;) {
    if (!GzipFillInput(in, s, 1)) return false;
    auto* zero = static_cast<std::uint8_t*>(std::memchr(in.pos, 0, static_cast<std::size_t>(in.end - in.pos)));
    if (zero) {
      in.pos = zero + 1;
      return true;
    }
    in.pos = in.end;
  }
}

// Reads the member header that follows the magic; true when it was read in full and names deflate.
bool GzipCheckHeader(InflateInput& in, UnpackStream& s) {
  bool ok = GzipFillInput(in, s, 8) && in.pos[0] == 8;
  if (ok) {
    std::uint8_t flags = in.pos[1];
    in.pos += 8;
    if (flags & 0x04) {
      ok = GzipFillInput(in, s, 2);
      if (ok) {
        unsigned extra = in.pos[0] | in.pos[1] << 8;
        in.pos += 2;
        ok = GzipFillInput(in, s, extra);
        if (ok) in.pos += extra;
      }
    }
    if (ok && (flags & 0x08)) ok = SkipText(in, s);
    if (ok && (flags & 0x10)) ok = SkipText(in, s);
    if (ok && (flags & 0x02)) {
      ok = GzipFillInput(in, s, 2);
      if (ok) in.pos += 2;
    }
  }
  if (!ok) UnpackMessage(s, "Error: corrupted data");
  return ok;
}

}  // namespace

std::int64_t UnpackGzip(UnpackStream& s) {
  if (UnpackCheckMagic(s, 0x8B1F) != 0) return -1;
  InflateInput in(s, false, 0);
  std::int64_t result = 0;
  bool lengthError = false;
  for (;;) {
    if (!GzipCheckHeader(in, s)) return -1;
    InflateResult member = InflateStream(in, s);
    if (member.result == kBufferFull) return static_cast<std::int64_t>(s.memoryCapacity);
    if (member.result < 0) return member.result;
    result += member.result;

    if (!GzipFillInput(in, s, 8)) {
      UnpackMessage(s, "Error: corrupted data");
      return -1;
    }
    std::uint32_t crc = LoadLe32(in.pos);
    std::uint32_t size = LoadLe32(in.pos + 4);
    in.pos += 8;
    if (crc != member.crc) {
      UnpackMessage(s, "Error: crc error");
      return -1;
    }
    if (size != member.count) {
      UnpackMessage(s, "Error: incorrect length");
      lengthError = true;
    }

    bool readFailed;
    if (!in.TopUp(2, &readFailed)) {
      if (readFailed) {
        // The input may go on with another member: a failed read is no clean end.
        UnpackMessage(s, "Error: read error");
        return -1;
      }
      break;
    }
    if (in.pos[0] != 0x1F || in.pos[1] != 0x8B) break;
    in.pos += 2;
  }
  return lengthError ? -1 : result;
}

}  // namespace unpack
