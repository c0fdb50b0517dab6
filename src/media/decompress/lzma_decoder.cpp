// LZMA: a range decoder over adaptive bit probabilities, literals with their byte context, matches
// with four repeat distances, as the LZMA SDK lays the format down.
#include "media/decompress/lzma_decoder.h"

#include <cstring>
#include <new>

namespace unpack {
namespace {

constexpr unsigned kStates = 12;
constexpr unsigned kPosStatesMax = 16;
constexpr unsigned kLenLowBits = 3, kLenMidBits = 3, kLenHighBits = 8;
constexpr unsigned kLenLow = 2;
constexpr unsigned kLenMid = kLenLow + (kPosStatesMax << kLenLowBits);
constexpr unsigned kLenHigh = kLenMid + (kPosStatesMax << kLenMidBits);
constexpr unsigned kLenCoderSize = kLenHigh + (1u << kLenHighBits);

constexpr unsigned kIsMatch = 0;
constexpr unsigned kIsRep = kIsMatch + (kStates << 4);
constexpr unsigned kIsRepG0 = kIsRep + kStates;
constexpr unsigned kIsRepG1 = kIsRepG0 + kStates;
constexpr unsigned kIsRepG2 = kIsRepG1 + kStates;
constexpr unsigned kIsRep0Long = kIsRepG2 + kStates;
constexpr unsigned kDistSlot = kIsRep0Long + (kStates << 4);
constexpr unsigned kSpecPos = kDistSlot + (4u << 6);
constexpr unsigned kAlign = kSpecPos + 114;
constexpr unsigned kLenCoder = kAlign + 16;
constexpr unsigned kRepLenCoder = kLenCoder + kLenCoderSize;
constexpr unsigned kLiteral = kRepLenCoder + kLenCoderSize;
static_assert(kLiteral == 1846, "probability layout");

constexpr std::uint32_t kTop = 1u << 24;
constexpr unsigned kModelBits = 11;
constexpr std::uint32_t kModelTotal = 1u << kModelBits;
constexpr unsigned kMoveBits = 5;
constexpr unsigned kMatchMinLen = 2;

#define ZZ_LZMA_INLINE [[gnu::always_inline]] inline

// The range decoder's registers. Decode keeps one in a local so that, with every stage inlined,
// the registers never go through memory.
struct RangeCoder {
  const std::uint8_t* in;
  std::uint32_t range;
  std::uint32_t code;

