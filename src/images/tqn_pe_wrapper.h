#pragma once
// The recovery road outside WinPE: a backup or restore is written as an encrypted data archive for
// the recovery tool inside PE, the recovery PE is copied from the downloaded PE ISO onto the system
// disk, and a boot entry that starts it once is added. One process-wide instance; one task at a time.
#include <atomic>
#include <cstdint>

#include "base/environment.h"
#include "base/guid.h"
#include "base/progress.h"
#include "base/wide_string.h"
#include "images/backup_restore_params.h"
#include "images/recovery_config.h"

class Disk;
class ImageReport;
class Partition;
struct PeInstallRoad;

struct RecoveryTaskContext {
  WideString menuText;  // "TQN_PE_Recovery"
  WideString isoPath;
  AdditionCallback additionCallback = nullptr;
  uint32_t flags = 0;
  TQNPEWrapper* wrapper = nullptr;
  CacheOps* cache = nullptr;
  Environment* environment = nullptr;
  Progress* progress = nullptr;
  uint32_t configSize = 0;
  uint8_t* configBytes = nullptr;  // owned
  Partition* archivePartition = nullptr;
};

void FreeRecoveryTaskContext(RecoveryTaskContext* context);

// Set while a recovery task is being started or runs.
extern std::atomic<bool> RecoveryTaskBusy;

class TQNPEWrapper {
 public:
  static TQNPEWrapper* Instance();
  static void DestroyInstance();

  virtual bool StartBackupTask(const WideString& isoPath, const BackupParams& request, CacheOps* cache,
                               Environment* environment, Progress* progress);
  virtual bool StartRestoreTask(const WideString& isoPath, const RestoreParams& request, CacheOps* cache,
                                Environment* environment, Progress* progress);
  static uint32_t TaskWorker(void* context);

  bool WriteDataArchive(const WideString& path, const uint8_t* config, uint32_t configSize, const ByteVector& addition);
  bool InstallWithBCD(ImageReport* report, RecoveryTaskContext* context);
  bool InstallWithBootIni(ImageReport* report, RecoveryTaskContext* context);
  bool LogicDrive(ImageReport* report, Disk* disk, Partition** partition, Progress* progress);
  bool CopyIsoToDrive(ImageReport* report, Disk* disk, CacheOps* cache, Progress* progress);
  bool AppendGrubMenu(const char16_t* loaderPath);
  bool CreateBCDEntry(Disk* disk, Partition* imagePartition, const char16_t* title);
  bool InstallBootIni(Disk* disk, Partition* systemPartition, const char16_t* title);
  // Takes back the recovery entry a task armed ("SavedBCDGuid" and its two objects, or the boot.ini
  // line with "SavedBootIni"); true when none is left (also when there was none).
  bool DisarmRecoveryTask();

  WideString guidText;
  Guid guid;
  uint8_t bcdMode = 0;
  // The data archive of the task this run armed last; empty when none is armed.
  WideString armedArchive;

 private:
  TQNPEWrapper();
  virtual ~TQNPEWrapper() = default;
  // The recovery PE's names, entry and boot.ini line for the install flow both PEs share.
  PeInstallRoad Road(RecoveryTaskContext* context);
  bool Start(RecoveryTaskContext* context, bool configBuilt, const ByteVector& config);
  bool DisarmBcd();
  bool DisarmBootIni();
};
