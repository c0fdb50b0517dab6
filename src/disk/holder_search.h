#pragma once
// The search for other processes holding a drive open, to learn whether they only read it and to
// give them time to let go.
#include <cstdint>

class Disk;

// Result bits of a search.
inline constexpr uint8_t kHolderRead = 0x01;
inline constexpr uint8_t kHolderWrite = 0x02;
inline constexpr uint8_t kHolderExecute = 0x04;
inline constexpr uint8_t kHolderFound = 0x80;

// Access summary of the holders (this process left out) of a device name, within the time-out.
uint8_t SearchProcessHandles(const char16_t* deviceName, uint32_t timeoutMs);
// Searches the disk and each of its drive letters within 5000 ms in all; returns the milliseconds
// left of the 5000 (0 when used up).
uint32_t SearchDriveHolders(Disk* disk, uint32_t budgetMs);
