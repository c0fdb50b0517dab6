/*
 * Builds and caches the process-wide list of disks and partitions, and answers lookups against it.
 * A build first groups the system's volume names into Disk and Partition records by disk number,
 * then walks the block devices and attaches a DeviceEntry to each USB disk numbered below 64 whose
 * drive opens. Instance builds the list on first use under g_listMutex and registers its teardown;
 * Rebuild replaces it and Destroy frees it under the same lock. Build writes out the build's
 * captured log only when its Signature differs from the previous build's. Path lookups turn
 * program paths "X:\..." into host paths and match the host device to a partition's devicePath.
 */
#include <mutex>
#include <string>

#include "base/debug_log.h"
#include "base/temp_paths.h"
#include "disk/device_entry.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "platform/host_files.h"
#include "platform/mount_table.h"
#include "platform/volume_namespace.h"

namespace {

std::mutex g_listMutex;
DiskList* g_list = nullptr;
// Read and written only in Build, which runs under g_listMutex from Instance and Rebuild.
std::string g_lastBuild;  // under g_listMutex: what the last build found (Signature)

// What a build found, for telling whether the next one found the same: the disks with their
// devices and partitions, without the free space, which changes with every write to a volume.
std::string Signature(const DiskList* list) {
  std::string out;
  for (int d = 0; d < list->GetCount(); ++d) {
    const Disk* disk = list->GetDisk(d);
    out += std::to_string(disk->number) + "|" + std::to_string(disk->size) + "|" + Utf8Of(disk->deviceName) + "|" +
           Utf8Of(disk->vendor) + "|" + Utf8Of(disk->product) + "|" + Utf8Of(disk->serial) + "|" +
           std::to_string(disk->layout.entries.size()) + "|" + (disk->device ? Utf8Of(disk->device->displayText) : "") +
           "\n";
    // Each partition adds an indented line after its disk's line; freeBytes is left out so writes
    // alone never count as a change.
    for (int i = 0; i < disk->partitions.GetCount(); ++i) {
      auto* p = static_cast<const Partition*>(disk->partitions.Get(i));
      out += " " + std::to_string(p->partitionNumber) + "|" + Utf8Of(p->devicePath) + "|" + Utf8Of(p->drivePath) + "|" +
             Utf8Of(p->label) + "|" + Utf8Of(p->fileSystem) + "|" + std::to_string(p->totalBytes) + "\n";
    }
  }
  return out;
}

// Host path of a program path "X:\..." (empty when the letter is not in use).
std::string HostPathOf(const char16_t* programPath) {
  std::string host;
  std::u16string p = U16Of(programPath);
  // A path whose second character is not ':' gives empty, as does a letter the volume namespace
  // cannot map.
  if (p.size() < 2 || p[1] != u':' || !platform::VolumeNamespace::ToHostPath(programPath, &host)) return "";
  return host;
}

Partition* PartitionWithDevice(const DiskList* list, const std::string& device) {
  WideString want = WideOfUtf8(device);
  for (int d = 0; d < list->GetCount(); ++d) {
    Disk* disk = list->GetDisk(d);
    for (int i = 0; i < disk->partitions.GetCount(); ++i) {
      auto* p = static_cast<Partition*>(disk->partitions.Get(i));
      // The first partition whose devicePath equals the device in any case; partitions without a
      // device path never match.
      if (!p->devicePath.IsEmpty() && SameTextNoCase(p->devicePath, want)) return p;
    }
  }
  return nullptr;
}

}  // namespace

// Machines whose devices come and go rebuild the list often: its disks are logged when they differ
// from the last build's, else one line says so.
DiskList* DiskList::Build() {
  std::string log;
  DiskList* list;
  {
    // The log capture and the device-tree snapshot last only for the construction; the log is kept
    // as text and written out afterwards only when the list changed.
    DebugLogCapture capture;
    platform::DeviceTreeSnapshot snapshot;
    list = new DiskList;
    log = capture.Text();
  }
  std::string found = Signature(list);
  // Example: a second build with the same disks but more free space gives the same signature and
  // logs only the one line.
  if (found != g_lastBuild) {
    DebugLogText(log);
    g_lastBuild = std::move(found);
  } else {
    DebugLog("Disk list rebuilt: %d disks, no change\n", list->GetCount());
  }
  return list;
}

