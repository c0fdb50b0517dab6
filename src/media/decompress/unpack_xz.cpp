// xz: streams of blocks (LZMA2, optionally after the x86 branch converter), each with its check,
// followed by an index and a footer; stream padding and further streams may follow.
#include <mbedtls/sha256.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/decompress/lzma_decoder.h"
#include "media/decompress/unpack_crc.h"
#include "media/decompress/unpack_input.h"
#include "media/decompress/unpack_stream.h"
#include "media/decompress/xz_bcj_x86.h"

namespace unpack {
namespace {

// Decoder statuses; every one but 0 and 1 ends the call with its negative.
constexpr int kXzStreamEnd = 1;
constexpr int kXzUnsupportedCheck = 2;
constexpr int kXzMemError = 3;
constexpr int kXzMemLimit = 4;
constexpr int kXzFormatError = 5;
constexpr int kXzOptionsError = 6;
constexpr int kXzDataError = 7;
constexpr int kXzBufError = 8;

constexpr std::size_t kDictLimit = 64u << 20;
constexpr std::uint8_t kHeaderMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr unsigned kCheckSizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
constexpr unsigned kCheckNone = 0, kCheckCrc32 = 1, kCheckCrc64 = 4, kCheckSha256 = 10;

// Why the call ends before the data does: a decoder status (2 to 8), a failed read (errno), or a
// delivery that ended it (the buffer-full result, or -7 after a failed write). Every stage returns
// false once one of these is recorded, and the entry turns it into the call's result.
class XzEnd {
 public:
  enum Kind { kNone, kStatus, kReadFailed, kDelivered };
  [[nodiscard]] bool Stop(int status) { return Set(kStatus, status); }
  [[nodiscard]] bool ReadFailed(int error) { return Set(kReadFailed, error); }
  [[nodiscard]] bool Delivered(std::int64_t result) { return Set(kDelivered, result); }
  Kind kind() const { return kind_; }
  std::int64_t value() const { return value_; }

 private:
  bool Set(Kind kind, std::int64_t value) {
    kind_ = kind;
    value_ = value;
    return false;
  }
  Kind kind_ = kNone;
  std::int64_t value_ = 0;
};

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// The compressed input. Running out of it while the stream needs more is status 8.
class XzInput : public ChunkedInput {
 public:
  XzInput(UnpackStream& s, XzEnd& end) : ChunkedInput(s, kLzmaInputMargin), end_(end) {}
  // Reads more; *more is false once the input has ended.
  [[nodiscard]] bool More(bool* more) {
    int n = Refill();
    if (n < 0) return end_.ReadFailed(errno);
    *more = n > 0;
    return true;
  }
  // *has tells whether n bytes (at most kLzmaInputMargin) are available, reading when needed.
  [[nodiscard]] bool Has(std::size_t n, bool* has) {
    *has = true;
    while (static_cast<std::size_t>(end - pos) < n) {
      if (!More(has)) return false;
      if (!*has) return true;
    }
    return true;
  }
  [[nodiscard]] bool Need(std::size_t n) {
    bool has;
    if (!Has(n, &has)) return false;
    return has || end_.Stop(kXzBufError);
  }
  [[nodiscard]] bool Byte(std::uint8_t* b) {
    if (!Need(1)) return false;
    *b = *pos++;
    return true;
  }
  // Copies n bytes out (any count).
  [[nodiscard]] bool Take(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (pos == end && !Need(1)) return false;
      std::size_t k = static_cast<std::size_t>(end - pos);
      if (k > n) k = n;
      std::memcpy(out, pos, k);
      pos += k;
      out += k;
      n -= k;
    }
    return true;
  }

