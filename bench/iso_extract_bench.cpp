// Extracts one ISO of mixed file sizes with our code and with xorriso -osirrox, and prints the ratio of
// their throughputs (ours / xorriso's; the goal is at least 1.0).
// Usage: iso_extract_bench [MiB (default 1024)] [work folder (default $TMPDIR or /tmp)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/error_status.h"
#include "base/progress.h"
#include "media/image_report.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::Run;
using testsupport::ShellQuote;

namespace {

class NullSink : public Progress {
 public:
  const char16_t* GetText(unsigned) override { return u""; }
  void SetProgress(const char16_t*, int) override {}
  void Finish(int) override {}
};

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
  }
}

// Files of mixed sizes adding up to about `total` bytes: many small, some medium, a few large.
void MakeTree(const std::string& src, uint64_t total) {
  fs::create_directories(src);
  uint64_t made = 0;
  unsigned n = 0;
  // Per 64 files: 48 small, 14 medium, one of 9 MB and one of 64 MB.
  const uint64_t small[] = {700, 3000, 20000, 65536};
  while (made < total) {
    const unsigned k = n % 64;
    const uint64_t pick = k < 48 ? small[k % 4] : k < 62 ? (k % 2 ? 300000 : 1500000) : k == 62 ? 9000000 : 64000000;
    const uint64_t size = std::min<uint64_t>(pick + (n * 7919) % 4096, total - made);
    const std::string dir = src + "/d" + std::to_string(n % 37);
    fs::create_directories(dir);
    const std::string file = dir + "/f" + std::to_string(n) + ".bin";
    Check(Run("head -c " + std::to_string(size) + " /dev/urandom > " + ShellQuote(file)).exitCode == 0, "head");
    made += size;
    ++n;
  }
  std::printf("tree: %u files, %.1f MiB\n", n, made / 1048576.0);
}

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  const std::string work = base + "/zz_iso_bench";
  fs::remove_all(work);
  const std::string src = work + "/src", iso = work + "/bench.iso", out = work + "/out";
  MakeTree(src, mib << 20);
  Check(Run("xorriso -as mkisofs -quiet -R -J -o " + ShellQuote(iso) + " " + ShellQuote(src)).exitCode == 0,
        "xorriso -as mkisofs");
  fs::remove_all(src);
  const double bytes = static_cast<double>(fs::file_size(iso));

  ImageReport report(Wide(iso).c_str());
  Check(report.isIso, "scan");
  double best[2] = {1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(out);
    auto t0 = std::chrono::steady_clock::now();
    Check(Run("xorriso -osirrox on -indev " + ShellQuote(iso) + " -extract / " + ShellQuote(out) + " >/dev/null 2>&1")
              .exitCode == 0,
          "xorriso -osirrox");
    Run("sync");
    best[1] = std::min(best[1], Seconds(t0));
    Run("chmod -R u+w " + ShellQuote(out));
    fs::remove_all(out);
    fs::create_directories(out);
    NullSink sink;
    ErrorStatus = 0;
    t0 = std::chrono::steady_clock::now();
    Check(report.ExtractISO(Wide(out).c_str(), &sink), "our extraction");
    Run("sync");
    best[0] = std::min(best[0], Seconds(t0));
  }
  std::printf("ours:    %.2f s, %.0f MiB/s\n", best[0], bytes / best[0] / 1048576.0);
  std::printf("xorriso: %.2f s, %.0f MiB/s\n", best[1], bytes / best[1] / 1048576.0);
  std::printf("ratio (ours / xorriso throughput): %.2f\n", best[1] / best[0]);
  fs::remove_all(work);
  return 0;
}
