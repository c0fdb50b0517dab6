/*
 * Formats an existing partition as FAT32 by writing its structures directly. FormatLargeFat32
 * opens and locks the volume and reads its geometry and extent. It picks a cluster size with
 * DefaultFat32ClusterSize or checks the one given, and sizes the FATs with ComputeFat32Layout. It
 * then zeroes the reserved area, both FATs and the root cluster, and writes the boot sector,
 * FSInfo and first FAT sectors with their copies. VolumeHandle closes the volume on every return,
 * and the label is set only after that close; failures go through Fail, which sets ErrorStatus and
 * the last error together.
 */
#include "disk/fat32_formatter.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/progress.h"
#include "base/text_ids.h"
#include "disk/boot_records.h"
#include "disk/disk_model.h"
#include "disk/disk_status.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "disk/sector_io.h"
#include "formats/little_endian.h"
#include "platform/drive_extent.h"
#include "platform/last_error.h"
#include "platform/volume_format.h"

namespace {

using formats::PutLe16;
using formats::PutLe32;

// Stores the status, makes it the last error and logs the message.
bool Fail(uint32_t status, const char* message) {
  ErrorStatus = status;
  platform::SetLastError(status);
  DebugLog("%s", message);
  // Returning false lets callers write return Fail(...) as their failure exit.
  return false;
}

// The volume handle, flushed and closed on every way out.
class VolumeHandle {
 public:
  explicit VolumeHandle(DriveHandle h) : h_(h) {}
  ~VolumeHandle() { Close(); }
  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;
  DriveHandle get() const { return h_; }
  bool valid() const { return platform::IsValidDrive(h_); }
  void Close() {
    if (!valid()) return;
    platform::FlushDrive(h_);
    platform::CloseDrive(h_);
    // Resetting the handle makes Close idempotent, so an explicit Close followed by the destructor
    // flushes and closes only once.
    h_ = InvalidDriveHandle();
  }

 private:
  DriveHandle h_;
};

struct LocalTime {
  int year, month, day, hour, minute, second, milliseconds;
};

LocalTime Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // If localtime returns null, the zero-initialized tm is used rather than uninitialized fields.
  if (std::tm* p = std::localtime(&t)) tm = *p;
  const int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms};
}

// Boot sector as the table of the layout gives it; the label comes afterwards.
void FillBootSector(uint8_t* s, uint32_t bps, uint32_t spc, const platform::DriveGeometry& g, uint32_t hidden,
                    uint32_t totalSectors, uint32_t fatSectors, uint32_t volumeId) {
  static const uint8_t kJump[3] = {0xEB, 0x58, 0x90};
  std::memcpy(s, kJump, 3);
  std::memcpy(s + 0x03, "MSWIN4.1", 8);
  PutLe16(s + 0x0B, bps);
  s[0x0D] = static_cast<uint8_t>(spc);
  PutLe16(s + 0x0E, kFat32ReservedSectors);
  // There are two FATs; FormatLargeFat32 puts the first sector of each at kFat32ReservedSectors
  // and directly after the first FAT.
  s[0x10] = 2;
  s[0x15] = 0xF8;
  PutLe16(s + 0x18, g.sectorsPerTrack);
  PutLe16(s + 0x1A, g.tracksPerCylinder);
  PutLe32(s + 0x1C, hidden);
  PutLe32(s + 0x20, totalSectors);
  PutLe32(s + 0x24, fatSectors);
  // The root folder starts at cluster 2; its FAT entry is set to end-of-chain and its cluster is
  // zeroed by the formatter.
  PutLe32(s + 0x2C, 2);
  // FSInfo is at sector 1 and the backup boot sector at 6, matching where FormatLargeFat32 writes
  // them and their copies (6 and 7).
  PutLe16(s + 0x30, 1);
  PutLe16(s + 0x32, 6);
  s[0x40] = 0x80;
  s[0x42] = 0x29;
  PutLe32(s + 0x43, volumeId);
  std::memcpy(s + 0x47, "NO NAME    ", 11);
  std::memcpy(s + 0x52, "FAT32   ", 8);
  s[0x1FE] = 0x55;
  s[0x1FF] = 0xAA;
  if (bps != 512) {
    s[bps - 2] = 0x55;
    s[bps - 1] = 0xAA;
  }
}

}  // namespace

