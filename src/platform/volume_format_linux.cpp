#include "platform/volume_format.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "formats/fat_volume.h"
#include "platform/block_devices.h"
#include "platform/child_process.h"
#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "platform/text_encoding.h"

namespace platform {

namespace {

using Event = VolumeToolEvent;

std::mutex g_folderMutex;
std::string g_toolFolder;

std::string ToolPath(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    if (!g_toolFolder.empty()) return g_toolFolder + "/" + name;
  }
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  Utf16ToMultiByte(kCodePageUtf8, text.data(), text.size(), &out);
  return out;
}

// The device node behind a volume path in any of the forms the program uses.
bool NodeOfVolumePath(std::u16string path, std::string* node) {
  SetLastError(ERROR_NOT_READY);
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  if (path.size() == 3 && path[1] == u':' && path[2] == u'\\') path.pop_back();
  if (path.size() == 2 && path[1] == u':') path = u"\\\\.\\" + path;
  return ResolveDrivePath(path, node);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// A run's output, handed on line by line; the last percent it showed.
class OutputReader {
 public:
  explicit OutputReader(const VolumeToolCallback& callback) : callback_(callback) {}

  // False when the callback asked to stop.
  bool Feed(const std::string& chunk) {
    all_ += chunk;
    for (char c : chunk) {
      if (c == '\n' || c == '\r' || c == '\b') {
        if (!Line()) return false;
      } else {
        line_ += c;
      }
    }
    return true;
  }
  bool Finish() { return Line(); }
  uint32_t percent() const { return percent_; }
  const std::string& all() const { return all_; }

 private:
  bool Line() {
    std::string text = line_;
    line_.clear();
    size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) return true;
    text = text.substr(a, text.find_last_not_of(" \t") - a + 1);
    // "37%" pieces of a progress display are progress, not output.
    size_t pct = text.find('%');
    if (pct != std::string::npos && pct > 0 && text.find_first_not_of("0123456789") == pct) {
      uint32_t value = static_cast<uint32_t>(std::min(100ul, std::stoul(text.substr(0, pct))));
      if (value != percent_) {
        percent_ = value;
        if (!callback_(Event::kProgress, percent_, "")) return false;
      }
      if (pct + 1 == text.size()) return true;
      text = text.substr(pct + 1);
      a = text.find_first_not_of(" \t-");
      if (a == std::string::npos) return true;
      text = text.substr(a);
    }
    return callback_(Event::kOutput, 0, text);
  }

  const VolumeToolCallback& callback_;
  std::string line_;
  std::string all_;
  uint32_t percent_ = 0;
};

// Why a tool that failed did so, from what it wrote.
Event ClassifyFailure(const std::string& output) {
  static const std::pair<const char*, Event> kTable[] = {
      {"mounted", Event::kVolumeInUse},
      {"device or resource busy", Event::kVolumeInUse},
      {"read-only", Event::kWriteProtected},
      {"write-protected", Event::kWriteProtected},
      {"permission denied", Event::kAccessDenied},
      {"operation not permitted", Event::kAccessDenied},
      {"no medium", Event::kNoMedia},
      {"label", Event::kBadLabel},
      {"too many clusters", Event::kVolumeTooBig},
      {"too large", Event::kVolumeTooBig},
      {"too big", Event::kVolumeTooBig},
      {"not enough clusters", Event::kVolumeTooSmall},
      {"too small", Event::kVolumeTooSmall},
      {"too few", Event::kVolumeTooSmall},
      {"cluster", Event::kClusterSizeTooBig},
  };
  const std::string text = Lower(output);
  for (const auto& [words, event] : kTable)
    if (text.find(words) != std::string::npos) return event;
  return Event::kDone;
}

// Runs one tool to its end, reporting its progress and output. True when it exited with 0.
// `stopped` tells whether the callback ended it.
bool RunTool(const std::string& program, const std::vector<std::string>& args, const VolumeToolCallback& callback,
             bool* stopped, std::string* output) {
  *stopped = false;
  auto child = ChildProcess::StartWithOutput(program, args);
  if (!child) {
    callback(Event::kOutput, 0, "Could not start " + program);
    return false;
  }
  OutputReader reader(callback);
  auto last = std::chrono::steady_clock::now();
  std::string chunk;
  for (;;) {
    chunk.clear();
    bool open = child->ReadOutput(&chunk, 500);
    bool go = reader.Feed(chunk);
    auto now = std::chrono::steady_clock::now();
    if (go && now - last >= std::chrono::milliseconds(500)) {
      last = now;
      go = callback(Event::kProgress, reader.percent(), "");
    }
    if (!go) {
      child->Terminate();
      *stopped = true;
      return false;
    }
    if (!open) break;
  }
  if (!reader.Finish()) {
    child->Terminate();
    *stopped = true;
    return false;
  }
  *output = reader.all();
  return child->Wait() == 0;
}

// The ends of a run: a failure's reason (when known) and the final kDone. False either way but success.
bool Finish(const VolumeToolCallback& callback, bool ok, Event reason) {
  if (!ok && reason != Event::kDone && !callback(reason, 0, "")) return false;
  if (ok && !callback(Event::kProgress, 100, "")) return false;
  return callback(Event::kDone, ok ? 1 : 0, "") && ok;
}

// A run that cannot start: no tool for the file system here.
bool Unsupported(const VolumeToolCallback& callback, const std::string& what) {
  SetLastError(ERROR_NOT_SUPPORTED);
  if (!callback(Event::kOutput, 0, what)) return false;
  return Finish(callback, false, Event::kIncompatibleFileSystem);
}

// Opens the node for writing to find the failures a tool would meet before it starts.
Event ProbeWritable(const std::string& node, uint64_t* size, uint32_t* sectorSize) {
  int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    switch (errno) {
      case EROFS:
        return Event::kWriteProtected;
      case EACCES:
      case EPERM:
        return Event::kAccessDenied;
      case ENOMEDIUM:
        return Event::kNoMedia;
      case EBUSY:
        return Event::kVolumeInUse;
      default:
        return Event::kDeviceNotReady;
    }
  }
  int readOnly = 0;
  if (::ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly) {
    ::close(fd);
    SetLastError(ERROR_WRITE_PROTECT);
    return Event::kWriteProtected;
  }
  *size = 0;
  if (::ioctl(fd, BLKGETSIZE64, size) != 0) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    *size = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  int ss = 512;
  if (::ioctl(fd, BLKSSZGET, &ss) != 0 || ss < 512) ss = 512;
  *sectorSize = static_cast<uint32_t>(ss);
  ::close(fd);
  if (*size == 0) {
    SetLastError(ERROR_NOT_READY);
    return Event::kNoMedia;
  }
  return Event::kDone;
}

