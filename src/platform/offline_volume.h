#pragma once
// A volume taken from its file-system driver so that a library can read or write the device itself
// (an image library's NTFS mode), and given back afterwards at the same folder and drive letter.
#include <memory>
#include <string>

namespace platform {

class OfflineVolume {
 public:
  // Takes the volume of a drive path ("X:", "X:\") or volume path ("\\.\X:", "\\?\Volume{...}",
  // "\\?\GLOBALROOT" + device name) away from its driver. Null, with the last error set, when the
  // path names no volume (ERROR_INVALID_DRIVE) or the volume stays in use (ERROR_ACCESS_DENIED).
  static std::unique_ptr<OfflineVolume> Take(const std::u16string& volumePath);
  // Brings the volume back unless that was done.
  ~OfflineVolume();
  OfflineVolume(const OfflineVolume&) = delete;
  OfflineVolume& operator=(const OfflineVolume&) = delete;

  // The device as an image library opens it.
  const std::string& device() const { return device_; }
  // Mounts the volume again where it was, with its letter. True at once when it had no mount;
  // false (the letter is then free) when its file system cannot be mounted.
  bool BringOnline();

 private:
  OfflineVolume() = default;
  std::string device_;
  std::string folder_;  // where it was mounted; empty when it was not
  char16_t letter_ = 0;
  bool online_ = false;
};

}  // namespace platform
