#include "media/pe_iso_writer.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/progress.h"
#include "base/system_version.h"
#include "base/text_ids.h"
#include "disk/disk_model.h"
#include "disk/disk_status.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "disk/drive_holders.h"
#include "disk/partition_layout.h"
#include "disk/volume_ops.h"
#include "media/image_report.h"
#include "media/iso_local_name.h"
#include "media/pe_iso_writer_disk_steps.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/thread_pool.h"
#include "platform/volume_namespace.h"

std::atomic<bool> PEIsoWriterBusy{false};
std::atomic<bool> PEIsoWriterImageCopyFailed{false};
std::atomic<char16_t> PEIsoWriterDriveLetter{0};

namespace {

constexpr uint32_t kTextTitle = 111;
constexpr uint32_t kTextDeleting = 116;
constexpr uint32_t kTextRepartitioning = 117;

std::mutex g_stepsMutex;
PEIsoWriterSteps g_steps;

// What the last job's precheck found, for the window.
std::mutex g_outcomeMutex;
PEIsoWriterOutcome g_outcome;

void SetOutcome(PEIsoWriterOutcome outcome) {
  std::lock_guard<std::mutex> lock(g_outcomeMutex);
  g_outcome = std::move(outcome);
}

// The row of the chosen file system; a number outside the table has no traits (its format is refused).
const FileSystemTraits& Traits(const PEIsoWriterOptions& o) {
  static constexpr FileSystemTraits kNone{};
  const FileSystemTraits* traits = FileSystemTraitsOf(o.fileSystem);
  return traits ? *traits : kNone;
}

// --- the real steps ---

bool CloseDriveStep(platform::DriveHandle h) {
  platform::CloseDrive(h);
  return true;
}

int DiskOfProgramPath(const char16_t* path) {
  std::string host, node, mountPoint;
  if (!path || !platform::VolumeNamespace::ToHostPath(path, &host)) return -1;
  if (!platform::DeviceOfHostPath(host, &node, &mountPoint)) return -1;
  uint32_t disk = 0, partition = 0;
  if (!platform::GetDeviceNumberOfPath(node, &disk, &partition)) return -1;
  return static_cast<int>(disk);
}

// Takes the letter away from its volume: the volume is unmounted and the letter freed.
bool DeleteMountPointStep(const char16_t* mountPoint) {
  const char16_t letter = mountPoint[0];
  for (const auto& d : platform::ListDriveLetters()) {
    if (d.letter != letter) continue;
    if (!d.devicePath.empty() && !platform::UnmountDevice(d.devicePath)) return false;
    platform::ReleaseDriveLetter(letter);
    return true;
  }
  platform::SetLastError(ERROR_PATH_NOT_FOUND);
  return false;
}

bool MountVolumeStep(char16_t* mountPoint, const char16_t* volumeName) {
  char16_t names[27];
  return MountVolume(mountPoint, volumeName, names);
}

bool SetAttributesStep(const char16_t* path, uint32_t attributes) {
  return platform::SetPathAttributes(path, attributes);
}

void SleepStep(uint32_t ms) { DriveAccessSleep(ms); }

bool VolumeIsWholeDiskStep(uint32_t disk, const char16_t* volumeName) {
  WideString diskPath;
  diskPath.Format(u"\\\\.\\PhysicalDrive%u", disk);
  std::string volumeNode, diskNode;
  return platform::ResolveDrivePath(U16Of(volumeName), &volumeNode) &&
         platform::ResolveDrivePath(U16Of(diskPath.GetText()), &diskNode) && volumeNode == diskNode;
}

PEIsoWriterSteps Steps() {
  PEIsoWriterSteps s;
  {
    std::lock_guard<std::mutex> lock(g_stepsMutex);
    s = g_steps;
  }
  if (!s.openPhysical) s.openPhysical = OpenPhysicalDriveHandle;
  if (!s.openVolume) s.openVolume = OpenDriveHandle;
  if (!s.openLogical) s.openLogical = OpenLogicalDriveHandle;
  if (!s.closeDrive) s.closeDrive = CloseDriveStep;
  if (!s.sameDisk) s.sameDisk = [](const Disk* d, platform::DriveHandle h) { return d->IsSameDevice(h); };
  if (!s.volumeIsWholeDisk) s.volumeIsWholeDisk = VolumeIsWholeDiskStep;
  if (!s.updateProperties) s.updateProperties = platform::UpdateDriveProperties;
  if (!s.dismount) s.dismount = platform::DismountDrive;
  if (!s.getDriveLetters) s.getDriveLetters = GetDriveLetters;
  if (!s.diskOfPath) s.diskOfPath = DiskOfProgramPath;
  if (!s.deleteMountPoint) s.deleteMountPoint = DeleteMountPointStep;
  if (!s.unusedDriveLetter) s.unusedDriveLetter = GetUnusedDriveLetter;
  if (!s.vdsDeletePartitions) s.vdsDeletePartitions = VdsDeletePartitions;
  if (!s.vdsRefreshLayout) s.vdsRefreshLayout = VdsRefreshLayout;
  if (!s.logicalVolumeName) s.logicalVolumeName = GetLogicalVolumeName;
  if (!s.zeroPartitionTableSectors) s.zeroPartitionTableSectors = ZeroPartitionTableSectors;
  if (!s.deleteDriveLayout) s.deleteDriveLayout = DeleteDriveLayout;
  if (!s.createPartitionLayout)
    s.createPartitionLayout = [](Disk* d, platform::DriveHandle h, int style, uint32_t fs, bool marker, uint32_t extra,
                                 bool oldBios) {
      return CreatePartitionLayout(d, h, style, fs, marker, extra, oldBios);
    };
  if (!s.cycleDevice) s.cycleDevice = CycleDevice;
  if (!s.waitForLogicalDrive) s.waitForLogicalDrive = WaitForLogicalDrive;
  if (!s.formatPartition) s.formatPartition = JobFormatPartition;
  if (!s.writeMbr) s.writeMbr = JobWriteMbr;
  if (!s.writeSbr) s.writeSbr = JobWriteSbr;
  if (!s.writePartitionBootRecord) s.writePartitionBootRecord = JobWritePartitionBootRecord;
  if (!s.mountVolume) s.mountVolume = MountVolumeStep;
  if (!s.remountVolume) s.remountVolume = RemountVolume;
  if (!s.setAttributes) s.setAttributes = SetAttributesStep;
  if (!s.extractIso) s.extractIso = JobExtractIso;
  if (!s.patchXpSetupFiles) s.patchXpSetupFiles = PatchXPSetupFiles;
  if (!s.runChkdsk) s.runChkdsk = JobRunChkdsk;
  if (!s.searchHolders) s.searchHolders = SearchDriveHolders;
  if (!s.diskHolders) s.diskHolders = DescribeDiskHolders;
  if (!s.sleep) s.sleep = SleepStep;
  return s;
}

void Stage(PEIsoWriterContext* context, uint32_t textId) {
  if (context->progress) context->progress->SetProgress(context->progress->GetText(textId), 0);
}

void SetStatusUnlessNegative(uint32_t status) {
  if (!ErrorStatusIsNegative()) ErrorStatus = status;
}

uint32_t WriteErrorOrPartitionFailure() {
  const uint32_t e = LastWriteError.load();
  return e ? e : kStatusPartitionFailure;
}

// Letter of a program path "X:...", 0 when it has none.
char16_t DriveLetterOfPath(const char16_t* path) {
  if (!path || !path[0] || path[1] != u':') return 0;
  char16_t c = path[0];
  if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return (c >= u'A' && c <= u'Z') ? c : 0;
}

// A sink that shows nothing, for a job started without one.
class QuietProgress : public Progress {
 public:
  const char16_t* GetText(unsigned) override { return nullptr; }
  void SetProgress(const char16_t*, int) override {}
  void Finish(int) override {}
};

// What the sequences share: the open handles, the mount point and the end step.
class Sequence {
 public:
  Sequence(PEIsoWriterContext* context, ImageReport* report, bool vista)
      : context_(context), report_(report), vista_(vista), steps_(Steps()), disk_(context->options.disk) {
    const auto& o = context->options;
    const FileSystemTraits& fs = Traits(o);
    largeFat32_ = fs.ownFormatterAbove && disk_->size > fs.ownFormatterAbove;
    if (fs.uefiNtfsPartition)
      extra_ = kExtraPartitionUefiNtfs;
    else if (o.oldBiosFixes)
      extra_ = kExtraPartitionBiosCompat;
    uefiMarker_ = o.partitionStyle == kPartitionStyleMbr && o.targetType == kBootTargetUefi;
  }

