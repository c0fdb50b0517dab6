/*
 * Checks a registry hive image for cell links that would make deleting keys free a cell twice or
 * follow a broken link. Auditor first walks the bins to mark every in-use cell, then walks the key
 * tree from the root, recording the cells each key owns, and finally groups those claims by cell.
 * Faults are collected as bits per key offset, with the first reason kept as text, and walked says
 * whether the tree walk began. Each Auditor serves one Run, which moves its result out.
 */
#include "formats/hive_cells.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/little_endian.h"

namespace formats {

namespace {

constexpr uint64_t kBinsStart = 0x1000;  // cell offsets count from here
constexpr uint32_t kNoCell = 0xFFFFFFFF;
constexpr uint64_t kKeyRecordBytes = 80;       // fixed part of a key record, up to its name
constexpr uint64_t kValueRecordBytes = 24;     // a value record with an empty name
constexpr uint64_t kSecurityRecordBytes = 24;  // up to and with the reference count

class Auditor {
 public:
  // There is one bit per 4-byte slot of the image: cells start on 4-byte boundaries, so at/4
  // indexes a cell start.
  Auditor(const uint8_t* data, size_t size) : data_(data), size_(size), used_(size / 4 + 1), seen_(size / 4 + 1) {}

  HiveCellAudit Run() {
    // A short image, a missing signature or a malformed bin leaves walked false.
    if (size_ < kBinsStart || std::memcmp(data_, "regf", 4) != 0 || !WalkBins()) return std::move(audit_);
    const uint64_t root = GetLe32(data_ + 0x24) + kBinsStart;
    if (!IsRecord(root, "nk", kKeyRecordBytes)) return std::move(audit_);
    audit_.walked = true;
    Mark(&seen_, root);
    // Keys come off an explicit stack, and each is marked seen before it is pushed, so each key is
    // walked at most once even when lists loop back.
    std::vector<uint64_t> pending{root};
    while (!pending.empty()) {
      const uint64_t key = pending.back();
      pending.pop_back();
      Key(key, &pending);
    }
    // This runs after the whole tree, because a cell's owners are only known once every key has
    // made its claims.
    SettleClaims();
    return std::move(audit_);
  }

 private:
  // A cell claimed by the key it is freed with; security records are shared by reference count.
  enum Kind : uint8_t { kValues, kSubkeys, kOwn, kShared };
  struct Claim {
    uint64_t cell;
    uint64_t key;
    Kind kind;
  };

  static bool Test(const std::vector<bool>& bits, uint64_t at) { return bits[at / 4]; }
  static void Mark(std::vector<bool>* bits, uint64_t at) { (*bits)[at / 4] = true; }

  // The bins as the hive library reads them: up to the length the base block states, each bin a
  // run of cells that ends exactly at the bin's end. Cells in use are the ones it lets be freed.
  bool WalkBins() {
    // The walk stops at the length stated at 0x28, counted from the bins' start, or at the image's
    // end if that comes sooner.
    const uint64_t end = std::min<uint64_t>(size_, kBinsStart + GetLe32(data_ + 0x28));
    uint64_t bin = kBinsStart;
    while (bin < end) {
      if (bin + 0x20 > size_ || std::memcmp(data_ + bin, "hbin", 4) != 0) break;  // trailing bytes
      const uint64_t binSize = GetLe32(data_ + bin + 8);
      // Bins must be whole multiples of 0x1000 bytes and larger than their 0x20-byte header.
      if (binSize <= 0x20 || (binSize & 0xFFF) != 0 || bin + binSize > size_) return Fail("a bin of a wrong size");
      for (uint64_t cell = bin + 0x20; cell < bin + binSize;) {
        const int32_t raw = static_cast<int32_t>(GetLe32(data_ + cell));
        if (raw == INT32_MIN) return Fail("a cell of a wrong size");
        // A negative size marks a cell in use, and its magnitude is the cell's length with the
        // 4-byte size field, so at least 8 and a multiple of 4.
        const uint64_t length = raw < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(raw)) : raw;
        if (length <= 4 || (length & 3) != 0 || cell + length > bin + binSize) return Fail("a cell of a wrong size");
        if (raw < 0) Mark(&used_, cell);
        cell += length;
      }
      bin += binSize;
    }
    return true;
  }

