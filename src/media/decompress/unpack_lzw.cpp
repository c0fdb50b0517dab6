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

// The code width. It grows once the next free code passes maxCode; as in compress itself, a 9-bit
// stream also moves to 10-bit codes when its table is full (the table stays at 512 entries). A new
// width, or the clear code's return to 9 bits, starts at the end of the current group of eight codes.
struct CodeWidth {
  unsigned bits = 9;
  unsigned mask = (1u << 9) - 1;
  unsigned maxCode = (1u << 9) - 1;
  std::uint64_t groupStart = 0;  // bit position where this width began

  void StartAtGroupEnd(std::uint64_t& bitPos) {
    const std::uint64_t group = static_cast<std::uint64_t>(bits) * 8;
    bitPos = groupStart + (bitPos - groupStart + group - 1) / group * group;
    groupStart = bitPos;
  }
  void Widen(std::uint64_t& bitPos, unsigned maxBits, unsigned largestCode) {
    StartAtGroupEnd(bitPos);
    ++bits;
    mask = (1u << bits) - 1;
    maxCode = bits == maxBits ? largestCode : mask;
  }
  void Clear(std::uint64_t& bitPos) {
    StartAtGroupEnd(bitPos);
    bits = 9;
    mask = maxCode = (1u << bits) - 1;
  }
};

class LzwDecoder {
 public:
  LzwDecoder(UnpackStream& s, unsigned maxBits, bool blockMode)
      : s_(s),
        st_(new LzwState),
        maxBits_(maxBits),
        blockMode_(blockMode),
        largestCode_(1u << maxBits),
        buf_(st_->output),
        out_(buf_),
        next_(buf_),
        freeCode_(blockMode ? 257 : 256) {
    for (unsigned i = 0; i < 256; ++i) {
      st_->suffix[i] = static_cast<std::uint8_t>(i);
      st_->length[i] = 1;
    }
    settleAt_ = SettlePoint();
  }

  std::int64_t Run() {
    for (;;) {
      if (!FillInput()) {
        UnpackMessage(s_, "Error: read error");
        return -1;
      }
      // Decode while at least 64 bytes stay buffered, or, once the input ended, while whole codes do.
      if (ended_ && bitPos_ + width_.bits > (bufferStart_ + filled_) * 8) break;
      std::int64_t r = DecodeCodes();
      if (r != 0) return r;
    }
    while (out_ > next_) {
      std::size_t n = static_cast<std::size_t>(out_ - next_);
      std::int64_t r = Deliver(n < kIoChunk ? n : kIoChunk);
      if (r != 0) return r;
    }
    return total_;
  }

 private:
  // Keeps at least 64 unread bytes buffered until the input ends; false when a read failed.
  bool FillInput() {
    const std::uint64_t at = bitPos_ >> 3;
    const unsigned unread = at < bufferStart_ + filled_ ? static_cast<unsigned>(bufferStart_ + filled_ - at) : 0;
    if (ended_ || unread >= 64) return true;
    const unsigned skip = filled_ - unread;
    std::memmove(st_->input, st_->input + skip, unread);
    bufferStart_ += skip;
    filled_ = unread;
    while (!ended_ && filled_ < 64) {
      const unsigned room = kInputSize - filled_;
      int n = UnpackRead(s_, s_.source, st_->input + filled_, room < kIoChunk ? room : kIoChunk);
      if (n < 0) return false;
      if (n == 0) ended_ = true;
      filled_ += static_cast<unsigned>(n);
    }
    std::memset(st_->input + filled_, 0, 4);
    return true;
  }

  std::int64_t Deliver(std::size_t count) {
    std::int64_t w = UnpackWrite(s_, next_, count);
    if (w == kBufferFull) return static_cast<std::int64_t>(s_.memoryCapacity);
    if (w < 0) return -1;
    total_ += static_cast<std::int64_t>(count);
    next_ += count;
    return 0;
  }

  // After a code: deliver whole chunks, and slide the history back once the span is used.
  std::int64_t Settle() {
    while (static_cast<std::size_t>(out_ - next_) >= kIoChunk) {
      std::int64_t r = Deliver(kIoChunk);
      if (r != 0) return r;
    }
    if (out_ >= buf_ + kHistory + kSpan) {
      std::size_t shift = static_cast<std::size_t>(out_ - buf_) - kHistory;
      std::memmove(buf_, buf_ + shift, kHistory);
      base_ += shift;
      out_ -= shift;
      next_ -= shift;
    }
    settleAt_ = SettlePoint();
    return 0;
  }

  // The next point at which Settle() must run.
  std::uint8_t* SettlePoint() const {
    std::uint8_t* chunkEnd = next_ + kIoChunk;
    std::uint8_t* spanEnd = buf_ + kHistory + kSpan;
    return chunkEnd < spanEnd ? chunkEnd : spanEnd;
  }

