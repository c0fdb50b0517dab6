#pragma once
// A bounded pause for whoever holds a disk: searches its device and each of its drive letters,
// which gives the holders time to let go.
#include <cstdint>

class Disk;

// Searches the disk and each of its drive letters within 5000 ms in all; returns the milliseconds
// left of the 5000 (0 when used up).
uint32_t SearchDriveHolders(Disk* disk, uint32_t budgetMs);
