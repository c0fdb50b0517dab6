/*
 * Runs the program's main window: it builds the layout from the language's main.xml, fills the
 * device and partition combos from the disk list, starts an image search at startup, runs the
 * configuration update check, and routes button clicks to pages, sub-pages, wizards and links.
 * Worker threads reach the window only through MainWindowHost and SearchCompletionRelay, two
 * leaked singletons that address the window by id and keep answering after it is gone; posted work
 * checks g_frame before touching the frame. Device notices are debounced by a one-shot timer and
 * applied through OnHotPlug only when the OperationCounter shows no operation running and the
 * first disk list exists. Message filters added by progress sinks see every message and are
 * released when a WM_PROGRESS_DONE names them.
 */
#include "app/main_frame.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "app/custom_controls.h"
#include "app/dialogs.h"
#include "app/language_table.h"
#include "app/main_menu.h"
#include "app/self_update.h"
#include "app/system_logging_entry.h"
#include "app/task_wizards.h"
#include "app/window_messages.h"
#include "base/debug_log.h"
#include "base/system_version.h"
#include "base/text_ids.h"
#include "disk/device_entry.h"
#include "disk/disk_model.h"
#include "platform/desktop_actions.h"
#include "platform/device_monitor.h"

using namespace ui;

namespace {

// Set by the constructor and cleared in OnFinalMessage; each lambda posted to the UI thread tests
// it, so work queued after the window ended does nothing.
MainFrame* g_frame = nullptr;  // UI thread
// Atomic, so it may be set by a thread other than the UI thread while the window reads it.
std::atomic<bool> g_diskListPending{false};
// Run once, on the first WM_PAINT the paint manager handles, and cleared before it runs.
std::function<void()> g_afterFirstFrame;  // UI thread

template <class T>
T* As(CControlUI* control, const char16_t* kind) {
  // Null for a null control or for one that does not answer to the interface `kind`.
  return control ? static_cast<T*>(control->GetInterface(kind)) : nullptr;
}

bool NameIs(const CControlUI* control, const char16_t* name) {
  // Case-insensitive; a null control never matches.
  return control && WideCompareNoCase(control->GetName().c_str(), name) == 0;
}

}  // namespace

// What the sinks see of the window. It outlives the window: after the window is gone, posts and
// timers are dropped by the kit and the control answers come from the recorded names.
class MainWindowHost final : public ProgressHost {
 public:
  // The id is stored before the alive flag, so a thread that sees the window alive also sees its
  // id.
  void Attach(WindowId window) {
    window_.store(window);
    alive_.store(true);
  }
  void Detach() { alive_.store(false); }
  // Recorded once after the layout is built, so HasControl answers from any thread without
  // touching controls.
  void SetControlNames(std::set<std::u16string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_ = std::move(names);
  }

  bool IsWindowAlive() override { return alive_.load(); }
  void PostMessage(uint32_t message, WParam wParam, LParam lParam) override {
    ui::PostMessage(window_.load(), message, wParam, lParam);
  }
  void AddMessageFilter(MessageNotify* filter) override {
    // Posted like the sinks' messages, so an addition is in the list before a later end message.
    PostToUiThread([filter] {
      if (g_frame) g_frame->filters_.push_back(filter);
    });
  }
  void SetTimer(uintptr_t id, unsigned periodMs) override { ui::SetTimer(window_.load(), id, periodMs); }
  void KillTimer(uintptr_t id) override { ui::KillTimer(window_.load(), id); }
  bool HasControl(const char16_t* name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return name && names_.count(name) > 0;
  }
  void SetControlText(const char16_t* name, const char16_t* text) override {
    if (!name) return;
    // Name and text are copied into the task because the caller's buffers need not live until the
    // UI thread runs it; a null text is set as empty.
    PostToUiThread([n = std::u16string(name), t = std::u16string(text ? text : u"")] {
      if (g_frame) {
        if (CControlUI* c = g_frame->FindControl(n.c_str())) c->SetText(t);
      }
    });
  }
  void SetControlValue(const char16_t* name, int value) override {
    if (!name) return;
    PostToUiThread([n = std::u16string(name), value] {
      if (!g_frame) return;
      // A control that is missing or is not a progress bar is left alone.
      if (auto* bar = As<CProgressUI>(g_frame->FindControl(n.c_str()), u"Progress")) bar->SetValue(value);
    });
  }

 private:
  std::atomic<WindowId> window_{0};
  std::atomic<bool> alive_{false};
  std::mutex mutex_;
  std::set<std::u16string> names_;
};

namespace {

MainWindowHost& SharedHost() {
  static MainWindowHost* host = new MainWindowHost;  // never destroyed: sinks may outlive the window
  return *host;
}

// The image search's completion goes to the window by id, so a search that ends after the window is
// gone reaches nothing. It is posted: a worker that waited for the UI thread while that thread waits
// for the search to stop (closing) would hold both.
class SearchCompletionRelay final : public ImageFileSearchComplete {
 public:
  void OnSearchComplete(intptr_t value) override {
    // The search's value travels in lParam and comes back as WM_IMAGE_SEARCH_DONE's lParam; the
    // window id is cleared at close.
    ui::PostMessage(window.load(), WM_IMAGE_SEARCH_DONE, 0, static_cast<LParam>(value));
  }
  std::atomic<WindowId> window{0};
};

SearchCompletionRelay& SharedRelay() {
  static SearchCompletionRelay* relay = new SearchCompletionRelay;
  return *relay;
}

}  // namespace

// A missing local version always offers the update; otherwise only a present, strictly newer
// version does.
bool ShouldOfferUpdate(const VersionNumber* local, const VersionNumber* newVersion) {
  if (!local) return true;
  return newVersion && newVersion->IsNewerThan(*local);
}

MainFrame::MainFrame() { g_frame = this; }

void MainFrame::SetAfterFirstFrame(std::function<void()> work) { g_afterFirstFrame = std::move(work); }

void MainFrame::SetDiskListPending(bool pending) { g_diskListPending.store(pending); }

bool MainFrame::IsDiskListPending() { return g_diskListPending.load(); }

