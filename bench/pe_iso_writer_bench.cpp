// The USB job against the device's limit, for every scheme the window offers (MBR/GPT x FAT32/NTFS):
// writes a PE-shaped ISO (EFI and BIOS loaders, localised names, large and small files) to a
// loop-backed image with the job (its flushes and checks included), and writes the ISO's bytes with
// dd in 1 MiB writes (conv=fsync) to a loop target of the same size. Prints per scheme the median
// time before the first file byte (disk preparation, format, mount), the copy (extraction to the
// job's end), the whole job and the ratio job/dd (goal at most 1.5).
// Usage: pe_iso_writer_bench [MiB (default 500)] [work folder (default $TMPDIR or /tmp)] [runs (5)]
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
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  const std::string work = base + "/zz_usbjob_bench";
  fs::remove_all(work);
  fs::create_directories(work);
  std::string missing;
  Check(HaveUsbJobTools(&missing), "tool check (" + missing + ")");

  // The PE-shaped ISO: loaders for both firmwares and localised names, then the bulk of the payload.
  std::string iso, tree, error;
  Check(BuildTestIso(work, TestIsoKind::EfiGrubLocalised, &iso, &tree, &error), error);
  AddPayload(tree, mib << 20);
  Check(Run("xorriso -as mkisofs -quiet -R -J -o " + ShellQuote(iso) + " " + ShellQuote(tree)).exitCode == 0,
        "xorriso");
  fs::remove_all(tree);
  const uint64_t diskSize = (mib + 1536) << 20;
  std::printf("ISO: %.1f MiB, target %.1f GiB, %d runs\n", fs::file_size(iso) / 1048576.0, diskSize / 1073741824.0,
              runs);

  struct Scheme {
    const char* name;
    uint8_t style, fileSystem, target;
    std::vector<double> before, copy, job;
  };
  std::vector<Scheme> schemes = {
      {"MBR FAT32", kPartitionStyleMbr, kFileSystemFat32, kBootTargetBios, {}, {}, {}},
      {"GPT FAT32", kPartitionStyleGpt, kFileSystemFat32, kBootTargetUefi, {}, {}, {}},
      {"MBR NTFS", kPartitionStyleMbr, kFileSystemNtfs, kBootTargetBios, {}, {}, {}},
      {"GPT NTFS", kPartitionStyleGpt, kFileSystemNtfs, kBootTargetUefi, {}, {}, {}},
  };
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

    for (auto& scheme : schemes) {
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
        scheme.job.push_back(std::chrono::duration<double>(end - start).count());
        scheme.before.push_back(std::chrono::duration<double>(firstFile - start).count());
        scheme.copy.push_back(std::chrono::duration<double>(end - firstFile).count());
      }
      // Checked once the target is gone, so that a failed run leaves no loop device behind.
      Check(jobResult == 0, std::string("job ") + scheme.name + " (" + std::to_string(jobResult) + ")");
      fs::remove(work + "/job/usb.img");
    }
  }
  const double dd = Median(dds);
  std::printf("dd: median %.2f s\n", dd);
  bool above = false;
  for (const auto& s : schemes) {
    const double job = Median(s.job), ratio = job / dd;
    above = above || ratio > 1.5;
    std::printf("%-9s before the files %.2f s, copy %.2f s, job %.2f s, job/dd %.2f%s\n", s.name, Median(s.before),
                Median(s.copy), job, ratio, ratio <= 1.5 ? "" : " (goal <= 1.5)");
  }
  if (above) std::printf("above goal\n");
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
