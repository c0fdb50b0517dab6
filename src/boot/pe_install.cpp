#include "boot/pe_install.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/debug_log.h"
#include "base/environment.h"
#include "base/error_text.h"
#include "base/payload_archive.h"
#include "boot/kept_files.h"
#include "boot/profile_file.h"
#include "boot/volume_letter.h"
#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "media/image_report.h"
#include "media/iso_config.h"
#include "media/pe_iso_writer.h"
#include "platform/files.h"
#include "platform/memory_status.h"
#include "platform/mount_table.h"
#include "platform/path_case.h"
#include "platform/seek_origin.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"

std::atomic<bool> LocalPEInstallBusy{false};

namespace {

std::string Utf8(const char16_t* text) {
  char* utf8 = WideToUtf8(text);
  std::string out = utf8 ? utf8 : "";
  std::free(utf8);
  return out;
}

// The partition of the disk whose layout entry starts at `offset`.
Partition* PartitionAtOffset(Disk* disk, uint64_t offset) {
  uint32_t number = 0;
  for (const auto& entry : disk->layout.entries) {
    if (entry.partitionNumber != 0 && entry.startingOffset == offset) number = entry.partitionNumber;
  }
  for (int i = 0; number != 0 && i < disk->partitions.GetCount(); ++i) {
    auto* p = static_cast<Partition*>(disk->partitions.Get(i));
    if (p->partitionNumber == number) return p;
  }
  return nullptr;
}

constexpr const char* kLoaderEntries[] = {"boot/vgldr/VGLDR", "boot/vgldr/VGLDR.mbr"};
constexpr const char16_t* kLoaderNames[] = {u"VGLDR", u"VGLDR.mbr"};

// The loader's boot sector and the loader hidden and system, with the menu at the loader's end. Each
// is written whole into a file made anew (the menu in one piece with the loader) and read back:
// appending to or writing over a file through the user-space FAT driver can lose its chain.
bool FinishLoaderFiles(const WideString& root, const char* menuIsoPath) {
  const uint32_t hiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  DebugLog("Setup grub embedded menu ...\n");
  for (int i = 1; i >= 0; --i) {
    uint32_t size = 0;
    void* data = PayloadArchive::Instance()->ReadFile(kLoaderEntries[i], &size);
    if (data == nullptr) return false;
    std::string bytes(static_cast<const char*>(data), size);
    std::free(data);
    if (i == 0) bytes += FormatGrubMenu(menuIsoPath, platform::GetTotalPhysicalMemory());
    // In whatever letter case the extraction found the file there.
    const WideString path = platform::SpellAsOnVolume((root + u"\\" + kLoaderNames[i]).GetText()).c_str();
    if (!WriteNewFileWhole(path, bytes)) {
      DebugLog("The loader file %s was not written whole: %s\n", Utf8(path).c_str(), LastErrorText());
      return false;
    }
    if (!SetFileAttributesNt(path, hiddenSystem)) return false;
  }
  return true;
}

// Whether the volume has room for the loader files and the menu (in whole 4 KiB clusters); a
// loader already there is replaced, so its room counts.
bool RoomForLoader(const WideString& root) {
  uint64_t need = 0;
  for (int i = 0; i < 2; ++i) {
    uint32_t size = 0;
    void* data = PayloadArchive::Instance()->ReadFile(kLoaderEntries[i], &size);
    if (data == nullptr) return false;
    std::free(data);
    const uint64_t bytes = size + (i == 0 ? 1024u : 0u);
    need += (bytes + 4095) / 4096 * 4096;
    platform::PathInfo info;
    const std::u16string old = platform::SpellAsOnVolume((root + u"\\" + kLoaderNames[i]).GetText());
    if (platform::GetPathInfo(old.c_str(), &info) && !(info.attributes & FILE_ATTRIBUTE_DIRECTORY))
      need -= std::min(need, (info.size + 4095) / 4096 * 4096);
  }
  std::string host;
  uint64_t total = 0, free = 0;
  if (!platform::VolumeNamespace::ToHostPath(root.GetText(), &host) || !platform::GetFreeSpace(host, &total, &free))
    return true;  // the extraction tells
  if (free >= need) return true;
  DebugLog("No room for the loader on %s: %llu bytes free, %llu needed\n", Utf8(root).c_str(),
           static_cast<unsigned long long>(free), static_cast<unsigned long long>(need));
  return false;
}

// Takes the loader files of a failed install off the volume again (a cut loader would fill it); a
// file there that is not the program's loader, whole or cut, is the user's and stays.
void DropLoader(const WideString& root) {
  for (const char16_t* name : kLoaderNames) {
    const std::u16string path = platform::SpellAsOnVolume((root + u"\\" + name).GetText());
    if (!HoldsProgramsLoader(path, name, true)) continue;
    platform::SetPathAttributes(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    platform::RemoveFile(path.c_str());
  }
}

// A partition reached through a letter given for the while has that letter as its drive path as
// long as this lives, so that its files are kept and recorded as on any other.
class DrivePathForTheWhile {
 public:
  DrivePathForTheWhile(Partition* partition, const WideString& root)
      : partition_(partition && partition->drivePath.IsEmpty() && !root.IsEmpty() ? partition : nullptr) {
    if (partition_) partition_->drivePath = root;
  }
  ~DrivePathForTheWhile() {
    if (partition_) partition_->drivePath.Empty();
  }
  DrivePathForTheWhile(const DrivePathForTheWhile&) = delete;
  DrivePathForTheWhile& operator=(const DrivePathForTheWhile&) = delete;

 private:
  Partition* partition_;
};

}  // namespace

bool KeepUsersLoader(Partition* partition, const WideString& root, BootEntryKind kind, const char* menuIsoPath) {
  DrivePathForTheWhile path(partition, root);
  for (int i = 0; i < 2; ++i) {
    uint32_t size = 0;
    void* data = PayloadArchive::Instance()->ReadFile(kLoaderEntries[i], &size);
    if (data == nullptr) return false;
    const std::string bytes(static_cast<const char*>(data), size);
    std::free(data);
    std::vector<WrittenContent> contents = {ContentOf(bytes)};
    if (i == 0 && menuIsoPath != nullptr)
      contents.push_back(ContentOf(bytes + FormatGrubMenu(menuIsoPath, platform::GetTotalPhysicalMemory())));
    if (!KeepUserFile(partition, kLoaderNames[i], kind, contents, true)) return false;
  }
  return true;
}

namespace {

bool ExtractLoader(const WideString& root) {
  DebugLog("Extract grub bootloader to %s.\n", Utf8(root).c_str());
  PayloadArchive* payload = PayloadArchive::Instance();
  if (!payload->IsOpen() || !RoomForLoader(root)) return false;
  if (payload->ExtractFolder("boot/vgldr/", root + u"\\")) return true;
  DropLoader(root);
  return false;
}

// The extraction's filter is a plain function: the road and partition it records for are here,
// one recording extraction at a time.
std::mutex g_recordingMutex;
// The boot files an image brings over the user's are small; a larger one is recorded once written.
constexpr size_t kReplacedFileLimit = 64u << 20;
struct Recording {
  IsoExtractFilter inner = nullptr;
  const PeInstallRoad* road = nullptr;
  const Partition* partition = nullptr;
  ImageReport* report = nullptr;
  bool unkept = false;  // a file of the user's could not be kept: it was not written over
  std::vector<std::u16string> written;
} g_recording;

bool RecordingFilter(const char* isoPath, IsoConfig* config) {
  if (g_recording.inner(isoPath, config)) return true;
  std::u16string relative = WideString::FromUtf8(isoPath[0] == '/' ? isoPath + 1 : isoPath).GetText();
  for (char16_t& c : relative)
    if (c == u'/') c = u'\\';
  // The machine's boot store stays the user's: the PE's entry goes into it, not the image's store
  // over it.
  if (IsUsersBootStore(g_recording.partition, relative)) {
    DebugLog("The image's %s is not written over the boot store there\n", isoPath);
    return true;
  }
  // What is written over a file there is recorded first: only over it does the removal put the
  // user's file back.
  std::vector<WrittenContent> next;
  bool whole = false;
  platform::SpellAsOnVolume(PathOnPartition(g_recording.partition, relative.c_str()), &whole);
  std::string bytes;
  if (whole && g_recording.report->ReadImageFile(isoPath, &bytes, kReplacedFileLimit)) next.push_back(ContentOf(bytes));
  if (!KeepUserFile(g_recording.partition, relative, g_recording.road->kind, next)) {
    g_recording.unkept = true;
    return true;
  }
  RecordMissing(*g_recording.road, g_recording.partition, relative);
  g_recording.written.push_back(relative);
  return false;
}

// ExtractFiltered onto the partition's root; the road is told what it makes, and a file of the
// user's it writes over is kept first.
bool ExtractTelling(ImageReport* report, Partition* partition, IsoExtractFilter filter, Progress* progress,
                    const PeInstallRoad* road) {
  if (road == nullptr) return report->ExtractFiltered(partition->drivePath, filter, report->config, progress);
  std::lock_guard<std::mutex> lock(g_recordingMutex);
  g_recording = {filter, road, partition, report};
  const bool ok = report->ExtractFiltered(partition->drivePath, &RecordingFilter, report->config, progress);
  RecordWrittenFiles(partition, g_recording.written);
  const bool unkept = g_recording.unkept;
  g_recording = {};
  return ok && !unkept;
}

}  // namespace

void RecordMissing(const PeInstallRoad& road, const Partition* partition, const std::u16string& relative) {
  if (!road.recordMade || partition == nullptr) return;
  size_t at = 0;
  for (;;) {
    const size_t slash = relative.find(u'\\', at);
    const std::u16string part = slash == std::u16string::npos ? relative : relative.substr(0, slash + 1);
    const std::u16string name = slash == std::u16string::npos ? part : part.substr(0, part.size() - 1);
    bool whole = false;
    platform::SpellAsOnVolume(PathOnPartition(partition, name.c_str()), &whole);
    if (!whole) road.recordMade(partition, part);
    if (slash == std::u16string::npos || slash + 1 >= relative.size()) return;
    at = slash + 1;
  }
}

Disk* FindSystemDiskAndPartition(Partition** systemPartition) {
  *systemPartition = nullptr;
  DiskList* list = DiskList::Instance();
  if (list == nullptr) return nullptr;
  int index = -1;
  Disk* disk = list->FindSystemDisk(&index);
  if (disk != nullptr && index >= 0) *systemPartition = static_cast<Partition*>(disk->partitions.Get(index));
  return *systemPartition != nullptr ? disk : nullptr;
}

WideString PathOnPartition(const Partition* partition, const char16_t* rest) {
  WideString path = partition->drivePath;
  if (path.IsEmpty() || path.GetText()[path.GetLength() - 1] != u'\\') path += u"\\";
  path += rest;
  return path;
}

bool EnsureBootSdi(Partition* partition) {
  if (partition == nullptr || partition->drivePath.IsEmpty()) return false;
  // A "boot" folder the ISO's files or Windows made is the same folder to Windows.
  std::u16string spelled;
  if (!platform::CreateFoldersAsOnVolume(PathOnPartition(partition, u"BOOT"), &spelled)) return false;
  const WideString sdi = platform::SpellAsOnVolume((spelled + u"\\boot.sdi").c_str()).c_str();
  if (platform::GetPathAttributes(sdi) == INVALID_FILE_ATTRIBUTES) {
    PayloadArchive::Instance()->ExtractFile("boot/boot.sdi", sdi);
  }
  // A RAM-disk entry without its SDI file cannot start: the file must be there now.
  const uint32_t attributes = platform::GetPathAttributes(sdi);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsSameFile(const char16_t* a, const char16_t* b) { return platform::IsSameFile(a, b); }

std::string FormatGrubMenu(const char* isoPath, uint64_t totalPhysicalMemory) {
  const char* map = totalPhysicalMemory > 0x7FFFFFFFull ? "--mem " : "";
  char text[1024];
  std::snprintf(text, sizeof text,
                "find --set-root --ignore-floppies %s\nmap %s%s (hd32)\nmap --hook\nchainloader (hd32)\nboot\n",
                isoPath, map, isoPath);
  return text;
}

bool AppendGrubMenuTo(const char16_t* loaderPath, const char* isoPath) {
  auto file = platform::File::Open(loaderPath, platform::kAccessRead | platform::kAccessWrite, 0,
                                   platform::CreateDisposition::OpenExisting);
  if (!file) return false;
  uint64_t end = 0;
  if (!file->Seek(0, platform::SeekOrigin::End, &end) || end == 0) return false;
  const std::string menu = FormatGrubMenu(isoPath, platform::GetTotalPhysicalMemory());
  size_t done = 0;
  return file->Write(menu.data(), menu.size(), &done) && done == menu.size();
}

bool MakeKexoFolder(const WideString& given, WideString* made) {
  const WideString folder = platform::SpellAsOnVolume(given).c_str();
  if (made != nullptr) *made = folder;
  const uint32_t attributes = platform::GetPathAttributes(folder);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  if (attributes != INVALID_FILE_ATTRIBUTES && !platform::RemoveFile(folder)) return false;
  return platform::CreateFolder(folder);
}

bool CopyIsoToKexoFolder(ImageReport* report, Disk* disk, CacheOps* cache, Progress* progress, const char16_t* isoName,
                         int resourceId, const PeInstallRoad* road) {
  if (report->IsOnSystemDisk()) {
    WideString given, folder;
    given.Format(u"%c:\\KEXOPE", report->imagePath.GetText()[0]);
    for (int i = 0; road != nullptr && i < disk->partitions.GetCount(); ++i) {
      auto* p = static_cast<Partition*>(disk->partitions.Get(i));
      if (!p->drivePath.IsEmpty() && p->drivePath.GetText()[0] == given.GetText()[0])
        RecordMissing(*road, p, u"KEXOPE\\");
    }
    if (!MakeKexoFolder(given, &folder)) return false;
    const WideString target = platform::SpellAsOnVolume(folder + u"\\" + isoName).c_str();
    if (platform::GetPathAttributes(target) != INVALID_FILE_ATTRIBUTES) {
      if (IsSameFile(report->imagePath, target)) return true;
      platform::RemoveFile(target);
    }
    if (platform::MovePath(report->imagePath, target, platform::kMoveReplaceExisting)) {
      report->SetPath(target);
      if (cache != nullptr) cache->SetPath(resourceId, target);
      return true;
    }
    platform::RemoveFile(target);
    return false;
  }
  for (int i = 0; i < disk->partitions.GetCount(); ++i) {
    auto* partition = static_cast<Partition*>(disk->partitions.Get(i));
    if (partition->drivePath.IsEmpty() || partition->freeBytes <= report->imageSize) continue;
    if (road != nullptr) RecordMissing(*road, partition, std::u16string(u"KEXOPE\\") + isoName);
    WideString folder;
    if (!MakeKexoFolder(PathOnPartition(partition, u"KEXOPE"), &folder)) return false;
    const WideString target = platform::SpellAsOnVolume(folder + u"\\" + isoName).c_str();
    platform::RemoveFile(target);
    if (CopyFileWithProgress(report->imagePath, target, &CopyProgressRoutine, progress)) return true;
    platform::RemoveFile(target);
  }
  return false;
}

bool WriteBootImageToDisk(ImageReport* report, Disk* disk, Partition** chosen, Progress* progress,
                          const char16_t* wimName, const char* logFormat, const PeInstallRoad* road) {
  if (report->config == nullptr) return false;
  Partition* partition = nullptr;
  for (int i = 0; i < disk->partitions.GetCount(); ++i) {
    auto* p = static_cast<Partition*>(disk->partitions.Get(i));
    if (!p->drivePath.IsEmpty() && p->freeBytes > report->imageSize) {
      partition = p;
      break;
    }
  }
  if (partition == nullptr) return false;
  DebugLog(logFormat, static_cast<int>(partition->partitionNumber), static_cast<int64_t>(partition->freeBytes));
  if (road != nullptr) RecordMissing(*road, partition, std::u16string(u"KEXOPE\\") + wimName);
  WideString folder;
  if (!MakeKexoFolder(PathOnPartition(partition, u"KEXOPE"), &folder)) return false;
  char* drive = partition->drivePath.ToUtf8();
  DebugLog("Extract pe_tool to drive %s.\n", drive ? drive : "");
  bool ok = ExtractTelling(report, partition, &SkipUnlessAddition, progress, road);
  if (ok) {
    DebugLog("Extract wim image to drive %s.\n", drive ? drive : "");
    ok = report->ExtractFile(report->config->BootImage.c_str(),
                             platform::SpellAsOnVolume(folder + u"\\" + wimName).c_str(), progress);
  }
  std::free(drive);
  if (ok) *chosen = partition;
  return ok;
}

bool ExtractAdditionFiles(ImageReport* report, Disk* disk, Progress* progress, const PeInstallRoad* road) {
  if (report->config == nullptr) return false;
  for (int i = 0; i < disk->partitions.GetCount(); ++i) {
    auto* p = static_cast<Partition*>(disk->partitions.Get(i));
    const std::string drive = Utf8(p->drivePath);
    DebugLog("try drive %s partition(%d) %" PRId64 " bytes free", drive.c_str(), static_cast<int>(p->partitionNumber),
             static_cast<int64_t>(p->freeBytes));
    if (p->freeBytes >= report->imageSize && !p->drivePath.IsEmpty()) {
      DebugLog("drive found %s partition(%d) %" PRId64 " bytes free", drive.c_str(),
               static_cast<int>(p->partitionNumber), static_cast<int64_t>(p->freeBytes));
      return ExtractTelling(report, p, &SkipUnlessAddition, progress, road);
    }
  }
  return false;
}

bool InstallPeWithBcd(ImageReport* report, const PeInstallRoad& road) {
  const bool menu = road.kind == BootEntryKind::BootMenu;
  Partition* system = nullptr;
  Disk* disk = FindSystemDiskAndPartition(&system);
  DebugLog("Start local WinPE install ...\n");
  if (disk == nullptr) return false;
  char16_t fileSystem[128] = {};
  if (!disk->GetPartitionData(fileSystem, 128)) return false;
  if (menu)
    DebugLog("Harddisk hd(%d) partition(%d) ...\n", static_cast<int>(disk->number),
             static_cast<int>(system->partitionNumber));
  else
    DebugLog("Harddisk hd(%d) ...\n", static_cast<int>(disk->number));
  Progress* progress = road.progress;
  // The recovery PE always starts as a RAM disk, on MBR disks too.
  if (!menu || disk->partitionStyle != kPartitionStyleMbr) {
    // The ISO's own boot.sdi, when it brings one, comes first; the payload's fills the gap.
    if (!ExtractTelling(report, system, &SkipUnlessDependency, progress, &road)) return false;
    RecordMissing(road, system, u"BOOT\\boot.sdi");
    if (!EnsureBootSdi(system)) return false;
    Partition* image = nullptr;
    if (!WriteBootImageToDisk(report, disk, &image, progress, road.wimName, road.partitionLog, &road)) return false;
    RecordMissing(road, image, u"BOOT\\boot.sdi");
    if (!EnsureBootSdi(image)) return false;
    return road.createBcdEntry(disk, image);
  }
  RecordMissing(road, system, u"BOOT\\boot.sdi");
  if (!EnsureBootSdi(system)) return false;
  DebugLog("Copy iso file to hd(%d) ...\n", static_cast<int>(disk->number));
  if (!CopyIsoToKexoFolder(report, disk, road.cache, progress, road.isoName, road.cacheResourceId, &road)) return false;
  char16_t* volumeName = GetLogicalVolumeName(disk->number, disk->partitionOffset[0], false);
  DebugLog("Get boot drive volume name: %s\\.\n", volumeName ? Utf8(volumeName).c_str() : "(null)");
  if (volumeName == nullptr) return false;
  // The first partition of a Windows system disk ("System Reserved") has no letter: it gets one
  // for the while.
  Partition* firstPartition = PartitionAtOffset(disk, disk->partitionOffset[0]);
  VolumeLetter first(firstPartition, volumeName);
  std::free(volumeName);
  const WideString volume = first.drivePath();
  if (volume.IsEmpty()) return false;
  if (!KeepUsersLoader(firstPartition, volume, road.kind, road.menuIsoPath) || !ExtractLoader(volume)) return false;
  DebugLog("Extract pe_tool to drive\n");
  if (!ExtractAdditionFiles(report, disk, progress, &road)) {
    DropLoader(volume);
    return false;
  }
  DebugLog("Setup bcd boot menu ...\n");
  if (!road.createBcdEntry(disk, system)) {
    DropLoader(volume);
    return false;
  }
  if (!FinishLoaderFiles(volume, road.menuIsoPath)) {
    if (road.removeBcdEntry) road.removeBcdEntry();
    DropLoader(volume);
    return false;
  }
  DebugLog("Install complete ...\n");
  return true;
}

bool InstallPeWithBootIni(ImageReport* report, const PeInstallRoad& road) {
  const bool menu = road.kind == BootEntryKind::BootMenu;
  Partition* system = nullptr;
  Disk* disk = FindSystemDiskAndPartition(&system);
  if (!menu) DebugLog("Start local WinPE install ...\n");
  if (disk == nullptr) return false;
  if (menu) DebugLog("Harddisk hd(%d) \n", static_cast<int>(disk->number));
  char16_t fileSystem[128] = {};
  if (!disk->GetPartitionData(fileSystem, 128)) return false;
  DebugLog("Copy iso file to hd(%d) ...\n", static_cast<int>(disk->number));
  Progress* progress = road.progress;
  if (!CopyIsoToKexoFolder(report, disk, road.cache, progress, road.isoName, road.cacheResourceId, &road)) return false;
  Partition* bootPartition = nullptr;
  char16_t* bootName = disk->FindBootPartition(&bootPartition);
  DebugLog("Get boot drive volume name: %s.\n", bootName ? Utf8(bootName).c_str() : "(null)");
  if (bootName == nullptr) return false;
  // boot.ini lives on the boot volume, which may have no letter of its own.
  VolumeLetter boot(bootPartition, bootName);
  std::free(bootName);
  WideString loaderRoot;
  Partition* loaderPartition = menu ? bootPartition : system;
  if (!menu) {
    if (system->drivePath.IsEmpty()) return false;
    // A user's file of the loader's name is kept before the task's loader takes its place.
    if (!KeepUsersLoader(system, system->drivePath, road.kind, road.menuIsoPath)) return false;
    RemoveLoaderFilesFromPartition(system);
    loaderRoot = system->drivePath;
  } else if (bootPartition == nullptr) {
    LocalPEBootEntry::Instance()->RemoveLoaderFiles();
  }
  if (boot.letter() == 0) return false;
  // The boot.ini step is recorded before anything of the entry is written, so that a kill at any
  // point leaves what the removal takes back; once recorded, a failure takes it back with the record.
  const bool recorded = road.recordBootIni != nullptr;
  auto fail = [&] {
    if (recorded && road.restoreBootIni) road.restoreBootIni(boot.drivePath());
    if (!loaderRoot.IsEmpty()) DropLoader(loaderRoot);
    return false;
  };
  if (recorded && !road.recordBootIni(boot.drivePath())) return fail();
  if (menu) {
    RecordMissing(road, system, u"BOOT\\boot.sdi");
    if (!EnsureBootSdi(system)) return fail();
    loaderRoot = boot.drivePath();
  }
  if (menu && !KeepUsersLoader(loaderPartition, loaderRoot, road.kind, road.menuIsoPath)) return fail();
  if (!ExtractLoader(loaderRoot)) return recorded ? fail() : false;
  if (menu) {
    DebugLog("Extract pe_tool to drive\n");
    if (!ExtractAdditionFiles(report, disk, progress, &road)) return fail();
  }
  DebugLog("Setup boot.ini menu ...\n");
  if (!road.installBootIni(boot.drivePath(), system)) return recorded ? fail() : false;
  if (!FinishLoaderFiles(loaderRoot, road.menuIsoPath)) {
    if (road.restoreBootIni) road.restoreBootIni(boot.drivePath());
    DropLoader(loaderRoot);
    return false;
  }
  DebugLog("Install complete ...\n");
  return true;
}
