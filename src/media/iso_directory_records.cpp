#include "media/iso_directory_records.h"

namespace {

constexpr size_t kBlock = 2048;
// A chain of continuation areas longer than this is taken as a loop.
constexpr int kMaxContinuations = 16;
// Longer names or link targets than this are no file system's: the rest is not read.
constexpr size_t kMaxText = 4096;

uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool Is(const unsigned char* entry, char a, char b) { return entry[0] == a && entry[1] == b; }

// Builds a link target from the components of SL entries, which may continue one another.
struct LinkBuilder {
  std::string target;
  bool separate = false;  // the next component starts after a "/"

  void Add(const unsigned char* data, size_t length) {
    for (size_t at = 0; at + 2 <= length;) {
      const unsigned flags = data[at];
      const size_t n = data[at + 1];
      if (at + 2 + n > length) return;
      const std::string part = flags & 0x02   ? "."
                               : flags & 0x04 ? ".."
                                              : std::string(reinterpret_cast<const char*>(data + at + 2), n);
      if (flags & 0x08) {
        target = "/";
        separate = false;
      } else {
        if (separate) target += "/";
        if (target.size() + part.size() <= kMaxText) target += part;
        separate = (flags & 0x01) == 0;
      }
      at += 2 + n;
    }
  }
};

// Reads the continuation area of a CE entry: the blocks it lies in, cut to its length.
bool ReadContinuation(const IsoBlockRead& readBlock, uint32_t lsn, uint32_t offset, uint32_t length,
                      std::string* area) {
  if (length > kBlock * 4) return false;
  const uint64_t first = static_cast<uint64_t>(lsn) + offset / kBlock;
  const size_t skip = offset % kBlock;
  std::string bytes;
  for (uint64_t b = first; bytes.size() < skip + length; ++b) {
    std::string block;
    if (b > 0xFFFFFFFFull || !readBlock(static_cast<uint32_t>(b), &block) || block.size() != kBlock) return false;
    bytes += block;
  }
  *area = bytes.substr(skip, length);
  return true;
}

// Reads the Rock Ridge entries of one record's system use area and the continuation areas it
// points to.
void ReadSystemUse(std::string area, const IsoBlockRead& readBlock, IsoDirRecord* r) {
  LinkBuilder link;
  std::string name;
  for (int hops = 0;; ++hops) {
    bool more = false;
    uint32_t ceLsn = 0, ceOffset = 0, ceLength = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(area.data());
    for (size_t at = 0; at + 4 <= area.size();) {
      const unsigned char* e = p + at;
      const size_t length = e[2];
      if (length < 4 || at + length > area.size()) break;
      if (Is(e, 'S', 'T')) break;
      if (Is(e, 'N', 'M') && length >= 5) {
        r->rockRidge = true;
        // Flags 2 and 4 stand for "." and "..", which a record never names itself.
        if ((e[4] & 0x06) == 0 && name.size() + length - 5 <= kMaxText)
          name.append(reinterpret_cast<const char*>(e + 5), length - 5);
      } else if (Is(e, 'P', 'X') && length >= 8) {
        if ((Le32(e + 4) & 0170000) == 0120000) r->isLink = true;
      } else if (Is(e, 'S', 'L') && length >= 5) {
        link.Add(e + 5, length - 5);
      } else if (Is(e, 'C', 'L') && length >= 12) {
        r->childLink = Le32(e + 4);
      } else if (Is(e, 'R', 'E')) {
        r->relocated = true;
      } else if ((Is(e, 'Z', 'F') || Is(e, 'Z', '2')) && length >= 16) {
        // Z2 is what newer writers use for their second format.
        r->zisofs = true;
        r->zf.version = Is(e, 'Z', '2') ? 2 : e[3];
        r->zf.algorithm[0] = static_cast<char>(e[4]);
        r->zf.algorithm[1] = static_cast<char>(e[5]);
        r->zf.headerQuads = e[6];
        r->zf.blockLog2 = e[7];
        r->zf.size = Le32(e + 8);
      } else if (Is(e, 'C', 'E') && length >= 28) {
        more = true;
        ceLsn = Le32(e + 4);
        ceOffset = Le32(e + 12);
        ceLength = Le32(e + 20);
      }
      at += length;
    }
    if (!more || hops >= kMaxContinuations || !ReadContinuation(readBlock, ceLsn, ceOffset, ceLength, &area)) break;
  }
  if (r->rockRidge && !name.empty())
    r->name = name;
  else
    r->rockRidge = false;
  if (r->isLink) r->linkTarget = link.target;
}

}  // namespace

