// DEFLATE (RFC 1951). Table-driven Huffman decoding over a 64-bit bit buffer; output goes into a
// window that keeps the last 32 KiB of history in front of the chunk being filled.
#include "media/decompress/inflate.h"

#include <cstring>

#include "media/decompress/unpack_crc.h"

namespace unpack {
namespace {

constexpr unsigned kHistory = 32768;
constexpr unsigned kWindowSlack = 320;  // one match (258) plus over-copy past the chunk end
constexpr unsigned kWindowSize = kHistory + kIoChunk + kWindowSlack;

constexpr unsigned kLitRoot = 10;
constexpr unsigned kDistRoot = 8;
constexpr unsigned kClRoot = 7;
// Complete codes need at most 1332 (literal/length) and 402 (distance) entries at these roots.
constexpr unsigned kLitTableSize = 2048;
constexpr unsigned kDistTableSize = 1024;
constexpr unsigned kClTableSize = 1u << kClRoot;

// A table entry: bits 0-4 the bits it consumes (code length plus extra bits; for a subtable link the
// root bits), bits 5-8 the code length (for a link the subtable's index bits), bits 9-12 the kind,
// bits 16-31 the value (literal byte, length or distance base, subtable offset, code-length symbol).
constexpr std::uint32_t kLiteral = 1u << 9;
constexpr std::uint32_t kSubtable = 1u << 10;
constexpr std::uint32_t kEndOfBlock = 1u << 11;
constexpr std::uint32_t kInvalid = 1u << 12;

constexpr std::uint32_t Template(std::uint32_t value, std::uint32_t kind, unsigned extraBits) {
  return value << 16 | kind | extraBits;
}

struct SymbolTemplates {
  std::uint32_t lit[288];
  std::uint32_t dist[32];
  std::uint32_t cl[19];
};

constexpr SymbolTemplates MakeTemplates() {
  constexpr std::uint16_t lengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr std::uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  constexpr std::uint16_t distBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                          33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                          1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  constexpr std::uint8_t distExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  SymbolTemplates t{};
  for (unsigned i = 0; i < 256; ++i) t.lit[i] = Template(i, kLiteral, 0);
  t.lit[256] = Template(0, kEndOfBlock, 0);
  for (unsigned i = 0; i < 29; ++i) t.lit[257 + i] = Template(lengthBase[i], 0, lengthExtra[i]);
  t.lit[286] = t.lit[287] = Template(0, kInvalid, 0);
  for (unsigned i = 0; i < 30; ++i) t.dist[i] = Template(distBase[i], 0, distExtra[i]);
  t.dist[30] = t.dist[31] = Template(0, kInvalid, 0);
  for (unsigned i = 0; i < 19; ++i) t.cl[i] = Template(i, 0, 0);
  return t;
}

constexpr SymbolTemplates kTemplates = MakeTemplates();

std::uint32_t ReverseBits(std::uint32_t code, unsigned len) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Builds a decoding table from code lengths. False for an over-subscribed set, an incomplete one
// (except a single code of length 1) and an empty one unless allowEmpty (then every entry is invalid).
bool BuildTable(std::uint32_t* table, unsigned capacity, unsigned root, const std::uint8_t* lens, unsigned n,
                const std::uint32_t* templates, bool allowEmpty) {
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; ++i) count[lens[i]]++;
  count[0] = 0;
  int left = 1;
  unsigned used = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    left <<= 1;
    left -= static_cast<int>(count[len]);
    if (left < 0) return false;
    used += count[len];
  }
  for (unsigned i = 0; i < (1u << root); ++i) table[i] = kInvalid;
  if (used == 0) return allowEmpty;
  if (left > 0 && !(used == 1 && count[1] == 1)) return false;

  unsigned offset[16] = {};
  for (unsigned len = 1; len < 15; ++len) offset[len + 1] = offset[len] + count[len];
  std::uint16_t sorted[288];
  for (unsigned sym = 0; sym < n; ++sym)
    if (lens[sym]) sorted[offset[lens[sym]]++] = static_cast<std::uint16_t>(sym);

