#pragma once
// The names the program gives drives and volumes, and the device nodes behind them:
//   "\\.\PhysicalDriveN"          disk N
//   "\\.\X:"                      the volume with drive letter X
//   "\\?\Volume{GUID}"            a volume by its volume name (a trailing "\" allowed)
//   "\\?\GLOBALROOT" + device     a device by its device name (the device node's path)
// A volume's device name is its node's path; its volume name is derived from that name and stays the
// same while the node exists. Drive letters live in the volume namespace (volume_namespace.h): a
// mounted volume without a letter gets the first free one from D on when it is first seen (the root
// file system keeps C), and loses it when it is unmounted. The ESP (by partition type), /boot and what
// lies below it, read-only and squashfs mounts, and whole loop devices mounted by others get none;
// what is mounted below the program's state folder always does.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Device node behind a drive or volume path, false when nothing answers to it.
bool ResolveDrivePath(const std::u16string& path, std::string* hostNode);

// Device name of a DOS device name ("PhysicalDrive3", "C:", "Volume{...}", "Harddisk1Partition2").
bool QueryDosDevice(const std::u16string& name, std::u16string* deviceName);

struct VolumeName {
  std::u16string volumeName;  // "\\?\Volume{GUID}\"
  std::string devicePath;     // the node
  uint32_t diskNumber = 0;
  uint32_t partitionNumber = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};
// Every volume of every disk, in disk order.
std::vector<VolumeName> ListVolumeNames();

enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6
};

struct DriveLetter {
  char16_t letter = 0;
  std::string mountPoint;  // host folder
  std::string devicePath;  // node of the volume mounted there (empty for other file systems)
  DriveType type = DriveType::Fixed;
};
// Letters in use, from A to Z.
std::vector<DriveLetter> ListDriveLetters();
// Host folder of a letter's root, empty when the letter is unused.
std::string MountPointOfLetter(char16_t letter);
// Records that a volume is mounted at a letter (the mount itself is done by the caller).
void AssignDriveLetter(char16_t letter, const std::string& mountPoint);
void ReleaseDriveLetter(char16_t letter);
// Back to the namespace's first table (tests).
void ResetDriveLetters();

}  // namespace platform
