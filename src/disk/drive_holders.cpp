/*
 * Gives a disk's holders a bounded pause and names who keeps the disk from being written.
 * SearchDriveHolders searches the physical drive's device first and then each lettered volume's
 * device, giving each search whatever is left of one 5000 ms budget. DescribeDiskHolders gathers
 * the disk's device node and its volumes' nodes, can unmount them, and then collects the users of
 * each mount, or else the processes with a node open for writing, into one deduplicated list
 * joined by commas.
 */
#include "disk/drive_holders.h"

#include <set>
#include <vector>

#include "base/wide_string.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "disk/holder_search.h"
#include "platform/block_devices.h"
#include "platform/device_holders.h"
#include "platform/device_names.h"
#include "platform/mount_table.h"

uint32_t SearchDriveHolders(Disk* disk, uint32_t budgetMs) {
  const uint32_t kBudget = 5000;
  const uint64_t start = DriveAccessNow();
  auto elapsed = [&] { return DriveAccessNow() - start; };
  WideString name;
  name.Format(u"PhysicalDrive%u", disk->number);
  std::u16string device;
  // The drive's own search gets the whole 5000 ms; only the letter searches below are cut to what
  // is left.
  if (platform::QueryDosDevice(U16Of(name), &device)) SearchProcessHandles(device.c_str(), kBudget);
  char16_t letters[27];
  GetDriveLetters(disk->number, letters, nullptr);
  for (int i = 0; letters[i]; ++i) {
    const char16_t drive[3] = {letters[i], u':', 0};
    if (!platform::QueryDosDevice(drive, &device)) continue;
    // The budget is checked after the lookup, so a letter with no device never ends the loop; once
    // the budget is spent, the remaining letters go unsearched.
    if (elapsed() >= kBudget) break;
    SearchProcessHandles(device.c_str(), static_cast<uint32_t>(kBudget - elapsed()));
  }
  uint64_t used = elapsed();
  return used >= kBudget ? 0 : static_cast<uint32_t>(kBudget - used);
}

std::string DescribeDiskHolders(uint32_t diskNumber, bool takeDown) {
  std::vector<std::string> nodes;
  {
    platform::DeviceTreeSnapshot snapshot;
    platform::BlockDiskInfo disk;
    if (platform::FindBlockDisk(diskNumber, &disk)) nodes.push_back(disk.devicePath);
    // The disk's own node goes first; a volume whose path equals the disk's is skipped so the same
    // node is not searched twice.
    for (const auto& v : platform::EnumerateBlockVolumes())
      if (v.diskNumber == diskNumber && v.devicePath != disk.devicePath) nodes.push_back(v.devicePath);
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto add = [&](const std::string& name) {
    // The set keeps each name once and the vector keeps the order names were first seen, so a
    // process using two volumes is listed once.
    if (seen.insert(name).second) names.push_back(name);
  };
  auto process = [](const platform::DeviceHolder& h) {
    return h.processId ? h.name + " (PID " + std::to_string(h.processId) + ")" : h.name;
  };
  for (const auto& node : nodes) {
    if (takeDown && !platform::MountsOfDevice(node).empty()) platform::UnmountDevice(node);
    // Mounts are read again after the unmount attempt, so a volume that would not unmount is still
    // handled as mounted.
    const auto mounts = platform::MountsOfDevice(node);
    if (!mounts.empty()) {
      // A mounted volume's driver writes it for the mount; who uses the mount keeps it.
      bool named = false;
      for (const auto& m : mounts) {
        std::vector<platform::DeviceHolder> users;
        platform::FindMountUsers(m.mountPoint, 2000, &users);
        for (const auto& u : users) add(process(u));
        named |= !users.empty();
      }
      // A mount where no user was found is named by its first mount point only when takeDown asked
      // for the unmount; otherwise a mount on its own names nobody.
      if (!named && takeDown) add(mounts.front().mountPoint);
      continue;
    }
    std::vector<platform::DeviceHolder> holders;
    platform::FindDeviceHolders(node, 2000, &holders);
    for (const auto& h : holders)
      if (h.write) add(process(h));
  }
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}