  unsigned remaining[16];
  std::memcpy(remaining, count, sizeof remaining);
  const std::uint32_t rootMask = (1u << root) - 1;
  std::uint32_t code = 0;
  unsigned next = 1u << root;
  std::uint32_t currentPrefix = ~0u;
  std::uint32_t* sub = nullptr;
  unsigned subBits = 0;
  unsigned index = 0;
  for (unsigned len = 1; len <= 15; ++len, code <<= 1) {
    for (unsigned c = 0; c < count[len]; ++c, ++index, ++code) {
      unsigned sym = sorted[index];
      std::uint32_t rev = ReverseBits(code, len);
      if (len <= root) {
        std::uint32_t entry = templates[sym] + len + (len << 5);
        for (std::uint32_t i = rev; i <= rootMask; i += 1u << len) table[i] = entry;
      } else {
        std::uint32_t prefix = rev & rootMask;
        if (prefix != currentPrefix) {
          currentPrefix = prefix;
          subBits = len - root;
          int room = 1 << subBits;
          while (subBits + root < 15) {
            room -= static_cast<int>(remaining[subBits + root]);
            if (room <= 0) break;
            ++subBits;
            room <<= 1;
          }
          if (next + (1u << subBits) > capacity) return false;
          sub = table + next;
          for (unsigned i = 0; i < (1u << subBits); ++i) sub[i] = kInvalid;
          table[prefix] = next << 16 | kSubtable | root | subBits << 5;
          next += 1u << subBits;
        }
        unsigned subLen = len - root;
        std::uint32_t entry = templates[sym] + subLen + (subLen << 5);
        for (std::uint32_t i = rev >> root; i < (1u << subBits); i += 1u << subLen) sub[i] = entry;
      }
      remaining[len]--;
    }
  }
  return true;
}

struct Tables {
  std::uint32_t lit[kLitTableSize];
  std::uint32_t dist[kDistTableSize];
};

struct FixedTables {
  Tables t;
  FixedTables() {
    std::uint8_t lens[288];
    for (unsigned i = 0; i < 144; ++i) lens[i] = 8;
    for (unsigned i = 144; i < 256; ++i) lens[i] = 9;
    for (unsigned i = 256; i < 280; ++i) lens[i] = 7;
    for (unsigned i = 280; i < 288; ++i) lens[i] = 8;
    BuildTable(t.lit, kLitTableSize, kLitRoot, lens, 288, kTemplates.lit, false);
    for (unsigned i = 0; i < 32; ++i) lens[i] = 5;
    BuildTable(t.dist, kDistTableSize, kDistRoot, lens, 32, kTemplates.dist, false);
  }
};

const Tables& FixedHuffman() {
  static const FixedTables fixed;
  return fixed.t;
}

inline std::uint64_t LoadLe64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void Copy8(std::uint8_t* dst, const std::uint8_t* src) { std::memcpy(dst, src, 8); }

}  // namespace

InflateInput::InflateInput(UnpackStream& s, bool limited, std::uint64_t limit)
    : s_(s), buffer_(new std::uint8_t[kKeep + kIoChunk + 16]()), limited_(limited), limitLeft_(limit) {
  pos = end = buffer_.get() + kKeep;
}

int InflateInput::ReadInto(std::uint8_t* at, unsigned room) {
  if (limited_ && limitLeft_ < room) room = static_cast<unsigned>(limitLeft_);
  if (room == 0 || ended_) return 0;
  int n = UnpackRead(s_, s_.source, at, room);
  if (n < 0) return -1;
  if (n == 0) {
    ended_ = true;
    return 0;
  }
  if (limited_) limitLeft_ -= static_cast<unsigned>(n);
  return n;
}

int InflateInput::Refill() {
  std::uint8_t* data = buffer_.get() + kKeep;
  std::memmove(buffer_.get(), end - kKeep, kKeep);
  int n = ReadInto(data, kIoChunk);
  if (n < 0) return -1;
  pos = data;
  end = data + n;
  return n;
}

bool InflateInput::TopUp(unsigned n, bool* readFailed) {
  *readFailed = false;
  unsigned have = static_cast<unsigned>(end - pos);
  if (have >= n) return true;
  std::uint8_t* data = buffer_.get() + kKeep;
  std::memmove(data, pos, have);
  pos = data;
  end = data + have;
  while (static_cast<unsigned>(end - pos) < n) {
    int got = ReadInto(end, kIoChunk - static_cast<unsigned>(end - pos));
    if (got < 0) {
      *readFailed = true;
      return false;
    }
    if (got == 0) return false;
    end += got;
  }
  return true;
}

namespace {

// One DEFLATE stream in decoding: the bit buffer over the input, and the window whose chunk in
// front of the history is delivered each time it fills. Each stage returns 0 to go on, or the
// stream's failure result.
class Inflater {
 public:
  Inflater(InflateInput& input, UnpackStream& s)
      : input_(input),
        s_(s),
        windowHolder_(new std::uint8_t[kWindowSize]),
        dynamic_(new Tables),
        window_(windowHolder_.get()),
        out_(window_),
        next_(window_),
        in_(input.pos),
        inEnd_(input.end) {}