// What a mounted file system holds in memory goes to its device first.
void SyncMounts(const std::vector<MountEntry>& mounts) {
  for (const auto& m : mounts) {
    int fd = ::open(m.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    ::syncfs(fd);
    ::close(fd);
  }
}

// A read-only loop device over `node`, so that a check tool that refuses mounted devices can read a
// mounted volume. The kernel detaches it once the returned descriptor is closed; -1 when none could be made.
int OpenReadOnlyView(const std::string& node, std::string* viewNode) {
  int control = ::open((DevRoot() + "/loop-control").c_str(), O_RDWR | O_CLOEXEC);
  if (control < 0) return -1;
  int result = -1;
  for (int tries = 0; tries < 8 && result < 0; ++tries) {
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    const std::string path = DevRoot() + "/loop" + std::to_string(number);
    int loop = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int backing = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    int sectorSize = 512;
    if (backing >= 0 && (::ioctl(backing, BLKSSZGET, &sectorSize) != 0 || sectorSize < 512)) sectorSize = 512;
    bool ok = false;
    if (loop >= 0 && backing >= 0) {
      loop_config config;
      std::memset(&config, 0, sizeof config);
      config.fd = static_cast<uint32_t>(backing);
      config.block_size = static_cast<uint32_t>(sectorSize);
      config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
      ok = ::ioctl(loop, LOOP_CONFIGURE, &config) == 0;
    }
    const int error = errno;
    if (backing >= 0) ::close(backing);
    if (ok) {
      result = loop;
      *viewNode = path;
    } else {
      if (loop >= 0) ::close(loop);
      if (error != EBUSY) break;  // EBUSY: another process took that device first
    }
  }
  ::close(control);
  return result;
}

// Writes `length` bytes at `offset` of the open node; false with the last error set.
bool WriteAt(int fd, uint64_t offset, const void* data, size_t length) {
  if (::pwrite(fd, data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length)) return true;
  SetLastErrorFromErrno(errno ? errno : EIO);
  return false;
}

bool ReadAt(int fd, uint64_t offset, void* data, size_t length) {
  if (::pread(fd, data, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length)) return true;
  SetLastErrorFromErrno(errno ? errno : EIO);
  return false;
}

// The label entry of the root folder: where the one there is lies (`found`), else the first free
// slot; 0 when the folder is full.
uint64_t FindRootLabelSlot(int fd, const formats::FatBootFields& f, bool* found) {
  *found = false;
  const uint32_t bps = f.bytesPerSector;
  std::vector<uint8_t> sector(bps);
  uint64_t freeSlot = 0;
  // `count` sectors of the root folder from `first`.
  auto scan = [&](uint64_t first, uint32_t count) -> int {  // 1 found, 0 go on, -1 end of folder or error
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t base = (first + i) * bps;
      if (!ReadAt(fd, base, sector.data(), bps)) return -1;
      for (uint32_t at = 0; at < bps; at += 32) {
        const uint8_t* e = sector.data() + at;
        if (e[0] == 0) {
          if (!freeSlot) freeSlot = base + at;
          return -1;
        }
        if (e[0] == 0xE5) {
          if (!freeSlot) freeSlot = base + at;
          continue;
        }
        if (e[11] != 0x0F && (e[11] & 0x08) && !(e[11] & 0x10)) {
          freeSlot = base + at;
          *found = true;
          return 1;
        }
      }
    }
    return 0;
  };
  if (f.fatBits != 32) {
    scan(f.RootSector(), f.RootSectors());
    return freeSlot;
  }
  uint32_t cluster = f.rootCluster;
  for (uint32_t hops = 0; hops <= f.clusterCount && cluster >= 2 && cluster < f.clusterCount + 2; ++hops) {
    if (scan(f.ClusterSector(cluster), f.sectorsPerCluster) != 0) break;
    uint8_t next[4];
    if (!ReadAt(fd, static_cast<uint64_t>(f.reservedSectors) * bps + cluster * 4ull, next, 4)) break;
    cluster = (next[0] | (next[1] << 8) | (next[2] << 16) | (static_cast<uint32_t>(next[3]) << 24)) & 0x0FFFFFFF;
  }
  return freeSlot;
}