 private:
  XzEnd& end_;
};

// The block check of the stream's type, over the bytes a block delivers.
class XzCheck {
 public:
  XzCheck() { mbedtls_sha256_init(&sha_); }
  ~XzCheck() { mbedtls_sha256_free(&sha_); }
  void Start(unsigned type) {
    type_ = type;
    crc32_ = 0;
    crc64_ = 0;
    if (type_ == kCheckSha256) mbedtls_sha256_starts_ret(&sha_, 0);
  }
  void Update(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    if (type_ == kCheckCrc32)
      crc32_ = Crc32(crc32_, p, n);
    else if (type_ == kCheckCrc64)
      crc64_ = Crc64(crc64_, p, n);
    else if (type_ == kCheckSha256)
      mbedtls_sha256_update_ret(&sha_, p, n);
  }
  // Whether the stored check equals the computed one; types this decoder cannot compute pass.
  bool Matches(const std::uint8_t* stored) {
    std::uint8_t mine[32];
    if (type_ == kCheckCrc32) {
      for (int i = 0; i < 4; ++i) mine[i] = static_cast<std::uint8_t>(crc32_ >> (8 * i));
      return std::memcmp(mine, stored, 4) == 0;
    }
    if (type_ == kCheckCrc64) {
      for (int i = 0; i < 8; ++i) mine[i] = static_cast<std::uint8_t>(crc64_ >> (8 * i));
      return std::memcmp(mine, stored, 8) == 0;
    }
    if (type_ == kCheckSha256) {
      mbedtls_sha256_finish_ret(&sha_, mine);
      return std::memcmp(mine, stored, 32) == 0;
    }
    return true;
  }

 private:
  unsigned type_ = 0;
  std::uint32_t crc32_ = 0;
  std::uint64_t crc64_ = 0;
  mbedtls_sha256_context sha_;
};

// The output buffer: bytes of the block in hand go through the branch converter (when the block
// uses it) and the check before they are delivered in chunks of up to kIoChunk bytes.
class XzOutput {
 public:
  XzOutput(UnpackStream& s, XzCheck& check, XzEnd& end)
      : s_(s), check_(check), end_(end), buf_(new std::uint8_t[kIoChunk]) {}
  std::size_t room() const { return kIoChunk - len_; }
  std::uint8_t* tail() { return buf_.get() + len_; }
  void StartBlock(bool bcj) {
    bcj_ = bcj;
    converter_.Reset();
  }
  // n new bytes were placed at tail().
  [[nodiscard]] bool Added(std::size_t n) {
    len_ += n;
    std::size_t ready = bcj_ ? final_ + converter_.Run(buf_.get() + final_, len_ - final_) : len_;
    check_.Update(buf_.get() + final_, ready - final_);
    final_ = ready;
    return len_ < kIoChunk || Deliver();
  }
  // The block ended: the bytes the converter still held are final as they are.
  void EndBlock() {
    check_.Update(buf_.get() + final_, len_ - final_);
    final_ = len_;
  }
  // Delivers the final bytes; those the converter holds move to the front.
  [[nodiscard]] bool Deliver() {
    if (final_ > 0) {
      std::int64_t w = UnpackWrite(s_, buf_.get(), final_);
      if (w == kBufferFull) return end_.Delivered(static_cast<std::int64_t>(s_.memoryCapacity));
      if (w < 0) {
        UnpackMessage(s_, "Error: write error (errno: %d)", errno);
        return end_.Delivered(-7);
      }
      total_ += static_cast<std::int64_t>(final_);
    }
    std::memmove(buf_.get(), buf_.get() + final_, len_ - final_);
    len_ -= final_;
    final_ = 0;
    return true;
  }
  // Everything in the buffer, as it is, when the call ends.
  [[nodiscard]] bool DeliverAll() {
    final_ = len_;
    return Deliver();
  }
  std::int64_t total() const { return total_; }

