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

struct XzStop {
  int status;
};
// A read of the source failed; errno says why.
struct XzReadFailed {
  int error;
};
// A delivery ended the call: the buffer-full result, or a failed write.
struct XzDelivered {
  std::int64_t result;
};

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// The compressed input. Running out of it while the stream needs more is status 8.
class XzInput : public ChunkedInput {
 public:
  explicit XzInput(UnpackStream& s) : ChunkedInput(s, kLzmaInputMargin) {}
  // Reads more; false once the input has ended.
  bool More() {
    int n = Refill();
    if (n < 0) throw XzReadFailed{errno};
    return n > 0;
  }
  // True when n bytes (at most kLzmaInputMargin) are available, reading when needed.
  bool Has(std::size_t n) {
    while (static_cast<std::size_t>(end - pos) < n)
      if (!More()) return false;
    return true;
  }
  void Need(std::size_t n) {
    if (!Has(n)) throw XzStop{kXzBufError};
  }
  std::uint8_t Byte() {
    Need(1);
    return *pos++;
  }
  // Copies n bytes out (any count).
  void Take(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (pos == end) Need(1);
      std::size_t k = static_cast<std::size_t>(end - pos);
      if (k > n) k = n;
      std::memcpy(out, pos, k);
      pos += k;
      out += k;
      n -= k;
    }
  }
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
  XzOutput(UnpackStream& s, XzCheck& check) : s_(s), check_(check), buf_(new std::uint8_t[kIoChunk]) {}
  std::size_t room() const { return kIoChunk - len_; }
  std::uint8_t* tail() { return buf_.get() + len_; }
  void StartBlock(bool bcj) {
    bcj_ = bcj;
    converter_.Reset();
  }
  // n new bytes were placed at tail().
  void Added(std::size_t n) {
    len_ += n;
    std::size_t ready = bcj_ ? final_ + converter_.Run(buf_.get() + final_, len_ - final_) : len_;
    check_.Update(buf_.get() + final_, ready - final_);
    final_ = ready;
    if (len_ == kIoChunk) Deliver();
  }
  // The block ended: the bytes the converter still held are final as they are.
  void EndBlock() {
    check_.Update(buf_.get() + final_, len_ - final_);
    final_ = len_;
  }
  // Delivers the final bytes; those the converter holds move to the front.
  void Deliver() {
    if (final_ > 0) {
      std::int64_t w = UnpackWrite(s_, buf_.get(), final_);
      if (w == kBufferFull) throw XzDelivered{static_cast<std::int64_t>(s_.memoryCapacity)};
      if (w < 0) {
        UnpackMessage(s_, "Error: write error (errno: %d)", errno);
        throw XzDelivered{-7};
      }
      total_ += static_cast<std::int64_t>(final_);
    }
    std::memmove(buf_.get(), buf_.get() + final_, len_ - final_);
    len_ -= final_;
    final_ = 0;
  }
  // Everything in the buffer, as it is, when the call ends.
  void DeliverAll() {
    final_ = len_;
    Deliver();
  }
  std::int64_t total() const { return total_; }

 private:
  UnpackStream& s_;
  XzCheck& check_;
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

class XzDecoder {
 public:
  XzDecoder(UnpackStream& s) : s_(s), in_(s), out_(s, check_) {}

  // Decodes every stream; returns the bytes delivered or throws.
  std::int64_t Run() {
    StreamHeader(true);
    for (;;) {
      Stream();
      // Stream padding (zero bytes, a multiple of four), then another stream or the end.
      std::uint64_t padding = 0;
      for (;;) {
        if (!in_.Has(1)) {
          if (padding % 4) throw XzStop{kXzDataError};
          out_.DeliverAll();
          return out_.total();
        }
        if (*in_.pos != 0) break;
        ++in_.pos;
        ++padding;
      }
      if (padding % 4) throw XzStop{kXzDataError};
      StreamHeader(false);
    }
  }

  // Delivers what the output buffer holds when the call ends early.
  void Flush() { out_.DeliverAll(); }
  bool warned = false;

