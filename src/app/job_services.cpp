#include "app/job_services.h"

#include <atomic>

#include "base/debug_log.h"

namespace {

// The jobs are not part of this build: every start is refused and the search finds nothing.
class RefusingJobServices final : public JobServices {
 public:
  bool LocalPEInstalled() override { return false; }
  bool LocalPEBcdMode() override { return false; }
  bool RemoveBCDEntry() override { return Refuse("boot entry removal"); }
  bool RestoreBootIni() override { return Refuse("boot.ini restore"); }
  void ClearLocalPEInstalled() override {}
  void RemoveLoaderFiles() override {}
  bool StartLocalPEInstall(const char16_t*, int, const char16_t*, Progress*) override {
    return Refuse("local PE installation");
  }
  bool StartBackupTask(const char16_t*, const BackupParams&, Environment*, Progress*) override {
    return Refuse("recovery backup task");
  }
  bool StartRestoreTask(const char16_t*, const RestoreParams&, Environment*, Progress*) override {
    return Refuse("recovery restore task");
  }
  bool Backup(const BackupParams&, Progress*) override { return Refuse("direct backup"); }
  bool Restore(const RestoreParams&, Progress*) override { return Refuse("direct restore"); }
  bool FixBootAsync(Partition*) override { return Refuse("boot repair"); }
  bool IsWindowsInstallation(Partition*) override { return false; }
  void SetSearchCompletion(ImageFileSearchComplete*) override {}
  void SetSearchDepthLimit(int) override {}
  bool StartSearch(uintptr_t) override { return false; }
  bool SearchCompleted() override { return true; }
  void ForEachFoundImage(const char16_t* const*, const std::function<void(const char16_t*)>&) override {}
  bool StopSearch(unsigned) override { return true; }

 private:
  static bool Refuse(const char* what) {
    DebugLog("%s is not available in this build\n", what);
    return false;
  }
};

RefusingJobServices& Default() {
  static RefusingJobServices* services = new RefusingJobServices;
  return *services;
}

std::atomic<JobServices*> installed{nullptr};

}  // namespace

JobServices* GetJobServices() {
  JobServices* s = installed.load();
  return s ? s : &Default();
}

void SetJobServices(JobServices* services) { installed.store(services); }
