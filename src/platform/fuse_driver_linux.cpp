#include "platform/fuse_driver.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/device_holders.h"

namespace platform {

bool IsFuseDriverProcess(int processId) {
  const std::string fdDir = "/proc/" + std::to_string(processId) + "/fd";
  DIR* fds = ::opendir(fdDir.c_str());
  if (!fds) return false;
  bool found = false;
  char target[64];
  while (struct dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target) == "/dev/fuse") {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

std::vector<int> FuseDriversHolding(const std::string& devicePath) {
  std::vector<int> out;
  std::vector<DeviceHolder> holders;
  FindDeviceHolders(devicePath, 2000, &holders);
  for (const auto& h : holders)
    if (h.processId && IsFuseDriverProcess(h.processId)) out.push_back(h.processId);
  return out;
}

bool WaitForDriversToLetGo(const std::string& devicePath, std::vector<int> drivers, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Only the known drivers' own descriptors are looked at while they hold on, not every process's.
    while (std::any_of(drivers.begin(), drivers.end(),
                       [&](int driver) { return ProcessHoldsDevice(driver, devicePath); })) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A driver that daemonizes serves the mount from a process it forked while mounting, which
    // may not have been among those found: look again until no driver is left on the device.
    drivers = FuseDriversHolding(devicePath);
    if (drivers.empty()) return true;
  }
}

}  // namespace platform