DiskList::DiskList() {
  for (const auto& v : platform::ListVolumeNames()) {
    Disk* disk = FindDisk(v.diskNumber);
    if (!disk) {
      disk = new Disk(v.diskNumber);
      disks.Add(disk);
    }
    std::u16string name = v.volumeName;
    // Stored names end without the trailing backslash.
    if (!name.empty() && name.back() == u'\\') name.pop_back();
    disk->partitions.Add(new Partition(name.c_str(), v.partitionNumber, disk));
  }
  for (const auto& info : platform::EnumerateBlockDisks()) {
    DeviceProps props;
    WideString friendlyName, instanceId;
    ClassifyDevice(info, &props, &friendlyName, &instanceId);
    // Non-USB disks and disk numbers of 64 or more get no DeviceEntry; a disk already made from
    // the volume names keeps its record.
    if (!props.isUsb || info.number >= 64) continue;
    // Disks whose drive cannot be opened are skipped; the handle is closed right after the attach,
    // whether it succeeded or not.
    DriveHandle h = platform::OpenDrive(info.devicePath, false, true);
    if (!platform::IsValidDrive(h)) continue;
    Disk* disk = FindDisk(info.number);
    if (!disk) {
      disk = new Disk(info.number);
      disks.Add(disk);
    }
    disk->AttachDeviceEntry(h, props, friendlyName, instanceId);
    platform::CloseDrive(h);
  }
}

DiskList::~DiskList() { DeleteDisks(); }

void DiskList::DeleteDisks() {
  // Each Disk is deleted through its stored pointer before the container is emptied.
  for (int i = 0; i < disks.GetCount(); ++i) delete static_cast<Disk*>(disks.Get(i));
  disks.Clear();
}

// Nothing that runs while the list is built may ask for the list: this thread holds its lock.
// One reading of the device tree serves the whole build.
DiskList* DiskList::Instance() {
  // The lock is held through the whole build, so code called during the build must not call
  // Instance or Rebuild.
  std::lock_guard<std::mutex> lock(g_listMutex);
  if (!g_list) {
    g_list = Build();
    SetTeardown(TeardownStep::DiskList, &DiskList::Destroy);
  }
  return g_list;
}

void DiskList::Rebuild() {
  std::lock_guard<std::mutex> lock(g_listMutex);
  // Disk pointers taken from the old list are deleted here with it.
  delete g_list;
  g_list = nullptr;
  g_list = Build();
  SetTeardown(TeardownStep::DiskList, &DiskList::Destroy);
}

void DiskList::Destroy() {
  std::lock_guard<std::mutex> lock(g_listMutex);
  // After this, the next Instance call builds a new list.
  delete g_list;
  g_list = nullptr;
}

// Linear search; the first disk with the number wins, null when none has it.
Disk* DiskList::FindDisk(uint32_t diskNumber) const {
  for (int i = 0; i < disks.GetCount(); ++i)
    if (GetDisk(i)->number == diskNumber) return GetDisk(i);
  return nullptr;
}

int DiskList::ForEachInternalPartition(PartitionCallback callback, void* user) const {
  for (int d = 0; d < GetCount(); ++d) {
    Disk* disk = GetDisk(d);
    // Skips USB target disks (those with a DeviceEntry) and removable-media disks. The return
    // value counts all disks, not the partitions visited.
    if (disk->device || disk->removableMedia) continue;
    for (int i = 0; i < disk->partitions.GetCount(); ++i)
      callback(static_cast<Partition*>(disk->partitions.Get(i)), user);
  }
  return GetCount();
}

// The first isSystem partition in list order decides; `index` gets its position in its disk's
// partition list and is left alone when none is found.
Disk* DiskList::FindSystemDisk(int* index) const {
  for (int d = 0; d < GetCount(); ++d) {
    Disk* disk = GetDisk(d);
    for (int i = 0; i < disk->partitions.GetCount(); ++i)
      if (static_cast<Partition*>(disk->partitions.Get(i))->isSystem) {
        if (index) *index = i;
        return disk;
      }
  }
  return nullptr;
}

char16_t DiskList::GetDriveWithMostFreeSpace() const {
  char16_t letter = u'C';
  uint64_t best = 0;
  for (int d = 0; d < GetCount(); ++d) {
    Disk* disk = GetDisk(d);
    if (disk->device) continue;
    for (int i = 0; i < disk->partitions.GetCount(); ++i) {
      auto* p = static_cast<Partition*>(disk->partitions.Get(i));
      // Skips target disks, system partitions and partitions without a letter; the strict compare
      // keeps the earlier of two equal ones, and with none left the result is 'C'. Example: D with
      // 10 GB free and E with 20 GB gives 'E'.
      if (p->isSystem || p->freeBytes <= best || p->drivePath.IsEmpty()) continue;
      best = p->freeBytes;
      letter = p->drivePath.GetText()[0];
    }
  }
  return letter;
}