uint32_t DefaultFat32ClusterSize(uint64_t volumeBytes, uint32_t bytesPerSector) {
  static const struct {
    uint64_t upTo;
    uint32_t clusterSize;
  } kTable[] = {
      {64ull << 20, 512},  {128ull << 20, 1024}, {256ull << 20, 2048}, {8ull << 30, 4096},
      {16ull << 30, 8192}, {32ull << 30, 16384}, {2ull << 40, 32768},
  };
  // Volumes past the last row, above 2 TiB, get 64 KiB clusters; for example, a 10 GiB volume
  // stops at the 16 GiB row and gets 8192.
  uint32_t size = 65536;
  for (const auto& row : kTable)
    if (volumeBytes <= row.upTo) {
      size = row.clusterSize;
      break;
    }
  // A cluster is never smaller than one sector, so with 4096-byte sectors the small-volume rows
  // are raised to 4096.
  if (size < bytesPerSector) size = bytesPerSector;
  // Near the foot of a row the FATs take enough room to leave too few clusters: a smaller size then.
  const uint64_t sectors = volumeBytes / bytesPerSector;
  Fat32Layout layout;
  // Halving stops at one sector per cluster, and only sector counts that fit 32 bits are tested,
  // since ComputeFat32Layout takes a uint32_t.
  while (size > bytesPerSector && sectors < 0xFFFFFFFFull &&
         ComputeFat32Layout(static_cast<uint32_t>(sectors), bytesPerSector, size / bytesPerSector, &layout) ==
             Fat32LayoutResult::kTooFewClusters)
    size /= 2;
  return size;
}

Fat32LayoutResult ComputeFat32Layout(uint32_t totalSectors, uint32_t bps, uint32_t spc, Fat32Layout* out) {
  *out = Fat32Layout{};
  out->sectorsPerCluster = spc;
  const uint64_t ts = totalSectors;
  // Each FAT sector maps bps/4 clusters, that is spc*bps/4 data sectors, and costs two sectors
  // across both FATs; the 2*spc adds room for entries 0 and 1, and the +1 rounds up. Example: with
  // 1,026,000 sectors after the reserved ones, spc 8 and bps 512, 1,026,016 / 1026 = 1000, so
  // there are 1001 FAT sectors.
  const uint64_t fat = ((ts - kFat32ReservedSectors) + 2ull * spc) / ((static_cast<uint64_t>(spc) * bps) / 4 + 2) + 1;
  out->fatSectors = static_cast<uint32_t>(fat);
  const uint64_t used = kFat32ReservedSectors + 2 * fat;
  // Continuing the example, (1,026,000 - 2002) / 8 = 127,999 clusters; their 128,001 entries need
  // 1001 FAT sectors, so the size check below passes.
  const uint64_t clusters = ts > used ? (ts - used) / spc : 0;
  out->clusterCount = static_cast<uint32_t>(clusters > 0xFFFFFFFFull ? 0xFFFFFFFFull : clusters);
  if (clusters > kFat32MaxClusters) return Fat32LayoutResult::kTooManyClusters;
  if (clusters < kFat32MinClusters) return Fat32LayoutResult::kTooFewClusters;
  // Entries 0 and 1 come before the first data cluster's.
  if (((clusters + 2) * 4 + bps - 1) / bps > fat) return Fat32LayoutResult::kFatTooSmall;
  return Fat32LayoutResult::kOk;
}

uint32_t MakeFat32VolumeId(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  // The ID is built from two 16-bit halves of the local time. The low word is day, plus
  // centiseconds, plus second and month shifted into the upper byte. The high word is minute, plus
  // the hour shifted, plus year. Each half is masked to 16 bits.
  const uint32_t low = static_cast<uint32_t>(day + milliseconds / 10 + ((second + month) << 8)) & 0xFFFF;
  const uint32_t high = static_cast<uint32_t>(minute + (hour << 8) + year) & 0xFFFF;
  return (high << 16) | low;
}