// The label into the boot sector, its backup and the root folder of the FAT volume on `node`.
bool WriteFatLabel(const std::string& node, const std::u16string& label) {
  int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  uint8_t boot[4096];
  formats::FatBootFields f;
  bool ok = ReadAt(fd, 0, boot, 512);
  if (ok && !formats::ReadFatBootSector(boot, &f)) {
    SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    ok = false;
  }
  char field[11];
  const bool named = formats::MakeFatLabelField(label.c_str(), field, AnsiBytes);
  if (ok && f.labelOffset) {
    ok = WriteAt(fd, f.labelOffset, field, 11);
    if (ok && f.backupBootSector)
      ok = WriteAt(fd, static_cast<uint64_t>(f.backupBootSector) * f.bytesPerSector + f.labelOffset, field, 11);
  }
  bool found = false;
  const uint64_t slot = ok ? FindRootLabelSlot(fd, f, &found) : 0;
  if (ok && slot && named) {
    uint8_t entry[32] = {};
    std::memcpy(entry, field, 11);
    // A first byte of E5 marks a deleted entry; 05 stands for it.
    if (entry[0] == 0xE5) entry[0] = 0x05;
    entry[11] = 0x08;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const uint32_t time = (tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2);
    const uint32_t date = ((tm.tm_year > 80 ? tm.tm_year - 80 : 0) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday;
    for (int at : {0x0E, 0x16}) {
      entry[at] = static_cast<uint8_t>(time);
      entry[at + 1] = static_cast<uint8_t>(time >> 8);
    }
    for (int at : {0x10, 0x12, 0x18}) {
      entry[at] = static_cast<uint8_t>(date);
      entry[at + 1] = static_cast<uint8_t>(date >> 8);
    }
    ok = WriteAt(fd, slot, entry, 32);
  } else if (ok && found) {
    const uint8_t deleted = 0xE5;
    ok = WriteAt(fd, slot, &deleted, 1);
  }
  if (ok && ::fsync(fd) != 0) {
    SetLastErrorFromErrno(errno);
    ok = false;
  }
  ::close(fd);
  return ok;
}

}  // namespace