 private:
  UnpackStream& s_;
  XzCheck& check_;
  XzEnd& end_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t len_ = 0;
  std::size_t final_ = 0;
  bool bcj_ = false;
  XzBcjX86 converter_;
  std::int64_t total_ = 0;
};

// Reads a variable-length integer of at most 9 bytes from p (within end).
bool ReadVli(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t* value) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 9; ++i) {
    if (p == end) return false;
    std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      if (b == 0 && i != 0) return false;  // not the shortest form
      *value = v;
      return true;
    }
  }
  return false;
}

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The sizes of the blocks, summed and hashed the same way for the blocks and the index records.
struct IndexSums {
  std::uint64_t count = 0, unpadded = 0, uncompressed = 0;
  std::uint32_t hash = 0;
  void Add(std::uint64_t unpaddedSize, std::uint64_t uncompressedSize) {
    ++count;
    unpadded += unpaddedSize;
    uncompressed += uncompressedSize;
    std::uint8_t pair[16];
    for (int i = 0; i < 8; ++i) {
      pair[i] = static_cast<std::uint8_t>(unpaddedSize >> (8 * i));
      pair[8 + i] = static_cast<std::uint8_t>(uncompressedSize >> (8 * i));
    }
    hash = Crc32(hash, pair, 16);
  }
  bool operator==(const IndexSums& o) const {
    return count == o.count && unpadded == o.unpadded && uncompressed == o.uncompressed && hash == o.hash;
  }
};

// The fields of a block header this decoder acts on.
struct BlockHeader {
  std::size_t size = 0;
  bool compressedKnown = false, uncompressedKnown = false;
  std::uint64_t compressedLimit = ~std::uint64_t{0}, uncompressedLimit = ~std::uint64_t{0};
  bool bcj = false;
  std::uint8_t dictByte = 0;
};

class XzDecoder {
 public:
  explicit XzDecoder(UnpackStream& s) : s_(s), in_(s, end_), out_(s, check_, end_) {}

  // Decodes every stream and delivers the last bytes; false when the call ended before (see end()).
  [[nodiscard]] bool Run() {
    if (!StreamHeader(true)) return false;
    for (;;) {
      if (!Stream()) return false;
      bool another;
      if (!StreamPadding(&another)) return false;
      if (!another) return out_.DeliverAll();
      if (!StreamHeader(false)) return false;
    }
  }

  // Delivers what the output buffer holds when the call ends early.
  [[nodiscard]] bool Flush() { return out_.DeliverAll(); }
  std::int64_t total() const { return out_.total(); }
  const XzEnd& end() const { return end_; }
  bool warned = false;

 private:
  [[nodiscard]] bool Stop(int status) { return end_.Stop(status); }

  [[nodiscard]] bool StreamHeader(bool first) {
    std::uint8_t h[12];
    if (!first) {
      bool has;
      if (!in_.Has(12, &has)) return false;
      if (!has) {
        // Too short for another stream: cut short if it begins like one, else other data.
        std::size_t n = static_cast<std::size_t>(in_.end - in_.pos);
        return Stop(std::memcmp(in_.pos, kHeaderMagic, n < 6 ? n : 6) == 0 ? kXzBufError : kXzDataError);
      }
    }
    if (!in_.Take(h, 12)) return false;
    if (std::memcmp(h, kHeaderMagic, 6) != 0) return Stop(first ? kXzFormatError : kXzDataError);
    if (Crc32(0, h + 6, 2) != LoadLe32(h + 8)) return Stop(kXzDataError);
    if (h[6] != 0 || (h[7] & 0xF0)) return Stop(kXzOptionsError);
    flags_[0] = h[6];
    flags_[1] = h[7];
    checkType_ = h[7] & 0x0F;
    if (checkType_ != kCheckNone && checkType_ != kCheckCrc32 && checkType_ != kCheckCrc64 &&
        checkType_ != kCheckSha256 && !warned) {
      UnpackMessage(s_, "Error: unsupported check; not verifying file integrity");
      warned = true;
    }
    return true;
  }

  // Stream padding (zero bytes, a multiple of four); *another tells whether a stream follows.
  [[nodiscard]] bool StreamPadding(bool* another) {
    std::uint64_t padding = 0;
    for (;;) {
      bool has;
      if (!in_.Has(1, &has)) return false;
      if (!has) {
        *another = false;
        break;
      }
      if (*in_.pos != 0) {
        *another = true;
        break;
      }
      ++in_.pos;
      ++padding;
    }
    return padding % 4 == 0 || Stop(kXzDataError);
  }

