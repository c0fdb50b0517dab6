#pragma once
// Disk images for the drive tests: loop devices over image files, mounts, and the tables that
// sfdisk and sgdisk report, parsed into plain records.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/fuse_watch.h"

class Disk;
class Partition;

namespace testsupport {

// A loop device over an image file (optionally at an offset, with a size limit and a sector size),
// detached when destroyed. ok() is false when losetup failed.
class LoopDevice {
 public:
  LoopDevice(const std::string& image, uint64_t offset = 0, uint64_t sizeLimit = 0, uint32_t sectorSize = 0);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }  // "/dev/loopN"
  std::string name() const;                              // "loopN"

 private:
  std::string device_;
  std::string image_;    // set for a whole-disk device (offset 0)
  std::string backing_;  // the image as sysfs names it, and the offset: the device is ours while both match
  uint64_t offset_ = 0;
};

// Seconds a test's mount may take to answer, the test's work on it, and its unmount.
struct MountBounds {
  int mount = 120;
  int work = 300;
  int unmount = 120;
};

// A mount made for a test, unmounted (lazily if need be) when destroyed. Mounting, the work while
// it lives and unmounting are each bounded: a driver that stops answering fails the test (see
// FuseWatch). `mounted` runs right after the mount command, for a test that stops the driver there.
class MountGuard {
 public:
  MountGuard(const std::string& commandLine, const std::string& mountPoint, MountBounds bounds = {},
             const std::function<void()>& mounted = nullptr);
  ~MountGuard();
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;
  bool ok() const { return ok_; }
  const std::string& output() const { return output_; }
  std::string failure() const { return watch_.failure(); }

 private:
  std::string mountPoint_;
  MountBounds bounds_;
  FuseWatch watch_;
  bool ok_ = false;
  std::string output_;
};

// One partition as "sfdisk -d" dumps it (sizes in sectors).
struct DumpedPartition {
  std::string node;
  uint64_t start = 0;
  uint64_t size = 0;
  std::string type;  // "c", "7" or a GPT type GUID
  std::string uuid;
  std::string name;
  bool bootable = false;
};

struct DumpedTable {
  std::string label;  // "dos" or "gpt"
  std::string labelId;
  uint32_t sectorSize = 512;
  std::vector<DumpedPartition> partitions;
};

// Runs "sfdisk -d" on an image or device; false when it fails.
bool DumpTable(const std::string& path, DumpedTable* out);

// Creates a sparse file of the given size.
bool MakeSparseFile(const std::string& path, uint64_t size);

// The findings of "fsck.fat -n" in its output, one a line, less the one Debian 12's fsck.fat makes
// about every label with a byte from 0x80 up (it reads them as negative), the labels Windows writes
// included. Empty for a clean volume.
std::string FatCheckFindings(const std::string& output);

// The disk's partition with this number, or null.
Partition* PartitionNumbered(Disk* disk, uint32_t n);
// Rebuilds the disk list and flags partition `n` of the loop disk at `wholeDevice` as the only one
// holding the running system; that disk, or null.
Disk* RebuildWithSystemPartition(const std::string& wholeDevice, uint32_t n);

// Every file and folder below an ntfs-3g mount, one line each: its path, its NTFS attributes (as
// ntfs-3g reads them from the volume) and a file's SHA-256, but for the paths in `undigested` (a
// store compared decoded); sorted. The volume's own folders ("System Volume Information",
// "$RECYCLE.BIN") are left out.
std::string NtfsFilesWithAttributes(const std::string& mount, const std::vector<std::string>& undigested = {});
// Sets the NTFS attributes of a file on an ntfs-3g mount; false when ntfs-3g refuses them.
bool SetNtfsAttributes(const std::string& path, uint32_t attributes);

}  // namespace testsupport
