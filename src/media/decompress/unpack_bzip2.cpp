// bzip2: Burrows-Wheeler blocks with Huffman, move-to-front and run-length stages, a CRC per block
// and a combined CRC per stream; streams one after another while the input goes on with "BZ".
#include <cstring>
#include <memory>

#include "media/decompress/unpack_crc.h"
#include "media/decompress/unpack_stream.h"

namespace unpack {
namespace {

// Result codes of the block stage.
constexpr int kBlockReady = 0;
constexpr int kStreamEnd = -1;
constexpr int kNotBzip2 = -2;
constexpr int kInputEnded = -3;
constexpr int kDataError = -5;
constexpr int kRandomised = -7;

constexpr unsigned kMaxGroups = 6;
constexpr unsigned kMaxAlphabet = 258;
constexpr unsigned kGroupSize = 50;
constexpr unsigned kMaxSelectors = 18002;  // enough for the largest block; more are read but not kept
constexpr unsigned kMaxCodeLength = 20;
constexpr unsigned kLookupBits = 10;

// One Huffman table: codes up to kLookupBits long straight from the lookup, longer ones by their
// canonical ranges.
struct HuffmanGroup {
  std::uint16_t lookup[1u << kLookupBits];   // symbol << 5 | length; 0 for longer codes and gaps
  std::uint32_t limit[kMaxCodeLength + 1];   // one past the last code of each length
  std::uint32_t first[kMaxCodeLength + 1];   // the first code of each length
  std::uint16_t offset[kMaxCodeLength + 1];  // where each length's symbols start in symbols
  std::uint16_t symbols[kMaxAlphabet];
  unsigned maxLength;
};

// False when the lengths over-subscribe the code space.
bool BuildGroup(HuffmanGroup& g, const std::uint8_t* lens, unsigned alphabet) {
  unsigned count[kMaxCodeLength + 1] = {};
  for (unsigned i = 0; i < alphabet; ++i) count[lens[i]]++;
  std::memset(g.lookup, 0, sizeof g.lookup);
  std::uint32_t code = 0;
  unsigned at = 0;
  g.maxLength = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    g.first[len] = code;
    g.offset[len] = static_cast<std::uint16_t>(at);
    for (unsigned sym = 0; sym < alphabet; ++sym) {
      if (lens[sym] != len) continue;
      if (code >= (1u << len)) return false;  // over-subscribed
      g.symbols[at++] = static_cast<std::uint16_t>(sym);
      if (len <= kLookupBits) {
        std::uint32_t from = code << (kLookupBits - len);
        std::uint16_t entry = static_cast<std::uint16_t>(sym << 5 | len);
        for (std::uint32_t i = 0; i < (1u << (kLookupBits - len)); ++i) g.lookup[from + i] = entry;
      }
      ++code;
    }
    g.limit[len] = code;
    if (count[len]) g.maxLength = len;
    code <<= 1;
  }
  return true;
}

inline std::uint64_t LoadBe64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

class Bunzip {
 public:
  explicit Bunzip(UnpackStream& s) : s_(s), input_(new std::uint8_t[kIoChunk + 16]()) {}

  // Starts a stream: the "h" and level digit that follow "BZ", and the block buffer.
  int Start() {
    std::uint32_t h = GetBits(16);
    if (inputFailed_ || overread_ * 8 > count_) return kInputEnded;
    if ((h >> 8) != 'h' || (h & 0xFF) < '1' || (h & 0xFF) > '9') return kNotBzip2;
    std::uint32_t size = ((h & 0xFF) - '0') * 100000;
    if (size != blockSize_) {
      tt_.reset();
      tt_.reset(new (std::nothrow) std::uint32_t[size]);
      if (!tt_) throw UnpackFatal{};
      blockSize_ = size;
    }
    combinedCrc_ = 0;
    return kBlockReady;
  }

  // Reads and decodes the next block, ready for Produce. Whatever the stages made of the zero bits
  // after the input failed, the block's result is then that the input ended.
  int ReadBlock() {
    int code = ReadBlockInner();
    return inputFailed_ ? kInputEnded : code;
  }

  // Writes up to room bytes of the block in hand; returns the count. The block is used up when
  // BlockDone() says so.
  std::size_t Produce(std::uint8_t* out, std::size_t room);
  bool BlockDone() const { return left_ == 0 && repeat_ == 0; }

