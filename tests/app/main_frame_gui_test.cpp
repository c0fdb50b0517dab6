// The main window in this process on SDL's offscreen display, over a device tree fixture with a
// system disk and a USB stick: the device combos, the one-second debounce of device notices (also
// while a job holds the operation counter), the backup type's extension, the notice's timer, and the
// two custom controls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/custom_controls.h"
#include "app/dialogs.h"
#include "app/file_picker.h"
#include "app/global_config.h"
#include "app/job_services.h"
#include "app/language_table.h"
#include "app/main_frame.h"
#include "app/main_menu.h"
#include "app/self_update.h"
#include "app/window_messages.h"
#include "base/text_ids.h"
#include "base/wide_string.h"
#include "disk/device_entry.h"
#include "disk/disk_model.h"
#include "disk/operation_counter.h"
#include "platform/desktop_actions.h"
#include "platform/embedded_blob.h"
#include "platform/files.h"
#include "platform/settings_store.h"
#include "support/settings_sandbox.h"
#include "support/sysfs_fixture.h"
#include "support/test_support.h"
#include "ui/ui_kit.h"
#include "ui/zip_skin_source.h"

using namespace ui;

namespace {

std::u16string ProgramPath(const std::string& host) {
  std::u16string p = u"C:" + std::u16string(WideString::FromUtf8(host.c_str()).GetText());
  for (char16_t& c : p) {
    if (c == u'/') c = u'\\';
  }
  return p;
}

template <class T>
T* As(CControlUI* c, const char16_t* kind) {
  return c ? static_cast<T*>(c->GetInterface(kind)) : nullptr;
}

// Runs the UI thread's messages for `ms` milliseconds.
void PumpFor(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    PumpPendingMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs the UI thread's messages until `done` says so or ten seconds have passed; tells whether it
// did. A loaded machine may need many rounds for what an idle one does in one.
template <typename Done>
bool PumpUntil(Done done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    PumpPendingMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The image search as the window sees it: a worker that finds three images a moment after a start
// and reports to the completion on its own thread. With `stuck`, a search ignores being stopped.
class FakeJobServices final : public JobServices {
 public:
  ~FakeJobServices() override { Join(); }
  bool LocalPEInstalled() override { return false; }
  bool LocalPEBcdMode() override { return false; }
  bool RemoveBCDEntry() override { return removes; }
  bool RestoreBootIni() override { return removes; }
  void ClearLocalPEInstalled() override { ++cleared; }
  bool RemoveLoaderFiles() override {
    ++loaderRemovals;
    return filesGo;
  }
  bool removes = false, filesGo = true;
  int cleared = 0, loaderRemovals = 0;
  bool StartLocalPEInstall(const char16_t*, int, const char16_t*, Progress*) override { return false; }
  bool StartBackupTask(const char16_t*, const BackupParams&, Environment*, Progress*) override { return false; }
  bool StartRestoreTask(const char16_t*, const RestoreParams&, Environment*, Progress*) override { return false; }
  bool Backup(const BackupParams&, Progress*) override { return false; }
  bool Restore(const RestoreParams&, Progress*) override { return false; }
  bool FixBootAsync(Partition*, std::function<void(bool)>) override { return false; }
  bool IsWindowsInstallation(Partition*) override { return false; }
  void SetSearchCompletion(ImageFileSearchComplete* completion) override { completion_ = completion; }
  void SetSearchDepthLimit(int depth) override { depth_ = depth; }
  bool StartSearch(intptr_t value) override {
    if (running_) return false;
    Join();
    running_ = true;
    completed_ = false;
    ImageFileSearchComplete* completion = completion_;
    worker_ = std::thread([this, value, completion] {
      for (int i = 0; i < (stuck ? 60 : 5) && (stuck || !stop_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      completed_ = true;
      running_ = false;
      if (completion) completion->OnSearchComplete(value);
    });
    return true;
  }
  bool SearchCompleted() override { return completed_; }
  void ForEachFoundImage(const char16_t* const* suffixes,
                         const std::function<void(const char16_t*)>& callback) override {
    for (const char16_t* path : {u"D:\\系统\\OSBAK.GHO", u"E:\\sources\\install.wim", u"E:\\Win10.ESD"}) {
      std::u16string p = path;
      for (const char16_t* const* s = suffixes; s && *s; ++s) {
        std::u16string suffix = *s;
        if (p.size() > suffix.size() &&
            WideCompareNoCase(p.substr(p.size() - suffix.size()).c_str(), suffix.c_str()) == 0) {
          callback(path);
          break;
        }
      }
    }
  }
  bool StopSearch(unsigned boundMs) override {
    stopBound = boundMs;
    stop_ = true;
    if (stuck) return !running_;
    Join();
    return true;
  }
  void Join() {
    if (worker_.joinable()) worker_.join();
  }

  bool stuck = false;
  unsigned stopBound = 0;
  int depth_ = 0;

 private:
  std::atomic<ImageFileSearchComplete*> completion_{nullptr};
  std::atomic<bool> running_{false};
  std::atomic<bool> completed_{true};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

class MainFrameOffscreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Settings once for the process: no update check, downloads below a test folder.
    sandbox_ = new testsupport::SettingsSandbox;
    data_ = new testsupport::TempDir;
    platform::SettingsStore::WriteDword(u"Software\\YRV", u"AutoUpdate", 0);
    platform::SettingsStore::WriteString(u"Software\\YRV", u"AppDataDir", ProgramPath(data_->path()));
    GlobalConfig::Instance().Load();
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
    delete sandbox_;
    sandbox_ = nullptr;
  }

  void SetUp() override {
    if (!testsupport::HaveTool("mkfs.fat") || !testsupport::HaveTool("mkntfs"))
      GTEST_SKIP() << "mkfs.fat or mkntfs missing";
    fixture_ = std::make_unique<testsupport::SysfsFixture>(dir_);
    ASSERT_TRUE(
        fixture_->Add({"sda", 256ull << 30, false, "ATA", "Samsung SSD", "1.00", std::nullopt, "SYSTEM", true, true}));
    ASSERT_TRUE(fixture_->Add({"sdb", 8000000000ull, true, "SanDisk", "Cruzer Blade", "1.00",
                               testsupport::FixtureUsb{0x0781, 0x5567}, "澜岳装机", true, false, true}));
    fixture_->Install();
    DiskList::Rebuild();
    ShutdownKit();
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    platform::EmbeddedBlob skin = platform::FindEmbeddedBlob("SKIN");
    ASSERT_TRUE(skin.data && SetSkinZip(skin.data, skin.size));
    // Only the test's own notices count: other tests attach and detach real devices meanwhile.
    MainFrame::listenToSystemDevices = false;
    SetJobServices(&jobs_);
    frame_ = new MainFrame;
    ASSERT_NE(frame_->Create(0, u"main", WS_VISIBLE, 0), 0u);
    PumpFor(50);
  }

  void TearDown() override {
    if (frame_ && IsWindow(frame_->GetHWND())) frame_->DestroyWindow();
    frame_ = nullptr;
    ShutdownKit();
    unsetenv("SDL_VIDEODRIVER");
    NotificationWnd::closeAfterMs = 15000;
    MainFrame::listenToSystemDevices = true;
    jobs_.Join();
    SetJobServices(nullptr);
  }

  CComboUI* Combo(const char16_t* name) { return As<CComboUI>(frame_->FindControl(name), u"Combo"); }
  void Click(const char16_t* name) {
    CControlUI* c = frame_->FindControl(name);
    ASSERT_NE(c, nullptr) << "no control";
    frame_->PaintManager().SendNotify(c, u"click");
  }

  static testsupport::SettingsSandbox* sandbox_;
  static testsupport::TempDir* data_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::SysfsFixture> fixture_;
  FakeJobServices jobs_;
  MainFrame* frame_ = nullptr;
};

testsupport::SettingsSandbox* MainFrameOffscreen::sandbox_ = nullptr;
testsupport::TempDir* MainFrameOffscreen::data_ = nullptr;

TEST_F(MainFrameOffscreen, DeviceCombosFillAndABurstOfNoticesRefreshesOnce) {
  CComboUI* devices = Combo(u"combo_select_device");
  ASSERT_NE(devices, nullptr);
  ASSERT_EQ(devices->GetCount(), 1);
  EXPECT_EQ(devices->GetCurSel(), 0);
  EXPECT_NE(devices->GetText().find(u"澜岳装机"), std::u16string::npos);
  for (const char16_t* name : {u"combo_dest_drive", u"combo_src_drive", u"combo_install_drive"}) {
    ASSERT_GE(Combo(name)->GetCount(), 1);
    EXPECT_EQ(Combo(name)->GetItemAt(0)->GetText(), u"C:");
  }

  // Three notices within a second: one refresh, a second after the first notice.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    PostMessage(frame_->GetHWND(), WM_MEDIA_CHANGED);
    PumpFor(300);
  }
  EXPECT_EQ(frame_->DeviceRefreshCount(), 0);
  while (frame_->DeviceRefreshCount() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
    PumpFor(20);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(frame_->DeviceRefreshCount(), 1);
  EXPECT_GE(took, std::chrono::milliseconds(950));
  PumpFor(1500);
  EXPECT_EQ(frame_->DeviceRefreshCount(), 1);
  // The refilled combo shows the stick again, from the rebuilt list.
  ASSERT_EQ(Combo(u"combo_select_device")->GetCount(), 1);
  EXPECT_NE(Combo(u"combo_select_device")->GetText().find(u"SanDisk"), std::u16string::npos);
}

TEST_F(MainFrameOffscreen, ARefreshDueDuringAJobWaitsForItsEnd) {
  OperationCounter::Instance();
  OperationCounter::Acquire();
  PostMessage(frame_->GetHWND(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL);
  PostMessage(frame_->GetHWND(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE);
  PumpFor(1500);
  EXPECT_EQ(frame_->DeviceRefreshCount(), 0) << "the list was rebuilt under a running job";
  // The job ends on a worker; the refresh comes once, on the UI thread.
  std::thread([] { OperationCounter::Release(); }).join();
  PumpFor(200);
  EXPECT_EQ(frame_->DeviceRefreshCount(), 1);
  PumpFor(1200);
  EXPECT_EQ(frame_->DeviceRefreshCount(), 1);
}

// Each click goes by the sender's name to its own page, panel or option box, and no other.
TEST_F(MainFrameOffscreen, ClicksByNameChoosePagesPanelsAndOptions) {
  struct PageCase {
    const char16_t* name;
    int from;
    int to;
  } pages[] = {
      {u"btn_reinstall_large", kPageMain, kPageReinstall},
      {u"btn_reinstall_small", kPageOperation, kPageReinstall},
      {u"btn_udisk_boot_large", kPageMain, kPageUdisk},
      {u"btn_udisk_boot_small", kPageReinstall, kPageUdisk},
      {u"btn_backup_recovery_large", kPageMain, kPageOperation},
      {u"btn_backup_recovery_small", kPageUdisk, kPageOperation},
      {u"btn_make_udisk", kPageUdisk, kPageUdiskSelected},
      {u"btn_back", kPageOperation, kPageMain},
      {u"btn_cancel", kPageError, kPageMain},
  };
  for (const PageCase& c : pages) {
    SCOPED_TRACE(WideString(c.name).ToUtf8());
    ASSERT_TRUE(frame_->ShowPage(c.from));
    Click(c.name);
    EXPECT_EQ(frame_->CurrentPage(), c.to);
  }

  struct PanelCase {
    const char16_t* name;
    const char16_t* panel;
    int index;
  } panels[] = {
      {u"btn_clean", u"install_pannel", 0},           {u"btn_orig", u"install_pannel", 1},
      {u"btn_opt_udisk_mode", u"udisk_pannel", 0},    {u"btn_opt_local_mode", u"udisk_pannel", 1},
      {u"btn_opt_recovery", u"operation_pannel", 0},  {u"btn_opt_backup", u"operation_pannel", 1},
      {u"btn_selected_clean", u"selected_pannel", 0}, {u"btn_selected_orig", u"selected_pannel", 1},
      {u"btn_selected_local", u"selected_pannel", 2},
  };
  for (const PanelCase& c : panels) {
    SCOPED_TRACE(WideString(c.name).ToUtf8());
    auto* tabs = As<CTabLayoutUI>(frame_->FindControl(c.panel), u"TabLayout");
    ASSERT_NE(tabs, nullptr);
    ASSERT_TRUE(tabs->SelectItem(c.index == 1 ? 0 : 1));
    Click(c.name);
    EXPECT_EQ(tabs->GetCurSel(), c.index);
  }

  // A toggle shows its own box and says so on the button; a second click hides it again.
  struct OptionsCase {
    const char16_t* name;
    const char16_t* box;
  } options[] = {{u"btn_more", u"udisk_options"},
                 {u"btn_more_ro", u"recovery_options"},
                 {u"btn_more_rs", u"install_options"},
                 {u"btn_more_bo", u"backup_options"}};
  auto shown = [&] {
    std::vector<bool> v;
    for (const OptionsCase& o : options) v.push_back(frame_->FindControl(o.box)->IsVisible());
    return v;
  };
  for (const OptionsCase& c : options) {
    SCOPED_TRACE(WideString(c.name).ToUtf8());
    CControlUI* button = frame_->FindControl(c.name);
    ASSERT_NE(button, nullptr);
    ASSERT_NE(frame_->FindControl(c.box), nullptr);
    const std::vector<bool> before = shown();
    const std::u16string hiddenText = button->GetText();
    Click(c.name);
    std::vector<bool> after = shown();
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i] != (options[i].name == c.name)) << i;
    EXPECT_NE(button->GetText(), hiddenText);
    Click(c.name);
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(button->GetText(), hiddenText);
  }
}

TEST_F(MainFrameOffscreen, BackupTypeSetsTheDestinationsExtension) {
  CControlUI* dest = frame_->FindControl(u"edit_dest_filename");
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ(dest->GetText(), ProgramPath(data_->path()) + u"\\OSBAK.GHO");
  struct Case {
    const char16_t* before;
    int typeIndex;  // 0 GHO, 1 WIM, 2 ESD
    const char16_t* after;
  } cases[] = {
      {u"D:\\备份\\OSBAK.GHO", 1, u"D:\\备份\\OSBAK.WIM"},
      {u"D:\\OSBAK.WIM", 2, u"D:\\OSBAK.ESD"},
      {u"D:\\a.esd", 0, u"D:\\a.GHO"},
      {u"D:\\a.GHO", 0, u"D:\\a.GHO"},
      {u"D:\\noextension", 1, u"D:\\noextension"},
      {u".gho", 1, u".gho"},
  };
  CComboUI* type = Combo(u"combo_backup_type");
  for (const Case& c : cases) {
    dest->SetText(c.before);
    type->SelectItem(c.typeIndex == 0 ? 1 : 0, false, false);  // start from another type
    type->SelectItem(c.typeIndex);
    EXPECT_EQ(dest->GetText(), c.after) << WideString(c.before).ToUtf8();
  }
}

TEST_F(MainFrameOffscreen, NoticeClosesByItsButtonOrAfterItsTimeAtTheBottomRight) {
  // The notice of the window made for the test closes at once by its button.
  auto notice = [] { return CPaintManagerUI::FindManagerByName(u"NotificationWnd"); };
  ASSERT_TRUE(PumpUntil([&] { return notice() != nullptr; })) << "no notice after the first frame";
  CPaintManagerUI* first = notice();
  first->SendNotify(first->FindControl(u"btn_close"), u"click");
  PumpFor(50);
  ASSERT_EQ(CPaintManagerUI::FindManagerByName(u"NotificationWnd"), nullptr);
  frame_->DestroyWindow();
  ShutdownKit();  // the closed window ended the kit's loop; a new one starts afresh
  // A new window's notice with a shorter time closes by itself.
  NotificationWnd::closeAfterMs = 400;
  frame_ = new MainFrame;
  ASSERT_NE(frame_->Create(0, u"main", WS_VISIBLE, 0), 0u);
  ASSERT_TRUE(PumpUntil([&] { return notice() != nullptr; })) << "no notice after the first frame";
  Rect r = notice()->GetWindow()->GetWindowRect();
  Rect work = GetWorkArea();
  EXPECT_EQ(r.right, work.right - 2);
  EXPECT_EQ(r.bottom, work.bottom - 1);
  // Nobody clicks: its own time closes it.
  EXPECT_TRUE(PumpUntil([&] { return notice() == nullptr; })) << "the notice stayed";
}

TEST_F(MainFrameOffscreen, PasswordFieldMasksAndAlwaysShowsItsHint) {
  auto* password = As<CPasswordEditUI>(frame_->FindControl(u"edit_password"), u"PasswordEditUI");
  ASSERT_NE(password, nullptr);
  EXPECT_TRUE(password->IsPasswordMode());
  EXPECT_EQ(frame_->ShowPage(kPageOperation), true);
  Click(u"btn_opt_backup");
  Click(u"btn_more_bo");
  password->SetText(u"密码secret");
  frame_->PaintManager().Paint();
  const Rect& pos = password->GetPos();
  // The grey lock picture is drawn at 5,4 to 24,20 inside the white field, beside the masked text.
  auto greyPixels = [&](int left, int top, int right, int bottom) {
    int n = 0;
    for (int y = pos.top + top; y < pos.top + bottom; ++y) {
      for (int x = pos.left + left; x < pos.left + right; ++x) {
        Color c = frame_->PaintManager().GetBackBufferPixel(x, y);
        if (((c >> 16) & 0xFF) < 0xC0 && ((c >> 8) & 0xFF) < 0xC8) ++n;
      }
    }
    return n;
  };
  EXPECT_GT(greyPixels(5, 4, 24, 20), 40);
  EXPECT_EQ(greyPixels(2, 2, 5, 28), 0);
}

TEST_F(MainFrameOffscreen, ImageListAddsExistingFilesOnly) {
  auto* list = As<CImageFileListUI>(frame_->FindControl(u"selected_locallist"), u"ImageFileListUI");
  ASSERT_NE(list, nullptr);
  testsupport::TempDir files;
  const std::string image = files / "系统备份.GHO";
  testsupport::WriteFileBytes(image, std::string(1536 * 1024, 'x'));
  // The rows are there at once, in call order; the folder's and the missing file's go once the
  // volume has answered.
  EXPECT_TRUE(list->AddFile(ProgramPath(files.path()).c_str()));
  EXPECT_TRUE(list->AddFile(ProgramPath(files / "missing.wim").c_str()));
  EXPECT_TRUE(list->AddFile(ProgramPath(image).c_str()));
  EXPECT_TRUE(list->AddFile(ProgramPath(image).c_str()));
  EXPECT_EQ(list->GetCount(), 4);
  CPaintManagerUI& pm = frame_->PaintManager();
  ASSERT_TRUE(PumpUntil([&] {
    return list->GetCount() == 2 && !pm.FindSubControlByName(list->GetItemAt(1), u"el_size")->GetText().empty();
  }));
  CControlUI* row = list->GetItemAt(1);
  EXPECT_EQ(pm.FindSubControlByName(list->GetItemAt(0), u"el_name")->GetText(), ProgramPath(image));
  EXPECT_EQ(pm.FindSubControlByName(row, u"el_name")->GetText(), ProgramPath(image));
  EXPECT_TRUE(pm.FindSubControlByName(row, u"el_name")->IsEnabled());
  platform::PathInfo info;
  ASSERT_TRUE(platform::GetPathInfo(ProgramPath(image).c_str(), &info));
  EXPECT_EQ(pm.FindSubControlByName(row, u"el_timestamp")->GetText(), FormatFileTimeUtc(info.creationTime));
}

}  // namespace

namespace {

TEST_F(MainFrameOffscreen, StartUpSearchFillsTheImageListsByType) {
  EXPECT_EQ(jobs_.depth_, 2);
  CComboUI* images = Combo(u"combo_package");
  ASSERT_NE(images, nullptr);
  for (int i = 0; i < 200 && images->GetCount() < 3; ++i) PumpFor(10);
  ASSERT_EQ(images->GetCount(), 3);
  EXPECT_EQ(images->GetText(), u"D:\\系统\\OSBAK.GHO");
  // Only WIM images once the type says so, with the count in the notice.
  Combo(u"combo_fileext_mask")->SelectItem(2);
  frame_->ShowSearchResults(1);
  ASSERT_EQ(images->GetCount(), 1);
  EXPECT_EQ(images->GetText(), u"E:\\sources\\install.wim");
  EXPECT_EQ(frame_->FindControl(u"notify_msg")->GetText(), u"已搜索到1个系统文件,请在列表里选择.");
  // The USB page's local list takes ESD images as rows (the paths do not exist here: no rows).
  Combo(u"combo_selected_fileext_mask")->SelectItem(3);
  frame_->ShowAutoSearchResults();
  auto* list = As<CListUI>(frame_->FindControl(u"selected_locallist"), u"List");
  EXPECT_TRUE(PumpUntil([&] { return list->GetCount() == 0; }));
}

TEST_F(MainFrameOffscreen, ASearchEndingAsTheWindowClosesDoesNotHoldTheClose) {
  PumpFor(200);  // the start-up search is over
  ASSERT_TRUE(jobs_.StartSearch(1));
  // The search ends and tells the window while the UI thread is busy; then the window closes and
  // waits for the search, which must not be waiting for the UI thread in turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  WindowId id = frame_->GetHWND();
  frame_->DestroyWindow();
  frame_ = nullptr;
  EXPECT_FALSE(IsWindow(id));
}

TEST_F(MainFrameOffscreen, ClosingWaitsForASearchOnlySoLongAndItsLateEndReachesNothing) {
  PumpFor(200);  // the start-up search is over
  jobs_.stuck = true;
  ASSERT_TRUE(jobs_.StartSearch(1));
  WindowId id = frame_->GetHWND();
  frame_->DestroyWindow();
  frame_ = nullptr;
  EXPECT_FALSE(IsWindow(id));
  EXPECT_EQ(jobs_.stopBound, MainFrame::kSearchStopBoundMs);
  // The search ends after the window is gone: its completion finds no window to tell.
  jobs_.Join();
  PumpFor(50);
}

}  // namespace

namespace {

// The file picker reads folders on a worker: its first folder is shown once that answered.
void WaitForPickerFolder(CPaintManagerUI* dialog) {
  CControlUI* folder = dialog->FindControl(u"edit_folder");
  if (folder) {
    EXPECT_TRUE(PumpUntil([&] { return !folder->GetText().empty(); })) << "the picker shows no folder";
  }
}

// Does what makes the picker ask about a path (a click, Enter, a double click), then runs the
// messages until it answered: it closed, or shows another folder or another message (not the one a
// loaded machine may show meanwhile, that the folder has not answered yet).
void AndPickerAnswers(CPaintManagerUI* dialog, const std::function<void()>& action) {
  const WindowId window = dialog->GetWindowId();
  CControlUI* folder = dialog->FindControl(u"edit_folder");
  CControlUI* message = dialog->FindControl(u"picker_message");
  const std::u16string folderBefore = folder->GetText(), messageBefore = message->GetText();
  action();
  EXPECT_TRUE(PumpUntil([&] {
    if (!IsWindow(window)) return true;
    const std::u16string said = message->GetText();
    return folder->GetText() != folderBefore || (said != messageBefore && said.rfind(u"文件夹没有响应", 0) != 0);
  })) << "the picker did not answer";
}

// Runs `steps` inside the next modal loop, on the dialog whose paint manager is "DuiDialog".
void WhenDialogOpens(std::function<void(CPaintManagerUI* dialog)> steps) {
  PostToUiThread([steps] {
    CPaintManagerUI* dialog = CPaintManagerUI::FindManagerByName(u"DuiDialog");
    ASSERT_NE(dialog, nullptr) << "no dialog is open";
    WindowId window = dialog->GetWindowId();
    dialog->UpdateLayout();  // "windowinit": the dialog fills itself
    WaitForPickerFolder(dialog);
    steps(dialog);
    // Whatever the steps did, the modal loop ends (a dialog closed by them is gone already).
    PostMessage(window, WM_CLOSE, 0);
  });
}

void ClickIn(CPaintManagerUI* dialog, const char16_t* name) {
  CControlUI* c = dialog->FindControl(name);
  ASSERT_NE(c, nullptr);
  dialog->SendNotify(c, u"click");
}

std::vector<std::u16string> ListTexts(CPaintManagerUI* dialog) {
  std::vector<std::u16string> texts;
  auto* list = As<CListUI>(dialog->FindControl(u"list_entries"), u"List");
  for (int i = 0; list && i < list->GetCount(); ++i) texts.push_back(list->GetItemAt(i)->GetText());
  return texts;
}

CControlUI* ListItem(CPaintManagerUI* dialog, const std::u16string& text) {
  auto* list = As<CListUI>(dialog->FindControl(u"list_entries"), u"List");
  for (int i = 0; list && i < list->GetCount(); ++i) {
    if (list->GetItemAt(i)->GetText() == text) return list->GetItemAt(i);
  }
  return nullptr;
}

TEST_F(MainFrameOffscreen, FilePickerListsFoldersAndMatchingFilesAndReturnsTheChoice) {
  testsupport::TempDir files;
  std::filesystem::create_directories(files / "镜像");
  testsupport::WriteFileBytes(files / "OSBAK.GHO", "g");
  testsupport::WriteFileBytes(files / "readme.txt", "t");
  testsupport::WriteFileBytes(files / "镜像/install.wim", "w");
  const std::vector<PickerFilter> filters = {{u"Files(*.GHO;*.WIM;*.ESD;*.SWM)", u"*.gho;*.wim;*.esd;*.swm"},
                                             {u"All File(*.*)", u"*.*"}};
  // Open: folders first, then the files the filter takes; a double click on a file chooses it.
  std::vector<std::u16string> listed;
  WhenDialogOpens([&](CPaintManagerUI* d) {
    listed = ListTexts(d);
    if (CControlUI* item = ListItem(d, u"OSBAK.GHO"))
      AndPickerAnswers(d, [&] { d->SendNotify(item, u"itemactivate"); });
  });
  std::u16string path = ProgramPath(files.path());
  ASSERT_TRUE(PickOpenFile(frame_->GetHWND(), filters, 1, &path));
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"镜像\\", u"OSBAK.GHO"}));
  EXPECT_EQ(path, ProgramPath(files / "OSBAK.GHO"));

  // Save: into a folder entered by a double click, under a typed name.
  WhenDialogOpens([&](CPaintManagerUI* d) {
    if (CControlUI* folder = ListItem(d, u"镜像\\"))
      AndPickerAnswers(d, [&] { d->SendNotify(folder, u"itemactivate"); });
    listed = ListTexts(d);
    d->FindControl(u"edit_name")->SetText(u"新备份.wim");
    AndPickerAnswers(d, [&] { ClickIn(d, u"btn_ok"); });
  });
  path = ProgramPath(files.path());
  ASSERT_TRUE(PickSaveFile(frame_->GetHWND(), filters, 1, &path));
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"install.wim"}));
  EXPECT_EQ(path, ProgramPath(files / "镜像/新备份.wim"));

  // Open refuses a name that does not exist; cancel returns nothing.
  WhenDialogOpens([&](CPaintManagerUI* d) {
    d->FindControl(u"edit_name")->SetText(u"missing.gho");
    AndPickerAnswers(d, [&] { ClickIn(d, u"btn_ok"); });
    ClickIn(d, u"btn_cancel");
  });
  path = ProgramPath(files.path());
  EXPECT_FALSE(PickOpenFile(frame_->GetHWND(), filters, 1, &path));

  // A typed path: a full one from another folder is taken; what cannot be taken is said.
  testsupport::TempDir elsewhere;
  testsupport::WriteFileBytes(elsewhere / "Win10.wim", "w");
  const std::u16string other = ProgramPath(elsewhere.path());
  struct Typed {
    bool save;
    std::u16string typed;
    std::u16string chosen;   // empty: refused
    std::u16string message;  // the start of what the dialog says
  } typed[] = {
      {false, other + u"\\Win10.wim", other + u"\\Win10.wim", u""},
      {false, u"c" + other.substr(1) + u"/Win10.wim", other + u"\\Win10.wim", u""},
      {true, other + u"\\新备份.gho", other + u"\\新备份.gho", u""},
      {true, u"镜像\\a.gho", ProgramPath(files / "镜像/a.gho"), u""},
      {false, other + u"\\missing.wim", u"", u"找不到文件: " + other + u"\\missing.wim"},
      {true, other + u"\\gone\\a.gho", u"", u"找不到文件夹: " + other + u"\\gone"},
      {true, u"a?.gho", u"", u"文件名不能包含下列字符"},
      {true, u"\\\\server\\share\\a.gho", u"", u"请输入文件名, 或以盘符开头的完整路径"},
      {true, u"", u"", u"请输入文件名"},
  };
  for (const Typed& t : typed) {
    SCOPED_TRACE(ToUtf8(t.typed));
    std::u16string said;
    WhenDialogOpens([&](CPaintManagerUI* d) {
      d->FindControl(u"edit_name")->SetText(t.typed);
      AndPickerAnswers(d, [&] { ClickIn(d, u"btn_ok"); });
      if (t.chosen.empty()) {
        if (CControlUI* message = d->FindControl(u"picker_message")) said = message->GetText();
        ClickIn(d, u"btn_cancel");
      }
    });
    path = ProgramPath(files.path());
    bool chosen = t.save ? PickSaveFile(frame_->GetHWND(), filters, 1, &path)
                         : PickOpenFile(frame_->GetHWND(), filters, 1, &path);
    EXPECT_EQ(chosen, !t.chosen.empty());
    if (chosen) {
      EXPECT_EQ(path, t.chosen);
    } else {
      EXPECT_EQ(said.substr(0, t.message.size()), t.message) << ToUtf8(said);
    }
  }

  // Folder: the folder shown when OK is pressed.
  WhenDialogOpens([&](CPaintManagerUI* d) {
    listed = ListTexts(d);
    ClickIn(d, u"btn_ok");
  });
  path = ProgramPath(files.path());
  ASSERT_TRUE(PickFolder(frame_->GetHWND(), &path));
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"镜像\\"}));
  EXPECT_EQ(path, ProgramPath(files.path()));
}