  ZZ_LZMA_INLINE void Normalize() {
    if (range < kTop) {
      range <<= 8;
      code = (code << 8) | *in++;
    }
  }
  // One bit under an adaptive probability.
  ZZ_LZMA_INLINE unsigned Bit(std::uint16_t* p) {
    Normalize();
    const std::uint32_t bound = (range >> kModelBits) * static_cast<std::uint32_t>(*p);
    if (code < bound) {
      range = bound;
      *p = static_cast<std::uint16_t>(*p + ((kModelTotal - *p) >> kMoveBits));
      return 0;
    }
    range -= bound;
    code -= bound;
    *p = static_cast<std::uint16_t>(*p - (*p >> kMoveBits));
    return 1;
  }
  // The same without a branch on the bit, for the hard-to-predict bits of literals.
  ZZ_LZMA_INLINE void TreeBitFlat(std::uint16_t* probs, unsigned& m) {
    Normalize();
    std::uint16_t* q = probs + m;
    const std::uint32_t pr = *q;
    const std::uint32_t bound = (range >> kModelBits) * pr;
    const std::uint32_t one = code >= bound;
    const std::uint32_t keep = one - 1;  // all ones for a 0 bit
    range = (bound & keep) | ((range - bound) & ~keep);
    code -= bound & ~keep;
    *q = static_cast<std::uint16_t>(one ? pr - (pr >> kMoveBits) : pr + ((kModelTotal - pr) >> kMoveBits));
    m = (m << 1) + one;
  }
  // A bit tree of `bits` levels, most significant bit first; the value without its leading 1.
  ZZ_LZMA_INLINE unsigned Tree(std::uint16_t* probs, unsigned bits) {
    unsigned m = 1;
#pragma GCC unroll 8
    for (unsigned i = 0; i < bits; ++i) m = (m << 1) + Bit(probs + m);
    return m - (1u << bits);
  }
  // A bit tree read least significant bit first, its bits or-ed into *value from the bottom.
  ZZ_LZMA_INLINE void ReverseTree(std::uint16_t* probs, unsigned bits, std::uint32_t* value) {
    unsigned m = 1;
#pragma GCC unroll 4
    for (unsigned i = 0; i < bits; ++i) {
      if (Bit(probs + m)) {
        m = (m << 1) + 1;
        *value |= 1u << i;
      } else {
        m <<= 1;
      }
    }
  }
  // Bits at a fixed probability of one half, most significant first, added at `shift` upward.
  ZZ_LZMA_INLINE void DirectBits(unsigned count, unsigned shift, std::uint32_t* value) {
    for (unsigned i = count; i > 0; --i) {
      Normalize();
      range >>= 1;
      const std::uint32_t t = (code - range) >> 31;  // 1 when code < range
      code -= range & (t - 1);
      *value += (1u - t) << (i + shift - 1);
    }
  }
};

// The repeat distances, newest first.
struct Reps {
  std::uint32_t r0, r1, r2, r3;
};

// A literal after a literal: eight tree bits under the byte's context.
ZZ_LZMA_INLINE unsigned DecodeLiteral(RangeCoder& rc, std::uint16_t* lit) {
  unsigned symbol = 1;
  rc.TreeBitFlat(lit, symbol);
  rc.TreeBitFlat(lit, symbol);
  rc.TreeBitFlat(lit, symbol);
  rc.TreeBitFlat(lit, symbol);
  rc.TreeBitFlat(lit, symbol);
  rc.TreeBitFlat(lit, symbol);
  rc.TreeBitFlat(lit, symbol);
  rc.TreeBitFlat(lit, symbol);
  return symbol;
}

// A literal after a match: the byte at the last distance steers the bits while they agree with it.
ZZ_LZMA_INLINE unsigned DecodeMatchedLiteral(RangeCoder& rc, std::uint16_t* lit, unsigned match) {
  unsigned symbol = 1;
  unsigned offs = 0x100;
  do {
    match <<= 1;
    const unsigned bit = match & offs;
    if (rc.Bit(lit + offs + bit + symbol)) {
      symbol = (symbol << 1) + 1;
      offs &= bit;
    } else {
      symbol <<= 1;
      offs &= ~bit;
    }
  } while (symbol < 0x100);
  return symbol;
}

// The length decoder: a choice of low (2-9), mid (10-17) or high (18-273) range; the value less 2.
ZZ_LZMA_INLINE unsigned DecodeLength(RangeCoder& rc, std::uint16_t* lenProbs, unsigned posState) {
  if (!rc.Bit(lenProbs)) return rc.Tree(lenProbs + kLenLow + (posState << kLenLowBits), kLenLowBits);
  if (!rc.Bit(lenProbs + 1)) return 8 + rc.Tree(lenProbs + kLenMid + (posState << kLenMidBits), kLenMidBits);
  return 16 + rc.Tree(lenProbs + kLenHigh, kLenHighBits);
}

// The distance of a new match: a slot by the length, then reverse-tree bits, or direct bits and
// four aligned bits. 0xFFFFFFFF is the end marker.
ZZ_LZMA_INLINE std::uint32_t DecodeDistance(RangeCoder& rc, std::uint16_t* probs, unsigned len) {
  const unsigned slot = rc.Tree(probs + kDistSlot + ((len < 3 ? len : 3) << 6), 6);
  if (slot < 4) return slot;
  const unsigned direct = (slot >> 1) - 1;
  std::uint32_t dist = (2 | (slot & 1)) << direct;
  if (slot < 14) {
    rc.ReverseTree(probs + kSpecPos + dist - slot - 1, direct, &dist);
  } else {
    rc.DirectBits(direct - 4, 4, &dist);
    rc.ReverseTree(probs + kAlign, 4, &dist);
  }
  return dist;
}

// Which repeat distance a rep-match uses; it moves to the front. False for the single byte at the
// last distance (a "short rep").
ZZ_LZMA_INLINE bool DecodeRepMatch(RangeCoder& rc, std::uint16_t* probs, unsigned state, unsigned posState,
                                   Reps& reps) {
  if (!rc.Bit(probs + kIsRepG0 + state)) return rc.Bit(probs + kIsRep0Long + (state << 4) + posState);
  std::uint32_t dist;
  if (!rc.Bit(probs + kIsRepG1 + state)) {
    dist = reps.r1;
  } else {
    if (!rc.Bit(probs + kIsRepG2 + state)) {
      dist = reps.r2;
    } else {
      dist = reps.r3;
      reps.r3 = reps.r2;
    }
    reps.r2 = reps.r1;
  }
  reps.r1 = reps.r0;
  reps.r0 = dist;
  return true;
}

// Copies len bytes from distance rep0 + 1 in the ring, up to limit; the bytes that did not fit go
// to *pending. Returns the new position.
std::size_t CopyMatch(std::uint8_t* buf, std::size_t size, std::size_t pos, std::size_t limit, std::uint32_t rep0,
                      std::uint32_t len, std::uint32_t* pending) {
  std::size_t room = limit - pos;
  std::size_t n = len < room ? len : room;
  *pending = static_cast<std::uint32_t>(len - n);
  std::size_t back = static_cast<std::size_t>(rep0) + 1;
  std::size_t src = pos >= back ? pos - back : pos + size - back;
  for (std::size_t i = 0; i < n; ++i) {
    buf[pos + i] = buf[src];
    if (++src == size) src = 0;
  }
  return pos + n;
}

// A match that lies whole before dst without wrapping round the ring.
ZZ_LZMA_INLINE void CopyMatchFast(std::uint8_t* dst, std::size_t back, std::size_t n) {
  const std::uint8_t* src = dst - back;
  std::uint8_t* const stop = dst + n;
  if (back >= 8) {
    // Eight bytes at a time never read what this copy writes. The last step may run up to seven
    // bytes past the match, where history may still lie (the ring has 16 spare bytes after its
    // end): those bytes are put back.
    std::uint64_t after;
    std::memcpy(&after, stop, 8);
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < stop);
    std::memcpy(stop, &after, 8);
  } else if (back == 1) {
    std::memset(dst, *src, n);
  } else {
    while (dst < stop) *dst++ = *src++;
  }
}

}  // namespace

