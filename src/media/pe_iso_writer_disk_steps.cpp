#include "media/pe_iso_writer_disk_steps.h"

#include "base/debug_log.h"
#include "base/error_status.h"
#include "disk/boot_records.h"
#include "disk/disk_status.h"
#include "disk/mbr_writer.h"
#include "disk/sector_io.h"

// The formatter and the disk check are linked in here once the disk layer has them; until then the
// step fails the job with its own code rather than pretend it ran.
namespace {
bool Unavailable(const char* step, uint32_t status) {
  DebugLog("%s is not available in this build\n", step);
  ErrorStatus = status;
  return false;
}
}  // namespace

bool JobFormatPartition(Disk*, bool, uint64_t, uint32_t, uint32_t, const char16_t*, uint32_t, Progress*) {
  return Unavailable("Formatting", kStatusNotSupported);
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

bool JobRunChkdsk(Disk*, char16_t, Progress*) {
  DebugLog("The disk check is not available in this build\n");
  return false;
}
