#include "platform/program_folders.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// Never destroyed: the exit-time clean-up may still ask.
struct Overrides {
  std::mutex mutex;
  std::string state;
};

Overrides& Shared() {
  static Overrides* o = new Overrides;
  return *o;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

}  // namespace

std::string GetStateFolderHostPath() {
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    if (!Shared().state.empty()) return Shared().state;
  }
  std::string dir = EnvOrEmpty("ZZ_STATE_DIR");
  if (!dir.empty()) return dir;
  dir = EnvOrEmpty("XDG_STATE_HOME");
  if (!dir.empty()) return dir + "/zizorozav";
  dir = EnvOrEmpty("HOME");
  if (!dir.empty()) return dir + "/.local/state/zizorozav";
  return "/var/lib/zizorozav";
}

void SetStateFolderHostPath(const std::string& hostPath) {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().state = hostPath;
}

std::string GetExecutableHostPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string GetCurrentFolderHostPath() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return std::string();
  return buf;
}

std::string GetTempFolderHostPath() {
  std::string dir = EnvOrEmpty("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

}  // namespace platform
