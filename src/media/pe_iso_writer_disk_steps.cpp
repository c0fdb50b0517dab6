#include "media/pe_iso_writer_disk_steps.h"

#include "base/debug_log.h"
#include "base/error_status.h"
#include "disk/disk_status.h"

// The formatter and the boot-record writers are linked in here as they become part of the disk
// layer; until then the step fails the job with its own code rather than pretend it ran.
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

bool JobWriteMbr(Disk*, platform::DriveHandle, int, uint8_t, int, const ImageReport*) {
  return Unavailable("The MBR writer", kStatusWriteFault);
}

bool JobWriteSbr(Disk*, platform::DriveHandle, bool, const ImageReport*) {
  return Unavailable("The second-stage writer", kStatusWriteFault);
}

bool JobWritePartitionBootRecord(Disk*, platform::DriveHandle, const ImageReport*) {
  return Unavailable("The partition boot record writer", kStatusWriteFault);
}

bool JobRunChkdsk(Disk*, char16_t, Progress*) {
  DebugLog("The disk check is not available in this build\n");
  return false;
}
