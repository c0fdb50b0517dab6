#pragma once
// User-space file system drivers that hold a device. Internal to the Linux layer.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Whether the process serves a user-space file system (it has the FUSE device open).
bool IsFuseDriverProcess(int processId);

// Ids of the user-space drivers that hold the device now.
std::vector<int> FuseDriversHolding(const std::string& devicePath);

// Waits until neither `drivers` nor any other user-space driver holds the device any more (they
// let go some time after their unmount returns), at most `timeoutMs`. False when one still holds
// it then.
bool WaitForDriversToLetGo(const std::string& devicePath, std::vector<int> drivers, uint32_t timeoutMs);

}  // namespace platform
