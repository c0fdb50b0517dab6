#include <cstdlib>

#include "app/application.h"
#include "app/global_config.h"
#include "app/global_disk_cache.h"

int main(int argc, char** argv) {
  // The settings object exists before the cache's exit handler is registered, so the handler
  // (which reads the data folder) runs before the settings are destroyed.
  GlobalConfig& config = GlobalConfig::Instance();
  std::atexit(&GlobalDiskCache::DestroyInstance);
  const bool restarted = HasRestartArgument(argc, argv);
  if (restarted) config.ClearAutoUpdate();
  return RunApplication(restarted);
}
