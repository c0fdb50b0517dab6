#pragma once
// The USB-writing job: a disk becomes a bootable drive from a PE ISO image. One job at a time runs
// as a long work item: precheck, the partitioning and formatting sequence, boot records, mounting,
// extraction, the optional system-image copy, and the end reported to the job's progress sink.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/wide_string.h"
#include "disk/disk_kinds.h"
#include "platform/drive_device.h"

class Disk;
class ImageReport;
class Progress;

struct PEIsoWriterOptions {
  uint8_t fileSystem = kFileSystemFat32;        // a FileSystemKind
  uint8_t targetType = kBootTargetBios;         // a BootTarget
  uint8_t partitionStyle = kPartitionStyleMbr;  // a PartitionStyle
  uint32_t clusterSize = 0;                     // 0: the file system's default
  uint8_t oldBiosFixes = 0;
  uint32_t formatFlags = 0x2;       // FormatFlags (disk/format_partition.h): quick format
  const char16_t* label = nullptr;  // read, never freed
  Disk* disk = nullptr;
};

struct PEIsoWriterContext {
  PEIsoWriterOptions options;
  WideString isoPath;
  WideString systemImagePath;    // empty when there is none
  Progress* progress = nullptr;  // not owned
};

// Set while a job runs: from a successful Start until the worker's last step.
extern std::atomic<bool> PEIsoWriterBusy;
// Set by a job whose drive was written but whose system-image copy failed (no room, over the file
// size limit); cleared when the next job starts. Read after the job's sink was finished.
extern std::atomic<bool> PEIsoWriterImageCopyFailed;
// Letter at which this job mounted its new volume; 0 until the job got that far.
extern std::atomic<char16_t> PEIsoWriterDriveLetter;

class PEIsoWriter {
 public:
  // Queues the job. False when a job is already running or it could not be queued; the sink is then
  // never called. `systemImagePath` may be null.
  bool Start(const PEIsoWriterOptions* options, const char16_t* isoPath, const char16_t* systemImagePath,
             Progress* progress);
};

// The work item: always calls Progress::Finish once (when there is a context), frees the context
// and clears PEIsoWriterBusy.
uint32_t PEIsoWriterWorker(void* context);

// Why the precheck refuses a drive: the kind of cause, what it names for the window, and one line
// for the log.
enum class PrecheckCause : uint8_t {
  kNone,
  kOther,           // no words beyond the log line (no memory for the report)
  kFileSystem,      // the job writes no boot record for `fileSystem`
  kImageTooLarge,   // the image's files need `size` bytes, the drive holds `limit`
  kNotIso,          // the image is not an ISO image that can be read
  kNoKnownLoader,   // nothing `fileSystem`'s boot code starts
  kFileTooLarge,    // `subject` is `size` bytes, more than `fileSystem` holds in one file
  kUnwritableName,  // `subject` cannot be written, or lands on another name of its folder
  kNameTooLong,     // `subject` has a name longer than `limit` bytes
  kPathTooLong,     // `subject` is `size` characters long on the drive, more than `limit`
  kDriveTooSmall,   // the drive of `size` bytes is too small for `fileSystem`
  kNoUefiLoader,    // the drive would not start under UEFI
  kUefiLoaderCut,   // nor would it: its loader `subject` is `size` bytes, its PE image needs `limit`
  kNoLoader,        // the drive would not start at all
  kDriveInUse,      // `subject` (processes, devices) keeps the drive: refused before anything was written
};
struct PrecheckRefusal {
  PrecheckCause cause = PrecheckCause::kNone;
  std::string logLine;
  std::string subject;     // the file or path in the image, UTF-8
  std::string fileSystem;  // the chosen file system's name
  uint64_t size = 0;
  uint64_t limit = 0;
  bool empty() const { return cause == PrecheckCause::kNone; }
};

// Where a written drive starts when that is less than the mode it was written for.
enum class DriveStartsOnly : uint8_t {
  kAsChosen,
  kUefi,    // chosen for BIOS, it has only a UEFI loader
  kUefi32,  // its only UEFI loader is the 32-bit one, and nothing else starts it in the chosen mode
  // Its UEFI loaders are for neither x64 nor IA32 firmware (uefiMachines names their machines), and
  // nothing else starts it in the chosen mode.
  kUefiOtherMachines,
};

// What the last job's precheck found, or why the job refused the drive before writing it: set
// before the job's sink is finished, read after it; reset when the next job starts.
struct PEIsoWriterOutcome {
  PrecheckRefusal refusal;
  DriveStartsOnly startsOnly = DriveStartsOnly::kAsChosen;
  std::string uefiMachines;  // with kUefiOtherMachines
};
PEIsoWriterOutcome PEIsoWriterLastOutcome();

// The precheck; on true `report` holds the image's report, owned by the caller. A refusal logs its
// cause and leaves the drive untouched.
bool CheckImageForDisk(PEIsoWriterContext* context, ImageReport** report);
// Why the job refuses the options' file system, or the image with these options; empty when it
// does not.
PrecheckRefusal FileSystemRefusal(const PEIsoWriterOptions& options);
PrecheckRefusal ImageRefusal(const PEIsoWriterOptions& options, const ImageReport& report);
// Where a drive written from this image with these options starts, when less than chosen.
DriveStartsOnly StartsOnly(const PEIsoWriterOptions& options, const ImageReport& report);
// The machines of the loaders in ImageReport::uefiLoaderBits, as "ARM64/IA64".
std::string UefiLoaderMachines(uint8_t uefiLoaderBits);

