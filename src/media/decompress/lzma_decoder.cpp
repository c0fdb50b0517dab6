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
  bool wrapped = w.wrapped;
  std::uint32_t processed = w.processed;
  const std::uint8_t* in = input.in;
  const std::uint8_t* const end = input.end;
  std::uint32_t range = input.range;
  std::uint32_t code = input.code;
  unsigned state = state_;
  std::uint32_t rep0 = rep_[0], rep1 = rep_[1], rep2 = rep_[2], rep3 = rep_[3];
  const std::uint32_t pbMask = (1u << pb_) - 1;
  const std::uint32_t lpMask = (1u << lp_) - 1;
  const unsigned lc = lc_;
  Result result = kLimit;

#define RC_NORMALIZE()          \
  if (range < kTop) {           \
    range <<= 8;                \
    code = (code << 8) | *in++; \
  }
#define RC_IF_BIT0(p)                                               \
  RC_NORMALIZE();                                                   \
  bound = (range >> kModelBits) * static_cast<std::uint32_t>(*(p)); \
  if (code < bound)
#define RC_UPDATE0(p) \
  range = bound;      \
  *(p) = static_cast<std::uint16_t>(*(p) + ((kModelTotal - *(p)) >> kMoveBits));
#define RC_UPDATE1(p) \
  range -= bound;     \
  code -= bound;      \
  *(p) = static_cast<std::uint16_t>(*(p) - (*(p) >> kMoveBits));
// The same without a branch on the bit, for the hard-to-predict bits of literals.
#define RC_TREE_BIT_FLAT(p, m)                                                                                    \
  {                                                                                                               \
    RC_NORMALIZE();                                                                                               \
    std::uint16_t* q_ = (p) + (m);                                                                                \
    std::uint32_t pr_ = *q_;                                                                                      \
    std::uint32_t b_ = (range >> kModelBits) * pr_;                                                               \
    std::uint32_t one_ = code >= b_;                                                                              \
    std::uint32_t keep_ = one_ - 1; /* all ones for a 0 bit */                                                    \
    range = (b_ & keep_) | ((range - b_) & ~keep_);                                                               \
    code -= b_ & ~keep_;                                                                                          \
    *q_ = static_cast<std::uint16_t>(one_ ? pr_ - (pr_ >> kMoveBits) : pr_ + ((kModelTotal - pr_) >> kMoveBits)); \
    (m) = ((m) << 1) + one_;                                                                                      \
  }
