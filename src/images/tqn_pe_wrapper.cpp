#include "images/tqn_pe_wrapper.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/error_text.h"
#include "base/system_version.h"
#include "base/temp_paths.h"
#include "base/wildcard_match.h"
#include "boot/kept_files.h"
#include "boot/local_pe_boot_entry.h"
#include "boot/pe_install.h"
#include "boot/tool_runners.h"
#include "boot/volume_letter.h"
#include "disk/disk_model.h"
#include "images/data_archive.h"
#include "media/image_report.h"
#include "media/iso_config.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/firmware.h"
#include "platform/last_error.h"
#include "platform/path_case.h"
#include "platform/settings_store.h"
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

std::string Utf8(const char16_t* text) {
  char* utf8 = WideToUtf8(text);
  std::string out = utf8 != nullptr ? utf8 : "";
  std::free(utf8);
  return out;
}

// Whether boot.ini starts the recovery line by default ("default=<key>", letter case and blanks
// aside): the mark of an armed recovery entry, which the boot-menu entry never sets.
bool DefaultIs(const std::vector<uint8_t>& ini, const std::string& key) {
  auto lower = [](std::string text) {
    std::string out;
    for (char c : text)
      if (c != ' ' && c != '\t' && c != '\r') out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  };
  const std::string want = lower("default=" + key);
  std::string line;
  for (size_t i = 0; i <= ini.size(); ++i) {
    if (i == ini.size() || ini[i] == '\n') {
      if (lower(line) == want) return true;
      line.clear();
    } else {
      line += static_cast<char>(ini[i]);
    }
  }
  return false;
}

// The first part of an include pattern ("/boot/*" gives "/boot"): what the pattern can put at a root.
std::string FirstPart(const std::string& pattern) {
  const size_t end = pattern.find('/', 1);
  return end == std::string::npos ? pattern : pattern.substr(0, end);
}

// What the roots of the volumes a task writes to held before it wrote, so that a task that fails
// takes back what it made there: the files of the PE ISO's Dependency and Addition sets, the
// RAM-disk SDI folder, the loader files and the data archive. Entries that were there before stay
// (what the task wrote into them is overwritten by the next task or inert without a boot entry),
// but for the recovery WIM and an SDI file this task added.
class TaskTrail {
 public:
  void Note(const Partition* partition) {
    if (partition == nullptr || partition->drivePath.IsEmpty()) return;
    for (const Root& root : roots_)
      if (WideCompareNoCase(root.path, partition->drivePath) == 0) return;
    Root root{partition->drivePath, {}, false};
    platform::ScanFolder(root.path + u"\\", [&root](const char16_t* name, platform::ScanEntryKind) {
      root.names.insert(name);
      return true;
    });
    std::u16string found;
    root.hadBootSdi = platform::FindPathIgnoringCase(root.path + u"\\BOOT\\boot.sdi", &found);
    roots_.push_back(std::move(root));
  }

  void TakeBack(const IsoConfig* config) const {
    std::vector<std::string> parts;
    if (config != nullptr) {
      for (const auto* set : {&config->dependencyInclude, &config->additionInclude})
        for (const std::string& pattern : *set) parts.push_back(FirstPart(pattern));
    }
    for (const Root& root : roots_) {
      std::vector<std::pair<std::u16string, platform::ScanEntryKind>> added;
      platform::ScanFolder(root.path + u"\\", [&root, &added](const char16_t* name, platform::ScanEntryKind kind) {
        if (root.names.count(name) == 0) added.emplace_back(name, kind);
        return true;
      });
      // The recovery WIM has no entry left to start it; the ISO moved into KEXOPE stays where the
      // download cache now finds it.
      std::u16string found;
      if (platform::FindPathIgnoringCase(root.path + u"\\KEXOPE\\KEXORecovery.wim", &found))
        platform::RemoveFile(found.c_str());
      if (!root.hadBootSdi && platform::FindPathIgnoringCase(root.path + u"\\BOOT\\boot.sdi", &found))
        platform::RemoveFile(found.c_str());
      for (const auto& [name, kind] : added) {
        if (kind == platform::ScanEntryKind::OtherVolume) continue;
        const WideString path = root.path + u"\\" + name.c_str();
        if (WideCompareNoCase(name.c_str(), u"KEXOPE") == 0)
          platform::RemoveFolder(path);  // only when nothing else is in it
        else if (Ours(name, parts))
          DeletePathTree(path);
      }
    }
  }

 private:
  struct Root {
    WideString path;
    std::set<std::u16string> names;
    bool hadBootSdi;
  };

  static bool Ours(const std::u16string& name, const std::vector<std::string>& parts) {
    for (const char16_t* own : {u"BOOT", u"VGLDR", u"VGLDR.mbr", u"~TqnData.dat"})
      if (WideCompareNoCase(name.c_str(), own) == 0) return true;
    char* utf8 = WideToUtf8(name.c_str());
    if (utf8 == nullptr) return false;
    const std::string path = std::string("/") + utf8;
    std::free(utf8);
    for (const std::string& part : parts)
      if (WildcardMatch(part.c_str(), path.c_str()) > 0) return true;
    return false;
  }