// Does what InitWindow skipped while the disk list was pending; the last step applies a device
// change marked meanwhile, but only when no operation is running.
void MainFrame::OnDiskListReady(bool localPEInstalled) {
  FillDeviceCombos();
  StartStartupSearch();
  UpdateLocalBootButtons(localPEInstalled);
  WarnAboutSinglePartition();
  if (OperationCounter::Count() == 0) OnHotPlug();  // a device change that settled meanwhile
}

MainFrame::~MainFrame() = default;

MainFrame* MainFrame::Instance() { return g_frame; }

ProgressHost* MainFrame::Host() { return &SharedHost(); }

LResult MainFrame::HandleMessage(uint32_t message, WParam wParam, LParam lParam) {
  bool handled = false;
  LResult result = 0;
  switch (message) {
    case WM_CREATE:
      handled = true;
      result = OnCreate();
      break;
    case WM_DESTROY:
      // The pending device mark is cleared, the counter stops calling this frame, and the monitor
      // stops sending notices before the window is gone.
      devicePending_.Take();
      OperationCounter::SetListener(nullptr, nullptr);
      deviceMonitor_.reset();
      ui::KillTimer(GetHWND(), kDeviceTimerId);
      // From here the sinks see the window as dead and answer control questions from the recorded
      // names only.
      SharedHost().Detach();
      PostQuitMessage(0);
      break;
    case WM_CLOSE:
      // Returning 0 keeps the window open; otherwise the message goes on to the default handling.
      if (RefuseCloseWhileBusy()) return 0;
      break;
    case WM_NCHITTEST:
      // Answered directly, so filters and the paint manager do not see hit tests.
      return CaptionHitTest(*this, paintManager_, lParam);
    case WM_KEYDOWN:
      handled = true;
      // Escape closes an open notification window by sending its close button a click, as if
      // clicked.
      if (wParam == VK_ESCAPE) {
        if (CPaintManagerUI* notice = CPaintManagerUI::FindManagerByName(u"NotificationWnd")) {
          if (CControlUI* close = notice->FindControl(u"btn_close")) notice->SendNotify(close, u"click");
        }
      }
      break;
    case WM_TIMER:
      // The device timer is one-shot: it is killed on its first tick and the settled message is
      // handled at once, in this call.
      if (wParam == kDeviceTimerId) {
        ui::KillTimer(GetHWND(), kDeviceTimerId);
        HandleMessage(WM_DEVICE_CHANGE_SETTLED, 0, 0);
      } else if (wParam == WIZARD_VOLUME_TIMER_ID) {
        ui::KillTimer(GetHWND(), WIZARD_VOLUME_TIMER_ID);
        WizardBase::OnVolumeBoundPassed();
      }
      break;
    case WM_DEVICECHANGE:
      handled = true;
      // A device-node change takes the normal path; arrival, removal and custom events start the
      // timer and answer 1 at once, skipping filters and paint manager.
      if (wParam == DBT_DEVNODES_CHANGED) {
        StartDeviceChangeTimer();
      } else if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE || wParam == DBT_CUSTOMEVENT) {
        StartDeviceChangeTimer();
        return 1;
      }
      break;
    case WM_MEDIA_CHANGED:
      StartDeviceChangeTimer();
      return 1;
    case WM_DEVICE_CHANGE_SETTLED:
      handled = true;
      // Acts only when a debounce timer was running; clearing the flag lets the next notice start
      // a new timer.
      if (deviceTimer_) {
        deviceTimer_ = false;
        // The mark keeps the refresh due; with an operation running it waits until OnHotPlug runs
        // later through the counter's listener or OnDiskListReady.
        devicePending_.Mark();
        OperationCounter::Instance();
        if (OperationCounter::Count() == 0) OnHotPlug();
      }
      break;
    case WM_SHOW_APPDATA_SETTING: {
      handled = true;
      AppDataSettingDialog dialog;
      dialog.DoModal(GetHWND());
      break;
    }
    case WM_SHOW_FIXUP_BOOT: {
      handled = true;
      OperationCounter::Instance();
      // Held for as long as the modal boot-repair dialog is open, so closing is refused and device
      // refreshes wait meanwhile.
      OperationCounter::Acquire();
      {
        FixupWindowsBootDialog dialog;
        dialog.DoModal(GetHWND());
      }
      OperationCounter::Release();
      break;
    }
    case WM_SHOW_LOG_PATH:
      handled = true;
      ShowLogPathNotice();
      break;
    case WM_CONFIG_UPDATE_DONE:
      handled = true;
      // Only the first end of the update check is acted on; a later one only frees its update
      // object (wParam, which may be null).
      if (!configUpdateHandled_) {
        configUpdateHandled_ = true;
        OnConfigUpdateDone(reinterpret_cast<GlobalConfigUpdate*>(wParam), lParam != 0);
      } else {
        delete reinterpret_cast<GlobalConfigUpdate*>(wParam);
      }
      break;
    case WM_NEW_VERSION_INSTALLED:
      handled = true;
      // The install result counts only after the update check ended; earlier ones are ignored.
      if (configUpdateHandled_) {
        if (lParam == kNewVersionInstalled) {
          RestartUpdatedProgram();
        } else {
          if (CControlUI* error = FindControl(u"error_message")) error->SetText(GetLocalizedText(kTextUpdateFailed));
          ShowPage(kPageError);
        }
      }
      break;
    case WM_IMAGE_SEARCH_DONE:
      handled = true;
      // Results are read only from a search that says it completed. lParam 0 and 1 fill the
      // package combo (1 also shows the count), 2 fills the local image list.
      if (GetJobServices()->SearchCompleted()) {
        if (lParam == 0 || lParam == 1) {
          ShowSearchResults(lParam);
        } else if (lParam == 2) {
          ShowAutoSearchResults();
        }
      }
      break;
    case WM_PROGRESS_DONE:
      // lParam names the sink to drop; zero names none.
      if (lParam != 0) RemoveMessageFilter(reinterpret_cast<MessageNotify*>(lParam));
      break;
    default:
      break;
  }
  // The filters see every message, handled or not (a copy: a filter may end while it is offered one).
  if (!filters_.empty()) {
    std::vector<MessageNotify*> filters = filters_;
    for (MessageNotify* f : filters) {
      // A filter removed by an earlier filter's call is skipped instead of being offered the
      // message.
      if (std::find(filters_.begin(), filters_.end(), f) != filters_.end()) f->OnMessage(message, wParam, lParam);
    }
  }
  if (handled) return result;
  if (paintManager_.GetWindow() && paintManager_.MessageHandler(message, wParam, lParam, result)) {
    // exchange empties the work before calling it, so a paint inside that work does not run it
    // again.
    if (message == WM_PAINT && g_afterFirstFrame) std::exchange(g_afterFirstFrame, nullptr)();
    return result;
  }
  return CWindowWnd::HandleMessage(message, wParam, lParam);
}

