#pragma once
// The one door from the window and its wizards to the boot entries, the backup and restore jobs,
// the boot repair and the image search. Each operation mirrors the call the window makes on those
// objects; the program's services forward to them (job_services.cpp). Tests install a fake.
#include <cstdint>
#include <functional>

#include "images/backup_restore_params.h"
#include "images/image_file_search.h"

class Environment;
class Partition;
class Progress;

class JobServices {
 public:
  virtual ~JobServices() = default;

  // The local PE boot entry (the boot-entry store).
  virtual bool LocalPEInstalled() = 0;
  virtual bool LocalPEBcdMode() = 0;
  virtual bool RemoveBCDEntry() = 0;
  virtual bool RestoreBootIni() = 0;
  virtual void ClearLocalPEInstalled() = 0;
  // False when a file stays to be put back or taken away: the removal can be run again.
  virtual bool RemoveLoaderFiles() = 0;
  // Installs the entry from the PE ISO; the job finishes `sink`. False: refused, nothing started.
  virtual bool StartLocalPEInstall(const char16_t* menuTitle, int waitSeconds, const char16_t* isoPath,
                                   Progress* sink) = 0;

  // Backup and restore handed to the recovery PE (outside WinPE).
  virtual bool StartBackupTask(const char16_t* isoPath, const BackupParams& request, Environment* settings,
                               Progress* sink) = 0;
  virtual bool StartRestoreTask(const char16_t* isoPath, const RestoreParams& request, Environment* settings,
                                Progress* sink) = 0;

  // Direct backup, restore and boot repair (in WinPE).
  virtual bool Backup(const BackupParams& request, Progress* sink) = 0;
  virtual bool Restore(const RestoreParams& request, Progress* sink) = 0;
  // `done` (may be empty) is called with the outcome on the repair's thread.
  virtual bool FixBootAsync(Partition* partition, std::function<void(bool repaired)> done) = 0;
  virtual bool IsWindowsInstallation(Partition* partition) = 0;

  // The image search: one search at a time, results read after it completed.
  virtual void SetSearchCompletion(ImageFileSearchComplete* completion) = 0;
  virtual void SetSearchDepthLimit(int depth) = 0;
  // False when a search runs or none can start.
  virtual bool StartSearch(intptr_t value) = 0;
  // Whether the last search ran to its end (true before any search).
  virtual bool SearchCompleted() = 0;
  // Every found image whose path ends with one of the suffixes (letter case ignored), in found order.
  virtual void ForEachFoundImage(const char16_t* const* suffixes,
                                 const std::function<void(const char16_t* path)>& callback) = 0;
  // Stops a running search and waits up to `boundMs` for its workers; true when it is idle.
  virtual bool StopSearch(unsigned boundMs) = 0;
};

// The program's services: the one installed, else the program's own. Never null.
JobServices* GetJobServices();
// Installs `services` (not owned); null goes back to the default.
void SetJobServices(JobServices* services);
