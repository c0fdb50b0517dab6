/*
 * Helpers shared by both image engines. They tell whether a partition's layout can be read, name a
 * volume so it can be taken offline, take a capture's source offline, and map a program path to a
 * host path.
 */
#include "images/image_volumes.h"

#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "platform/files.h"
#include "platform/offline_volume.h"

bool PartitionUsable(Partition* partition) {
  if (!partition || !partition->disk) return false;
  char16_t fileSystem[32];
  return partition->disk->GetPartitionData(fileSystem, 32);
}

std::u16string VolumePathOf(const Partition* partition) {
  if (!partition->drivePath.IsEmpty()) return U16Of(partition->drivePath);
  // A partition with no letter is named through the GLOBALROOT namespace by its device path.
  return u"\\\\?\\GLOBALROOT" + U16Of(partition->devicePath);
}

std::unique_ptr<platform::OfflineVolume> TakeSourceOffline(Partition* source, const char16_t* imagePath) {
  if (DiskList::Instance()->FindPartitionOfPath(imagePath, nullptr) == source) return nullptr;
  return platform::OfflineVolume::Take(VolumePathOf(source));
}

bool HostPathOf(const char16_t* programPath, std::string* hostPath) {
  return programPath && programPath[0] && platform::GetLibraryPath(programPath, hostPath);
}