TEST_F(MainFrameOffscreen, DataFolderDialogStoresOnlyAnExistingFolder) {
  testsupport::TempDir target;
  testsupport::WriteFileBytes(target / "a.txt", "x");
  bool keptForAFile = false;
  WideString before = GlobalConfig::Instance().GetAppDataDir();
  // The menu's message opens the dialog; the steps run inside its modal loop.
  PostMessage(frame_->GetHWND(), WM_SHOW_APPDATA_SETTING);
  WhenDialogOpens([&](CPaintManagerUI* d) {
    EXPECT_EQ(d->FindControl(u"edit_appdata")->GetText(), std::u16string(GlobalConfig::Instance().GetAppDataDir()));
    d->FindControl(u"edit_appdata")->SetText(ProgramPath(target / "a.txt"));
    ClickIn(d, u"btn_ok");
    // The folder is looked at on a thread of its own: its answer comes back meanwhile.
    PumpFor(500);
    keptForAFile = GlobalConfig::Instance().GetAppDataDir() == before && IsWindow(d->GetWindowId());
    d->FindControl(u"edit_appdata")->SetText(ProgramPath(target.path()));
    const WindowId window = d->GetWindowId();
    ClickIn(d, u"btn_ok");
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(window); })) << "the dialog stays open for a folder";
  });
  PumpFor(300);
  EXPECT_TRUE(keptForAFile) << "a file was taken as the data folder";
  EXPECT_EQ(std::u16string(GlobalConfig::Instance().GetAppDataDir()), ProgramPath(target.path()));
  std::u16string stored;
  EXPECT_TRUE(platform::SettingsStore::ReadString(u"Software\\YRV", u"AppDataDir", &stored));
  EXPECT_EQ(stored, ProgramPath(target.path()));
  GlobalConfig::Instance().SetAppDataDir(before);
}