#define RC_TREE_BIT(p, m)    \
  {                          \
    RC_IF_BIT0((p) + (m)) {  \
      RC_UPDATE0((p) + (m)); \
      (m) <<= 1;             \
    }                        \
    else {                   \
      RC_UPDATE1((p) + (m)); \
      (m) = ((m) << 1) + 1;  \
    }                        \
  }

  if (pending_ && pos < limit) {
    pos = CopyMatch(buf, size, pos, limit, rep0, pending_, &pending_);
    processed = w.processed + static_cast<std::uint32_t>(pos - w.pos);
  }

  while (pos < limit) {
    if (final ? in > end : end - in < static_cast<std::ptrdiff_t>(kLzmaInputMargin)) {
      result = final ? kTruncated : kNeedInput;
      break;
    }
    std::uint32_t bound;
    const unsigned posState = processed & pbMask;
    std::uint16_t* p = probs + kIsMatch + (state << 4) + posState;
    RC_IF_BIT0(p) {
      RC_UPDATE0(p);
      // A literal, coded in the context of the previous byte and the position.
      const std::size_t avail = wrapped ? size : pos;
      const unsigned prev = avail ? buf[(pos ? pos : size) - 1] : 0;
      std::uint16_t* lit = probs + kLiteral + 0x300 * (((processed & lpMask) << lc) + (prev >> (8 - lc)));
      unsigned symbol = 1;
      if (state < 7) {
        RC_TREE_BIT_FLAT(lit, symbol);
        RC_TREE_BIT_FLAT(lit, symbol);
        RC_TREE_BIT_FLAT(lit, symbol);
        RC_TREE_BIT_FLAT(lit, symbol);
        RC_TREE_BIT_FLAT(lit, symbol);
        RC_TREE_BIT_FLAT(lit, symbol);
        RC_TREE_BIT_FLAT(lit, symbol);
        RC_TREE_BIT_FLAT(lit, symbol);
      } else {
        // After a match the byte at the last distance steers the first bits.
        if (rep0 >= avail) {
          result = kCorrupt;
          break;
        }
        std::size_t back = static_cast<std::size_t>(rep0) + 1;
        unsigned match = buf[pos >= back ? pos - back : pos + size - back];
        unsigned offs = 0x100;
        do {
          match <<= 1;
          unsigned bit = match & offs;
          std::uint16_t* q = lit + offs + bit + symbol;
          RC_IF_BIT0(q) {
            RC_UPDATE0(q);
            symbol <<= 1;
            offs &= ~bit;
          }
          else {
            RC_UPDATE1(q);
            symbol = (symbol << 1) + 1;
            offs &= bit;
          }
        } while (symbol < 0x100);
      }
      buf[pos++] = static_cast<std::uint8_t>(symbol);
      ++processed;
      state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
      continue;
    }
    RC_UPDATE1(p);

    std::uint16_t* lenProbs;
    bool newDistance = false;
    p = probs + kIsRep + state;
    RC_IF_BIT0(p) {
      // A match with a new distance.
      RC_UPDATE0(p);
      state = state < 7 ? 7 : 10;
      lenProbs = probs + kLenCoder;
      newDistance = true;
    }
    else {
      RC_UPDATE1(p);
      p = probs + kIsRepG0 + state;
      RC_IF_BIT0(p) {
        RC_UPDATE0(p);
        p = probs + kIsRep0Long + (state << 4) + posState;
        RC_IF_BIT0(p) {
          // One byte at the last distance.
          RC_UPDATE0(p);
          const std::size_t avail = wrapped ? size : pos;
          if (rep0 >= avail) {
            result = kCorrupt;
            break;
          }
          std::size_t back = static_cast<std::size_t>(rep0) + 1;
          buf[pos] = buf[pos >= back ? pos - back : pos + size - back];
          ++pos;
          ++processed;
          state = state < 7 ? 9 : 11;
          continue;
        }
        RC_UPDATE1(p);
      }
      else {
        RC_UPDATE1(p);
        std::uint32_t dist;
        p = probs + kIsRepG1 + state;
        RC_IF_BIT0(p) {
          RC_UPDATE0(p);
          dist = rep1;
        }
        else {
          RC_UPDATE1(p);
          p = probs + kIsRepG2 + state;
          RC_IF_BIT0(p) {
            RC_UPDATE0(p);
            dist = rep2;
          }
          else {
            RC_UPDATE1(p);
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      state = state < 7 ? 8 : 11;
      lenProbs = probs + kRepLenCoder;
    }

    // The length.
    unsigned len;
    {
      unsigned m = 1;
      std::uint16_t* lp = lenProbs;
      RC_IF_BIT0(lp) {
        RC_UPDATE0(lp);
        std::uint16_t* t = lenProbs + kLenLow + (posState << kLenLowBits);
        RC_TREE_BIT(t, m);
        RC_TREE_BIT(t, m);
        RC_TREE_BIT(t, m);
        len = m - (1u << kLenLowBits);
      }
      else {
        RC_UPDATE1(lp);
        lp = lenProbs + 1;
        RC_IF_BIT0(lp) {
          RC_UPDATE0(lp);
          std::uint16_t* t = lenProbs + kLenMid + (posState << kLenMidBits);
          RC_TREE_BIT(t, m);
          RC_TREE_BIT(t, m);
          RC_TREE_BIT(t, m);
          len = m - (1u << kLenMidBits) + 8;
        }
        else {
          RC_UPDATE1(lp);
          std::uint16_t* t = lenProbs + kLenHigh;
          do RC_TREE_BIT(t, m) while (m < (1u << kLenHighBits));
          len = m - (1u << kLenHighBits) + 16;
        }
      }
    }

    if (newDistance) {
      // The distance of a new match: a slot, then direct bits and aligned bits.
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      std::uint16_t* t = probs + kDistSlot + ((len < 3 ? len : 3) << 6);
      unsigned slot = 1;
      do RC_TREE_BIT(t, slot) while (slot < 64);
      slot -= 64;
      std::uint32_t dist;
      if (slot < 4) {
        dist = slot;
      } else {
        unsigned direct = (slot >> 1) - 1;
        dist = (2 | (slot & 1)) << direct;
        if (slot < 14) {
          std::uint16_t* s = probs + kSpecPos + dist - slot - 1;
          unsigned m = 1;
          for (unsigned i = 0; i < direct; ++i) {
            RC_IF_BIT0(s + m) {
              RC_UPDATE0(s + m);
              m <<= 1;
            }
            else {
              RC_UPDATE1(s + m);
              m = (m << 1) + 1;
              dist |= 1u << i;
            }
          }
        } else {
          for (unsigned i = direct - 4; i > 0; --i) {
            RC_NORMALIZE();
            range >>= 1;
            std::uint32_t t1 = (code - range) >> 31;  // 1 when code < range
            code -= range & (t1 - 1);
            dist += (1u - t1) << (i + 3);
          }
          std::uint16_t* s = probs + kAlign;
          unsigned m = 1;
          for (unsigned i = 0; i < 4; ++i) {
            RC_IF_BIT0(s + m) {
              RC_UPDATE0(s + m);
              m <<= 1;
            }
            else {
              RC_UPDATE1(s + m);
              m = (m << 1) + 1;
              dist |= 1u << i;
            }
          }
          if (dist == 0xFFFFFFFFu) {
            result = kEndMarker;
            break;
          }
        }
      }
      rep0 = dist;
    }
    if (rep0 >= (wrapped ? size : pos)) {
      result = kCorrupt;
      break;
    }
    {
      // The match, in one piece unless it runs into the limit.
      std::size_t n = len + kMatchMinLen;
      const std::size_t back = static_cast<std::size_t>(rep0) + 1;
      std::uint8_t* dst = buf + pos;
      if (n <= limit - pos && back < pos) {
        const std::uint8_t* src = dst - back;
        if (back >= 8) {
          // Eight bytes at a time never read what this copy writes. The last step may run up to
          // seven bytes past the match, where history may still lie (the ring has 16 spare bytes
          // after its end): those bytes are put back.
          std::uint8_t* const stop = dst + n;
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
          std::uint8_t* const stop = dst + n;
          while (dst < stop) *dst++ = *src++;
        }
        pos += n;
        processed += static_cast<std::uint32_t>(n);
      } else {
        std::size_t next = CopyMatch(buf, size, pos, limit, rep0, static_cast<std::uint32_t>(n), &pending_);
        processed += static_cast<std::uint32_t>(next - pos);
        pos = next;
      }
    }
  }
#undef RC_NORMALIZE
#undef RC_IF_BIT0
#undef RC_UPDATE0
#undef RC_UPDATE1
#undef RC_TREE_BIT
#undef RC_TREE_BIT_FLAT

  if (result == kLimit && in > end) result = kTruncated;
  w.pos = pos;
  w.wrapped = wrapped;
  w.processed = processed;
  input.in = in;
  input.range = range;
  input.code = code;
  state_ = state;
  rep_[0] = rep0;
  rep_[1] = rep1;
  rep_[2] = rep2;
  rep_[3] = rep3;
  return result;
}

}  // namespace unpack
