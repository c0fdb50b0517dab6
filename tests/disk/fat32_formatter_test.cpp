// Layout arithmetic, default cluster sizes and volume ids of the own FAT32 formatter.
#include "disk/fat32_formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Fat32Layout, SizesAndBounds) {
  struct Case {
    const char* what;
    uint32_t totalSectors, bps, spc;
    Fat32LayoutResult result;
    uint32_t fatSectors, clusters;  // checked when not 0
  };
  // Second row traced: 16381 FAT sectors × 128 entries per 512-byte sector = 2096768 entries,
  // enough for 2096639 clusters + 2 reserved = 2096641.
  const std::vector<Case> cases = {
      {"64 GiB in 1 KiB clusters", 134217728, 512, 2, Fat32LayoutResult::kOk, 520224, 66588624},
      {"64 GiB in 32 KiB clusters", 134217728, 512, 64, Fat32LayoutResult::kOk, 16381, 2096639},
      {"too few clusters", 65536, 512, 1, Fat32LayoutResult::kTooFewClusters, 0, 0},
      {"just under 2 TiB in 512-byte clusters", 0xFFFFFFFEu, 512, 1, Fat32LayoutResult::kTooManyClusters, 0, 0},
      {"4096-byte sectors", 262144, 4096, 1, Fat32LayoutResult::kOk, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fat32Layout layout;
    EXPECT_EQ(ComputeFat32Layout(c.totalSectors, c.bps, c.spc, &layout), c.result);
    // A zero in the table means the value is not checked, so rows that are refused skip these
    // comparisons.
    if (c.fatSectors) {
      EXPECT_EQ(layout.fatSectors, c.fatSectors);
    }
    if (c.clusters) {
      EXPECT_EQ(layout.clusterCount, c.clusters);
    }
    if (c.result == Fat32LayoutResult::kOk) {
      // The FAT holds an entry for every cluster, the two reserved ones included.
      EXPECT_GE(static_cast<uint64_t>(layout.fatSectors) * c.bps / 4, layout.clusterCount + 2ull);
      EXPECT_LE(layout.clusterCount, kFat32MaxClusters);
    }
  }
}

// The largest count FAT32 can number is 0x0FFFFFF5: cluster numbers from 0x0FFFFFF7 mean bad or end.
TEST(Fat32Layout, ClusterBoundIsFat32sOwn) {
  bool sawLargest = false, sawOneMore = false;
  // The scan stops once both the largest allowed count and one past it have been produced; the
  // test fails if the 256 sector counts scanned never produce one of them.
  for (uint32_t ts = 0x10400000; ts < 0x10400100 && !(sawLargest && sawOneMore); ++ts) {
    Fat32Layout layout;
    Fat32LayoutResult r = ComputeFat32Layout(ts, 512, 1, &layout);
    if (layout.clusterCount == kFat32MaxClusters) {
      EXPECT_EQ(r, Fat32LayoutResult::kOk);
      sawLargest = true;
    } else if (layout.clusterCount == kFat32MaxClusters + 1) {
      EXPECT_EQ(r, Fat32LayoutResult::kTooManyClusters);
      sawOneMore = true;
    }
  }
  EXPECT_TRUE(sawLargest);
  EXPECT_TRUE(sawOneMore);
}

TEST(Fat32Layout, DefaultClusterSizeGrowsWithTheVolume) {
  struct Case {
    uint64_t bytes;
    uint32_t bps, expected;
  };
  // Each step applies only strictly above its size: 64 MiB + 1 still gets 512 and 32 GiB gets
  // 16384 but one byte more gets 32768; with 4096-byte sectors the cluster is never below the
  // sector, so 100 MiB gets 4096 where 512-byte sectors give 1024.
  const std::vector<Case> cases = {
      {64ull << 20, 512, 512},         {(64ull << 20) + 1, 512, 512},      {100ull << 20, 512, 1024},
      {200ull << 20, 512, 2048},       {(256ull << 20) + 4096, 512, 2048}, {300ull << 20, 512, 4096},
      {8ull << 30, 512, 4096},         {12ull << 30, 512, 8192},           {32ull << 30, 512, 16384},
      {(32ull << 30) + 1, 512, 32768}, {2ull << 40, 512, 32768},           {(2ull << 40) + 1, 4096, 65536},
      {100ull << 20, 4096, 4096},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DefaultFat32ClusterSize(c.bytes, c.bps), c.expected) << c.bytes << " bytes, " << c.bps;
}

TEST(Fat32Layout, VolumeIdFromLocalTime) {
  // 2024-03-05 14:07:09.876: low 5 + 87 + ((9 + 3) << 8), high 7 + (14 << 8) + 2024.
  EXPECT_EQ(MakeFat32VolumeId(2024, 3, 5, 14, 7, 9, 876), ((7u + (14u << 8) + 2024u) << 16) | (5u + 87u + (12u << 8)));
  // Each half keeps its low 16 bits.
  EXPECT_EQ(MakeFat32VolumeId(65535, 12, 31, 23, 59, 59, 999) >> 16, (59u + (23u << 8) + 65535u) & 0xFFFF);
}