  // Blocks up to the index indicator, then the index and the footer.
  [[nodiscard]] bool Stream() {
    IndexSums blocks;
    for (;;) {
      std::uint8_t sizeByte;
      if (!in_.Byte(&sizeByte)) return false;
      if (sizeByte == 0) break;
      if (!Block(sizeByte, blocks)) return false;
    }
    return Index(blocks) && StreamFooter();
  }

  [[nodiscard]] bool Block(std::uint8_t sizeByte, IndexSums& blocks) {
    BlockHeader header;
    if (!ReadBlockHeader(sizeByte, &header) || !PrepareWindow(header.dictByte)) return false;
    check_.Start(checkType_);
    out_.StartBlock(header.bcj);
    std::uint64_t compressed = 0, uncompressed = 0;
    if (!Lzma2(compressed, uncompressed, header.compressedLimit, header.uncompressedLimit)) return false;
    out_.EndBlock();
    if ((header.compressedKnown && compressed != header.compressedLimit) ||
        (header.uncompressedKnown && uncompressed != header.uncompressedLimit))
      return Stop(kXzDataError);
    if (!BlockPaddingAndCheck(compressed)) return false;
    blocks.Add(header.size + compressed + kCheckSizes[checkType_], uncompressed);
    return true;
  }

  // The block header: its flags, the sizes it states, and the filter chain (x86 branch converter,
  // then LZMA2 and its dictionary size).
  [[nodiscard]] bool ReadBlockHeader(std::uint8_t sizeByte, BlockHeader* header) {
    const std::size_t headerSize = (static_cast<std::size_t>(sizeByte) + 1) * 4;
    header->size = headerSize;
    std::uint8_t h[1024];
    h[0] = sizeByte;
    if (!in_.Take(h + 1, headerSize - 1)) return false;
    if (Crc32(0, h, headerSize - 4) != LoadLe32(h + headerSize - 4)) return Stop(kXzDataError);
    const std::uint8_t flags = h[1];
    if (flags & 0x3C) return Stop(kXzOptionsError);
    const unsigned filters = (flags & 3) + 1;
    if (filters > 2) return Stop(kXzOptionsError);
    const std::uint8_t* p = h + 2;
    const std::uint8_t* const fieldsEnd = h + headerSize - 4;
    header->compressedKnown = flags & 0x40;
    header->uncompressedKnown = flags & 0x80;
    if (header->compressedKnown && !ReadVli(p, fieldsEnd, &header->compressedLimit)) return Stop(kXzDataError);
    if (header->uncompressedKnown && !ReadVli(p, fieldsEnd, &header->uncompressedLimit)) return Stop(kXzDataError);
    for (unsigned f = 0; f < filters; ++f) {
      std::uint64_t id, propsSize;
      if (!ReadVli(p, fieldsEnd, &id) || !ReadVli(p, fieldsEnd, &propsSize)) return Stop(kXzDataError);
      if (static_cast<std::uint64_t>(fieldsEnd - p) < propsSize) return Stop(kXzDataError);
      if (f + 1 < filters) {
        if (id != 0x04 || propsSize != 0) return Stop(kXzOptionsError);
        header->bcj = true;
      } else {
        if (id != 0x21 || propsSize != 1) return Stop(kXzOptionsError);
        header->dictByte = *p;
      }
      p += propsSize;
    }
    for (; p < fieldsEnd; ++p)
      if (*p != 0) return Stop(kXzOptionsError);
    return true;
  }

