#pragma once
// What both image engines need of the partitions they work on.
#include <memory>
#include <string>

class Partition;
namespace platform {
class OfflineVolume;
}

// A partition of a known disk whose layout can be read.
bool PartitionUsable(Partition* partition);
// How the partition's volume is named to take it offline: its letter, else its device.
std::u16string VolumePathOf(const Partition* partition);
// Takes a capture's source volume offline, so that it does not change while it is read, unless the
// image file is written onto that same volume. Null when it stays online.
std::unique_ptr<platform::OfflineVolume> TakeSourceOffline(Partition* source, const char16_t* imagePath);
// A program path as this host's file system names it, for a library or tool that opens it by name
// (see platform::GetLibraryPath); false when it maps to none or leads out of its volume.
bool HostPathOf(const char16_t* programPath, std::string* hostPath);
