#include "platform/program_folders.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/last_error.h"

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

namespace {

bool Refuse() {
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// Only the administrator or the effective user may change a folder above the private one: when
// others may write it, they may still not move or remove what is not theirs (the sticky bit).
bool TrustedAbove(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

bool Private(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder (links resolved) and every folder above it may be changed by no one but this user or
// the administrator.
bool TrustedFromRoot(const std::string& folder) {
  char resolved[PATH_MAX];
  if (!realpath(folder.c_str(), resolved)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const std::string path = resolved;
  for (size_t end = path.size(); end != std::string::npos; end = end ? path.rfind('/', end - 1) : std::string::npos) {
    const std::string above = end ? path.substr(0, end) : "/";
    struct stat st;
    if (lstat(above.c_str(), &st) != 0 || !TrustedAbove(st)) return Refuse();
    if (end == 0) break;
  }
  return true;
}

// Creates the missing folders of `dir` for this user alone. Nothing is created before the folder it
// goes in, and every folder above that one, is found trusted: a HOME of another user stays untouched.
bool MakeFolders(const std::string& dir) {
  struct stat st;
  if (dir.empty() || lstat(dir.c_str(), &st) == 0) return true;
  const size_t slash = dir.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  if (lstat(parent.c_str(), &st) == 0) {
    if (!TrustedFromRoot(parent)) return false;
  } else if (!MakeFolders(parent)) {
    return false;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace

bool CheckPrivateFolder(const std::string& hostPath, bool create, std::string* canonical) {
  if (create && !MakeFolders(hostPath)) return false;
  char resolved[PATH_MAX];
  if (!realpath(hostPath.c_str(), resolved)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const std::string path = resolved;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!Private(st)) return Refuse();
  if (path != "/" && !TrustedFromRoot(path.substr(0, std::max<size_t>(path.rfind('/'), 1)))) return false;
  *canonical = path;
  return true;
}

bool MakeStateSubfolder(const std::string& relative, std::string* hostPath) {
  std::string path;
  if (!CheckPrivateFolder(GetStateFolderHostPath(), true, &path)) return false;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == "." || part == "..") continue;
    path += "/" + part;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    // Nothing but this user can have put it there; still, never a link.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !Private(st)) return Refuse();
  }
  *hostPath = path;
  return true;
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
    case UserFolder::Desktop:
      key = "XDG_DESKTOP_DIR";
      fallback = "Desktop";
      break;
    case UserFolder::Documents:
      key = "XDG_DOCUMENTS_DIR";
      fallback = "Documents";
      break;
    case UserFolder::Favorites:
      return std::string();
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