  // The dictionary of the block's size; kept from the block before when the size is the same.
  [[nodiscard]] bool PrepareWindow(std::uint8_t dictByte) {
    if (dictByte >= 40) return Stop(kXzOptionsError);
    const std::size_t dictSize = static_cast<std::size_t>(2 | (dictByte & 1)) << (dictByte / 2 + 11);
    if (dictSize > kDictLimit) return Stop(kXzMemLimit);
    if (dictSize != dictSize_) {
      dict_.reset();
      dict_.reset(static_cast<std::uint8_t*>(std::calloc(1, dictSize + kLzmaWindowSpare)));
      if (!dict_) {
        dictSize_ = 0;
        return Stop(kXzMemError);
      }
      dictSize_ = dictSize;
    }
    window_.buf = dict_.get();
    window_.size = dictSize_;
    return true;
  }

  // Block padding to a multiple of four, then the stored check against the computed one.
  [[nodiscard]] bool BlockPaddingAndCheck(std::uint64_t compressed) {
    for (std::uint64_t pad = compressed; pad % 4; ++pad) {
      std::uint8_t b;
      if (!in_.Byte(&b)) return false;
      if (b != 0) return Stop(kXzDataError);
    }
    std::uint8_t stored[64];
    if (!in_.Take(stored, kCheckSizes[checkType_])) return false;
    return check_.Matches(stored) || Stop(kXzDataError);
  }

  // LZMA2 chunks up to the end byte.
  [[nodiscard]] bool Lzma2(std::uint64_t& compressed, std::uint64_t& uncompressed, std::uint64_t compressedLimit,
                           std::uint64_t uncompressedLimit) {
    bool needDictReset = true, needProperties = true;
    for (;;) {
      std::uint8_t control;
      if (!in_.Byte(&control)) return false;
      ++compressed;
      if (control == 0) break;
      if (control >= 0xE0 || control == 0x01) {
        needProperties = true;
        needDictReset = false;
        window_.Reset();
      } else if (needDictReset) {
        return Stop(kXzDataError);
      }
      std::uint64_t packed, unpacked;
      if (control >= 0x80) {
        if (!LzmaChunkHeader(control, needProperties, &packed, &unpacked)) return false;
        compressed += control >= 0xC0 ? 5 : 4;
        if (!CheckSizes(compressed + packed, uncompressed + unpacked, compressedLimit, uncompressedLimit) ||
            !LzmaChunk(packed, unpacked))
          return false;
      } else if (control <= 0x02) {
        std::uint8_t sizes[2];
        if (!in_.Take(sizes, 2)) return false;
        compressed += 2;
        packed = unpacked = (static_cast<std::uint64_t>(sizes[0]) << 8 | sizes[1]) + 1;
        if (!CheckSizes(compressed + packed, uncompressed + unpacked, compressedLimit, uncompressedLimit) ||
            !StoredChunk(packed))
          return false;
      } else {
        return Stop(kXzDataError);
      }
      compressed += packed;
      uncompressed += unpacked;
    }
    return CheckSizes(compressed, uncompressed, compressedLimit, uncompressedLimit);
  }

  // The sizes of an LZMA chunk, and its new properties or state reset as the control byte says.
  [[nodiscard]] bool LzmaChunkHeader(std::uint8_t control, bool& needProperties, std::uint64_t* packed,
                                     std::uint64_t* unpacked) {
    std::uint8_t sizes[5];
    if (!in_.Take(sizes, control >= 0xC0 ? 5 : 4)) return false;
    *unpacked = ((static_cast<std::uint64_t>(control & 0x1F) << 16) | sizes[0] << 8 | sizes[1]) + 1;
    *packed = (static_cast<std::uint64_t>(sizes[2]) << 8 | sizes[3]) + 1;
    if (control >= 0xC0) {
      const unsigned props = sizes[4];
      if (props >= 225) return Stop(kXzDataError);
      const unsigned lc = props % 9, lp = (props / 9) % 5, pb = props / 45;
      if (lc + lp > 4) return Stop(kXzDataError);
      lzma_.SetProperties(lc, lp, pb);
      needProperties = false;
      lzma_.ResetState();
    } else if (needProperties) {
      return Stop(kXzDataError);
    } else if (control >= 0xA0) {
      lzma_.ResetState();
    }
    return true;
  }

