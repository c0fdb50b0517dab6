#pragma once
// A bounded pause for whoever holds a disk: searches its device and each of its drive letters,
// which gives the holders time to let go.
#include <cstdint>
#include <string>

class Disk;

// Searches the disk and each of its drive letters within 5000 ms in all; returns the milliseconds
// left of the 5000 (0 when used up).
uint32_t SearchDriveHolders(Disk* disk, uint32_t budgetMs);

// Who keeps the disk from a job that is to write it: processes using a volume of the disk that stays
// mounted, processes with the disk or one of its volumes open for writing, devices stacked on them;
// as "name (PID n)" or the device's or mount point's name, joined by ", ". With `takeDown` every
// mounted volume of the disk is unmounted first, so only one that stays mounted is named. Readers are
// left out: a job goes on beside them. Empty when nothing keeps the disk.
std::string DescribeDiskHolders(uint32_t diskNumber, bool takeDown);
