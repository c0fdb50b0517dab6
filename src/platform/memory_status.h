#pragma once
// The machine's memory.
#include <cstdint>

namespace platform {

// Bytes of physical memory; 0 when unknown.
uint64_t GetTotalPhysicalMemory();

}  // namespace platform
