#pragma once
// The machine's disks and volumes as the device tree shows them: identity, size, sector size, the
// USB device above a disk, and which volume lies where on which disk. Disks get stable numbers below
// 64 (the N of "\\.\PhysicalDriveN"), real disks before loop devices. The tree is read below a root
// folder and device nodes below a device folder, both of which tests can point at fixtures.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The USB device a disk hangs off.
struct UsbParentInfo {
  bool found = false;
  uint32_t vid = 0;
  uint32_t pid = 0;
  uint32_t speed = 0;         // 1 low, 2 full, 3 high, 4 SuperSpeed, 5 SuperSpeedPlus; 0 unknown
  uint32_t speedUpgrade = 0;  // below SuperSpeed only: 2 could run at SuperSpeedPlus, 1 at SuperSpeed
  uint32_t port = 0;          // port number on its hub
  std::string instanceId;     // "USB\VID_vvvv&PID_pppp\serial"
  std::string driver;         // storage driver of the interface ("usb-storage", "uas", ...)
};

// Storage bus kinds, numbered as the storage stack numbers them.
enum StorageBusType : int32_t {
  kBusUnknown = 0,
  kBusScsi = 1,
  kBusAta = 3,
  kBusUsb = 7,
  kBusSata = 0x0B,
  kBusSd = 0x0C,
  kBusMmc = 0x0D,
  kBusVirtual = 0x0E,
  kBusFileBackedVirtual = 0x0F,
  kBusNvme = 0x11,
};

struct BlockDiskInfo {
  uint32_t number = 0;       // disk number, below 64
  std::string name;          // kernel name, e.g. "sdb"
  std::string devicePath;    // device node, e.g. "/dev/sdb"
  std::string enumerator;    // bus enumerator: "USBSTOR", "UASPSTOR", "RTSUER", "SCSI", "SD", ...
  std::string hardwareId;    // first hardware id, e.g. "USBSTOR\DiskSanDisk_Cruzer_Blade____1.00"
  std::string instanceId;    // device instance id
  std::string friendlyName;  // e.g. "SanDisk Cruzer Blade USB Device"; empty when unknown
  std::string vendor, product, revision, serial;
  int32_t busType = kBusUnknown;
  bool removableMedia = false;  // the medium can be taken out (card readers, sticks that say so)
  uint32_t removalPolicy = 1;   // 1 no removal expected, 2 orderly, 3 surprise removal
  uint64_t size = 0;            // bytes; 0 without a medium
  uint32_t logicalSectorSize = 512;
  uint32_t physicalSectorSize = 512;
  UsbParentInfo usb;
};

struct BlockVolumeInfo {
  std::string name;        // kernel name of the node that gives the volume, e.g. "sdb1"
  std::string devicePath;  // its device node
  uint32_t diskNumber = 0;
  uint32_t partitionNumber = 0;
  uint64_t offset = 0;  // bytes from the start of the disk
  uint64_t length = 0;
};

// Where the tree and the device nodes are read; "/sys" and "/dev" unless a test says otherwise.
void SetDeviceTreeRoots(const std::string& sysfsRoot, const std::string& devRoot);
void ResetDeviceTreeRoots();
std::string SysfsRoot();
std::string DevRoot();

// The disk numbers given so far below the current tree root, by kernel name; and the same table set
// in another process (a stand-in tool started by the program), so that it numbers disks alike.
std::vector<std::pair<std::string, uint32_t>> GetDiskNumbers();
void SetDiskNumbers(const std::vector<std::pair<std::string, uint32_t>>& numbers);

// While one lives on a thread, that thread's queries below answer from one reading of the tree, made
// on first use: building a list from many queries reads each device once. Nests.
class DeviceTreeSnapshot {
 public:
  DeviceTreeSnapshot();
  ~DeviceTreeSnapshot();
  DeviceTreeSnapshot(const DeviceTreeSnapshot&) = delete;
  DeviceTreeSnapshot& operator=(const DeviceTreeSnapshot&) = delete;
};

// Every disk present now. Loop devices that stand for a partition of another loop device (attached at
// that partition's offset of the same file) are listed as volumes of that disk, not as disks.
std::vector<BlockDiskInfo> EnumerateBlockDisks();
// Every volume of every disk: partitions, a partition's loop stand-in, or a whole disk that carries a
// file system without a table (partition number 1 at offset 0).
std::vector<BlockVolumeInfo> EnumerateBlockVolumes();

// The disk with this number, false when none.
bool FindBlockDisk(uint32_t number, BlockDiskInfo* out);
// The volume whose device node is this path, false when none.
bool FindBlockVolume(const std::string& devicePath, BlockVolumeInfo* out);
// Disk and partition number of a device node (a disk gives partition 0); false when unknown.
bool GetDeviceNumberOfPath(const std::string& devicePath, uint32_t* disk, uint32_t* partition);

// Kernel names of the devices stacked on this one (device mapper, RAID) as the tree lists them.
std::vector<std::string> StackedHolders(const std::string& name);

}  // namespace platform
