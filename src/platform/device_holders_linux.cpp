#include "platform/device_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "platform/block_devices.h"

// The search never follows a descriptor into its file system: a stat of /proc/PID/fd/N asks that
// file system, and one whose driver stopped answering (a stopped FUSE driver, a gone NFS server)
// holds the caller in an uninterruptible wait that no time-out ends. What procfs itself keeps (the
// link's text, fdinfo, mountinfo) is enough to tell most descriptors apart; only descriptors on
// local mounts that no user-space driver serves are ever stat'ed.

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

bool IsNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// A small procfs file whole; false when it cannot be read (the process may be gone by now).
bool ReadProcFile(const std::string& path, std::string* out) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool ReadLink(const std::string& path, std::string* out) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

struct Mount {
  dev_t dev = 0;
  // A mount whose files may be stat'ed: no user-space driver serves it, and it lives in memory or on
  // a block device.
  bool safe = false;
};

using MountTable = std::map<int, Mount>;

MountTable ParseMountInfo(const std::string& text) {
  MountTable table;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    int id = 0, parent = 0;
    std::string devText, root, point, options, field;
    if (!(f >> id >> parent >> devText >> root >> point >> options)) continue;
    while (f >> field && field != "-") {
    }
    std::string type, source;
    f >> type >> source;
    unsigned maj = 0, min = 0;
    if (std::sscanf(devText.c_str(), "%u:%u", &maj, &min) != 2) continue;
    Mount m;
    m.dev = makedev(maj, min);
    const bool fuse = type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0;
    const bool memory = type == "tmpfs" || type == "devtmpfs" || type == "ramfs";
    const bool block = maj != 0 || source.rfind("/dev/", 0) == 0;
    m.safe = !fuse && (memory || (block && type != "nfs" && type != "nfs4" && type != "cifs" && type != "smb3"));
    table[id] = m;
  }
  return table;
}

// Mount tables by mount namespace, each read once per search (and once more when a descriptor names
// a mount made since).
class Mounts {
 public:
  // `ns` is the process's /proc/PID/ns/mnt link text.
  const Mount* Find(int pid, const std::string& ns, int mountId) {
    auto it = tables_.find(ns);
    if (it == tables_.end() || (!it->second.count(mountId) && !reread_.count(ns))) {
      if (it != tables_.end()) reread_.insert(ns);
      std::string text;
      if (!ReadProcFile("/proc/" + std::to_string(pid) + "/mountinfo", &text)) return nullptr;
      it = tables_.insert_or_assign(ns, ParseMountInfo(text)).first;
    }
    auto m = it->second.find(mountId);
    return m == it->second.end() ? nullptr : &m->second;
  }

 private:
  std::map<std::string, MountTable> tables_;
  std::set<std::string> reread_;
};

struct Target {
  bool isDevice = false;
  dev_t rdev = 0;  // a device's number
  dev_t dev = 0;   // a file's
  ino_t ino = 0;
};

struct FdInfo {
  int flags = 0;
  int mountId = -1;
  bool haveIno = false;
  unsigned long long ino = 0;
};

bool ReadFdInfo(const std::string& path, FdInfo* info) {
  std::string text;
  if (!ReadProcFile(path, &text)) return false;
  std::istringstream f(text);
  std::string key, value;
  while (f >> key >> value) {
    if (key == "flags:") info->flags = static_cast<int>(std::strtoul(value.c_str(), nullptr, 8));
    if (key == "mnt_id:") info->mountId = std::atoi(value.c_str());
    if (key == "ino:") {
      info->haveIno = true;
      info->ino = std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return info->mountId >= 0;
}

bool SameObject(const std::string& fdPath, const FdInfo& info, const Mount& mount, const Target& target) {
  if (!target.isDevice && info.haveIno) {
    if (info.ino != target.ino) return false;
    if (mount.dev == target.dev) return true;
    // Files of btrfs subvolumes and overlays bear device numbers of their own, not their mount's.
  }
  // A device node may lie anywhere (a node made in a tmpfs is the same device): only its inode says
  // which device it is, and only a safe mount may be asked for it.
  if (!mount.safe) return false;
  struct stat st {};
  if (::stat(fdPath.c_str(), &st) != 0) return false;
  if (target.isDevice) return (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) && st.st_rdev == target.rdev;
  return st.st_dev == target.dev && st.st_ino == target.ino;
}

// Whether process `pid` has the file or device `target` open; the access of its descriptors goes
// into `holder`. False as well when the process is gone or not ours to look at. `*timedOut` is set
// when the deadline passed before every descriptor was seen.
bool ProcessHolds(int pid, const Target& target, Mounts* mounts, Clock::time_point deadline, DeviceHolder* holder,
                  bool* timedOut) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string ns;
  if (!ReadLink(proc + "/ns/mnt", &ns)) return false;
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (!fds) return false;
  bool found = false;
  while (struct dirent* fe = ::readdir(fds)) {
    if (!IsNumber(fe->d_name)) continue;
    if (Clock::now() >= deadline) {
      *timedOut = true;
      break;
    }
    const std::string fdPath = proc + "/fd/" + fe->d_name;
    std::string link;
    if (!ReadLink(fdPath, &link)) continue;
    if (link.rfind("socket:", 0) == 0 || link.rfind("pipe:", 0) == 0 || link.rfind("anon_inode:", 0) == 0) continue;
    FdInfo info;
    if (!ReadFdInfo(proc + "/fdinfo/" + fe->d_name, &info)) continue;
    if (info.flags & O_PATH) continue;  // a place, not an open file
    const Mount* mount = mounts->Find(pid, ns, info.mountId);
    if (!mount || !SameObject(fdPath, info, *mount, target)) continue;
    found = true;
    const int mode = info.flags & O_ACCMODE;
    holder->read |= mode == O_RDONLY || mode == O_RDWR;
    holder->write |= mode == O_WRONLY || mode == O_RDWR;
  }
  ::closedir(fds);
  return found;
}

bool TargetOf(const std::string& path, Target* target) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  target->isDevice = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
  target->rdev = st.st_rdev;
  target->dev = st.st_dev;
  target->ino = st.st_ino;
  return true;
}

}  // namespace

