/*
 * Maps each Privilege to Linux capability bits and checks them against the effective set read from
 * /proc/self/status; every required bit must be present.
 */
#include "platform/process_privileges.h"

#include <linux/capability.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// The effective capability set from /proc/self/status ("CapEff:\t<hex>").
bool EffectiveCapabilities(uint64_t* caps) {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long v = 0;
    // The value after "CapEff:" is hex, and %llx skips the tab before it.
    if (std::strncmp(line, "CapEff:", 7) == 0 && std::sscanf(line + 7, "%llx", &v) == 1) {
      *caps = v;
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

uint64_t Bit(int cap) { return uint64_t{1} << cap; }

}  // namespace

bool HoldsPrivilege(Privilege privilege) {
  uint64_t need = 0;
  switch (privilege) {
    case Privilege::Shutdown:
      need = Bit(CAP_SYS_BOOT);
      break;
    case Privilege::SystemEnvironment:
      need = Bit(CAP_SYS_ADMIN);
      break;
    case Privilege::Backup:
      need = Bit(CAP_DAC_READ_SEARCH);
      break;
    case Privilege::Restore:
      // Restore needs all three bits, so a process that lacks only CAP_CHOWN gets false.
      need = Bit(CAP_DAC_OVERRIDE) | Bit(CAP_CHOWN) | Bit(CAP_FOWNER);
      break;
  }
  uint64_t caps = 0;
  // When the status file cannot be read or has no CapEff line, the result is false, even for root.
  return EffectiveCapabilities(&caps) && (caps & need) == need;
}

}  // namespace platform
