// The local PE installation: the three roads (RAM disk on GPT, ISO and loader on MBR, boot.ini).
#include <cinttypes>
#include <cstdlib>

#include "base/debug_log.h"
#include "base/environment.h"
#include "base/payload_archive.h"
#include "base/progress.h"
#include "boot/local_pe_boot_entry.h"
#include "boot/pe_install.h"
#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "media/image_report.h"
#include "media/iso_config.h"
#include "platform/files.h"
#include "platform/thread_pool.h"

struct LocalPEInstallContext {
  uint32_t timeout = 0;
  WideString title;
  WideString isoPath;
  LocalPEBootEntry* entry = nullptr;
  CacheOps* cache = nullptr;
  Progress* progress = nullptr;
};

void FreeLocalPEInstallContext(LocalPEInstallContext* context) { delete context; }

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

}  // namespace

bool LocalPEBootEntry::StartInstall(const char16_t* title, uint32_t timeout, const char16_t* isoPath, CacheOps* cache,
                                    Progress* progress) {
  bool expected = false;
  if (!LocalPEInstallBusy.compare_exchange_strong(expected, true)) return false;
  auto* context = new (std::nothrow) LocalPEInstallContext;
  if (context != nullptr) {
    context->title = title;
    context->timeout = timeout;
    context->isoPath = isoPath;
    context->entry = this;
    context->cache = cache;
    context->progress = progress;
    if (platform::QueueWorkItem(&LocalPEBootEntry::InstallWorker, context, platform::kWorkItemLongFunction))
      return true;
  }
  FreeLocalPEInstallContext(context);
  LocalPEInstallBusy = false;
  return false;
}

uint32_t LocalPEBootEntry::InstallWorker(void* data) {
  auto* context = static_cast<LocalPEInstallContext*>(data);
  if (context != nullptr) {
    bool ok = false;
    auto* report = new (std::nothrow) ImageReport(context->isoPath);
    if (report != nullptr && report->isIso && report->config != nullptr && !report->config->BootImage.empty()) {
      ok = context->entry->bcdMode ? context->entry->InstallWithBCD(report, context)
                                   : context->entry->InstallWithBootIni(report, context);
    }
    delete report;
    if (context->progress != nullptr) context->progress->Finish(ok ? 0 : -1);
    FreeLocalPEInstallContext(context);
  }
  LocalPEInstallBusy = false;
  return 0;
}

bool LocalPEBootEntry::LogicDrive(ImageReport* report, Disk* disk, Partition** partition, Progress* progress) {
  return WriteBootImageToDisk(report, disk, partition, progress, u"KEXOBoot.wim",
                              "LogicDrive: Partition(%d) free: %" PRId64 " bytes\n");
}

bool LocalPEBootEntry::CopyIsoToDrive(ImageReport* report, Disk* disk, CacheOps* cache, Progress* progress) {
  return CopyIsoToKexoFolder(report, disk, cache, progress, u"QaPE.iso", 1);
}

bool LocalPEBootEntry::ExtractPeTool(ImageReport* report, Disk* disk, Progress* progress) {
  if (report->config == nullptr) return false;
  for (int i = 0; i < disk->partitions.GetCount(); ++i) {
    auto* p = static_cast<Partition*>(disk->partitions.Get(i));
    const std::string drive = Utf8(p->drivePath);
    DebugLog("try drive %s partition(%d) %" PRId64 " bytes free", drive.c_str(), static_cast<int>(p->partitionNumber),
             static_cast<int64_t>(p->freeBytes));
    if (p->freeBytes >= report->imageSize && !p->drivePath.IsEmpty()) {
      DebugLog("drive found %s partition(%d) %" PRId64 " bytes free", drive.c_str(),
               static_cast<int>(p->partitionNumber), static_cast<int64_t>(p->freeBytes));
      return report->ExtractFiltered(p->drivePath, &SkipUnlessAddition, report->config, progress);
    }
  }
  return false;
}

bool LocalPEBootEntry::AppendGrubMenu(const char16_t* loaderPath) {
  return AppendGrubMenuTo(loaderPath, "/KEXOPE/QaPE.iso");
}

