/*
 * Builds the in-memory records of physical disks and their partitions from what the platform layer
 * reports. A Disk is filled once when constructed, by opening its block device read-only with
 * sharing and copying identity texts, size and drive layout. A Partition takes its owning Disk and
 * looks up its letter, label, file system and free space. IsSameDevice and both Identity methods
 * compare what QueryProperties stores, so a change there changes what matches across rebuilds.
 */
#include "disk/disk_model.h"

#include <cinttypes>
#include <cstdlib>
#include <string>

#include "base/debug_log.h"
#include "disk/device_entry.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "disk/gpt_type_names.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "platform/mount_table.h"
#include "platform/volume_probe.h"

// With no block disk of this number, or one that will not open, the record keeps its defaults, so
// Identity returns empty.
Disk::Disk(uint32_t diskNumber) : number(diskNumber) {
  platform::BlockDiskInfo info;
  if (!platform::FindBlockDisk(diskNumber, &info)) return;
  DriveHandle h = platform::OpenDrive(info.devicePath, false, true);
  if (!platform::IsValidDrive(h)) return;
  QueryProperties(h);
  platform::CloseDrive(h);
}

Disk::~Disk() {
  for (int i = 0; i < partitions.GetCount(); ++i) delete static_cast<Partition*>(partitions.Get(i));
  delete device;
}

void Disk::QueryProperties(DriveHandle handle) {
  platform::DeviceTreeSnapshot snapshot;
  uint32_t diskNo = 0, part = 0;
  platform::BlockDiskInfo info;
  // Texts are taken only when the handle's device number resolves to a block disk; deviceName is
  // assigned even when empty, while empty vendor, product or serial leave the field as it was.
  if (platform::GetDriveDeviceNumber(handle, &diskNo, &part) && platform::FindBlockDisk(diskNo, &info)) {
    // The tree's texts are whole strings already; nothing here reads past a descriptor.
    if (!info.vendor.empty()) vendor = WideString::FromAnsi(info.vendor.c_str());
    if (!info.product.empty()) product = WideString::FromAnsi(info.product.c_str());
    if (!info.serial.empty()) serial = WideString::FromAnsi(info.serial.c_str());
    deviceName = WideString::FromAnsi(info.name.c_str());
    removableMedia = info.removableMedia ? 1 : 0;
    busType = info.busType;
  }
  uint64_t length = 0;
  if (platform::GetDriveLength(handle, &length)) {
    size = length;
    // 0x10000000000 is 2^40 bytes, so a disk of exactly 1 TiB leaves over1TiB at 0 and one byte
    // more sets it.
    over1TiB = size > 0x10000000000ull ? 1 : 0;
  }
  layout = formats::DriveLayout{};
  if (!platform::GetDriveLayout(handle, &layout)) return;
  DebugLog("DeviceNumber: [%d] PartitionCount: [%d]\n", static_cast<int>(number),
           static_cast<int>(layout.entries.size()));
  for (const auto& e : layout.entries) {
    if (layout.style == formats::LayoutStyle::Gpt)
      DebugLog("\t PartitionNumber: %d, StartingAt: %" PRIx64 ", Type; %s\n", static_cast<int>(e.partitionNumber),
               e.startingOffset, GptTypeName(e.gptType));
    else
      DebugLog("\t PartitionNumber: %d, StartingAt: %" PRIx64 "\n", static_cast<int>(e.partitionNumber),
               e.startingOffset);
  }
}

bool Disk::IsSameDevice(DriveHandle handle) const {
  platform::DeviceTreeSnapshot snapshot;
  uint32_t diskNo = 0, part = 0;
  platform::BlockDiskInfo info;
  if (!platform::GetDriveDeviceNumber(handle, &diskNo, &part) || diskNo != number ||
      !platform::FindBlockDisk(diskNo, &info))
    return false;
  auto same = [](const WideString& kept, const std::string& now) { return kept == WideString::FromAnsi(now.c_str()); };
  return same(deviceName, info.name) && same(vendor, info.vendor) && same(product, info.product) &&
         same(serial, info.serial) && info.size == size;
}

std::u16string Disk::Identity() const {
  // Texts joined by '|' and then the size in decimal: deviceName "d", vendor "v", empty product,
  // serial "s" and size 1000 give "d|v||s|1000".
  if (deviceName.IsEmpty()) return {};
  std::u16string id;
  for (const WideString* part : {&deviceName, &vendor, &product, &serial}) {
    id += part->GetText();
    id += u'|';
  }
  for (char c : std::to_string(size)) id += static_cast<char16_t>(c);
  return id;
}

