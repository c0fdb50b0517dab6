// The program as it ships, with two differences for the window tests. A stand-in job can be asked
// for: with --fake-job it takes an operation token once the window is up, shows the progress page and
// reports through a real progress sink from a worker thread, until the file named by
// ZZ_FIXTURE_RELEASE appears; then it finishes and gives the token back. With --notice-stays the
// start-up notice does not close itself, so a test that closes it another way is not raced by its
// clock on a slow machine.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/application.h"
#include "app/base_wizards.h"
#include "app/dialogs.h"
#include "app/global_config.h"
#include "app/global_disk_cache.h"
#include "app/main_frame.h"
#include "app/progress_sinks.h"
#include "disk/operation_counter.h"
#include "ui/message_loop.h"

namespace {

class RecordingWizard final : public BaseWizards {
 public:
  void OnStepDone(const void*, bool ok, const char16_t*) override {
    bool good = ok;
    ui::PostToUiThread([good] {
      if (MainFrame* frame = MainFrame::Instance()) frame->ShowPage(good ? kPageSuccess : kPageError);
    });
  }
};

std::atomic<bool> g_stop{false};

void FakeJob() {
  ProgressHost* host = MainFrame::Host();
  while (!host->IsWindowAlive() && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (g_stop) return;
  OperationCounter::Instance();
  OperationCounter::Acquire();
  ui::PostToUiThread([] {
    if (MainFrame* frame = MainFrame::Instance()) {
      frame->SetProgressTitle(52);
      frame->ShowPage(kPageProgress);
    }
  });
  static RecordingWizard wizard;
  auto* sink = new ImageOpsSetupProgressHelper(host, &wizard);
  host->AddMessageFilter(sink);
  sink->SetProgress(u"正在备份分区,请稍候...", 42);
  const char* release = std::getenv("ZZ_FIXTURE_RELEASE");
  while (!g_stop && !(release && std::filesystem::exists(release))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sink->Finish(0);
  OperationCounter::Release();
}

}  // namespace

int main(int argc, char** argv) {
  GlobalConfig& config = GlobalConfig::Instance();
  std::atexit(&GlobalDiskCache::DestroyInstance);
  const bool restarted = HasRestartArgument(argc, argv);
  if (restarted) config.ClearAutoUpdate();
  std::thread job;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fake-job") == 0) job = std::thread(FakeJob);
    if (std::strcmp(argv[i], "--notice-stays") == 0) NotificationWnd::closeAfterMs = 24u * 3600 * 1000;
  }
  int code = RunApplication(restarted);
  g_stop = true;
  if (job.joinable()) job.join();
  return code;
}
