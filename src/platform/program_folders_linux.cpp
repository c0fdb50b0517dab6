#include "platform/program_folders.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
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

std::string GetUserFolderHostPath(UserFolder folder) {
  const char* key = nullptr;
  const char* fallback = nullptr;
  switch (folder) {
    case UserFolder::Desktop: key = "XDG_DESKTOP_DIR"; fallback = "Desktop"; break;
    case UserFolder::Documents: key = "XDG_DOCUMENTS_DIR"; fallback = "Documents"; break;
    case UserFolder::Favorites: return std::string();
  }
  const std::string home = EnvOrEmpty("HOME");
  if (home.empty()) return std::string();
  std::string config = EnvOrEmpty("XDG_CONFIG_HOME");
  if (config.empty()) config = home + "/.config";
  // Lines of the form XDG_DESKTOP_DIR="$HOME/Desktop" or an absolute path in quotes.
  if (FILE* f = std::fopen((config + "/user-dirs.dirs").c_str(), "re")) {
    char line[4096];
    std::string found;
    const std::string prefix = std::string(key) + "=\"";
    while (std::fgets(line, sizeof line, f)) {
      std::string text(line);
      if (text.rfind(prefix, 0) != 0) continue;
      const size_t end = text.find('"', prefix.size());
      if (end == std::string::npos) continue;
      std::string value = text.substr(prefix.size(), end - prefix.size());
      if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
      if (!value.empty() && value[0] == '/') found = value;
    }
    std::fclose(f);
    if (!found.empty()) return found;
  }
  return home + "/" + fallback;
}

}  // namespace platform
