// One build of the disk list with 40 block devices attached besides the machine's own: 10 sparse
// images with an MBR and a FAT32 partition at 1 MiB (whole disk and partition attached by offset, the
// partition not mounted) and 20 plain images, as snap packages leave them. Prints the median wall time
// of several builds; the goal is under 0.2 s. Needs root and losetup.
// Usage: disk_list_bench [runs (default 7)]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_model.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

#include "bench_timing.h"

using namespace testsupport;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!IsRoot() || !HaveTool("losetup") || !HaveTool("sfdisk") || !HaveTool("mkfs.fat")) {
    std::fprintf(stderr, "needs root, losetup, sfdisk and mkfs.fat\n");
    return 2;
  }
  TempDir dir;
  std::vector<std::unique_ptr<LoopDevice>> loops;
  for (int i = 0; i < 10; ++i) {
    const std::string image = dir / ("stick" + std::to_string(i) + ".img");
    if (!MakeSparseFile(image, 64 << 20) ||
        Run("printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " + ShellQuote(image)).exitCode != 0)
      return 1;
    loops.push_back(std::make_unique<LoopDevice>(image));
    loops.push_back(std::make_unique<LoopDevice>(image, 1 << 20, (64 << 20) - (1 << 20)));
    if (!loops.back()->ok() ||
        Run("mkfs.fat -F 32 -n STICK" + std::to_string(i) + " " + loops.back()->device()).exitCode)
      return 1;
  }
  for (int i = 0; i < 20; ++i) {
    const std::string image = dir / ("snap" + std::to_string(i) + ".img");
    if (!MakeSparseFile(image, 16 << 20)) return 1;
    loops.push_back(std::make_unique<LoopDevice>(image));
  }
  for (const auto& l : loops)
    if (!l->ok()) {
      std::fprintf(stderr, "losetup failed\n");
      return 1;
    }

  std::vector<double> times;
  int disks = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    DiskList::Rebuild();
    times.push_back(bench::Seconds(start));
    disks = DiskList::Instance()->GetCount();
  }
  DiskList::Destroy();
  const double median = bench::Median(times);
  std::printf(
      "disk list build, %zu loop devices attached, %d disks listed: median %.3f s of %d runs (goal < 0.2 s: %s)\n",
      loops.size(), disks, median, runs, median < 0.2 ? "met" : "missed");
  return median < 0.2 ? 0 : 1;
}
