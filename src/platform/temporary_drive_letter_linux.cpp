/*
 * Lends a drive letter to a volume by resolving the device name to a host device node and binding
 * the letter to a folder where that node is mounted. An existing mount is reused if there is one;
 * otherwise the device is mounted under the program's state folder. A process-wide map, guarded by
 * one mutex, records each letter lent here and whether this code mounted it, so that removal
 * unmounts only what the definition itself mounted.
 */
#include "platform/temporary_drive_letter.h"

#include <map>
#include <mutex>

#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "platform/windows_errors.h"

namespace platform {

namespace {

struct Definition {
  std::string node;
  bool mounted = false;  // mounted by the definition
};

std::mutex g_mutex;
std::map<char16_t, Definition> g_defined;

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

}  // namespace

bool DefineTemporaryDriveLetter(char16_t letter, const std::u16string& deviceName) {
  letter = Upper(letter);
  if (letter < u'A' || letter > u'Z') {
    SetLastError(ERROR_INVALID_DRIVE);
    return false;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // A letter counts as taken if the mount table already maps it or this map already holds it.
  if (!MountPointOfLetter(letter).empty() || g_defined.count(letter)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  Definition d;
  if (deviceName.empty() || !ResolveDrivePath(u"\\\\?\\GLOBALROOT" + deviceName, &d.node)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::string folder;
  const auto mounts = MountsOfDevice(d.node);
  if (!mounts.empty()) {
    folder = mounts.front().mountPoint;
  } else {
    // Below the private state folder: nobody else can put anything where the volume appears.
    if (!MakeStateSubfolder(std::string("volumes/temporary-") + static_cast<char>(letter), &folder)) return false;
    if (!MountDevice(d.node, folder)) return false;
    d.mounted = true;
  }
  AssignDriveLetter(letter, folder);
  g_defined[letter] = d;
  return true;
}

bool RemoveTemporaryDriveLetter(char16_t letter) {
  letter = Upper(letter);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_defined.find(letter);
  if (it == g_defined.end()) {
    SetLastError(ERROR_INVALID_DRIVE);
    return false;
  }
  // Copied before the erase so the node and mount flag survive it. The letter is forgotten even
  // when unmounting then fails.
  const Definition d = it->second;
  g_defined.erase(it);
  ReleaseDriveLetter(letter);
  return !d.mounted || UnmountDevice(d.node);
}

}  // namespace platform
