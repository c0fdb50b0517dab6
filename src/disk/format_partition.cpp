/*
 * Formats partitions in one of three ways and turns the reports of the system's formatting tools
 * into ErrorStatus values and progress. FormatPartition picks the program's own FAT32 formatter
 * for large volumes, and otherwise the asynchronous form (VdsFormat, through AsyncFormat) or the
 * callback form (FmifsFormat, through FormatWithRetries). QuickFormatPartition tries the first
 * form and falls back on the second. The callbacks reach the Progress through two global sinks
 * that each run sets before it starts, and they stop a running tool by returning false once
 * ErrorStatus is negative.
 */
#include "disk/format_partition.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/progress.h"
#include "base/text_ids.h"
#include "disk/disk_model.h"
#include "disk/disk_status.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "disk/fat32_formatter.h"
#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/volume_format.h"

namespace {

using platform::VolumeToolEvent;

// These are the bits of `flags` tested in this file; the rest are passed on unread to
// FormatLargeFat32.
constexpr uint32_t kFormatQuick = 0x2;
constexpr uint32_t kFormatCompression = 0x4;
constexpr uint32_t kFormatLargeFat32 = 0x10000;

// Where the reports of the running format or check go: one word for FmifsFormat and RunChkdsk, one
// for QuickFormatPartition.
std::atomic<Progress*> g_formatSink{nullptr};
std::atomic<Progress*> g_quickFormatSink{nullptr};

// FormatWithRetries gets the root without its last backslash, while EnableVolumeCompression and
// the volume list take it with one.
std::u16string WithoutTrailingBackslash(std::u16string path) {
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  return path;
}

// Lines the tools write go to the log, so a failure there can be told apart.
void LogToolLine(VolumeToolEvent event, const std::string& text) {
  if (event == VolumeToolEvent::kOutput && !text.empty()) DebugLog("%s\n", text.c_str());
}

// The status a format callback stores for a report.
bool StatusOfFormatReport(uint32_t command, uint32_t value, uint32_t* status) {
  // Informational events give no status. A kDone with a nonzero value is a success and leaves
  // ErrorStatus alone, while one with 0 becomes a general failure. Any event not listed, such as
  // kCheckProgress, becomes kStatusNotSupported.
  switch (static_cast<VolumeToolEvent>(command)) {
    case VolumeToolEvent::kProgress:
    case VolumeToolEvent::kStructureDone:
    case VolumeToolEvent::kOutput:
    case VolumeToolEvent::kStructureProgress:
      return false;
    case VolumeToolEvent::kIncompatibleFileSystem:
      *status = kStatusIncompatibleFileSystem;
      return true;
    case VolumeToolEvent::kAccessDenied:
      *status = kStatusAccessDenied;
      return true;
    case VolumeToolEvent::kWriteProtected:
      *status = kStatusWriteProtected;
      return true;
    case VolumeToolEvent::kVolumeInUse:
      *status = kStatusDeviceInUse;
      return true;
    case VolumeToolEvent::kCannotQuickFormat:
      *status = kStatusCannotQuickFormat;
      return true;
    case VolumeToolEvent::kDone:
      if (value != 0) return false;
      *status = kStatusGeneralFailure;
      return true;
    case VolumeToolEvent::kBadLabel:
      *status = kStatusInvalidLabel;
      return true;
    case VolumeToolEvent::kClusterSizeTooSmall:
    case VolumeToolEvent::kClusterSizeTooBig:
      *status = kStatusInvalidClusterSize;
      return true;
    case VolumeToolEvent::kVolumeTooSmall:
    case VolumeToolEvent::kVolumeTooBig:
      *status = kStatusInvalidVolumeSize;
      return true;
    case VolumeToolEvent::kNoMedia:
      *status = kStatusNoMedia;
      return true;
    case VolumeToolEvent::kDeviceNotReady:
      *status = kStatusNotReady;
      return true;
    default:
      *status = kStatusNotSupported;
      return true;
  }
}

bool FormatReport(Progress* sink, uint32_t command, uint32_t value) {
  // Once ErrorStatus is negative, the tool is told to stop at once, before any progress or status
  // change, so a cancellation or an earlier failure is not overwritten.
  if (ErrorStatusIsNegative()) return false;
  if (static_cast<VolumeToolEvent>(command) == VolumeToolEvent::kProgress && sink)
    sink->SetProgress(sink->GetText(kTextFormattingStick), static_cast<int>(value));
  uint32_t status = 0;
  if (StatusOfFormatReport(command, value, &status)) ErrorStatus = status;
  // The answer to the tool: true lets it go on, and false stops it after the status just stored.
  return !ErrorStatusIsNegative();
}

// The result the asynchronous formatter gives for a failure report.
uint32_t AsyncResultOf(VolumeToolEvent event) {
  // The codes the asynchronous form reports for each failure; a kDone with value 0 falls to the
  // default, along with any event not listed.
  switch (event) {
    case VolumeToolEvent::kIncompatibleFileSystem:
      return 0x80042425;
    case VolumeToolEvent::kAccessDenied:
      return 0x80042427;
    case VolumeToolEvent::kWriteProtected:
      return 0x80042428;
    case VolumeToolEvent::kVolumeInUse:
      return 0x80042413;
    case VolumeToolEvent::kCannotQuickFormat:
      return 0x8004242A;
    case VolumeToolEvent::kBadLabel:
      return 0x80042429;
    case VolumeToolEvent::kClusterSizeTooSmall:
      return 0x8004242E;
    case VolumeToolEvent::kClusterSizeTooBig:
      return 0x8004242F;
    case VolumeToolEvent::kVolumeTooSmall:
      return 0x8004242C;
    case VolumeToolEvent::kVolumeTooBig:
      return 0x8004242D;
    case VolumeToolEvent::kNoMedia:
      return 0x80042412;
    case VolumeToolEvent::kDeviceNotReady:
      return 0x80042423;
    default:
      return 0x80042442;
  }
}

// The asynchronous format of the volume named `volumePath` (with trailing backslash): the volume is
// looked up among the system's volumes, formatted while its progress is polled, and cancelled when
// ErrorStatus turns negative. `quickNtfs` is the form the image apply uses.
bool AsyncFormat(const std::u16string& volumePath, const char* name, uint32_t clusterSize, const char16_t* label,
                 uint32_t flags, Progress* progress, bool quickNtfs) {
  bool matched = false;
  // The path must match one of the system's volume names exactly, trailing backslash included.
  for (const auto& v : platform::ListVolumeNames()) matched |= v.volumeName == volumePath;
  if (!matched) {
    // An earlier status is kept; kStatusNoVdsVolume is set only when none was set before.
    if (ErrorStatus == 0) ErrorStatus = kStatusNoVdsVolume;
    return false;
  }
  if (quickNtfs) {
    DebugLog("Using default cluster size\n");
    DebugLog("%s format was selected\n", "Quick");
  } else {
    // Sizes below 512 bytes, 0 among them, ask for the default and are passed on as 0.
    if (clusterSize >= 512) {
      DebugLog("Using cluster size: %d bytes\n", static_cast<int>(clusterSize));
    } else {
      DebugLog("Using default cluster size\n");
      clusterSize = 0;
    }
    DebugLog("%s format was selected\n", (flags & kFormatQuick) ? "Quick" : "Slow");
    if (flags & kFormatCompression) DebugLog("NTFS compression is enabled\n");
  }
  platform::VolumeFormatOptions options;
  options.fileSystem = name ? name : "";
  options.label = label ? U16Of(label) : u"";
  options.clusterSize = clusterSize;
  options.quick = quickNtfs || (flags & kFormatQuick);
  uint32_t failure = 0;
  bool cancelled = false;
  bool done =
      platform::FormatVolume(volumePath, options, [&](VolumeToolEvent e, uint32_t value, const std::string& text) {
        LogToolLine(e, text);
        // Once ErrorStatus is negative, the callback stops the format and marks the run cancelled.
        // Otherwise it records only the first failure code seen, so a later report cannot hide the
        // first cause.
        if (ErrorStatusIsNegative()) {
          cancelled = true;
          return false;
        }
        if (e == VolumeToolEvent::kProgress && progress)
          progress->SetProgress(progress->GetText(kTextFormattingStick), static_cast<int>(value));
        else if (e == VolumeToolEvent::kDone && value == 0 && failure == 0)
          failure = AsyncResultOf(VolumeToolEvent::kDone);
        else if (e != VolumeToolEvent::kProgress && e != VolumeToolEvent::kDone && e != VolumeToolEvent::kOutput &&
                 e != VolumeToolEvent::kStructureDone && failure == 0)
          failure = AsyncResultOf(e);
        return true;
      });
  // A run that ended without success, not by cancellation and with no status set, stores the first
  // recorded code, or the general failure code when no failure was reported.
  if (!done && !cancelled && !ErrorStatusIsNegative()) {
    ErrorStatus = failure ? failure : AsyncResultOf(VolumeToolEvent::kDone);
    platform::SetLastError(ErrorStatus);
    DebugLog("Could not format drive: %s\n", ErrorText().c_str());
  }
  // Compression is asked for only after a complete format and never in the image-apply form; if it
  // fails, the failure is logged, but the format still counts as done.
  if (done && !quickNtfs && (flags & kFormatCompression) && !platform::EnableVolumeCompression(volumePath))
    DebugLog("Could not enable NTFS compression: %s\n", ErrorText().c_str());
  if (ErrorStatusIsNegative()) return false;
  DebugLog("Format completed.\n");
  return true;
}

// Up to three runs of the format through `callback`, five seconds apart, while a run ends with an
// error that is not a cancellation.
void FormatWithRetries(const std::u16string& root, const platform::VolumeFormatOptions& options,
                       bool (*callback)(uint32_t, uint32_t)) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    platform::FormatVolume(root, options, [callback](VolumeToolEvent e, uint32_t value, const std::string& text) {
      LogToolLine(e, text);
      return callback(static_cast<uint32_t>(e), value);
    });
    // Success is judged from ErrorStatus alone, as the result of FormatVolume is not looked at.
    if (!ErrorStatusIsNegative() || StatusIsCancelled(ErrorStatus)) break;
    if (attempt < 3) DriveAccessSleep(5000);
  }
}

