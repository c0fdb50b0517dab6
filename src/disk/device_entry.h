#pragma once
// Boot-media targets: the USB disks that may be written, with the text of their line in the device
// list, and the heuristic that tells USB hard disks from sticks.
#include <atomic>
#include <cstdint>

#include "base/wide_string.h"
#include "platform/block_devices.h"
#include "platform/drive_device.h"

class Disk;

struct DeviceProps {
  uint32_t vid = 0;
  uint32_t pid = 0;
  uint32_t speed = 0;         // 0 unknown, 1 low, 2 full, 3 high, 4 SuperSpeed, 5 SuperSpeedPlus
  uint32_t speedUpgrade = 0;  // below SuperSpeed: 2 could run at SuperSpeedPlus, 1 at SuperSpeed
  uint32_t port = 0;
  uint8_t isUsb = 0;
  uint8_t isGenericStorage = 0;
  uint8_t isCardReader = 0;
  uint8_t isUasp = 0;
  uint8_t isVirtualDisk = 0;
  uint8_t isRemovable = 0;
};

class DeviceEntry {
 public:
  DeviceEntry() = default;
  DeviceEntry(const DeviceEntry&) = delete;
  DeviceEntry& operator=(const DeviceEntry&) = delete;

  // The admission test and fill; true when the disk may be offered as a target.
  bool Init(platform::DriveHandle handle, const DeviceProps& props, const char16_t* friendlyName,
            const char16_t* instanceId);

  int32_t driveIndex = -1;
  DeviceProps props;
  WideString label;
  WideString deviceInstanceId;
  WideString friendlyName;
  WideString displayText;  // "name|display name of the letter's root|size" or "name|size"
  Disk* disk = nullptr;
};

// Hard disks are offered as targets only while this is set (off at start).
extern std::atomic<bool> AllowHardDiskTargets;

// Label that keeps a disk out of the target list.
inline constexpr char16_t kExcludedLabel[] = u"DeviveraDoriVevud";

// Above 0 means the disk looks like a hard disk.
int HddScore(uint32_t diskNumber, uint32_t vid, uint32_t pid, const char16_t* friendlyName);

// The enumeration's reading of one disk device: the flags from its enumerator and hardware id, the
// removal policy and the USB device above it. The friendly name is the device's, or
// "USB Storage Device (Generic)" (and then the USB device is not looked at).
void ClassifyDevice(const platform::BlockDiskInfo& info, DeviceProps* props, WideString* friendlyName,
                    WideString* instanceId);

// Fills port, VID, PID and speeds from the USB device above a disk; true when it reported a VID or PID.
bool GetUsbDeviceProps(const platform::UsbParentInfo& usb, DeviceProps* props);

// Makes the disk's DeviceEntry when its medium is present and at least 8 MiB, and it passes Init.
DeviceEntry* AttachDeviceEntry(Disk* disk, platform::DriveHandle handle, const DeviceProps& props,
                               const char16_t* friendlyName, const char16_t* instanceId);
