#include "platform/mount_table.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "formats/fat_volume.h"
#include "platform/block_devices.h"
#include "platform/child_process.h"
#include "platform/fuse_driver.h"
#include "platform/last_error.h"
#include "platform/volume_probe.h"
#include "platform/windows_errors.h"

namespace platform {

namespace {

std::mutex g_mutex;
std::string g_path = "/proc/self/mountinfo";
std::vector<MountEntry> ReadMountTableUnlocked();

// Devices behind the user-space mounts made here whose mount list entry names no device.
std::map<std::string, std::string> g_fuseSources;  // mount point -> device node

// The mounts MountDevice made and UnmountDevice has not undone, in mount order: mount point, device.
std::vector<std::pair<std::string, std::string>> g_ownMounts;

void NoteOwnMount(const std::string& mountPoint, const std::string& devicePath) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ownMounts.emplace_back(mountPoint, devicePath);
}

void ForgetOwnMount(const std::string& mountPoint) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::erase_if(g_ownMounts, [&](const auto& m) { return m.first == mountPoint; });
}

std::string FuseSource(const std::string& mountPoint) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_fuseSources.find(mountPoint);
  return it == g_fuseSources.end() ? "" : it->second;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> GetMountSources() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return {g_fuseSources.begin(), g_fuseSources.end()};
}

void SetMountSources(const std::vector<std::pair<std::string, std::string>>& sources) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fuseSources = {sources.begin(), sources.end()};
}

namespace {

// A loaded machine can take many seconds to start a driver; one that has ended has either mounted
// by then or given up, so the wait ends there.
constexpr auto kMountWait = std::chrono::seconds(30);
// A user-space driver lets go of the device some time after its unmount returned.
constexpr uint32_t kDriverExitWaitMs = 10000;

bool WaitForMount(const std::string& mountPoint, ChildProcess* child) {
  const auto deadline = std::chrono::steady_clock::now() + kMountWait;
  for (;;) {
    const bool ended = child->HasEnded();
    for (const auto& m : ReadMountTableUnlocked())
      if (m.mountPoint == mountPoint) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10000);
  }
}

// Fields escape blanks, tabs, newlines and backslashes as three octal digits.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string NameAfterDev(const std::string& path) {
  size_t at = path.rfind("/dev/");
  return at == std::string::npos ? "" : path.substr(at + 5);
}

bool SameDevice(const MountEntry& m, const std::string& devicePath) {
  struct stat st {};
  if (::stat(devicePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && m.major != 0 && major(st.st_rdev) == m.major &&
      minor(st.st_rdev) == m.minor)
    return true;
  std::string a = NameAfterDev(m.source), b = NameAfterDev(devicePath);
  return !a.empty() && a == b;
}

// Size and free bytes of the FAT volume on a device node, counted in its first FAT. The count
// stored in FSInfo is not used: a user-space driver leaves it stale while the volume is mounted.
bool FatSpaceOfDevice(const std::string& node, uint64_t* totalBytes, uint64_t* freeBytes) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t boot[512];
  formats::FatBootFields f;
  bool ok =
      ::pread(fd, boot, sizeof boot, 0) == static_cast<ssize_t>(sizeof boot) && formats::ReadFatBootSector(boot, &f);
  uint64_t freeClusters = 0;
  const uint64_t fatBytes = static_cast<uint64_t>(f.fatSectors) * f.bytesPerSector;
  const uint64_t start = static_cast<uint64_t>(f.reservedSectors) * f.bytesPerSector;
  // FAT12 entries cross byte boundaries: that FAT (a few KiB) is read whole; the others in pieces
  // of whole entries.
  const uint64_t piece = f.fatBits == 12 ? fatBytes : 4u << 20;
  std::vector<uint8_t> buffer;
  for (uint64_t at = 0; ok && at < fatBytes; at += piece) {
    const uint64_t length = std::min(piece, fatBytes - at);
    buffer.resize(length);
    ok = ::pread(fd, buffer.data(), length, static_cast<off_t>(start + at)) == static_cast<ssize_t>(length);
    if (ok) freeClusters += formats::CountFreeFatClusters(f, buffer.data(), length, at);
  }
  ::close(fd);
  if (!ok) return false;
  const uint64_t clusterBytes = static_cast<uint64_t>(f.sectorsPerCluster) * f.bytesPerSector;
  *totalBytes = f.clusterCount * clusterBytes;
  *freeBytes = freeClusters * clusterBytes;
  return true;
}

}  // namespace

void SetMountTablePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_path = path;
}

void ResetMountTablePath() { SetMountTablePath("/proc/self/mountinfo"); }

std::vector<MountEntry> ReadMountTable() { return ReadMountTableUnlocked(); }

