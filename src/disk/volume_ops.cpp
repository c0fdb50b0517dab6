#include "disk/volume_ops.h"

#include <cstdlib>
#include <string>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "disk/disk_model.h"
#include "disk/disk_status.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"

bool WriteFileWithRetry(platform::DriveHandle handle, const void* data, uint32_t count, uint32_t* written, Disk* disk) {
  (void)disk;
  uint32_t done = 0;
  if (written) *written = 0;
  uint64_t position = 0;
  const bool havePosition = platform::SetDrivePointer(handle, 0, platform::SeekOrigin::Current, &position);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1 &&
        !platform::SetDrivePointer(handle, static_cast<int64_t>(position), platform::SeekOrigin::Begin, nullptr))
      break;
    bool ok = platform::WriteDrive(handle, data, count, &done);
    if (written) *written = done;
    // Only the full count is a success: nothing written is no exception, whatever the disk's size.
    if (ok && done == count) return true;
    if (ok) platform::SetLastError(0);
    if (!havePosition || attempt == 3) break;
    uint32_t error = platform::GetLastError();
    DriveAccessSleep(5000);
    platform::SetLastError(error);
  }
  if ((platform::GetLastError() & 0xFFFF) == 0) platform::SetLastError(0xC003001D);
  return false;
}

bool WaitForLogicalDrive(uint32_t diskNumber, uint64_t offset) {
  const uint64_t deadline = DriveAccessNow() + 15000;
  do {
    char16_t* name = GetLogicalVolumeName(diskNumber, offset, false);
    bool ready = name && U16Of(name).compare(0, 14, u"\\\\?\\GLOBALROOT") != 0;
    std::free(name);
    if (ready) return true;
    DriveAccessSleep(100);
  } while (DriveAccessNow() < deadline);
  DebugLog("Timeout while waiting for logical drive\n");
  return false;
}

namespace {

// Where a letter's volume is mounted when this program mounts it: below the state folder, which must
// be private (whoever could change it could send the mount anywhere). Empty when it is not.
std::string MountFolderFor(char16_t letter) {
  std::string folder;
  if (!platform::MakeStateSubfolder(std::string("volumes/") + static_cast<char>(letter), &folder)) {
    DebugLog("The state folder is not private to this user, no volume is mounted there\n");
    return "";
  }
  return folder;
}

std::string NodeOfVolume(const char16_t* volumeName) {
  std::string node;
  return platform::ResolveDrivePath(U16Of(volumeName), &node) ? node : "";
}

}  // namespace

bool MountVolume(char16_t* mountPoint, const char16_t* volumeName, char16_t* pathNames) {
  if (pathNames) pathNames[0] = 0;
  if (!volumeName || !mountPoint || mountPoint[0] == u'?') return false;
  if (U16Of(volumeName).compare(0, 14, u"\\\\?\\GLOBALROOT") == 0) return false;
  const std::string node = NodeOfVolume(volumeName);
  if (node.empty()) return false;
  // Already reachable at a letter: report that one.
  for (const auto& d : platform::ListDriveLetters()) {
    if (d.devicePath != node) continue;
    if (pathNames) {
      pathNames[0] = d.letter;
      pathNames[1] = u':';
      pathNames[2] = u'\\';
      pathNames[3] = 0;
      pathNames[4] = 0;
    }
    if (d.letter != mountPoint[0]) mountPoint[0] = d.letter;
    return true;
  }
  const char16_t letter = mountPoint[0];
  std::string existing = platform::MountPointOfLetter(letter);
  if (!existing.empty()) {
    // The letter serves another volume.
    platform::SetLastError(ERROR_DIR_NOT_EMPTY);
    return false;
  }
  std::string folder = MountFolderFor(letter);
  if (folder.empty() || !platform::MountDevice(node, folder)) return false;
  platform::AssignDriveLetter(letter, folder);
  return true;
}

namespace {

// The device node and host folder of the volume at a letter; false when none is there.
bool VolumeAtLetter(char16_t letter, std::string* node, std::string* folder) {
  for (const auto& d : platform::ListDriveLetters())
    if (d.letter == letter) {
      *node = d.devicePath;
      *folder = d.mountPoint;
    }
  return !node->empty();
}

void LostWrites() {
  const uint32_t error = platform::GetLastError();
  DebugLog("Could not write the volume's data to the device: %s\n", ErrorText().c_str());
  // A more precise code a step stored before stays.
  if (!ErrorStatusIsNegative()) ErrorStatus = kStatusWriteFault;
  platform::SetLastError(error);
}

}  // namespace

bool FlushVolume(const char16_t* mountPoint) {
  std::string node, folder;
  if (!mountPoint || !VolumeAtLetter(mountPoint[0], &node, &folder)) return true;
  platform::DeviceWriteWatch watch(node);
  if (watch.Flush()) return true;
  LostWrites();
  return false;
}

bool RemountVolume(const char16_t* mountPoint) {
  const char16_t letter = mountPoint[0];
  std::string node, folder;
  if (!VolumeAtLetter(letter, &node, &folder)) return true;  // nothing was unmounted
  // The watch stays open over the unmount: what a user-space driver writes while it lets go of the
  // device is checked too.
  platform::DeviceWriteWatch watch(node);
  bool written = watch.Flush();
  if (!platform::UnmountDevice(node)) {
    if (!written) LostWrites();
    return written;
  }
  written = watch.Flush() && written;
  if (!written) LostWrites();
  // No pause here: the unmount returns once a user-space driver has let go of the device.
  // Back at the same folder and letter, without a look at the letters in between: a volume
  // mounted meanwhile by someone else must not get the letter while it is free.
  if (!platform::MountDevice(node, folder)) {
    platform::ReleaseDriveLetter(letter);
    ErrorStatus = 0xE0031209;
    return false;
  }
  platform::AssignDriveLetter(letter, folder);
  return written;
}

bool VdsDeletePartitions(Disk* disk) {
  platform::BlockDiskInfo info;
  if (!platform::FindBlockDisk(disk->number, &info)) return false;
  WideString name;
  name.Format(u"\\\\?\\PhysicalDrive%u", disk->number);
  const std::string nameUtf8 = Utf8Of(name);
  platform::DriveHandle h = platform::OpenDrive(info.devicePath, true, true);
  formats::DriveLayout layout;
  if (!platform::IsValidDrive(h) || !platform::GetDriveLayout(h, &layout) ||
      layout.style == formats::LayoutStyle::Raw) {
    DebugLog("No partition to delete on disk '%s'\n", nameUtf8.c_str());
    platform::CloseDrive(h);
    return true;
  }
  DebugLog("Deleting ALL partition(s) from disk '%s'\n", nameUtf8.c_str());
  layout.entries.clear();
  if (!platform::SetDriveLayout(h, layout) || !platform::UpdateDriveProperties(h)) {
    ErrorStatus = StatusFromWindowsError(platform::GetLastError());
    platform::SetLastError(ErrorStatus);
    DebugLog("Could not delete partitions: %s\n", ErrorText().c_str());
  }
  platform::CloseDrive(h);
  return true;
}

bool VdsRefreshLayout(Disk* disk) {
  (void)disk;
  // Letters of volumes that went away are dropped, new volumes found.
  platform::ListDriveLetters();
  platform::ListVolumeNames();
  return true;
}