  InflateResult Run() {
    bool last = false;
    do {
      unsigned type;
      std::int64_t status = BlockHeader(&last, &type);
      if (status == 0) status = Block(type);
      if (status != 0) return Result(status);
    } while (!last);
    return Result(EndOfStream());
  }

 private:
  // The result of the call: `code` when it failed, else the bytes delivered.
  InflateResult Result(std::int64_t code) {
    InflateResult r;
    if (code != 0) input_.pos = in_;
    r.result = code != 0 ? code : total_;
    r.crc = crc_;
    r.count = count_;
    return r;
  }

  void Consume(unsigned n) {
    bitbuf_ >>= n;
    bitcount_ -= n;
  }

  // Brings the bit buffer to more than 56 bits, eight bytes at a time while the input has them.
  bool Refill() {
    if (inEnd_ - in_ >= 8) {
      bitbuf_ |= LoadLe64(in_) << bitcount_;
      in_ += (63 - bitcount_) >> 3;
      bitcount_ |= 56;
      return true;
    }
    return SlowRefill();
  }

  // Byte by byte across reads; past the end of the input zero bytes stand in, and decoding fails
  // once more of them would have to be used than the bit buffer can hold.
  bool SlowRefill() {
    while (bitcount_ <= 56) {
      if (in_ == inEnd_) {
        input_.pos = in_;
        int n = input_.Refill();
        in_ = input_.pos;
        inEnd_ = input_.end;
        if (n < 0) {
          readFailed_ = true;
          return false;
        }
        if (n == 0) {
          if (++overread_ > 8) return false;
          bitcount_ += 8;
          continue;
        }
      }
      bitbuf_ |= static_cast<std::uint64_t>(*in_++) << bitcount_;
      bitcount_ += 8;
    }
    return true;
  }

  // The next input byte outside the bit buffer (stored blocks); false when the input ended or failed.
  bool ByteReady() {
    if (in_ != inEnd_) return true;
    input_.pos = in_;
    if (input_.Refill() <= 0) return false;
    in_ = input_.pos;
    inEnd_ = input_.end;
    return true;
  }

  // Delivers the chunk in front of the history once it is complete and slides the window.
  std::int64_t DeliverChunk() {
    crc_ = Crc32(crc_, next_, kIoChunk);
    count_ += kIoChunk;
    std::int64_t w = UnpackWrite(s_, next_, kIoChunk);
    if (w < 0) return w;
    total_ += kIoChunk;
    next_ += kIoChunk;
    std::size_t keep = static_cast<std::size_t>(out_ - next_) + kHistory;
    std::memmove(window_, out_ - keep, keep);
    out_ = window_ + keep;
    next_ = window_ + kHistory;
    return 0;
  }

  // BFINAL and BTYPE.
  std::int64_t BlockHeader(bool* last, unsigned* type) {
    if (!Refill()) return -1;
    *last = bitbuf_ & 1;
    *type = (bitbuf_ >> 1) & 3;
    Consume(3);
    return 0;
  }

  std::int64_t Block(unsigned type) {
    switch (type) {
      case 0:
        return StoredBlock();
      case 1:
        return DecodeSymbols(FixedHuffman());
      case 2: {
        std::int64_t status = DynamicTables();
        return status != 0 ? status : DecodeSymbols(*dynamic_);
      }
      default:  // reserved
        return -1;
    }
  }

  // A stored block: to the byte boundary, LEN and NLEN, then LEN bytes as they are.
  std::int64_t StoredBlock() {
    Consume(bitcount_ & 7);
    unsigned back = bitcount_ >> 3;
    if (back < overread_) return -1;
    in_ -= back - overread_;
    overread_ = 0;
    bitbuf_ = 0;
    bitcount_ = 0;
    std::uint8_t head[4];
    for (unsigned i = 0; i < 4; ++i) {
      if (!ByteReady()) return -1;
      head[i] = *in_++;
    }
    unsigned len = head[0] | head[1] << 8;
    unsigned nlen = head[2] | head[3] << 8;
    if (len != (~nlen & 0xFFFF)) return -1;
    while (len > 0) {
      if (out_ >= next_ + kIoChunk) {
        std::int64_t w = DeliverChunk();
        if (w < 0) return w;
      }
      if (!ByteReady()) return -1;
      std::size_t n = len;
      if (n > static_cast<std::size_t>(inEnd_ - in_)) n = static_cast<std::size_t>(inEnd_ - in_);
      if (n > static_cast<std::size_t>(next_ + kIoChunk - out_)) n = static_cast<std::size_t>(next_ + kIoChunk - out_);
      std::memcpy(out_, in_, n);
      out_ += n;
      in_ += n;
      len -= static_cast<unsigned>(n);
    }
    return 0;
  }