 private:
  void StreamHeader(bool first) {
    std::uint8_t h[12];
    if (!first && !in_.Has(12)) {
      // Too short for another stream: cut short if it begins like one, else other data.
      std::size_t n = static_cast<std::size_t>(in_.end - in_.pos);
      throw XzStop{std::memcmp(in_.pos, kHeaderMagic, n < 6 ? n : 6) == 0 ? kXzBufError : kXzDataError};
    }
    in_.Take(h, 12);
    if (std::memcmp(h, kHeaderMagic, 6) != 0) throw XzStop{first ? kXzFormatError : kXzDataError};
    if (Crc32(0, h + 6, 2) != LoadLe32(h + 8)) throw XzStop{kXzDataError};
    if (h[6] != 0 || (h[7] & 0xF0)) throw XzStop{kXzOptionsError};
    flags_[0] = h[6];
    flags_[1] = h[7];
    checkType_ = h[7] & 0x0F;
    if (checkType_ != kCheckNone && checkType_ != kCheckCrc32 && checkType_ != kCheckCrc64 &&
        checkType_ != kCheckSha256 && !warned) {
      UnpackMessage(s_, "Error: unsupported check; not verifying file integrity");
      warned = true;
    }
  }

  void Stream() {
    IndexSums blocks;
    for (;;) {
      std::uint8_t sizeByte = in_.Byte();
      if (sizeByte == 0) break;
      Block(sizeByte, blocks);
    }
    IndexSums records;
    Index(blocks, records);
  }

  void Block(std::uint8_t sizeByte, IndexSums& blocks) {
    const std::size_t headerSize = (static_cast<std::size_t>(sizeByte) + 1) * 4;
    std::uint8_t h[1024];
    h[0] = sizeByte;
    in_.Take(h + 1, headerSize - 1);
    if (Crc32(0, h, headerSize - 4) != LoadLe32(h + headerSize - 4)) throw XzStop{kXzDataError};
    const std::uint8_t flags = h[1];
    if (flags & 0x3C) throw XzStop{kXzOptionsError};
    const unsigned filters = (flags & 3) + 1;
    if (filters > 2) throw XzStop{kXzOptionsError};
    const std::uint8_t* p = h + 2;
    const std::uint8_t* const fieldsEnd = h + headerSize - 4;
    std::uint64_t compressedLimit = ~std::uint64_t{0}, uncompressedLimit = ~std::uint64_t{0};
    const bool compressedKnown = flags & 0x40, uncompressedKnown = flags & 0x80;
    if (compressedKnown && !ReadVli(p, fieldsEnd, &compressedLimit)) throw XzStop{kXzDataError};
    if (uncompressedKnown && !ReadVli(p, fieldsEnd, &uncompressedLimit)) throw XzStop{kXzDataError};
    bool bcj = false;
    std::uint8_t dictByte = 0;
    for (unsigned f = 0; f < filters; ++f) {
      std::uint64_t id, propsSize;
      if (!ReadVli(p, fieldsEnd, &id) || !ReadVli(p, fieldsEnd, &propsSize)) throw XzStop{kXzDataError};
      if (static_cast<std::uint64_t>(fieldsEnd - p) < propsSize) throw XzStop{kXzDataError};
      if (f + 1 < filters) {
        if (id != 0x04 || propsSize != 0) throw XzStop{kXzOptionsError};
        bcj = true;
      } else {
        if (id != 0x21 || propsSize != 1) throw XzStop{kXzOptionsError};
        dictByte = *p;
      }
      p += propsSize;
    }
    for (; p < fieldsEnd; ++p)
      if (*p != 0) throw XzStop{kXzOptionsError};
    if (dictByte >= 40) throw XzStop{kXzOptionsError};
    const std::size_t dictSize = static_cast<std::size_t>(2 | (dictByte & 1)) << (dictByte / 2 + 11);
    if (dictSize > kDictLimit) throw XzStop{kXzMemLimit};
    if (dictSize != dictSize_) {
      dict_.reset();
      dict_.reset(static_cast<std::uint8_t*>(std::calloc(1, dictSize + kLzmaWindowSpare)));
      if (!dict_) {
        dictSize_ = 0;
        throw XzStop{kXzMemError};
      }
      dictSize_ = dictSize;
    }
    window_.buf = dict_.get();
    window_.size = dictSize_;

    check_.Start(checkType_);
    out_.StartBlock(bcj);
    std::uint64_t compressed = 0, uncompressed = 0;
    Lzma2(compressed, uncompressed, compressedLimit, uncompressedLimit);
    out_.EndBlock();
    if ((compressedKnown && compressed != compressedLimit) || (uncompressedKnown && uncompressed != uncompressedLimit))
      throw XzStop{kXzDataError};

    for (std::uint64_t pad = compressed; pad % 4; ++pad)
      if (in_.Byte() != 0) throw XzStop{kXzDataError};
    const unsigned checkSize = kCheckSizes[checkType_];
    std::uint8_t stored[64];
    in_.Take(stored, checkSize);
    if (!check_.Matches(stored)) throw XzStop{kXzDataError};
    blocks.Add(headerSize + compressed + checkSize, uncompressed);
  }

