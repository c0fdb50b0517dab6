#pragma once
// Which other processes hold a device open, and how.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct DeviceHolder {
  int processId = 0;  // 0 for a device stacked on this one
  bool read = false;
  bool write = false;
  std::string name;  // process name, or the stacked device's name
};

// Processes (this one left out) with the device node open, and devices stacked on it (which hold it
// for reading and writing). The walk stops when timeoutMs have passed and reports what it found;
// the result then says false.
bool FindDeviceHolders(const std::string& devicePath, uint32_t timeoutMs, std::vector<DeviceHolder>* out);
// Processes (this one left out) using the file system mounted at a host folder: their current or
// root folder, their program, or a file they have open or mapped lies below it. Told from the paths
// procfs keeps, without asking the file system. The walk stops when timeoutMs have passed and
// reports what it found; the result then says false.
bool FindMountUsers(const std::string& mountPoint, uint32_t timeoutMs, std::vector<DeviceHolder>* out);
// Whether that one process has the device node open.
bool ProcessHoldsDevice(int processId, const std::string& devicePath);

}  // namespace platform
