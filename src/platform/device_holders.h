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
// Whether that one process has the device node open.
bool ProcessHoldsDevice(int processId, const std::string& devicePath);

}  // namespace platform