char16_t DiskList::FindOtherDriveWithSpaceFor(const char16_t* filePath, const Partition* exclude) const {
  const FileOnVolume file = AskFileOnVolume(filePath);
  // A path whose size cannot be read gives 0, the same as no drive with room.
  return file.sized ? FindOtherDriveWithSpace(file.size, exclude) : 0;
}

char16_t DiskList::FindOtherDriveWithSpace(uint64_t size, const Partition* exclude) const {
  char16_t letter = 0;
  for (int d = 0; d < GetCount(); ++d) {
    Disk* disk = GetDisk(d);
    if (disk->device) continue;
    for (int i = 0; i < disk->partitions.GetCount(); ++i) {
      auto* p = static_cast<Partition*>(disk->partitions.Get(i));
      // A partition needs strictly more free bytes than `size`. The break leaves only the current
      // disk, so each disk offers its first fitting partition and a later disk's letter replaces
      // an earlier one's.
      if (p == exclude || p->freeBytes <= size || p->drivePath.IsEmpty()) continue;
      letter = p->drivePath.GetText()[0];
      break;
    }
  }
  return letter;
}

Partition* DiskList::FindPartitionOfFile(const char16_t* filePath) const {
  const FileOnVolume file = AskFileOnVolume(filePath);
  // Only regular files whose device is known resolve to a partition.
  return file.isFile ? FindPartitionOfDevice(file.device) : nullptr;
}

Partition* DiskList::FindPartitionOfDevice(const std::string& device) const {
  return device.empty() ? nullptr : PartitionWithDevice(this, device);
}

DiskList::FileOnVolume DiskList::AskFileOnVolume(const char16_t* filePath) {
  FileOnVolume file;
  std::string host = HostPathOf(filePath);
  if (host.empty()) return file;
  // `sized` is set for any path whose size could be read, before the regular-file test; device and
  // isFile are filled only for regular files.
  file.sized = platform::HostFileSize(host, &file.size);
  if (!platform::IsHostRegularFile(host)) return file;
  std::string mountPoint;
  if (!platform::DeviceOfHostPath(host, &file.device, &mountPoint)) file.device.clear();
  file.isFile = !file.device.empty();
  return file;
}

std::string DiskList::AskDeviceOfPath(const char16_t* path) {
  std::string host = HostPathOf(path);
  std::string device, mountPoint;
  // Empty for a path without a drive letter or when the host path's device is not found.
  if (host.empty() || !platform::DeviceOfHostPath(host, &device, &mountPoint)) return "";
  return device;
}

Partition* DiskList::FindPartitionOfPath(const char16_t* path, const char16_t** rest) const {
  if (rest) *rest = nullptr;
  std::string host = HostPathOf(path);
  std::string device, mountPoint;
  // Only looks: nothing is created, opened for writing or deleted on the volume.
  if (host.empty() || !platform::DeviceOfHostPath(host, &device, &mountPoint)) return nullptr;
  std::string full = platform::WeaklyCanonicalHostPath(host);
  // The part of the canonical path inside the mount, or the whole path for the root mount "/".
  // Example: "E:\isos\a.iso" on a mount "/media/usb" gives full "/media/usb/isos/a.iso" and rel
  // "/isos/a.iso".
  std::string rel = full.size() > mountPoint.size() ? full.substr(mountPoint == "/" ? 0 : mountPoint.size()) : "";
  if (rest && !rel.empty() && rel != "/") {
    // Slashes become backslashes and the result is searched for case-sensitively in the caller's
    // path: "\isos\a.iso" found at index 2 sets *rest to path + 2, pointing into the caller's
    // string. When it is not found, or rel is empty or "/", *rest stays null.
    for (char& c : rel)
      if (c == '/') c = '\\';
    std::u16string needle = U16Of(WideOfUtf8(rel));
    std::u16string hay = U16Of(path);
    size_t at = hay.find(needle);
    if (at != std::u16string::npos) *rest = path + at;
  }
  return PartitionWithDevice(this, device);
}