  // Block CRC over the bytes produced, checked once the block is used up; folds it into the
  // stream's combined CRC.
  void AddToBlockCrc(const std::uint8_t* p, std::size_t n) { runningCrc_ = Bzip2CrcUpdate(runningCrc_, p, n); }
  bool FinishBlock() {
    std::uint32_t crc = ~runningCrc_;
    if (crc != blockCrc_) return false;
    combinedCrc_ = ((combinedCrc_ << 1) | (combinedCrc_ >> 31)) ^ crc;
    return true;
  }
  bool StreamCrcMatches() const { return combinedCrc_ == streamCrc_; }

  // After a stream: drops the bits to the byte boundary and makes the unused bytes readable again.
  // Then tells whether the next two bytes are "BZ" (consumed), after reading them when needed.
  // -1 when that read failed.
  int NextStreamFollows();

 private:
  std::uint32_t GetBits(unsigned n) {
    if (count_ < n) SlowRefill();
    std::uint32_t v = static_cast<std::uint32_t>(buf_ >> (64 - n));
    buf_ <<= n;
    count_ -= n;
    return v;
  }
  void SlowRefill();
  // Reads more input; the bytes run from in_ to end_. False at the end of the input or once a read
  // failed.
  bool ReadMore();
  int ReadBlockInner();
  // The stages of a block, each kBlockReady to go on or the block's result.
  int BlockHeader(std::uint32_t* origPtr);
  int SymbolMap(std::uint8_t* used, unsigned* inUse);
  int Selectors(unsigned* groups, unsigned* selectorCount);
  int CodingTables(unsigned groups, unsigned alphabet);
  int MtfHuffman(const std::uint8_t* used, unsigned inUse, unsigned selectorCount, std::uint32_t* counts,
                 std::uint32_t* count);
  void InverseBwt(const std::uint32_t* counts, std::uint32_t n, std::uint32_t origPtr);

  UnpackStream& s_;
  std::unique_ptr<std::uint8_t[]> input_;
  const std::uint8_t* in_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  bool ended_ = false;
  // A read failed, or the stream ran past its end: no more reads, zero bits from here on.
  bool inputFailed_ = false;
  // Bits, most significant first, at the top of buf_.
  std::uint64_t buf_ = 0;
  unsigned count_ = 0;
  unsigned overread_ = 0;  // zero bytes fed in after the input ended

  std::unique_ptr<std::uint32_t[]> tt_;
  std::uint32_t blockSize_ = 0;
  std::uint32_t blockCrc_ = 0;
  std::uint32_t streamCrc_ = 0;
  std::uint32_t combinedCrc_ = 0;
  std::uint32_t runningCrc_ = 0;

  // Output state of the block in hand.
  std::uint32_t pos_ = 0;
  std::uint32_t left_ = 0;
  unsigned last_ = 256;
  unsigned run_ = 0;
  unsigned repeat_ = 0;

