#pragma once
// The search for other processes holding a device open, to learn whether they only read it.
#include <cstdint>

// Result bits of a search.
inline constexpr uint8_t kHolderRead = 0x01;
inline constexpr uint8_t kHolderWrite = 0x02;
inline constexpr uint8_t kHolderExecute = 0x04;
inline constexpr uint8_t kHolderFound = 0x80;

// Access summary of the holders (this process left out) of a device name, within the time-out.
uint8_t SearchProcessHandles(const char16_t* deviceName, uint32_t timeoutMs);