  // A dynamic block's tables: HLIT, HDIST, HCLEN, the code-length code, and through it the
  // literal/length and distance code lengths.
  std::int64_t DynamicTables() {
    if (!Refill()) return -1;
    unsigned nlit = (bitbuf_ & 31) + 257;
    unsigned ndist = ((bitbuf_ >> 5) & 31) + 1;
    unsigned ncl = ((bitbuf_ >> 10) & 15) + 4;
    Consume(14);
    if (nlit > 286 || ndist > 30) return -1;
    static constexpr std::uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::uint8_t clLens[19] = {};
    for (unsigned i = 0; i < ncl; ++i) {
      if (bitcount_ < 3 && !Refill()) return -1;
      clLens[kClOrder[i]] = bitbuf_ & 7;
      Consume(3);
    }
    std::uint32_t clTable[kClTableSize];
    if (!BuildTable(clTable, kClTableSize, kClRoot, clLens, 19, kTemplates.cl, false)) return -1;
    std::uint8_t lens[286 + 30];
    if (CodeLengths(clTable, lens, nlit + ndist) != 0) return -1;
    if (lens[256] == 0) return -1;
    if (!BuildTable(dynamic_->lit, kLitTableSize, kLitRoot, lens, nlit, kTemplates.lit, false) ||
        !BuildTable(dynamic_->dist, kDistTableSize, kDistRoot, lens + nlit, ndist, kTemplates.dist, true))
      return -1;
    return 0;
  }