namespace {
std::vector<MountEntry> ReadMountTableUnlocked() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    path = g_path;
  }
  std::vector<MountEntry> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream in(line);
    std::string id, parent, dev, root, point, opts, word;
    if (!(in >> id >> parent >> dev >> root >> point >> opts)) continue;
    while (in >> word && word != "-") {
    }
    MountEntry m;
    if (!(in >> m.fsType >> m.source)) continue;
    std::string superOpts;
    in >> superOpts;
    auto hasRo = [](const std::string& options) { return ("," + options + ",").find(",ro,") != std::string::npos; };
    m.readOnly = hasRo(opts) || hasRo(superOpts);
    size_t colon = dev.find(':');
    if (colon == std::string::npos) continue;
    m.major = static_cast<uint32_t>(std::strtoul(dev.c_str(), nullptr, 10));
    m.minor = static_cast<uint32_t>(std::strtoul(dev.c_str() + colon + 1, nullptr, 10));
    m.mountPoint = Unescape(point);
    m.source = Unescape(m.source);
    if (m.source.rfind("/dev/", 0) != 0) {
      std::string fuse = FuseSource(m.mountPoint);
      if (!fuse.empty()) m.source = fuse;
    }
    out.push_back(m);
  }
  return out;
}
}  // namespace

std::vector<MountEntry> MountsOfDevice(const std::string& devicePath) {
  std::vector<MountEntry> out;
  for (const auto& m : ReadMountTable())
    if (SameDevice(m, devicePath)) out.push_back(m);
  return out;
}

bool UnmountDevice(const std::string& devicePath) {
  auto mounts = MountsOfDevice(devicePath);
  bool userSpace = false;
  for (const auto& m : mounts) userSpace |= m.fsType.rfind("fuse", 0) == 0;
  const std::vector<int> drivers = userSpace ? FuseDriversHolding(devicePath) : std::vector<int>{};
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (::umount2(it->mountPoint.c_str(), 0) != 0 && errno != EINVAL) {
      SetLastError(errno == EBUSY ? ERROR_ACCESS_DENIED : WindowsErrorFromErrno(errno));
      return false;
    }
    ForgetOwnMount(it->mountPoint);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fuseSources.erase(it->mountPoint);
  }
  // Whoever opens the device next (a lock, a new mount) must not find the old driver still on it.
  // Only a user-space mount has one: the kernel's let go with the unmount.
  if (userSpace) WaitForDriversToLetGo(devicePath, drivers, kDriverExitWaitMs);
  return true;
}

// Nothing on a user's volume runs or opens devices through its mount.
constexpr unsigned long kVolumeMountFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

bool MountDevice(const std::string& devicePath, const std::string& mountPoint) {
  VolumeProbe probe;
  if (!ProbeVolume(devicePath, &probe)) {
    SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(mountPoint, ec);
  for (const auto& m : ReadMountTable())
    if (m.mountPoint == mountPoint) {
      SetLastError(ERROR_DIR_NOT_EMPTY);
      return false;
    }
  // NTFS goes through its user-space driver; the others through the kernel, or through their
  // user-space driver where the kernel has none.
  static const std::pair<const char*, const char*> kTypes[] = {
      {"FAT32", "vfat"}, {"FAT", "vfat"}, {"exFAT", "exfat"}, {"UDF", "udf"}};
  std::string type = probe.fileSystem;
  for (const auto& [sys, host] : kTypes)
    if (probe.fileSystem == sys) type = host;
  if (probe.fileSystem != "NTFS") {
    // Names on FAT are UTF-16; the host's names are UTF-8.
    const char* options = type == "vfat" ? "utf8" : nullptr;
    if (::mount(devicePath.c_str(), mountPoint.c_str(), type.c_str(), kVolumeMountFlags, options) == 0) {
      NoteOwnMount(mountPoint, devicePath);
      return true;
    }
    if (errno != ENODEV || (type != "vfat" && type != "exfat")) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  // The drivers are asked for what the kernel mounts get; the remount below makes sure of it, as
  // exfat-fuse drops noexec.
  std::string driver = "/usr/bin/ntfs-3g";
  std::vector<std::string> args = {"-o", "nosuid,nodev,noexec", devicePath, mountPoint};
  if (type == "vfat") {
    driver = "/usr/bin/fusefat";
    args[1] = "rw+," + args[1];
  } else if (type == "exfat") {
    driver =
        ::access("/usr/sbin/mount.exfat-fuse", X_OK) == 0 ? "/usr/sbin/mount.exfat-fuse" : "/sbin/mount.exfat-fuse";
  }
  // Mounts whose list entry may not name the device are remembered with it.
  const bool remember = type != "NTFS";
  // A driver started right after the volume was unmounted can find the device still held by the
  // one that is ending and give up; a few more starts get past that.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt) ::usleep(200000);
    auto child = ChildProcess::Start(driver, args);
    if (!child) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    if (remember) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_fuseSources[mountPoint] = devicePath;
    }
    if (WaitForMount(mountPoint, child.get())) {
      NoteOwnMount(mountPoint, devicePath);
      if (::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_BIND | kVolumeMountFlags, nullptr) == 0)
        return true;
      const int e = errno;
      UnmountDevice(devicePath);
      SetLastErrorFromErrno(e);
      return false;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fuseSources.erase(mountPoint);
  }
  SetLastError(ERROR_UNRECOGNIZED_VOLUME);
  return false;
}

