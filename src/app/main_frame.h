#pragma once
// The program's main window: the layout "main.xml" with its pages under "tab_panel", the program's
// own window messages, the device-change debounce, the edition lists, the click table, and the host
// the progress sinks report to.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/base_wizards.h"
#include "app/global_config.h"
#include "app/job_services.h"
#include "app/message_notify.h"
#include "app/progress_host.h"
#include "disk/operation_counter.h"
#include "media/pe_iso_writer.h"
#include "ui/ui_kit.h"

namespace platform {
class DeviceChangeMonitor;
}
class GlobalConfigUpdate;
class Partition;

// One file a job needs, from a configured resource or an edition (URLs as UTF-8).
DownloadTask MakeDownloadTask(const void* key, const UrlList& urls, const WideString& fileName, int kind);
// The files of a system install, in order: the recovery PE outside WinPE, the driver package when
// drivers are to be loaded, the edition's image; each only when configured.
std::vector<DownloadTask> BuildInstallTasks(const GlobalConfig& config, bool inWinPE, uint32_t flags,
                                            const EditionItem* item);
// A name chosen in the save dialog with the backup type's extension (tag 1 GHO, 2 WIM, 3 ESD)
// appended, unless its part from the last "." begins with ".gho", ".wim" or ".esd".
WideString WithBackupExtension(const WideString& chosen, uintptr_t typeTag);

// Whether the update page is shown: no local version, or a known new version greater than it (the
// four parts compared in order as unsigned numbers).
bool ShouldOfferUpdate(const VersionNumber* local, const VersionNumber* newVersion);

// Device notification codes the window reacts to (wParam of WM_DEVICECHANGE).
constexpr ui::WParam DBT_DEVNODES_CHANGED = 0x0007;
constexpr ui::WParam DBT_DEVICEARRIVAL = 0x8000;
constexpr ui::WParam DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr ui::WParam DBT_CUSTOMEVENT = 0x8006;

// Pages of "tab_panel".
enum MainPage : int {
  kPageMain = 0,
  kPageReinstall = 1,
  kPageUdisk = 2,
  kPageOperation = 3,
  kPageUdiskSelected = 4,
  kPageProgress = 5,
  kPageError = 6,
  kPageSuccess = 7,
  kPageLoading = 8,
  kPageUpdate = 9,
  kPageSuccessReboot = 10,
};

