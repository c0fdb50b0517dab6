#include "app/application.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "app/aria2_service.h"
#include "app/dialogs.h"
#include "app/global_config.h"
#include "app/job_services.h"
#include "app/language_table.h"
#include "app/main_frame.h"
#include "app/program_leftovers.h"
#include "app/self_update.h"
#include "base/debug_log.h"
#include "base/payload_archive.h"
#include "base/system_version.h"
#include "base/text_ids.h"
#include "base/wide_string.h"
#include "disk/disk_model.h"
#include "platform/embedded_blob.h"
#include "platform/files.h"
#include "platform/host_files.h"
#include "platform/instance_lock.h"
#include "platform/process_privileges.h"
#include "platform/settings_store.h"
#include "ui/ui_kit.h"
#include "ui/zip_skin_source.h"

namespace {

constexpr const char16_t* kPendingValue = u"PendingFileRenameOperations";
constexpr const char16_t* kRootNeededText =
    u"本程序需要以 root 身份运行(它要写入磁盘、启动项和固件设置)。请用 sudo 或以 root 身份启动。";

bool EnablePrivilege(platform::Privilege privilege) { return platform::HoldsPrivilege(privilege); }

// Whoever started the program learns why it ends at once: on the terminal, and in a message box
// when a display is there (a start from a desktop menu has no terminal).
void TellBeforeAnyWindow(const char* line, const char16_t* text) {
  std::fprintf(stderr, "zizorozav: %s\n", line);
  if (platform::EnvironmentValue("DISPLAY").empty() && platform::EnvironmentValue("WAYLAND_DISPLAY").empty()) return;
  platform::EmbeddedBlob skin = platform::FindEmbeddedBlob("SKIN");
  if (!skin.data || !ui::SetSkinZip(skin.data, skin.size)) return;
  if (ui::InitKit()) ShowMessageBox(0, text, GetLocalizedText(kTextNoticeTitle));
  ui::ShutdownKit();
}

void TellRootIsNeeded() {
  TellBeforeAnyWindow(
      "it must run as root (it writes disks, boot entries and firmware settings); start it with sudo or as root",
      kRootNeededText);
}

}  // namespace

bool HasRestartArgument(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    std::string a = argv[i];
    for (char& c : a) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (a == "--start") return true;
  }
  return false;
}

void DeleteReplacedExecutable(unsigned retryWaitMs) {
  std::u16string path;
  if (!platform::SettingsStore::ReadString(GlobalConfig::kRegistryKey, kPendingValue, &path)) {
    platform::SettingsStore::DeleteValue(GlobalConfig::kRegistryKey, kPendingValue);
    return;
  }
  if (path.size() > 511) path.resize(511);  // the value is read into 512 units
  platform::PathInfo info;
  if (!path.empty() && platform::GetPathInfo(path.c_str(), &info)) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (platform::RemoveFile(path.c_str())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(retryWaitMs));
    }
  }
  platform::SettingsStore::DeleteValue(GlobalConfig::kRegistryKey, kPendingValue);
}

bool TakeInstanceLock(bool restarted, std::unique_ptr<platform::InstanceLock>* lock, unsigned waitMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  // The instance that started a restarted run is ending: the restarted run waits for its lock, and
  // never runs beside it without the lock. An instance that hangs, or one the user started meanwhile,
  // is waited for only so long.
  switch (platform::InstanceLock::Acquire(lock, restarted ? waitMs : 0)) {
    case platform::InstanceLock::Result::Acquired:
      return true;
    case platform::InstanceLock::Result::HeldElsewhere:
      if (!restarted) return false;  // a second instance ends silently
      DebugLog("Instance lock was not released in %u ms\n", waitMs);
      if (timedOut) *timedOut = true;
      return false;
    case platform::InstanceLock::Result::Failed:
      break;
  }
  DebugLog("Instance lock cannot be created\n");
  return false;
}