  // Codes while the buffer holds them; returns 0 when the buffer must be looked at again (it ran
  // low, or the code width changed), else the call's result. The hot loop: its state lives in
  // locals and goes back to the members on the way out.
  std::int64_t DecodeCodes() {
    LzwState& st = *st_;
    std::uint8_t* const buf = buf_;
    std::uint8_t* out = out_;
    std::uint64_t bitPos = bitPos_;
    CodeWidth width = width_;
    unsigned freeCode = freeCode_;
    unsigned oldCode = oldCode_;
    std::uint64_t prevPos = prevPos_;  // where the previous code's string starts
    std::uint32_t prevLen = prevLen_;
    const std::uint64_t endByte = bufferStart_ + filled_;
    const std::uint64_t bufferStart = bufferStart_;
    auto save = [&]() {
      out_ = out;
      bitPos_ = bitPos;
      width_ = width;
      freeCode_ = freeCode;
      oldCode_ = oldCode;
      prevPos_ = prevPos;
      prevLen_ = prevLen;
    };
    auto corrupted = [&]() -> std::int64_t {
      UnpackMessage(s_, "Error: corrupted data");
      return -1;
    };

    while (ended_ ? bitPos + width.bits <= endByte * 8 : (bitPos >> 3) + 64 <= endByte) {
      if (freeCode > width.maxCode) {
        width.Widen(bitPos, maxBits_, largestCode_);
        break;
      }
      std::uint32_t word;
      std::memcpy(&word, st.input + ((bitPos >> 3) - bufferStart), 4);
      const unsigned code = (word >> (bitPos & 7)) & width.mask;
      bitPos += width.bits;

      if (first_) {
        if (code >= 256) return corrupted();
        first_ = false;
        oldCode = code;
        prevPos = base_ + static_cast<std::uint64_t>(out - buf);
        prevLen = 1;
        *out++ = static_cast<std::uint8_t>(code);
        continue;
      }
      if (code == kClear && blockMode_) {
        freeCode = 256;
        width.Clear(bitPos);
        break;
      }
      // A code the table does not hold yet: above the one being defined, or any once the table is full.
      if (code > freeCode || code >= largestCode_) return corrupted();
      // The string of code, or for the code being defined, the previous string and its first byte.
      const bool defining = code == freeCode;
      const unsigned source = defining ? oldCode : code;
      const std::uint32_t len = st.length[source];
      const std::uint64_t here = base_ + static_cast<std::uint64_t>(out - buf);
      WriteString(st, out, buf, source, len);
      std::uint32_t outLen = len;
      if (defining) out[outLen++] = out[0];
      if (freeCode < largestCode_) {
        st.where[freeCode] = prevPos;
        st.length[freeCode] = prevLen + 1;
        st.prefix[freeCode] = static_cast<std::uint16_t>(oldCode);
        st.suffix[freeCode] = out[0];
        ++freeCode;
      }
      out += outLen;
      prevPos = here;
      prevLen = outLen;
      oldCode = code;
      if (out >= settleAt_) {
        save();
        std::int64_t r = Settle();
        if (r != 0) return r;
        out = out_;
      }
    }
    save();
    return 0;
  }

  // The string of a code at out: copied from where it last stood while that is still in the
  // history, else spelled out backwards through the prefix chain.
  void WriteString(const LzwState& st, std::uint8_t* out, const std::uint8_t* buf, unsigned code,
                   std::uint32_t len) const {
    if (code < 256) {
      *out = static_cast<std::uint8_t>(code);
    } else if (st.where[code] >= base_) {
      CopyString(out, buf + (st.where[code] - base_), len);
    } else {
      std::uint8_t* p = out + len;
      unsigned c = code;
      while (c >= 256) {
        *--p = st.suffix[c];
        c = st.prefix[c];
      }
      *--p = static_cast<std::uint8_t>(c);
    }
  }

  UnpackStream& s_;
  std::unique_ptr<LzwState> st_;
  const unsigned maxBits_;
  const bool blockMode_;
  const unsigned largestCode_;

  // Output: the history, then the bytes not delivered yet from next_ up to out_.
  std::uint8_t* const buf_;
  std::uint8_t* out_;
  std::uint8_t* next_;
  std::uint8_t* settleAt_ = nullptr;
  std::uint64_t base_ = 0;  // output position of buf_[0]
  std::int64_t total_ = 0;

  // The table's growth and the code before.
  CodeWidth width_;
  unsigned freeCode_;
  bool first_ = true;
  unsigned oldCode_ = 0;
  std::uint64_t prevPos_ = 0;
  std::uint32_t prevLen_ = 0;

  // Bit positions count from the start of the code data; the buffer holds bytes from bufferStart_ on.
  std::uint64_t bitPos_ = 0;
  std::uint64_t bufferStart_ = 0;
  unsigned filled_ = 0;
  bool ended_ = false;
};

}  // namespace

std::int64_t UnpackLzw(UnpackStream& s) {
  if (UnpackCheckMagic(s, 0x9D1F) != 0) return -1;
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
  return LzwDecoder(s, maxBits, blockMode).Run();
}

}  // namespace unpack