// Keeps what a window shows as a test artefact in build/tests/app/screens/.
void SaveScreen(CPaintManagerUI* pm, const std::string& name) {
  std::filesystem::create_directories(ZZ_BINARY_DIR "/tests/app/screens");
  pm->Paint();
  EXPECT_TRUE(pm->SaveBackBufferPng(ZZ_BINARY_DIR "/tests/app/screens/" + name + ".png"));
}

// Runs `steps` on the next skin message box when it opens, inside its modal loop.
void WhenBoxOpens(std::function<void(CPaintManagerUI* box)> steps) {
  PostToUiThread([steps] {
    CPaintManagerUI* box = CPaintManagerUI::FindManagerByName(u"DuiMessageBox");
    ASSERT_NE(box, nullptr) << "no message box is open";
    steps(box);
  });
}

// A link that nothing on the machine opens is given to the user in a box, with its address; one
// that opens brings no box.
TEST_F(MainFrameOffscreen, ALinkThatCannotBeOpenedIsShownWithItsAddress) {
  bool opens = false;
  std::string asked;
  platform::SetOpenLinkHandler([&](const std::string& url) {
    asked = url;
    return opens;
  });
  struct Case {
    const char16_t* button;
    std::u16string address;
  } cases[] = {{u"btn_website", u"http://www.example.com/"},
               {u"btn_util_tools_small", u"http://soft.example.com/"},
               {u"btn_imgroup", u"http://im.example.net/group/join?id=10001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.address));
    std::u16string said;
    WhenBoxOpens([&](CPaintManagerUI* box) {
      said = box->FindControl(u"msgbox_text")->GetText();
      SaveScreen(box, "message_box_link");
      box->SendNotify(box->FindControl(u"btn_ok"), u"click");
    });
    Click(c.button);
    EXPECT_EQ(FromUtf8(asked), c.address);
    EXPECT_NE(said.find(c.address), std::u16string::npos) << "no box with the address: " << ToUtf8(said);
    EXPECT_EQ(GetClipboardText(), c.address);
    PumpFor(20);
  }
  // The menu's "关于" is opened by the window after the menu closed, and told the same way.
  std::u16string said;
  auto* menu = new MainMenu;
  menu->ShowAt(frame_->GetHWND(), {10, 10});
  ASSERT_TRUE(IsWindow(menu->GetHWND()));
  menu->ShowWindow(true);
  menu->PaintManager().SendNotify(menu->PaintManager().FindControl(u"menu_about"), u"click");
  WhenBoxOpens([&](CPaintManagerUI* box) {
    said = box->FindControl(u"msgbox_text")->GetText();
    box->SendNotify(box->FindControl(u"btn_ok"), u"click");
  });
  PumpFor(200);
  EXPECT_NE(said.find(u"http://www.example.com/about/"), std::u16string::npos) << ToUtf8(said);

  opens = true;
  bool boxed = false;
  PostToUiThread([&] { boxed = CPaintManagerUI::FindManagerByName(u"DuiMessageBox") != nullptr; });
  Click(u"btn_video");
  PumpFor(50);
  EXPECT_FALSE(boxed);
  EXPECT_EQ(asked, "http://www.example.com/help/");
  platform::SetOpenLinkHandler(nullptr);
}

// A removal whose entry stays leaves the entry installed and its loader files in place, and says
// so in a box with its cause; one whose files cannot all be put back or taken away stays installed
// (to be run again) and says so too; one that does both says nothing.
TEST_F(MainFrameOffscreen, UninstallTakesTheLoaderOnlyWhenTheEntryWent) {
  struct Case {
    bool entryGoes, filesGo;
    int loaderRemovals;
    bool removed;
  } cases[] = {{false, true, 0, false}, {true, false, 1, false}, {true, true, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "entry goes " << c.entryGoes << ", files go " << c.filesGo);
    jobs_.removes = c.entryGoes;
    jobs_.filesGo = c.filesGo;
    jobs_.cleared = jobs_.loaderRemovals = 0;
    std::u16string said;
    bool boxed = false;
    if (c.removed) {
      PostToUiThread([&] { boxed = CPaintManagerUI::FindManagerByName(u"DuiMessageBox") != nullptr; });
    } else {
      WhenBoxOpens([&](CPaintManagerUI* box) {
        said = box->FindControl(u"msgbox_text")->GetText();
        if (!c.entryGoes) SaveScreen(box, "message_box_uninstall_failed");
        box->SendNotify(box->FindControl(u"btn_ok"), u"click");
      });
    }
    frame_->OnUninstall();
    if (c.removed) {
      PumpFor(50);
      EXPECT_FALSE(boxed);
      EXPECT_EQ(said, u"");
    } else {
      EXPECT_EQ(said, GetLocalizedText(kTextLocalPeRemovalFailed));
      EXPECT_NE(said.find(u"启动设置无法修改"), std::u16string::npos) << ToUtf8(said);
    }
    EXPECT_EQ(jobs_.cleared, c.removed ? 1 : 0);
    EXPECT_EQ(jobs_.loaderRemovals, c.loaderRemovals);
    EXPECT_TRUE(frame_->FindControl(u"btn_uninstall")->IsEnabled());
  }
}

// Enter presses the default button of a message box, Escape its cancel button or, without one, its
// close button.
TEST_F(MainFrameOffscreen, MessageBoxesAnswerEnterAndEscape) {
  struct Case {
    bool yesNo;
    WParam key;
    bool cancelFocused;  // "取消" reached with Tab: Enter presses it
    int result;
  } cases[] = {{false, VK_RETURN, false, 1},
               {false, VK_ESCAPE, false, 0},
               {true, VK_RETURN, false, 1},
               {true, VK_ESCAPE, false, 0},
               {true, VK_RETURN, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.yesNo) + " " + std::to_string(c.key) + " " + std::to_string(c.cancelFocused));
    bool open = false, forced = false;
    struct ClickSeen : INotifyUI {
      bool seen = false;
      void Notify(TNotifyUI& msg) override { seen = seen || msg.sType == u"click"; }
    } clicks;
    WhenBoxOpens([&](CPaintManagerUI* box) {
      open = true;
      WindowId id = box->GetWindowId();
      if (c.cancelFocused) box->FindControl(u"btn_cancel")->SetFocus();
      box->AddNotifier(&clicks);
      Msg key;
      key.hwnd = id;
      key.message = WM_KEYDOWN;
      key.wParam = c.key;
      if (!TranslateMessage(key)) DispatchMessage(key);
      // A box the key left open is closed here, and the case fails.
      if (!clicks.seen) {
        forced = true;
        PostMessage(id, WM_CLOSE, 0);
      }
    });
    int result = c.yesNo ? ShowYesNoBox(frame_->GetHWND(), u"继续?", u"系统提示")
                         : ShowMessageBox(frame_->GetHWND(), u"完成", u"系统提示");
    PumpFor(20);
    EXPECT_TRUE(open);
    EXPECT_FALSE(forced) << "the key did not close the box";
    EXPECT_EQ(result, c.result);
  }
}

