/*
 * Reads a drive's geometry and table into its Disk record, writes a fresh MBR or GPT layout, and
 * asks the system to re-read a drive's table. CreatePartitionLayout sizes the main partition
 * through PlanMainPartition, so the plan and the written table agree. It then zeroes the main
 * partition's start, writes the UEFI:NTFS image when asked, creates the empty table and sets the
 * layout. The image source and the signature draw are process-wide hooks read under one mutex and
 * copied before use, so a replacement during a run only affects later calls.
 */
#include "disk/partition_layout.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/debug_log.h"
#include "base/payload_archive.h"
#include "disk/device_entry.h"
#include "disk/disk_kinds.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "disk/volume_ops.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/random.h"
#include "platform/volume_probe.h"

namespace {

std::mutex g_sourceMutex;
UefiNtfsImageSource g_imageSource;

// The payload's image, unless a source was set.
bool ReadUefiNtfsImage(std::vector<uint8_t>* image) {
  UefiNtfsImageSource source;
  {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    source = g_imageSource;
  }
  // A set source decides alone. An empty image counts as failure either way.
  if (source) return source(image) && !image->empty();
  PayloadArchive* payload = PayloadArchive::Instance();
  if (!payload || !payload->IsOpen()) return false;
  uint32_t size = 0;
  void* data = payload->ReadFile("boot/uefi/uefi-ntfs.img", &size);
  if (!data) return false;
  // The archive's buffer is copied into the vector and then freed, so the caller holds only the
  // vector.
  image->assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  std::free(data);
  return !image->empty();
}

bool IsKnownDataType(uint8_t type) {
  static const uint8_t kTypes[] = {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0xEF};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

DiskSignatureDraw g_signatureDraw;

// A disk signature no other present disk uses, never 0.
uint32_t NewDiskSignature(const Disk* self) {
  DiskSignatureDraw draw;
  {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    draw = g_signatureDraw;
  }
  DiskList* list = DiskList::Instance();
  // Up to 64 draws. A draw is rejected when it is 0, the UEFI marker, or the signature of another
  // listed MBR disk; a disk counts as the same one when its pointer or drive number matches. After
  // 64 rejections the fixed fallback is returned unchecked.
  for (int tries = 0; tries < 64; ++tries) {
    uint32_t s = 0;
    if (draw)
      s = draw();
    else if (!platform::RandomBytes(&s, sizeof s))
      s = static_cast<uint32_t>(DriveAccessNow() * 2654435761u) + tries;
    if (s == 0 || s == kUefiMarkerSignature) continue;
    bool used = false;
    for (int i = 0; list && i < list->GetCount(); ++i) {
      const Disk* d = list->GetDisk(i);
      used |= d != self && d->number != self->number && d->layout.style == formats::LayoutStyle::Mbr &&
              d->layout.mbrSignature == s;
    }
    if (!used) return s;
  }
  return 0x5A5A0001;
}

const char16_t kMainName[] = u"Main Data Partition";

}  // namespace

void SetUefiNtfsImageSource(UefiNtfsImageSource source) {
  std::lock_guard<std::mutex> lock(g_sourceMutex);
  g_imageSource = std::move(source);
}

void SetDiskSignatureDraw(DiskSignatureDraw draw) {
  std::lock_guard<std::mutex> lock(g_sourceMutex);
  g_signatureDraw = std::move(draw);
}

// Clears the count and the offset arrays first, so a failure leaves no stale entries. The name is
// filled only when a logical volume is found and probed, cut to nameSize-1 characters and
// terminated. Returns true only when an MBR partition of a listed data type or a GPT basic data
// partition is found. Geometry or layout failures close the handle and return false.
bool Disk::GetPartitionData(char16_t* fileSystemName, int nameSize) {
  if (!fileSystemName) return false;
  if (nameSize > 0) fileSystemName[0] = 0;
  partitionCount = 0;
  std::memset(partitionOffset, 0, sizeof partitionOffset);
  std::memset(partitionSize, 0, sizeof partitionSize);

  if (char16_t* volume = GetLogicalVolumeName(number, 0, true)) {
    std::string node;
    platform::VolumeProbe probe;
    if (platform::ResolveDrivePath(U16Of(volume), &node) && platform::ProbeVolume(node, &probe) && nameSize > 0) {
      WideString fs = WideOfUtf8(probe.fileSystem);
      int n = std::min(fs.GetLength(), nameSize - 1);
      std::memcpy(fileSystemName, fs.GetText(), n * sizeof(char16_t));
      fileSystemName[n] = 0;
    }
    std::free(volume);
  }

  DriveHandle h = OpenPhysicalDriveHandle(number, false, false, true);
  if (!platform::IsValidDrive(h)) return false;
  platform::DriveGeometry g;
  if (!platform::GetDriveGeometry(h, &g)) {
    DebugLog("Could not get geometry for drive 0x%02x: %s\n", number, ErrorText().c_str());
    platform::CloseDrive(h);
    return false;
  }
  diskSize = g.diskSize;
  // Sector sizes below 512 are raised to 512, so later divisions by sectorSize never divide by 0.
  sectorSize = std::max<uint32_t>(g.bytesPerSector, 512);
  sectorsPerTrack = g.sectorsPerTrack;
  mediaType = static_cast<uint32_t>(g.mediaType);
  // Starts at the largest value so the minimum over the entries' start sectors replaces it. With
  // no entries it stays there.
  firstDataSector = 0xFFFFFFFF;
  over1TiB = diskSize > 0x10000000000ull ? 1 : 0;

  formats::DriveLayout read;
  if (!platform::GetDriveLayout(h, &read)) {
    DebugLog("Could not get layout for drive 0x%02x: %s\n", number, ErrorText().c_str());
    platform::CloseDrive(h);
    return false;
  }
  layout = read;
  bool result = false;
  if (layout.style == formats::LayoutStyle::Mbr) {
    partitionStyle = kPartitionStyleMbr;
    for (const auto& e : layout.entries) partitionCount += e.mbrType != 0;
    // A first entry that is in use and starts at offset 0 marks a superfloppy. Then the disk
    // signature is not read, and partitions are logged from 0 instead of 1.
    const bool superfloppy =
        !layout.entries.empty() && layout.entries[0].mbrType != 0 && layout.entries[0].startingOffset == 0;
    if (!superfloppy) {
      // Outside a superfloppy, a signature equal to the marker flags the disk as made for a UEFI
      // target.
      hasUefiMarker = layout.mbrSignature == kUefiMarkerSignature ? 1 : 0;
      DebugLog("Disk ID: 0x%08X %s\n", layout.mbrSignature, hasUefiMarker ? "(UEFI target)" : "");
    }
    for (size_t i = 0; i < layout.entries.size(); ++i) {
      const auto& e = layout.entries[i];
      if (e.mbrType == 0) continue;
      if (e.mbrType == 0x04 && superfloppy && diskSize > 0x1000000) break;
      bool uefiNtfs = false;
      // An 0xEF partition is told apart as UEFI:NTFS by reading its first sector and matching 9
      // bytes at offset 43. A failed or short read leaves it unmarked.
      if (e.mbrType == 0xEF) {
        std::vector<uint8_t> sector(sectorSize);
        uint32_t got = 0;
        if (platform::SetDrivePointer(h, static_cast<int64_t>(e.startingOffset), platform::SeekOrigin::Begin,
                                      nullptr) &&
            platform::ReadDrive(h, sector.data(), sectorSize, &got) && got == sectorSize)
          uefiNtfs = std::memcmp(&sector[43], "UEFI_NTFS", 9) == 0;
      }
      DebugLog("Partition %d%s\n", static_cast<int>(superfloppy ? i : i + 1), uefiNtfs ? " (UEFI:NTFS)" : "");
      if (IsKnownDataType(e.mbrType)) result = true;
      // Only the first 16 entries fit the offset and size arrays. Later entries still count and
      // still move firstDataSector.
      if (i < 16) {
        partitionOffset[i] = e.startingOffset;
        partitionSize[i] = e.partitionLength;
      }
      firstDataSector = static_cast<uint32_t>(std::min<uint64_t>(firstDataSector, e.startingOffset / sectorSize));
      // Type 0xEA, which CreatePartitionLayout writes for BIOS Compatibility, and UEFI:NTFS
      // partitions are taken back out of partitionCount.
      if (e.mbrType == 0xEA || uefiNtfs) --partitionCount;
      if (e.mbrType == 0xEE) hasProtectiveMbr = 1;
    }
  } else if (layout.style == formats::LayoutStyle::Gpt) {
    partitionStyle = kPartitionStyleGpt;
    for (size_t i = 0; i < layout.entries.size(); ++i) {
      const auto& e = layout.entries[i];
      if (i < 16) {
        partitionOffset[i] = e.startingOffset;
        partitionSize[i] = e.partitionLength;
      }
      ++partitionCount;
      firstDataSector = static_cast<uint32_t>(std::min<uint64_t>(firstDataSector, e.startingOffset / sectorSize));
      // Entries named UEFI:NTFS or of the EFI system or kGuidMsReserved types are not counted,
      // though every entry still fills the arrays.
      if (e.gptName == u"UEFI:NTFS" || e.gptType == formats::kGuidEfiSystem || e.gptType == formats::kGuidMsReserved)
        --partitionCount;
      if (e.gptType == formats::kGuidBasicData) result = true;
    }
  } else {
    // A layout of neither style is recorded as MBR with nothing counted, and the call returns
    // false.
    partitionStyle = kPartitionStyleMbr;
  }
  platform::CloseDrive(h);
  return result;
}

// Starts at one track on MBR with oldBiosFixes, otherwise at 1 MiB, and spans the rest of the disk
// in whole sectors. On GPT it leaves 33 sectors at the end, the ones the written table keeps out
// of its usable range. With an extra partition it is cut to whole tracks less the reserve.
// Example: 512-byte sectors, 63 per track, an 8 GiB disk and a 1 MiB image give start 1048576,
// 16775168 sectors and 266272 whole tracks; less 33 reserved that is 266239 tracks, or 16773057
// sectors.
bool PlanMainPartition(const Disk* d, int style, ExtraPartitionFlags extra, bool oldBiosFixes,
                       uint64_t uefiNtfsImageSize, uint64_t* start, uint64_t* length) {
  const bool gpt = style == kPartitionStyleGpt;
  const uint64_t ss = d->sectorSize ? d->sectorSize : 512;
  const uint64_t spt = d->sectorsPerTrack ? d->sectorsPerTrack : 63;
  const uint64_t track = ss * spt;
  const bool uefiNtfs = extra & kExtraPartitionUefiNtfs;
  const bool biosCompat = !uefiNtfs && (extra & kExtraPartitionBiosCompat);
  *start = (!gpt && oldBiosFixes) ? track : 0x100000;
  int64_t mainSectors = d->diskSize > *start ? static_cast<int64_t>((d->diskSize - *start) / ss) : 0;
  if (gpt) mainSectors -= 33;
  if (uefiNtfs || biosCompat) {
    // The reserve is counted in tracks. For UEFI:NTFS it is the image size, at least 1 MiB,
    // rounded up to whole tracks; for BIOS compatibility it is one track.
    const uint64_t reserved = uefiNtfs ? (std::max<uint64_t>(uefiNtfsImageSize, 0x100000) + track - 1) / track : 1;
    mainSectors =
        static_cast<int64_t>(spt) * (mainSectors / static_cast<int64_t>(spt) - static_cast<int64_t>(reserved));
  }
  *length = mainSectors > 0 ? static_cast<uint64_t>(mainSectors) * ss : 0;
  // A disk too small for the start plus the reserve leaves zero or negative sectors, which gives
  // length 0 and false.
  return mainSectors > 0;
}

// Clears the Disk record's offsets first and records each new entry as it is built. All size
// checks come before the first write to the drive.
bool CreatePartitionLayout(Disk* d, platform::DriveHandle h, int style, uint32_t fs, bool marker,
                           ExtraPartitionFlags extra, bool oldBiosFixes) {
  const bool gpt = style == kPartitionStyleGpt;
  const uint64_t ss = d->sectorSize ? d->sectorSize : 512;
  const uint64_t spt = d->sectorsPerTrack ? d->sectorsPerTrack : 63;
  const uint64_t track = ss * spt;
  const uint64_t clear = ss * 128;
  const bool uefiNtfs = extra & kExtraPartitionUefiNtfs;
  const bool biosCompat = !uefiNtfs && (extra & kExtraPartitionBiosCompat);

  std::vector<uint8_t> image;
  // The image is needed before planning, because its size sets the reserve.
  if (uefiNtfs && !ReadUefiNtfsImage(&image)) return false;

  d->mainPartitionOffset = 0;
  std::memset(d->partitionOffset, 0, sizeof d->partitionOffset);
  std::memset(d->partitionSize, 0, sizeof d->partitionSize);

  uint64_t start = 0, mainLength = 0;
  if (!PlanMainPartition(d, style, extra, oldBiosFixes, image.size(), &start, &mainLength)) {
    DebugLog("Error: Invalid %s size\n", "Main Data Partition");
    return false;
  }
  const FileSystemTraits* traits = FileSystemTraitsOf(fs);
  // GPT entries are all basic data, so only MBR needs the file system's traits for its partition
  // type.
  if (!gpt && !traits) {
    DebugLog("Unsupported file system\n");
    return false;
  }
  const uint64_t extraStart = start + mainLength;
  // The image's length rounded up to whole sectors.
  const uint64_t extraLength = uefiNtfs ? (image.size() + ss - 1) / ss * ss : biosCompat ? track : 0;
  // MBR entries hold sector counts in 32 bits, so the end sectors of both partitions must stay
  // within that range.
  if (!gpt && ((start + mainLength) / ss > 0xFFFFFFFFull || (extraStart + extraLength) / ss > 0xFFFFFFFFull)) {
    DebugLog("Error: %s does not fit an MBR partition table\n", "Main Data Partition");
    return false;
  }
  // The extra partition was planned to fit behind the main one; this still guards against running
  // past the disk's end.
  if (extraStart + extraLength > d->diskSize) {
    DebugLog("Error: Invalid %s size\n", uefiNtfs ? "UEFI:NTFS" : "BIOS Compatibility");
    return false;
  }

  // Old file-system traces at the start of the main partition must not survive.
  {
    // Zeroes 128 sectors at the main partition's start. A failure here is only logged and the
    // layout goes on.
    std::vector<uint8_t> zeros(clear, 0);
    uint32_t written = 0;
    if (!platform::SetDrivePointer(h, static_cast<int64_t>(start), platform::SeekOrigin::Begin, nullptr) ||
        !WriteFileWithRetry(h, zeros.data(), static_cast<uint32_t>(clear), &written, d))
      DebugLog("Could not zero %s: %s", "Main Data Partition", ErrorText().c_str());
  }

  formats::DriveLayout layout;
  layout.style = gpt ? formats::LayoutStyle::Gpt : formats::LayoutStyle::Mbr;
  // Entry `number` of the new table: basic data with its name on GPT, the MBR type otherwise.
  auto entry = [&](uint64_t offset, uint64_t length, uint32_t number, const char16_t* name, uint8_t mbrType) {
    formats::LayoutEntry e;
    e.style = layout.style;
    e.startingOffset = offset;
    e.partitionLength = length;
    e.partitionNumber = number;
    e.rewritePartition = true;
    if (gpt) {
      e.gptType = formats::kGuidBasicData;
      e.gptId = formats::NewRandomGuid();
      e.gptName = name;
    } else {
      e.mbrType = mbrType;
    }
    return e;
  };
  formats::LayoutEntry main = entry(start, mainLength, 1, kMainName, gpt ? 0 : traits->mbrType);
  // Only MBR marks the main partition active.
  main.bootIndicator = !gpt;
  layout.entries.push_back(main);
  d->partitionOffset[0] = start;
  d->partitionSize[0] = mainLength;
  d->mainPartitionOffset = start;

  if (uefiNtfs || biosCompat) {
    formats::LayoutEntry e =
        entry(extraStart, extraLength, 2, uefiNtfs ? u"UEFI:NTFS" : u"BIOS Compatibility", uefiNtfs ? 0xEF : 0xEA);
    // On MBR, the BIOS compatibility entry gets one track's count of sectors as its hidden
    // sectors.
    if (!gpt && biosCompat) e.hiddenSectors = static_cast<uint32_t>(spt);
    layout.entries.push_back(e);
    d->partitionOffset[1] = extraStart;
    d->partitionSize[1] = extraLength;
  }

  if (uefiNtfs) {
    DebugLog("Writing %s data ...\n", "UEFI:NTFS");
    if (!platform::SetDrivePointer(h, static_cast<int64_t>(extraStart), platform::SeekOrigin::Begin, nullptr)) {
      DebugLog("Could not set position\n");
      return false;
    }
    // Pads the image with zeros to its sector-rounded length, so whole sectors are written.
    image.resize(extraLength, 0);
    uint32_t written = 0;
    if (!WriteFileWithRetry(h, image.data(), static_cast<uint32_t>(image.size()), &written, d)) {
      DebugLog("Write error: %s\n", ErrorText().c_str());
      return false;
    }
  }

  formats::DriveLayout disk;
  disk.style = layout.style;
  if (gpt) {
    disk.gptDiskId = formats::NewRandomGuid();
    disk.gptMaxPartitionCount = formats::kGptEntryCount;
    layout.gptDiskId = disk.gptDiskId;
    // Leaves 34 sectors at the front and 33 at the end. For example, 8 GiB at 512 bytes gives a
    // usable range from byte 17408, 8589900288 bytes long.
    layout.gptStartingUsableOffset = 34 * ss;
    layout.gptUsableLength = d->diskSize - 67 * ss;
    layout.gptMaxPartitionCount = formats::kGptEntryCount;
  } else {
    // Uses the marker only when asked. Otherwise it draws a signature no other present disk
    // carries.
    disk.mbrSignature = marker ? kUefiMarkerSignature : NewDiskSignature(d);
    layout.mbrSignature = disk.mbrSignature;
    while (layout.entries.size() < 4) layout.entries.push_back(formats::LayoutEntry{});
  }
  // Creates the empty table first, refreshes, sets the entries, then refreshes again so the system
  // sees them. Only the first refresh may fail without ending the call.
  if (!platform::CreateDriveTable(h, disk)) {
    DebugLog("Could not reset disk: %s\n", ErrorText().c_str());
    return false;
  }
  // The steps after this one (the SBR's guard among them) go by the style the disk has now, not by
  // the one the used stick came with.
  d->partitionStyle = gpt ? kPartitionStyleGpt : kPartitionStyleMbr;
  if (!platform::UpdateDriveProperties(h)) DebugLog("Could not refresh drive layout: %s", ErrorText().c_str());
  if (!platform::SetDriveLayout(h, layout)) {
    DebugLog("Could not set drive layout: %s\n", ErrorText().c_str());
    return false;
  }
  if (!platform::UpdateDriveProperties(h)) {
    DebugLog("Could not refresh drive layout: %s", ErrorText().c_str());
    return false;
  }
  return true;
}

// Resolves the physical drive's path, opens it and asks the system to re-read its table. Once the
// drive is open, its handle is closed on every path.
uint32_t CycleDevice(Disk* disk) {
  if (!disk->device) return ERROR_INVALID_PARAMETER;
  WideString path;
  path.Format(u"\\\\.\\PhysicalDrive%u", disk->number);
  std::string node;
  if (!platform::ResolveDrivePath(U16Of(path), &node)) return ERROR_DEV_NOT_EXIST;
  // Taking the device stands for disabling it: when it cannot be taken the cycle is abandoned.
  DriveHandle h = platform::OpenDrive(node, false, true);
  if (!platform::IsValidDrive(h)) return ERROR_OPERATION_ABORTED;
  uint32_t result = 0;
  // While another user holds the disk the system keeps its old table; the caller tries again later.
  if (!platform::UpdateDriveProperties(h))
    result =
        platform::GetLastError() == ERROR_SHARING_VIOLATION ? ERROR_DEVICE_REINITIALIZATION_NEEDED : ERROR_GEN_FAILURE;
  platform::CloseDrive(h);
  return result;
}
