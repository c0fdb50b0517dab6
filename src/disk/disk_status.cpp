/*
 * Maps disk job status codes to short texts for the log and turns VDS results into statuses.
 * DiskStatusMeaning searches the table in order and returns the text of the first entry with an
 * equal code, or null when no entry has it.
 */
#include "disk/disk_status.h"

namespace {
struct Meaning {
  uint32_t status;
  const char* text;
};
// Each code appears once here; a status that is added without a row here gets no text in the log.
const Meaning kMeanings[] = {
    {kStatusNoVdsVolume, "No volume matched the partition to format"},
    {kStatusAccessDenied, "Access denied"},
    {kStatusInvalidVolumeHandle, "The volume handle is invalid"},
    {kStatusOutOfMemory, "Out of memory"},
    {kStatusNoImagePath, "The image report has no image path"},
    {kStatusWriteProtected, "The medium is write-protected"},
    {kStatusNotReady, "The device is not ready"},
    {kStatusWriteFault, "Write fault"},
    {kStatusReadFault, "Read fault"},
    {kStatusGeneralFailure, "General failure"},
    {kStatusNotSupported, "Not supported"},
    {kStatusInvalidParameter, "Invalid parameter"},
    {kStatusOpenFailed, "The drive or volume could not be opened or locked"},
    {kStatusInvalidLabel, "The label is not valid"},
    {kStatusPartitionFailure, "Partitioning failed"},
    {kStatusNoMedia, "No medium in the drive"},
    {kStatusNoVolumeName, "The new volume's name could not be read"},
    {kStatusDriveTimeout, "The logical drive did not appear in time"},
    {kStatusDeviceInUse, "The device is in use"},
    {kStatusCancelled, "The job was cancelled"},
    {kStatusBadClusterCount, "The FAT32 layout has too many or too few clusters"},
    {kStatusIncompatibleFileSystem, "Incompatible file system"},
    {kStatusCannotQuickFormat, "The volume cannot be quick-formatted"},
    {kStatusInvalidClusterSize, "Invalid cluster size"},
    {kStatusInvalidVolumeSize, "Invalid volume size"},
    {kStatusIsoScanFailed, "The ISO scan failed"},
    {kStatusIsoExtractFailed, "The ISO extraction failed"},
    {kStatusRemountFailed, "The volume could not be mounted again"},
    {kStatusPatchFailed, "The setup files could not be patched"},
    {kStatusNoDriveLetter, "No drive letter could be found or assigned"},
    {kStatusCannotMount, "The new volume could not be mounted"},
};
}  // namespace

// Only a result of 1 is replaced, by kStatusGeneralFailure; every other value, 0 included, is
// stored unchanged.
uint32_t StatusFromVdsResult(uint32_t hresult) { return hresult == 1 ? kStatusGeneralFailure : hresult; }

const char* DiskStatusMeaning(uint32_t status) {
  for (const auto& m : kMeanings)
    if (m.status == status) return m.text;
  return nullptr;
}