bool UnmountProgramMounts() {
  std::vector<std::pair<std::string, std::string>> mounts;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    mounts = g_ownMounts;
  }
  bool all = true;
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    // A file still open on the volume may hold it a moment; in the end it is detached rather than
    // left to a driver that ends with the program.
    bool done = false;
    for (int attempt = 0; attempt < 10 && !done; ++attempt) {
      if (attempt) ::usleep(200000);
      done = UnmountDevice(it->second);
    }
    if (!done) {
      all = false;
      ::umount2(it->first.c_str(), MNT_DETACH);
    }
    ForgetOwnMount(it->first);
  }
  return all;
}

DeviceWriteWatch::DeviceWriteWatch(const std::string& devicePath) : device_(devicePath) {
  // Opened before the writes it is to see: an error is reported to every descriptor that was open
  // when it happened, whoever else has seen it.
  fd_ = ::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) openError_ = WindowsErrorFromErrno(errno);
}

DeviceWriteWatch::~DeviceWriteWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool DeviceWriteWatch::Flush() {
  if (fd_ < 0) {
    SetLastError(openError_ ? openError_ : ERROR_INVALID_HANDLE);
    return false;
  }
  uint32_t error = 0;
  // Kernel file systems hand their write-back errors to syncfs; user-space drivers write through the
  // device's cache, whose errors come back to fsync on the device.
  for (const auto& m : MountsOfDevice(device_)) {
    const int root = ::open(m.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) continue;
    if (::syncfs(root) != 0 && !error) error = WindowsErrorFromErrno(errno);
    ::close(root);
  }
  if (::fsync(fd_) != 0 && !error) error = WindowsErrorFromErrno(errno);
  if (error) {
    SetLastError(error);
    return false;
  }
  return true;
}

namespace {

bool AskFreeSpace(const std::string& mountPoint, uint64_t* totalBytes, uint64_t* freeBytes) {
  struct statvfs st {};
  if (::statvfs(mountPoint.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // The user-space FAT driver tells no free space: the FAT on the device does.
  std::string node, root;
  if (DeviceOfHostPath(mountPoint, &node, &root) && FuseSource(root) == node &&
      FatSpaceOfDevice(node, totalBytes, freeBytes))
    return true;
  *totalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  *freeBytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  return true;
}

// A free-space question that a thread of its own asks: a file system whose driver stopped answering
// (a stopped FUSE driver, a gone network server) holds it for ever, and nobody waits on it past
// kSpaceWait.
struct SpaceQuestion {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool ok = false;
  uint64_t total = 0, free = 0;
  uint32_t error = 0;
};

constexpr auto kSpaceWait = std::chrono::seconds(5);

std::mutex g_spaceMutex;
// Questions still unanswered, by mount point. Never destroyed: a thread stuck on a dead driver may
// outlive everything else, and exit must not wait for it.
auto* g_spaceQuestions = new std::map<std::string, std::shared_ptr<SpaceQuestion>>;

}  // namespace

bool GetFreeSpace(const std::string& mountPoint, uint64_t* totalBytes, uint64_t* freeBytes) {
  auto q = std::make_shared<SpaceQuestion>();
  {
    std::lock_guard<std::mutex> lock(g_spaceMutex);
    // The earlier question has had no answer yet: a second one would only stick beside it.
    if (g_spaceQuestions->count(mountPoint)) {
      SetLastError(ERROR_NOT_READY);
      return false;
    }
    (*g_spaceQuestions)[mountPoint] = q;
  }
  std::thread([q, mountPoint] {
    uint64_t total = 0, free = 0;
    const bool ok = AskFreeSpace(mountPoint, &total, &free);
    const uint32_t error = ok ? 0 : GetLastError();
    {
      std::lock_guard<std::mutex> lock(g_spaceMutex);
      g_spaceQuestions->erase(mountPoint);
    }
    std::lock_guard<std::mutex> lock(q->mutex);
    q->done = true;
    q->ok = ok;
    q->total = total;
    q->free = free;
    q->error = error;
    q->answered.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(q->mutex);
  if (!q->answered.wait_for(lock, kSpaceWait, [&q] { return q->done; })) {
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  if (!q->ok) {
    SetLastError(q->error);
    return false;
  }
  *totalBytes = q->total;
  *freeBytes = q->free;
  return true;
}

}  // namespace platform

namespace platform {

bool DeviceOfHostPath(const std::string& hostPath, std::string* devicePath, std::string* mountPoint) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(hostPath, ec);
  if (ec) return false;
  const std::string full = p.string();
  const MountEntry* best = nullptr;
  auto mounts = ReadMountTable();
  for (const auto& m : mounts) {
    const std::string& mp = m.mountPoint;
    bool inside = full == mp || mp == "/" ||
                  (full.size() > mp.size() && full.compare(0, mp.size(), mp) == 0 && full[mp.size()] == '/');
    // The last of equally deep mounts is the one on top.
    if (inside && (!best || mp.size() >= best->mountPoint.size())) best = &m;
  }
  if (!best || best->source.rfind("/dev/", 0) != 0) return false;
  *devicePath = DevRoot() + "/" + best->source.substr(5);
  *mountPoint = best->mountPoint;
  return true;
}

}  // namespace platform
