#include "formats/hive_template.h"

#include <cstring>

namespace formats {

namespace {

constexpr size_t kBaseBlockSize = 4096;
constexpr size_t kBinSize = 4096;
constexpr size_t kBinHeaderSize = 32;
constexpr uint32_t kNoCell = 0xFFFFFFFFu;

// A 1601-based time for every stamp of the template: the same template gives the same bytes.
constexpr uint64_t kStamp = 0x01D0000000000000ull;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Self-relative security descriptor: owner Administrators, group SYSTEM, a DACL that gives
// Everyone full access to the key (keys added later share it).
std::vector<uint8_t> SecurityDescriptor() {
  std::vector<uint8_t> sd(76, 0);
  sd[0] = 1;             // revision
  Put16(sd, 2, 0x8004);  // self-relative, DACL present
  Put32(sd, 4, 48);      // owner
  Put32(sd, 8, 64);      // group
  Put32(sd, 12, 0);      // no SACL
  Put32(sd, 16, 20);     // DACL
  // DACL: header and one access-allowed entry for S-1-1-0.
  sd[20] = 2;
  Put16(sd, 22, 28);
  Put16(sd, 24, 1);
  sd[28] = 0;     // ACCESS_ALLOWED_ACE_TYPE
  sd[29] = 0x03;  // object and container inherit
  Put16(sd, 30, 20);
  Put32(sd, 32, 0x000F003F);  // KEY_ALL_ACCESS
  sd[36] = 1;
  sd[37] = 1;
  sd[43] = 1;
  Put32(sd, 44, 0);  // S-1-1-0
  // Owner S-1-5-32-544.
  sd[48] = 1;
  sd[49] = 2;
  sd[55] = 5;
  Put32(sd, 56, 32);
  Put32(sd, 60, 544);
  // Group S-1-5-18.
  sd[64] = 1;
  sd[65] = 1;
  sd[71] = 5;
  Put32(sd, 72, 18);
  return sd;
}

}  // namespace

std::vector<uint8_t> MakeEmptyHive(const std::u16string& rootName) {
  if (rootName.size() > 255) return {};
  for (char16_t c : rootName)
    if (c == 0 || c > 0xFF) return {};

  std::vector<uint8_t> h(kBaseBlockSize + kBinSize, 0);
  const std::vector<uint8_t> sd = SecurityDescriptor();

  // Cells, at offsets relative to the first bin.
  const uint32_t rootCell = kBinHeaderSize;
  const size_t rootSize = Align8(4 + 76 + rootName.size());
  const uint32_t skCell = static_cast<uint32_t>(rootCell + rootSize);
  const size_t skSize = Align8(4 + 20 + sd.size());
  const uint32_t freeCell = static_cast<uint32_t>(skCell + skSize);

  // Base block.
  std::memcpy(&h[0], "regf", 4);
  Put32(h, 4, 1);  // primary sequence
  Put32(h, 8, 1);  // secondary sequence (equal: the hive is consistent)
  Put64(h, 12, kStamp);
  Put32(h, 20, 1);  // major version
  Put32(h, 24, 3);  // minor version
  Put32(h, 28, 0);  // primary file
  Put32(h, 32, 1);  // direct memory load
  Put32(h, 36, rootCell);
  Put32(h, 40, static_cast<uint32_t>(kBinSize));
  Put32(h, 44, 1);  // clustering factor
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) sum ^= Get32(h, i);
  if (sum == 0xFFFFFFFFu) sum = 0xFFFFFFFEu;
  if (sum == 0) sum = 1;
  Put32(h, 508, sum);

  // The bin.
  const size_t bin = kBaseBlockSize;
  std::memcpy(&h[bin], "hbin", 4);
  Put32(h, bin + 4, 0);
  Put32(h, bin + 8, static_cast<uint32_t>(kBinSize));
  Put64(h, bin + 20, kStamp);

  // Root key node.
  size_t nk = bin + rootCell;
  Put32(h, nk, static_cast<uint32_t>(-static_cast<int32_t>(rootSize)));
  nk += 4;
  std::memcpy(&h[nk], "nk", 2);
  Put16(h, nk + 2, 0x2C);  // hive entry, cannot be deleted, compact name
  Put64(h, nk + 4, kStamp);
  Put32(h, nk + 16, kNoCell);  // parent (none)
  Put32(h, nk + 20, 0);        // sub-keys
  Put32(h, nk + 24, 0);        // volatile sub-keys
  Put32(h, nk + 28, kNoCell);  // sub-key list
  Put32(h, nk + 32, kNoCell);  // volatile sub-key list
  Put32(h, nk + 36, 0);        // values
  Put32(h, nk + 40, kNoCell);  // value list
  Put32(h, nk + 44, skCell);   // security
  Put32(h, nk + 48, kNoCell);  // class name
  Put16(h, nk + 72, static_cast<uint16_t>(rootName.size()));
  Put16(h, nk + 74, 0);
  for (size_t i = 0; i < rootName.size(); ++i) h[nk + 76 + i] = static_cast<uint8_t>(rootName[i]);

  // Security cell, a list of one that points at itself.
  size_t sk = bin + skCell;
  Put32(h, sk, static_cast<uint32_t>(-static_cast<int32_t>(skSize)));
  sk += 4;
  std::memcpy(&h[sk], "sk", 2);
  Put32(h, sk + 4, skCell);
  Put32(h, sk + 8, skCell);
  Put32(h, sk + 12, 1);  // used by the root
  Put32(h, sk + 16, static_cast<uint32_t>(sd.size()));
  std::memcpy(&h[sk + 20], sd.data(), sd.size());

  // The rest of the bin is one free cell.
  Put32(h, bin + freeCell, static_cast<uint32_t>(kBinSize - freeCell));
  return h;
}

}  // namespace formats