// The menu: options are check boxes, actions are not; Escape closes it; an underlined letter
// chooses its item, and a letter two items share moves between them.
TEST_F(MainFrameOffscreen, MenuDrawsActionsAsItemsAndAnswersItsLetters) {
  auto open = [&] {
    auto* menu = new MainMenu;
    menu->ShowAt(frame_->GetHWND(), {10, 10});
    EXPECT_TRUE(IsWindow(menu->GetHWND()));
    menu->ShowWindow(true);
    return menu;
  };
  MainMenu* menu = open();
  for (const char16_t* option : {u"menu_autoupdate", u"menu_rebootafterdone", u"menu_hdd_enable", u"menu_report"})
    EXPECT_NE(menu->PaintManager().FindControl(option)->GetInterface(u"Option"), nullptr) << ToUtf8(option);
  for (const char16_t* action : {u"menu_changedir", u"menu_fixupboot", u"menu_about"})
    EXPECT_EQ(menu->PaintManager().FindControl(action)->GetInterface(u"Option"), nullptr) << ToUtf8(action);

  WindowId id = menu->GetHWND();
  PostMessage(id, WM_KEYDOWN, VK_ESCAPE);
  PumpFor(50);
  EXPECT_FALSE(IsWindow(id)) << "Escape left the menu open";

  const bool hdd = AllowHardDiskTargets.load();
  menu = open();
  id = menu->GetHWND();
  PostMessage(id, WM_KEYDOWN, 'H');
  PumpFor(50);
  EXPECT_NE(AllowHardDiskTargets.load(), hdd) << "H did not switch the USB hard disks";
  EXPECT_FALSE(IsWindow(id));
  AllowHardDiskTargets = hdd;

  const bool reboot = GlobalConfig::Instance().RebootAfterDone();
  menu = open();
  id = menu->GetHWND();
  PostMessage(id, WM_KEYDOWN, 'R');
  PumpFor(30);
  ASSERT_TRUE(IsWindow(id)) << "a letter two items share chose one";
  EXPECT_EQ(menu->PaintManager().GetFocus(), menu->PaintManager().FindControl(u"menu_autoupdate"));
  PostMessage(id, WM_KEYDOWN, 'R');
  PumpFor(30);
  EXPECT_EQ(menu->PaintManager().GetFocus(), menu->PaintManager().FindControl(u"menu_rebootafterdone"));
  PostMessage(id, WM_KEYDOWN, VK_RETURN);
  PumpFor(50);
  EXPECT_FALSE(IsWindow(id));
  EXPECT_NE(GlobalConfig::Instance().RebootAfterDone(), reboot);
  GlobalConfig::Instance().WriteRegistryFlag(u"RebootAfterDone", reboot);
  GlobalConfig::Instance().SetRebootAfterDoneInMemory(reboot);
}