char16_t* Disk::FindBootPartition(Partition** partition) {
  const formats::LayoutEntry* boot = nullptr;
  for (const auto& e : layout.entries) {
    // The first match in layout order wins: on GPT the EFI system type, on MBR an entry of MBR
    // style with its boot indicator set and a nonzero type.
    if (layout.style == formats::LayoutStyle::Gpt && e.gptType == formats::kGuidEfiSystem) {
      boot = &e;
      break;
    }
    if (layout.style == formats::LayoutStyle::Mbr && e.style == formats::LayoutStyle::Mbr && e.bootIndicator &&
        e.mbrType != 0) {
      boot = &e;
      break;
    }
  }
  if (!boot) return nullptr;
  char16_t* name = GetLogicalVolumeName(number, boot->startingOffset, false);
  if (!name) return nullptr;
  std::u16string device;
  std::u16string path = U16Of(name);
  // The four-character prefix is dropped before the DOS device query; when no Partition's
  // devicePath matches, *partition stays as the caller set it and the name is still returned.
  if (partition && path.size() > 4 && platform::QueryDosDevice(path.substr(4), &device)) {
    for (int i = 0; i < partitions.GetCount(); ++i) {
      auto* p = static_cast<Partition*>(partitions.Get(i));
      if (p->devicePath == device.c_str()) {
        *partition = p;
        break;
      }
    }
  }
  return name;
}

// The device path comes from the volume name without its four-character prefix; the first letter
// whose device resolves to this disk and partition number is taken.
Partition::Partition(const char16_t* volumeName, uint32_t number, Disk* owner) : partitionNumber(number), disk(owner) {
  std::u16string name = U16Of(volumeName);
  std::u16string device;
  if (name.size() > 4 && platform::QueryDosDevice(name.substr(4), &device)) devicePath = device.c_str();
  std::string mountPoint;
  platform::DeviceTreeSnapshot snapshot;
  for (const auto& d : platform::ListDriveLetters()) {
    if (d.devicePath.empty()) continue;
    uint32_t diskNo = 0, part = 0;
    if (!platform::GetDeviceNumberOfPath(d.devicePath, &diskNo, &part)) continue;
    if (diskNo == disk->number && part == number) {
      const char16_t text[3] = {d.letter, u':', 0};
      drivePath = text;
      mountPoint = d.mountPoint;
      break;
    }
  }
  if (drivePath.IsEmpty()) return;
  // The running system lives on the volume mounted at the root.
  if (mountPoint == "/") isSystem = 1;
  platform::VolumeProbe probe;
  if (platform::ProbeVolume(Utf8Of(devicePath), &probe)) {
    label = WideOfUtf8(probe.label);
    fileSystem = WideOfUtf8(probe.fileSystem);
  }
  platform::GetFreeSpace(mountPoint, &totalBytes, &freeBytes);
  DebugLog("%s\\ hd(%d) partition(%d) => %" PRId64 " bytes\n", Utf8Of(drivePath).c_str(),
           static_cast<int>(disk->number), static_cast<int>(number), static_cast<int64_t>(freeBytes));
}

std::u16string Partition::Identity() const {
  std::u16string id = disk ? disk->Identity() : std::u16string();
  // The scan runs to the end, so the last entry with this number supplies offset and length, both
  // 0 when none matches; number 2 at offset 1048576 of length 524288 appends "|2|1048576|524288".
  if (id.empty()) return id;
  uint64_t offset = 0, length = 0;
  for (const auto& e : disk->layout.entries) {
    if (e.partitionNumber == partitionNumber) {
      offset = e.startingOffset;
      length = e.partitionLength;
    }
  }
  for (uint64_t n : {uint64_t{partitionNumber}, offset, length}) {
    id += u'|';
    for (char c : std::to_string(n)) id += static_cast<char16_t>(c);
  }
  return id;
}

WideString Partition::MakePath(const char16_t* relative) const {
  WideString out;
  if (!drivePath.IsEmpty()) {
    out = drivePath;
    // One trailing backslash is dropped so "C:\" and "\boot" join to "C:\boot".
    if (out.GetLength() && out.GetText()[out.GetLength() - 1] == u'\\') out = out.Left(out.GetLength() - 1);
    out.Append(relative);
    return out;
  }
  // Without a letter the volume name found for devicePath is copied and freed; when none is found
  // the result is `relative` alone.
  char16_t* name = GetVolumeNameOfDevicePath(devicePath, false);
  if (name) {
    out = name;
    std::free(name);
  }
  out.Append(relative);
  return out;
}
