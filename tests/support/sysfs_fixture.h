#pragma once
// A device tree shaped like the kernel's, in a temporary folder: disks with their partitions, the USB
// device and interface above them, device nodes as image files, and a mount list. Install() points
// the platform layer at it; the destructor points it back at the system.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testsupport {

struct FixtureUsb {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string speed = "480";     // Mbit/s as the tree writes it
  std::string version = "2.00";  // bcdUSB
  std::string serial = "0001";
  std::string driver = "usb-storage";
  std::string port = "1-2";
};

struct FixtureDisk {
  std::string name;  // "sdb"
  uint64_t size = 0;
  bool removable = false;
  std::string vendor, model, rev = "1.00";
  std::optional<FixtureUsb> usb;
  // With a label: one partition (name + "1") holding a FAT file system with that label.
  std::optional<std::string> label;
  bool mounted = true;              // the partition is in the mount list
  bool mountedAtRoot = false;       // ... as the root file system
  bool ntfs = false;                // NTFS instead of FAT (labels longer than 11 characters)
  std::vector<int> morePartitions;  // further partition numbers, without a file system, 1 MiB each
  // Where the labelled partition is mounted instead (a host path such as "/boot/efi"), and how.
  std::string mountPoint;
  std::string mountOptions = "rw,relatime";
  std::string fsType;  // in the mount list; empty: what the partition holds
  uint64_t partitionSize = 33ull << 20;
  // A partition table on the disk node with the labelled partition in it: "gpt" with a type GUID,
  // "dos" with a type byte in hex (as sfdisk takes them).
  std::string table, partitionType;
};

class SysfsFixture {
 public:
  explicit SysfsFixture(const TempDir& dir);
  ~SysfsFixture();
  SysfsFixture(const SysfsFixture&) = delete;
  SysfsFixture& operator=(const SysfsFixture&) = delete;

  // False when a file could not be made (mkfs.fat missing, ...).
  bool Add(const FixtureDisk& disk);
  // Takes a disk away as unplugging it would: it leaves the tree, its partitions the mount list.
  void Remove(const std::string& name);
  // A loop device "loop<number>" over `backingFile` (no node); idle when the file is empty.
  void AddLoop(int number, const std::string& backingFile, uint64_t size);
  void Install();
  std::string devRoot() const { return root_ + "/dev"; }

 private:
  std::string root_;
  std::string mountinfo_;
  int mountId_ = 100;
};

}  // namespace testsupport
