#include "platform/device_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/block_devices.h"

namespace platform {

namespace {

bool IsNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Access mode of an open descriptor from its fdinfo "flags:" line (octal).
int AccessMode(int pid, const char* fd) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string key;
  while (f >> key) {
    if (key == "flags:") {
      std::string v;
      f >> v;
      return static_cast<int>(std::strtoul(v.c_str(), nullptr, 8) & O_ACCMODE);
    }
  }
  return O_RDONLY;
}

// Whether process `pid` has the file or device `target` open; the access of its descriptors goes
// into `holder`. False as well when the process is gone or not ours to look at.
bool ProcessHolds(int pid, const struct stat& target, bool isDevice, DeviceHolder* holder) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(fdDir.c_str());
  if (!fds) return false;
  bool found = false;
  while (struct dirent* fe = ::readdir(fds)) {
    if (!IsNumber(fe->d_name)) continue;
    struct stat st {};
    if (::stat((fdDir + "/" + fe->d_name).c_str(), &st) != 0) continue;
    bool same = isDevice ? ((S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) && st.st_rdev == target.st_rdev)
                         : (st.st_dev == target.st_dev && st.st_ino == target.st_ino);
    if (!same) continue;
    found = true;
    int mode = AccessMode(pid, fe->d_name);
    holder->read |= mode == O_RDONLY || mode == O_RDWR;
    holder->write |= mode == O_WRONLY || mode == O_RDWR;
  }
  ::closedir(fds);
  return found;
}

}  // namespace

bool ProcessHoldsDevice(int processId, const std::string& devicePath) {
  struct stat target {};
  if (::stat(devicePath.c_str(), &target) != 0) return false;
  DeviceHolder holder;
  return ProcessHolds(processId, target, S_ISBLK(target.st_mode) || S_ISCHR(target.st_mode), &holder);
}

bool FindDeviceHolders(const std::string& devicePath, uint32_t timeoutMs, std::vector<DeviceHolder>* out) {
  out->clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  struct stat target {};
  if (::stat(devicePath.c_str(), &target) != 0) return true;
  bool isDevice = S_ISBLK(target.st_mode) || S_ISCHR(target.st_mode);

  size_t slash = devicePath.rfind('/');
  for (const auto& name : StackedHolders(devicePath.substr(slash + 1))) {
    DeviceHolder h;
    h.read = h.write = true;
    h.name = name;
    out->push_back(h);
  }

  const int self = static_cast<int>(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool complete = true;
  while (struct dirent* pe = ::readdir(proc)) {
    if (!IsNumber(pe->d_name)) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      complete = false;
      break;
    }
    int pid = std::atoi(pe->d_name);
    if (pid == self) continue;
    DeviceHolder h;
    h.processId = pid;
    if (!ProcessHolds(pid, target, isDevice, &h)) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, h.name);
    out->push_back(h);
  }
  ::closedir(proc);
  return complete;
}

}  // namespace platform
