// The local PE installation: its start and worker, and the boot-menu PE's names, entry and boot.ini
// line for the install flow it shares with the recovery PE.
#include <cinttypes>

#include "base/environment.h"
#include "base/error_status.h"
#include "base/progress.h"
#include "boot/kept_files.h"
#include "boot/local_pe_boot_entry.h"
#include "boot/pe_install.h"
#include "disk/disk_model.h"
#include "media/image_report.h"
#include "media/iso_config.h"
#include "platform/thread_pool.h"

// Deleting a null pointer does nothing, so StartInstall's failure path can call this both when the
// allocation failed and when queueing failed.
void FreeLocalPEInstallContext(LocalPEInstallContext* context) { delete context; }

namespace {

// Builds the boot-menu road: the fixed WIM name, ISO name, cache resource and GRUB menu path, plus
// callbacks that send the BCD and boot.ini steps to this entry and its GUID. The lambdas hold the
// raw context pointer, so the road must not be used after InstallWorker frees the context.
PeInstallRoad MenuRoad(LocalPEBootEntry* entry, LocalPEInstallContext* context) {
  PeInstallRoad road;
  road.kind = BootEntryKind::BootMenu;
  road.wimName = u"KEXOBoot.wim";
  road.isoName = u"QaPE.iso";
  road.cacheResourceId = 1;
  road.menuIsoPath = "/KEXOPE/QaPE.iso";
  road.partitionLog = "LogicDrive: Partition(%d) free: %" PRId64 " bytes\n";
  road.cache = context->cache;
  road.progress = context->progress;
  road.createBcdEntry = [entry, context](Disk* disk, Partition* partition) {
    return entry->CreateBCDEntry(disk, partition, context->title, context->timeout);
  };
  road.removeBcdEntry = [entry] { entry->RemoveBCDEntry(); };
  road.installBootIni = [entry, context](const WideString& bootVolume, Partition* system) {
    return InstallBootIniEntry(bootVolume, system, context->title, context->timeout, BootEntryKind::BootMenu,
                               entry->guid);
  };
  road.restoreBootIni = [entry](const WideString& bootVolume) { entry->RestoreBootIniAt(bootVolume); };
  road.recordBootIni = [entry](const WideString& bootVolume) { return RecordBootIniEntry(bootVolume, entry->guid); };
  road.recordMade = [](const Partition* partition, const std::u16string& relative) {
    RecordPeFileMade(partition->partitionNumber, relative);
  };
  return road;
}

}  // namespace

bool LocalPEBootEntry::StartInstall(const char16_t* title, uint32_t timeout, const char16_t* isoPath, CacheOps* cache,
                                    Progress* progress) {
  bool expected = false;
  // Exactly one caller moves the flag from false to true. Every other caller returns false at
  // once, with nothing queued and no Finish call on its progress.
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
  // Reached only when allocation or queueing failed. Clearing the flag lets a later StartInstall
  // run.
  FreeLocalPEInstallContext(context);
  LocalPEInstallBusy = false;
  return false;
}

// Runs on the pool thread. Progress gets Finish(0) on success and Finish(-1) on any failure,
// including an unreadable ISO or one with no boot image.
uint32_t LocalPEBootEntry::InstallWorker(void* data) {
  auto* context = static_cast<LocalPEInstallContext*>(data);
  if (context != nullptr) {
    // The extraction stops at any status: an earlier job's failure must not end this one at once.
    ErrorStatus = 0;
    bool ok = false;
    auto* report = new (std::nothrow) ImageReport(context->isoPath);
    // Installs only an ISO whose config names a boot image; otherwise ok stays false and the
    // progress is finished with -1.
    if (report != nullptr && report->isIso && report->config != nullptr && !report->config->BootImage.empty()) {
      // bcdMode picks the road: the BCD store when set, boot.ini otherwise.
      ok = context->entry->bcdMode ? context->entry->InstallWithBCD(report, context)
                                   : context->entry->InstallWithBootIni(report, context);
    }
    delete report;
    if (context->progress != nullptr) context->progress->Finish(ok ? 0 : -1);
    FreeLocalPEInstallContext(context);
  }
  // The busy flag is cleared last, after the context is freed, so a new StartInstall cannot start
  // while this one still uses it.
  LocalPEInstallBusy = false;
  return 0;
}

// Uses the same WIM name and log format as MenuRoad; the two must stay in step.
bool LocalPEBootEntry::LogicDrive(ImageReport* report, Disk* disk, Partition** partition, Progress* progress) {
  return WriteBootImageToDisk(report, disk, partition, progress, u"KEXOBoot.wim",
                              "LogicDrive: Partition(%d) free: %" PRId64 " bytes\n");
}

bool LocalPEBootEntry::CopyIsoToDrive(ImageReport* report, Disk* disk, CacheOps* cache, Progress* progress) {
  // The same ISO name and cache resource as MenuRoad.
  return CopyIsoToKexoFolder(report, disk, cache, progress, u"QaPE.iso", 1);
}

bool LocalPEBootEntry::ExtractPeTool(ImageReport* report, Disk* disk, Progress* progress) {
  return ExtractAdditionFiles(report, disk, progress);
}

bool LocalPEBootEntry::AppendGrubMenu(const char16_t* loaderPath) {
  // The same menu path that MenuRoad gives the shared install flow.
  return AppendGrubMenuTo(loaderPath, "/KEXOPE/QaPE.iso");
}

bool LocalPEBootEntry::InstallWithBCD(ImageReport* report, LocalPEInstallContext* context) {
  if (!InstallPeWithBcd(report, MenuRoad(this, context))) {
    // No entry is left to be removed later: what it changed is taken back now.
    TakeBackFailedInstall();
    return false;
  }
  // Set only after the whole road succeeded; a failed run leaves it unchanged.
  installed = 1;
  return true;
}

bool LocalPEBootEntry::InstallWithBootIni(ImageReport* report, LocalPEInstallContext* context) {
  if (!InstallPeWithBootIni(report, MenuRoad(this, context))) {
    TakeBackFailedInstall();
    return false;
  }
  installed = 1;
  return true;
}
