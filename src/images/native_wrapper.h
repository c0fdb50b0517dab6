#pragma once
// Direct backup and restore in WinPE: partitions captured into and applied from GHO, WIM and ESD files
// at once, on pool workers that report through a Progress sink; after a restore the restored Windows'
// boot is repaired and the run-once tool registered. Also the boot repair of the boot-repair dialog
// and the small Windows-inspection functions the restore and the dialog use.
#include <cstdint>
#include <functional>

#include "images/backup_restore_params.h"

class ImageOps;
class Partition;
class Progress;

// Finish code of a failed direct backup or restore.
inline constexpr int kDirectImageJobFailed = 34969;
// Progress text: repairing the boot.
inline constexpr unsigned kTextRepairingBoot = 203;

class NativeWrapper {
 public:
  // The instance, made on first use; null only when memory runs out.
  static NativeWrapper* Instance();

  // Queues the capture of the request's source partition; the sink then gets exactly one Finish
  // (0 or kDirectImageJobFailed). False, with the sink untouched, when the request is refused.
  virtual bool Backup(BackupParams* request, Progress* progress);
  // Queues the apply of the request's image onto its target partition, with the boot repair and the
  // run-once tool after a successful apply. Refused like Backup.
  virtual bool Restore(RestoreParams* request, Progress* progress);
  // Queues a boot repair of the partition under an operation-counter token. `done` (may be empty) gets
  // the repair's result on the worker.
  void FixBootAsync(Partition* partition, std::function<void(bool repaired)> done = {});

  // Engines used instead of the Ghost and WIM instances (null: the real one again). Tests only.
  static void SetEngines(ImageOps* ghost, ImageOps* wim);

 protected:
  NativeWrapper() = default;
  ~NativeWrapper() = default;
};

// True when the partition has a letter and holds an installed Windows (a Windows folder with a sound
// SYSTEM hive).
bool IsWindowsInstallation(Partition* partition);
// As IsWindowsInstallation; `bitness` becomes 1 (32-bit) or 2 (64-bit) by the Windows' ntdll.dll, 0
// when it cannot tell.
bool GetWindowsArchitecture(Partition* partition, int* bitness);
// Writes the run-once tool into the restored Windows through the provider and registers it under
// RunOnce in the Windows' offline SOFTWARE hive; the tool file goes again when the registration fails.
// Nothing without a provider or without the hive.
void InstallRunOnceTool(Partition* target, RunOnceToolProvider* provider, const char16_t* backupDir,
                        const char16_t* driverPath, int bitness);
// Whether this process holds an offline SOFTWARE hive open for writing (the "loaded" mark).
bool IsNativeRegistryLoaded();