bool MainFrame::RefuseCloseWhileBusy() {
  // A count of zero or below lets the window close.
  if (OperationCounter::Count() <= 0) return false;
  DebugLog("Close refused: %d operation(s) running\n", OperationCounter::Count());
  ShowMessageBox(GetHWND(), GetLocalizedText(kTextBusyOnClose), GetLocalizedText(kTextNoticeTitle));
  return true;
}

void MainFrame::OnFinalMessage(WindowId) {
  // A running search is asked to stop; closing waits for it only so long.
  JobServices* services = GetJobServices();
  // Cleared before the wait, so a search that completes while closing waits is not posted to this
  // window.
  SharedRelay().window.store(0);
  if (!services->StopSearch(kSearchStopBoundMs)) DebugLog("Image search still running at close\n");
  // Cleared only if it still points here, then the frame deletes itself.
  if (g_frame == this) g_frame = nullptr;
  delete this;
}

LResult MainFrame::OnCreate() {
  paintManager_.Init(this);
  CDialogBuilder builder;
  // The layout comes from the chosen language's folder; when it cannot be built, WM_CREATE answers
  // -1.
  CControlUI* root = builder.Create(LanguageTable::LayoutPath(u"main.xml"), this, &paintManager_);
  if (!root) {
    DebugLog("Main window layout cannot be built\n");
    return -1;
  }
  paintManager_.AttachDialog(root);
  paintManager_.AddNotifier(this);
  // Every options panel starts hidden, matching the toggle flags ToggleOptions flips.
  installOptionsShown_ = udiskOptionsShown_ = recoveryOptionsShown_ = backupOptionsShown_ = false;
  pendingEdition_ = nullptr;
  // Attached before InitWindow, whose update check already reports through Host().
  SharedHost().Attach(GetHWND());
  RecordControlNames();
  InitWindow();
  return 0;
}

void MainFrame::RecordControlNames() {
  std::set<std::u16string> names;
  if (CControlUI* root = paintManager_.GetRoot()) {
    root->FindControl(
        [&names](CControlUI* c) {
          if (!c->GetName().empty()) names.insert(c->GetName());
          return false;
        },
        UIFIND_ALL);
  }
  SharedHost().SetControlNames(std::move(names));
}

void MainFrame::InitWindow() {
  // A device mark left from before the window existed is dropped.
  devicePending_.Take();
  configUpdateHandled_ = false;
  SetIcon(u"skin_icon_app.png");
  for (const char16_t* name : {u"udisk_description", u"local_description"}) {
    if (auto* label = As<CLabelUI>(FindControl(name), u"Label")) {
      label->SetTextStyle((label->GetTextStyle() & ~DT_SINGLELINE) | DT_WORDBREAK);
    }
  }
  for (const char16_t* name : {u"btn_menu", u"btn_website", u"btn_imgroup", u"btn_video", u"btn_reinstall_small",
                               u"btn_udisk_boot_small", u"btn_backup_recovery_small", u"btn_util_tools_small"}) {
    if (CControlUI* c = FindControl(name)) c->SetCursor(CursorKind::Hand);
  }
  // Each check box, in both option panels, gets its option flag as tag.
  static const struct {
    const char16_t* name;
    uintptr_t tag;
  } kOptionTags[] = {{u"checkbox_backup_desktop", RESTORE_BACKUP_DESKTOP},
                     {u"checkbox_backup_mydocument", RESTORE_BACKUP_DOCUMENTS},
                     {u"checkbox_backup_ie_collection", RESTORE_BACKUP_FAVORITES},
                     {u"checkbox_backup_load_driver", RESTORE_LOAD_DRIVER}};
  for (const char16_t* container : {u"recovery_options", u"install_options"}) {
    CControlUI* options = FindControl(container);
    if (!options) continue;
    for (const auto& o : kOptionTags) {
      if (CControlUI* box = paintManager_.FindSubControlByName(options, o.name)) box->SetTag(o.tag);
    }
  }
  if (auto* rate = As<CComboUI>(FindControl(u"combo_compression_rate"), u"Combo")) rate->SelectItem(1, false, false);
  // While the first disk list is still being built these steps wait; OnDiskListReady runs them
  // when it is there.
  if (!IsDiskListPending()) FillDeviceCombos();

  if (!IsDiskListPending()) {
    StartStartupSearch();
    UpdateLocalBootButtons(GetJobServices()->LocalPEInstalled());
  }

  // The two mode combos stay usable only inside WinPE.
  if (!IsRunningInWinPE()) {
    EnableControls((const char16_t* const[]){u"combox_r_mode", u"combox_b_mode", nullptr}, false);
  }
  GlobalConfig& config = GlobalConfig::Instance();
  WideString version = config.GetVersion();
  if (!version.IsEmpty()) {
    if (CControlUI* caption = FindControl(u"caption")) {
      // The caption gets " - V" and the version appended, and the window title follows it.
      WideString text = WideString(caption->GetText().c_str()) + u" - V" + version;
      caption->SetText(text);
      SetWindowText(text);
    }
    if (CControlUI* label = FindControl(u"version")) label->SetText(WideString(u"V") + version);
  }
  if (CControlUI* dest = FindControl(u"edit_dest_filename")) {
    dest->SetText(config.GetAppDataDir() + u"\\OSBAK.GHO");
  }

  // The counter's listener may run on any thread: it posts to the UI thread and acts only if the
  // listener is still the live frame.
  OperationCounter::SetListener(this, [](HotPlugNotify* listener) {
    PostToUiThread([listener] {
      if (g_frame && listener == g_frame) listener->OnHotPlug();
    });
  });
  if (listenToSystemDevices) {
    WindowId self = GetHWND();
    // The monitor's notices are posted as a device-node change, so they pass the same debounce as
    // the system's own.
    deviceMonitor_ = std::make_unique<platform::DeviceChangeMonitor>(
        [self] { ui::PostMessage(self, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED); }, 0);
    if (!deviceMonitor_->Start()) DebugLog("Device notifications are not available\n");
  }

  // The update check: its end comes as WM_CONFIG_UPDATE_DONE, at once when it cannot start.
  if (config.AutoUpdate() && FindControl(u"tab_panel")) {
    ShowPage(kPageLoading);
    // The update object travels to OnConfigUpdateDone in wParam, which takes ownership; when it
    // cannot start, that end is handled here at once with applied false.
    auto* update = new GlobalConfigUpdate(Host());
    if (!update->Start()) HandleMessage(WM_CONFIG_UPDATE_DONE, reinterpret_cast<WParam>(update), 0);
  } else {
    // No check: a null update with applied false, so the built-in default.xml is loaded.
    HandleMessage(WM_CONFIG_UPDATE_DONE, 0, 0);
  }

  if (!IsDiskListPending()) WarnAboutSinglePartition();
}

