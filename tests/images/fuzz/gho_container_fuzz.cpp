// libFuzzer target: any bytes as a GHO container of the imaging stand-in, loaded onto a partition
// (every write checked against the target), once as they come and once with every CRC made right so
// that the chunk walk itself is reached; then bytes that are no container as a partition: its used
// space found (FAT and NTFS readers), dumped, and the dump loaded back and compared over the used
// ranges.
//
// With ZZ_GHO_SEED=partition-image:container set, the target only dumps the image to the container
// and exits: the fuzz script makes its seeds that way from partitions made by mkfs.fat and mkntfs.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gho_container.h"

namespace {

constexpr uint64_t kTargetBytes = 64ull << 20;

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Crc(const uint8_t* p, size_t n, uint32_t crc = 0) { return static_cast<uint32_t>(::crc32(crc, p, n)); }

// The input with each CRC recomputed over what it covers, as far as the walk gets.
std::vector<uint8_t> WithCrcsMadeRight(std::vector<uint8_t> d) {
  if (d.size() < ghost::kHeaderBytes + ghost::kTrailerBytes) return d;
  Put32(&d[60], Crc(d.data(), 60));
  const uint32_t count = Get32(&d[36]);
  size_t at = ghost::kHeaderBytes;
  uint32_t crcOfCrcs = 0;
  static std::vector<uint8_t> raw(ghost::kChunkBytes);
  for (uint32_t i = 0; i < count && at + ghost::kRecordBytes <= d.size(); ++i) {
    uint8_t* record = &d[at];
    const uint32_t storedLength = Get32(record + 12);
    if (storedLength > d.size() - at - ghost::kRecordBytes) break;
    const uint8_t* stored = record + ghost::kRecordBytes;
    Put32(record + 24, i);
    Put32(record + 20, Crc(stored, storedLength));
    uLongf rawLength = raw.size();
    if (uncompress(raw.data(), &rawLength, stored, storedLength) == Z_OK) {
      Put32(record + 8, static_cast<uint32_t>(rawLength));
      Put32(record + 16, Crc(raw.data(), rawLength));
    }
    Put32(record + 28, Crc(record, 28));
    uint8_t crcBytes[4];
    std::memcpy(crcBytes, record + 16, 4);
    crcOfCrcs = Crc(crcBytes, 4, crcOfCrcs);
    at += ghost::kRecordBytes + storedLength;
  }
  if (at + ghost::kTrailerBytes <= d.size()) Put32(&d[at + 12], crcOfCrcs);
  return d;
}

void LoadOnto(const std::vector<uint8_t>& image) {
  ghost::Device target;
  target.length = kTargetBytes;
  target.write = [](uint64_t offset, const void*, uint32_t length) {
    if (offset > kTargetBytes || length > kTargetBytes - offset) std::abort();  // past the partition
    return true;
  };
  auto in = [&image](uint64_t offset, void* buffer, uint32_t length) {
    if (offset > image.size() || length > image.size() - offset) return false;
    std::memcpy(buffer, image.data() + offset, length);
    return true;
  };
  ghost::Load(in, image.size(), target, nullptr);
}

ghost::Device Over(std::vector<uint8_t>* bytes, bool writable) {
  ghost::Device d;
  d.length = bytes->size();
  d.read = [bytes](uint64_t offset, void* buffer, uint32_t length) {
    if (offset > bytes->size() || length > bytes->size() - offset) return false;
    std::memcpy(buffer, bytes->data() + offset, length);
    return true;
  };
  if (writable) {
    d.write = [bytes](uint64_t offset, const void* data, uint32_t length) {
      if (offset > bytes->size() || length > bytes->size() - offset) std::abort();
      std::memcpy(bytes->data() + offset, data, length);
      return true;
    };
  }
  return d;
}

bool DumpTo(std::vector<uint8_t>* partition, std::string* image) {
  return ghost::Dump(
      Over(partition, false), 1,
      [image](const void* data, uint32_t n) {
        image->append(static_cast<const char*>(data), n);
        return true;
      },
      nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* seed = std::getenv("ZZ_GHO_SEED");
  if (!seed) return 0;
  const std::string spec = seed;
  const size_t colon = spec.find(':');
  std::ifstream in(spec.substr(0, colon), std::ios::binary);
  std::vector<uint8_t> partition((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string image;
  if (partition.empty() || !DumpTo(&partition, &image)) std::exit(1);
  std::ofstream(spec.substr(colon + 1), std::ios::binary) << image;
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  LoadOnto(bytes);
  LoadOnto(WithCrcsMadeRight(bytes));
  if (size < 2 || (data[0] == 0xFE && data[1] == 0xEF)) return 0;  // a container, not a partition

  // The bytes as a partition: what is dumped comes back over every used range.
  const ghost::UsedSpace used = ghost::FindUsedSpace(Over(&bytes, false));
  for (const auto& [offset, length] : used.ranges)
    if (offset > bytes.size() || length > bytes.size() - offset) std::abort();
  std::string image;
  if (!DumpTo(&bytes, &image)) return 0;
  std::vector<uint8_t> copy(bytes.size());
  std::vector<uint8_t> container(image.begin(), image.end());
  auto in = [&container](uint64_t offset, void* buffer, uint32_t length) {
    if (offset > container.size() || length > container.size() - offset) return false;
    std::memcpy(buffer, container.data() + offset, length);
    return true;
  };
  if (ghost::Load(in, container.size(), Over(&copy, true), nullptr) != ghost::LoadResult::kOk) std::abort();
  for (const auto& [offset, length] : used.ranges)
    if (std::memcmp(copy.data() + offset, bytes.data() + offset, length) != 0) std::abort();
  return 0;
}
