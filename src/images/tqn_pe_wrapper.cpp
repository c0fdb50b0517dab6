#include "images/tqn_pe_wrapper.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "base/debug_log.h"
#include "base/system_version.h"
#include "base/temp_paths.h"
#include "boot/local_pe_boot_entry.h"
#include "boot/pe_install.h"
#include "boot/tool_runners.h"
#include "disk/disk_model.h"
#include "images/data_archive.h"
#include "media/image_report.h"
#include "media/iso_config.h"
#include "platform/files.h"
#include "platform/firmware.h"
#include "platform/last_error.h"
#include "platform/thread_pool.h"

std::atomic<bool> RecoveryTaskBusy{false};

namespace {

TQNPEWrapper* g_instance = nullptr;

bool ReadWholeFile(const char16_t* path, std::vector<uint8_t>* bytes) {
  auto file = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                   platform::CreateDisposition::OpenExisting);
  uint64_t size = 0;
  if (!file || !file->GetSize(&size) || size > (64u << 20)) return false;
  bytes->resize(static_cast<size_t>(size));
  size_t done = 0;
  return file->Read(bytes->data(), bytes->size(), &done) && done == bytes->size();
}

// The store exported into a private folder of its own (never a fixed name in the shared temporary
// folder), read, and removed with its folder.
bool ReadExportedStore(std::string* name, std::vector<uint8_t>* bytes) {
  WideString folder;
  if (!CreateTempFolder(&folder)) {
    DebugLog("Export BCD settings error.\n");
    return false;
  }
  const WideString path = folder + u"BCD.bak";
  WideString command;
  command.Format(u" /export \"%s\"", path.GetText());
  bool ok = false;
  if (BCDEditConfig::Instance()->RunCommand(command) != 0) {
    DebugLog("Export BCD settings error.\n");
  } else if (!ReadWholeFile(path, bytes)) {
    DebugLog("Open exported BCD settings file error: %d.\n", static_cast<int>(platform::GetLastError()));
  } else {
    *name = "boot/BCD";
    ok = true;
  }
  platform::RemoveFile(path);
  platform::RemoveFolder(folder);
  return ok;
}

bool ReadBootIniCopy(std::string* name, std::vector<uint8_t>* bytes) {
  Partition* system = nullptr;
  Disk* disk = FindSystemDiskAndPartition(&system);
  if (disk == nullptr) return false;
  char16_t fileSystem[128] = {};
  disk->GetPartitionData(fileSystem, 128);
  const WideString volume = BootVolumeOf(disk);
  if (volume.IsEmpty() || !ReadWholeFile(volume + u"\\boot.ini", bytes)) {
    DebugLog("Open exported BCD settings file error: %d.\n", static_cast<int>(platform::GetLastError()));
    return false;
  }
  *name = "boot/boot.ini";
  return true;
}

}  // namespace

void FreeRecoveryTaskContext(RecoveryTaskContext* context) {
  if (context == nullptr) return;
  std::free(context->configBytes);
  delete context;
}

TQNPEWrapper::TQNPEWrapper() {
  bcdMode = GetNtVersionNumbers().major > 5;
  guidText = NewGuidString(&guid);
  DeriveArchiveKey();
  // The derived key is the default; a setting can name the key of another recovery tool.
  if (Environment* environment = GetEnvironment()) {
    const char16_t* text = environment->GetValue(u"ArchiveKey");
    if (text != nullptr && !SetArchiveKeyText(text)) DebugLog("ArchiveKey setting ignored: not 64 hex digits.\n");
  }
  if (bcdMode) ApplyGuidPairRule(&guid, &guidText);
}

TQNPEWrapper* TQNPEWrapper::Instance() {
  if (g_instance == nullptr) {
    g_instance = new (std::nothrow) TQNPEWrapper;
    SetTeardown(TeardownStep::RecoveryWrapper, &TQNPEWrapper::DestroyInstance);
  }
  return g_instance;
}

void TQNPEWrapper::DestroyInstance() {
  delete g_instance;
  g_instance = nullptr;
}

bool TQNPEWrapper::Start(RecoveryTaskContext* context, bool configBuilt, const ByteVector& config) {
  if (configBuilt && context != nullptr) {
    context->configBytes = static_cast<uint8_t*>(std::malloc(config.size() ? config.size() : 1));
    if (context->configBytes != nullptr) {
      std::memcpy(context->configBytes, config.data(), config.size());
      context->configSize = static_cast<uint32_t>(config.size());
      if (platform::QueueWorkItem(&TQNPEWrapper::TaskWorker, context, platform::kWorkItemLongFunction)) return true;
    }
  }
  FreeRecoveryTaskContext(context);
  RecoveryTaskBusy = false;
  return false;
}

bool TQNPEWrapper::StartBackupTask(const WideString& isoPath, const BackupParams& request, CacheOps* cache,
                                   Environment* environment, Progress* progress) {
  bool expected = false;
  if (!RecoveryTaskBusy.compare_exchange_strong(expected, true)) return false;
  ByteVector config;
  const bool built = BuildBackupConfigJson(request, &config);
  auto* context = built ? new (std::nothrow) RecoveryTaskContext : nullptr;
  if (context != nullptr) {
    context->menuText = u"TQN_PE_Recovery";
    context->isoPath = isoPath;
    context->additionCallback = &NoAdditionCallback;
    context->wrapper = this;
    context->cache = cache;
    context->environment = environment;
    context->progress = progress;
    context->archivePartition = request.sourcePartition;
  }
  return Start(context, built, config);
}