void MainFrame::StartStartupSearch() {
  JobServices* services = GetJobServices();
  // The relay is aimed at the window before the search can complete.
  SharedRelay().window.store(GetHWND());
  services->SetSearchCompletion(&SharedRelay());
  services->SetSearchDepthLimit(2);
  // Started with value 0: its completion lists the images without the count notice; the result of
  // StartSearch is not used.
  services->StartSearch(0);
}

void MainFrame::WarnAboutSinglePartition() {
  DiskList* disks = DiskList::Instance();
  int systemIndex = -1;
  Disk* system = disks ? disks->FindSystemDisk(&systemIndex) : nullptr;
  // Warns only when one disk is listed, it is found as the system disk, and it holds exactly one
  // partition.
  if (disks && disks->GetCount() == 1 && system && system->partitions.GetCount() == 1) {
    ShowMessageBox(0, GetLocalizedText(kTextSinglePartition), GetLocalizedText(kTextNoticeTitle));
  }
}

void MainFrame::ShowStartupNotice() {
  // No startup notice inside WinPE; a notice whose window cannot be created is deleted.
  if (IsRunningInWinPE()) return;
  auto* notice = new NotificationWnd;
  if (!notice->Create(0, u"Warning", WS_POPUPWINDOW | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_DLGFRAME,
                      WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME)) {
    delete notice;
    return;
  }
  notice->ShowBottomRight();
}

namespace {

void CollectComboPartition(Partition* partition, void* user) {
  // Partitions without a drive path never reach the combos.
  if (!partition->drivePath.IsEmpty()) static_cast<std::vector<Partition*>*>(user)->push_back(partition);
}

// What an empty stick list says: with USB hard disks listed too, there is no switch left to tick.
unsigned NoUsbDriveText() { return AllowHardDiskTargets.load() ? kTextNoUsbDriveOrDisk : kTextNoUsbDrive; }

}  // namespace

void MainFrame::FillDeviceCombos() {
  if (IsDiskListPending()) return;
  DiskList* disks = DiskList::Instance();
  if (!disks) return;
  std::vector<DeviceComboItem> sticks;
  for (int i = 0; i < disks->GetCount(); ++i) {
    Disk* disk = disks->GetDisk(i);
    if (!disk || !disk->device) continue;
    // The device pointer is the item's tag; the identity lets a refill find the stick chosen
    // before.
    sticks.push_back({disk->device->displayText, reinterpret_cast<uintptr_t>(disk->device), disk->Identity()});
  }
  RefillDeviceCombo(u"combo_select_device", sticks, kTextChosenUsbDriveGone);
  if (auto* combo = As<CComboUI>(FindControl(u"combo_select_device"), u"Combo"); combo && combo->GetCount() == 0)
    combo->SetEmptyText(GetLocalizedText(NoUsbDriveText()));
  std::vector<Partition*> parts;
  disks->ForEachInternalPartition(&CollectComboPartition, &parts);
  // Ordered by the drive path's first character, e.g. "D:\" before "E:\"; the stable sort keeps
  // the disk list's order among equal ones.
  std::stable_sort(parts.begin(), parts.end(),
                   [](Partition* a, Partition* b) { return a->drivePath.GetText()[0] < b->drivePath.GetText()[0]; });
  std::vector<DeviceComboItem> partitions;
  for (Partition* p : parts) partitions.push_back({p->drivePath, reinterpret_cast<uintptr_t>(p), p->Identity()});
  for (const char16_t* name : {u"combo_dest_drive", u"combo_src_drive", u"combo_install_drive"})
    RefillDeviceCombo(name, partitions, kTextChosenPartitionGone);
}

void MainFrame::RefillDeviceCombo(const char16_t* name, const std::vector<DeviceComboItem>& items, unsigned goneText) {
  auto* combo = As<CComboUI>(FindControl(name), u"Combo");
  if (!combo) return;
  // deviceItemIds_ holds, per combo name, the identity of each item in the same order as the
  // combo's items.
  std::vector<std::u16string>& ids = deviceItemIds_[name];
  const bool held = combo->GetCount() > 0;
  const int chosen = combo->GetCurSel();
  // A selection beyond the recorded identities counts as no choice.
  const std::u16string chosenId = chosen >= 0 && chosen < static_cast<int>(ids.size()) ? ids[chosen] : u"";
  combo->RemoveAll();
  ids.clear();
  int select = -1;
  for (const DeviceComboItem& i : items) {
    auto* item = new CListLabelElementUI;
    item->SetText(i.text);
    item->SetTag(i.tag);
    // An item without an identity is never taken for the one chosen before.
    if (select < 0 && !chosenId.empty() && i.identity == chosenId) select = combo->GetCount();
    combo->Add(item);
    ids.push_back(i.identity);
  }
  // On the first fill of an empty combo the first item is chosen. Example: E: chosen at index 1,
  // after a rebuild its identity sits at index 2, so 2 is selected.
  if (!held && combo->GetCount() > 0) select = 0;
  if (select >= 0) {
    combo->SelectItem(select, false, false);
  } else if (chosen >= 0) {
    // The chosen device vanished: nothing is selected and the empty text says it is gone.
    combo->SetEmptyText(GetLocalizedText(goneText));
  }
}

