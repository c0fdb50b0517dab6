#pragma once
// Mounted file systems: which volume is mounted where, mounting and unmounting, and the free space.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string source;      // e.g. "/dev/sdb1"
  std::string mountPoint;  // host folder
  std::string fsType;      // host name of the file system, e.g. "vfat", "fuseblk"
  bool readOnly = false;   // mounted read-only, or the file system itself is
};

// The table is read from the running process's mount list unless a test points elsewhere.
void SetMountTablePath(const std::string& path);
void ResetMountTablePath();

std::vector<MountEntry> ReadMountTable();
// Mounts of one device node, in table order.
std::vector<MountEntry> MountsOfDevice(const std::string& devicePath);

// Unmounts every mount of the device node, the last mounted first. False, with the last error set,
// when one stays mounted (ERROR_ACCESS_DENIED while in use).
bool UnmountDevice(const std::string& devicePath);

// Unmounts every volume MountDevice mounted that is still mounted, the last mounted first, letting
// their user-space drivers write out and end. One that stays busy is detached. False when one had to be.
bool UnmountProgramMounts();

// Mounts the volume's file system at a host folder (created when missing), read-write; a kernel mount
// honours no set-user-id bits or device nodes and runs no programs from the volume. False with
// the last error set when it fails (ERROR_UNRECOGNIZED_VOLUME when no file system is found,
// ERROR_DIR_NOT_EMPTY when something else is mounted there).
bool MountDevice(const std::string& devicePath, const std::string& mountPoint);

// Watches what is written to a device through its mounted file systems and their drivers, from the
// watch's start on. A write the device refused is kept for Flush even when someone else (a user-space
// driver) met it first.
class DeviceWriteWatch {
 public:
  explicit DeviceWriteWatch(const std::string& devicePath);
  ~DeviceWriteWatch();
  DeviceWriteWatch(const DeviceWriteWatch&) = delete;
  DeviceWriteWatch& operator=(const DeviceWriteWatch&) = delete;
  // Pushes what the device's mounted file systems hold, and the device's own cache, out to the
  // device. False, with the last error set, when some data written since the watch began was lost.
  bool Flush();

 private:
  std::string device_;
  int fd_ = -1;
  uint32_t openError_ = 0;
};

// The devices behind this process's user-space mounts whose mount list entry names none (mount
// point, device node); a stand-in tool started by the program gets the same table with its naming.
std::vector<std::pair<std::string, std::string>> GetMountSources();
void SetMountSources(const std::vector<std::pair<std::string, std::string>>& sources);

// Size and free bytes of the file system mounted at a host folder. A file system that does not
// answer within 5 s (a stopped user-space driver) fails with ERROR_NOT_READY, and is not asked again
// while that question is unanswered.
bool GetFreeSpace(const std::string& mountPoint, uint64_t* totalBytes, uint64_t* freeBytes);

}  // namespace platform

namespace platform {
// Device node and mount point of the file system that holds a host path (which need not exist: the
// nearest existing folder above it decides). False when no device-backed file system holds it.
bool DeviceOfHostPath(const std::string& hostPath, std::string* devicePath, std::string* mountPoint);
}  // namespace platform
