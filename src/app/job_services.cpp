/*
 * Forwards each JobServices operation to one of the program's singletons: the local PE boot entry,
 * the TQN PE wrapper for jobs handed to the recovery PE, the native wrapper for direct backup,
 * restore and boot repair, and one process-wide image search. GetJobServices returns whatever
 * SetJobServices last stored in an atomic pointer, else a default instance made on first use and
 * never destroyed. The PE install and both hand-off tasks receive the global disk cache as their
 * cache. The search state and the default services are both leaked, so nothing of theirs is torn
 * down at exit while a worker may still use it.
 */
#include "app/job_services.h"

#include <atomic>

#include "app/global_disk_cache.h"
#include "base/debug_log.h"
#include "boot/local_pe_boot_entry.h"
#include "images/disk_image_file.h"
#include "images/native_wrapper.h"
#include "images/tqn_pe_wrapper.h"

namespace {

// The program's jobs.
class ProgramJobServices final : public JobServices {
 public:
  // Both flags are stored as integers and read as "nonzero means set".
  bool LocalPEInstalled() override { return LocalPEBootEntry::Instance()->installed != 0; }
  bool LocalPEBcdMode() override { return LocalPEBootEntry::Instance()->bcdMode != 0; }
  bool RemoveBCDEntry() override { return LocalPEBootEntry::Instance()->RemoveBCDEntry(); }
  bool RestoreBootIni() override { return LocalPEBootEntry::Instance()->RestoreBootIni(); }
  // Only the in-memory flag is zeroed; nothing on disk or in the boot store is touched here.
  void ClearLocalPEInstalled() override { LocalPEBootEntry::Instance()->installed = 0; }
  bool RemoveLoaderFiles() override { return LocalPEBootEntry::Instance()->RemoveLoaderFiles(); }
  bool StartLocalPEInstall(const char16_t* menuTitle, int waitSeconds, const char16_t* isoPath,
                           Progress* sink) override {
    // The signed wait is converted to the unsigned count the boot entry takes.
    return LocalPEBootEntry::Instance()->StartInstall(menuTitle, static_cast<uint32_t>(waitSeconds), isoPath,
                                                      GlobalDiskCache::Instance(), sink);
  }
  bool StartBackupTask(const char16_t* isoPath, const BackupParams& request, Environment* settings,
                       Progress* sink) override {
    // Instance may give null; the call then answers false and nothing is started, as the contract
    // for a refused job requires.
    TQNPEWrapper* wrapper = TQNPEWrapper::Instance();
    return wrapper && wrapper->StartBackupTask(isoPath, request, GlobalDiskCache::Instance(), settings, sink);
  }
  bool StartRestoreTask(const char16_t* isoPath, const RestoreParams& request, Environment* settings,
                        Progress* sink) override {
    TQNPEWrapper* wrapper = TQNPEWrapper::Instance();
    return wrapper && wrapper->StartRestoreTask(isoPath, request, GlobalDiskCache::Instance(), settings, sink);
  }
  bool Backup(const BackupParams& request, Progress* sink) override {
    NativeWrapper* wrapper = NativeWrapper::Instance();
    // The request is copied because the native wrapper takes a non-const pointer; the caller's
    // record stays exactly as it was handed in.
    BackupParams copy = request;
    return wrapper && wrapper->Backup(&copy, sink);
  }
  bool Restore(const RestoreParams& request, Progress* sink) override {
    NativeWrapper* wrapper = NativeWrapper::Instance();
    RestoreParams copy = request;
    return wrapper && wrapper->Restore(&copy, sink);
  }
  bool FixBootAsync(Partition* partition, std::function<void(bool repaired)> done) override {
    NativeWrapper* wrapper = NativeWrapper::Instance();
    // True means only that the repair was handed over; whether it repaired anything arrives later
    // through `done`.
    if (!wrapper || !partition) return false;
    wrapper->FixBootAsync(partition, std::move(done));
    return true;
  }
  bool IsWindowsInstallation(Partition* partition) override { return ::IsWindowsInstallation(partition); }

  // The completion stays set on the shared search for every later search until it is replaced.
  void SetSearchCompletion(ImageFileSearchComplete* completion) override { Search().completion = completion; }
  void SetSearchDepthLimit(int depth) override {
    // Before the search has a context the depth limit is not kept anywhere and the call does
    // nothing.
    if (ImageFileSearchContext* c = Search().context) c->depthLimit = depth;
  }
  bool StartSearch(intptr_t value) override { return Search().Start(value); }
  bool SearchCompleted() override {
    ImageFileSearchContext* c = Search().context;
    return !c || c->done;  // without search state: nothing runs
  }
  void ForEachFoundImage(const char16_t* const* suffixes,
                         const std::function<void(const char16_t* path)>& callback) override {
    // ForEachWithSuffix takes a plain function pointer, so the captureless lambda below converts
    // to one and the std::function travels through the void* user argument; the const_cast only
    // fits that parameter, the callback is only invoked.
    Search().ForEachWithSuffix(
        [](DiskImageFile* image, void* user) {
          // The callback receives the text of this local copy, valid for the duration of that one
          // call.
          WideString path = image->GetPath();
          (*static_cast<const std::function<void(const char16_t*)>*>(user))(path);
        },
        suffixes, const_cast<std::function<void(const char16_t*)>*>(&callback));
  }
  bool StopSearch(unsigned boundMs) override {
    ImageFileSearchContext* c = Search().context;
    if (!c) return true;
    // The stop flag is raised first and the workers' idle event is then awaited at most `boundMs`;
    // false leaves the search running with its state intact.
    c->stop = 1;
    return c->idleEvent.Wait(boundMs);
  }

 private:
  // Kept for the whole run and never destroyed: a worker stuck on a slow drive must not hold the
  // program's exit.
  static ImageFileSearch& Search() {
    static ImageFileSearch* search = new ImageFileSearch;
    return *search;
  }
};

ProgramJobServices& Default() {
  static ProgramJobServices* services = new ProgramJobServices;
  return *services;
}

// Atomic so a fake installed on one thread is seen whole by another; null stands for the default
// services.
std::atomic<JobServices*> installed{nullptr};

}  // namespace

JobServices* GetJobServices() {
  // Loaded once so a concurrent SetJobServices cannot change the pointer between the null test and
  // the return.
  JobServices* s = installed.load();
  return s ? s : &Default();
}

void SetJobServices(JobServices* services) { installed.store(services); }
