#pragma once
// Drive letters and disk numbers belong to the process that gives them. A stand-in tool that the
// program starts must name volumes and disks as the program does, so every child gets a snapshot of
// the program's naming in its environment (variable ZZ_NAMING), and a stand-in loads it at start.
#include <string>

namespace platform {

inline constexpr const char* kNamingVariable = "ZZ_NAMING";

// The snapshot as text: the letter table, the device-tree roots and the disk numbers given so far.
std::string CaptureNamingSnapshot();
// Makes this process's naming that of the snapshot. false for text that is no snapshot (nothing
// changes then).
bool ApplyNamingSnapshot(const std::string& snapshot);
// Applies the snapshot in the environment, when there is one; true when one was applied.
bool LoadNamingSnapshot();

}  // namespace platform
