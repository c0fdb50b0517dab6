// What a user waits for when an ISO is unpacked: our scan and extraction together against
// xorriso -osirrox (which loads its own tree first), each followed by sync, on two trees the bench
// makes: "docs" (many small files, like a documentation or driver tree) and "pe" (a 300 MiB WIM and a
// few thousand files). Prints the median wall time of several runs, the processor seconds per GiB of
// each, and the ratios (goals: at least 1.5 times xorriso's speed, no more processor time).
// --iso FILE times an image of the caller's (a packed system tree, say) the same way instead;
// --extract-to FOLDER with it makes one extraction of ours into that new folder and nothing else, for
// timing the whole process from outside.
// Usage: iso_extract_bench [--runs N] [--only docs|pe] [--dir folder] [--iso FILE [--extract-to FOLDER]]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/progress.h"
#include "media/image_report.h"
#include "support/test_support.h"

#include "bench_timing.h"

namespace fs = std::filesystem;
using testsupport::Run;
using testsupport::ShellQuote;

using bench::Median;
using bench::Seconds;

namespace {

class NullSink : public Progress {
 public:
  const char16_t* GetText(unsigned) override { return u""; }
  void SetProgress(const char16_t*, int) override {}
  void Finish(int) override {}
};

// The program's log goes to the standard error, so a failed extraction says why.
class StderrLog : public LoggingWriter {
 public:
  int Write(const char* text) override { return std::fputs(text, stderr); }
};

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
  }
}

// Bytes that neither the file system nor the page cache can take short cuts on.
class Filler {
 public:
  void Write(const std::string& path, uint64_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr, "create");
    std::vector<uint64_t> block(8192);
    while (size > 0) {
      for (auto& w : block) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        w = state_;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, block.size() * 8));
      Check(std::fwrite(block.data(), 1, n, f) == n, "write");
      size -= n;
    }
    Check(std::fclose(f) == 0, "close");
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

struct Tree {
  unsigned files = 0;
  uint64_t bytes = 0;
};

// About 12,000 files in about 700 folders two and three deep; most of them a few KiB.
Tree MakeDocsTree(const std::string& src) {
  Filler fill;
  Tree tree;
  const uint64_t sizes[] = {310, 1200, 2500, 4100, 800, 7000, 15000, 3300, 40000, 1900, 120000, 200000};
  for (unsigned n = 0; n < 12000; ++n) {
    const std::string dir = src + "/pkg" + std::to_string(n % 350) + (n % 2 ? "/examples" : "/doc");
    fs::create_directories(dir);
    const uint64_t size = sizes[(n * 7) % 12] + (n * 7919) % 1024;
    fill.Write(dir + "/file_" + std::to_string(n) + (n % 3 ? ".txt" : ".html"), size);
    tree.bytes += size;
    ++tree.files;
  }
  return tree;
}

// A PE-shaped tree: boot files, a 300 MiB sources/boot.wim, and a few thousand files beside it.
Tree MakePeTree(const std::string& src) {
  Filler fill;
  Tree tree;
  auto add = [&](const std::string& rel, uint64_t size) {
    fs::create_directories(fs::path(src + "/" + rel).parent_path());
    fill.Write(src + "/" + rel, size);
    tree.bytes += size;
    ++tree.files;
  };
  add("bootmgr", 400000);
  add("efi/boot/bootx64.efi", 1500000);
  add("boot/boot.sdi", 3170304);
  add("boot/bcd", 16384);
  add("sources/boot.wim", 300ull << 20);
  const uint64_t sizes[] = {2048, 9000, 30000, 75000, 5000, 260000, 14000, 1100000};
  for (unsigned n = 0; n < 3000; ++n)
    add("sources/drivers/drv" + std::to_string(n % 120) + "/f" + std::to_string(n) + (n % 2 ? ".sys" : ".inf"),
        sizes[n % 8] + (n * 7919) % 2048);
  return tree;
}

// Processor seconds of this process and of its waited-for children so far.
double ProcessorSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return total;
}

struct Timing {
  std::vector<double> wall, cpu;
};

// Our scan and extraction of `iso` into the folder `out`, which exists.
void ExtractOurs(const std::string& iso, const std::string& out) {
  NullSink sink;
  ErrorStatus = 0;
  ImageReport report(Wide(iso).c_str());
  Check(report.isIso, "scan");
  Check(report.ExtractISO(Wide(out).c_str(), &sink), "our extraction");
}