  int32_t Run() {
    Body();
    return End();
  }

 private:
  void CloseHandle(platform::DriveHandle* h) {
    if (platform::IsValidDrive(*h)) steps_.closeDrive(*h);
    *h = platform::InvalidDriveHandle();
  }

  // Opens the disk or its new volume for writing; refused, as a failed open, when the device is no
  // longer the disk the job was given (a stick swapped under the same name).
  bool OpenChecked(platform::DriveHandle* h, platform::DriveHandle opened) {
    *h = opened;
    if (!platform::IsValidDrive(*h)) {
      DebugLog("Could not open the drive for exclusive use: %s\n", ErrorText().c_str());
    } else if (!steps_.sameDisk(disk_, *h)) {
      DebugLog("The drive is no longer the disk that was chosen: refusing to write it\n");
      CloseHandle(h);
    }
    if (platform::IsValidDrive(*h)) return true;
    *h = platform::InvalidDriveHandle();
    ErrorStatus = kStatusOpenFailed;
    return false;
  }

  // The job's steps in their order; each returns false when the sequence ends there.
  using Step = bool (Sequence::*)();
  void Body() {
    if (vista_) Stage(context_, kTextTitle);
    // Steps that leave the partition layout alone (`sameTree`) answer their device lookups from one
    // reading of the device tree; the others read it afresh, as their waits must.
    static constexpr struct {
      Step step;
      bool sameTree;
    } kSteps[] = {
        {&Sequence::OpenDisk, true},
        {&Sequence::TakeDriveLetter, true},
        {&Sequence::CheckVolumesReleased, false},
        {&Sequence::DeleteOldPartitions, false},
        {&Sequence::LockOldVolume, true},
        {&Sequence::ResetLayout, false},
        {&Sequence::Repartition, false},
        {&Sequence::WaitForNewVolume, false},
        {&Sequence::Format, false},
        {&Sequence::WriteBootCode, false},
        {&Sequence::FindNewVolume, true},
        {&Sequence::WriteVolumeBootRecord, true},
        {&Sequence::MountNewVolume, true},
        {&Sequence::CopyFiles, false},
    };
    for (const auto& s : kSteps) {
      std::optional<platform::DeviceTreeSnapshot> snapshot;
      if (s.sameTree) snapshot.emplace();
      if (!(this->*s.step)()) return;
    }
  }

  bool OpenDisk() {
    if (OpenChecked(&drive_, steps_.openPhysical(disk_->number, true, vista_ ? false : true, false))) return true;
    const std::string holders = steps_.diskHolders(disk_->number, false);
    if (!holders.empty()) RefuseDriveInUse(holders);
    return false;
  }

