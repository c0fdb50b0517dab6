/*
 * Opens disks and volumes by path with retries, a fall-back to write sharing and locking, and
 * answers lookups from disk numbers and offsets to volume names, device paths, letters and labels,
 * plus size and speed texts. Opening, locking, sleeping, the clock, the holder search and the
 * mount test can each be replaced through DriveAccessHooks. Each call copies the hooks once under
 * the mutex, so hooks set during a call take effect only on the next one.
 */
#include "disk/drive_access.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/holder_search.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/volume_probe.h"

namespace {

DriveAccessHooks g_hooks;
std::mutex g_hooksMutex;

// A copy is returned so that no hook runs while the mutex is held.
DriveAccessHooks Hooks() {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  return g_hooks;
}

DriveHandle RealOpen(const std::string& node, bool write, bool share) {
  return platform::OpenDrive(node, write, share);
}

std::u16string DeviceNameOf(const std::u16string& path) {
  static const std::u16string kGlobalRoot = u"\\\\?\\GLOBALROOT";
  if (path.compare(0, kGlobalRoot.size(), kGlobalRoot) == 0) return path.substr(kGlobalRoot.size());
  std::u16string name;
  if (platform::QueryDosDevice(path.substr(4), &name)) return name;
  return u"???";
}

// A whole disk counts as mounted when any of its partitions is: writing the disk writes them.
bool IsMounted(const DriveAccessHooks& h, const std::string& node) {
  if (h.isMounted) return h.isMounted(node);
  if (!platform::MountsOfDevice(node).empty()) return true;
  uint32_t disk = 0, partition = 0;
  // Only a whole-disk node (partition number 0) goes on to check the volumes of its disk; a
  // partition node that is not mounted itself counts as unmounted.
  if (!platform::GetDeviceNumberOfPath(node, &disk, &partition) || partition != 0) return false;
  for (const auto& v : platform::EnumerateBlockVolumes())
    if (v.diskNumber == disk && !platform::MountsOfDevice(v.devicePath).empty()) return true;
  return false;
}

// With the 100 ms sleep between tries, 150 attempts wait about 15 s; at attempt 52, about 5.1 s
// in, opening switches to write sharing.
constexpr int kOpenAttempts = 150;
constexpr int kSharedRetryAttempt = 52;
constexpr uint64_t kLockWaitMs = 15000;

}  // namespace

void SetDriveAccessHooks(const DriveAccessHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_hooks = hooks;
}

void ResetDriveAccessHooks() { SetDriveAccessHooks(DriveAccessHooks{}); }