  HuffmanGroup groups_[kMaxGroups];
  std::uint8_t selectors_[kMaxSelectors];
};

bool Bunzip::ReadMore() {
  if (ended_ || inputFailed_) return false;
  std::uint8_t* data = input_.get() + 8;
  int n = UnpackRead(s_, s_.source, data, kIoChunk);
  if (n < 0) {
    inputFailed_ = true;
    return false;
  }
  if (n == 0) {
    ended_ = true;
    return false;
  }
  in_ = data;
  end_ = data + n;
  return true;
}

void Bunzip::SlowRefill() {
  while (count_ <= 56) {
    if (in_ == end_ && !ReadMore()) {
      // Zero bytes stand in past the end; once more of them would be used than the bit buffer
      // holds, the stream has run out for certain.
      if (++overread_ > 8) inputFailed_ = true;
      count_ += 8;
      continue;
    }
    buf_ |= static_cast<std::uint64_t>(*in_++) << (56 - count_);
    count_ += 8;
  }
}

int Bunzip::NextStreamFollows() {
  unsigned drop = count_ & 7;
  buf_ <<= drop;
  count_ -= drop;
  // Whole bytes left in the bit buffer, less the zero bytes that stood in past the end.
  unsigned back = count_ / 8;
  if (overread_ > back) return 0;
  back -= overread_;
  std::uint8_t pending[16];
  unsigned have = 0;
  for (unsigned i = 0; i < back; ++i) pending[have++] = static_cast<std::uint8_t>(buf_ >> (56 - 8 * i));
  buf_ = 0;
  count_ = 0;
  overread_ = 0;
  while (have < 2) {
    if (in_ == end_ && !ReadMore()) {
      if (inputFailed_) return -1;
      break;
    }
    pending[have++] = *in_++;
  }
  if (have < 2 || pending[0] != 'B' || pending[1] != 'Z') return 0;
  // The bytes after "BZ" that were in the bit buffer go back in front of the unread input.
  for (unsigned i = have; i-- > 2;) {
    buf_ = (buf_ >> 8) | static_cast<std::uint64_t>(pending[i]) << 56;
    count_ += 8;
  }
  return 1;
}

int Bunzip::ReadBlockInner() {
  std::uint32_t origPtr;
  std::uint8_t used[256];
  unsigned inUse, groups, selectorCount;
  std::uint32_t counts[256] = {};
  std::uint32_t n;
  int code = BlockHeader(&origPtr);
  if (code == kBlockReady) code = SymbolMap(used, &inUse);
  if (code == kBlockReady) code = Selectors(&groups, &selectorCount);
  if (code == kBlockReady) code = CodingTables(groups, inUse + 2);
  if (code == kBlockReady) code = MtfHuffman(used, inUse, selectorCount, counts, &n);
  if (code != kBlockReady) return code;
  if (overread_ * 8 > count_) return kInputEnded;
  if (origPtr >= n) return kDataError;
  InverseBwt(counts, n, origPtr);
  return kBlockReady;
}

// The block magic (or the end-of-stream magic and the combined CRC), the block CRC, the
// randomised flag and the BWT origin pointer.
int Bunzip::BlockHeader(std::uint32_t* origPtr) {
  std::uint64_t mark = static_cast<std::uint64_t>(GetBits(24)) << 24;
  mark |= GetBits(24);
  std::uint32_t crc = GetBits(32);
  if (overread_ * 8 > count_) return kInputEnded;
  if (mark == 0x177245385090ull) {
    streamCrc_ = crc;
    return kStreamEnd;
  }
  if (mark != 0x314159265359ull) return kNotBzip2;
  blockCrc_ = crc;
  runningCrc_ = 0xFFFFFFFFu;
  if (GetBits(1)) return kRandomised;
  *origPtr = GetBits(24);
  if (*origPtr > blockSize_) return kDataError;
  return kBlockReady;
}

// The bytes in use: a bit per group of sixteen, then a bit per byte of each group present.
int Bunzip::SymbolMap(std::uint8_t* used, unsigned* inUse) {
  *inUse = 0;
  std::uint32_t ranges = GetBits(16);
  for (unsigned i = 0; i < 16; ++i) {
    if (!(ranges & (0x8000u >> i))) continue;
    std::uint32_t bits = GetBits(16);
    for (unsigned j = 0; j < 16; ++j)
      if (bits & (0x8000u >> j)) used[(*inUse)++] = static_cast<std::uint8_t>(i * 16 + j);
  }
  return *inUse == 0 ? kDataError : kBlockReady;
}

// The number of Huffman groups and the selectors, each in unary through its own move-to-front list.
int Bunzip::Selectors(unsigned* groups, unsigned* selectorCount) {
  *groups = GetBits(3);
  if (*groups < 2 || *groups > kMaxGroups) return kDataError;
  *selectorCount = GetBits(15);
  if (*selectorCount == 0) return kDataError;
  std::uint8_t order[kMaxGroups];
  for (unsigned i = 0; i < *groups; ++i) order[i] = static_cast<std::uint8_t>(i);
  for (unsigned i = 0; i < *selectorCount; ++i) {
    unsigned j = 0;
    while (GetBits(1)) {
      if (++j >= *groups) return kDataError;
    }
    std::uint8_t v = order[j];
    for (; j > 0; --j) order[j] = order[j - 1];
    order[0] = v;
    if (i < kMaxSelectors) selectors_[i] = v;
  }
  if (*selectorCount > kMaxSelectors) *selectorCount = kMaxSelectors;
  return kBlockReady;
}

// The code lengths of each group, delta coded from a five-bit start.
int Bunzip::CodingTables(unsigned groups, unsigned alphabet) {
  for (unsigned t = 0; t < groups; ++t) {
    std::uint8_t lens[kMaxAlphabet];
    int length = static_cast<int>(GetBits(5));
    for (unsigned i = 0; i < alphabet; ++i) {
      for (;;) {
        if (length < 1 || length > static_cast<int>(kMaxCodeLength)) return kDataError;
        if (!GetBits(1)) break;
        length += GetBits(1) ? -1 : 1;
      }
      lens[i] = static_cast<std::uint8_t>(length);
    }
    if (!BuildGroup(groups_[t], lens, alphabet)) return kDataError;
  }
  return kBlockReady;
}

// Huffman symbols, their runs and the move-to-front list, into tt (bytes in the low 8 bits), with
// the count of each byte. The hot loop: the bit buffer lives in locals.
int Bunzip::MtfHuffman(const std::uint8_t* used, unsigned inUse, unsigned selectorCount, std::uint32_t* counts,
                       std::uint32_t* count) {
  std::uint8_t mtf[256];
  for (unsigned i = 0; i < inUse; ++i) mtf[i] = used[i];
  std::uint32_t* const tt = tt_.get();
  const std::uint32_t limit = blockSize_;
  const unsigned endOfBlock = inUse + 1;
  std::uint32_t n = 0;
  std::uint64_t run = 0;
  std::uint64_t weight = 1;
  unsigned selectorIndex = 0;
  unsigned groupLeft = 0;
  const HuffmanGroup* g = nullptr;

  std::uint64_t bits = buf_;
  unsigned have = count_;
  const std::uint8_t* in = in_;
  const std::uint8_t* end = end_;
  for (;;) {
    if (groupLeft == 0) {
      if (selectorIndex >= selectorCount) return kDataError;
      g = &groups_[selectors_[selectorIndex++]];
      groupLeft = kGroupSize;
    }
    --groupLeft;
    if (have < kMaxCodeLength) {
      if (end - in >= 8) {
        bits |= LoadBe64(in) >> have;
        in += (63 - have) >> 3;
        have |= 56;
      } else {
        buf_ = bits;
        count_ = have;
        in_ = in;
        end_ = end;
        SlowRefill();
        bits = buf_;
        have = count_;
        in = in_;
        end = end_;
      }
    }
    unsigned sym;
    std::uint16_t e = g->lookup[bits >> (64 - kLookupBits)];
    if (e) {
      unsigned len = e & 31;
      bits <<= len;
      have -= len;
      sym = e >> 5;
    } else {
      std::uint32_t v = static_cast<std::uint32_t>(bits >> (64 - kMaxCodeLength));
      unsigned len = kLookupBits + 1;
      for (;; ++len) {
        if (len > g->maxLength) return kDataError;
        std::uint32_t c = v >> (kMaxCodeLength - len);
        if (c < g->limit[len]) {
          sym = g->symbols[g->offset[len] + (c - g->first[len])];
          break;
        }
      }
      bits <<= len;
      have -= len;
    }

    if (sym <= 1) {  // RUNA, RUNB: a run of the front byte, in bijective base 2
      run += weight << sym;
      weight <<= 1;
      if (run > limit) return kDataError;
      continue;
    }
    if (run) {
      if (run > limit - n) return kDataError;
      std::uint8_t b = mtf[0];
      for (std::uint32_t i = 0; i < run; ++i) tt[n + i] = b;
      n += static_cast<std::uint32_t>(run);
      counts[b] += static_cast<std::uint32_t>(run);
      run = 0;
      weight = 1;
    }
    if (sym == endOfBlock) break;
    unsigned index = sym - 1;
    std::uint8_t b = mtf[index];
    if (index < 16) {
      for (unsigned i = index; i > 0; --i) mtf[i] = mtf[i - 1];
    } else {
      std::memmove(mtf + 1, mtf, index);
    }
    mtf[0] = b;
    if (n >= limit) return kDataError;
    tt[n++] = b;
    counts[b]++;
  }
  buf_ = bits;
  count_ = have;
  in_ = in;
  end_ = end;
  *count = n;
  return kBlockReady;
}

// Inverse Burrows-Wheeler transform: each entry gets the index of its successor in the upper bits,
// and the output starts from the origin pointer's.
void Bunzip::InverseBwt(const std::uint32_t* counts, std::uint32_t n, std::uint32_t origPtr) {
  std::uint32_t* const tt = tt_.get();
  std::uint32_t start[256];
  std::uint32_t sum = 0;
  for (unsigned i = 0; i < 256; ++i) {
    start[i] = sum;
    sum += counts[i];
  }
  for (std::uint32_t i = 0; i < n; ++i) tt[start[tt[i] & 0xFF]++] |= i << 8;
  pos_ = tt[origPtr] >> 8;
  left_ = n;
  last_ = 256;
  run_ = 0;
  repeat_ = 0;
}

std::size_t Bunzip::Produce(std::uint8_t* out, std::size_t room) {
  const std::uint32_t* const tt = tt_.get();
  std::uint8_t* p = out;
  std::uint8_t* const stop = out + room;
  std::uint32_t pos = pos_;
  std::uint32_t left = left_;
  unsigned last = last_;
  unsigned run = run_;
  unsigned repeat = repeat_;
  while (p < stop) {
    if (repeat) {
      std::size_t n = static_cast<std::size_t>(stop - p);
      if (n > repeat) n = repeat;
      std::memset(p, static_cast<int>(last), n);
      p += n;
      repeat -= static_cast<unsigned>(n);
      continue;
    }
    if (left == 0) break;
    std::uint32_t entry = tt[pos];
    unsigned b = entry & 0xFF;
    pos = entry >> 8;
    --left;
    if (run == 4) {  // the byte after four equal ones counts further copies
      repeat = b;
      run = 0;
      continue;
    }
    run = (b == last) ? run + 1 : 1;
    last = b;
    *p++ = static_cast<std::uint8_t>(b);
  }
  pos_ = pos;
  left_ = left;
  last_ = last;
  run_ = run;
  repeat_ = repeat;
  return static_cast<std::size_t>(p - out);
}

}  // namespace