  // The drive's volumes are down now. Something that keeps one mounted or writes the drive would
  // make the job fail once it has changed the drive: it is refused here, before anything is written.
  bool CheckVolumesReleased() {
    const std::string holders = steps_.diskHolders(disk_->number, true);
    if (holders.empty()) return true;
    RefuseDriveInUse(holders);
    ErrorStatus = kStatusOpenFailed;
    return false;
  }

  void RefuseDriveInUse(const std::string& holders) {
    DebugLog("Refusing to write the drive: it is in use by %s\n", holders.c_str());
    std::lock_guard<std::mutex> lock(g_outcomeMutex);
    g_outcome.refusal.cause = PrecheckCause::kDriveInUse;
    g_outcome.refusal.logLine = "the drive is in use by " + holders;
    g_outcome.refusal.subject = holders;
  }

  // VDS deletes the old partitions; a failure there is only noted, the layout reset follows anyway.
  bool DeleteOldPartitions() {
    if (!vista_) return true;
    CloseHandle(&drive_);
    Stage(context_, kTextDeleting);
    if (!steps_.vdsDeletePartitions(disk_)) {
      platform::SetLastError(ErrorStatus.load());
      DebugLog("Notice: Could not delete partitions: %s\n", ErrorText().c_str());
      ErrorStatus = 0;
    }
    if (!OpenChecked(&drive_, steps_.openPhysical(disk_->number, true, true, false))) return false;
    if (!steps_.updateProperties(drive_)) DebugLog("Could not refresh drive layout: %s", ErrorText().c_str());
    return true;
  }

  // The disk's first volume, if any, is locked and dismounted while the layout changes under it.
  bool LockOldVolume() {
    char16_t* name = steps_.logicalVolumeName(disk_->number, 0, false);
    if (!name) {
      DebugLog("No logical drive found (unpartitioned?)\n");
      DebugLog("Drive does not appear to be partitioned\n");
      return true;
    }
    if (steps_.volumeIsWholeDisk(disk_->number, name)) {
      // A file system over the whole device, without a partition table: its volume is the disk the
      // job holds locked already, and goes down through that handle.
      std::free(name);
      DebugLog("The volume is the whole disk (no partition table): it is held through the disk's lock\n");
      if (!steps_.dismount(drive_))
        DebugLog(vista_ ? "Trying to continue regardless..." : "Trying to continue regardless...\n");
      return true;
    }
    volume_ = steps_.openVolume(name, true, true, false);
    std::free(name);
    if (!platform::IsValidDrive(volume_)) {
      DebugLog("Could not lock volume\n");
      ErrorStatus = kStatusOpenFailed;
      return false;
    }
    if (!steps_.dismount(volume_))
      DebugLog(vista_ ? "Trying to continue regardless..." : "Trying to continue regardless...\n");
    return true;
  }

  bool ResetLayout() {
    if (!vista_) steps_.deleteDriveLayout(drive_);
    if (!report_->isIso) return true;
    if (steps_.zeroPartitionTableSectors(drive_, disk_, largeFat32_) && steps_.deleteDriveLayout(drive_)) return true;
    if (vista_) DebugLog("Could not reset partitions\n");
    ErrorStatus = WriteErrorOrPartitionFailure();
    return false;
  }

  // The new layout, then the old volume's lock is given up.
  bool Repartition() {
    const auto& o = context_->options;
    if (vista_) Stage(context_, kTextRepartitioning);
    if (!steps_.createPartitionLayout(disk_, drive_, o.partitionStyle, o.fileSystem, uefiMarker_, extra_,
                                      o.oldBiosFixes != 0)) {
      ErrorStatus = WriteErrorOrPartitionFailure();
      return false;
    }
    if (!platform::IsValidDrive(volume_)) return true;
    platform::DriveHandle v = volume_;
    volume_ = platform::InvalidDriveHandle();
    if (steps_.closeDrive(v)) return true;
    DebugLog("Could not close volume: %s\n", ErrorText().c_str());
    ErrorStatus = kStatusAccessDenied;
    return false;
  }

  // The system is made to read the new layout, and the new partition's volume to appear.
  bool WaitForNewVolume() {
    if (vista_) {
      CloseHandle(&drive_);
      DebugLog("Refreshing drive layout...\n");
      uint32_t cycled = steps_.cycleDevice(disk_);
      if (cycled == 1164) {
        steps_.sleep(1000);
        cycled = steps_.cycleDevice(disk_);
      }
      DebugLog(cycled == 0 ? "Successfully cycled device\n" : "Cycling device failed!\n");
      steps_.vdsRefreshLayout(disk_);
    }
    DebugLog("Waiting for logical drive to reappear...\n");
    // No settle pause first: the wait polls until the volume is there.
    if (steps_.waitForLogicalDrive(disk_->number, disk_->mainPartitionOffset)) return true;
    DebugLog(vista_ ? "Logical drive was not found - aborting\n" : "Logical drive was not found!\n");
    SetStatusUnlessNegative(kStatusDriveTimeout);
    return false;
  }

  bool Format() {
    const auto& o = context_->options;
    if (steps_.formatPartition(disk_, vista_, disk_->mainPartitionOffset, o.clusterSize, o.fileSystem, o.label,
                               o.formatFlags, context_->progress))
      return true;
    if (vista_) DebugLog("Format error: %x\n", ErrorStatus.load());
    return false;
  }