  bool Fail(const char* why) {
    if (audit_.firstFault.empty()) audit_.firstFault = why;
    return false;
  }

  // Only offsets where WalkBins found an in-use cell start pass, so a link into the middle of a
  // cell or to a free cell is refused.
  bool IsCell(uint64_t at) const { return at >= kBinsStart && at < size_ && (at & 3) == 0 && Test(used_, at); }
  uint64_t Length(uint64_t cell) const {
    return static_cast<uint64_t>(-static_cast<int64_t>(static_cast<int32_t>(GetLe32(data_ + cell))));
  }
  // At least 8 bytes, so the two-letter tag at +4 and the 16-bit count at +6 lie inside the cell.
  bool IsRecord(uint64_t at, const char* id, uint64_t minimum) const {
    return IsCell(at) && Length(at) >= std::max<uint64_t>(minimum, 8) && std::memcmp(data_ + at + 4, id, 2) == 0;
  }
  uint32_t Field32(uint64_t cell, uint64_t at) const { return GetLe32(data_ + cell + at); }

  // Bits for a key accumulate, while only the first reason of the whole audit is kept.
  void Fault(uint64_t key, uint8_t bits, const char* why) {
    audit_.faults[key] |= bits;
    if (audit_.firstFault.empty()) audit_.firstFault = why;
  }
  void Own(uint64_t cell, uint64_t key, Kind kind) { claims_.push_back({cell, key, kind}); }

  void Key(uint64_t key, std::vector<uint64_t>* pending) {
    Own(key, key, kOwn);
    const uint32_t className = Field32(key, 52);
    if (className != kNoCell) {
      if (IsCell(className + kBinsStart))
        Own(className + kBinsStart, key, kOwn);
      else
        Fault(key, kHiveKeyCells, "a class name that is no cell");
    }
    const uint32_t security = Field32(key, 48);
    if (security != kNoCell) {
      if (IsRecord(security + kBinsStart, "sk", kSecurityRecordBytes))
        Own(security + kBinsStart, key, kShared);
      else
        Fault(key, kHiveKeyCells, "a security record that is none");
    }
    Values(key);
    Subkeys(key, pending);
  }

  void Values(uint64_t key) {
    const uint64_t count = Field32(key, 40);
    if (count == 0) return;
    const uint64_t list = Field32(key, 44) + kBinsStart;
    // The list cell holds the 4-byte size field and one 4-byte offset per value, so 3 values need
    // 16 bytes.
    if (!IsCell(list) || 4 + 4 * count > Length(list)) return Fault(key, kHiveValueCells, "a value list that is none");
    Own(list, key, kValues);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t value = Field32(list, 4 + 4 * i) + kBinsStart;
      if (!IsRecord(value, "vk", kValueRecordBytes)) {
        Fault(key, kHiveValueCells, "a value record that is none");
        continue;
      }
      Own(value, key, kValues);
      if (Field32(value, 8) & 0x80000000) continue;  // the data is inside the record
      const uint64_t data = Field32(value, 12) + kBinsStart;
      if (IsCell(data))
        Own(data, key, kValues);
      else
        Fault(key, kHiveValueCells, "value data that is no cell");
    }
  }