bool TQNPEWrapper::StartRestoreTask(const WideString& isoPath, const RestoreParams& request, CacheOps* cache,
                                    Environment* environment, Progress* progress) {
  bool expected = false;
  if (!RecoveryTaskBusy.compare_exchange_strong(expected, true)) return false;
  ByteVector config;
  const bool built = BuildRestoreConfigJson(request, &config);
  auto* context = built ? new (std::nothrow) RecoveryTaskContext : nullptr;
  if (context != nullptr) {
    context->menuText = u"TQN_PE_Recovery";
    context->isoPath = isoPath;
    context->flags = request.flags;
    context->additionCallback =
        (request.flags & (RESTORE_BACKUP_DESKTOP | RESTORE_BACKUP_DOCUMENTS | RESTORE_BACKUP_FAVORITES)) != 0
            ? &RestoreAdditionCallback
            : &NoAdditionCallback;
    context->wrapper = this;
    context->cache = cache;
    context->environment = environment;
    context->progress = progress;
    context->archivePartition = request.targetPartition;
  }
  return Start(context, built, config);
}

uint32_t TQNPEWrapper::TaskWorker(void* data) {
  auto* context = static_cast<RecoveryTaskContext*>(data);
  if (context == nullptr) {
    RecoveryTaskBusy = false;
    return 0;
  }
  bool ok = false;
  auto* report = new (std::nothrow) ImageReport(context->isoPath);
  if (report == nullptr || !report->isIso || report->config == nullptr || report->config->BootImage.empty()) {
    DebugLog("Iso file may be corrupted!\n");
  } else if (context->archivePartition != nullptr && !context->archivePartition->drivePath.IsEmpty()) {
    // A partition without a letter has no place for the archive: the task fails.
    const WideString archive = PathOnPartition(context->archivePartition, u"~TqnData.dat");
    ByteVector addition;
    TQNPEWrapper* wrapper = context->wrapper;
    if (context->additionCallback(wrapper, context->flags, &addition, context->environment, context->cache,
                                  context->progress) &&
        wrapper->WriteDataArchive(archive, context->configBytes, context->configSize, addition)) {
      ok = wrapper->bcdMode ? wrapper->InstallWithBCD(report, context) : wrapper->InstallWithBootIni(report, context);
    }
  }
  delete report;
  if (context->progress != nullptr) context->progress->Finish(ok ? 0 : -1);
  FreeRecoveryTaskContext(context);
  RecoveryTaskBusy = false;
  return 0;
}

bool TQNPEWrapper::WriteDataArchive(const WideString& path, const uint8_t* config, uint32_t configSize,
                                    const ByteVector& addition) {
  return WriteDataArchiveFile(path, config, configSize, addition, bcdMode ? &ReadExportedStore : &ReadBootIniCopy);
}

bool TQNPEWrapper::LogicDrive(ImageReport* report, Disk* disk, Partition** partition, Progress* progress) {
  return WriteBootImageToDisk(report, disk, partition, progress, u"KEXORecovery.wim",
                              "Partition(%d) free: %" PRId64 " bytes\n");
}

bool TQNPEWrapper::CopyIsoToDrive(ImageReport* report, Disk* disk, CacheOps* cache, Progress* progress) {
  return CopyIsoToKexoFolder(report, disk, cache, progress, u"QaPELite.iso", 2);
}

bool TQNPEWrapper::AppendGrubMenu(const char16_t* loaderPath) {
  return AppendGrubMenuTo(loaderPath, "/KEXOPE/QaPELite.iso");
}

bool TQNPEWrapper::CreateBCDEntry(Disk*, Partition* imagePartition, const char16_t* title) {
  if (imagePartition == nullptr || imagePartition->drivePath.IsEmpty()) return false;
  BcdEntryPlan plan;
  plan.kind = BootEntryKind::Recovery;
  plan.ramdisk = true;
  plan.imageLetter = imagePartition->drivePath.GetText()[0];
  plan.title = title;
  plan.uefi = platform::IsUefiFirmware();
  return RunBcdEntrySequence(guid, plan, u"SavedBCDGuid");
}

bool TQNPEWrapper::InstallBootIni(Disk* disk, Partition* systemPartition, const char16_t* title) {
  return InstallBootIniEntry(BootVolumeOf(disk), systemPartition, title, 0, BootEntryKind::Recovery, guid);
}

PeInstallRoad TQNPEWrapper::Road(RecoveryTaskContext* context) {
  PeInstallRoad road;
  road.kind = BootEntryKind::Recovery;
  road.wimName = u"KEXORecovery.wim";
  road.isoName = u"QaPELite.iso";
  road.cacheResourceId = 2;
  road.menuIsoPath = "/KEXOPE/QaPELite.iso";
  road.partitionLog = "Partition(%d) free: %" PRId64 " bytes\n";
  road.cache = context->cache;
  road.progress = context->progress;
  road.createBcdEntry = [this, context](Disk* disk, Partition* partition) {
    return CreateBCDEntry(disk, partition, context->menuText);
  };
  road.installBootIni = [this, context](const WideString& bootVolume, Partition* system) {
    return InstallBootIniEntry(bootVolume, system, context->menuText, 0, BootEntryKind::Recovery, guid);
  };
  return road;
}

bool TQNPEWrapper::InstallWithBCD(ImageReport* report, RecoveryTaskContext* context) {
  return InstallPeWithBcd(report, Road(context));
}

bool TQNPEWrapper::InstallWithBootIni(ImageReport* report, RecoveryTaskContext* context) {
  return InstallPeWithBootIni(report, Road(context));
}