  // LZMA2 chunks up to the end byte.
  void Lzma2(std::uint64_t& compressed, std::uint64_t& uncompressed, std::uint64_t compressedLimit,
             std::uint64_t uncompressedLimit) {
    bool needDictReset = true, needProperties = true;
    for (;;) {
      const std::uint8_t control = in_.Byte();
      ++compressed;
      if (control == 0) break;
      if (control >= 0xE0 || control == 0x01) {
        needProperties = true;
        needDictReset = false;
        window_.Reset();
      } else if (needDictReset) {
        throw XzStop{kXzDataError};
      }
      if (control >= 0x80) {
        std::uint8_t sizes[5];
        const unsigned header = control >= 0xC0 ? 5 : 4;
        in_.Take(sizes, header);
        compressed += header;
        std::uint64_t unpacked = ((static_cast<std::uint64_t>(control & 0x1F) << 16) | sizes[0] << 8 | sizes[1]) + 1;
        std::uint64_t packed = (static_cast<std::uint64_t>(sizes[2]) << 8 | sizes[3]) + 1;
        if (control >= 0xC0) {
          const unsigned props = sizes[4];
          if (props >= 225) throw XzStop{kXzDataError};
          const unsigned lc = props % 9, lp = (props / 9) % 5, pb = props / 45;
          if (lc + lp > 4) throw XzStop{kXzDataError};
          lzma_.SetProperties(lc, lp, pb);
          needProperties = false;
          lzma_.ResetState();
        } else if (needProperties) {
          throw XzStop{kXzDataError};
        } else if (control >= 0xA0) {
          lzma_.ResetState();
        }
        CheckSizes(compressed + packed, uncompressed + unpacked, compressedLimit, uncompressedLimit);
        LzmaChunk(packed, unpacked);
        compressed += packed;
        uncompressed += unpacked;
      } else if (control <= 0x02) {
        std::uint8_t sizes[2];
        in_.Take(sizes, 2);
        compressed += 2;
        std::uint64_t size = (static_cast<std::uint64_t>(sizes[0]) << 8 | sizes[1]) + 1;
        CheckSizes(compressed + size, uncompressed + size, compressedLimit, uncompressedLimit);
        StoredChunk(size);
        compressed += size;
        uncompressed += size;
      } else {
        throw XzStop{kXzDataError};
      }
    }
    CheckSizes(compressed, uncompressed, compressedLimit, uncompressedLimit);
  }

  static void CheckSizes(std::uint64_t compressed, std::uint64_t uncompressed, std::uint64_t compressedLimit,
                         std::uint64_t uncompressedLimit) {
    if (compressed > compressedLimit || uncompressed > uncompressedLimit) throw XzStop{kXzDataError};
  }

  // Copies the window's new bytes (from `from` up to its position) to the output.
  void Emit(std::size_t from) {
    std::size_t n = window_.pos - from;
    std::memcpy(out_.tail(), window_.buf + from, n);
    out_.Added(n);
    if (window_.pos == window_.size) {
      window_.pos = 0;
      window_.wrapped = true;
    }
  }

  // The most that may be decoded now: to the end of the ring, the room in the output, the chunk.
  std::size_t Limit(std::uint64_t left) const {
    std::size_t room = out_.room();
    std::size_t ring = window_.size - window_.pos;
    std::size_t n = room < ring ? room : ring;
    if (left < n) n = static_cast<std::size_t>(left);
    return window_.pos + n;
  }