  // The records of a subkey list: an index of leaves ("ri") or one leaf ("lf", "lh", "li").
  void Subkeys(uint64_t key, std::vector<uint64_t>* pending) {
    const uint64_t count = Field32(key, 24);
    if (count == 0) return;
    const uint64_t list = Field32(key, 32) + kBinsStart;
    if (!IsCell(list)) return Fault(key, kHiveSubkeyCells, "a subkey list that is no cell");
    Own(list, key, kSubkeys);
    std::vector<uint64_t> leaves;
    // An index lists leaves, each a list of its own; anything else is taken as one leaf, and its
    // kind is checked below.
    if (IsRecord(list, "ri", 8)) {
      const uint64_t n = GetLe16(data_ + list + 6);
      if (8 + 4 * n > Length(list)) return Fault(key, kHiveSubkeyCells, "a subkey index longer than its cell");
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t leaf = Field32(list, 8 + 4 * i) + kBinsStart;
        if (!IsCell(leaf)) return Fault(key, kHiveSubkeyCells, "a subkey list that is no cell");
        Own(leaf, key, kSubkeys);
        leaves.push_back(leaf);
      }
    } else {
      leaves.push_back(list);
    }
    uint64_t found = 0;
    for (uint64_t leaf : leaves) {
      const bool hashed = IsRecord(leaf, "lf", 8) || IsRecord(leaf, "lh", 8);
      if (!hashed && !IsRecord(leaf, "li", 8)) return Fault(key, kHiveSubkeyCells, "a subkey list of no known kind");
      const uint64_t n = GetLe16(data_ + leaf + 6);
      // Hashed leaves hold an offset and a hash per subkey, li leaves only an offset, so an lh
      // with 3 entries needs 8 + 24 = 32 bytes.
      const uint64_t step = hashed ? 8 : 4;
      if (8 + step * n > Length(leaf)) return Fault(key, kHiveSubkeyCells, "a subkey list longer than its cell");
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t child = Field32(leaf, 8 + step * i) + kBinsStart;
        if (!IsRecord(child, "nk", kKeyRecordBytes)) {
          Fault(key, kHiveSubkeyCells, "a subkey that is no key record");
        } else if (Test(seen_, child)) {
          // Reached twice: deleting either way would free it twice.
          Fault(key, kHiveSubkeyCells, "a key listed twice");
          Fault(child, kHiveKeyCells, "a key listed twice");
        } else {
          Mark(&seen_, child);
          pending->push_back(child);
        }
      }
      found += n;
    }
    // A key stating 5 subkeys whose leaves hold 3 and 1 is faulted.
    if (found != count) Fault(key, kHiveSubkeyCells, "a subkey count its lists do not hold");
  }

  // A cell with two owners is freed twice; a security record that is unlinked when its count runs
  // out rewrites its neighbours, which must be security records too.
  void SettleClaims() {
    // Sorting brings all claims on one cell together, and each run from i to j is one cell.
    std::sort(claims_.begin(), claims_.end(), [](const Claim& a, const Claim& b) { return a.cell < b.cell; });
    for (size_t i = 0; i < claims_.size();) {
      size_t j = i;
      bool shared = true;
      for (; j < claims_.size() && claims_[j].cell == claims_[i].cell; ++j)
        shared = shared && claims_[j].kind == kShared;
      // A cell claimed only as a shared security record may have many owners, so its links are
      // checked instead.
      if (shared && !Neighbours(claims_[i].cell)) {
        for (size_t k = i; k < j; ++k) Fault(claims_[k].key, kHiveKeyCells, "a security record with broken links");
      } else if (!shared && j - i > 1) {
        for (size_t k = i; k < j; ++k) Fault(claims_[k].key, BitsOf(claims_[k].kind), "a cell with two owners");
      }
      i = j;
    }
  }

  bool Neighbours(uint64_t security) const {
    const uint64_t next = Field32(security, 8) + kBinsStart;
    const uint64_t previous = Field32(security, 12) + kBinsStart;
    // A link pointing back at the record itself passes without the other link being checked.
    if (next == security || previous == security) return true;  // the last one: nothing is rewritten
    return IsRecord(next, "sk", kSecurityRecordBytes) && IsRecord(previous, "sk", kSecurityRecordBytes);
  }

  static uint8_t BitsOf(Kind kind) {
    return kind == kValues ? kHiveValueCells : kind == kSubkeys ? kHiveSubkeyCells : kHiveKeyCells;
  }

  const uint8_t* data_;
  uint64_t size_;
  std::vector<bool> used_;
  std::vector<bool> seen_;
  std::vector<Claim> claims_;
  HiveCellAudit audit_;
};

}  // namespace

// A fresh Auditor per call, since Run moves its result out.
HiveCellAudit AuditHiveCells(const uint8_t* data, size_t size) { return Auditor(data, size).Run(); }

}  // namespace formats
