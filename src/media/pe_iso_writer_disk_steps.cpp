#include "media/pe_iso_writer_disk_steps.h"

#include "base/debug_log.h"
#include "base/error_status.h"
#include "disk/boot_records.h"
#include "disk/disk_status.h"
#include "disk/disk_text.h"
#include "disk/fat_volume_writer.h"
#include "disk/format_partition.h"
#include "disk/mbr_writer.h"
#include "disk/ntfs_volume_writer.h"
#include "disk/sector_io.h"
#include "media/image_report.h"
#include "media/program_file.h"
#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/volume_probe.h"

bool JobFormatPartition(Disk* disk, bool useVds, uint64_t offset, uint32_t clusterSize, uint32_t fileSystem,
                        const char16_t* label, uint32_t flags, Progress* progress) {
  // The kind is 16-bit there; a wider value must not wrap into a valid one.
  const uint16_t kind = fileSystem > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(fileSystem);
  return FormatPartition(disk, useVds, offset, clusterSize, kind, label, flags, progress);
}

namespace {

// The report's facts for the boot-code writers; null without a report.
const BootImageFacts* FactsOf(const ImageReport* report, BootImageFacts* facts) {
  if (!report) return nullptr;
  *facts = report->BootFacts();
  return facts;
}

}  // namespace

bool JobWriteMbr(Disk* disk, platform::DriveHandle drive, int style, uint8_t fileSystem, int target,
                 const ImageReport* report) {
  BootImageFacts facts;
  return WriteMbr(disk, drive, style, fileSystem, target, FactsOf(report, &facts));
}

bool JobWriteSbr(Disk* disk, platform::DriveHandle drive, bool oldBiosFixes, const ImageReport* report) {
  BootImageFacts facts;
  return WriteSbr(disk, drive, oldBiosFixes, FactsOf(report, &facts));
}

bool JobWritePartitionBootRecord(Disk* disk, platform::DriveHandle volume, const ImageReport* report) {
  SectorIoContext context{volume, 0, disk};
  BootImageFacts facts;
  return WritePartitionBootRecord(disk, &context, FactsOf(report, &facts));
}

bool JobRunChkdsk(Disk* disk, char16_t letter, Progress* progress) { return RunChkdsk(disk, letter, progress); }

namespace {

// The device, folder and file system of the volume at a letter when a user-space driver mounts it
// as FAT or NTFS.
bool UserSpaceVolumeAt(char16_t letter, std::string* node, std::string* folder, std::string* fileSystem) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
  for (const auto& d : platform::ListDriveLetters())
    if (d.letter == letter && !d.devicePath.empty()) {
      *node = d.devicePath;
      *folder = d.mountPoint;
    }
  if (node->empty()) return false;
  const auto mounts = platform::MountsOfDevice(*node);
  platform::VolumeProbe probe;
  if (mounts.empty() || mounts.front().fsType.rfind("fuse", 0) != 0 || !platform::ProbeVolume(*node, &probe))
    return false;
  *fileSystem = probe.fileSystem;
  return probe.fileSystem == "FAT32" || probe.fileSystem == "FAT" || probe.fileSystem == "NTFS";
}

}  // namespace

bool JobExtractIso(ImageReport* report, const char16_t* target, Progress* progress) {
  std::string node, folder, fileSystem;
  if (!progress || !target || !target[0] || !UserSpaceVolumeAt(target[0], &node, &folder, &fileSystem))
    return report->ExtractISO(target, progress);
  if (!platform::UnmountDevice(node)) {
    DebugLog("Could not unmount the volume to write it: %s\n", ErrorText().c_str());
    return report->ExtractISO(target, progress);
  }
  bool ok = false;
  platform::DriveHandle drive = platform::OpenDrive(node, true, false);
  std::unique_ptr<VolumeWriter> writer;
  if (platform::IsValidDrive(drive)) {
    if (fileSystem == "NTFS")
      writer = NtfsVolumeWriter::Open(drive);
    else
      writer = FatVolumeWriter::Open(drive);
  }
  const bool taken = writer != nullptr;
  if (taken) {
    RouteProgramWrites(target[0], writer.get());
    ok = report->ExtractISO(target, progress);
    RouteProgramWrites(target[0], nullptr);
    if (!writer->Finish()) {
      DebugLog("Could not write the volume's data to the device: %s\n", ErrorText().c_str());
      if (!ErrorStatusIsNegative()) ErrorStatus = kStatusWriteFault;
      ok = false;
    }
    writer.reset();
  }
  platform::CloseDrive(drive);
  // Back at the same folder and letter, as a remount leaves it.
  if (!platform::MountDevice(node, folder)) {
    platform::ReleaseDriveLetter(target[0]);
    // A volume whose writes were lost may not mount again; the lost writes are what went wrong.
    if (!ErrorStatusIsNegative()) ErrorStatus = kStatusRemountFailed;
    return false;
  }
  platform::AssignDriveLetter(target[0], folder);
  // A volume the writer could not take is written through its mount after all.
  return taken ? ok : report->ExtractISO(target, progress);
}