void SetVolumeToolFolder(const std::string& hostFolder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_toolFolder = hostFolder;
}

bool FormatVolume(const std::u16string& volumePath, const VolumeFormatOptions& options,
                  const VolumeToolCallback& callback) {
  const std::string& fs = options.fileSystem;
  const bool fat = fs == "FAT" || fs == "FAT32";
  if (!fat && fs != "NTFS" && fs != "exFAT" && fs != "UDF")
    return Unsupported(callback, "No tool on this system makes a " + fs + " file system");
  std::string node;
  if (!NodeOfVolumePath(volumePath, &node)) return Finish(callback, false, Event::kDeviceNotReady);
  // The format takes the volume away from whoever has it mounted, as a forced dismount does.
  if (!MountsOfDevice(node).empty() && !UnmountDevice(node)) return Finish(callback, false, Event::kVolumeInUse);
  uint64_t size = 0;
  uint32_t sectorSize = 512;
  Event probe = ProbeWritable(node, &size, &sectorSize);
  if (probe != Event::kDone) return Finish(callback, false, probe);
  if (options.clusterSize && options.clusterSize < sectorSize)
    return Finish(callback, false, Event::kClusterSizeTooSmall);

  BlockVolumeInfo volume;
  const uint64_t hidden = FindBlockVolume(node, &volume) ? volume.offset / sectorSize : 0;
  std::u16string labelText = options.label;
  if (fat)
    for (char16_t& c : labelText)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  const std::string label = Utf8(labelText);
  std::string program;
  std::vector<std::string> args;
  if (fat) {
    program = "mkfs.fat";
    args = {"-I", "-F", fs == "FAT" ? "16" : "32", "-h", std::to_string(hidden)};
    if (options.clusterSize) args.insert(args.end(), {"-s", std::to_string(options.clusterSize / sectorSize)});
    // mkfs.fat takes only labels of its DOS code page; the label is written afterwards instead.
    if (!options.quick) args.push_back("-c");
  } else if (fs == "NTFS") {
    program = "mkntfs";
    args = {"-F", "-p", std::to_string(hidden), "-H", "255", "-S", "63"};
    if (options.quick) args.push_back("-Q");
    if (options.clusterSize) args.insert(args.end(), {"-c", std::to_string(options.clusterSize)});
    if (!label.empty()) args.insert(args.end(), {"-L", label});
  } else if (fs == "exFAT") {
    program = "mkfs.exfat";
    if (options.clusterSize) args.insert(args.end(), {"-c", std::to_string(options.clusterSize)});
    if (!label.empty()) args.insert(args.end(), {"-L", label});
    if (!options.quick) args.push_back("-f");
  } else {
    program = "mkudffs";
    args = {"--utf8", "--media-type=hd", "--blocksize=" + std::to_string(sectorSize)};
    if (!label.empty()) args.push_back("--label=" + label);
  }
  args.push_back(node);
  std::string path = ToolPath(program);
  if (path.empty()) return Unsupported(callback, program + " is not installed");
  if (!fat) {
    // These tools read the label in the locale's encoding, which must be UTF-8 for any label beyond ASCII.
    args.insert(args.begin(), {"LC_ALL=C.UTF-8", path});
    path = "/usr/bin/env";
  }
  if (!callback(Event::kProgress, 0, "")) return false;
  bool stopped = false;
  std::string output;
  bool ok = RunTool(path, args, callback, &stopped, &output);
  if (stopped) return false;
  if (ok && fat && !labelText.empty() && !WriteFatLabel(node, labelText)) {
    if (!callback(Event::kOutput, 0, "Could not write the volume label")) return false;
    return Finish(callback, false, Event::kDone);
  }
  if (ok) {
    // What the tool wrote must be on the device before anyone reads it there.
    int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::ioctl(fd, BLKFLSBUF, 0);
      ::close(fd);
    }
    if (!callback(Event::kStructureDone, 0, "")) return false;
  } else {
    SetLastError(ERROR_GEN_FAILURE);
  }
  return Finish(callback, ok, ok ? Event::kDone : ClassifyFailure(output));
}