uint64_t DriveAccessNow() {
  auto h = Hooks();
  if (h.now) return h.now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void DriveAccessSleep(uint32_t ms) {
  auto h = Hooks();
  if (h.sleep) return h.sleep(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DriveHandle OpenDriveHandle(const char16_t* pathText, bool lock, bool write, bool writeShare) {
  const std::u16string path = U16Of(pathText);
  // The path must have at least five characters in the form "\\x\...", such as
  // "\\.\PhysicalDrive0" or "\\?\Volume{...}"; anything else fails at once.
  if (path.size() < 5 || path[0] != u'\\' || path[1] != u'\\' || path[3] != u'\\') return InvalidDriveHandle();
  const DriveAccessHooks hooks = Hooks();
  const std::string pathUtf8 = Utf8Of(path.c_str());
  const std::u16string device = DeviceNameOf(path);
  const std::string deviceUtf8 = Utf8Of(device.c_str());

  std::string node;
  DriveHandle handle = InvalidDriveHandle();
  bool searched = false;
  uint8_t searchResult = 0;
  if (!platform::ResolveDrivePath(path, &node)) {
    platform::SetLastError(ERROR_FILE_NOT_FOUND);
  } else {
    // A disk that carries its file system without a partition table is that volume's device too:
    // the mount writes the volume, not the disk, and reading the disk shares writing with it.
    static const std::u16string kDiskPrefix = u"\\\\.\\PhysicalDrive";
    if (!write && !writeShare && path.compare(0, kDiskPrefix.size(), kDiskPrefix) == 0 &&
        !platform::MountsOfDevice(node).empty())
      writeShare = true;
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
      handle = hooks.open ? hooks.open(node, write, writeShare) : RealOpen(node, write, writeShare);
      if (platform::IsValidDrive(handle)) break;
      uint32_t error = platform::GetLastError();
      // Only sharing violations and access denied are retried; any other error ends the loop with
      // the invalid handle.
      if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
      if (attempt == 1) DebugLog("Waiting for access on %s [%s]...\n", pathUtf8.c_str(), deviceUtf8.c_str());
      if (attempt == kOpenAttempts) break;
      // Before the switch the processes holding the device are searched once; the result is kept
      // so the lock step need not search again.
      if (attempt == kSharedRetryAttempt && !writeShare) {
        DebugLog("Warning: Could not obtain exclusive rights. Retrying with write sharing enabled...\n");
        searchResult = hooks.searchHolders ? hooks.searchHolders(device.c_str(), 10000)
                                           : SearchProcessHandles(device.c_str(), 10000);
        searched = true;
        writeShare = true;
      }
      DriveAccessSleep(100);
      // The sleep may change the last error, so it is restored for the next check and the final
      // log line.
      platform::SetLastError(error);
    }
  }
  if (!platform::IsValidDrive(handle)) {
    DebugLog("Could not open %s: %s\n", pathUtf8.c_str(), ErrorText().c_str());
    return InvalidDriveHandle();
  }
  if (write) DebugLog("Opened %s for %s write access\n", pathUtf8.c_str(), writeShare ? "shared" : "exclusive");
  if (!lock) return handle;

  // Block devices have no I/O boundary checks to switch off here.
  DebugLog("I/O boundary checks disabled\n");
  const uint64_t start = DriveAccessNow();
  for (;;) {
    if (hooks.lock ? hooks.lock(handle) : platform::LockDrive(handle)) return handle;
    // Locking is retried every 100 ms until it succeeds, the error status turns negative, or
    // kLockWaitMs (15000 ms) has passed as measured by DriveAccessNow.
    if (ErrorStatusIsNegative() || DriveAccessNow() - start >= kLockWaitMs) break;
    uint32_t error = platform::GetLastError();
    DriveAccessSleep(100);
    platform::SetLastError(error);
  }
  DebugLog("Could not lock access to %s: %s\n", pathUtf8.c_str(), ErrorText().c_str());
  // With a negative error status the handle is closed without a search. Otherwise the unlocked
  // handle is returned only when the low three bits of the search result equal kHolderRead and the
  // handle is not writable on a mounted node.
  if (!ErrorStatusIsNegative()) {
    if (!searched)
      searchResult = hooks.searchHolders ? hooks.searchHolders(device.c_str(), 10000)
                                         : SearchProcessHandles(device.c_str(), 10000);
    // Readers only: go on without the lock, but never with a writable handle on a mounted volume.
    if ((searchResult & 7) == kHolderRead && !(write && IsMounted(hooks, node))) return handle;
  }
  platform::CloseDrive(handle);
  return InvalidDriveHandle();
}

DriveHandle OpenPhysicalDriveHandle(uint32_t diskNumber, bool lock, bool write, bool writeShare) {
  WideString path;
  // Disk 3 gives "\\.\PhysicalDrive3".
  path.Format(u"\\\\.\\PhysicalDrive%u", diskNumber);
  return OpenDriveHandle(path, lock, write, writeShare);
}

DriveHandle OpenLogicalDriveHandle(uint32_t diskNumber, uint64_t offset, bool lock, bool write, bool writeShare) {
  // The name can be freed after the open, which copies it into its own string first.
  char16_t* name = GetLogicalVolumeName(diskNumber, offset, false);
  if (!name) {
    DebugLog("No logical drive found (unpartitioned?)\n");
    return nullptr;
  }
  DriveHandle h = OpenDriveHandle(name, lock, write, writeShare);
  std::free(name);
  return h;
}

namespace {
// Asks the disk itself, opened for reading: what `query` answers, false when the disk is missing.
template <class Query>
bool AskDisk(uint32_t diskNumber, Query query) {
  // The disk is opened read-only with write sharing and closed before the answer is returned.
  platform::BlockDiskInfo info;
  if (!platform::FindBlockDisk(diskNumber, &info)) return false;
  DriveHandle h = platform::OpenDrive(info.devicePath, false, true);
  if (!platform::IsValidDrive(h)) return false;
  const bool ok = query(h);
  platform::CloseDrive(h);
  return ok;
}

bool DiskGeometry(uint32_t diskNumber, platform::DriveGeometry* g) {
  return AskDisk(diskNumber, [g](DriveHandle h) { return platform::GetDriveGeometry(h, g); });
}
}  // namespace

bool IsMediaPresent(uint32_t diskNumber) {
  platform::DriveGeometry g;
  // A disk that reports zero size counts as having no medium.
  return DiskGeometry(diskNumber, &g) && g.diskSize > 0;
}

uint64_t GetDriveSize(uint32_t diskNumber) {
  platform::DriveGeometry g;
  return DiskGeometry(diskNumber, &g) ? g.diskSize : 0;
}

int GetDriveIndexOfVolume(DriveHandle handle) {
  uint32_t disk = 0, part = 0;
  // -1 when the number cannot be read or is 64 or more.
  if (!platform::GetDriveDeviceNumber(handle, &disk, &part) || disk >= 64) return -1;
  return static_cast<int>(disk);
}

bool GetVolumeDriveNumber(const char16_t* devicePath, StorageDeviceNumber* out) {
  std::string node;
  uint32_t disk = 0, part = 0;
  if (!platform::ResolveDrivePath(U16Of(devicePath), &node) || !platform::GetDeviceNumberOfPath(node, &disk, &part)) {
    platform::SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  out->deviceType = 7;
  out->deviceNumber = disk;
  out->partitionNumber = part;
  return true;
}

bool GetDeviceNumberNt(const char16_t* ntPath, StorageDeviceNumber* out) {
  std::u16string p = U16Of(ntPath);
  if (p.compare(0, 4, u"\\??\\") != 0) return false;
  return GetVolumeDriveNumber((u"\\\\.\\" + p.substr(4)).c_str(), out);
}

// letters must hold 27 characters, at most 26 letters plus the terminator. Only removable and
// fixed letters count, driveType ends as the type of the last matching letter, and every path
// returns true.
bool GetDriveLetters(uint32_t diskNumber, char16_t* letters, uint32_t* driveType) {
  if (letters) letters[0] = 0;
  if (driveType) *driveType = 0;
  int n = 0;
  platform::DeviceTreeSnapshot snapshot;
  for (const auto& d : platform::ListDriveLetters()) {
    if (d.devicePath.empty()) continue;
    if (d.type != platform::DriveType::Removable && d.type != platform::DriveType::Fixed) continue;
    uint32_t disk = 0, part = 0;
    if (!platform::GetDeviceNumberOfPath(d.devicePath, &disk, &part) || disk != diskNumber) continue;
    if (letters && n < 26) letters[n++] = d.letter;
    if (driveType) *driveType = d.type == platform::DriveType::Removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
  }
  if (letters) letters[n] = 0;
  return true;
}

namespace {
// 260 characters plus the terminator, one buffer for all callers: a label pointer from
// GetDriveLabel is overwritten the next time a label is stored.
char16_t g_labelBuffer[261];

void StoreLabel(const std::string& label) {
  WideString w = WideOfUtf8(label);
  int n = std::min(w.GetLength(), 260);
  for (int i = 0; i < n; ++i) g_labelBuffer[i] = w.GetText()[i];
  g_labelBuffer[n] = 0;
}

std::string NodeOfLetter(char16_t letter) {
  for (const auto& d : platform::ListDriveLetters())
    if (d.letter == letter) return d.devicePath;
  return "";
}
}  // namespace

bool GetDriveLabel(uint32_t diskNumber, char16_t* letters, const char16_t** label) {
  *label = u"NO_LABEL";
  // GetDriveLetters as shown always returns true, so every path here returns true and an
  // unreadable label shows only as "NO_LABEL" and a log line.
  if (!GetDriveLetters(diskNumber, letters, nullptr)) return false;
  // With no letter the label comes from the volume at offset 0 of the disk; letters must not be
  // null, since letters[0] is read.
  if (!letters[0]) {
    char16_t* name = GetLogicalVolumeName(diskNumber, 0, false);
    if (!name) {
      DebugLog("No logical drive found (unpartitioned?)\n");
      return true;
    }
    std::string node;
    platform::VolumeProbe probe;
    if (platform::ResolveDrivePath(U16Of(name), &node) && platform::ProbeVolume(node, &probe) && !probe.label.empty()) {
      StoreLabel(probe.label);
      *label = g_labelBuffer;
    }
    std::free(name);
    return true;
  }
  platform::VolumeProbe probe;
  std::string node = NodeOfLetter(letters[0]);
  if (node.empty() || !platform::ProbeVolume(node, &probe)) {
    platform::SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    DebugLog("Failed to read label: %s\n", ErrorText().c_str());
  } else if (!probe.label.empty()) {
    StoreLabel(probe.label);
    *label = g_labelBuffer;
  }
  return true;
}

char16_t* GetLogicalVolumeName(uint32_t diskNumber, uint64_t offset, bool trailingBackslash) {
  struct Found {
    uint64_t offset;
    std::u16string name;
  };
  std::vector<Found> found;
  platform::DeviceTreeSnapshot snapshot;
  for (const auto& v : platform::ListVolumeNames()) {
    std::u16string name = v.volumeName;
    // Trailing backslashes are stripped first and added back only when asked for.
    if (!name.empty() && name.back() == u'\\') name.pop_back();
    if (v.diskNumber != diskNumber) {
      DebugLog("disk number %d => %d < %s > %" PRIx64 "\n", static_cast<int>(v.diskNumber),
               static_cast<int>(diskNumber), Utf8Of(name.c_str()).c_str(), v.offset);
      continue;
    }
    // A seventeenth volume on the disk fails the whole lookup.
    if (found.size() == 16) {
      DebugLog("Error: Trying to process a disk with more than %d partitions!\n", 16);
      return nullptr;
    }
    found.push_back({v.offset, trailingBackslash ? name + u"\\" : name});
  }
  // No volume on this disk gives null; only when volumes exist but none starts at the offset is
  // the layout searched instead.
  if (found.empty()) return nullptr;
  for (const auto& f : found)
    if (f.offset == offset) return WideDup(f.name);
  DebugLog("offset not found %" PRIx64 "\n", offset);
  return GetPartitionDevicePath(diskNumber, offset, trailingBackslash);
}

namespace {
// The layout as the disk holds it now. Read from the disk, not from the disk list: these lookups run
// while the list is being built (a stick's label), and after a job rewrote the layout.
bool ReadLayoutOfDisk(uint32_t diskNumber, formats::DriveLayout* layout) {
  return AskDisk(diskNumber, [layout](DriveHandle h) { return platform::GetDriveLayout(h, layout); });
}
}  // namespace

char16_t* GetPartitionDevicePath(uint32_t diskNumber, uint64_t offset, bool trailingBackslash) {
  formats::DriveLayout layout;
  if (!ReadLayoutOfDisk(diskNumber, &layout)) {
    DebugLog("Error: Searching device\n");
    return nullptr;
  }
  const formats::LayoutEntry* entry = nullptr;
  for (const auto& e : layout.entries) {
    if (!e.partitionNumber) continue;
    // Offset 0 picks the first numbered partition in layout order; entries numbered 0 are skipped.
    // Disk 1, partition 2 asks for "Harddisk1Partition2".
    if (offset ? e.startingOffset == offset : true) {
      entry = &e;
      break;
    }
  }
  if (!entry) return nullptr;
  WideString name;
  name.Format(u"Harddisk%uPartition%u", diskNumber, entry->partitionNumber);
  std::u16string target;
  if (!platform::QueryDosDevice(U16Of(name), &target)) {
    platform::SetLastError(ERROR_FILE_NOT_FOUND);
    DebugLog("Could not find a DOS volume name for '%s': %s", Utf8Of(name).c_str(), ErrorText().c_str());
    return nullptr;
  }
  // The result is "\\?\GLOBALROOT" followed by the device name, the form DeviceNameOf splits again
  // by that prefix.
  return WideDup(u"\\\\?\\GLOBALROOT" + target + (trailingBackslash ? u"\\" : u""));
}

char16_t* GetVolumeNameOfDevicePath(const char16_t* devicePath, bool trailingBackslash) {
  const std::u16string want = U16Of(devicePath);
  if (want.empty()) return nullptr;
  platform::DeviceTreeSnapshot snapshot;
  // Device names match whole: volume 1 is not volume 10.
  for (const auto& v : platform::ListVolumeNames()) {
    std::u16string dev(v.devicePath.begin(), v.devicePath.end());
    if (!SameTextNoCase(dev.c_str(), want.c_str())) continue;
    std::u16string name = v.volumeName;
    if (!trailingBackslash && !name.empty() && name.back() == u'\\') name.pop_back();
    return WideDup(name);
  }
  // When no volume name matches, every disk's layout is read and each partition's DOS device
  // compared, returning the same GLOBALROOT form as GetPartitionDevicePath.
  for (const auto& disk : platform::EnumerateBlockDisks()) {
    formats::DriveLayout layout;
    if (!ReadLayoutOfDisk(disk.number, &layout)) continue;
    for (const auto& e : layout.entries) {
      if (!e.partitionNumber) continue;
      WideString name;
      name.Format(u"Harddisk%uPartition%u", disk.number, e.partitionNumber);
      std::u16string target;
      if (platform::QueryDosDevice(U16Of(name), &target) && SameTextNoCase(target.c_str(), want.c_str()))
        return WideDup(u"\\\\?\\GLOBALROOT" + target + (trailingBackslash ? u"\\" : u""));
    }
  }
  return nullptr;
}

char16_t GetUnusedDriveLetter() {
  auto used = platform::ListDriveLetters();
  // Letters C to Z are tried in order; 0 when all are taken.
  for (char16_t c = u'C'; c <= u'Z'; ++c) {
    bool inUse = false;
    for (const auto& d : used) inUse |= d.letter == c;
    if (!inUse) return c;
  }
  return 0;
}

void FormatSizeText(WideString* out, bool decimals, uint64_t size) {
  const uint64_t tb = 1ull << 40, gb = 1ull << 30, mb = 1ull << 20;
  // Units are binary: 1610612736 bytes (1.5 GiB) gives "1.50 GB" padded to ten columns with
  // decimals and "1 GB" without, since the division truncates. Anything under 1 GiB is shown in
  // MB, so 512 KiB gives "0 MB" without decimals.
  uint64_t unit = size >= tb ? tb : size >= gb ? gb : mb;
  const char16_t* name = size >= tb ? u"TB" : size >= gb ? u"GB" : u"MB";
  if (decimals)
    out->FormatShort(u"%10.2f %s", static_cast<double>(size) / static_cast<double>(unit), name);
  else
    out->FormatShort(u"%u %s", static_cast<unsigned>(size / unit), name);
}

void FormatSpeedText(WideString* out, uint32_t bytesPerSecond) {
  const double v = bytesPerSecond;
  // 1536 bytes per second gives "1.50 KB/s", and 512 gives "512 B/s".
  if (bytesPerSecond >= (1u << 30))
    out->FormatShort(u"%.2f GB/s", v / (1u << 30));
  else if (bytesPerSecond >= (1u << 20))
    out->FormatShort(u"%.2f MB/s", v / (1u << 20));
  else if (bytesPerSecond >= (1u << 10))
    out->FormatShort(u"%.2f KB/s", v / (1u << 10));
  else
    out->FormatShort(u"%u B/s", bytesPerSecond);
}