class MainFrame final : public ui::CWindowWnd,
                        public ui::INotifyUI,
                        public ui::IDialogBuilderCallback,
                        public HotPlugNotify {
 public:
  // Window timer of the device-change debounce (the sinks' timer is ARIA2_STATUS_TIMER_ID).
  static constexpr uintptr_t kDeviceTimerId = 0x5A01;
  static constexpr unsigned kDeviceDebounceMs = 1000;
  // How long closing waits for a running image search to stop.
  static constexpr unsigned kSearchStopBoundMs = 3000;
  // Tag of an item of "combo_package" that the user chose with the browse button.
  static constexpr uintptr_t kBrowsedImageTag = 1;
  // Whether the window listens to the system's device notices (tests count their own).
  static inline bool listenToSystemDevices = true;

  MainFrame();
  // Start-up builds the disk list and reads the boot-entry store on a worker while the window is
  // made and drawn; until it is done the window leaves the list alone and starts no image search.
  // Set before the worker starts, cleared by it.
  static void SetDiskListPending(bool pending);
  static bool IsDiskListPending();
  // Work start-up leaves until the window's first frame has been drawn; run once, on the UI thread,
  // right after that frame. Set before the window is created.
  static void SetAfterFirstFrame(std::function<void()> work);
  // The worker is done: the device combos are filled, the start-up search starts, the boot-entry
  // buttons show `localPEInstalled`, and a refresh due meanwhile is done (UI thread).
  void OnDiskListReady(bool localPEInstalled);
  // The one main window while it exists (UI thread), else null.
  static MainFrame* Instance();
  // The host the sinks report to; valid for the whole run, also after the window is gone.
  static ProgressHost* Host();

  std::u16string_view GetWindowClassName() const override { return u"MainForm"; }
  ui::LResult HandleMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam) override;
  void OnFinalMessage(ui::WindowId window) override;
  void Notify(ui::TNotifyUI& msg) override;
  ui::CControlUI* CreateControl(std::u16string_view className) override;
  void OnHotPlug() override;

  void FillDeviceCombos();
  void UpdateLocalBootButtons(bool installed);
  void EnableControls(const char16_t* const* names, bool enabled);
  void SetProgressTitle(unsigned textId);
  void ShowStartupNotice();
  // The first page after the update check; deletes `update`.
  void OnConfigUpdateDone(GlobalConfigUpdate* update, bool applied);
  // Starts the self-updated program with "--start" and closes; nothing when it cannot be started.
  void RestartUpdatedProgram();
  void StartDeviceChangeTimer();
  void RemoveMessageFilter(MessageNotify* filter);
  // Shows a page of "tab_panel"; false when the layout has no such page.
  bool ShowPage(int index);
  int CurrentPage();
  void ShowSearchResults(intptr_t value);
  void ShowAutoSearchResults();
  // Opens a configured link (1 software, 2 website, 3 group, 4 video, 5 about); when nothing can
  // open it, a message box gives its address.
  void OpenConfiguredLink(int linkId);
  // The suffixes of the image type chosen in a type combo (null-terminated, static).
  const char16_t* const* GetExtensionMask(const char16_t* comboName);
  void SelectSubPage(const char16_t* tabName, int index);

  // The job launchers (UI thread). Each reads its page at the click and asks before a job that
  // overwrites a disk, a partition or the boot settings.
  void GetUsbWriteOptions(PEIsoWriterOptions* options, WideString* label);
  EditionItem* GetSelectedEditionItem();
  void OnMakeUsbOnly() { StartUsbWizard(false); }
  void OnMakeUsbWithSystem() { StartUsbWizard(true); }
  void OnInstallLocalPE();
  void OnUninstall();
  void OnInstallSystemItem(ui::CControlUI* button);
  void OnSysInstall();
  void StartInstallSystem(EditionItem* item, Partition* partition, uint32_t flags);
  void OnSysBackup();
  void OnSysRecovery();
  void OnSearch(bool automatic);
  void OnPickFile(ui::CControlUI* sender);
  void OnUpdate();

  ui::CPaintManagerUI& PaintManager() { return paintManager_; }
  ui::CControlUI* FindControl(const char16_t* name) { return paintManager_.FindControl(name); }
  // Disk-list rebuilds done for device changes (tests look at it).
  int DeviceRefreshCount() const { return deviceRefreshCount_; }
  size_t FilterCount() const { return filters_.size(); }

 private:
  friend class MainWindowHost;
  ~MainFrame() override;
  ui::LResult OnCreate();
  void InitWindow();
  void ToggleOptions(const char16_t* container, bool* shown, ui::CControlUI* button);
  void StartUsbWizard(bool withSystem);
  // The skin's yes/no box; true for yes.
  bool Confirm(const WideString& text);
  // The question with the sentence that the machine restarts when the job is set up, if it will.
  WideString RebootNotice(WideString text);
  void OnBackupTypeChanged();
  void AddEditionRow(EditionItem* item, ui::CListUI* list);
  void AddEditionOptionRow(EditionItem* item, ui::CListUI* list);
  void FillEditionLists();
  // `checked`: an update check ran; `applied`: its configuration was taken.
  void ExplainEmptyEditionLists(bool checked, bool applied);
  void ShowLogPathNotice();
  // Closing is refused while a job holds the operation counter: says why and keeps the window.
  bool RefuseCloseWhileBusy();
  void RecordControlNames();
  void WarnAboutSinglePartition();
  void StartStartupSearch();
  // Refills a device or partition combo with `items` (text, tag, identity). The chosen item stays
  // chosen while what it stands for is listed, found by its identity (places and letters move);
  // when it went away nothing is chosen and the box shows `goneText`. A combo that held nothing
  // takes its first item, as at the first fill.
  struct DeviceComboItem {
    WideString text;
    uintptr_t tag = 0;
    std::u16string identity;
  };
  void RefillDeviceCombo(const char16_t* name, const std::vector<DeviceComboItem>& items, unsigned goneText);
  // The box that says why no USB write starts: no drive found, or none chosen.
  void TellWhyNoStick();

  ui::CPaintManagerUI paintManager_;
  ui::CDialogBuilder editionRowBuilder_;
  ui::CDialogBuilder editionOptionRowBuilder_;
  PendingRefresh devicePending_;
  bool configUpdateHandled_ = false;
  bool installOptionsShown_ = false;
  bool udiskOptionsShown_ = false;
  bool recoveryOptionsShown_ = false;
  bool backupOptionsShown_ = false;
  EditionItem* pendingEdition_ = nullptr;
  bool deviceTimer_ = false;
  int deviceRefreshCount_ = 0;
  std::unique_ptr<platform::DeviceChangeMonitor> deviceMonitor_;
  std::vector<MessageNotify*> filters_;
  // By combo name, the identities of the device combos' items in list order: the items' tags point
  // into a list that is gone by the time the rebuilt one refills them.
  std::map<std::u16string, std::vector<std::u16string>> deviceItemIds_;
};
