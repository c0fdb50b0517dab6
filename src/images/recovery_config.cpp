/*
 * Builds the config.json and addition.json texts of a recovery task with jansson, and runs the
 * user-folder backups that addition.json describes. BuildConfig gives both config texts a common
 * frame: disk records, the system partition, the action, and partition references made of disk
 * number, partition number and path within. The backup and restore builders add their own members,
 * and Serialise appends the compact text. The addition callbacks gather the backup folder and the
 * cached driver package path before BuildAdditionJson describes them.
 */
#include "images/recovery_config.h"

#include <mbedtls/base64.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/debug_log.h"
#include "disk/disk_model.h"
#include "disk/drive_layout_image.h"
#include "images/wim_image_ops.h"
#include "platform/files.h"
#include "platform/program_folders.h"
#include "platform/volume_namespace.h"

namespace {

// Releases a root built here; members added with SetMember belong to their parent and go with it.
struct JsonRelease {
  void operator()(json_t* json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonRelease>;

// A member whose value cannot be made (null from jansson) is left out.
void SetMember(json_t* object, const char* key, json_t* value) {
  // json_object_set_new takes over the value's reference, so callers never decref what they pass.
  if (value != nullptr) json_object_set_new(object, key, value);
}

json_t* DiskNumberText(uint32_t number) {
  char text[16];
  // Disk numbers go out as decimal text, e.g. disk 1 gives "1", while partition numbers go out as
  // JSON integers.
  std::snprintf(text, sizeof text, "%d", static_cast<int>(number));
  return json_string(text);
}

// UTF-8 text of a wide text; null when it cannot be converted or is not valid for JSON.
json_t* WideJson(const char16_t* text) {
  // jansson copies the text, so the converted buffer is freed right after.
  char* utf8 = WideToUtf8(text);
  if (utf8 == nullptr) return nullptr;
  json_t* value = json_string(utf8);
  std::free(utf8);
  return value;
}

// The user's text, or null for an empty one; left out when it cannot be converted.
json_t* TextOrNull(const WideString& text) { return text.IsEmpty() ? json_null() : WideJson(text); }

json_t* PartitionReference(const Partition* partition, const char16_t* pathWithin) {
  json_t* reference = json_object();
  if (reference == nullptr) return nullptr;
  // References name a volume by disk and partition number rather than by letter; "path" is added
  // only when a path within is given.
  SetMember(reference, "disk", DiskNumberText(partition->disk->number));
  SetMember(reference, "partition", json_integer(partition->partitionNumber));
  if (pathWithin != nullptr) SetMember(reference, "path", WideJson(pathWithin));
  return reference;
}

void AddDisk(json_t* map, const Disk* disk) {
  char key[16];
  std::snprintf(key, sizeof key, "%d", static_cast<int>(disk->number));
  // Keyed by disk number, so a disk added twice replaces its earlier record and appears once.
  SetMember(map, key, MakeDiskJson(disk));
}

// The partition that holds the path and the path within it (which begins with a backslash).
Partition* LocatePath(DiskList* list, const char16_t* path, const char16_t** within) {
  const char16_t* rest = nullptr;
  Partition* partition = list->FindPartitionOfPath(path, &rest);
  // A path the list cannot place, or one whose remainder does not begin with a backslash, yields
  // null.
  if (partition == nullptr || partition->disk == nullptr || rest == nullptr || rest[0] != u'\\') return nullptr;
  *within = rest;
  return partition;
}

bool Serialise(json_t* root, ByteVector* out) {
  char* text = json_dumps(root, JSON_COMPACT);
  if (text == nullptr) return false;
  const size_t length = std::strlen(text);
  // Appends without a terminating NUL and leaves the earlier contents of `out` in place.
  out->insert(out->end(), text, text + length);
  std::free(text);
  return true;
}

// The common frame of both config.json texts: disks, the system partition, the action, the
// partition the job works on (`own`: "src" of a backup, "dst" of a restore) and the image's.
JsonPtr BuildConfig(Partition* partition, const char16_t* imagePath, const char* action, const char* ownKey,
                    const char* imageKey) {
  if (partition == nullptr || partition->disk == nullptr) return nullptr;
  DiskList* list = DiskList::Instance();
  if (list == nullptr) return nullptr;
  int systemIndex = -1;
  Disk* systemDisk = list->FindSystemDisk(&systemIndex);
  if (systemDisk == nullptr || systemIndex < 0) return nullptr;
  auto* system = static_cast<Partition*>(systemDisk->partitions.Get(systemIndex));
  const char16_t* within = nullptr;
  // The image path must lie on a listed partition; otherwise the whole config is refused.
  Partition* imagePartition = LocatePath(list, imagePath, &within);
  if (imagePartition == nullptr) return nullptr;

  JsonPtr root(json_object());
  if (!root) return nullptr;
  json_t* disks = json_object();
  SetMember(root.get(), "disk", disks);
  // The three disks may coincide, e.g. source, image and system all on disk 0 give a single "0"
  // record.
  if (disks != nullptr) {
    AddDisk(disks, partition->disk);
    AddDisk(disks, imagePartition->disk);
    AddDisk(disks, systemDisk);
  }
  SetMember(root.get(), "system", PartitionReference(system, nullptr));
  SetMember(root.get(), "action", json_string(action));
  // The keys swap between the two jobs: a backup's source is "src" and its image "dst", while a
  // restore's target is "dst" and its image "src".
  SetMember(root.get(), ownKey, PartitionReference(partition, nullptr));
  SetMember(root.get(), imageKey, PartitionReference(imagePartition, within));
  return root;
}

}  // namespace

json_t* MakeDiskJson(const Disk* disk) {
  if (disk == nullptr) return nullptr;
  json_t* record = json_object();
  if (record == nullptr) return nullptr;
  uint8_t image[kDriveLayoutImageSize];
  MakeDriveLayoutImage(disk->layout, image);
  // 4096 layout bytes encode to 4 * ceil(4096 / 3) = 5464 Base64 characters. mbedtls also writes a
  // terminating NUL and fails on a shorter buffer, hence the extra byte.
  unsigned char text[5464 + 1];
  size_t length = 0;
  if (mbedtls_base64_encode(text, sizeof text, &length, image, sizeof image) == 0) {
    SetMember(record, "id", json_stringn(reinterpret_cast<const char*>(text), length));
  }
  char capacity[24];
  // The size goes out as decimal text rather than as a JSON integer.
  std::snprintf(capacity, sizeof capacity, "%llu", static_cast<unsigned long long>(disk->size));
  SetMember(record, "cap", json_string(capacity));
  return record;
}

json_t* MakeDiskJsonOfPartition(const Partition* partition) {
  return partition == nullptr ? nullptr : MakeDiskJson(partition->disk);
}

bool BuildBackupConfigJson(const BackupParams& request, ByteVector* out) {
  JsonPtr root = BuildConfig(request.sourcePartition, request.imagePath, "b", "src", "dst");
  if (!root) return false;
  SetMember(root.get(), "em", json_integer(request.em));
  SetMember(root.get(), "crate", json_integer(request.compressionRate));
  SetMember(root.get(), "ft", json_integer(request.fileType));
  SetMember(root.get(), "passwd", TextOrNull(request.password));
  SetMember(root.get(), "vol", TextOrNull(request.vol));
  return Serialise(root.get(), out);
}

bool BuildRestoreConfigJson(const RestoreParams& request, ByteVector* out) {
  JsonPtr root = BuildConfig(request.targetPartition, request.imagePath, "s", "dst", "src");
  if (!root) return false;
  SetMember(root.get(), "em", json_integer(request.em));
  SetMember(root.get(), "flags", json_integer(request.flags));
  return Serialise(root.get(), out);
}

bool ImageLiesOnPartition(const char16_t* imagePath, const Partition* partition) {
  // An empty path counts as not on the partition, so StartRestoreTask's refusal check lets it
  // pass.
  if (partition == nullptr || imagePath == nullptr || imagePath[0] == u'\0') return false;
  return ImageDeviceIsPartitions(DiskList::AskDeviceOfPath(imagePath), partition);
}

bool ImageDeviceIsPartitions(const std::string& imageDevice, const Partition* partition) {
  DiskList* list = DiskList::Instance();
  if (list == nullptr || partition == nullptr) return false;
  const Partition* found = list->FindPartitionOfDevice(imageDevice);
  if (found == nullptr) return false;
  if (found == partition) return true;
  // The same volume in another record of the list.
  return !found->devicePath.IsEmpty() && WideCompareNoCase(found->devicePath, partition->devicePath) == 0;
}

bool BuildAdditionJson(const char16_t* driverPath, const char16_t* backupDir, ByteVector* out) {
  DiskList* list = DiskList::Instance();
  JsonPtr root(json_object());
  if (!root || list == nullptr) return false;
  json_t* disks = nullptr;
  const struct {
    const char16_t* path;
    const char* key;
  } items[] = {{driverPath, "drvgen"}, {backupDir, "backup"}};
  for (const auto& item : items) {
    // Missing or empty paths are skipped, as are paths on no listed partition.
    if (item.path == nullptr || item.path[0] == u'\0') continue;
    const char16_t* within = nullptr;
    Partition* partition = LocatePath(list, item.path, &within);
    if (partition == nullptr) continue;
    // The "disk" object is made only once a path is found, so with neither found the text stays
    // {}.
    if (disks == nullptr) {
      disks = json_object();
      SetMember(root.get(), "disk", disks);
    }
    if (disks != nullptr) AddDisk(disks, partition->disk);
    SetMember(root.get(), item.key, PartitionReference(partition, within));
  }
  return Serialise(root.get(), out);
}

bool NoAdditionCallback(TQNPEWrapper*, uint32_t, ByteVector*, Environment*, CacheOps*, Progress*) { return true; }

bool RestoreAdditionCallback(TQNPEWrapper*, uint32_t flags, ByteVector* addition, Environment* environment,
                             CacheOps* cache, Progress* progress) {
  // A backup folder of an earlier task, or a driver package fetched for another job, is no part of
  // this one.
  WideString backupDir;
  if ((flags & kRestoreFolderBackups) != 0) {
    BackupUserFolders(flags, environment, progress);
    // BackupUserFolders stores its folder as BackupDir in the environment; it is read back here.
    const char16_t* value = environment != nullptr ? environment->GetValue(u"BackupDir") : nullptr;
    if (value != nullptr) backupDir = value;
  }
  WideString driverPath;
  // A package missing from the cache leaves driverPath empty, so BuildAdditionJson omits "drvgen".
  if ((flags & RESTORE_LOAD_DRIVER) != 0 && cache != nullptr) {
    const void* key = cache->GetKey(3);
    if (key == nullptr || !cache->Lookup(key, &driverPath)) {
      driverPath.Empty();
      DebugLog("Driver package not found: the recovery task goes on without it\n");
    }
  }
  return BuildAdditionJson(driverPath, backupDir, addition);
}

bool BackupUserFolders(uint32_t flags, Environment* environment, Progress* progress) {
  DiskList* list = DiskList::Instance();
  // Without a disk list nothing is backed up, yet the call still reports success.
  if (list == nullptr) return true;
  WideString folder;
  // Only the returned letter varies, e.g. E gives E:\KEXOBackup.
  folder.Format(u"%c:\\KEXOBackup", list->GetDriveWithMostFreeSpace());
  if (!platform::FolderExists(folder)) platform::CreateFolder(folder);
  // Stored before any capture runs, so RestoreAdditionCallback finds the folder even when no
  // capture succeeds.
  if (environment != nullptr) environment->SetValue(u"BackupDir", folder);

  int systemIndex = -1;
  Disk* systemDisk = list->FindSystemDisk(&systemIndex);
  const Partition* system = systemDisk != nullptr && systemIndex >= 0
                                ? static_cast<Partition*>(systemDisk->partitions.Get(systemIndex))
                                : nullptr;
  const struct {
    uint32_t flag;
    platform::UserFolder folder;
    const char16_t* file;
    uint32_t textId;
  } items[] = {
      {RESTORE_BACKUP_DESKTOP, platform::UserFolder::Desktop, u"\\Desktop.wim", 121},
      {RESTORE_BACKUP_DOCUMENTS, platform::UserFolder::Documents, u"\\MyDocument.wim", 122},
      {RESTORE_BACKUP_FAVORITES, platform::UserFolder::Favorites, u"\\Favorites.wim", 123},
  };
  // Each flag set in `flags` selects one folder, and its capture writes its own WIM into the
  // backup folder.
  for (const auto& item : items) {
    if ((flags & item.flag) == 0) continue;
    const std::string host = platform::GetUserFolderHostPath(item.folder);
    std::u16string source;
    // A folder with no host path, or one that cannot be mapped into the volume namespace, is
    // skipped.
    if (host.empty() || !platform::VolumeNamespace::FromHostPath(host, &source)) continue;
    const char16_t* rest = nullptr;
    // Only folders on the system partition are captured; a user folder on another partition is
    // skipped.
    if (system == nullptr || list->FindPartitionOfPath(source.c_str(), &rest) != system) continue;
    WimImageOps* wim = WimImageOps::Instance();
    if (wim == nullptr) continue;
    // The capture's result is ignored: the function returns true whatever the captures did.
    wim->CaptureSysBackup(item.textId, source.c_str(), folder + item.file, progress);
  }
  return true;
}
