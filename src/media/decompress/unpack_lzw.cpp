// Unix compress (.Z): adaptive LZW with codes of 9 up to 16 bits, read least significant bit first.
//
// Every table entry's string appeared in the output when the entry was made (the previous code's
// string followed by one byte), so a code is decoded by copying from where its string last stood
// while that is still in the output history; older strings are spelled out through the prefix chain.
#include <cstring>
#include <memory>

#include "media/decompress/unpack_stream.h"

namespace unpack {
namespace {

constexpr unsigned kInputSize = kIoChunk + 64;
constexpr unsigned kClear = 256;
constexpr std::size_t kHistory = 1u << 20;       // output kept behind for copies
constexpr std::size_t kSpan = 1u << 20;          // output written between two slides
constexpr std::size_t kSlack = (1u << 16) + 64;  // the longest string (65536 bytes) and over-copy
constexpr std::size_t kOutputSize = kHistory + kSpan + kSlack;

struct LzwState {
  std::uint8_t input[kInputSize + 8];  // room for a four-byte load at the end
  std::uint64_t where[1u << 16];       // output position of each code's string
  std::uint32_t length[1u << 16];
  std::uint16_t prefix[1u << 16];
  std::uint8_t suffix[1u << 16];
  std::uint8_t output[kOutputSize];
};

// Copies a string that lies wholly before dst; may write up to 15 bytes past its end.
inline void CopyString(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (dst - src >= 16) {
    for (std::size_t i = 0; i < n; i += 16) std::memcpy(dst + i, src + i, 16);
  } else {
    std::memcpy(dst, src, n);
  }
}

}  // namespace

std::int64_t UnpackLzw(UnpackStream& s) {
  if (UnpackCheckMagic(s, 0x9D1F) != 0) return -1;
  std::unique_ptr<LzwState> st(new LzwState);
  std::uint8_t header;
  if (UnpackRead(s, s.source, &header, 1) != 1) {
    UnpackMessage(s, "Error: short read");
    return -1;
  }
  const unsigned maxBits = header & 0x1F;
  const bool blockMode = (header & 0x80) != 0;
  if (maxBits > 16) {
    UnpackMessage(s, "Error: compressed with %d bits, can only handle 16 bits", static_cast<int>(maxBits));
    return -1;
  }
  if (maxBits < 9) {
    UnpackMessage(s, "Error: corrupted data");
    return -1;
  }
  const unsigned largestCode = 1u << maxBits;
  for (unsigned i = 0; i < 256; ++i) {
    st->suffix[i] = static_cast<std::uint8_t>(i);
    st->length[i] = 1;
  }

  std::uint8_t* const buf = st->output;
  std::uint8_t* out = buf;
  std::uint8_t* next = buf;  // first byte not delivered yet
  std::uint64_t base = 0;    // output position of buf[0]
  std::int64_t total = 0;

  auto deliver = [&](std::size_t count) -> std::int64_t {
    std::int64_t w = UnpackWrite(s, next, count);
    if (w == kBufferFull) return static_cast<std::int64_t>(s.memoryCapacity);
    if (w < 0) return -1;
    total += static_cast<std::int64_t>(count);
    next += count;
    return 0;
  };
  // After each code: deliver whole chunks, and slide the history back once the span is used.
  auto settle = [&]() -> std::int64_t {
    while (static_cast<std::size_t>(out - next) >= kIoChunk) {
      std::int64_t r = deliver(kIoChunk);
      if (r != 0) return r;
    }
    if (out >= buf + kHistory + kSpan) {
      std::size_t shift = static_cast<std::size_t>(out - buf) - kHistory;
      std::memmove(buf, buf + shift, kHistory);
      base += shift;
      out -= shift;
      next -= shift;
    }
    return 0;
  };
  // The next point at which settle() must run.
  auto settlePoint = [&]() {
    std::uint8_t* chunkEnd = next + kIoChunk;
    std::uint8_t* spanEnd = buf + kHistory + kSpan;
    return chunkEnd < spanEnd ? chunkEnd : spanEnd;
  };
  std::uint8_t* settleAt = settlePoint();

  // The width grows once the next free code passes maxCode. As in compress itself, a 9-bit stream
  // also moves to 10-bit codes when its table is full (the table stays at 512 entries).
  unsigned bits = 9;
  unsigned mask = (1u << bits) - 1;
  unsigned maxCode = mask;
  unsigned freeCode = blockMode ? 257 : 256;
  bool first = true;
  unsigned oldCode = 0;
  std::uint64_t prevPos = 0;  // where the previous code's string starts
  std::uint32_t prevLen = 0;

  // Bit positions count from the start of the code data; the buffer holds bytes from bufferStart on.
  std::uint64_t bitPos = 0;
  std::uint64_t groupStart = 0;  // where the current code width began
  std::uint64_t bufferStart = 0;
  unsigned filled = 0;
  bool ended = false;

  for (;;) {
    // Keep at least 64 unread bytes buffered until the input ends.
    std::uint64_t at = bitPos >> 3;
    unsigned unread = at < bufferStart + filled ? static_cast<unsigned>(bufferStart + filled - at) : 0;
    if (!ended && unread < 64) {
      unsigned skip = filled - unread;
      std::memmove(st->input, st->input + skip, unread);
      bufferStart += skip;
      filled = unread;
      while (!ended && filled < 64) {
        unsigned room = kInputSize - filled;
        int n = UnpackRead(s, s.source, st->input + filled, room < kIoChunk ? room : kIoChunk);
        if (n < 0) {
          UnpackMessage(s, "Error: read error");
          return -1;
        }
        if (n == 0) ended = true;
        filled += static_cast<unsigned>(n);
      }
      std::memset(st->input + filled, 0, 4);
    }
    // Decode while at least 64 bytes stay buffered, or, once the input ended, while whole codes do.
    const std::uint64_t endByte = bufferStart + filled;
    if (ended && bitPos + bits > endByte * 8) break;
    while (ended ? bitPos + bits <= endByte * 8 : (bitPos >> 3) + 64 <= endByte) {
      if (freeCode > maxCode) {
        // A new width starts at the end of the current group of eight codes.
        std::uint64_t group = static_cast<std::uint64_t>(bits) * 8;
        bitPos = groupStart + (bitPos - groupStart + group - 1) / group * group;
        groupStart = bitPos;
        ++bits;
        mask = (1u << bits) - 1;
        maxCode = bits == maxBits ? largestCode : mask;
        break;  // the position moved: check the buffer again
      }
      std::uint32_t word;
      std::memcpy(&word, st->input + ((bitPos >> 3) - bufferStart), 4);
      unsigned code = (word >> (bitPos & 7)) & mask;
      bitPos += bits;

      if (first) {
        if (code >= 256) {
          UnpackMessage(s, "Error: corrupted data");
          return -1;
        }
        first = false;
        oldCode = code;
        prevPos = base + static_cast<std::uint64_t>(out - buf);
        prevLen = 1;
        *out++ = static_cast<std::uint8_t>(code);
        continue;
      }
      if (code == kClear && blockMode) {
        freeCode = 256;
        std::uint64_t group = static_cast<std::uint64_t>(bits) * 8;
        bitPos = groupStart + (bitPos - groupStart + group - 1) / group * group;
        groupStart = bitPos;
        bits = 9;
        mask = maxCode = (1u << bits) - 1;
        break;
      }
      // A code the table does not hold yet: above the one being defined, or any once the table is full.
      if (code > freeCode || code >= largestCode) {
        UnpackMessage(s, "Error: corrupted data");
        return -1;
      }
      // The string of code, or for the code being defined, the previous string and its first byte.
      const bool defining = code == freeCode;
      const unsigned source = defining ? oldCode : code;
      const std::uint32_t len = st->length[source];
      const std::uint64_t here = base + static_cast<std::uint64_t>(out - buf);
      if (source < 256) {
        *out = static_cast<std::uint8_t>(source);
      } else if (st->where[source] >= base) {
        CopyString(out, buf + (st->where[source] - base), len);
      } else {
        std::uint8_t* p = out + len;
        unsigned c = source;
        while (c >= 256) {
          *--p = st->suffix[c];
          c = st->prefix[c];
        }
        *--p = static_cast<std::uint8_t>(c);
      }
      std::uint32_t outLen = len;
      if (defining) out[outLen++] = out[0];
      if (freeCode < largestCode) {
        st->where[freeCode] = prevPos;
        st->length[freeCode] = prevLen + 1;
        st->prefix[freeCode] = static_cast<std::uint16_t>(oldCode);
        st->suffix[freeCode] = out[0];
        ++freeCode;
      }
      out += outLen;
      prevPos = here;
      prevLen = outLen;
      oldCode = code;
      if (out >= settleAt) {
        std::int64_t r = settle();
        if (r != 0) return r;
        settleAt = settlePoint();
      }
    }
  }
  while (out > next) {
    std::size_t n = static_cast<std::size_t>(out - next);
    std::int64_t r = deliver(n < kIoChunk ? n : kIoChunk);
    if (r != 0) return r;
  }
  return total;
}

}  // namespace unpack