// The malloc'd volume path a lookup gave, as text; false (after the log line and the status) when none.
bool TakeVolumePath(char16_t* path, std::u16string* out) {
  // On null, a general failure is recorded in both ErrorStatus and the last error; the path is
  // freed only when there is one.
  if (!path) {
    ErrorStatus = kStatusGeneralFailure;
    platform::SetLastError(ErrorStatus);
    DebugLog("Could not read volume name\n");
    return false;
  }
  *out = U16Of(path);
  std::free(path);
  return true;
}

}  // namespace

// The callbacks take plain numbers so they fit the function pointer that FormatWithRetries passes
// on, and each reports through its own sink.
bool FormatExCallback(uint32_t command, uint32_t value) { return FormatReport(g_formatSink.load(), command, value); }

bool QuickFormatCallback(uint32_t command, uint32_t value) {
  return FormatReport(g_quickFormatSink.load(), command, value);
}

bool ChkdskCallback(uint32_t command, uint32_t value) {
  if (ErrorStatusIsNegative()) return false;
  // Progress of the check goes to g_formatSink; the listed failure events stop the check, and
  // kDone lets it go on only for a nonzero value.
  switch (static_cast<VolumeToolEvent>(command)) {
    case VolumeToolEvent::kProgress:
    case VolumeToolEvent::kCheckProgress:
      if (Progress* sink = g_formatSink.load()) sink->SetProgress(sink->GetText(118), static_cast<int>(value));
      return true;
    case VolumeToolEvent::kIncompatibleFileSystem:
    case VolumeToolEvent::kAccessDenied:
    case VolumeToolEvent::kWriteProtected:
    case VolumeToolEvent::kVolumeInUse:
    case VolumeToolEvent::kNoMedia:
      return false;
    case VolumeToolEvent::kDone:
      return value != 0;
    default:
      return true;
  }
}

