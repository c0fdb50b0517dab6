// The imaging stand-in's container and used-space reader on partitions held in memory: hostile
// boot sectors and containers are refused (or read as the whole partition) without writing,
// wrapping or allocating what they claim.
#include "gho_container.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/little_endian.h"

namespace {

using formats::PutLe16;
using formats::PutLe32;
void PutLe64(uint8_t* p, uint64_t v) {
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A partition of any claimed length whose bytes are zero except the sectors written into it.
struct SparseDevice {
  uint64_t length;
  std::map<uint64_t, std::vector<uint8_t>> sectors;  // 512-byte sectors by number
  int writes = 0;

  uint8_t* Sector(uint64_t n) {
    auto& s = sectors[n];
    s.resize(512);
    return s.data();
  }
  ghost::Device Device() {
    ghost::Device d;
    d.length = length;
    d.read = [this](uint64_t offset, void* buffer, uint32_t size) {
      if (offset > length || size > length - offset) return false;
      auto* out = static_cast<uint8_t*>(buffer);
      for (uint32_t i = 0; i < size; ++i) {
        auto it = sectors.find((offset + i) / 512);
        out[i] = it == sectors.end() ? 0 : it->second[(offset + i) % 512];
      }
      return true;
    };
    d.write = [this](uint64_t offset, const void*, uint32_t size) {
      ++writes;
      return offset <= length && size <= length - offset;
    };
    return d;
  }
};

bool WholePartition(const ghost::UsedSpace& used, uint64_t length) {
  return used.fileSystem.empty() && used.ranges.size() == 1 && used.ranges[0].first == 0 &&
         used.ranges[0].second == length;
}

// An NTFS boot sector (4 KiB clusters, 1 KiB records, the MFT at cluster 4) and record 6, $Bitmap,
// with one non-resident $DATA attribute whose run list is `runs`.
SparseDevice Ntfs(uint8_t clusterField, const std::vector<uint8_t>& runs) {
  SparseDevice dev{8u << 20};
  uint8_t* boot = dev.Sector(0);
  std::memcpy(boot + 3, "NTFS    ", 8);
  PutLe16(boot + 11, 512);
  boot[13] = clusterField;
  PutLe64(boot + 0x28, 16000);
  PutLe64(boot + 0x30, 4);
  boot[0x40] = 0xF6;  // 2^10-byte records
  PutLe16(boot + 510, 0xAA55);
  uint8_t record[1024] = {};
  std::memcpy(record, "FILE", 4);
  PutLe16(record + 4, 0x30);
  PutLe16(record + 6, 3);
  PutLe16(record + 0x30, 1);
  PutLe16(record + 510, 1);
  PutLe16(record + 1022, 1);
  PutLe16(record + 0x14, 0x38);
  uint8_t* a = record + 0x38;
  PutLe32(a, 0x80);
  PutLe32(a + 4, 0x58);
  a[8] = 1;
  PutLe16(a + 0x20, 0x40);
  PutLe64(a + 0x30, 250);  // bitmap bytes for 2000 clusters
  std::memcpy(a + 0x40, runs.data(), runs.size());
  PutLe32(record + 0x38 + 0x58, 0xFFFFFFFF);
  const uint64_t at = (4 * 4096 + 6 * 1024) / 512;
  std::memcpy(dev.Sector(at), record, 512);
  std::memcpy(dev.Sector(at + 1), record + 512, 512);
  return dev;
}

TEST(GhoUsedSpace, NtfsBitmapReadAndHostileFieldsGiveTheWholePartition) {
  // A sound volume: the bitmap in cluster 16 marks clusters 0..3 and 9 used.
  SparseDevice sound = Ntfs(8, {0x11, 0x01, 0x10, 0x00});
  sound.Sector(16 * 8)[0] = 0x0F;
  sound.Sector(16 * 8)[1] = 0x02;
  const ghost::UsedSpace used = ghost::FindUsedSpace(sound.Device());
  EXPECT_EQ(used.fileSystem, "NTFS");
  ASSERT_GE(used.ranges.size(), 2u);
  EXPECT_EQ(used.ranges[0], std::make_pair(uint64_t(0), uint64_t(4 * 4096)));
  EXPECT_EQ(used.ranges[1], std::make_pair(uint64_t(9 * 4096), uint64_t(4096)));

  struct Case {
    const char* why;
    uint8_t clusterField;
    std::vector<uint8_t> runs;
  } cases[] = {
      {"cluster size 2^127 sectors", 0x81, {0x11, 0x01, 0x10, 0x00}},
      {"cluster size 2^13 sectors", 0xF3, {0x11, 0x01, 0x10, 0x00}},
      {"8-byte negative run offset", 8, {0x81, 0x01, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"8-byte run offset past the end", 8, {0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00}},
      {"run longer than the partition", 8, {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x10, 0x00}},
      {"run before cluster 0", 8, {0x11, 0x01, 0x10, 0x11, 0x01, 0xE0, 0x00}},
  };
  for (const Case& c : cases) {
    SparseDevice dev = Ntfs(c.clusterField, c.runs);
    EXPECT_TRUE(WholePartition(ghost::FindUsedSpace(dev.Device()), dev.length)) << c.why;
  }
}

// A FAT boot sector whose FAT size claims almost the whole of a 2 TiB partition: the reader takes
// the entries of the clusters there are, never a buffer of the claimed size.
TEST(GhoUsedSpace, FatSizeFromTheBootSectorIsNotTrusted) {
  SparseDevice dev{2ull << 40};
  uint8_t* boot = dev.Sector(0);
  PutLe16(boot + 11, 512);
  boot[13] = 1;
  PutLe16(boot + 14, 32);
  boot[16] = 1;
  PutLe32(boot + 32, 0xFFFFFFFF);
  PutLe32(boot + 36, 0xFFFFFF00);
  PutLe16(boot + 510, 0xAA55);
  const ghost::UsedSpace used = ghost::FindUsedSpace(dev.Device());
  EXPECT_EQ(used.fileSystem, "FAT");
  ASSERT_FALSE(used.ranges.empty());
  EXPECT_EQ(used.ranges[0], std::make_pair(uint64_t(0), uint64_t(32 + 0xFFFFFF00ull) * 512));

  // A FAT too small for the clusters it must describe is no FAT.
  PutLe32(boot + 32, 40000);
  PutLe32(boot + 36, 1);
  EXPECT_TRUE(WholePartition(ghost::FindUsedSpace(dev.Device()), dev.length));
}

// A chunk whose range wraps past 2^64 is found in the check of the whole container, before anything
// is written.
TEST(GhoContainer, ChunkRangeThatWrapsIsRefusedBeforeAnyWrite) {
  SparseDevice source{3u << 20};
  for (uint64_t n = 0; n < (3u << 20) / 512; n += 97) source.Sector(n)[7] = static_cast<uint8_t>(n);
  std::string image;
  ASSERT_TRUE(ghost::Dump(
      source.Device(), 1,
      [&](const void* data, uint32_t size) {
        image.append(static_cast<const char*>(data), size);
        return true;
      },
      nullptr));
  auto load = [](const std::string& bytes, SparseDevice* target) {
    return ghost::Load(
        [&](uint64_t offset, void* buffer, uint32_t size) {
          if (offset > bytes.size() || size > bytes.size() - offset) return false;
          std::memcpy(buffer, bytes.data() + offset, size);
          return true;
        },
        bytes.size(), target->Device(), nullptr);
  };
  SparseDevice target{3u << 20};
  ASSERT_EQ(load(image, &target), ghost::LoadResult::kOk);
  ASSERT_EQ(target.writes, 3);

  // The second chunk's record: its offset moved to 2^64 - 65536, its record CRC made to match.
  size_t record = ghost::kHeaderBytes;
  uint32_t stored = 0;
  std::memcpy(&stored, image.data() + record + 12, 4);
  record += ghost::kRecordBytes + stored;
  auto* r = reinterpret_cast<uint8_t*>(image.data() + record);
  PutLe64(r, 0 - uint64_t(65536));
  PutLe32(r + 28, static_cast<uint32_t>(crc32(0, r, 28)));
  SparseDevice untouched{3u << 20};
  EXPECT_EQ(load(image, &untouched), ghost::LoadResult::kCorrupt);
  EXPECT_EQ(untouched.writes, 0);
}

}  // namespace