// The user's choices stay: a file chosen with "浏览..." stays chosen through a search, and the
// save chooser opens where the destination lies, offering its name; Enter in "文件名" chooses.
TEST_F(MainFrameOffscreen, ChosenFilesStayAndChoosersOpenWhereThePathLies) {
  testsupport::TempDir files;
  std::filesystem::create_directories(files / "备份");
  testsupport::WriteFileBytes(files / "fake.gho", "g");
  frame_->ShowPage(kPageOperation);
  ASSERT_TRUE(PumpUntil([&] { return jobs_.SearchCompleted(); }));
  PumpFor(50);  // the start-up search's results
  // The chooser starts where the chosen image lies.
  std::u16string chosen = ProgramPath(files / "fake.gho");
  Combo(u"combo_package")->RemoveAll();
  auto* seed = new CListLabelElementUI;
  seed->SetText(ProgramPath(files.path()) + u"\\none.gho");
  Combo(u"combo_package")->Add(seed);
  Combo(u"combo_package")->SelectItem(0, false, false);
  WhenDialogOpens([&](CPaintManagerUI* d) {
    d->FindControl(u"edit_name")->SetText(u"fake.gho");
    AndPickerAnswers(d, [&] { d->SendNotify(d->FindControl(u"edit_name"), u"return"); });
  });
  Click(u"btn_select_package");
  ASSERT_EQ(Combo(u"combo_package")->GetText(), chosen) << "Enter in the name field did not choose the file";

  struct Case {
    uintptr_t typeTag;  // of "combo_fileext_mask": 0 common, 4 ISO (finds nothing)
    std::u16string notice;
  } cases[] = {{0, u"已搜索到3个系统文件,请在列表里选择."}, {4, GetLocalizedText(kTextNoImagesFound)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typeTag);
    CComboUI* mask = Combo(u"combo_fileext_mask");
    for (int i = 0; i < mask->GetCount(); ++i)
      if (mask->GetItemAt(i)->GetTag() == c.typeTag) mask->SelectItem(i, false, false);
    Click(u"btn_search");
    ASSERT_TRUE(PumpUntil([&] { return frame_->FindControl(u"btn_search")->IsEnabled(); }));
    EXPECT_EQ(Combo(u"combo_package")->GetText(), chosen) << "the search dropped the chosen file";
    EXPECT_EQ(frame_->FindControl(u"notify_msg")->GetText(), c.notice);
  }
  EXPECT_EQ(Combo(u"combo_package")->GetCount(), 1);

  CControlUI* dest = frame_->FindControl(u"edit_dest_filename");
  dest->SetText(ProgramPath(files / "备份/OSBAK.GHO"));
  std::u16string folder, name;
  WhenDialogOpens([&](CPaintManagerUI* d) {
    folder = d->FindControl(u"edit_folder")->GetText();
    name = d->FindControl(u"edit_name")->GetText();
    SaveScreen(d, "file_chooser_save");
    ClickIn(d, u"btn_cancel");
  });
  Click(u"btn_dest_select");
  EXPECT_EQ(folder, ProgramPath(files / "备份"));
  EXPECT_EQ(name, u"OSBAK.GHO");

  // The data-folder dialog's browser starts at the folder the dialog shows.
  WideString before = GlobalConfig::Instance().GetAppDataDir();
  GlobalConfig::Instance().SetAppDataDir(WideString(ProgramPath(files / "备份").c_str()));
  folder.clear();
  PostMessage(frame_->GetHWND(), WM_SHOW_APPDATA_SETTING);
  WhenDialogOpens([&](CPaintManagerUI* d) {
    PostToUiThread([&] {
      // The chooser is the newest dialog, over the data-folder dialog.
      if (CPaintManagerUI* m = CPaintManagerUI::FindManagerByName(u"DuiDialog")) {
        m->UpdateLayout();
        WaitForPickerFolder(m);
        if (CControlUI* f = m->FindControl(u"edit_folder")) folder = f->GetText();
        if (CControlUI* cancel = m->FindControl(u"btn_cancel")) m->SendNotify(cancel, u"click");
      }
    });
    ClickIn(d, u"btn_browse");
  });
  PumpFor(300);
  GlobalConfig::Instance().SetAppDataDir(before);
  EXPECT_EQ(folder, ProgramPath(files / "备份"));
}

