/*
 * Turns each internal partition that has a drive path into a data-folder candidate with its first
 * character as letter and its free bytes, appended to `out`; false only when DiskList has no
 * instance, and then `out` is untouched.
 */
#include <vector>

#include "app/global_config.h"
#include "disk/disk_model.h"

bool DiskListDataFolderCandidates(std::vector<DataFolderCandidate>* out) {
  DiskList* disks = DiskList::Instance();
  if (disks == nullptr) return false;
  disks->ForEachInternalPartition(
      [](Partition* partition, void* user) {
        if (partition->drivePath.IsEmpty()) return;
        DataFolderCandidate c;
        c.letter = partition->drivePath.GetText()[0];
        c.freeBytes = partition->freeBytes;
        c.jobTarget = partition->isSystem != 0;  // a reinstall overwrites it
        static_cast<std::vector<DataFolderCandidate>*>(user)->push_back(c);
      },
      out);
  return true;
}
