#pragma once
// The volume namespace: drive letters and the host folders where their volumes are mounted.
//
// Program paths keep the Windows form ("X:\dir\file"); they become host paths only here, at the
// file-system boundary. By default C: is the host's root folder, so every host path has a program
// path; the disk layer adds the letters of the volumes it mounts.
#include <cstdint>
#include <string>

namespace platform {

class VolumeNamespace {
 public:
  // Maps letter A-Z (either case) to a host folder; an empty folder removes the letter.
  // false (ERROR_INVALID_DRIVE) for anything but a letter.
  static bool SetMountPoint(char16_t letter, const std::string& hostFolder);
  // Host folder of the letter, empty when the letter is not mapped.
  static std::string GetMountPoint(char16_t letter);
  // Bit n set when letter 'A' + n is mapped.
  static uint32_t GetLetterMask();
  // Back to the default table (only C: mapped, to the host's root folder).
  static void Reset();

  // Host path of a program path. Accepts "X:\...", "X:/...", "X:", "\\?\X:\...", "\..." (on C:)
  // and relative paths (left relative to the current folder). "." parts are dropped and ".." never
  // climbs above the volume's root. Fails with ERROR_INVALID_DRIVE for an unmapped letter,
  // ERROR_INVALID_NAME for characters Windows forbids in names, ERROR_BAD_NETPATH for network paths.
  static bool ToHostPath(const char16_t* programPath, std::string* hostPath);
  // As ToHostPath, in two parts: the host folder of the path's volume (empty for a relative path)
  // and the path below it ("" for the volume's root). Files on a volume are looked up beneath its
  // folder, so that nothing on the volume leads out of it.
  static bool ToVolumeAndPath(const char16_t* programPath, std::string* volumeFolder, std::string* pathBelow);
  // Program path of a host path (made absolute first): the letter whose folder holds it most
  // closely. false (ERROR_PATH_NOT_FOUND) when no letter's folder holds it.
  static bool FromHostPath(const std::string& hostPath, std::u16string* programPath);
};

}  // namespace platform