bool SetFatVolumeLabel(const std::u16string& volumePath, const std::u16string& label) {
  std::string node;
  if (!NodeOfVolumePath(volumePath, &node)) return false;
  // The driver of a mounted volume would not see the change, and could write over it.
  if (!MountsOfDevice(node).empty()) {
    SetLastError(ERROR_BUSY);
    return false;
  }
  return WriteFatLabel(node, label);
}

bool CheckVolume(const std::u16string& volumePath, const std::string& fileSystem, bool fix,
                 const VolumeToolCallback& callback) {
  std::string program;
  std::vector<std::string> args;
  if (fileSystem == "FAT" || fileSystem == "FAT32") {
    program = "fsck.fat";
    args = {fix ? "-a" : "-n"};
  } else if (fileSystem == "exFAT") {
    program = "fsck.exfat";
    args = {fix ? "-y" : "-n"};
  } else if (fileSystem == "NTFS") {
    program = "ntfsfix";
    if (!fix) args = {"-n"};
  } else if (fileSystem == "UDF" && !fix) {
    program = "udfinfo";
  } else {
    return Unsupported(callback, "No tool on this system checks a " + fileSystem + " file system");
  }
  std::string node;
  if (!NodeOfVolumePath(volumePath, &node)) return Finish(callback, false, Event::kDeviceNotReady);
  const std::string path = ToolPath(program);
  if (path.empty()) return Unsupported(callback, program + " is not installed");
  // A mounted volume is checked through a read-only view of it; only an unmounted one can be repaired.
  int view = -1;
  const auto mounts = MountsOfDevice(node);
  if (!mounts.empty()) {
    if (fix) return Finish(callback, false, Event::kVolumeInUse);
    SyncMounts(mounts);
    std::string viewNode;
    view = OpenReadOnlyView(node, &viewNode);
    if (view < 0) return Finish(callback, false, Event::kVolumeInUse);
    args.push_back(viewNode);
  } else {
    args.push_back(node);
  }
  bool stopped = !callback(Event::kProgress, 0, "");
  std::string output;
  bool ok = !stopped && RunTool(path, args, callback, &stopped, &output);
  if (view >= 0) ::close(view);
  if (stopped) return false;
  if (!ok) SetLastError(ERROR_DISK_CORRUPT);
  return Finish(callback, ok, Event::kDone);
}

bool EnableVolumeCompression(const std::u16string& volumePath) {
  std::string node;
  if (!NodeOfVolumePath(volumePath, &node)) {
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  // The attribute lives in the file system; its driver sets it on a mounted volume.
  std::string mountPoint;
  bool ours = false;
  auto mounts = MountsOfDevice(node);
  if (!mounts.empty()) {
    mountPoint = mounts.front().mountPoint;
  } else {
    std::string base = GetTempFolderHostPath();
    if (base.empty()) base = "/tmp";
    char name[] = "/zz-compress-XXXXXX";
    std::string pattern = base + name;
    if (!::mkdtemp(pattern.data())) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    mountPoint = pattern;
    if (!MountDevice(node, mountPoint)) {
      uint32_t error = GetLastError();
      ::rmdir(mountPoint.c_str());
      SetLastError(error);
      return false;
    }
    ours = true;
  }
  bool ok = false;
  if (MountsOfDevice(node).empty() || MountsOfDevice(node).front().fsType.find("fuse") == std::string::npos) {
    SetLastError(ERROR_NOT_SUPPORTED);  // only the NTFS driver keeps the attribute
  } else {
    uint8_t value[4] = {};
    ssize_t n = ::getxattr(mountPoint.c_str(), "system.ntfs_attrib_be", value, sizeof value);
    if (n == 4) {
      value[2] |= 0x08;  // FILE_ATTRIBUTE_COMPRESSED, 0x800, big-endian
      ok = ::setxattr(mountPoint.c_str(), "system.ntfs_attrib_be", value, sizeof value, 0) == 0;
    }
    if (!ok) SetLastErrorFromErrno(errno);
  }
  if (ours) {
    uint32_t error = GetLastError();
    UnmountDevice(node);
    ::rmdir(mountPoint.c_str());
    SetLastError(error);
  }
  return ok;
}

}  // namespace platform