  // The MBR and, where the image's loader needs one, the second stage after it.
  bool WriteBootCode() {
    const auto& o = context_->options;
    if (vista_ && !OpenChecked(&drive_, steps_.openPhysical(disk_->number, true, true, false))) return false;
    if (!steps_.writeMbr(disk_, drive_, o.partitionStyle, o.fileSystem, o.targetType, report_) ||
        !steps_.writeSbr(disk_, drive_, o.oldBiosFixes != 0, report_)) {
      SetStatusUnlessNegative(kStatusWriteFault);
      return false;
    }
    if (vista_) {
      // The new partition's volume is the one to wait for; offset 0 names no volume on a disk with a
      // table and would only run out the wait's time.
      steps_.waitForLogicalDrive(disk_->number, disk_->mainPartitionOffset);
    }
    return true;
  }

  bool FindNewVolume() {
    volumeName_.reset(steps_.logicalVolumeName(disk_->number, disk_->mainPartitionOffset, true));
    if (!volumeName_) {
      DebugLog(vista_ ? "Could not get volume name\n" : "Could not get GUID volume name\n");
      ErrorStatus = kStatusNoVolumeName;
      return false;
    }
    DebugLog(vista_ ? "Found volume %s\n" : "Found volume GUID %s\n", Utf8Of(volumeName_.get()).c_str());
    return true;
  }

  // The partition boot record goes through the new volume taken for exclusive use, as every other
  // write of the job, before its file system is mounted. The disk's own handle has done its work;
  // while it holds the disk, the system grants no partition of it to another exclusive user.
  bool WriteVolumeBootRecord() {
    CloseHandle(&drive_);
    if (!OpenChecked(&volume_, steps_.openLogical(disk_->number, disk_->mainPartitionOffset, true, true, false))) {
      DebugLog("Could not re-mount volume for partition boot record access\n");
      return false;
    }
    if (!steps_.writePartitionBootRecord(disk_, volume_, report_)) {
      SetStatusUnlessNegative(kStatusWriteFault);
      return false;
    }
    CloseHandle(&volume_);
    return true;
  }

  bool MountNewVolume() {
    const char16_t* volumeName = volumeName_.get();
    bool mounted = steps_.mountVolume(mountPoint_, volumeName);
    if (!mounted && freeLetter_ && platform::GetLastError() == ERROR_DIR_NOT_EMPTY) {
      // The free letter picked at the start was given to another volume in the meantime.
      const char16_t taken = mountPoint_[0];
      if (const char16_t other = steps_.unusedDriveLetter()) {
        DebugLog("Drive letter %c: was taken meanwhile, using %c:\n", static_cast<char>(taken),
                 static_cast<char>(other));
        mountPoint_[0] = other;
        mounted = steps_.mountVolume(mountPoint_, volumeName);
      }
    }
    if (!mounted) {
      const std::string nameUtf8 = Utf8Of(volumeName);
      if (vista_)
        DebugLog("Could not remount %s as %c: %s\n", nameUtf8.c_str(), static_cast<char>(mountPoint_[0]),
                 ErrorText().c_str());
      else
        DebugLog("Could not remount %s on %s: %s\n", nameUtf8.c_str(), Utf8Of(mountPoint_).c_str(),
                 ErrorText().c_str());
      ErrorStatus = kStatusCannotMount;
      return false;
    }
    if (Traits(context_->options).notContentIndexed) {
      if (vista_) DebugLog("Disabling file indexing...\n");
      // The volume's root through its letter: the namespace maps letters, not volume names.
      if (!steps_.setAttributes(mountPoint_, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) && vista_)
        DebugLog("Could not disable file indexing: %s", ErrorText().c_str());
    }
    PEIsoWriterDriveLetter = mountPoint_[0];
    return true;
  }

  // The image's files onto the new volume, the setup patch of older images, and the check.
  bool CopyFiles() {
    if (!steps_.remountVolume(mountPoint_)) return false;
    mountPoint_[2] = 0;
    // The extraction only scans without a sink; a job without one still writes the files.
    QuietProgress quiet;
    if (!steps_.extractIso(report_, mountPoint_, context_->progress ? context_->progress : &quiet)) {
      SetStatusUnlessNegative(kStatusIsoExtractFailed);
      return false;
    }
    if (report_->IsWinPE() && !steps_.patchXpSetupFiles(mountPoint_[0], report_)) ErrorStatus = kStatusPatchFailed;
    // The job succeeds only once its data is on the device: this remount writes the volume out and
    // fails when some of it could not be written.
    if (!steps_.remountVolume(mountPoint_)) return false;
    if (Traits(context_->options).checkAfterCopy) steps_.runChkdsk(disk_, mountPoint_[0], context_->progress);
    return true;
  }

  // Picks the letter for the new volume and frees the disk's letters. Every letter, and the disk
  // itself, is checked against the image's place before any letter is taken away.
  bool TakeDriveLetter() {
    const uint32_t n = disk_->number;
    char16_t letters[27] = {};
    uint32_t type = 0;
    if (!steps_.getDriveLetters(n, letters, &type)) {
      DebugLog("Failed to get a drive letter\n");
      ErrorStatus = kStatusNoDriveLetter;
      return false;
    }
    const char16_t isoLetter = DriveLetterOfPath(context_->isoPath.GetText());
    bool onTarget = steps_.diskOfPath(context_->isoPath.GetText()) == static_cast<int>(n);
    for (int i = 0; letters[i] && !onTarget; ++i) onTarget = letters[i] == isoLetter;
    if (onTarget) {
      DebugLog("ABORTED: Cannot use an image that is located on the target drive!\n");
      ErrorStatus = kStatusAccessDenied;
      return false;
    }
    if (letters[0]) {
      int count = 0;
      while (letters[count]) ++count;
      for (int i = count - 1; i >= 0; --i) {
        char16_t point[4] = {letters[i], u':', u'\\', 0};
        if (!steps_.deleteMountPoint(point))
          DebugLog("Failed to delete mountpoint %s: %s\n", Utf8Of(point).c_str(), ErrorText().c_str());
      }
      mountPoint_[0] = letters[0];
    } else {
      DebugLog("No drive letter was assigned...\n");
      mountPoint_[0] = steps_.unusedDriveLetter();
      freeLetter_ = true;
      if (!mountPoint_[0]) {
        DebugLog("Could not find a suitable drive letter\n");
        ErrorStatus = kStatusNoDriveLetter;
        return false;
      }
    }
    DebugLog("Will use '%c:' as volume mountpoint\n", static_cast<char>(mountPoint_[0]));
    return true;
  }