// The files and their bytes below `folder` (links counted as the files they lead to, as both
// extractions write them).
Tree Count(const std::string& folder) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    std::error_code ec;
    if (!e.is_regular_file(ec)) continue;
    ++tree.files;
    tree.bytes += e.file_size(ec);
  }
  return tree;
}

// Returns false when a goal is missed. `given`: an image of the caller's, timed instead of a tree
// the bench makes.
bool BenchTree(const std::string& work, const std::string& kind, int runs, const std::string& given = "") {
  const std::string src = work + "/src", out = work + "/out";
  const std::string iso = given.empty() ? work + "/" + kind + ".iso" : given;
  fs::remove_all(work);
  fs::create_directories(src);
  Tree tree;
  if (given.empty()) {
    tree = kind == "pe" ? MakePeTree(src) : MakeDocsTree(src);
    Check(Run("xorriso -as mkisofs -quiet -R -J -o " + ShellQuote(iso) + " " + ShellQuote(src)).exitCode == 0,
          "xorriso -as mkisofs");
  } else {
    fs::create_directories(out);
    ExtractOurs(iso, out);
    tree = Count(out);
    fs::remove_all(out);
  }
  fs::remove_all(src);
  const double gib = static_cast<double>(tree.bytes) / (1u << 30);
  std::printf("%s: %u files, %.1f MiB of file data, image %.1f MiB\n", kind.c_str(), tree.files, tree.bytes / 1048576.0,
              fs::file_size(iso) / 1048576.0);
  Run("sync");

  Timing ours, theirs;
  for (int round = 0; round < runs; ++round) {
    fs::remove_all(out);
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ProcessorSeconds();
    Check(Run("xorriso -osirrox on -indev " + ShellQuote(iso) + " -extract / " + ShellQuote(out) + " >/dev/null 2>&1")
                  .exitCode == 0,
          "xorriso -osirrox");
    Run("sync");
    theirs.wall.push_back(Seconds(t0));
    theirs.cpu.push_back(ProcessorSeconds() - c0);
    Run("chmod -R u+w " + ShellQuote(out));
    fs::remove_all(out);
    fs::create_directories(out);
    Run("sync");

    t0 = std::chrono::steady_clock::now();
    c0 = ProcessorSeconds();
    ExtractOurs(iso, out);
    Run("sync");
    ours.wall.push_back(Seconds(t0));
    ours.cpu.push_back(ProcessorSeconds() - c0);
  }
  fs::remove_all(out);
  const double ow = Median(ours.wall), tw = Median(theirs.wall);
  const double oc = Median(ours.cpu), tc = Median(theirs.cpu);
  std::printf("  ours:    %6.2f s  %6.0f MiB/s  %5.2f CPU s/GiB\n", ow, tree.bytes / ow / 1048576.0, oc / gib);
  std::printf("  xorriso: %6.2f s  %6.0f MiB/s  %5.2f CPU s/GiB\n", tw, tree.bytes / tw / 1048576.0, tc / gib);
  const double speed = tw / ow, cpu = oc / tc;
  std::printf("  speed ratio (xorriso time / ours): %.2f (goal >= 1.5)%s\n", speed, speed >= 1.5 ? "" : " below goal");
  std::printf("  CPU ratio (ours / xorriso):        %.2f (goal <= 1.0)%s\n", cpu, cpu <= 1.0 ? "" : " above goal");
  std::fflush(stdout);
  fs::remove_all(work);
  return speed >= 1.5 && cpu <= 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  StderrLog log;
  SetLoggingWriter(&log);
  int runs = 5;
  std::string only, iso, extractTo;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--only") only = argv[i + 1];
    if (a == "--dir") base = argv[i + 1];
    if (a == "--iso") iso = argv[i + 1];
    if (a == "--extract-to") extractTo = argv[i + 1];
  }
  if (!extractTo.empty()) {
    Check(!iso.empty() && fs::create_directory(extractTo), "--extract-to (a new folder, with --iso)");
    ExtractOurs(iso, extractTo);
    return 0;
  }
  if (!iso.empty()) return BenchTree(base + "/zz_iso_bench", fs::path(iso).filename().string(), runs, iso) ? 0 : 1;
  bool met = true;
  for (const char* kind : {"docs", "pe"})
    if (only.empty() || only == kind) met = BenchTree(base + "/zz_iso_bench", kind, runs) && met;
  return met ? 0 : 1;
}