void MainFrame::TellWhyNoStick() {
  auto* combo = As<CComboUI>(FindControl(u"combo_select_device"), u"Combo");
  // A non-empty list means the user chose nothing; an empty one means none is plugged in.
  unsigned why = combo && combo->GetCount() > 0 ? kTextNoUsbDriveChosen : NoUsbDriveText();
  ShowMessageBox(GetHWND(), GetLocalizedText(why), GetLocalizedText(kTextNoticeTitle));
}

void MainFrame::StartDeviceChangeTimer() {
  if (deviceTimer_) return;  // a burst is answered once, a second after its first notice
  // deviceTimer_ is true only when the timer was set; when setting fails, the next notice tries
  // again.
  deviceTimer_ = ui::SetTimer(GetHWND(), kDeviceTimerId, kDeviceDebounceMs);
}

void MainFrame::OnHotPlug() {
  if (IsDiskListPending()) return;  // the refresh stays due until the first list is built
  // Take answers and clears the mark; without one nothing is rebuilt.
  if (!devicePending_.Take()) return;
  DiskList::Rebuild();
  ++deviceRefreshCount_;
  FillDeviceCombos();
}

void MainFrame::UpdateLocalBootButtons(bool installed) {
  // Exactly one of install and uninstall is visible.
  if (CControlUI* make = FindControl(u"btn_make_vezer")) make->SetVisible(!installed);
  if (CControlUI* remove = FindControl(u"btn_uninstall")) remove->SetVisible(installed);
}

void MainFrame::EnableControls(const char16_t* const* names, bool enabled) {
  // The names end at a null entry; a null list does nothing.
  for (; names && *names; ++names) {
    if (CControlUI* c = FindControl(*names)) c->SetEnabled(enabled);
  }
}

void MainFrame::SetProgressTitle(unsigned textId) {
  if (CControlUI* title = FindControl(u"title")) title->SetText(GetLocalizedText(textId));
}

bool MainFrame::ShowPage(int index) {
  auto* tabs = As<CTabLayoutUI>(FindControl(u"tab_panel"), u"TabLayout");
  // False when the layout has no tab panel or the index is refused.
  return tabs && tabs->SelectItem(index);
}

int MainFrame::CurrentPage() {
  auto* tabs = As<CTabLayoutUI>(FindControl(u"tab_panel"), u"TabLayout");
  return tabs ? tabs->GetCurSel() : -1;
}

void MainFrame::SelectSubPage(const char16_t* tabName, int index) {
  if (auto* tabs = As<CTabLayoutUI>(FindControl(tabName), u"TabLayout")) tabs->SelectItem(index);
}

void MainFrame::ToggleOptions(const char16_t* container, bool* shown, CControlUI* button) {
  *shown = !*shown;
  if (CControlUI* c = FindControl(container)) c->SetVisible(*shown);
  if (button) button->SetText(GetLocalizedText(*shown ? kTextBack : kTextMoreSettings));
}

void MainFrame::OpenConfiguredLink(int linkId) {
  const char16_t* link = GlobalConfig::Instance().GetLink(linkId);
  if (!link) return;
  // The configured link id picks the address; an id without one does nothing.
  if (platform::OpenLink(link)) {
    DebugLog("Link %d was opened\n", linkId);
    return;
  }
  DebugLog("Link %d was not opened\n", linkId);
  // Nothing on the machine opens it: the user gets the address, also on the clipboard, to open it
  // elsewhere.
  ui::SetClipboardText(link);
  WideString text;
  text.Format(GetLocalizedText(kTextLinkNotOpened), link);
  ShowMessageBox(GetHWND(), text, GetLocalizedText(kTextNoticeTitle));
}

void MainFrame::OnBackupTypeChanged() {
  CControlUI* edit = FindControl(u"edit_dest_filename");
  auto* combo = As<CComboUI>(FindControl(u"combo_backup_type"), u"Combo");
  if (!edit || !combo || combo->GetCurSel() < 0) return;
  std::u16string name = edit->GetText();
  // Only a name ending in a dot and three characters is changed, e.g. "D:\OSBAK.GHO" with the WIM
  // type becomes "D:\OSBAK.WIM"; a type tag other than 1 to 3 leaves the name.
  if (name.size() <= 4 || name[name.size() - 4] != u'.') return;
  const char16_t* ext = nullptr;
  switch (combo->GetItemAt(combo->GetCurSel())->GetTag()) {
    case 1:
      ext = u"GHO";
      break;
    case 2:
      ext = u"WIM";
      break;
    case 3:
      ext = u"ESD";
      break;
    default:
      return;
  }
  // Already the right extension, in any letter case: the text is not set again.
  if (WideCompareNoCase(name.substr(name.size() - 3).c_str(), ext) == 0) return;
  name.replace(name.size() - 3, 3, ext);
  edit->SetText(name);
}

void MainFrame::OnConfigUpdateDone(GlobalConfigUpdate* update, bool applied) {
  // Owns the update from here, on every return; null is allowed.
  std::unique_ptr<GlobalConfigUpdate> owned(update);
  GlobalConfig& config = GlobalConfig::Instance();
  if (applied) {
    GlobalNewVersionUpdate& newVersion = GlobalNewVersionUpdate::Instance();
    // Applied and newer: the update page with its change log. Otherwise, and whenever nothing was
    // applied, the main page.
    if (ShouldOfferUpdate(config.GetLocalVersion(), newVersion.GetNewVersion())) {
      const WideString& changeLog = newVersion.GetChangeLog();
      if (auto* log = As<CRichEditUI>(FindControl(u"edit_changlog"), u"RichEdit")) {
        log->SetReadOnly(true);
        log->SetEnabled(false);
        if (!changeLog.IsEmpty()) log->SetText(changeLog);
      } else if (CControlUI* label = FindControl(u"edit_changlog")) {
        if (!changeLog.IsEmpty()) label->SetText(changeLog);
      }
      ShowPage(kPageUpdate);
      FillEditionLists();
      // `checked` is whether an update object existed, even one that could not start.
      ExplainEmptyEditionLists(update != nullptr, applied);
      return;
    }
  } else {
    if (const std::string* defaults = config.PayloadText("default.xml"))
      config.LoadDefaultXml(defaults->data(), defaults->size());
  }
  ShowPage(kPageMain);
  FillEditionLists();
  ExplainEmptyEditionLists(update != nullptr, applied);
}