  // The code lengths under the code-length code: lengths 0-15, 16 repeats the previous 3-6
  // times, 17 and 18 give runs of zeros.
  std::int64_t CodeLengths(const std::uint32_t* clTable, std::uint8_t* lens, unsigned want) {
    unsigned i = 0;
    while (i < want) {
      if (bitcount_ < 14 && !Refill()) return -1;
      std::uint32_t e = clTable[bitbuf_ & (kClTableSize - 1)];
      if (e & kInvalid) return -1;
      Consume(e & 31);
      unsigned sym = e >> 16;
      if (sym < 16) {
        lens[i++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      unsigned repeat;
      std::uint8_t value = 0;
      if (sym == 16) {
        if (i == 0) return -1;
        value = lens[i - 1];
        repeat = 3 + (bitbuf_ & 3);
        Consume(2);
      } else if (sym == 17) {
        repeat = 3 + (bitbuf_ & 7);
        Consume(3);
      } else {
        repeat = 11 + (bitbuf_ & 127);
        Consume(7);
      }
      if (i + repeat > want) return -1;
      std::memset(lens + i, value, repeat);
      i += repeat;
    }
    return 0;
  }

  // Literals and length/distance pairs up to the end-of-block code. The hot loop: the bit buffer
  // and the positions live in locals, and go back to the members around the slow paths.
  std::int64_t DecodeSymbols(const Tables& tables) {
    const std::uint32_t* const lit = tables.lit;
    const std::uint32_t* const dist = tables.dist;
    std::uint64_t bitbuf = bitbuf_;
    unsigned bitcount = bitcount_;
    std::uint8_t* in = in_;
    std::uint8_t* inEnd = inEnd_;
    std::uint8_t* out = out_;
    std::uint8_t* const window = window_;
    auto save = [&]() {
      bitbuf_ = bitbuf;
      bitcount_ = bitcount;
      in_ = in;
      out_ = out;
    };
    auto load = [&]() {
      bitbuf = bitbuf_;
      bitcount = bitcount_;
      in = in_;
      inEnd = inEnd_;
      out = out_;
    };
    auto leave = [&](std::int64_t status) {
      save();
      return status;
    };
#define ZZ_CONSUME(n) \
  do {                \
    bitbuf >>= (n);   \
    bitcount -= (n);  \
  } while (0)

    std::uint8_t* chunkEnd = next_ + kIoChunk;
    for (;;) {
      if (out >= chunkEnd) {
        save();
        std::int64_t w = DeliverChunk();
        load();
        if (w < 0) return leave(w);
        chunkEnd = next_ + kIoChunk;
      }
      if (inEnd - in >= 8) {
        bitbuf |= LoadLe64(in) << bitcount;
        in += (63 - bitcount) >> 3;
        bitcount |= 56;
      } else {
        save();
        bool ok = SlowRefill();
        load();
        if (!ok) return leave(-1);
      }
      std::uint32_t e = lit[bitbuf & ((1u << kLitRoot) - 1)];
      if (e & kLiteral) {
        ZZ_CONSUME(e & 31);
        *out++ = static_cast<std::uint8_t>(e >> 16);
        e = lit[bitbuf & ((1u << kLitRoot) - 1)];
        if (e & kLiteral) {
          ZZ_CONSUME(e & 31);
          *out++ = static_cast<std::uint8_t>(e >> 16);
          e = lit[bitbuf & ((1u << kLitRoot) - 1)];
          if (e & kLiteral) {
            ZZ_CONSUME(e & 31);
            *out++ = static_cast<std::uint8_t>(e >> 16);
          }
        }
        continue;
      }
      if (e & kSubtable) {
        ZZ_CONSUME(kLitRoot);
        e = lit[(e >> 16) + (bitbuf & ((1u << ((e >> 5) & 15)) - 1))];
        if (e & kLiteral) {
          ZZ_CONSUME(e & 31);
          *out++ = static_cast<std::uint8_t>(e >> 16);
          continue;
        }
      }
      if (e & (kEndOfBlock | kInvalid)) {
        if (e & kInvalid) return leave(-1);
        ZZ_CONSUME(e & 31);
        return leave(0);
      }
      unsigned consumed = e & 31;
      unsigned length = (e >> 16) + ((static_cast<std::uint32_t>(bitbuf) & ((1u << consumed) - 1)) >> ((e >> 5) & 15));
      ZZ_CONSUME(consumed);

      e = dist[bitbuf & ((1u << kDistRoot) - 1)];
      if (e & kSubtable) {
        ZZ_CONSUME(kDistRoot);
        e = dist[(e >> 16) + (bitbuf & ((1u << ((e >> 5) & 15)) - 1))];
      }
      if (e & kInvalid) return leave(-1);
      consumed = e & 31;
      std::size_t distance =
          (e >> 16) + ((static_cast<std::uint32_t>(bitbuf) & ((1u << consumed) - 1)) >> ((e >> 5) & 15));
      ZZ_CONSUME(consumed);
      if (distance > static_cast<std::size_t>(out - window)) return leave(-1);
      out = CopyMatch(out, distance, length);
    }
#undef ZZ_CONSUME
  }

  // A match of length bytes from distance back; may write up to seven bytes past its end.
  static std::uint8_t* CopyMatch(std::uint8_t* out, std::size_t distance, unsigned length) {
    const std::uint8_t* src = out - distance;
    std::uint8_t* const stop = out + length;
    if (distance >= 8) {
      do {
        Copy8(out, src);
        out += 8;
        src += 8;
      } while (out < stop);
    } else if (distance == 1) {
      std::memset(out, *src, length);
    } else {
      do {
        *out++ = *src++;
      } while (out < stop);
    }
    return stop;
  }

  // After the last block: the whole bytes left in the bit buffer go back to the input, and the
  // rest of the window is delivered.
  std::int64_t EndOfStream() {
    unsigned back = bitcount_ >> 3;
    if (readFailed_ || overread_ > back) return -1;
    in_ -= back - overread_;
    input_.pos = in_;
    while (out_ > next_) {
      std::size_t n = static_cast<std::size_t>(out_ - next_);
      if (n > kIoChunk) n = kIoChunk;
      crc_ = Crc32(crc_, next_, n);
      count_ += static_cast<std::uint32_t>(n);
      std::int64_t w = UnpackWrite(s_, next_, n);
      if (w < 0) return w;
      total_ += static_cast<std::int64_t>(n);
      next_ += n;
    }
    return 0;
  }

  InflateInput& input_;
  UnpackStream& s_;
  std::unique_ptr<std::uint8_t[]> windowHolder_;
  std::unique_ptr<Tables> dynamic_;
  std::uint8_t* const window_;
  std::uint8_t* out_;
  std::uint8_t* next_;  // first byte not delivered yet
  std::uint32_t crc_ = 0;
  std::uint32_t count_ = 0;
  std::int64_t total_ = 0;

  std::uint8_t* in_;
  std::uint8_t* inEnd_;
  std::uint64_t bitbuf_ = 0;
  unsigned bitcount_ = 0;
  unsigned overread_ = 0;  // zero bytes fed in after the input ended
  bool readFailed_ = false;
};

}  // namespace

InflateResult InflateStream(InflateInput& input, UnpackStream& s) { return Inflater(input, s).Run(); }

}  // namespace unpack