bool LzmaRangeInit(LzmaInput& input) {
  const std::uint8_t* p = input.in;
  input.range = 0xFFFFFFFFu;
  input.code = static_cast<std::uint32_t>(p[1]) << 24 | p[2] << 16 | p[3] << 8 | p[4];
  input.in = p + 5;
  return p[0] == 0;
}

bool LzmaDecoder::SetProperties(unsigned lc, unsigned lp, unsigned pb) {
  if (lc > 8 || lp > 4 || pb > 4) return false;
  std::size_t literals = static_cast<std::size_t>(0x300) << (lc + lp);
  if (!probs_ || literals != literalCount_) {
    probs_.reset(new std::uint16_t[kLiteral + literals]);
    literalCount_ = literals;
  }
  lc_ = lc;
  lp_ = lp;
  pb_ = pb;
  return true;
}

void LzmaDecoder::ResetState() {
  std::uint16_t* p = probs_.get();
  for (std::size_t i = 0; i < kLiteral + literalCount_; ++i) p[i] = kModelTotal >> 1;
  state_ = 0;
  rep_[0] = rep_[1] = rep_[2] = rep_[3] = 0;
  pending_ = 0;
}

LzmaDecoder::Result LzmaDecoder::Decode(LzmaWindow& w, std::size_t limit, LzmaInput& input, bool final) {
  std::uint16_t* const probs = probs_.get();
  std::uint8_t* const buf = w.buf;
  const std::size_t size = w.size;
  std::size_t pos = w.pos;
  const bool wrapped = w.wrapped;
  std::uint32_t processed = w.processed;
  const std::uint8_t* const end = input.end;
  RangeCoder rc{input.in, input.range, input.code};
  unsigned state = state_;
  Reps reps{rep_[0], rep_[1], rep_[2], rep_[3]};
  const std::uint32_t pbMask = (1u << pb_) - 1;
  const std::uint32_t lpMask = (1u << lp_) - 1;
  const unsigned lc = lc_;
  Result result = kLimit;
  // Where the byte at distance rep0 + 1 lies, when the data decoded so far reaches back that far.
  auto atDistance = [&](std::uint32_t rep0) -> std::size_t {
    const std::size_t back = static_cast<std::size_t>(rep0) + 1;
    return pos >= back ? pos - back : pos + size - back;
  };

  if (pending_ && pos < limit) {
    pos = CopyMatch(buf, size, pos, limit, reps.r0, pending_, &pending_);
    processed = w.processed + static_cast<std::uint32_t>(pos - w.pos);
  }

  while (pos < limit) {
    if (final ? rc.in > end : end - rc.in < static_cast<std::ptrdiff_t>(kLzmaInputMargin)) {
      result = final ? kTruncated : kNeedInput;
      break;
    }
    const unsigned posState = processed & pbMask;
    const std::size_t avail = wrapped ? size : pos;
    if (!rc.Bit(probs + kIsMatch + (state << 4) + posState)) {
      // A literal, coded in the context of the previous byte and the position.
      const unsigned prev = avail ? buf[(pos ? pos : size) - 1] : 0;
      std::uint16_t* lit = probs + kLiteral + 0x300 * (((processed & lpMask) << lc) + (prev >> (8 - lc)));
      unsigned symbol;
      if (state < 7) {
        symbol = DecodeLiteral(rc, lit);
      } else {
        if (reps.r0 >= avail) {
          result = kCorrupt;
          break;
        }
        symbol = DecodeMatchedLiteral(rc, lit, buf[atDistance(reps.r0)]);
      }
      buf[pos++] = static_cast<std::uint8_t>(symbol);
      ++processed;
      state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
      continue;
    }

    unsigned len;
    if (!rc.Bit(probs + kIsRep + state)) {
      // A match with a new distance.
      state = state < 7 ? 7 : 10;
      len = DecodeLength(rc, probs + kLenCoder, posState);
      const std::uint32_t dist = DecodeDistance(rc, probs, len);
      if (dist == 0xFFFFFFFFu) {
        result = kEndMarker;
        break;
      }
      reps = Reps{dist, reps.r0, reps.r1, reps.r2};
    } else if (!DecodeRepMatch(rc, probs, state, posState, reps)) {
      // One byte at the last distance.
      if (reps.r0 >= avail) {
        result = kCorrupt;
        break;
      }
      buf[pos] = buf[atDistance(reps.r0)];
      ++pos;
      ++processed;
      state = state < 7 ? 9 : 11;
      continue;
    } else {
      state = state < 7 ? 8 : 11;
      len = DecodeLength(rc, probs + kRepLenCoder, posState);
    }
    if (reps.r0 >= avail) {
      result = kCorrupt;
      break;
    }
    // The match, in one piece unless it runs into the limit or round the ring.
    const std::size_t n = len + kMatchMinLen;
    const std::size_t back = static_cast<std::size_t>(reps.r0) + 1;
    if (n <= limit - pos && back < pos) {
      CopyMatchFast(buf + pos, back, n);
      pos += n;
      processed += static_cast<std::uint32_t>(n);
    } else {
      const std::size_t next = CopyMatch(buf, size, pos, limit, reps.r0, static_cast<std::uint32_t>(n), &pending_);
      processed += static_cast<std::uint32_t>(next - pos);
      pos = next;
    }
  }

  if (result == kLimit && rc.in > end) result = kTruncated;
  w.pos = pos;
  w.processed = processed;
  input.in = rc.in;
  input.range = rc.range;
  input.code = rc.code;
  state_ = state;
  rep_[0] = reps.r0;
  rep_[1] = reps.r1;
  rep_[2] = reps.r2;
  rep_[3] = reps.r3;
  return result;
}

}  // namespace unpack