namespace {

// Calls each(record, length) for every record of a directory's extent; false when one does not lie
// within its block and the extent or does not hold its name.
template <typename Each>
bool ForEachRecord(const std::string& extent, Each each) {
  const auto* data = reinterpret_cast<const unsigned char*>(extent.data());
  for (size_t at = 0; at < extent.size();) {
    const size_t length = data[at];
    // Records never cross a block: a zero length ends the block's records.
    if (length == 0) {
      at = (at / kBlock + 1) * kBlock;
      continue;
    }
    if (length < 34 || at % kBlock + length > kBlock || at + length > extent.size()) return false;
    const unsigned char* rec = data + at;
    if (33 + size_t{rec[32]} > length) return false;
    at += length;
    if (!each(rec, length)) return false;
  }
  return true;
}

// Where a record's system use entries start: after its name, the name's padding byte, and suspSkip.
size_t SystemUseStart(const unsigned char* rec, uint32_t suspSkip) {
  const size_t nameLength = rec[32];
  return 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0) + suspSkip;
}

}  // namespace

bool ParseIsoDirectory(const std::string& extent, uint32_t suspSkip, const IsoBlockRead& readBlock,
                       std::vector<IsoDirRecord>* out) {
  out->clear();
  return ForEachRecord(extent, [&](const unsigned char* rec, size_t length) {
    const size_t nameLength = rec[32];
    // The directory's own record and its parent's carry the names 0 and 1.
    if (nameLength == 1 && rec[33] <= 1) return true;
    IsoDirRecord r;
    r.name.assign(reinterpret_cast<const char*>(rec + 33), nameLength);
    r.isDir = (rec[25] & 0x02) != 0;
    r.multiExtent = (rec[25] & 0x80) != 0;
    r.lsn = Le32(rec + 2);
    r.size = Le32(rec + 10);
    const size_t systemUse = SystemUseStart(rec, suspSkip);
    if (systemUse < length)
      ReadSystemUse(std::string(reinterpret_cast<const char*>(rec + systemUse), length - systemUse), readBlock, &r);
    out->push_back(std::move(r));
    return true;
  });
}

bool IsoDirectoryIsSound(const std::string& extent, uint32_t suspSkip, bool checkSystemUse) {
  return ForEachRecord(extent, [&](const unsigned char* rec, size_t length) {
    if (!checkSystemUse) return true;
    size_t at = SystemUseStart(rec, suspSkip);
    // Entries are read by the length each gives; a zero length or ST ends them, one byte may pad.
    while (at + 1 < length) {
      if (at + 3 > length) return false;
      const size_t entry = rec[at + 2];
      if (entry == 0 || (rec[at] == 'S' && rec[at + 1] == 'T')) return true;
      if (entry < 4 || at + entry > length) return false;
      at += entry;
    }
    return true;
  });
}

bool IsoHasSusp(const std::string& rootExtent) {
  const auto* d = reinterpret_cast<const unsigned char*>(rootExtent.data());
  // The "." record: 33 bytes and its one-byte name; the SP entry starts its system use area.
  if (rootExtent.size() < 41 || d[0] < 41 || d[32] != 1) return false;
  const unsigned char* sp = d + 34;
  return Is(sp, 'S', 'P') && sp[2] == 7 && sp[4] == 0xBE && sp[5] == 0xEF;
}

uint32_t IsoSuspSkip(const std::string& rootExtent) {
  return IsoHasSusp(rootExtent) ? static_cast<unsigned char>(rootExtent[40]) : 0;
}