// "开始修复" with nothing to repair says so before the dialog closes.
TEST_F(MainFrameOffscreen, RepairWithAnEmptyListSaysWhy) {
  std::u16string said;
  bool empty = false;
  PostMessage(frame_->GetHWND(), WM_SHOW_FIXUP_BOOT);
  WhenDialogOpens([&](CPaintManagerUI* d) {
    auto* drives = As<CComboUI>(d->FindControl(u"combo_fixup_drive"), u"Combo");
    drives->RemoveAll();
    empty = drives->GetEmptyText() == GetLocalizedText(kTextNoRepairablePartition);
    WhenBoxOpens([&](CPaintManagerUI* box) {
      said = box->FindControl(u"msgbox_text")->GetText();
      box->SendNotify(box->FindControl(u"btn_ok"), u"click");
    });
    ClickIn(d, u"btn_ok");
  });
  PumpFor(300);
  EXPECT_TRUE(empty) << "the empty list says nothing in its place";
  EXPECT_EQ(said, GetLocalizedText(kTextNoRepairablePartition));
  EXPECT_EQ(CPaintManagerUI::FindManagerByName(u"DuiDialog"), nullptr) << "the dialog stayed open";
}

// An edition list with nothing to show says why.
TEST_F(MainFrameOffscreen, EmptyEditionListsSayWhy) {
  auto* original = As<CListUI>(frame_->FindControl(u"oelist"), u"List");
  ASSERT_NE(original, nullptr);
  ASSERT_EQ(original->GetCount(), 0) << "the shipped list has original editions now";
  // Started without an update check: the built-in list has none.
  EXPECT_EQ(original->GetEmptyText(), GetLocalizedText(kTextNoBuiltInEditions));
  // A check that failed: the list could not be downloaded.
  frame_->OnConfigUpdateDone(new GlobalConfigUpdate(MainFrame::Host()), false);
  EXPECT_EQ(original->GetCount(), 0);
  EXPECT_EQ(original->GetEmptyText(), GetLocalizedText(kTextEditionsNotDownloaded));
}

