#include "app/orderly_end.h"

#include <chrono>
#include <thread>

#include "app/aria2_service.h"
#include "base/debug_log.h"
#include "base/error_status.h"
#include "base/temp_paths.h"
#include "disk/disk_status.h"
#include "media/pe_iso_writer.h"
#include "platform/child_process.h"
#include "platform/end_request.h"
#include "platform/mount_table.h"

bool InstallOrderlyEnd() { return platform::WatchEndRequests(&EndProgramInOrder); }

void EndProgramInOrder() {
  DebugLog("Asked to end: ending in order\n");
  if (PEIsoWriterBusy.load()) {
    // The copy and decompression loops stop at any status, the format and check loops at a negative one.
    ErrorStatus = kStatusCancelled;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOrderlyEndJobWaitMs);
    while (PEIsoWriterBusy.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (PEIsoWriterBusy.load()) DebugLog("The USB job did not stop in time\n");
  }
  Aria2Service::Shutdown();
  // aria2c keeps what it has of a download (its control file) only when it ends by itself.
  Aria2Service::AwaitEngineEnd();
  if (!platform::UnmountProgramMounts()) DebugLog("A volume stayed busy and was detached\n");
  DeleteRegisteredPaths();
  platform::EndChildProcesses();
}