bool LocalPEBootEntry::InstallWithBCD(ImageReport* report, LocalPEInstallContext* context) {
  Partition* system = nullptr;
  Disk* disk = FindSystemDiskAndPartition(&system);
  DebugLog("Start local WinPE install ...\n");
  if (disk == nullptr) return false;
  char16_t fileSystem[128] = {};
  if (!disk->GetPartitionData(fileSystem, 128)) return false;
  DebugLog("Harddisk hd(%d) partition(%d) ...\n", static_cast<int>(disk->number),
           static_cast<int>(system->partitionNumber));
  Progress* progress = context->progress;
  if (disk->partitionStyle != kPartitionStyleMbr) {
    Partition* image = nullptr;
    if (!EnsureBootSdi(system)) return false;
    if (!report->ExtractFiltered(system->drivePath, &SkipUnlessDependency, report->config, progress)) return false;
    if (!LogicDrive(report, disk, &image, progress)) return false;
    if (!EnsureBootSdi(image)) return false;
    if (!CreateBCDEntry(disk, image, context->title, context->timeout)) return false;
    installed = 1;
    return true;
  }
  if (!EnsureBootSdi(system)) return false;
  DebugLog("Copy iso file to hd(%d) ...\n", static_cast<int>(disk->number));
  if (!CopyIsoToDrive(report, disk, context->cache, progress)) return false;
  char16_t* volumeName = GetLogicalVolumeName(disk->number, disk->partitionOffset[0], true);
  DebugLog("Get boot drive volume name: %s.\n", volumeName ? Utf8(volumeName).c_str() : "(null)");
  std::free(volumeName);
  // The loader files go to the first partition's root, which must be reachable through its letter.
  Partition* first = PartitionAtOffset(disk, disk->partitionOffset[0]);
  if (first == nullptr || first->drivePath.IsEmpty()) return false;
  const WideString volume = PathOnPartition(first, u"");
  DebugLog("Extract grub bootloader to %s.\n", Utf8(volume).c_str());
  PayloadArchive* payload = PayloadArchive::Instance();
  if (!payload->IsOpen() || !payload->ExtractFolder("boot/vgldr/", volume)) return false;
  DebugLog("Extract pe_tool to drive\n");
  if (!ExtractPeTool(report, disk, progress)) return false;
  DebugLog("Setup bcd boot menu ...\n");
  if (!CreateBCDEntry(disk, system, context->title, context->timeout)) return false;
  DebugLog("Set grub mbr attributes ...\n");
  bool ok = SetFileAttributesNt(volume + u"VGLDR.mbr", 6);
  if (ok) {
    DebugLog("Setup grub embedded menu ...\n");
    ok = AppendGrubMenu(volume + u"VGLDR");
  }
  if (ok) {
    DebugLog("Set grub file attributes ...\n");
    ok = SetFileAttributesNt(volume + u"VGLDR", 6);
  }
  if (!ok) {
    RemoveBCDEntry();
    return false;
  }
  DebugLog("Install complete ...\n");
  installed = 1;
  return true;
}

bool LocalPEBootEntry::InstallWithBootIni(ImageReport* report, LocalPEInstallContext* context) {
  Partition* system = nullptr;
  Disk* disk = FindSystemDiskAndPartition(&system);
  if (disk == nullptr) return false;
  DebugLog("Harddisk hd(%d) \n", static_cast<int>(disk->number));
  char16_t fileSystem[128] = {};
  if (!disk->GetPartitionData(fileSystem, 128)) return false;
  DebugLog("Copy iso file to hd(%d) ...\n", static_cast<int>(disk->number));
  Progress* progress = context->progress;
  if (!CopyIsoToDrive(report, disk, context->cache, progress)) return false;
  Partition* bootPartition = nullptr;
  char16_t* bootName = disk->FindBootPartition(&bootPartition);
  DebugLog("Get boot drive volume name: %s.\n", bootName ? Utf8(bootName).c_str() : "(null)");
  std::free(bootName);
  if (bootPartition == nullptr || bootPartition->drivePath.IsEmpty()) {
    if (bootPartition == nullptr) RemoveLoaderFiles();
    return false;
  }
  const WideString bootVolume = bootPartition->drivePath;
  if (!EnsureBootSdi(system)) return false;
  PayloadArchive* payload = PayloadArchive::Instance();
  if (!payload->IsOpen() || !payload->ExtractFolder("boot/vgldr/", PathOnPartition(bootPartition, u""))) return false;
  DebugLog("Extract pe_tool to drive\n");
  if (!ExtractPeTool(report, disk, progress)) return false;
  DebugLog("Setup boot.ini menu ...\n");
  if (!InstallBootIni(disk, system, context->title, context->timeout)) return false;
  DebugLog("Set grub mbr attributes ...\n");
  bool ok = SetFileAttributesNt(bootVolume + u"\\VGLDR.mbr", 6);
  if (ok) {
    DebugLog("Setup grub embedded menu ...\n");
    ok = AppendGrubMenu(bootVolume + u"\\VGLDR");
  }
  if (ok) {
    DebugLog("Set grub file attributes ...\n");
    ok = SetFileAttributesNt(bootVolume + u"\\VGLDR", 6);
  }
  if (!ok) {
    RestoreBootIni();
    return false;
  }
  DebugLog("Install complete ...\n");
  installed = 1;
  return true;
}