// The pages as a user finds them: no stick plugged in, and more images than the drop-down shows.
TEST_F(MainFrameOffscreen, EmptyStickListAndALongImageListAsShown) {
  frame_->ShowPage(kPageUdisk);
  CComboUI* sticks = Combo(u"combo_select_device");
  sticks->RemoveAll();
  EXPECT_EQ(sticks->GetEmptyText(), GetLocalizedText(kTextNoUsbDrive));
  SaveScreen(&frame_->PaintManager(), "udisk_no_stick");

  frame_->ShowPage(kPageOperation);
  ASSERT_TRUE(PumpUntil([&] { return jobs_.SearchCompleted(); }));
  PumpFor(50);
  CComboUI* images = Combo(u"combo_package");
  images->RemoveAll();
  for (int i = 1; i <= 24; ++i) {
    auto* item = new CListLabelElementUI;
    item->SetText(u"E:\\镜像\\Windows10_" + FromUtf8(std::to_string(i)) + u".wim");
    images->Add(item);
  }
  images->SelectItem(20, false, false);
  frame_->PaintManager().UpdateLayout();
  const Rect box = images->GetPos();
  LResult r;
  frame_->PaintManager().MessageHandler(WM_LBUTTONDOWN, 0, MakeLParam(box.left + 10, box.top + 5), r);
  frame_->PaintManager().MessageHandler(WM_LBUTTONUP, 0, MakeLParam(box.left + 10, box.top + 5), r);
  ASSERT_TRUE(images->IsDropped());
  EXPECT_TRUE(images->DropShowsScrollBar());
  const int first = images->GetDropFirstShown();
  EXPECT_TRUE(first <= 20 && 20 < first + 8) << "the chosen image is out of view: " << first;
  SaveScreen(&frame_->PaintManager(), "restore_long_image_list");
  images->CloseUp();
}

