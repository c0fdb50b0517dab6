// The disk-layer helpers of disk_image_support.h, apart so the lower suites need no disk library.
#include "disk/disk_model.h"
#include "platform/block_devices.h"
#include "support/disk_image_support.h"

namespace testsupport {

// Scans in order and returns the first partition whose number is n; a null disk or no match gives
// nullptr.
Partition* PartitionNumbered(Disk* disk, uint32_t n) {
  for (int i = 0; disk && i < disk->partitions.GetCount(); ++i) {
    auto* p = static_cast<Partition*>(disk->partitions.Get(i));
    if (p->partitionNumber == n) return p;
  }
  return nullptr;
}

Disk* RebuildWithSystemPartition(const std::string& wholeDevice, uint32_t n) {
  DiskList::Rebuild();
  DiskList* list = DiskList::Instance();
  uint32_t number = 99, part = 0;
  // Fails when the list is missing or the path yields no device number; the partition number read
  // back is not used.
  if (!list || !platform::GetDeviceNumberOfPath(wholeDevice, &number, &part)) return nullptr;
  // Every partition of every disk loses its system flag first, so only the chosen one ends up
  // marked. When partition n is missing, the flags stay cleared and nullptr is returned.
  for (int d = 0; d < list->GetCount(); ++d)
    for (int i = 0; i < list->GetDisk(d)->partitions.GetCount(); ++i)
      static_cast<Partition*>(list->GetDisk(d)->partitions.Get(i))->isSystem = 0;
  Disk* disk = list->FindDisk(number);
  Partition* system = PartitionNumbered(disk, n);
  if (!system) return nullptr;
  system->isSystem = 1;
  return disk;
}

}  // namespace testsupport