void MainFrame::ExplainEmptyEditionLists(bool checked, bool applied) {
  // An edition list left empty says why: the downloaded list had none, the check failed, or no
  // check ran and the built-in list has none.
  unsigned why = applied ? kTextNoDownloadedEditions : checked ? kTextEditionsNotDownloaded : kTextNoBuiltInEditions;
  for (const char16_t* name : {u"pelist", u"oelist", u"selected_pelist", u"selected_oelist"}) {
    if (auto* list = As<CListUI>(FindControl(name), u"List")) list->SetEmptyText(GetLocalizedText(why));
  }
}

void MainFrame::FillEditionLists() {
  GlobalConfig& config = GlobalConfig::Instance();
  struct Fill {
    MainFrame* frame;
    CListUI* list;
    bool option;
  };
  // One filler for four lists: `pure` picks pure or original editions, `option` picks the
  // selectable row layout.
  auto fill = [&](const char16_t* name, bool pure, bool option) {
    auto* list = As<CListUI>(FindControl(name), u"List");
    if (!list) return;
    list->SetItemHotBkColor(0x00FFFFFF);
    list->SetItemSelectedBkColor(0x00FFFFFF);
    Fill f{this, list, option};
    // Captureless, so it converts to the plain function pointer the edition iteration takes; Fill
    // carries frame, list and row kind through `user`.
    auto callback = [](EditionItem* item, void* user) {
      auto* f = static_cast<Fill*>(user);
      if (f->option) {
        f->frame->AddEditionOptionRow(item, f->list);
      } else {
        f->frame->AddEditionRow(item, f->list);
      }
    };
    if (pure) {
      config.ForEachPureEdition(callback, &f);
    } else {
      config.ForEachOriginalEdition(callback, &f);
    }
  };
  fill(u"pelist", true, false);
  fill(u"oelist", false, false);
  fill(u"selected_pelist", true, true);
  fill(u"selected_oelist", false, true);
}

void MainFrame::AddEditionRow(EditionItem* item, CListUI* list) {
  // The first row loads eli.xml; later rows are built from the builder's loaded layout.
  CControlUI* row = editionRowBuilder_.IsLoaded()
                        ? editionRowBuilder_.Create(this, &paintManager_)
                        : editionRowBuilder_.Create(LanguageTable::LayoutPath(u"eli.xml"), this, &paintManager_);
  if (!row) return;
  if (CControlUI* icon = paintManager_.FindSubControlByName(row, u"el_icon")) {
    // Icon 0 and 1 pick their images; any other value leaves the icon empty.
    icon->SetBkImage(item->Icon == 0 ? u"skin_icon_win7.png" : item->Icon == 1 ? u"skin_icon_win10.png" : u"");
  }
  if (CControlUI* name = paintManager_.FindSubControlByName(row, u"el_name")) name->SetText(item->Name);
  if (CControlUI* desc = paintManager_.FindSubControlByName(row, u"el_desc")) desc->SetText(item->Description);
  if (CControlUI* install = paintManager_.FindSubControlByName(row, u"el_install_system")) {
    // The edition pointer is the tag of the install button and the row, which is how a click finds
    // its edition.
    install->SetTag(reinterpret_cast<uintptr_t>(item));
  }
  row->SetTag(reinterpret_cast<uintptr_t>(item));
  list->Add(row);
}

void MainFrame::AddEditionOptionRow(EditionItem* item, CListUI* list) {
  CControlUI* row = editionOptionRowBuilder_.IsLoaded()
                        ? editionOptionRowBuilder_.Create(this, &paintManager_)
                        : editionOptionRowBuilder_.Create(LanguageTable::LayoutPath(u"els.xml"), this, &paintManager_);
  if (!row) return;
  if (CControlUI* option = paintManager_.FindSubControlByName(row, u"el_option")) {
    option->SetTag(reinterpret_cast<uintptr_t>(item));
  }
  if (CControlUI* name = paintManager_.FindSubControlByName(row, u"el_name")) name->SetText(item->Name);
  if (CControlUI* desc = paintManager_.FindSubControlByName(row, u"el_desc")) desc->SetText(item->Description);
  row->SetTag(reinterpret_cast<uintptr_t>(item));
  list->Add(row);
}

void MainFrame::RestartUpdatedProgram() {
  const WideString& target = GlobalNewVersionUpdate::Instance().GetTargetPath();
  // The updated program is started detached with "--start"; the window closes only when it did
  // start.
  if (target.IsEmpty() || !platform::StartDetachedProgram(std::u16string(target.GetText()), {"--start"})) {
    DebugLog("Updated program cannot be started\n");
    return;
  }
  Close();
}

void MainFrame::ShowLogPathNotice() {
  std::string host = SystemLoggingEntry::DefaultHostPath();
  WideString path = WideString::FromUtf8(host.c_str());
  WideString text;
  text.Format(GetLocalizedText(kTextLogAfterRestart), path.GetText());
  ShowMessageBox(GetHWND(), text, nullptr);
}

void MainFrame::RemoveMessageFilter(MessageNotify* filter) {
  // Matched by identity before anything is asked of it: a late end message (a tick queued before
  // its timer was killed) may name a sink that left the list and is gone.
  auto it = std::find(filters_.begin(), filters_.end(), filter);
  if (it == filters_.end()) return;
  filters_.erase(it);
  // The list's reference is given back only after the sink left the list.
  filter->Release();
}

