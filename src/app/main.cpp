#include <cstdlib>

#include "app/application.h"
#include "app/global_config.h"
#include "app/global_disk_cache.h"
#include "app/orderly_end.h"
#ifdef ZZ_WITH_LAUNCHER
#include <string>
#include <vector>

#include "launcher/launcher.h"
#endif

int main(int argc, char** argv) {
  // The settings object (never destroyed) exists before the cache's exit handler, which reads the data
  // folder from it, is registered.
  GlobalConfig& config = GlobalConfig::Instance();
  std::atexit(&GlobalDiskCache::DestroyInstance);
  const bool restarted = HasRestartArgument(argc, argv);
  if (restarted) config.ClearAutoUpdate();
#ifdef ZZ_WITH_LAUNCHER
  // The 32-bit build hands the run to the 64-bit build it carries when the system is 64-bit.
  int childExitCode = 0;
  if (HandOverToX64Build(std::vector<std::string>(argv + 1, argv + argc), &childExitCode)) return childExitCode;
#endif
  // A shutdown or a closed terminal ends the program in order, never in the middle of a write.
  InstallOrderlyEnd();
  return RunApplication(restarted);
}
