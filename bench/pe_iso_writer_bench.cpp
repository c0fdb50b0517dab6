// The USB job against the device's limit, for every scheme the window offers (MBR/GPT x FAT32/NTFS):
// writes a PE-shaped ISO (EFI and BIOS loaders, localised names, large and small files) to a
// loop-backed image with the job (its flushes and checks included), and writes the ISO's bytes with
// dd in 1 MiB writes (conv=fsync) to a loop target of the same size. Prints per size and scheme the
// median time before the first file byte (disk preparation, format, mount), the copy (extraction to
// the job's end), the whole job and the ratio job/dd (goal at most 1.5).
// From 2 GiB up the ISO is shaped like an install image: most of it one "sources/install.wim",
// kept below 4 GiB, the largest file FAT32 holds (the job refuses a larger one on FAT32 before it
// touches the disk), so that every scheme takes it.
// A size with "w" after it (510w) is shaped like a PE image instead: one "sources/boot.wim" of all
// but 30 MiB, and small files.
// Usage: pe_iso_writer_bench [MiB[w][,MiB[w]...] (default 500,510w,4096)] [work folder (default $TMPDIR
//        or /tmp)] [runs (5)] [runs of sizes from 2 GiB up (default: runs)]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/debug_log.h"

#include "disk/disk_kinds.h"
#include "media/pe_iso_writer.h"
#include "media/pe_iso_writer_disk_steps.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

#include "bench_timing.h"
#include "support/usb_job_support.h"

namespace fs = std::filesystem;
using namespace testsupport;

using bench::Median;
using bench::Seconds;

namespace {

// Throws, so that the loop devices and mounts made so far are let go on the way out.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The job's log lines with the seconds since the start, printed when the job fails or when
// ZZ_BENCH_TRACE is set.
class TraceLog : public LoggingWriter {
 public:
  TraceLog() : previous_(GetLoggingWriter()) { SetLoggingWriter(this); }
  ~TraceLog() override { SetLoggingWriter(previous_); }
  int Write(const char* text) override {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8.2f ", Seconds(start_));
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(stamp + std::string(text));
    return static_cast<int>(lines_.back().size());
  }
  void Print() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) std::fputs(line.c_str(), stderr);
  }

 private:
  LoggingWriter* previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void WriteRandomFile(const std::string& file, uint64_t size) {
  Check(Run("head -c " + std::to_string(size) + " /dev/urandom > " + ShellQuote(file)).exitCode == 0, "head");
}

// Large and small files up to about `total` bytes below the tree's "sources" folder; with `wim`, one
// boot.wim and small files only.
void AddPayload(const std::string& tree, uint64_t total, bool wim) {
  const std::string dir = tree + "/sources";
  fs::create_directories(dir);
  uint64_t made = 0;
  if (wim) {
    made = total > (30ull << 20) ? total - (30ull << 20) : total / 2;
    WriteRandomFile(dir + "/boot.wim", made);
  } else if (total >= (2048ull << 20)) {
    made = std::min(total - (512ull << 20), (4ull << 30) - (1ull << 20));
    WriteRandomFile(dir + "/install.wim", made);
  }
  for (unsigned n = 0; made < total; ++n) {
    const uint64_t large = n % 8 == 0 && !wim ? (200ull << 20) : 0;
    const uint64_t size = std::min<uint64_t>(large ? large : (n % 8) * 300000 + 4096, total - made);
    WriteRandomFile(dir + "/f" + std::to_string(n) + ".bin", size);
    made += size;
  }
}

struct Scheme {
  const char* name;
  uint8_t style, fileSystem, target;
};

constexpr Scheme kSchemes[] = {
    {"MBR FAT32", kPartitionStyleMbr, kFileSystemFat32, kBootTargetBios},
    {"GPT FAT32", kPartitionStyleGpt, kFileSystemFat32, kBootTargetUefi},
    {"MBR NTFS", kPartitionStyleMbr, kFileSystemNtfs, kBootTargetBios},
    {"GPT NTFS", kPartitionStyleGpt, kFileSystemNtfs, kBootTargetUefi},
};

