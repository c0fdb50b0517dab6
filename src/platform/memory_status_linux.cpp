/*
 * Reports physical memory as page count times page size from sysconf; 0 when either is
 * unavailable.
 */
#include "platform/memory_status.h"

#include <unistd.h>

namespace platform {

uint64_t GetTotalPhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

}  // namespace platform