  [[nodiscard]] bool CheckSizes(std::uint64_t compressed, std::uint64_t uncompressed, std::uint64_t compressedLimit,
                                std::uint64_t uncompressedLimit) {
    return (compressed <= compressedLimit && uncompressed <= uncompressedLimit) || Stop(kXzDataError);
  }

  // Copies the window's new bytes (from `from` up to its position) to the output.
  [[nodiscard]] bool Emit(std::size_t from) {
    std::size_t n = window_.pos - from;
    std::memcpy(out_.tail(), window_.buf + from, n);
    if (window_.pos == window_.size) {
      window_.pos = 0;
      window_.wrapped = true;
    }
    return out_.Added(n);
  }

  // The most that may be decoded now: to the end of the ring, the room in the output, the chunk.
  std::size_t Limit(std::uint64_t left) const {
    std::size_t room = out_.room();
    std::size_t ring = window_.size - window_.pos;
    std::size_t n = room < ring ? room : ring;
    if (left < n) n = static_cast<std::size_t>(left);
    return window_.pos + n;
  }

  [[nodiscard]] bool StoredChunk(std::uint64_t size) {
    while (size > 0) {
      if (!in_.Need(1)) return false;
      std::size_t n = Limit(size) - window_.pos;
      std::size_t have = static_cast<std::size_t>(in_.end - in_.pos);
      if (n > have) n = have;
      std::size_t from = window_.pos;
      std::memcpy(window_.buf + from, in_.pos, n);
      in_.pos += n;
      window_.pos += n;
      window_.processed += static_cast<std::uint32_t>(n);
      size -= n;
      if (!Emit(from)) return false;
    }
    return true;
  }

  [[nodiscard]] bool LzmaChunk(std::uint64_t packed, std::uint64_t unpacked) {
    if (packed < 5) return Stop(kXzDataError);
    if (!in_.Need(5)) return false;
    LzmaInput rc;
    rc.in = in_.pos;
    if (!LzmaRangeInit(rc)) return Stop(kXzDataError);
    in_.pos += 5;
    std::uint64_t packedLeft = packed - 5;
    std::uint64_t left = unpacked;
    while (left > 0) {
      const std::uint64_t buffered = static_cast<std::uint64_t>(in_.end - in_.pos);
      const bool final = packedLeft <= buffered;
      rc.in = in_.pos;
      rc.end = final ? in_.pos + packedLeft : in_.end;
      const std::size_t from = window_.pos;
      LzmaDecoder::Result r = lzma_.Decode(window_, Limit(left), rc, final);
      const std::size_t used = static_cast<std::size_t>(rc.in - in_.pos);
      if (used > packedLeft) return Stop(kXzDataError);
      packedLeft -= used;
      in_.pos += used;
      left -= window_.pos - from;
      if (!Emit(from)) return false;
      if (r == LzmaDecoder::kNeedInput) {
        bool more;
        if (!in_.More(&more)) return false;
        if (!more) return Stop(kXzBufError);
      } else if (r != LzmaDecoder::kLimit) {
        return Stop(kXzDataError);
      }
    }
    // The range decoder takes its last byte when it normalises after the last symbol.
    if (rc.range < (1u << 24) && packedLeft > 0) {
      std::uint8_t b;
      if (!in_.Byte(&b)) return false;
      rc.code = (rc.code << 8) | b;
      --packedLeft;
    }
    return (packedLeft == 0 && rc.code == 0 && lzma_.pending() == 0) || Stop(kXzDataError);
  }

