// The USB job against the device's limit: writes a PE ISO of about 1 GiB to a loop-backed image with
// the job (FAT32, MBR, BIOS; its flushes included), copies the same files with cp -r to a FAT32
// volume of the same kind (a loop-backed image, mounted the same way, unmounted and synced), and
// writes the ISO's bytes with dd in 1 MiB writes to a loop target of the same size. Prints the median
// wall times and the ratios job/dd (goal at most 1.15) and job/cp (goal at most 1.0).
// Usage: pe_iso_writer_bench [MiB (default 1024)] [work folder (default $TMPDIR or /tmp)] [runs (3)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/debug_log.h"

#include "media/pe_iso_writer.h"
#include "platform/mount_table.h"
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

// Large and small files up to about `total` bytes below the tree's "data" folder.
void AddPayload(const std::string& tree, uint64_t total) {
  const std::string dir = tree + "/sources";
  fs::create_directories(dir);
  uint64_t made = 0;
  for (unsigned n = 0; made < total; ++n) {
    const uint64_t size = std::min<uint64_t>(n % 8 == 0 ? (200ull << 20) : (n % 8) * 300000 + 4096, total - made);
    const std::string file = dir + "/f" + std::to_string(n) + ".bin";
    Check(Run("head -c " + std::to_string(size) + " /dev/urandom > " + ShellQuote(file)).exitCode == 0, "head");
    made += size;
  }
}

}  // namespace

int Bench(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  const std::string work = base + "/zz_usbjob_bench";
  fs::remove_all(work);
  fs::create_directories(work);
  std::string missing;
  Check(HaveUsbJobTools(&missing), "tool check (" + missing + ")");

  // The PE ISO: GRUB 2 for BIOS and the data files, then the bulk of the payload.
  std::string iso, tree, error;
  Check(BuildTestIso(work, TestIsoKind::BiosGrub, &iso, &tree, &error), error);
  AddPayload(tree, mib << 20);
  Check(Run("xorriso -as mkisofs -quiet -R -J -o " + ShellQuote(iso) + " " + ShellQuote(tree)).exitCode == 0,
        "xorriso");
  const uint64_t diskSize = (mib + 512) << 20;
  std::printf("ISO: %.1f MiB\n", fs::file_size(iso) / 1048576.0);

  // Each round: dd of the ISO's bytes to a loop target of the same kind (the device's limit), cp
  // of the same files to a FAT32 volume made and mounted like the job's, then the job, each until
  // its data is on the disk.
  std::vector<double> dds, copies, jobs;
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

    int copyResult = 0;
    {
      const std::string image = work + "/copy.img";
      Check(MakeSparseFile(image, diskSize), "image");
      LoopDevice loop(image);
      Check(loop.ok(), "loop device");
      Check(Run("mkfs.fat -F 32 -n ZZPE " + loop.device()).exitCode == 0, "mkfs.fat");
      const std::string mount = work + "/mnt";
      Check(platform::MountDevice(loop.device(), mount), "mount");
      Run("sync");
      auto start = std::chrono::steady_clock::now();
      // cp -r: where FAT is mounted through FUSE, cp -a fails on the modes and times FAT cannot keep.
      copyResult = Run("cp -r " + ShellQuote(tree) + "/. " + ShellQuote(mount) + "/").exitCode;
      platform::UnmountDevice(loop.device());
      Run("sync");
      copies.push_back(Seconds(start));
    }
    fs::remove(work + "/copy.img");
    Check(copyResult == 0, "cp");

    int jobResult = 0;
    {
      const std::string dir = work + "/job";
      fs::create_directories(dir);
      UsbJobTarget target(dir, diskSize);
      Check(target.ok(), "loop device");
      PEIsoWriterOptions options;
      options.label = u"ZZPE";
      Run("sync");
      auto start = std::chrono::steady_clock::now();
      TraceLog trace;
      jobResult = target.Run(options, iso);
      if (jobResult != 0 || std::getenv("ZZ_BENCH_TRACE")) trace.Print();
      Run("sync");
      jobs.push_back(Seconds(start));
    }
    // Checked once the target is gone, so that a failed run leaves no loop device behind.
    Check(jobResult == 0, "job (" + std::to_string(jobResult) + ")");
    fs::remove(work + "/job/usb.img");
  }
  const double dd = Median(dds), copy = Median(copies), job = Median(jobs);
  std::printf("median of %d: dd %.2f s, cp %.2f s, job %.2f s\n", runs, dd, copy, job);
  std::printf("job/dd: %.2f (goal <= 1.15)%s\n", job / dd, job / dd <= 1.15 ? "" : " above goal");
  std::printf("job/cp: %.2f (goal <= 1.0)%s\n", job / copy, job / copy <= 1.0 ? "" : " above goal");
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
