/*
 * Turns this process's volume naming into compact JSON and restores it from such text. Capture
 * writes three objects (letters A to Z that have a mount folder, disk numbers by name, mount
 * sources by folder) and the sysfs and dev roots as strings. Apply checks the letters, the disks
 * and both roots before changing anything, then replaces the letter table, the roots, the disk
 * numbers and the mount sources in that order.
 */
#include "platform/naming_snapshot.h"

#include <jansson.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/block_devices.h"
#include "platform/mount_table.h"
#include "platform/volume_namespace.h"

namespace platform {

namespace {
// Lets a unique_ptr own a jansson reference and drop it with json_decref.
struct JsonDeleter {
  void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;
}  // namespace

std::string CaptureNamingSnapshot() {
  JsonPtr root(json_object());
  json_t* letters = json_object();
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string folder = VolumeNamespace::GetMountPoint(static_cast<char16_t>(c));
    // Letters without a mount folder are left out, so Apply leaves them cleared.
    if (!folder.empty()) json_object_set_new(letters, std::string(1, c).c_str(), json_string(folder.c_str()));
  }
  json_object_set_new(root.get(), "letters", letters);
  json_object_set_new(root.get(), "sysfs", json_string(SysfsRoot().c_str()));
  json_object_set_new(root.get(), "dev", json_string(DevRoot().c_str()));
  json_t* disks = json_object();
  for (const auto& [name, number] : GetDiskNumbers()) json_object_set_new(disks, name.c_str(), json_integer(number));
  json_object_set_new(root.get(), "disks", disks);
  json_t* sources = json_object();
  for (const auto& [folder, device] : GetMountSources())
    json_object_set_new(sources, folder.c_str(), json_string(device.c_str()));
  json_object_set_new(root.get(), "mountSources", sources);
  // A null result gives an empty snapshot, which Apply rejects because it does not parse.
  char* text = json_dumps(root.get(), JSON_COMPACT);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

bool ApplyNamingSnapshot(const std::string& snapshot) {
  JsonPtr root(json_loads(snapshot.c_str(), 0, nullptr));
  json_t* letters = root ? json_object_get(root.get(), "letters") : nullptr;
  json_t* disks = root ? json_object_get(root.get(), "disks") : nullptr;
  const char* sysfs = root ? json_string_value(json_object_get(root.get(), "sysfs")) : nullptr;
  const char* dev = root ? json_string_value(json_object_get(root.get(), "dev")) : nullptr;
  // A rejected snapshot returns here or in the loops below, before any naming changes.
  if (!json_is_object(letters) || !json_is_object(disks) || !sysfs || !dev) return false;

  std::vector<std::pair<char16_t, std::string>> table;
  const char* key;
  json_t* value;
  json_object_foreach(letters, key, value) {
    const char* folder = json_string_value(value);
    // Each key must be a single letter from A to Z with a non-empty folder; a key such as "AB" or
    // "a" rejects the whole snapshot.
    if (!folder || !*folder || !key[0] || key[1] || key[0] < 'A' || key[0] > 'Z') return false;
    table.emplace_back(static_cast<char16_t>(key[0]), folder);
  }
  std::vector<std::pair<std::string, uint32_t>> numbers;
  json_object_foreach(disks, key, value) {
    // Disk numbers must be integers from 0 to 63; a value of 64 or -1 rejects the snapshot.
    if (!json_is_integer(value) || json_integer_value(value) < 0 || json_integer_value(value) >= 64) return false;
    numbers.emplace_back(key, static_cast<uint32_t>(json_integer_value(value)));
  }

  // Every letter is cleared first, so letters missing from the snapshot keep no mount point.
  for (char16_t c = u'A'; c <= u'Z'; ++c) VolumeNamespace::SetMountPoint(c, "");
  for (const auto& [letter, folder] : table) VolumeNamespace::SetMountPoint(letter, folder);
  SetDeviceTreeRoots(sysfs, dev);
  SetDiskNumbers(numbers);
  // A snapshot without the table leaves none.
  std::vector<std::pair<std::string, std::string>> mountSources;
  json_t* sources = json_object_get(root.get(), "mountSources");
  if (json_is_object(sources)) {
    json_object_foreach(sources, key, value) {
      // Entries whose value is not a string are skipped rather than rejected, since the rest of
      // the naming is already applied.
      if (json_string_value(value)) mountSources.emplace_back(key, json_string_value(value));
    }
  }
  SetMountSources(mountSources);
  return true;
}

bool LoadNamingSnapshot() {
  const char* text = std::getenv(kNamingVariable);
  return text && ApplyNamingSnapshot(text);
}

}  // namespace platform
