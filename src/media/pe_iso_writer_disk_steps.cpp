#include "media/pe_iso_writer_disk_steps.h"

#include "base/debug_log.h"
#include "base/error_status.h"
#include "disk/boot_records.h"
#include "disk/disk_status.h"
#include "disk/format_partition.h"
#include "disk/mbr_writer.h"
#include "disk/sector_io.h"

bool JobFormatPartition(Disk* disk, bool useVds, uint64_t offset, uint32_t clusterSize, uint32_t fileSystem,
                        const char16_t* label, uint32_t flags, Progress* progress) {
  // The kind is 16-bit there; a wider value must not wrap into a valid one.
  const uint16_t kind = fileSystem > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(fileSystem);
  return FormatPartition(disk, useVds, offset, clusterSize, kind, label, flags, progress);
}

bool JobWriteMbr(Disk* disk, platform::DriveHandle drive, int style, uint8_t fileSystem, int target,
                 const ImageReport* report) {
  return WriteMbr(disk, drive, style, fileSystem, target, report);
}

bool JobWriteSbr(Disk* disk, platform::DriveHandle drive, bool oldBiosFixes, const ImageReport* report) {
  return WriteSbr(disk, drive, oldBiosFixes, report);
}

bool JobWritePartitionBootRecord(Disk* disk, platform::DriveHandle volume, const ImageReport* report) {
  SectorIoContext context{volume, 0, disk};
  return WritePartitionBootRecord(disk, &context, report);
}

bool JobRunChkdsk(Disk* disk, char16_t letter, Progress* progress) { return RunChkdsk(disk, letter, progress); }