  // The index (its indicator byte read already): the record count, a record per block that must
  // agree with the blocks, padding, and its CRC.
  [[nodiscard]] bool Index(const IndexSums& blocks) {
    indexCrc_ = Crc32(0, reinterpret_cast<const std::uint8_t*>("\0"), 1);
    indexSize_ = 1;
    std::uint64_t count;
    if (!IndexVli(&count)) return false;
    if (count != blocks.count) return Stop(kXzDataError);
    IndexSums records;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t unpadded, uncompressed;
      if (!IndexVli(&unpadded) || !IndexVli(&uncompressed)) return false;
      records.Add(unpadded, uncompressed);
    }
    if (!(records == blocks)) return Stop(kXzDataError);
    for (; indexSize_ % 4; ++indexSize_) {
      std::uint8_t b;
      if (!in_.Byte(&b)) return false;
      if (b != 0) return Stop(kXzDataError);
      indexCrc_ = Crc32(indexCrc_, &b, 1);
    }
    std::uint8_t stored[4];
    if (!in_.Take(stored, 4)) return false;
    if (LoadLe32(stored) != indexCrc_) return Stop(kXzDataError);
    indexSize_ += 4;
    return true;
  }

  // One integer of the index, counted into its size and CRC.
  [[nodiscard]] bool IndexVli(std::uint64_t* value) {
    std::uint8_t bytes[9];
    unsigned n = 0;
    do {
      if (n == 9) return Stop(kXzDataError);
      if (!in_.Byte(&bytes[n])) return false;
    } while (bytes[n++] & 0x80);
    indexCrc_ = Crc32(indexCrc_, bytes, n);
    indexSize_ += n;
    const std::uint8_t* p = bytes;
    return ReadVli(p, bytes + n, value) || Stop(kXzDataError);
  }

  // The footer: its CRC, the index size and the stream flags as the header gave them, "YZ".
  [[nodiscard]] bool StreamFooter() {
    std::uint8_t footer[12];
    if (!in_.Take(footer, 12)) return false;
    if (Crc32(0, footer + 4, 6) != LoadLe32(footer) || footer[10] != 'Y' || footer[11] != 'Z' ||
        (static_cast<std::uint64_t>(LoadLe32(footer + 4)) + 1) * 4 != indexSize_ || footer[8] != flags_[0] ||
        footer[9] != flags_[1])
      return Stop(kXzDataError);
    return true;
  }

  UnpackStream& s_;
  XzEnd end_;
  XzInput in_;
  XzCheck check_;
  XzOutput out_;
  unsigned checkType_ = 0;
  std::uint8_t flags_[2] = {};
  std::uint32_t indexCrc_ = 0;
  std::uint64_t indexSize_ = 0;
  std::unique_ptr<std::uint8_t, FreeDeleter> dict_;
  std::size_t dictSize_ = 0;
  LzmaWindow window_;
  LzmaDecoder lzma_;
};

const char* StatusMessage(int status) {
  switch (status) {
    case kXzMemError:
      return "Error: memory allocation error";
    case kXzMemLimit:
      return "Error: memory usage limit error";
    case kXzFormatError:
      return "Error: not a .xz file";
    case kXzOptionsError:
      return "Error: unsupported XZ header option";
    case kXzDataError:
      return "Error: corrupted archive";
    case kXzBufError:
      return "Error: corrupted buffer";
    default:
      return "Error: XZ decompression bug!";
  }
}

}  // namespace

std::int64_t UnpackXz(UnpackStream& s) {
  std::unique_ptr<XzDecoder> xz(new (std::nothrow) XzDecoder(s));
  if (!xz) {
    UnpackMessage(s, "Error: memory allocation error");
    return -1;
  }
  if (xz->Run()) return xz->total();
  const XzEnd& end = xz->end();
  if (end.kind() == XzEnd::kDelivered) return end.value();
  if (end.kind() == XzEnd::kReadFailed) {
    UnpackMessage(s, "Error: read error (errno: %d)", static_cast<int>(end.value()));
    return -1;
  }
  // What was decoded before the failure is delivered first.
  const int status = static_cast<int>(end.value());
  if (!xz->Flush()) return end.value();
  UnpackMessage(s, StatusMessage(status));
  return -status;
}

}  // namespace unpack