const char16_t* const* MainFrame::GetExtensionMask(const char16_t* comboName) {
  static const char16_t* const kGho[] = {u"gho", nullptr};
  static const char16_t* const kWim[] = {u"wim", nullptr};
  static const char16_t* const kEsd[] = {u"esd", nullptr};
  static const char16_t* const kIso[] = {u"iso", nullptr};
  static const char16_t* const kCommon[] = {u"gho", u"wim", u"esd", nullptr};
  auto* combo = As<CComboUI>(FindControl(comboName), u"Combo");
  // Without a combo or a selection, all three image kinds count; tags 1 to 4 pick a single one.
  if (!combo || combo->GetCurSel() < 0) return kCommon;
  switch (combo->GetItemAt(combo->GetCurSel())->GetTag()) {
    case 1:
      return kGho;
    case 2:
      return kWim;
    case 3:
      return kEsd;
    case 4:
      return kIso;
    default:
      return kCommon;
  }
}

void MainFrame::ShowSearchResults(intptr_t value) {
  EnableControls((const char16_t* const[]){u"btn_search", u"combo_package", u"btn_select_package", nullptr}, true);
  auto* combo = As<CComboUI>(FindControl(u"combo_package"), u"Combo");
  if (!combo) return;
  // A file the user chose with the browse button stays chosen and in the list.
  std::u16string browsed;
  // A browsed file is recognised by its tag, not by its text.
  if (combo->GetCurSel() >= 0 && combo->GetItemAt(combo->GetCurSel())->GetTag() == kBrowsedImageTag)
    browsed = combo->GetText();
  combo->RemoveAll();
  int hits = 0;
  int keep = -1;
  GetJobServices()->ForEachFoundImage(GetExtensionMask(u"combo_fileext_mask"), [&](const char16_t* path) {
    auto* item = new CListLabelElementUI;
    item->SetText(path);
    // A found path equal to the browsed file, case ignored, takes its place and tag instead of
    // being added twice.
    if (!browsed.empty() && keep < 0 && WideCompareNoCase(path, browsed.c_str()) == 0) {
      item->SetTag(kBrowsedImageTag);
      keep = combo->GetCount();
    }
    combo->Add(item);
    ++hits;
  });
  // The browsed file was not found: it goes back in at the top and stays selected.
  if (!browsed.empty() && keep < 0) {
    auto* item = new CListLabelElementUI;
    item->SetText(browsed);
    item->SetTag(kBrowsedImageTag);
    combo->AddAt(item, 0);
    keep = 0;
  }
  // Selects the browsed file, else the first found image.
  if (combo->GetCount() > 0) combo->SelectItem(keep >= 0 ? keep : 0, false, false);
  // Only a search started with value 1 tells how many images it found.
  if (value == 1) {
    if (CControlUI* notice = FindControl(u"notify_msg")) {
      WideString text;
      if (hits > 0) {
        text.Format(GetLocalizedText(kTextImagesFound), hits);
      } else {
        text = GetLocalizedText(kTextNoImagesFound);
      }
      notice->SetText(text);
    }
  }
}

void MainFrame::ShowAutoSearchResults() {
  EnableControls((const char16_t* const[]){u"btn_auto_search", nullptr}, true);
  auto* list = As<CImageFileListUI>(FindControl(u"selected_locallist"), u"ImageFileListUI");
  if (!list) return;
  list->RemoveAll();
  GetJobServices()->ForEachFoundImage(GetExtensionMask(u"combo_selected_fileext_mask"),
                                      [list](const char16_t* path) { list->AddFile(path); });
}

CControlUI* MainFrame::CreateControl(std::u16string_view className) {
  if (className == u"PasswordEdit") return new CPasswordEditUI;
  if (className == u"ImageFileList") return new CImageFileListUI(&paintManager_);
  // In WinPE the change log is a plain label, which OnConfigUpdateDone also handles.
  if (className == u"MyRichEdit") {
    if (IsRunningInWinPE()) return new CLabelUI;
    return new CRichEditUI;
  }
  return nullptr;
}

