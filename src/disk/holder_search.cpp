#include "disk/holder_search.h"

#include <vector>

#include "disk/disk_text.h"
#include "platform/device_holders.h"

uint8_t SearchProcessHandles(const char16_t* deviceName, uint32_t timeoutMs) {
  // Device names are device nodes here; the walk itself keeps to the time-out.
  std::vector<platform::DeviceHolder> holders;
  platform::FindDeviceHolders(Utf8Of(deviceName), timeoutMs, &holders);
  uint8_t result = 0;
  for (const auto& h : holders) {
    result |= kHolderFound;
    if (h.read) result |= kHolderRead;
    if (h.write) result |= kHolderWrite;
  }
  return result;
}
