// Start-up of the main window against a minimal SDL2 program, under one Xvfb of the benchmark's own:
// time from the start of the process to the first drawn frame (the caption colour appears at the
// window's top centre on the screen) and resident memory once idle. Needs root (the program's
// privilege check), Xvfb.
//
//   window_start_bench [runs]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings_store.h"
#include "support/test_support.h"
#include "support/xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;

// The top centre of an 800 x 550 window centred on the 1024 x 768 screen, inside its caption.
constexpr int kProbeX = 512;
// The window's top edge sits at (768 - 550) / 2 = 109, so row 119 is ten pixels down into the
// caption; kProbeX is 1024 / 2.
constexpr int kProbeY = 119;
// The caption colour as 0xRRGGBB, the same three bytes the minimal program fills with; it is
// compared with the probed pixel's low 24 bits.
constexpr unsigned long kCaption = 0x2B6CB0;

struct Sample {
  double firstFrameMs = 0;
  long idleRssKiB = 0;
};

// Reads the VmRSS line of /proc/<pid>/status; atol skips the spaces and stops at " kB", so "VmRSS:
// 41236 kB" gives 41236. The result is -1 when the file or the line is missing, as for a process
// already gone.
long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Times one start: the child execs argv[0] by its path with `env` added, while the parent samples
// one screen pixel every 0.5 ms for up to 20 s. The time is recorded even when the colour never
// came (then about 20000 ms), and the result says whether it did. After 3 idle seconds the
// resident memory is read; the child then gets SIGTERM, up to 100 × 50 ms = 5 s to end, and
// SIGKILL.
bool Measure(Display* x, const std::vector<std::string>& argv, const std::vector<std::string>& env, Sample* out) {
  Window root = DefaultRootWindow(x);
  // Taken before the fork, so the time includes the fork and the exec.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer itself; the strings of `env` stay alive in the child until execv.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed; _exit ends the child without running the parent's exit
    // handlers.
    _exit(127);
  }
  if (pid < 0) return false;
  bool drawn = false;
  while (Clock::now() - start < std::chrono::seconds(20)) {
    XImage* img = XGetImage(x, root, kProbeX, kProbeY, 1, 1, AllPlanes, ZPixmap);
    if (img) {
      unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
      XDestroyImage(img);
      if (p == kCaption) {
        drawn = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  out->firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // idle
  out->idleRssKiB = RssKiB(pid);
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Let the screen go back to black before the next run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return drawn;
}

// Takes the upper middle for an even count: {10, 20, 30, 40} gives 30; an empty vector gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Five runs by default; a non-number or a value below 1 gives one run.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!testsupport::IsRoot()) {
    std::fprintf(stderr, "window_start_bench: run as root (the program checks its privileges)\n");
    return 2;
  }
  testsupport::OwnXvfb xvfb;
  if (!xvfb.Start(1024, 768)) {
    std::fprintf(stderr, "window_start_bench: Xvfb cannot be started\n");
    return 2;
  }
  Display* x = XOpenDisplay(xvfb.display().c_str());
  if (!x) return 2;

  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "data");
  const std::string settings = dir / "settings.json";
  // The settings the program reads through ZZ_SETTINGS_FILE are written into the temporary file;
  // afterwards the store's file path is cleared again.
  platform::SettingsStore::SetFilePath(settings);
  platform::SettingsStore::WriteDword(u"Software\\YRV", u"AutoUpdate", 0);
  std::u16string data = u"C:";
  // Puts the data folder in drive form: /tmp/x/data becomes C:\tmp\x\data.
  for (char c : dir / "data") data.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  platform::SettingsStore::WriteString(u"Software\\YRV", u"AppDataDir", data);
  platform::SettingsStore::SetFilePath("");

  const std::vector<std::string> env = {"DISPLAY=" + xvfb.display(),   "SDL_VIDEODRIVER=x11",
                                        "ZZ_STATE_DIR=" + dir.path(),  "ZZ_SETTINGS_FILE=" + settings,
                                        "ZZ_RUN_DIR=" + (dir / "run"), "TMPDIR=" + (dir / "tmp")};
  const std::string program = ZZ_BINARY_DIR "/src/app/zizorozav";
  const std::string minimal = ZZ_BINARY_DIR "/bench/minimal_sdl_window";
  std::vector<double> ours, theirs;
  long oursRss = 0, theirsRss = 0;
  for (int i = 0; i < runs; ++i) {
    Sample a, b;
    // The minimal program runs first in each pair; when it fails, the program is not measured, and
    // either failure ends the benchmark.
    if (!Measure(x, {minimal}, env, &b) || !Measure(x, {program}, env, &a)) {
      std::fprintf(stderr, "window_start_bench: a window was not drawn within 20 s (run %d)\n", i + 1);
      return 1;
    }
    theirs.push_back(b.firstFrameMs);
    ours.push_back(a.firstFrameMs);
    // Times are medians, but memory is the largest value over all runs.
    oursRss = std::max(oursRss, a.idleRssKiB);
    theirsRss = std::max(theirsRss, b.idleRssKiB);
  }
  XCloseDisplay(x);
  const double mo = Median(ours), mt = Median(theirs);
  std::printf("runs: %d (medians)\n", runs);
  // The ratio is printed as 0 when the minimal program's median is 0.
  std::printf("start to first frame: program %.1f ms, minimal SDL2 %.1f ms, ratio %.2f (goal at most 2.0)\n", mo, mt,
              mt > 0 ? mo / mt : 0.0);
  std::printf("idle resident memory: program %.1f MiB, minimal SDL2 %.1f MiB (goal under 60 MiB)\n", oursRss / 1024.0,
              theirsRss / 1024.0);
  return 0;
}