void MainFrame::Notify(TNotifyUI& msg) {
  if (msg.sType == u"windowinit") {
    // After the window's first frame is on the screen, not inside it.
    PostToUiThread([] {
      if (g_frame) g_frame->ShowStartupNotice();
    });
    return;
  }
  if (msg.sType == u"itemselect") {
    // A selection reporting -1 names no item and leaves the file name alone.
    if (NameIs(msg.pSender, u"combo_backup_type") && static_cast<intptr_t>(msg.wParam) != -1) OnBackupTypeChanged();
    return;
  }
  if (msg.sType != u"click" || !msg.pSender) return;
  using Click = void (*)(MainFrame & frame, TNotifyUI & msg);
  struct Route {
    const char16_t* name;
    Click click;
  };
  static constexpr Click kBack = [](MainFrame& f, TNotifyUI&) {
    // No way back from the progress page while its job runs.
    if (!(f.CurrentPage() == kPageProgress && WizardBase::AnyRunning())) f.ShowPage(kPageMain);
  };
  // Matched in order by control name, case ignored; the first match handles the click and unknown
  // names are ignored.
  static const Route kClicks[] = {
      {u"btn_close", [](MainFrame& f, TNotifyUI&) { f.Close(); }},
      {u"btn_min", [](MainFrame& f, TNotifyUI&) { f.Minimize(); }},
      {u"btn_menu",
       [](MainFrame& f, TNotifyUI& msg) {
         // Opened by the keyboard, the pointer may rest anywhere: the menu drops from its button.
         const ui::Point at =
             msg.byKeyboard ? ui::Point{msg.pSender->GetPos().left, msg.pSender->GetPos().bottom} : msg.ptMouse;
         auto* menu = new MainMenu;
         menu->ShowAt(f.GetHWND(), at);
         // A menu whose window was not created is deleted here instead of shown.
         if (ui::IsWindow(menu->GetHWND())) {
           menu->ShowWindow(true);
         } else {
           delete menu;
         }
       }},
      {u"btn_more",
       [](MainFrame& f, TNotifyUI& msg) { f.ToggleOptions(u"udisk_options", &f.udiskOptionsShown_, msg.pSender); }},
      {u"btn_more_ro",
       [](MainFrame& f, TNotifyUI& msg) {
         f.ToggleOptions(u"recovery_options", &f.recoveryOptionsShown_, msg.pSender);
       }},
      {u"btn_more_rs",
       [](MainFrame& f, TNotifyUI& msg) { f.ToggleOptions(u"install_options", &f.installOptionsShown_, msg.pSender); }},
      {u"btn_more_bo",
       [](MainFrame& f, TNotifyUI& msg) { f.ToggleOptions(u"backup_options", &f.backupOptionsShown_, msg.pSender); }},
      {u"btn_back", kBack},
      {u"btn_cancel", kBack},
      {u"btn_reinstall_large", [](MainFrame& f, TNotifyUI&) { f.ShowPage(kPageReinstall); }},
      {u"btn_reinstall_small", [](MainFrame& f, TNotifyUI&) { f.ShowPage(kPageReinstall); }},
      {u"btn_udisk_boot_large", [](MainFrame& f, TNotifyUI&) { f.ShowPage(kPageUdisk); }},
      {u"btn_udisk_boot_small", [](MainFrame& f, TNotifyUI&) { f.ShowPage(kPageUdisk); }},
      {u"btn_backup_recovery_large", [](MainFrame& f, TNotifyUI&) { f.ShowPage(kPageOperation); }},
      {u"btn_backup_recovery_small", [](MainFrame& f, TNotifyUI&) { f.ShowPage(kPageOperation); }},
      {u"btn_make_udisk",
       [](MainFrame& f, TNotifyUI&) {
         auto* combo = As<CComboUI>(f.FindControl(u"combo_select_device"), u"Combo");
         // The stick page opens only with a stick chosen; otherwise the user is told why none is.
         if (combo && combo->GetCurSel() >= 0) {
           f.ShowPage(kPageUdiskSelected);
         } else {
           f.TellWhyNoStick();
         }
       }},
      {u"btn_clean", [](MainFrame& f, TNotifyUI&) { f.SelectSubPage(u"install_pannel", 0); }},
      {u"btn_orig", [](MainFrame& f, TNotifyUI&) { f.SelectSubPage(u"install_pannel", 1); }},
      {u"btn_opt_udisk_mode", [](MainFrame& f, TNotifyUI&) { f.SelectSubPage(u"udisk_pannel", 0); }},
      {u"btn_opt_local_mode", [](MainFrame& f, TNotifyUI&) { f.SelectSubPage(u"udisk_pannel", 1); }},
      {u"btn_opt_recovery", [](MainFrame& f, TNotifyUI&) { f.SelectSubPage(u"operation_pannel", 0); }},
      {u"btn_opt_backup", [](MainFrame& f, TNotifyUI&) { f.SelectSubPage(u"operation_pannel", 1); }},
      {u"btn_selected_clean", [](MainFrame& f, TNotifyUI&) { f.SelectSubPage(u"selected_pannel", 0); }},
      {u"btn_selected_orig", [](MainFrame& f, TNotifyUI&) { f.SelectSubPage(u"selected_pannel", 1); }},
      {u"btn_selected_local",
       [](MainFrame& f, TNotifyUI&) {
         f.SelectSubPage(u"selected_pannel", 2);
         auto* list = As<CListUI>(f.FindControl(u"selected_locallist"), u"List");
         // An empty local list is filled from the last search, but only once that search has
         // completed.
         if (list && list->GetCount() == 0 && GetJobServices()->SearchCompleted()) f.ShowAutoSearchResults();
       }},
      {u"btn_util_tools_large", [](MainFrame& f, TNotifyUI&) { f.OpenConfiguredLink(kLinkSoftware); }},
      {u"btn_util_tools_small", [](MainFrame& f, TNotifyUI&) { f.OpenConfiguredLink(kLinkSoftware); }},
      {u"btn_website", [](MainFrame& f, TNotifyUI&) { f.OpenConfiguredLink(kLinkWebsite); }},
      {u"btn_imgroup", [](MainFrame& f, TNotifyUI&) { f.OpenConfiguredLink(kLinkIMGroup); }},
      {u"btn_video", [](MainFrame& f, TNotifyUI&) { f.OpenConfiguredLink(kLinkVideo); }},
      {u"btn_make_udisk_only", [](MainFrame& f, TNotifyUI&) { f.OnMakeUsbOnly(); }},
      {u"btn_make_udisk_with_system", [](MainFrame& f, TNotifyUI&) { f.OnMakeUsbWithSystem(); }},
      {u"btn_make_vezer", [](MainFrame& f, TNotifyUI&) { f.OnInstallLocalPE(); }},
      {u"btn_uninstall", [](MainFrame& f, TNotifyUI&) { f.OnUninstall(); }},
      {u"el_install_system", [](MainFrame& f, TNotifyUI& msg) { f.OnInstallSystemItem(msg.pSender); }},
      {u"btn_sys_install", [](MainFrame& f, TNotifyUI&) { f.OnSysInstall(); }},
      {u"btn_sys_backup", [](MainFrame& f, TNotifyUI&) { f.OnSysBackup(); }},
      {u"btn_sys_recovery", [](MainFrame& f, TNotifyUI&) { f.OnSysRecovery(); }},
      {u"btn_search", [](MainFrame& f, TNotifyUI&) { f.OnSearch(false); }},
      {u"btn_auto_search", [](MainFrame& f, TNotifyUI&) { f.OnSearch(true); }},
      {u"btn_select_package", [](MainFrame& f, TNotifyUI& msg) { f.OnPickFile(msg.pSender); }},
      {u"btn_dest_select", [](MainFrame& f, TNotifyUI& msg) { f.OnPickFile(msg.pSender); }},
      {u"btn_manual_add", [](MainFrame& f, TNotifyUI& msg) { f.OnPickFile(msg.pSender); }},
      {u"btn_update", [](MainFrame& f, TNotifyUI&) { f.OnUpdate(); }},
      {u"btn_reboot",
       [](MainFrame& f, TNotifyUI&) {
         // The reboot is requested first, then the window is asked to close.
         platform::RequestReboot();
         f.Close();
       }},
  };
  for (const Route& route : kClicks) {
    if (NameIs(msg.pSender, route.name)) return route.click(*this, msg);
  }
}