// One size: the ISO built, then `runs` rounds of dd and every scheme; prints the medians. True when
// every ratio is within the goal.
bool BenchSize(const std::string& work, uint64_t mib, bool wim, int runs) {
  // The PE-shaped ISO: loaders for both firmwares and localised names, then the bulk of the payload.
  std::string iso, tree, error;
  Check(BuildTestIso(work, TestIsoKind::EfiGrubLocalised, &iso, &tree, &error), error);
  AddPayload(tree, mib << 20, wim);
  Check(Run("xorriso -as mkisofs -quiet -R -J -o " + ShellQuote(iso) + " " + ShellQuote(tree)).exitCode == 0,
        "xorriso");
  fs::remove_all(tree);
  const uint64_t diskSize = (mib + 1536) << 20;
  std::printf("ISO: %.1f MiB%s, target %.1f GiB, %d runs\n", fs::file_size(iso) / 1048576.0,
              wim ? " (one boot.wim)" : "", diskSize / 1073741824.0, runs);
  std::fflush(stdout);

  struct Times {
    std::vector<double> before, copy, job;
  };
  std::vector<Times> times(std::size(kSchemes));
  // The moment the job starts on the files: the extraction step, wrapped.
  std::chrono::steady_clock::time_point firstFile;
  PEIsoWriterSteps steps;
  steps.extractIso = [&firstFile](ImageReport* report, const char16_t* target, Progress* progress) {
    firstFile = std::chrono::steady_clock::now();
    return JobExtractIso(report, target, progress);
  };

  // Each round: dd of the ISO's bytes to a loop target of the same kind (the device's limit), then
  // the job for each scheme, each until its data is on the disk.
  std::vector<double> dds;
  for (int round = 0; round < runs; ++round) {
    {
      const std::string image = work + "/dd.img";
      Check(MakeSparseFile(image, diskSize), "image");
      LoopDevice loop(image);
      Check(loop.ok(), "loop device");
      Run("sync");
      auto start = std::chrono::steady_clock::now();
      const int r = Run("dd if=" + ShellQuote(iso) + " of=" + loop.device() + " bs=1M conv=fsync status=none").exitCode;
      dds.push_back(Seconds(start));
      Check(r == 0, "dd");
    }
    fs::remove(work + "/dd.img");

    for (size_t i = 0; i < std::size(kSchemes); ++i) {
      const Scheme& scheme = kSchemes[i];
      int jobResult = 0;
      {
        const std::string dir = work + "/job";
        fs::create_directories(dir);
        UsbJobTarget target(dir, diskSize);
        Check(target.ok(), "loop device");
        PEIsoWriterOptions options;
        options.label = u"ZZPE";
        options.partitionStyle = scheme.style;
        options.fileSystem = scheme.fileSystem;
        options.targetType = scheme.target;
        SetPEIsoWriterSteps(steps);
        Run("sync");
        auto start = std::chrono::steady_clock::now();
        firstFile = start;
        TraceLog trace;
        jobResult = target.Run(options, iso);
        if (jobResult != 0 || std::getenv("ZZ_BENCH_TRACE")) trace.Print();
        Run("sync");
        const auto end = std::chrono::steady_clock::now();
        ResetPEIsoWriterSteps();
        times[i].job.push_back(std::chrono::duration<double>(end - start).count());
        times[i].before.push_back(std::chrono::duration<double>(firstFile - start).count());
        times[i].copy.push_back(std::chrono::duration<double>(end - firstFile).count());
      }
      // Checked once the target is gone, so that a failed run leaves no loop device behind.
      Check(jobResult == 0, std::string("job ") + scheme.name + " (" + std::to_string(jobResult) + ")");
      fs::remove(work + "/job/usb.img");
    }
  }
  fs::remove(iso);
  const double dd = Median(dds);
  const char* shape = wim ? "w" : "";
  std::printf("%" PRIu64 "%s MiB dd: median %.2f s\n", mib, shape, dd);
  bool within = true;
  for (size_t i = 0; i < std::size(kSchemes); ++i) {
    const Times& t = times[i];
    const double job = Median(t.job), ratio = job / dd;
    within = within && ratio <= 1.5;
    std::printf("%" PRIu64 "%s MiB %-9s before the files %.2f s, copy %.2f s, job %.2f s, job/dd %.2f%s\n", mib, shape,
                kSchemes[i].name, Median(t.before), Median(t.copy), job, ratio, ratio <= 1.5 ? "" : " (goal <= 1.5)");
  }
  std::fflush(stdout);
  return within;
}

}  // namespace

int Bench(int argc, char** argv) {
  std::vector<std::pair<uint64_t, bool>> sizes;
  for (const char* p = argc > 1 ? argv[1] : "500,510w,4096"; *p;) {
    char* end = nullptr;
    const uint64_t mib = std::strtoull(p, &end, 10);
    Check(end != p && mib > 0, "size list");
    const bool wim = *end == 'w';
    if (wim) ++end;
    sizes.push_back({mib, wim});
    p = *end == ',' ? end + 1 : end;
    Check(*end == ',' || *end == 0, "size list");
  }
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const int largeRuns = argc > 4 ? std::max(1, std::atoi(argv[4])) : runs;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  const std::string work = base + "/zz_usbjob_bench";
  fs::remove_all(work);
  fs::create_directories(work);
  std::string missing;
  Check(HaveUsbJobTools(&missing), "tool check (" + missing + ")");
  bool within = true;
  for (const auto& [mib, wim] : sizes) within = BenchSize(work, mib, wim, mib >= 2048 ? largeRuns : runs) && within;
  if (!within) std::printf("above goal\n");
  fs::remove_all(work);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s failed\n", e.what());
    return 1;
  }
}