bool ProcessHoldsDevice(int processId, const std::string& devicePath) {
  Target target;
  if (!TargetOf(devicePath, &target)) return false;
  Mounts mounts;
  DeviceHolder holder;
  bool timedOut = false;
  return ProcessHolds(processId, target, &mounts, Clock::now() + std::chrono::seconds(2), &holder, &timedOut);
}

bool FindDeviceHolders(const std::string& devicePath, uint32_t timeoutMs, std::vector<DeviceHolder>* out) {
  out->clear();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Target target;
  if (!TargetOf(devicePath, &target)) return true;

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
  Mounts mounts;
  bool timedOut = false;
  while (struct dirent* pe = ::readdir(proc)) {
    if (!IsNumber(pe->d_name)) continue;
    if (timedOut || Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    int pid = std::atoi(pe->d_name);
    if (pid == self) continue;
    DeviceHolder h;
    h.processId = pid;
    if (!ProcessHolds(pid, target, &mounts, deadline, &h, &timedOut)) continue;
    std::string comm;
    ReadProcFile("/proc/" + std::to_string(pid) + "/comm", &comm);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    h.name = comm;
    out->push_back(h);
  }
  ::closedir(proc);
  return !timedOut;
}

namespace {

// Whether a path procfs shows (" (deleted)" after a removed file's) is the folder or lies below it.
bool Below(std::string path, const std::string& folder) {
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Whether process `pid` uses files below `folder`; how it holds them goes into `holder`.
bool ProcessUsesFolder(int pid, const std::string& folder, DeviceHolder* holder) {
  const std::string proc = "/proc/" + std::to_string(pid);
  bool found = false;
  std::string link;
  for (const char* place : {"/cwd", "/root", "/exe"})
    if (ReadLink(proc + place, &link) && Below(link, folder)) found = holder->read = true;
  if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
    while (struct dirent* fe = ::readdir(fds)) {
      if (!IsNumber(fe->d_name) || !ReadLink(proc + "/fd/" + fe->d_name, &link) || !Below(link, folder)) continue;
      found = true;
      FdInfo info;
      const int mode = ReadFdInfo(proc + "/fdinfo/" + fe->d_name, &info) ? info.flags & O_ACCMODE : O_RDONLY;
      holder->read |= mode != O_WRONLY;
      holder->write |= mode != O_RDONLY;
    }
    ::closedir(fds);
  }
  std::string maps;
  if (ReadProcFile(proc + "/maps", &maps)) {
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t at = line.find('/');
      if (at != std::string::npos && Below(line.substr(at), folder)) found = holder->read = true;
    }
  }
  return found;
}

}  // namespace

bool FindMountUsers(const std::string& mountPoint, uint32_t timeoutMs, std::vector<DeviceHolder>* out) {
  out->clear();
  if (mountPoint.empty() || mountPoint == "/") return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Paths are comparable only within one mount namespace.
  std::string ownNamespace;
  ReadLink("/proc/self/ns/mnt", &ownNamespace);
  const int self = static_cast<int>(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool complete = true;
  while (struct dirent* pe = ::readdir(proc)) {
    if (!IsNumber(pe->d_name)) continue;
    if (Clock::now() >= deadline) {
      complete = false;
      break;
    }
    const int pid = std::atoi(pe->d_name);
    std::string ns;
    if (pid == self || !ReadLink("/proc/" + std::to_string(pid) + "/ns/mnt", &ns) || ns != ownNamespace) continue;
    DeviceHolder h;
    h.processId = pid;
    if (!ProcessUsesFolder(pid, mountPoint, &h)) continue;
    ReadProcFile("/proc/" + std::to_string(pid) + "/comm", &h.name);
    if (!h.name.empty() && h.name.back() == '\n') h.name.pop_back();
    out->push_back(h);
  }
  ::closedir(proc);
  return complete;
}

}  // namespace platform
