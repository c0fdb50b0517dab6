/*
 * Takes a volume off its mount so that a library can use the raw device, and mounts it back
 * afterwards. Take turns the path into a device with ResolveDrivePath, records the drive letter
 * and folder from ListDriveLetters (or the first entry of MountsOfDevice), then unmounts the
 * device. BringOnline mounts it at that folder again and gives the letter back; the destructor
 * calls it.
 */
#include "platform/offline_volume.h"

#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"

namespace platform {

namespace {

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

}  // namespace

std::unique_ptr<OfflineVolume> OfflineVolume::Take(const std::u16string& volumePath) {
  std::u16string path = volumePath;
  char16_t letter = 0;
  // A drive path becomes a device path, e.g. "c:\" becomes "\\.\C:", and its letter is the only
  // letter entry that can match below.
  if ((path.size() == 2 || (path.size() == 3 && path[2] == u'\\')) && path[1] == u':') {
    letter = Upper(path[0]);
    path = std::u16string(u"\\\\.\\") + letter + u":";
  }
  std::unique_ptr<OfflineVolume> volume(new OfflineVolume());
  if (!ResolveDrivePath(path, &volume->device_) || volume->device_.empty()) {
    SetLastError(ERROR_INVALID_DRIVE);
    return nullptr;
  }
  for (const auto& d : ListDriveLetters())
    if (d.devicePath == volume->device_ && (letter == 0 || d.letter == letter)) {
      volume->letter_ = d.letter;
      volume->folder_ = d.mountPoint;
      break;
    }
  const auto mounts = MountsOfDevice(volume->device_);
  if (volume->folder_.empty() && !mounts.empty()) volume->folder_ = mounts.front().mountPoint;
  if (!mounts.empty() && !UnmountDevice(volume->device_)) return nullptr;
  return volume;
}

OfflineVolume::~OfflineVolume() { BringOnline(); }

bool OfflineVolume::BringOnline() {
  // online_ is set on every path through here, so a later call, such as the one from the
  // destructor, returns at once.
  if (online_ || folder_.empty()) {
    online_ = true;
    return true;
  }
  online_ = true;
  // Back at the same folder and letter: another volume mounted meanwhile must not take the letter.
  if (!MountDevice(device_, folder_)) {
    // The mount's error is kept across ReleaseDriveLetter so the caller sees it.
    const uint32_t error = GetLastError();
    if (letter_) ReleaseDriveLetter(letter_);
    SetLastError(error);
    return false;
  }
  if (letter_) AssignDriveLetter(letter_, folder_);
  return true;
}

}  // namespace platform
