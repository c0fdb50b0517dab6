#pragma once
// Boot repair: makes the partition that holds a Windows bootable again by recreating the boot files
// on the partition the firmware or the MBR code starts (the boot partition of the same disk) and, on
// MBR disks, by rewriting the boot code of the disk and of the partitions involved.
#include <string>

class Partition;

// Repairs the boot of the Windows on `windowsPartition`. True when the boot files were written and
// every tool it ran succeeded; the log shows each step.
bool FixupWindowsBoot(Partition* windowsPartition);

// Replaces every occurrence of `from` (not empty) by `to`, never searching the inserted text again.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to);

// Calls the add-on library's "TQNAddon" entry point (TQNAddon.dll beside the program) with the
// partition's drive path ("C:"); nothing when the partition has no letter or there is no add-on.
void RunTQNAddon(Partition* partition);