  int32_t End() {
    CloseHandle(&volume_);
    CloseHandle(&drive_);
    const int32_t status = static_cast<int32_t>(ErrorStatus.load());
    if (status >= 0 || !mountPoint_[0]) return status;
    if (char16_t* name = steps_.logicalVolumeName(disk_->number, 0, false)) {
      char16_t point[4] = {mountPoint_[0], u':', u'\\', 0};
      if (steps_.mountVolume(point, name)) {
        if (vista_)
          DebugLog("Re-mounted volume as %c: after error", static_cast<char>(point[0]));
        else
          DebugLog("Re-mounted volume as '%c:' after error\n", static_cast<char>(point[0]));
      }
      std::free(name);
    }
    return static_cast<int32_t>(ErrorStatus.load());
  }

  PEIsoWriterContext* context_;
  ImageReport* report_;
  bool vista_;
  PEIsoWriterSteps steps_;
  Disk* disk_;
  bool largeFat32_ = false;
  uint32_t extra_ = 0;
  bool uefiMarker_ = false;
  bool freeLetter_ = false;  // the letter was a free one, not the disk's own
  char16_t mountPoint_[4] = {0, u':', u'\\', 0};
  std::unique_ptr<char16_t, decltype(&std::free)> volumeName_{nullptr, &std::free};  // the new volume's name
  platform::DriveHandle drive_ = platform::InvalidDriveHandle();
  platform::DriveHandle volume_ = platform::InvalidDriveHandle();
};

// The copy of the system image into "X:\SystemImages"; 0, or the status of a failed copy, whose
// partial target is removed.
int32_t CopySystemImage(PEIsoWriterContext* context, char16_t letter) {
  const WideString& source = context->systemImagePath;
  if (source.IsEmpty() || !letter) return 0;
  platform::PathInfo info;
  if (!platform::GetPathInfo(source.GetText(), &info)) return 0;
  const char16_t* text = source.GetText();
  const char16_t* slash = nullptr;
  for (const char16_t* p = text; *p; ++p)
    if (*p == u'\\') slash = p;
  if (!slash || slash == text) return 0;

  WideString folder;
  folder.Format(u"%c:\\SystemImages", letter);
  if (!(platform::GetPathAttributes(folder.GetText()) & FILE_ATTRIBUTE_DIRECTORY) ||
      platform::GetPathAttributes(folder.GetText()) == INVALID_FILE_ATTRIBUTES)
    platform::CreateFolder(folder.GetText());
  WideString target;
  target.Format(u"%s\\%s", folder.GetText(), slash + 1);
  DebugLog("Copy file name: %s => %s\n", Utf8Of(text).c_str(), Utf8Of(target.GetText()).c_str());

  // A copy that cannot fit is refused before it starts.
  uint32_t refusal = 0;
  const uint64_t fileLimit = Traits(context->options).fileSizeLimit;
  if (fileLimit && info.size > fileLimit) {
    refusal = ERROR_FILE_TOO_LARGE;
  } else {
    std::string host;
    uint64_t total = 0, free = 0;
    // A file system that does not tell its size (total 0) is left to the copy itself.
    if (platform::VolumeNamespace::ToHostPath(folder.GetText(), &host) && platform::GetFreeSpace(host, &total, &free) &&
        total != 0 && free < info.size)
      refusal = ERROR_DISK_FULL;
  }
  if (refusal) {
    platform::SetLastError(refusal);
    DebugLog("Could not copy the system image: %s\n", ErrorText().c_str());
    return static_cast<int32_t>(StatusFromWindowsError(refusal));
  }
  if (!CopyFileWithProgress(text, target.GetText(), CopyProgressRoutine, context->progress)) {
    const uint32_t error = platform::GetLastError();
    DebugLog("Could not copy the system image: %s\n", ErrorText().c_str());
    return static_cast<int32_t>(StatusFromWindowsError(error ? error : ERROR_GEN_FAILURE));
  }
  const char16_t root[3] = {letter, u':', 0};
  if (!FlushVolume(root)) return static_cast<int32_t>(kStatusWriteFault);
  return 0;
}

void HideGrubLoader(char16_t letter) {
  if (!letter) return;
  WideString path;
  path.Format(u"%c:\\GRLDR", letter);
  if (platform::GetPathAttributes(path.GetText()) != INVALID_FILE_ATTRIBUTES)
    platform::SetPathAttributes(path.GetText(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

}  // namespace

void SetPEIsoWriterSteps(const PEIsoWriterSteps& steps) {
  std::lock_guard<std::mutex> lock(g_stepsMutex);
  g_steps = steps;
}

void ResetPEIsoWriterSteps() { SetPEIsoWriterSteps(PEIsoWriterSteps{}); }

uint32_t CopyProgressRoutine(int64_t totalSize, int64_t transferred, void* data) {
  auto* progress = static_cast<Progress*>(data);
  if (progress && totalSize != 0)
    progress->SetProgress(progress->GetText(kTextCopyingFiles), static_cast<int>(transferred * 100 / totalSize));
  return 0;
}

bool CopyFileWithProgress(const char16_t* source, const char16_t* target, CopyProgressFunction routine, void* data) {
  auto in = platform::File::Open(source, platform::kAccessRead, platform::kShareRead,
                                 platform::CreateDisposition::OpenExisting);
  if (!in) return false;
  uint64_t total = 0;
  if (!in->GetSize(&total)) return false;
  auto out = platform::File::Open(target, platform::kAccessWrite, 0, platform::CreateDisposition::CreateAlways);
  if (!out) return false;
  out->Reserve(total);
  std::vector<uint8_t> buffer(4u << 20);
  uint64_t done = 0;
  bool ok = true;
  if (routine) routine(static_cast<int64_t>(total), 0, data);
  for (;;) {
    size_t got = 0, put = 0;
    if (!in->Read(buffer.data(), buffer.size(), &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!out->Write(buffer.data(), got, &put)) {
      ok = false;
      break;
    }
    done += got;
    if (routine) routine(static_cast<int64_t>(total), static_cast<int64_t>(done), data);
  }
  if (ok) ok = out->Flush() && out->Close();
  if (!ok) {
    const uint32_t error = platform::GetLastError();
    out.reset();
    platform::RemoveFile(target);
    platform::SetLastError(error);
  }
  return ok;
}

bool PEIsoWriter::Start(const PEIsoWriterOptions* options, const char16_t* isoPath, const char16_t* systemImagePath,
                        Progress* progress) {
  bool idle = false;
  if (!options || !options->disk || !isoPath || !PEIsoWriterBusy.compare_exchange_strong(idle, true)) return false;
  auto* context = new (std::nothrow) PEIsoWriterContext;
  if (!context) {
    PEIsoWriterBusy = false;
    return false;
  }
  context->options = *options;
  context->isoPath = isoPath;
  context->systemImagePath = systemImagePath ? systemImagePath : u"";
  context->progress = progress;
  if (!platform::QueueWorkItem(PEIsoWriterWorker, context, platform::kWorkItemLongFunction)) {
    delete context;
    PEIsoWriterBusy = false;
    return false;
  }
  return true;
}

uint32_t PEIsoWriterWorker(void* param) {
  auto* context = static_cast<PEIsoWriterContext*>(param);
  if (!context) {
    PEIsoWriterBusy = false;
    return 0;
  }
  const NtVersionNumbers& version = GetNtVersionNumbers();
  ErrorStatus = 0;
  PEIsoWriterImageCopyFailed = false;
  SetOutcome({});
  // The loader step and the copy only ever touch the volume this job mounted.
  PEIsoWriterDriveLetter = 0;
  int32_t result = -1;
  ImageReport* report = nullptr;
  if (CheckImageForDisk(context, &report)) {
    result = version.major < 6 ? MakeBootableDiskXP(context, report) : MakeBootableDiskVista(context, report);
    delete report;
    DebugLog("make udisk implement: %x\n", static_cast<uint32_t>(result));
    const char16_t letter = PEIsoWriterDriveLetter.load();
    if (result == 0) {
      result = CopySystemImage(context, letter);
      PEIsoWriterImageCopyFailed = result != 0;
    }
    HideGrubLoader(letter);
  }
  if (context->progress) context->progress->Finish(result);
  delete context;
  PEIsoWriterBusy = false;
  return 0;
}

namespace {

// FAT32 needs 65,525 clusters; the formatters would make fewer, which other systems read as FAT16.
bool Fat32VolumeTooSmall(const PEIsoWriterOptions& o) {
  const uint32_t minClusters = Traits(o).minClusters;
  if (!minClusters) return false;
  uint64_t start = 0, length = 0;
  if (!PlanMainPartition(o.disk, o.partitionStyle, o.oldBiosFixes ? kExtraPartitionBiosCompat : 0, o.oldBiosFixes != 0,
                         0, &start, &length))
    return true;
  const uint64_t sector = o.disk->sectorSize ? o.disk->sectorSize : 512;
  // Without a cluster size the formatters take one sector per cluster on volumes this small.
  const uint64_t cluster = o.clusterSize ? o.clusterSize : sector;
  // 32 reserved sectors, then two FATs of 4 bytes for each cluster.
  const uint64_t reserved = 32 * sector;
  return length <= reserved || (length - reserved) / (cluster + 8) < minClusters;
}

// What the boot code the job writes starts from the image's files: BIOS through the MBR and the
// partition boot record (Windows and PE loaders, GRUB 2, Grub4DOS), UEFI through a removable-media
// loader in \EFI\BOOT (the image's own, or the tree of its efi*.img).
bool BiosStartsImage(const ImageReport& r) { return r.HasWindows() || r.hasGrub2 || r.hasGrldr; }
bool UefiStartsImage(const ImageReport& r) { return r.uefiLoaderBits != 0; }

// Bits of uefiLoaderBits for \EFI\BOOT\BOOTIA32.EFI and BOOTX64.EFI.
constexpr uint8_t kEfiBitIa32 = 1u << 1;
constexpr uint8_t kEfiBitX64 = 1u << 3;

PrecheckRefusal Refusal(PrecheckCause cause, std::string logLine, std::string subject = {}, std::string fileSystem = {},
                        uint64_t size = 0, uint64_t limit = 0) {
  PrecheckRefusal r;
  r.cause = cause;
  r.logLine = std::move(logLine);
  r.subject = std::move(subject);
  r.fileSystem = std::move(fileSystem);
  r.size = size;
  r.limit = limit;
  return r;
}

std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace

PrecheckRefusal FileSystemRefusal(const PEIsoWriterOptions& o) {
  const FileSystemTraits* fs = FileSystemTraitsOf(o.fileSystem);
  if (!fs)
    return Refusal(PrecheckCause::kFileSystem, Text("file system %u is not one the job knows", o.fileSystem), {},
                   std::to_string(o.fileSystem));
  // The volume must get a partition boot record of ours; without one the job would fail only after
  // formatting the drive.
  if (fs->bootRecord == BootRecordKind::None)
    return Refusal(PrecheckCause::kFileSystem, Text("the job writes no boot record for %s", fs->name), {}, fs->name);
  return {};
}

PrecheckRefusal ImageRefusal(const PEIsoWriterOptions& o, const ImageReport& r) {
  const FileSystemTraits& fs = Traits(o);
  const char* fsName = fs.name ? fs.name : "";
  if (r.projectedBytes > o.disk->size)
    return Refusal(
        PrecheckCause::kImageTooLarge,
        Text("the image's files need %" PRIu64 " bytes, the drive holds %" PRIu64, r.projectedBytes, o.disk->size), {},
        fsName, r.projectedBytes, o.disk->size);
  // Only an ISO can be extracted onto the new volume.
  if (!r.isIso) return Refusal(PrecheckCause::kNotIso, "the image is not an ISO image that can be read");
  if (fs.needsKnownLoader && !r.hasBootmgr && !r.hasBootmgrEfi && !r.usesMinint && !r.IsWinPE() && !r.hasGrub2 &&
      !r.hasGrldr)
    return Refusal(PrecheckCause::kNoKnownLoader,
                   Text("no loader that %s boot code starts in the image (bootmgr, WinPE, GRUB 2 or grldr)", fsName),
                   {}, fsName);
  if (fs.fileSizeLimit && r.largestFileSize > fs.fileSizeLimit)
    return Refusal(
        PrecheckCause::kFileTooLarge,
        Text("%s is %" PRIu64 " bytes, larger than %s holds", r.largestFilePath.c_str(), r.largestFileSize, fsName),
        r.largestFilePath, fsName, r.largestFileSize, fs.fileSizeLimit);
  if (r.unwritableNames)
    return Refusal(PrecheckCause::kUnwritableName,
                   Text("%s: a name that cannot be written, or that lands on another name of its folder",
                        r.unwritableName.c_str()),
                   r.unwritableName, fsName);
  if (!r.overlongName.empty())
    return Refusal(
        PrecheckCause::kNameTooLong,
        Text("%s: a name longer than the %zu bytes a name may have", r.overlongName.c_str(), kMaxHostNameBytes),
        r.overlongName, fsName, 0, kMaxHostNameBytes);
  // The files go below a drive letter and its colon.
  if (2 + r.longestPathUnits > kMaxLocalPathUnits)
    return Refusal(PrecheckCause::kPathTooLong,
                   Text("%s: the path on the drive is %zu characters, more than %zu", r.longestPath.c_str(),
                        2 + r.longestPathUnits, kMaxLocalPathUnits),
                   r.longestPath, fsName, 2 + r.longestPathUnits, kMaxLocalPathUnits);
  if (Fat32VolumeTooSmall(o))
    return Refusal(PrecheckCause::kDriveTooSmall,
                   o.clusterSize
                       ? Text("the drive is too small for %s with %u-byte clusters (fewer than %u clusters)", fsName,
                              o.clusterSize, fs.minClusters)
                       : Text("the drive is too small for %s (fewer than %u clusters)", fsName, fs.minClusters),
                   {}, fsName, o.disk->diskSize ? o.disk->diskSize : o.disk->size);
  // A drive that nothing starts from in the chosen mode. The firmware starts only a removable-media
  // loader under UEFI, whatever Windows loaders the image has; an image with a UEFI loader still
  // starts on UEFI firmware from a drive made for BIOS.
  if (o.targetType == kBootTargetUefi && !UefiStartsImage(r) && !r.cutUefiLoader.empty())
    return Refusal(PrecheckCause::kUefiLoaderCut,
                   Text("the UEFI loader %s is cut: %" PRIu64 " bytes, its PE image needs %" PRIu64
                        ": the drive would not start under UEFI",
                        r.cutUefiLoader.c_str(), r.cutUefiLoaderSize, r.cutUefiLoaderNeeds),
                   r.cutUefiLoader, fsName, r.cutUefiLoaderSize, r.cutUefiLoaderNeeds);
  if (o.targetType == kBootTargetUefi && !UefiStartsImage(r))
    return Refusal(PrecheckCause::kNoUefiLoader,
                   "no UEFI loader in the image (a PE image of its machine at \\EFI\\BOOT\\BOOT*.EFI, or in an "
                   "efi*.img): the drive would not start under UEFI",
                   {}, fsName);
  if (o.targetType != kBootTargetUefi && !BiosStartsImage(r) && !UefiStartsImage(r))
    return Refusal(PrecheckCause::kNoLoader,
                   "no loader the BIOS boot code starts in the image (bootmgr, WinPE, GRUB 2 or grldr), and no UEFI "
                   "loader: the drive would not start",
                   {}, fsName);
  return {};
}

DriveStartsOnly StartsOnly(const PEIsoWriterOptions& o, const ImageReport& r) {
  const uint8_t bits = r.uefiLoaderBits;
  if (o.targetType != kBootTargetUefi && BiosStartsImage(r)) return DriveStartsOnly::kAsChosen;
  if (bits == kEfiBitIa32) return DriveStartsOnly::kUefi32;
  if (bits && !(bits & kEfiBitX64)) return DriveStartsOnly::kUefiOtherMachines;
  return o.targetType == kBootTargetUefi ? DriveStartsOnly::kAsChosen : DriveStartsOnly::kUefi;
}

std::string UefiLoaderMachines(uint8_t bits) {
  static const char* const kNames[6] = {"IA32", "IA64", "x64", "ARM", "ARM64", "EBC"};
  std::string names;
  for (int i = 0; i < 6; ++i)
    if (bits & (1u << (i + 1))) names += (names.empty() ? "" : "/") + std::string(kNames[i]);
  return names;
}

PEIsoWriterOutcome PEIsoWriterLastOutcome() {
  std::lock_guard<std::mutex> lock(g_outcomeMutex);
  return g_outcome;
}

bool CheckImageForDisk(PEIsoWriterContext* context, ImageReport** out) {
  *out = nullptr;
  const auto& o = context->options;
  char16_t fileSystemName[128];
  o.disk->GetPartitionData(fileSystemName, 128);
  PrecheckRefusal refusal = FileSystemRefusal(o);
  ImageReport* report = nullptr;
  if (refusal.empty()) {
    report = new (std::nothrow) ImageReport(context->isoPath.GetText());
    refusal = report ? ImageRefusal(o, *report) : Refusal(PrecheckCause::kOther, "no memory for the image's report");
  }
  if (!refusal.empty()) {
    DebugLog("Refusing to write the drive: %s\n", refusal.logLine.c_str());
    delete report;
    SetOutcome({std::move(refusal), DriveStartsOnly::kAsChosen});
    return false;
  }
  const DriveStartsOnly startsOnly = StartsOnly(o, *report);
  if (o.targetType != kBootTargetUefi && !BiosStartsImage(*report))
    DebugLog("Notice: the image has no loader the BIOS boot code starts; the drive will start under UEFI only\n");
  if (startsOnly == DriveStartsOnly::kUefi32)
    DebugLog("Notice: the image's only UEFI loader is 32-bit; the drive will start on 32-bit UEFI firmware only\n");
  const std::string machines =
      startsOnly == DriveStartsOnly::kUefiOtherMachines ? UefiLoaderMachines(report->uefiLoaderBits) : "";
  if (!machines.empty())
    DebugLog("Notice: the image's UEFI loaders are for %s only; the drive will start on such UEFI firmware only\n",
             machines.c_str());
  SetOutcome({{}, startsOnly, machines});
  *out = report;
  return true;
}

int32_t MakeBootableDiskVista(PEIsoWriterContext* context, ImageReport* report) {
  return Sequence(context, report, true).Run();
}

int32_t MakeBootableDiskXP(PEIsoWriterContext* context, ImageReport* report) {
  return Sequence(context, report, false).Run();
}

namespace {

// One sector write of the reset: true only when the whole sector was written.
bool WriteZeroSector(platform::DriveHandle drive, Disk* disk, uint64_t index, const void* sector) {
  const uint32_t size = disk->sectorSize;
  if (!platform::SetDrivePointer(drive, static_cast<int64_t>(index * size), platform::SeekOrigin::Begin, nullptr)) {
    DebugLog("seek pointer at position %" PRIx64 " [%d].\n", index, static_cast<int>(platform::GetLastError()));
    return false;
  }
  LastWriteError = 0;
  uint32_t done = 0;
  if (!platform::WriteDrive(drive, sector, size, &done)) {
    const uint32_t error = platform::GetLastError();
    DebugLog("write sectors error at position %" PRIx64 " %d bytes [%d].\n", index, static_cast<int>(done),
             static_cast<int>(error));
    LastWriteError = StatusFromWindowsError(error);
    return false;
  }
  if (done != size) {
    if (!(done == 0 && disk->over1TiB)) LastWriteError = kStatusWriteFault;
    return false;
  }
  return true;
}

bool WriteZeroSectorWithRetry(const PEIsoWriterSteps& steps, platform::DriveHandle drive, Disk* disk, uint64_t index,
                              const void* sector) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (WriteZeroSector(drive, disk, index, sector)) return true;
    if (attempt < 3) steps.sleep(steps.searchHolders(disk, 5000));
  }
  return false;
}

}  // namespace

bool ZeroPartitionTableSectors(platform::DriveHandle drive, Disk* disk, bool largeFat32) {
  if (!disk->sectorSize) {
    ErrorStatus = kStatusInvalidParameter;
    return false;
  }
  const uint64_t count = disk->diskSize / disk->sectorSize;
  void* sector = std::calloc(1, disk->sectorSize);
  if (!sector) {
    ErrorStatus = kStatusOutOfMemory;
    return false;
  }
  const PEIsoWriterSteps steps = Steps();
  const uint64_t limit = largeFat32 ? 2176 : 128;
  uint64_t head = std::min<uint64_t>(disk->firstDataSector, limit);
  if (head < 4) head = limit;
  head = std::min(head, count);
  bool ok = true;
  for (uint64_t i = 0; i < head && ok; ++i) ok = WriteZeroSectorWithRetry(steps, drive, disk, i, sector);
  // The tail (the GPT backup) is best effort.
  for (uint64_t i = count > 128 ? count - 128 : head; ok && i < count; ++i)
    if (!WriteZeroSectorWithRetry(steps, drive, disk, i, sector)) break;
  std::free(sector);
  return ok;
}

bool DeleteDriveLayout(platform::DriveHandle drive) {
  formats::DriveLayout raw;
  raw.style = formats::LayoutStyle::Raw;
  if (!platform::CreateDriveTable(drive, raw)) {
    DebugLog("Could not delete drive layout: %s\n", ErrorText().c_str());
    return false;
  }
  if (!platform::UpdateDriveProperties(drive)) {
    DebugLog("Could not refresh drive layout: %s", ErrorText().c_str());
    return false;
  }
  return true;
}