int RunApplication(bool restarted) {
  if (!EnablePrivilege(platform::Privilege::Shutdown) || !EnablePrivilege(platform::Privilege::SystemEnvironment)) {
    DebugLog("The program needs to run as root\n");
    TellRootIsNeeded();
    return -1;
  }
  GlobalConfig& config = GlobalConfig::Instance();
  if (IsRunningInWinPE()) {
    DebugLog("Run in WinPE mode\n");
    config.ClearAutoUpdate();
    if (!EnablePrivilege(platform::Privilege::Backup)) {
      DebugLog("Please enbale SE_BACKUP_NAME on current account\n");
      return -1;
    }
    if (!EnablePrivilege(platform::Privilege::Restore)) {
      DebugLog("Please enbale SE_RESTORE_NAME on current account\n");
      return -1;
    }
  }

  if (restarted) DeleteReplacedExecutable();
  std::unique_ptr<platform::InstanceLock> lock;
  bool timedOut = false;
  if (!TakeInstanceLock(restarted, &lock, kRestartLockWaitMs, &timedOut)) {
    if (!timedOut) return 0;
    TellBeforeAnyWindow("another instance still runs; the updated program does not start beside it",
                        GetLocalizedText(kTextOtherInstanceRuns));
    return 1;
  }
  RemoveProgramLeftovers(GlobalNewVersionUpdate::Instance().GetTargetPath());

  platform::EmbeddedBlob skin = platform::FindEmbeddedBlob("SKIN");
  if (skin.data && !ui::SetSkinZip(skin.data, skin.size)) DebugLog("Skin archive cannot be opened\n");

  config.Load();
  SetEnvironment(&config);
  RemoveHalfCopiedDownloads(config.GetAppDataDir());
  // The main window's fonts open on a worker while the display starts.
  ui::PrepareFonts(ui::LayoutFonts(LanguageTable::LayoutPath(u"main.xml")));

  // The UI thread is this one: the kit is started before any worker could post to it.
  ui::InitKit();
  // Listing the disks and reading the boot-entry store (which unpacks the boot tools) take long on a
  // busy machine and are not on the first page: they start on a worker once the window's first frame
  // is drawn, and the window fills its lists when they are done. The download engine (aria2c
  // unpacked from the payload and started) starts then too; a click that needs it before then waits
  // in Aria2Service::Instance() until it is up.
  MainFrame::SetDiskListPending(true);
  auto listDisks = [] {
    DiskList::Instance();
    const bool installed = GetJobServices()->LocalPEInstalled();
    MainFrame::SetDiskListPending(false);
    ui::PostToUiThread([installed] {
      if (MainFrame* frame = MainFrame::Instance()) frame->OnDiskListReady(installed);
    });
  };
  std::thread diskList;
  std::thread engine;
  MainFrame::SetAfterFirstFrame([&diskList, &engine, listDisks] {
    try {
      diskList = std::thread(listDisks);
    } catch (const std::system_error&) {
      listDisks();  // without a thread, here
    }
    try {
      engine = std::thread([] { Aria2Service::Instance(); });
    } catch (const std::system_error&) {
      // Without a thread the engine starts at its first use.
    }
  });
  auto* frame = new MainFrame;
  constexpr uint32_t kStyle = ui::WS_POPUPWINDOW | ui::WS_CLIPSIBLINGS | ui::WS_CLIPCHILDREN | ui::WS_DLGFRAME;
  int exitCode = 0;
  if (frame->Create(0, GetLocalizedText(kTextWindowTitle), kStyle, ui::WS_EX_WINDOWEDGE)) {
    frame->CenterWindow();
    frame->ShowWindow(true);
    ui::MessageLoop();
  } else {
    // A window that failed in its creation has already deleted itself. A start that shows no window
    // failed, and whoever started the program sees it in the exit code.
    DebugLog("Main window cannot be created\n");
    if (platform::EnvironmentValue("DISPLAY").empty() && platform::EnvironmentValue("WAYLAND_DISPLAY").empty()) {
      std::fprintf(stderr, "zizorozav: no display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
    } else {
      std::fprintf(stderr, "zizorozav: the main window cannot be created (is a display available?)\n");
    }
    exitCode = 1;
  }
  MainFrame::SetAfterFirstFrame(nullptr);
  if (engine.joinable()) engine.join();
  Aria2Service::Shutdown();
  if (diskList.joinable()) diskList.join();
  SetEnvironment(nullptr);
  PayloadArchive::ReleaseInstance();
  // The download engine's child ends with the service.
  Aria2Service::DestroyInstance();
  ui::ShutdownKit();
  return exitCode;
}