bool FormatPartition(Disk* disk, bool useVds, uint64_t partitionOffset, uint32_t clusterSize, uint16_t kind,
                     const char16_t* label, uint32_t flags, Progress* progress) {
  const FileSystemTraits* traits = FileSystemTraitsOf(kind);
  // The cluster size must be 0 or a power of two, since x & (x - 1) is 0 only then: 4096 passes
  // and 3000 fails. An unknown kind fails too, without setting ErrorStatus.
  if (!traits || (clusterSize & (clusterSize - 1)) != 0) return false;
  // The kind is recorded on the disk before any formatter runs, whether or not the format later
  // fails.
  disk->fileSystemKind = kind;
  const char* name = traits->name;
  // The system's formatters refuse large FAT32; the default cluster size then follows the volume.
  if (traits->ownFormatterAbove && (disk->diskSize > traits->ownFormatterAbove || (flags & kFormatLargeFat32)))
    return FormatLargeFat32(disk, partitionOffset, clusterSize, name, label, flags, progress);
  // Otherwise useVds picks the asynchronous form, which looks the volume up first, over the
  // callback form with retries.
  return useVds ? VdsFormat(disk, partitionOffset, clusterSize, name, label, flags, progress)
                : FmifsFormat(disk, partitionOffset, clusterSize, name, label, flags, progress);
}