  void StoredChunk(std::uint64_t size) {
    while (size > 0) {
      in_.Need(1);
      std::size_t n = Limit(size) - window_.pos;
      std::size_t have = static_cast<std::size_t>(in_.end - in_.pos);
      if (n > have) n = have;
      std::size_t from = window_.pos;
      std::memcpy(window_.buf + from, in_.pos, n);
      in_.pos += n;
      window_.pos += n;
      window_.processed += static_cast<std::uint32_t>(n);
      size -= n;
      Emit(from);
    }
  }

  void LzmaChunk(std::uint64_t packed, std::uint64_t unpacked) {
    if (packed < 5) throw XzStop{kXzDataError};
    in_.Need(5);
    LzmaInput rc;
    rc.in = in_.pos;
    if (!LzmaRangeInit(rc)) throw XzStop{kXzDataError};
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
      if (used > packedLeft) throw XzStop{kXzDataError};
      packedLeft -= used;
      in_.pos += used;
      left -= window_.pos - from;
      Emit(from);
      if (r == LzmaDecoder::kNeedInput) {
        if (!in_.More()) throw XzStop{kXzBufError};
      } else if (r != LzmaDecoder::kLimit) {
        throw XzStop{kXzDataError};
      }
    }
    // The range decoder takes its last byte when it normalises after the last symbol.
    if (rc.range < (1u << 24) && packedLeft > 0) {
      rc.code = (rc.code << 8) | in_.Byte();
      --packedLeft;
    }
    if (packedLeft != 0 || rc.code != 0 || lzma_.pending() != 0) throw XzStop{kXzDataError};
  }

  void Index(const IndexSums& blocks, IndexSums& records) {
    // The indicator byte (0) was read already.
    std::uint32_t crc = Crc32(0, reinterpret_cast<const std::uint8_t*>("\0"), 1);
    std::uint64_t size = 1;
    auto vli = [&]() {
      std::uint8_t bytes[9];
      unsigned n = 0;
      do {
        if (n == 9) throw XzStop{kXzDataError};
        bytes[n] = in_.Byte();
      } while (bytes[n++] & 0x80);
      crc = Crc32(crc, bytes, n);
      size += n;
      const std::uint8_t* p = bytes;
      std::uint64_t v;
      if (!ReadVli(p, bytes + n, &v)) throw XzStop{kXzDataError};
      return v;
    };
    const std::uint64_t count = vli();
    if (count != blocks.count) throw XzStop{kXzDataError};
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t unpadded = vli();
      std::uint64_t uncompressed = vli();
      records.Add(unpadded, uncompressed);
    }
    if (!(records == blocks)) throw XzStop{kXzDataError};
    for (; size % 4; ++size) {
      std::uint8_t b = in_.Byte();
      if (b != 0) throw XzStop{kXzDataError};
      crc = Crc32(crc, &b, 1);
    }
    std::uint8_t stored[4];
    in_.Take(stored, 4);
    if (LoadLe32(stored) != crc) throw XzStop{kXzDataError};
    size += 4;

    std::uint8_t footer[12];
    in_.Take(footer, 12);
    if (Crc32(0, footer + 4, 6) != LoadLe32(footer) || footer[10] != 'Y' || footer[11] != 'Z' ||
        (static_cast<std::uint64_t>(LoadLe32(footer + 4)) + 1) * 4 != size || footer[8] != flags_[0] ||
        footer[9] != flags_[1])
      throw XzStop{kXzDataError};
  }

  UnpackStream& s_;
  XzInput in_;
  XzCheck check_;
  XzOutput out_;
  unsigned checkType_ = 0;
  std::uint8_t flags_[2] = {};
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
  try {
    return xz->Run();
  } catch (const XzDelivered& d) {
    return d.result;
  } catch (const XzReadFailed& f) {
    UnpackMessage(s, "Error: read error (errno: %d)", f.error);
    return -1;
  } catch (const XzStop& stop) {
    // What was decoded before the failure is delivered first.
    try {
      xz->Flush();
    } catch (const XzDelivered& d) {
      return d.result;
    }
    UnpackMessage(s, StatusMessage(stop.status));
    return -stop.status;
  }
}

}  // namespace unpack