// A device coming or going keeps the stick and the partitions the user chose while they are there,
// wherever the list puts them; when one goes, nothing is chosen, the box says so and the button that
// would start the job says why instead. Another volume that takes the gone one's letter is not it.
TEST_F(MainFrameOffscreen, DeviceChangesKeepTheChosenStickAndPartitionsOrChooseNone) {
  auto devicesChanged = [&] {
    const int before = frame_->DeviceRefreshCount();
    PostMessage(frame_->GetHWND(), WM_MEDIA_CHANGED);
    return PumpUntil([&] { return frame_->DeviceRefreshCount() > before; });
  };
  auto stick = [](const std::string& name, const std::string& model, const std::string& port) {
    testsupport::FixtureUsb usb{0x0951, 0x1666};
    usb.port = port;
    usb.serial = name + "0001";
    return testsupport::FixtureDisk{name, 16000000000ull, true, "Kingston", model, "1.00", usb, "U" + name};
  };
  auto internal = [](const std::string& name, const std::string& label) {
    return testsupport::FixtureDisk{name, 500ull << 30, false, "ATA", "WDC " + label, "1.00", std::nullopt, label};
  };
  const char16_t* const partitionCombos[] = {u"combo_dest_drive", u"combo_src_drive", u"combo_install_drive"};
  auto chosenText = [&](const char16_t* name) { return ToUtf8(Combo(name)->GetText()); };

  ASSERT_TRUE(fixture_->Add(internal("sdc", "DATA")));
  ASSERT_TRUE(fixture_->Add(stick("sdd", "DataTraveler", "1-3")));
  ASSERT_TRUE(devicesChanged());
  ASSERT_EQ(Combo(u"combo_select_device")->GetCount(), 2);
  Combo(u"combo_select_device")->SelectItem(1);
  const std::string chosenStick = chosenText(u"combo_select_device");
  ASSERT_NE(chosenStick.find("DataTraveler"), std::string::npos) << chosenStick;
  for (const char16_t* name : partitionCombos) {
    ASSERT_EQ(Combo(name)->GetCount(), 2);
    Combo(name)->SelectItem(1);
  }
  const std::string chosenPartition = chosenText(u"combo_dest_drive");
  ASSERT_NE(chosenPartition, "C:");

  // Disks come and go around the chosen ones; the first stick goes, so the chosen one moves up.
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {{"a stick and a disk arrive",
                [&] {
                  ASSERT_TRUE(fixture_->Add(stick("sde", "Cruzer Glide", "1-4")));
                  ASSERT_TRUE(fixture_->Add(internal("sdf", "LOOP")));
                }},
               {"the disk and the first stick go", [&] {
                  fixture_->Remove("sdf");
                  fixture_->Remove("sdb");
                }}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_TRUE(devicesChanged());
    EXPECT_EQ(chosenText(u"combo_select_device"), chosenStick);
    for (const char16_t* name : partitionCombos) EXPECT_EQ(chosenText(name), chosenPartition) << ToUtf8(name);
  }

  // The chosen stick and partition go; then other disks arrive, one of them with the gone one's letter
  // (the first stick's went free too).
  fixture_->Remove("sdd");
  fixture_->Remove("sdc");
  ASSERT_TRUE(devicesChanged());
  ASSERT_TRUE(fixture_->Add(internal("sdg", "NEW1")));
  ASSERT_TRUE(fixture_->Add(internal("sdh", "NEW2")));
  ASSERT_TRUE(devicesChanged());
  CComboUI* sticks = Combo(u"combo_select_device");
  EXPECT_EQ(sticks->GetCount(), 1);
  EXPECT_EQ(sticks->GetCurSel(), -1) << chosenText(u"combo_select_device");
  EXPECT_EQ(sticks->GetEmptyText(), GetLocalizedText(kTextChosenUsbDriveGone));
  for (const char16_t* name : partitionCombos) {
    SCOPED_TRACE(ToUtf8(name));
    ASSERT_EQ(Combo(name)->GetCount(), 3);
    bool letterTaken = false;
    for (int i = 0; i < 3; ++i) letterTaken |= ToUtf8(Combo(name)->GetItemAt(i)->GetText()) == chosenPartition;
    EXPECT_TRUE(letterTaken) << "no new disk took " << chosenPartition;
    EXPECT_EQ(Combo(name)->GetCurSel(), -1) << chosenText(name);
    EXPECT_EQ(Combo(name)->GetEmptyText(), GetLocalizedText(kTextChosenPartitionGone));
  }
  frame_->ShowPage(kPageOperation);
  SaveScreen(&frame_->PaintManager(), "restore_after_device_change");
  // ... and the box shows it in place of a partition.
  const Rect text = Combo(u"combo_dest_drive")->TextRect();
  int inked = 0;
  for (int y = text.top; y < text.bottom; ++y) {
    for (int x = text.left; x < text.right; ++x)
      inked += ((frame_->PaintManager().GetBackBufferPixel(x, y) >> 8) & 0xFF) < 0xC0;
  }
  EXPECT_GT(inked, 50) << "the box says nothing";

  struct Start {
    int page;
    const char16_t* button;
    unsigned why;
  } starts[] = {{kPageUdisk, u"btn_make_udisk", kTextNoUsbDriveChosen},
                {kPageUdiskSelected, u"btn_make_udisk_only", kTextNoUsbDriveChosen},
                {kPageOperation, u"btn_sys_recovery", kTextNoPartitionChosen},
                {kPageOperation, u"btn_sys_backup", kTextNoPartitionChosen}};
  for (const Start& start : starts) {
    SCOPED_TRACE(ToUtf8(start.button));
    frame_->ShowPage(start.page);
    std::u16string said;
    WhenBoxOpens([&](CPaintManagerUI* box) {
      said = box->FindControl(u"msgbox_text")->GetText();
      box->SendNotify(box->FindControl(u"btn_ok"), u"click");
    });
    Click(start.button);
    PumpFor(20);
    EXPECT_EQ(said, GetLocalizedText(start.why));
    EXPECT_EQ(frame_->CurrentPage(), start.page);
  }
}

// An empty stick list says only what was not found: with USB hard disks listed too, it does not
// ask for the switch that is on already; "下一步" says the same.
TEST_F(MainFrameOffscreen, AnEmptyStickListAsksForTheSwitchOnlyWhileItIsOff) {
  const bool hdd = AllowHardDiskTargets.load();
  fixture_->Remove("sdb");
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    AllowHardDiskTargets = on;
    const int before = frame_->DeviceRefreshCount();
    PostMessage(frame_->GetHWND(), WM_MEDIA_CHANGED);
    ASSERT_TRUE(PumpUntil([&] { return frame_->DeviceRefreshCount() > before; }));
    const std::u16string expected = GetLocalizedText(on ? kTextNoUsbDriveOrDisk : kTextNoUsbDrive);
    ASSERT_EQ(Combo(u"combo_select_device")->GetCount(), 0);
    EXPECT_EQ(Combo(u"combo_select_device")->GetEmptyText(), expected);
    frame_->ShowPage(kPageUdisk);
    std::u16string said;
    WhenBoxOpens([&](CPaintManagerUI* box) {
      said = box->FindControl(u"msgbox_text")->GetText();
      box->SendNotify(box->FindControl(u"btn_ok"), u"click");
    });
    Click(u"btn_make_udisk");
    PumpFor(20);
    EXPECT_EQ(said, expected);
  }
  AllowHardDiskTargets = hdd;
}

}  // namespace