std::int64_t UnpackBzip2(UnpackStream& s) {
  if (UnpackCheckMagic(s, 0x5A42) != 0) return -1;
  std::unique_ptr<std::uint8_t[]> output(new std::uint8_t[kIoChunk]);
  std::unique_ptr<Bunzip> bz(new Bunzip(s));
  std::int64_t result = 0;
  std::size_t filled = 0;

  auto deliver = [&]() -> std::int64_t {
    std::int64_t w = UnpackWrite(s, output.get(), filled);
    if (w == kBufferFull) return static_cast<std::int64_t>(s.memoryCapacity);
    if (w < 0) return -4;
    result += static_cast<std::int64_t>(filled);
    filled = 0;
    return 0;
  };
  auto fail = [&](int code) -> std::int64_t {
    UnpackMessage(s, "Error: bunzip error %d", code);
    return code;
  };

  for (;;) {
    int code = bz->Start();
    if (code != kBlockReady) return fail(code);
    for (;;) {
      code = bz->ReadBlock();
      if (code == kStreamEnd) break;
      if (code != kBlockReady) return fail(code);
      while (!bz->BlockDone()) {
        std::size_t n = bz->Produce(output.get() + filled, kIoChunk - filled);
        bz->AddToBlockCrc(output.get() + filled, n);
        filled += n;
        if (filled == kIoChunk) {
          std::int64_t r = deliver();
          if (r != 0) return r;
        }
      }
      if (!bz->FinishBlock()) {
        UnpackMessage(s, "Error: CRC error");
        return -1;
      }
    }
    if (!bz->StreamCrcMatches()) {
      UnpackMessage(s, "Error: CRC error");
      return -1;
    }
    int next = bz->NextStreamFollows();
    if (next < 0) {
      // The input may go on with another stream: a failed read is no clean end.
      UnpackMessage(s, "Error: read error");
      return -1;
    }
    if (next == 0) break;
  }
  if (filled) {
    std::int64_t r = deliver();
    if (r != 0) return r;
  }
  return result;
}

}  // namespace unpack