  std::vector<Root> roots_;
};

// A lettered partition other than `target` (or another record of its volume) with more free bytes
// than `size`: one of the target's own disk first, else one of another fixed disk. Null when none.
Partition* PartitionBesideTarget(const Partition* target, uint64_t size) {
  DiskList* list = DiskList::Instance();
  if (list == nullptr || target == nullptr) return nullptr;
  auto fits = [target, size](Partition* p) {
    return p != target && !p->drivePath.IsEmpty() && p->freeBytes > size &&
           (p->devicePath.IsEmpty() || WideCompareNoCase(p->devicePath, target->devicePath) != 0);
  };
  for (int i = 0; target->disk != nullptr && i < target->disk->partitions.GetCount(); ++i) {
    auto* p = static_cast<Partition*>(target->disk->partitions.Get(i));
    if (fits(p)) return p;
  }
  for (int d = 0; d < list->GetCount(); ++d) {
    Disk* disk = list->GetDisk(d);
    if (disk == target->disk || disk->device != nullptr || disk->removableMedia) continue;
    for (int i = 0; i < disk->partitions.GetCount(); ++i) {
      auto* p = static_cast<Partition*>(disk->partitions.Get(i));
      if (fits(p)) return p;
    }
  }
  return nullptr;
}

// The recovery tool formats the target before it loads the drivers: a driver package cached on the
// target is copied to another partition first, and the cache names the copy from then on. False
// (nothing written) when no other partition has room or the copy fails.
bool KeepDriverPackageOffTarget(RecoveryTaskContext* context) {
  CacheOps* cache = context->cache;
  if ((context->flags & RESTORE_LOAD_DRIVER) == 0 || cache == nullptr) return true;
  const void* key = cache->GetKey(3);
  WideString package;
  if (key == nullptr || !cache->Lookup(key, &package) || !ImageLiesOnPartition(package, context->archivePartition))
    return true;
  // Found in any letter case, as Windows finds it; a package that is not there has nothing to lose.
  const WideString source = platform::SpellAsOnVolume(package).c_str();
  platform::PathInfo info;
  if (!platform::GetPathInfo(source, &info)) return true;
  const char16_t* name = source.GetText();
  for (const char16_t* c = name; *c != u'\0'; ++c)
    if (*c == u'\\' || *c == u'/') name = c + 1;
  Partition* other = *name != u'\0' ? PartitionBesideTarget(context->archivePartition, info.size) : nullptr;
  if (other == nullptr) {
    DebugLog(
        "Restore refused: the driver package lies on the partition it would restore, and no other "
        "partition has room for it\n");
    return false;
  }
  std::u16string folder;
  if (!platform::CreateFoldersAsOnVolume(PathOnPartition(other, u"KEXOData"), &folder)) {
    DebugLog("Could not make a folder for the driver package: %s\n", LastErrorText());
    return false;
  }
  const WideString copy = platform::SpellAsOnVolume((folder + u"\\" + name).c_str()).c_str();
  if (!platform::CopyFileBeside(source, copy, false)) {
    DebugLog("Could not copy the driver package off the partition it would restore: %s\n", LastErrorText());
    return false;
  }
  cache->SetPath(3, copy);
  DebugLog("Driver package copied to %s, off the partition it would restore\n", Utf8(copy).c_str());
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
  // The recovery tool formats the target first: an image on it would be lost with it.
  if (ImageLiesOnPartition(request.imagePath, request.targetPartition)) {
    DebugLog("Restore refused: the image lies on the partition it would restore\n");
    RecoveryTaskBusy = false;
    return false;
  }
  ByteVector config;
  const bool built = BuildRestoreConfigJson(request, &config);
  auto* context = built ? new (std::nothrow) RecoveryTaskContext : nullptr;
  if (context != nullptr) {
    context->menuText = u"TQN_PE_Recovery";
    context->isoPath = isoPath;
    context->flags = request.flags;
    // The driver package travels in addition.json as well.
    context->additionCallback = (request.flags & (kRestoreFolderBackups | RESTORE_LOAD_DRIVER)) != 0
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
  // The extraction stops at any status: an earlier job's failure must not end this one at once.
  ErrorStatus = 0;
  bool ok = false;
  auto* report = new (std::nothrow) ImageReport(context->isoPath);
  if (report == nullptr || !report->isIso || report->config == nullptr || report->config->BootImage.empty()) {
    DebugLog("Iso file may be corrupted!\n");
  } else if (context->archivePartition != nullptr && !context->archivePartition->drivePath.IsEmpty() &&
             KeepDriverPackageOffTarget(context)) {
    // A partition without a letter has no place for the archive: the task fails.
    const WideString archive = PathOnPartition(context->archivePartition, u"~TqnData.dat");
    ByteVector addition;
    TQNPEWrapper* wrapper = context->wrapper;
    if (context->additionCallback(wrapper, context->flags, &addition, context->environment, context->cache,
                                  context->progress)) {
      TaskTrail trail;
      trail.Note(context->archivePartition);
      Partition* system = nullptr;
      if (Disk* disk = FindSystemDiskAndPartition(&system)) {
        for (int i = 0; i < disk->partitions.GetCount(); ++i)
          trail.Note(static_cast<Partition*>(disk->partitions.Get(i)));
      }
      // One task is armed at a time: the earlier one goes before this one writes anything, so that
      // a task that fails leaves none.
      if (!wrapper->DisarmRecoveryTask()) {
        DebugLog("Recovery task failed: the earlier task's boot entry could not be taken away\n");
      } else {
        // With the earlier task gone, so is its need of the user's files it replaced; a file that
        // cannot go back yet stays recorded as kept.
        PutBackUserFiles(BootEntryKind::Recovery);
        if (!wrapper->armedArchive.IsEmpty() && WideCompareNoCase(wrapper->armedArchive, archive) != 0)
          platform::RemoveFile(wrapper->armedArchive);
        wrapper->armedArchive.Empty();
        ok = wrapper->WriteDataArchive(archive, context->configBytes, context->configSize, addition) &&
             (wrapper->bcdMode ? wrapper->InstallWithBCD(report, context)
                               : wrapper->InstallWithBootIni(report, context));
        if (ok) {
          wrapper->armedArchive = archive;
        } else {
          const bool disarmed = wrapper->DisarmRecoveryTask();
          if (!disarmed) DebugLog("The recovery boot entry could not be taken back\n");
          const bool filesBack = PutBackUserFiles(BootEntryKind::Recovery);
          const bool archiveGone =
              platform::RemoveFile(archive) || platform::GetPathAttributes(archive) == INVALID_FILE_ATTRIBUTES;
          trail.TakeBack(report->config);
          DebugLog(disarmed && filesBack && archiveGone
                       ? "Recovery task failed: what it wrote is taken back\n"
                       : "Recovery task failed: what it wrote could not all be taken back\n");
        }
      }
    }
  }
  delete report;
  if (context->progress != nullptr) context->progress->Finish(ok ? 0 : -1);
  FreeRecoveryTaskContext(context);
  RecoveryTaskBusy = false;
  return 0;
}

bool TQNPEWrapper::DisarmRecoveryTask() {
  if (!(bcdMode ? DisarmBcd() : DisarmBootIni())) return false;
  // What the local PE entry's removal left for the task's entry goes with it.
  ReleasePeFilesKeptForTask();
  return true;
}

bool TQNPEWrapper::DisarmBcd() {
  std::vector<uint8_t> saved;
  if (!platform::SettingsStore::ReadBinary(kBootEntryKey, u"SavedBCDGuid", &saved)) return true;
  if (saved.size() == sizeof(Guid)) {
    Guid g;
    std::memcpy(&g, saved.data(), sizeof g);
    if (!DeleteBcdPair(g)) {
      DebugLog("Could not delete the earlier recovery entry %s\n", Utf8(GuidToString(g)).c_str());
      return false;
    }
  }
  return platform::SettingsStore::DeleteValue(kBootEntryKey, u"SavedBCDGuid");
}

bool TQNPEWrapper::DisarmBootIni() {
  std::vector<uint8_t> saved;
  if (!platform::SettingsStore::ReadBinary(kBootEntryKey, u"SavedBootIni", &saved)) return true;
  auto fail = [](const char* why) {
    DebugLog("Could not take the earlier recovery entry out of boot.ini: %s\n", why);
    return false;
  };
  Partition* system = nullptr;
  Disk* disk = FindSystemDiskAndPartition(&system);
  if (disk == nullptr) return fail("no system disk was found");
  char16_t fileSystem[128] = {};
  if (!disk->GetPartitionData(fileSystem, 128)) return fail("the system disk's partitions could not be read");
  Partition* bootPartition = nullptr;
  char16_t* bootName = disk->FindBootPartition(&bootPartition);
  if (bootName == nullptr) return fail("the system disk has no boot volume");
  // boot.ini lives on the boot volume, which may have no letter of its own.
  VolumeLetter boot(bootPartition, bootName);
  std::free(bootName);
  if (boot.letter() == 0) return fail("the boot volume could not be reached");
  const WideString ini = boot.drivePath() + u"\\boot.ini";
  std::vector<uint8_t> current;
  if (!ReadWholeFile(ini, &current)) {
    const std::string why = std::string("boot.ini could not be read: ") + LastErrorText();
    return fail(why.c_str());
  }
  if (!system->drivePath.IsEmpty() &&
      DefaultIs(current, std::string(1, static_cast<char>(system->drivePath.GetText()[0])) + ":\\VGLDR.mbr")) {
    // The file as it was before the recovery line: written whole, its attributes kept.
    if (!WriteBootIniBack(ini, saved)) {
      DebugLog("Could not write boot.ini back: %s\n", LastErrorText());
      return false;
    }
  }
  return platform::SettingsStore::DeleteValue(kBootEntryKey, u"SavedBootIni");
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
