/*
 * Reports UEFI firmware by the kernel's EFI directory, unless a test override forces the answer.
 */
#include "platform/firmware.h"

#include <sys/stat.h>

#include <atomic>

namespace platform {

namespace {
std::atomic<int> g_override{-1};
}

bool IsUefiFirmware() {
  const int forced = g_override.load();
  // Any negative override falls through to the real check.
  if (forced >= 0) return forced != 0;
  struct stat st;
  return stat("/sys/firmware/efi", &st) == 0 && S_ISDIR(st.st_mode);
}

void SetFirmwareOverride(int uefi) { g_override = uefi; }

}  // namespace platform
