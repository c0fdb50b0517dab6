// The program's own FAT32 formatter against mkfs.fat on the same partitions of 32 GiB and 1 TiB
// sparse images behind loop devices, each until its writes are on the disk. Prints the median wall
// times of several runs and the ratio (mkfs.fat time / ours; the goal is above 1). Needs root.
// Usage: fat32_format_bench [runs (default 5)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error_status.h"
#include "disk/disk_model.h"
#include "disk/fat32_formatter.h"
#include "support/format_fixture.h"
#include "support/test_support.h"

#include "bench_timing.h"

using namespace testsupport;

using bench::Median;
using bench::Seconds;

namespace {

// One format on a fresh image, so that neither side finds blocks the other allocated.
double Once(uint64_t diskBytes, bool ours, bool* ok) {
  PartitionedLoopDisk loop(diskBytes);
  *ok = loop.ok();
  if (!*ok) return 0;
  const uint32_t clusterSize = DefaultFat32ClusterSize(loop.partitionBytes(), 512);
  Run("sync");
  const auto start = std::chrono::steady_clock::now();
  if (ours) {
    Disk disk(loop.number());
    disk.fileSystemKind = 1;
    ErrorStatus = 0;
    *ok = FormatLargeFat32(&disk, loop.partitionOffset(), clusterSize, "FAT32", u"ZZDATA", 0x20000, nullptr);
  } else {
    *ok = Run("mkfs.fat -F 32 -S 512 -s " + std::to_string(clusterSize / 512) + " -n ZZDATA " +
              ShellQuote(loop.volumeDevice()) + " >/dev/null")
              .exitCode == 0;
  }
  Run("sync");
  const double s = Seconds(start);
  if (*ok) {
    const CommandResult fsck = Run("fsck.fat -n " + ShellQuote(loop.volumeDevice()));
    if (fsck.exitCode != 0) std::fprintf(stderr, "%s", fsck.output.c_str());
    *ok = fsck.exitCode == 0;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bool met = true;
  for (const auto& size : {std::pair<const char*, uint64_t>{"32 GiB", 32ull << 30}, {"1 TiB", 1ull << 40}}) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < runs; ++round) {
      bool ok = false;
      theirs.push_back(Once(size.second, false, &ok));
      if (!ok) {
        std::fprintf(stderr, "bench: mkfs.fat on %s failed\n", size.first);
        return 1;
      }
      ours.push_back(Once(size.second, true, &ok));
      if (!ok) {
        std::fprintf(stderr, "bench: our format of %s failed (%u)\n", size.first, ErrorStatus.load());
        return 1;
      }
    }
    const double o = Median(ours), t = Median(theirs);
    std::printf("%-7s ours %.3f s, mkfs.fat %.3f s, ratio (mkfs.fat / ours) %.2f (goal > 1)%s\n", size.first, o, t,
                t / o, t / o > 1 ? "" : " below goal");
    met = met && t / o > 1;
  }
  return met ? 0 : 1;
}