bool FormatLargeFat32(Disk* disk, uint64_t partitionOffset, uint32_t clusterSize, const char* fileSystemName,
                      const char16_t* label, uint32_t flags, Progress* progress) {
  if (!fileSystemName || std::strncmp(fileSystemName, "FAT", 3) != 0) {
    ErrorStatus = kStatusInvalidParameter;
    return false;
  }
  const LocalTime now = Now();
  const uint32_t volumeId =
      MakeFat32VolumeId(now.year, now.month, now.day, now.hour, now.minute, now.second, now.milliseconds);

  DriveHandle opened = InvalidDriveHandle();
  // The volume is opened locked, for writing and without write sharing; a disk with no volume at
  // this offset leaves the handle invalid, and the format fails below.
  if (char16_t* name = GetLogicalVolumeName(disk->number, partitionOffset, false)) {
    opened = OpenDriveHandle(name, true, true, false);
    std::free(name);
  } else {
    DebugLog("No logical drive found (unpartitioned?)\n");
  }
  VolumeHandle volume(opened);
  if (ErrorStatusIsNegative()) return false;
  if (!volume.valid()) return Fail(kStatusInvalidVolumeHandle, "Invalid logical volume handle\n");
  platform::DismountDrive(volume.get());

  platform::DriveGeometry geometry;
  if (!platform::GetDriveGeometry(volume.get(), &geometry)) {
    DebugLog("IOCTL_DISK_GET_DRIVE_GEOMETRY error: %s\n", ErrorText().c_str());
    return Fail(kStatusNotSupported, "Failed to get device geometry (both regular and _ex)\n");
  }
  const uint32_t bps = geometry.bytesPerSector < 512 ? 512 : geometry.bytesPerSector;
  if (ErrorStatusIsNegative()) return false;

  uint64_t start = 0, length = 0;
  if (!platform::GetDrivePartitionExtent(volume.get(), &start, &length)) {
    DebugLog("IOCTL_DISK_GET_PARTITION_INFO error: %s\n", ErrorText().c_str());
    return Fail(kStatusNotSupported, "Failed to get partition info (both regular and _ex)\n");
  }
  if (ErrorStatusIsNegative()) return false;
  const uint64_t total = length / bps;
  if (total < 65536)
    return Fail(kStatusInvalidClusterSize, "This drive is too small for FAT32 - there must be at least 64K clusters\n");
  if (total >= 0xFFFFFFFFull)
    return Fail(kStatusInvalidVolumeSize, "This drive is too big for FAT32 - max 2TB supported\n");
  const uint32_t totalSectors = static_cast<uint32_t>(total);

  // A cluster holds whole sectors, and FAT32 drivers take clusters up to 64 KiB.
  if (clusterSize == 0) clusterSize = DefaultFat32ClusterSize(length, bps);
  if (clusterSize < bps || clusterSize > kFat32MaxClusterSize || clusterSize % bps != 0) {
    ErrorStatus = kStatusInvalidClusterSize;
    platform::SetLastError(kStatusInvalidClusterSize);
    DebugLog("Invalid cluster size %u for %u-byte sectors\n", clusterSize, bps);
    return false;
  }
  const uint32_t spc = clusterSize / bps;

  std::vector<uint8_t> bootSector(bps), fsInfo(bps), fatSector(bps);
  Fat32Layout layout;
  switch (ComputeFat32Layout(totalSectors, bps, spc, &layout)) {
    case Fat32LayoutResult::kTooManyClusters:
      return Fail(kStatusBadClusterCount,
                  "This drive has more than 2^28 clusters, try to specify a larger cluster size or use the default\n");
    case Fat32LayoutResult::kTooFewClusters:
      return Fail(
          kStatusBadClusterCount,
          "FAT32 must have at least 65536 clusters, try to specify a smaller cluster size or use the default\n");
    case Fat32LayoutResult::kFatTooSmall:
      return Fail(kStatusInvalidVolumeSize, "This drive is too big for large FAT32 format\n");
    case Fat32LayoutResult::kOk:
      break;
  }
  // Hidden sectors are the partition's starting offset counted in sectors; for example, 1 MiB with
  // 512-byte sectors gives 2048.
  const uint32_t hidden = static_cast<uint32_t>(start / bps);
  FillBootSector(bootSector.data(), bps, spc, geometry, hidden, totalSectors, layout.fatSectors, volumeId);

  uint8_t* fi = fsInfo.data();
  PutLe32(fi, 0x41615252);
  PutLe32(fi + 0x1E4, 0x61417272);
  // One cluster is taken by the root folder, so the free count is clusterCount - 1 and the
  // next-free hint is cluster 3.
  PutLe32(fi + 0x1E8, layout.clusterCount - 1);
  PutLe32(fi + 0x1EC, 3);
  PutLe32(fi + 0x1FC, 0xAA550000);
  // FAT entry 0 repeats the boot sector's media byte 0xF8 in its low byte, entry 1 is an end mark,
  // and entry 2 ends the root folder's one-cluster chain.
  PutLe32(fatSector.data(), 0x0FFFFFF8);
  PutLe32(fatSector.data() + 4, 0x0FFFFFFF);
  PutLe32(fatSector.data() + 8, 0x0FFFFFFF);

  // Reserved sectors, both FATs and the root folder's cluster start out zeroed.
  SectorIoContext context{volume.get(), 0, disk};
  const uint64_t area = kFat32ReservedSectors + 2ull * layout.fatSectors + spc;
  std::vector<uint8_t> zeroes(128ull * bps, 0);
  // The clearing writes whole 128-sector chunks, ceil(area / 128) of them, so up to 127 sectors
  // past area are zeroed too. For example, with area 2100 the chunks start at 0 through 2176: 18
  // writes covering 2304 sectors.
  for (uint64_t at = 0; at < area + 127; at += 128) {
    if (progress)
      progress->SetProgress(progress->GetText(kTextFormattingStick), static_cast<int>(100 * at / (area + 128)));
    if (WriteSectors(&context, bps, at, 128, zeroes.data()) != static_cast<int64_t>(128) * bps)
      return Fail(kStatusWriteFault, "Error clearing reserved sectors\n");
  }

  DebugLog("Initializing reserved sectors and FATs...\n");
  const struct {
    uint64_t sector;
    const uint8_t* data;
  } writes[] = {
      {0, bootSector.data()},
      {6, bootSector.data()},
      {1, fsInfo.data()},
      {7, fsInfo.data()},
      {kFat32ReservedSectors, fatSector.data()},
      {kFat32ReservedSectors + static_cast<uint64_t>(layout.fatSectors), fatSector.data()},
  };
  // Only the first sector of each FAT holds entries; the rest of both FATs stays as the clearing
  // pass left it.
  for (const auto& w : writes)
    if (WriteSectors(&context, bps, w.sector, 1, w.data) != static_cast<int64_t>(bps))
      return Fail(kStatusWriteFault, "Error initializing reserved sectors and FATs\n");

  // Unless bit 0x20000 of flags is set, a partition boot record is written as well, and a failure
  // there is only logged.
  if (!(flags & 0x20000)) {
    const uint32_t status = ErrorStatus;
    if (!WritePartitionBootRecord(disk, &context, nullptr)) {
      DebugLog("Could not write partition boot record - drive may not boot...\n");
      ErrorStatus = status;  // the volume is formatted all the same, and the result says so
    }
  }

  if (!platform::FlushDrive(volume.get()))
    return Fail(kStatusWriteFault, "Error initializing reserved sectors and FATs\n");
  // Closing releases the lock taken at open, before the label is set through the volume's root
  // path; a label failure is logged but the format still returns true.
  volume.Close();
  // The label in the ANSI code page, as the system writes it for any FAT volume.
  char16_t* root = GetLogicalVolumeName(disk->number, partitionOffset, true);
  if (!root || !platform::SetFatVolumeLabel(root, label ? label : u"")) {
    if (!root) platform::SetLastError(ERROR_PATH_NOT_FOUND);
    DebugLog("Could not set label: %s\n", ErrorText().c_str());
  }
  std::free(root);
  DebugLog("Format completed.\n");
  return true;
}