bool VdsFormat(Disk* disk, uint64_t partitionOffset, uint32_t clusterSize, const char* fileSystemName,
               const char16_t* label, uint32_t flags, Progress* progress) {
  std::u16string volumePath;
  if (!TakeVolumePath(GetLogicalVolumeName(disk->number, partitionOffset, true), &volumePath)) return false;
  return AsyncFormat(volumePath, fileSystemName, clusterSize, label, flags, progress, false);
}

bool FmifsFormat(Disk* disk, uint64_t partitionOffset, uint32_t clusterSize, const char* fileSystemName,
                 const char16_t* label, uint32_t flags, Progress* progress) {
  char16_t* path = GetLogicalVolumeName(disk->number, partitionOffset, true);
  // Unlike TakeVolumePath, a missing path here sets only ErrorStatus and writes no log line.
  if (!path) {
    ErrorStatus = kStatusGeneralFailure;
    return false;
  }
  const std::u16string root = U16Of(path);
  std::free(path);
  // The sink must be set before the format starts, as FormatExCallback reads it for every report.
  g_formatSink = progress;
  platform::VolumeFormatOptions options;
  options.fileSystem = fileSystemName ? fileSystemName : "";
  options.label = label ? U16Of(label) : u"";
  options.clusterSize = clusterSize < 512 ? 0 : clusterSize;
  options.quick = (flags & kFormatQuick) != 0;
  // The format runs on the root without its trailing backslash, and compression runs on the root
  // with it.
  FormatWithRetries(WithoutTrailingBackslash(root), options, FormatExCallback);
  if (ErrorStatusIsNegative()) return false;
  if ((flags & kFormatCompression) && !platform::EnableVolumeCompression(root))
    DebugLog("Could not enable NTFS compression: %s\n", ErrorText().c_str());
  return !ErrorStatusIsNegative();
}

bool QuickFormatPartition(Partition* partition, bool useVds, Progress* progress) {
  const WideString devicePath = partition->GetDevicePath();
  std::u16string root;
  if (!TakeVolumePath(GetVolumeNameOfDevicePath(devicePath, true), &root)) return false;
  // With useVds, the asynchronous quick NTFS format goes first; when it fails, the callback form
  // below takes over.
  if (useVds && AsyncFormat(root, "NTFS", 0, nullptr, kFormatQuick, progress, true)) return true;
  g_quickFormatSink = progress;
  // The failure of the first try is cleared, because FormatReport would otherwise stop the
  // fallback at its first report.
  ErrorStatus = 0;
  platform::VolumeFormatOptions options;
  options.fileSystem = "NTFS";
  options.quick = true;
  FormatWithRetries(WithoutTrailingBackslash(root), options, QuickFormatCallback);
  return !ErrorStatusIsNegative();
}

bool RunChkdsk(Disk* disk, char16_t letter, Progress* progress) {
  (void)disk;
  g_formatSink = progress;
  // The root "X:\" of the drive letter, ending in NUL.
  const char16_t root[4] = {letter, u':', u'\\', 0};
  platform::CheckVolume(root, "NTFS", false, [](VolumeToolEvent e, uint32_t value, const std::string& text) {
    LogToolLine(e, text);
    return ChkdskCallback(static_cast<uint32_t>(e), value);
  });
  return !ErrorStatusIsNegative();
}
