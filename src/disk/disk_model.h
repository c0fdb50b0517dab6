#pragma once
// The program's picture of the computer's storage: the process-wide list of physical disks, each
// disk with its identity, geometry, drive layout and volumes, and the boot-media target record of the
// disks that qualify. Disk and Partition pointers stay valid until the next DiskList::Rebuild; code
// that keeps one while the list may be rebuilt holds an OperationCounter token.
#include <cstdint>
#include <string>

#include "base/wide_string.h"
#include "disk/disk_kinds.h"
#include "formats/partition_table.h"
#include "platform/drive_device.h"

class Disk;
class DeviceEntry;
struct DeviceProps;

using DriveHandle = platform::DriveHandle;

class Partition {
 public:
  // Fills the partition of the volume with this volume name ("\\?\Volume{...}", no trailing "\").
  Partition(const char16_t* volumeName, uint32_t partitionNumber, Disk* disk);
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;

  WideString GetDrivePath() const { return drivePath; }
  WideString GetDevicePath() const { return devicePath; }
  // drivePath (without a trailing "\") followed by `relative` (which begins with "\"); without a
  // letter the volume name of the partition followed by it, or `relative` alone.
  WideString MakePath(const char16_t* relative) const;
  // What tells this partition from any other across rebuilds of the list: its disk's identity, its
  // number and where the disk's layout puts it; not its letter, which another volume may take.
  // Empty when its disk has none.
  std::u16string Identity() const;

  int32_t isSystem = 0;   // holds the running system
  WideString drivePath;   // "C:", empty without a letter
  WideString label;       // empty without a letter
  WideString devicePath;  // device name of the volume
  WideString fileSystem;  // "NTFS", "FAT32", ...; empty without a letter
  uint32_t partitionNumber = 0;
  uint64_t totalBytes = 0;  // 0 without a letter
  uint64_t freeBytes = 0;   // 0 without a letter
  Disk* disk = nullptr;
};

class Disk {
 public:
  // Opens "\\.\PhysicalDrive<number>" and queries its properties; a disk that cannot be opened keeps
  // empty properties and an empty layout.
  explicit Disk(uint32_t number);
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // Fills vendor, product, serial, removableMedia, busType, size, over1TiB, deviceName and layout from
  // the open disk, and logs the layout.
  void QueryProperties(DriveHandle handle);

  // Whether an open drive or volume lies on the very device this record was made from: the disk that
  // holds it has the same device name, size, model and serial number. Numbers follow device names,
  // so a medium replaced under the same name, or another disk that took the number, does not match.
  bool IsSameDevice(DriveHandle handle) const;
  // What tells this disk from any other across rebuilds of the list, where numbers and places move:
  // the same properties IsSameDevice compares. Empty for a disk that could not be read.
  std::u16string Identity() const;

  // Reads geometry and layout into the disk (partition style, counts, offsets and sizes, markers).
  // True when the disk holds a data partition of a known kind. `fileSystemName` (nameSize units)
  // receives the file-system name of the volume at offset 0, or stays empty.
  bool GetPartitionData(char16_t* fileSystemName, int nameSize);

  // Volume name of the boot partition (EFI system partition on GPT, the active entry on MBR), as a
  // malloc'd copy the caller frees, and its Partition when the list has it; null when none.
  char16_t* FindBootPartition(Partition** partition);

  // Makes `device` when the medium is present, at least 8 MiB, and the disk passes the admission test.
  DeviceEntry* AttachDeviceEntry(DriveHandle handle, const DeviceProps& props, const char16_t* friendlyName,
                                 const char16_t* instanceId);

  uint8_t removableMedia = 0;
  uint32_t number = 0;
  uint64_t size = 0;
  int32_t busType = 0;
  WideString vendor;
  WideString product;
  WideString serial;
  WideString deviceName;          // the system's name of the device when the record was made
  PtrArray partitions;            // of Partition; ~Disk deletes them
  DeviceEntry* device = nullptr;  // owned; null unless the disk is a boot-media target
  uint64_t diskSize = 0;
  uint32_t mediaType = 0;
  uint32_t sectorsPerTrack = 0;
  uint32_t sectorSize = 0;
  uint32_t firstDataSector = 0;
  int32_t partitionStyle = 0;
  int32_t partitionCount = 0;
  uint8_t hasUefiMarker = 0;
  uint8_t hasProtectiveMbr = 0;
  uint64_t partitionOffset[16] = {};
  uint64_t partitionSize[16] = {};
  uint8_t over1TiB = 0;
  uint32_t fileSystemKind = 0;
  uint64_t mainPartitionOffset = 0;
  formats::DriveLayout layout;  // the drive layout as the system gives it
};

// Every disk of the machine, in enumeration order, owning its disks.
class DiskList {
 public:
  // The process-wide list, built on first use.
  static DiskList* Instance();
  // Destroys the current list with its disks and builds a new one.
  static void Rebuild();
  // Destroys the list (program exit).
  static void Destroy();

  int GetCount() const { return disks.GetCount(); }
  Disk* GetDisk(int index) const { return static_cast<Disk*>(disks.Get(index)); }
  Disk* FindDisk(uint32_t number) const;

  using PartitionCallback = void (*)(Partition* partition, void* user);
  // Calls back for every partition of every disk that is neither a target nor removable; returns
  // the number of disks.
  int ForEachInternalPartition(PartitionCallback callback, void* user) const;
  // First disk with a partition of the running system, and that partition's index.
  Disk* FindSystemDisk(int* index) const;
  // Letter of the non-system internal partition with the most free bytes; C when none beats 0.
  char16_t GetDriveWithMostFreeSpace() const;
  // Letter of a partition, other than `exclude`, with more free bytes than the file's size (the
  // last disk that has one wins); 0 when none.
  char16_t FindOtherDriveWithSpaceFor(const char16_t* filePath, const Partition* exclude) const;
  char16_t FindOtherDriveWithSpace(uint64_t size, const Partition* exclude) const;
  // Partition of the volume that holds an existing file; null when none.
  Partition* FindPartitionOfFile(const char16_t* filePath) const;
  // Partition whose volume is the device (as the mount table names it); null when none.
  Partition* FindPartitionOfDevice(const std::string& device) const;

  // What a volume says of a path. These ask the volume and never the list, so they may run on a
  // thread of their own while the list is rebuilt (one that does not answer waits there).
  struct FileOnVolume {
    bool isFile = false;  // an existing file
    std::string device;   // of the volume that holds it, empty when unknown
    bool sized = false;
    uint64_t size = 0;
  };
  static FileOnVolume AskFileOnVolume(const char16_t* filePath);
  // The device of the volume that holds a file or folder (existing or not); empty when none.
  static std::string AskDeviceOfPath(const char16_t* path);
  // Partition of the volume that holds a file or folder (existing or not), and where in `path` the
  // volume-relative part begins (null for a volume's root). Nothing is created on the volume.
  Partition* FindPartitionOfPath(const char16_t* path, const char16_t** rest) const;

  // Deletes every disk (with its partitions and target record) and empties the list.
  void DeleteDisks();

  PtrArray disks;  // of Disk; DeleteDisks deletes them

 private:
  DiskList();
  ~DiskList();
  // Builds a list, logging its disks when they changed since the last build.
  static DiskList* Build();
};