// The two sequences; each returns the final ErrorStatus (0 success, negative failure).
int32_t MakeBootableDiskVista(PEIsoWriterContext* context, ImageReport* report);
int32_t MakeBootableDiskXP(PEIsoWriterContext* context, ImageReport* report);

// The layout reset of ISO images: zeroes the head and tail sectors that hold partition tables, then
// leaves the drive without a table.
bool ZeroPartitionTableSectors(platform::DriveHandle drive, Disk* disk, bool largeFat32);
bool DeleteDriveLayout(platform::DriveHandle drive);

// Progress routine of the file copies (text 113 with the percent of bytes); `data` is a Progress
// sink or null. Always answers 0 (continue).
uint32_t CopyProgressRoutine(int64_t totalSize, int64_t transferred, void* data);
using CopyProgressFunction = uint32_t (*)(int64_t totalSize, int64_t transferred, void* data);
// Copies a file by program paths, replacing an existing target, reporting through `routine`. A
// failed copy removes what it wrote of the target. False with the last error set on failure.
bool CopyFileWithProgress(const char16_t* source, const char16_t* target, CopyProgressFunction routine, void* data);

// The outside steps the sequences take. Tests replace single members to make a step fail; a null
// member keeps the real step.
struct PEIsoWriterSteps {
  std::function<platform::DriveHandle(uint32_t disk, bool lock, bool write, bool share)> openPhysical;
  std::function<platform::DriveHandle(const char16_t* path, bool lock, bool write, bool share)> openVolume;
  std::function<platform::DriveHandle(uint32_t disk, uint64_t offset, bool lock, bool write, bool share)> openLogical;
  std::function<bool(platform::DriveHandle)> closeDrive;
  // Whether an open drive or volume still lies on the disk the job was given (Disk::IsSameDevice).
  std::function<bool(const Disk*, platform::DriveHandle)> sameDisk;
  // Whether a volume of the disk is the disk's own device (a file system over the whole device,
  // without a partition table).
  std::function<bool(uint32_t disk, const char16_t* volumeName)> volumeIsWholeDisk;
  std::function<bool(platform::DriveHandle)> updateProperties;
  std::function<bool(platform::DriveHandle)> dismount;
  std::function<bool(uint32_t disk, char16_t* letters, uint32_t* type)> getDriveLetters;
  // Disk number holding a program path, -1 when none does.
  std::function<int(const char16_t* path)> diskOfPath;
  std::function<bool(const char16_t* mountPoint)> deleteMountPoint;
  std::function<char16_t()> unusedDriveLetter;
  std::function<bool(Disk*)> vdsDeletePartitions;
  std::function<bool(Disk*)> vdsRefreshLayout;
  std::function<char16_t*(uint32_t disk, uint64_t offset, bool trailingBackslash)> logicalVolumeName;
  std::function<bool(platform::DriveHandle, Disk*, bool largeFat32)> zeroPartitionTableSectors;
  std::function<bool(platform::DriveHandle)> deleteDriveLayout;
  std::function<bool(Disk*, platform::DriveHandle, int style, uint32_t fileSystem, bool uefiMarker, uint32_t extra,
                     bool oldBiosFixes)>
      createPartitionLayout;
  std::function<uint32_t(Disk*)> cycleDevice;
  std::function<bool(uint32_t disk, uint64_t offset)> waitForLogicalDrive;
  std::function<bool(Disk*, bool useVds, uint64_t offset, uint32_t clusterSize, uint32_t fileSystem,
                     const char16_t* label, uint32_t flags, Progress*)>
      formatPartition;
  std::function<bool(Disk*, platform::DriveHandle, int style, uint8_t fileSystem, int target, const ImageReport*)>
      writeMbr;
  std::function<bool(Disk*, platform::DriveHandle, bool oldBiosFixes, const ImageReport*)> writeSbr;
  std::function<bool(Disk*, platform::DriveHandle volume, const ImageReport*)> writePartitionBootRecord;
  std::function<bool(char16_t* mountPoint, const char16_t* volumeName)> mountVolume;
  std::function<bool(const char16_t* mountPoint)> remountVolume;
  std::function<bool(const char16_t* path, uint32_t attributes)> setAttributes;
  std::function<bool(ImageReport*, const char16_t* target, Progress*)> extractIso;
  std::function<bool(char16_t letter, ImageReport*)> patchXpSetupFiles;
  std::function<bool(Disk*, char16_t letter, Progress*)> runChkdsk;
  std::function<uint32_t(Disk*, uint32_t budgetMs)> searchHolders;
  // Who keeps the disk from the job (DescribeDiskHolders); empty when nothing does.
  std::function<std::string(uint32_t disk, bool takeDown)> diskHolders;
  std::function<void(uint32_t ms)> sleep;
};
void SetPEIsoWriterSteps(const PEIsoWriterSteps& steps);
void ResetPEIsoWriterSteps();
