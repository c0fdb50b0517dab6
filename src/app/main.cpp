#include <cstdio>
#include <cstdlib>

#include "app/global_config.h"
#include "app/global_disk_cache.h"
#include "base/debug_log.h"
#include "base/payload_archive.h"

// The program so far: the settings (with the log file when "DebugOutput" asks for it) and the
// payload are brought up and released again; the window comes with the shell.
int main(int argc, char** argv) {
  // The settings object exists before the cache's exit handler is registered, so the handler
  // (which reads the data folder) runs before the settings are destroyed.
  GlobalConfig& config = GlobalConfig::Instance();
  std::atexit(&GlobalDiskCache::DestroyInstance);
  config.Load();
  char* version = config.GetVersion().ToUtf8();
  DebugLog("zizorozav: settings loaded, version %s\n", version ? version : "");
  std::free(version);
  PayloadArchive* payload = PayloadArchive::Instance();
  bool open = payload->IsOpen();
  DebugLog("zizorozav: payload %s\n", open ? "open" : "missing");
  PayloadArchive::ReleaseInstance();
  std::printf("zizorozav: settings and payload %s; no window yet, exiting\n", open ? "ready" : "NOT ready (payload missing)");
  return open ? 0 : 1;
}
