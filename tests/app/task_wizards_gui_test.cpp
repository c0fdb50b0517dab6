// The launchers and wizards in this process, on the real main window on SDL's offscreen display,
// with the jobs of the boot and image libraries played by a recording JobServices: the question
// before a job, the result pages and texts, the reboot request, one wizard at a time, and the
// tables of the task order and the save dialog's extension rule.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app/dialogs.h"
#include "app/global_config.h"
#include "app/global_disk_cache.h"
#include "app/job_services.h"
#include "app/language_table.h"
#include "app/main_frame.h"
#include "app/task_wizards.h"
#include "app/window_messages.h"
#include "base/progress.h"
#include "base/text_ids.h"
#include "disk/disk_model.h"
#include "disk/operation_counter.h"
#include "offscreen_main_window.h"
#include "platform/desktop_actions.h"
#include "platform/embedded_blob.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "support/settings_sandbox.h"
#include "support/sysfs_fixture.h"
#include "support/test_support.h"
#include "ui/ui_kit.h"
#include "ui/zip_skin_source.h"

using namespace ui;

namespace {

// Plays the jobs: records each start, and finishes the sink from a worker thread with `result`
// (or refuses the start).
class RecordingJobs final : public JobServices {
 public:
  // When set, each start is still counted and its ISO kept, but the call returns false and no
  // worker is started.
  bool refuse = false;
  // The code handed to Finish: 0 by default; tests set -1 or other values to reach the error
  // pages.
  int result = 0;
  // Counts every start attempt, refused or not.
  int starts = 0;
  std::u16string lastIso, lastTitle;
  int lastWait = 0;
  // Copy of the last restore request, so a test can check its flags, driver, image and target
  // partition.
  RestoreParams lastRestore;
  // Threads that finish sinks; joined in the destructor so none outlives the object.
  std::vector<std::thread> workers;

  ~RecordingJobs() override {
    for (auto& t : workers) t.join();
  }
  // Shared by every start hook: counts the call and keeps the ISO (empty for null). It then either
  // refuses, or spawns a worker that after 50 ms reports a progress text at 50 and finishes the
  // sink.
  bool Begin(const char16_t* iso, Progress* sink) {
    ++starts;
    lastIso = iso ? iso : u"";
    if (refuse) return false;
    // The result is copied now, so a test changing it later does not alter a job already running.
    int code = result;
    workers.emplace_back([sink, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sink->SetProgress(u"正在备份分区,请稍候...", 50);
      sink->Finish(code);
    });
    return true;
  }
  // Only the start hooks are recorded; the rest answer with a fixed state: no local PE installed,
  // BCD mode, every cleanup succeeding, a search that finds nothing.
  bool LocalPEInstalled() override { return false; }
  bool LocalPEBcdMode() override { return true; }
  bool RemoveBCDEntry() override { return true; }
  bool RestoreBootIni() override { return true; }
  void ClearLocalPEInstalled() override {}
  bool RemoveLoaderFiles() override { return true; }
  bool StartLocalPEInstall(const char16_t* title, int wait, const char16_t* iso, Progress* sink) override {
    lastTitle = title ? title : u"";
    lastWait = wait;
    return Begin(iso, sink);
  }
  bool StartBackupTask(const char16_t* iso, const BackupParams&, Environment*, Progress* sink) override {
    return Begin(iso, sink);
  }
  bool StartRestoreTask(const char16_t* iso, const RestoreParams& request, Environment*, Progress* sink) override {
    lastRestore = request;
    return Begin(iso, sink);
  }
  // Direct jobs pass no ISO, so lastIso becomes empty; the WinPE test checks exactly that.
  bool Backup(const BackupParams&, Progress* sink) override { return Begin(nullptr, sink); }
  bool Restore(const RestoreParams&, Progress* sink) override { return Begin(nullptr, sink); }
  bool FixBootAsync(Partition*, std::function<void(bool)>) override { return false; }
  bool IsWindowsInstallation(Partition*) override { return false; }
  void SetSearchCompletion(ImageFileSearchComplete*) override {}
  void SetSearchDepthLimit(int) override {}
  bool StartSearch(intptr_t) override { return false; }
  bool SearchCompleted() override { return true; }
  void ForEachFoundImage(const char16_t* const*, const std::function<void(const char16_t*)>&) override {}
  bool StopSearch(unsigned) override { return true; }
};

class TaskWizardsOffscreen : public ::testing::Test {
 protected:
  // Order matters: the settings sandbox comes first so the writes below land in it. Load then
  // reads them, and the job services and reboot handler are in place before the window opens.
  void SetUp() override {
    sandbox_ = std::make_unique<testsupport::SettingsSandbox>();
    std::u16string data = u"C:";
    // The data folder becomes a drive-style path: "C:" followed by the host path with slashes
    // turned into backslashes, e.g. /tmp/x gives C:\tmp\x.
    for (char c : data_.path()) data.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    platform::SettingsStore::WriteDword(u"Software\\YRV", u"AutoUpdate", 0);
    platform::SettingsStore::WriteString(u"Software\\YRV", u"AppDataDir", data);
    GlobalConfig::Instance().Load();
    SetJobServices(&jobs_);
    // Counts reboot requests instead of rebooting; returning true reports the request as accepted.
    platform::SetRebootHandler([this] {
      ++reboots_;
      return true;
    });
    // A machine with a system disk of two partitions (one alone brings a warning at the start):
    // its system partition is what the pages offer first.
    if (!testsupport::HaveTool("mkfs.fat") || !testsupport::HaveTool("mkntfs"))
      GTEST_SKIP() << "mkfs.fat or mkntfs missing";
    fixture_ = std::make_unique<testsupport::SysfsFixture>(tree_);
    // 256ull << 30 is 256 GiB; the first partition carries the label SYSTEM.
    testsupport::FixtureDisk disk{"sda",  256ull << 30, false,    "ATA", "Samsung SSD",
                                  "1.00", std::nullopt, "SYSTEM", true,  true};
    // Adds a second partition, so the system disk has the two partitions the pages expect.
    disk.morePartitions = {2};
    ASSERT_TRUE(fixture_->Add(disk));
    fixture_->Install();
    // The disk list is rebuilt from the installed fixture before the window opens, so the window's
    // drive combos can list these disks.
    DiskList::Rebuild();
    frame_ = OpenOffscreenMainWindow();
    ASSERT_NE(frame_, nullptr);
  }

  // Undoes SetUp roughly in reverse. It closes the window and clears the handlers, then sets the
  // reboot flag, which tests change in memory, back to true. It drops the cache and disk list
  // before the fixture they were built from.
  void TearDown() override {
    CloseOffscreenMainWindow(frame_);
    frame_ = nullptr;
    platform::SetRebootHandler(nullptr);
    SetJobServices(nullptr);
    GlobalConfig::Instance().SetRebootAfterDoneInMemory(true);
    GlobalDiskCache::DestroyInstance();
    DiskList::Destroy();
    fixture_.reset();
  }

  // A cached download of a configured resource: a file in the data folder, as a download leaves it
  // (the cache hands out only a file that is still there with its length).
  std::u16string Cache(int resourceId) {
    // The cache is keyed by the config's resource entry, so the resource id must exist in the
    // loaded config.
    const UrlList* key = GlobalConfig::Instance().GetResource(resourceId);
    EXPECT_NE(key, nullptr);
    const std::string name = "资源" + std::to_string(resourceId) + ".iso";
    // The file name carries the resource id, so each cached resource has a file of its own.
    testsupport::WriteFileBytes(data_ / name, "downloaded " + name);
    std::u16string path;
    // The host path is turned into the volume path the application uses; this is what the
    // launchers pass as the ISO and what tests compare with lastIso.
    EXPECT_TRUE(platform::VolumeNamespace::FromHostPath(data_ / name, &path));
    GlobalDiskCache::Instance()->Add(key, WideString(path.c_str()));
    return path;
  }

  // Clicks `name` and answers the question that follows with yes (true) or no.
  void ClickAndAnswer(const char16_t* name, bool yes) { ClickAndAnswer(frame_->FindControl(name), yes); }
  // The answer is queued before the click, so it runs once the UI loop turns after the click,
  // where the box is looked up by name. There it records the box text and presses ok or cancel; if
  // no box is open, asked_ stays false.
  void ClickAndAnswer(CControlUI* control, bool yes) {
    ASSERT_NE(control, nullptr);
    asked_ = false;
    PostToUiThread([this, yes] {
      CPaintManagerUI* box = CPaintManagerUI::FindManagerByName(u"DuiMessageBox");
      if (!box) return;
      asked_ = true;
      question_ = box->FindControl(u"msgbox_text")->GetText();
      box->SendNotify(box->FindControl(yes ? u"btn_ok" : u"btn_cancel"), u"click");
    });
    frame_->PaintManager().SendNotify(control, u"click");
  }
  void Click(const char16_t* name) {
    CControlUI* c = frame_->FindControl(name);
    ASSERT_NE(c, nullptr);
    frame_->PaintManager().SendNotify(c, u"click");
  }
  std::u16string Text(const char16_t* name) { return frame_->FindControl(name)->GetText(); }
  // Pumps until the window leaves the progress page or is gone, at most five seconds.
  void WaitForResult() {
    // Stops at the first of three: five seconds pass, the main window is gone after a reboot
    // request, or neither the progress page nor any wizard is active. The final 50 ms lets the
    // last page change land.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && MainFrame::Instance() &&
           (frame_->CurrentPage() == kPageProgress || WizardBase::AnyRunning()))
      PumpFor(20);
    PumpFor(50);
  }

  testsupport::TempDir data_, tree_;
  std::unique_ptr<testsupport::SysfsFixture> fixture_;
  std::unique_ptr<testsupport::SettingsSandbox> sandbox_;
  RecordingJobs jobs_;
  MainFrame* frame_ = nullptr;
  int reboots_ = 0;
  bool asked_ = false;
  std::u16string question_;
};

TEST_F(TaskWizardsOffscreen, RecoveryBackupAsksThenRebootsOrShowsPageTen) {
  const std::u16string iso = Cache(kResourcePELite);
  // Each case gives the reboot setting, the reboot requests expected and the page expected; page
  // -1 means the window should close itself, so that case comes last.
  struct Case {
    bool rebootSetting;
    int reboots;
    int page;
  } cases[] = {{false, 0, kPageSuccessReboot}, {true, 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rebootSetting);
    // Set in memory only; TearDown puts it back to true.
    GlobalConfig::Instance().SetRebootAfterDoneInMemory(c.rebootSetting);
    frame_->ShowPage(kPageOperation);
    ClickAndAnswer(u"btn_sys_backup", true);
    ASSERT_TRUE(asked_) << "no question before the backup";
    // The question names the backup file OSBAK.GHO.
    EXPECT_NE(question_.find(u"OSBAK.GHO"), std::u16string::npos);
    // The question says the machine restarts only when it will.
    EXPECT_EQ(question_.find(GetLocalizedText(138)) != std::u16string::npos, c.rebootSetting);
    EXPECT_EQ(frame_->CurrentPage(), kPageProgress);
    WaitForResult();
    // Outside WinPE the backup runs through the recovery PE, so the cached ISO is what the job
    // received.
    EXPECT_EQ(jobs_.lastIso, iso);
    EXPECT_EQ(reboots_, c.reboots);
    EXPECT_FALSE(WizardBase::AnyRunning());
    // No operation may be left counted once the job ends.
    EXPECT_EQ(OperationCounter::Count(), 0);
    if (c.page >= 0) {
      EXPECT_EQ(frame_->CurrentPage(), c.page);
      EXPECT_EQ(Text(u"reboot_message"), GetLocalizedText(128));
    } else {
      // The reboot is asked for and the window closes itself.
      EXPECT_EQ(MainFrame::Instance(), nullptr);
      // Cleared so that TearDown does not close a window that already closed itself.
      frame_ = nullptr;
    }
  }
}

TEST_F(TaskWizardsOffscreen, DeclinedQuestionStartsNothing) {
  Cache(kResourcePELite);
  frame_->ShowPage(kPageOperation);
  // Answering no must leave the page as it is and start no job, even with the PE cached.
  ClickAndAnswer(u"btn_sys_recovery", false);
  ASSERT_TRUE(asked_);
  PumpFor(100);
  EXPECT_EQ(jobs_.starts, 0);
  EXPECT_EQ(frame_->CurrentPage(), kPageOperation);
  EXPECT_FALSE(WizardBase::AnyRunning());
}

// With no partition to name there is no question: a box says why, and its button starts nothing.
TEST_F(TaskWizardsOffscreen, NothingToNameStartsNothing) {
  Cache(kResourcePELite);
  Cache(kResourcePEBoot);
  // Selecting index -1 leaves the combo with no choice.
  auto unchoose = [this](const char16_t* name) {
    static_cast<CComboUI*>(frame_->FindControl(name)->GetInterface(u"Combo"))->SelectItem(-1, false, false);
  };
  // Clears isSystem on every partition of every disk, so no system partition remains.
  auto noSystemPartition = [] {
    DiskList* list = DiskList::Instance();
    for (int d = 0; d < list->GetCount(); ++d)
      for (int i = 0; i < list->GetDisk(d)->partitions.GetCount(); ++i)
        static_cast<Partition*>(list->GetDisk(d)->partitions.Get(i))->isSystem = 0;
  };
  auto* editions = static_cast<CListUI*>(frame_->FindControl(u"pelist")->GetInterface(u"List"));
  ASSERT_GT(editions->GetCount(), 0);
  // Each case names a page, what to take away, the button to press and the text of the box that
  // must appear in place of a question. Removals are not undone, so later cases run on the state
  // the earlier ones left.
  struct Case {
    const char* what;
    int page;
    std::function<void()> takeAway;
    // Buttons are looked up when the array is built, before any case shows its page.
    CControlUI* button;
    unsigned text;
  } cases[] = {
      {"backup without a source", kPageOperation, [&] { unchoose(u"combo_src_drive"); },
       frame_->FindControl(u"btn_sys_backup"), kTextNoPartitionChosen},
      {"restore without a target", kPageOperation, [&] { unchoose(u"combo_dest_drive"); },
       frame_->FindControl(u"btn_sys_recovery"), kTextNoPartitionChosen},
      {"local PE without a system partition", kPageUdisk, noSystemPartition, frame_->FindControl(u"btn_make_vezer"),
       kTextNoSystemPartition},
      {"install now without a system partition", kPageReinstall, noSystemPartition,
       frame_->PaintManager().FindSubControlByName(editions->GetItemAt(0), u"el_install_system"),
       kTextNoSystemPartition},
      {"next without a stick", kPageUdisk,
       [this] {
         // Emptying the device combo leaves no USB stick to choose.
         static_cast<CComboUI*>(frame_->FindControl(u"combo_select_device")->GetInterface(u"Combo"))->RemoveAll();
       },
       frame_->FindControl(u"btn_make_udisk"), kTextNoUsbDrive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame_->ShowPage(c.page);
    c.takeAway();
    // The box is answered with ok; even so, no job may start.
    ClickAndAnswer(c.button, true);
    ASSERT_TRUE(asked_) << "nothing told the user";
    EXPECT_EQ(question_, GetLocalizedText(c.text));
    PumpFor(100);
    EXPECT_EQ(jobs_.starts, 0);
    EXPECT_EQ(frame_->CurrentPage(), c.page);
    EXPECT_FALSE(WizardBase::AnyRunning());
  }
  // The local PE button is still enabled: a box that starts nothing leaves it usable.
  EXPECT_TRUE(frame_->FindControl(u"btn_make_vezer")->IsEnabled());
  // The empty stick list says in its own place that no stick was found.
  auto* sticks = static_cast<CComboUI*>(frame_->FindControl(u"combo_select_device")->GetInterface(u"Combo"));
  EXPECT_EQ(sticks->GetCount(), 0);
  EXPECT_EQ(sticks->GetEmptyText(), GetLocalizedText(kTextNoUsbDrive));
}

// In WinPE the install goes through the options page: "开始安装" with nothing chosen says what is
// missing, and an edition without files says so too.
TEST_F(TaskWizardsOffscreen, InWinPEInstallSaysWhatIsMissing) {
  // The window is reopened after MININT is written into the boot options, which makes the
  // application take itself as running in WinPE.
  CloseOffscreenMainWindow(frame_);
  platform::SettingsStore::WriteString(u"SYSTEM\\CurrentControlSet\\Control", u"SystemStartOptions",
                                       u" MININT REDIRECT");
  frame_ = OpenOffscreenMainWindow();
  ASSERT_NE(frame_, nullptr);
  frame_->ShowPage(kPageReinstall);
  ClickAndAnswer(u"btn_sys_install", true);
  ASSERT_TRUE(asked_) << "no edition chosen, and nothing said";
  EXPECT_EQ(question_, GetLocalizedText(kTextNoEditionChosen));

  auto* editions = static_cast<CListUI*>(frame_->FindControl(u"pelist")->GetInterface(u"List"));
  ASSERT_GT(editions->GetCount(), 0);
  CControlUI* install = frame_->PaintManager().FindSubControlByName(editions->GetItemAt(0), u"el_install_system");
  // Opens the options page for the first edition, as its own install button would.
  frame_->OnInstallSystemItem(install);
  static_cast<CComboUI*>(frame_->FindControl(u"combo_install_drive")->GetInterface(u"Combo"))
      ->SelectItem(-1, false, false);
  ClickAndAnswer(u"btn_sys_install", true);
  ASSERT_TRUE(asked_) << "no partition chosen, and nothing said";
  EXPECT_EQ(question_, GetLocalizedText(kTextNoPartitionChosen));

  // The install control's tag holds the edition. Its URL list is emptied for this check and
  // restored right after the click, so later steps see it whole.
  auto* edition = reinterpret_cast<EditionItem*>(install->GetTag());
  UrlList urls = edition->URL;
  edition->URL.clear();
  static_cast<CComboUI*>(frame_->FindControl(u"combo_install_drive")->GetInterface(u"Combo"))
      ->SelectItem(0, false, false);
  ClickAndAnswer(u"btn_sys_install", true);
  edition->URL = urls;
  ASSERT_TRUE(asked_) << "nothing to fetch, and nothing said";
  EXPECT_EQ(question_, GetLocalizedText(kTextEditionWithoutFiles));
  EXPECT_EQ(jobs_.starts, 0);
  EXPECT_FALSE(WizardBase::AnyRunning());
}

TEST_F(TaskWizardsOffscreen, RefusedStartAfterACacheHitShowsTheErrorPage) {
  // Cache hit and a start refused at once: every step ends inside the launcher's own call.
  Cache(kResourcePELite);
  Cache(kResourceDriverGenius);
  // A refused start returns false at once, so no worker ever finishes the sink.
  jobs_.refuse = true;
  frame_->ShowPage(kPageOperation);
  ClickAndAnswer(u"btn_sys_recovery", true);
  ASSERT_TRUE(asked_);
  WaitForResult();
  EXPECT_EQ(jobs_.starts, 1);
  EXPECT_EQ(frame_->CurrentPage(), kPageError);
  EXPECT_EQ(Text(u"error_message"), GetLocalizedText(127));
  EXPECT_EQ(OperationCounter::Count(), 0);
  // FilterCount 0 shows that the sink registered with the window was removed even though no job
  // ran.
  EXPECT_EQ(frame_->FilterCount(), 0u) << "the job sink was not released";
}

TEST_F(TaskWizardsOffscreen, LocalPEInstallPassesThePageAndReturnsToIt) {
  const std::u16string iso = Cache(kResourcePEBoot);
  frame_->ShowPage(kPageUdisk);
  // Sub-page 1 of the udisk panel holds the local PE button.
  frame_->SelectSubPage(u"udisk_pannel", 1);
  ClickAndAnswer(u"btn_make_vezer", true);
  ASSERT_TRUE(asked_);
  // While the install runs, its button is disabled and the title changes.
  EXPECT_FALSE(frame_->FindControl(u"btn_make_vezer")->IsEnabled());
  EXPECT_EQ(Text(u"title"), GetLocalizedText(51));
  WaitForResult();
  EXPECT_EQ(jobs_.lastIso, iso);
  EXPECT_EQ(jobs_.lastTitle, u"澜岳维护系统");
  // The job receives the title and wait the launcher passes; when it ends, the window goes back to
  // the udisk page.
  EXPECT_EQ(jobs_.lastWait, 3);
  EXPECT_EQ(frame_->CurrentPage(), kPageUdisk);
  EXPECT_TRUE(frame_->FindControl(u"btn_make_vezer")->IsEnabled());
}

// An install that fails says so on the error page, with its cause; the button is back for a retry.
TEST_F(TaskWizardsOffscreen, AFailedLocalPEInstallShowsItsCause) {
  Cache(kResourcePEBoot);
  // A non-zero result takes the failure path.
  jobs_.result = -1;
  frame_->ShowPage(kPageUdisk);
  frame_->SelectSubPage(u"udisk_pannel", 1);
  ClickAndAnswer(u"btn_make_vezer", true);
  ASSERT_TRUE(asked_);
  WaitForResult();
  EXPECT_EQ(jobs_.starts, 1);
  EXPECT_EQ(frame_->CurrentPage(), kPageError);
  EXPECT_EQ(Text(u"error_message"), GetLocalizedText(kTextLocalPeInstallFailed));
  EXPECT_NE(Text(u"error_message").find(u"启动菜单"), std::u16string::npos);
  EXPECT_TRUE(frame_->FindControl(u"btn_make_vezer")->IsEnabled());
  EXPECT_EQ(frame_->FilterCount(), 0u) << "the job sink was not released";
}

TEST_F(TaskWizardsOffscreen, OneWizardAtATimeAndNoWayBackWhileItRuns) {
  Cache(kResourcePELite);
  // With the reboot setting off, a successful run ends on the success-reboot page rather than with
  // a reboot.
  GlobalConfig::Instance().SetRebootAfterDoneInMemory(false);
  // The job holds its sink until released.
  jobs_.refuse = false;
  jobs_.result = 0;
  frame_->ShowPage(kPageOperation);
  ClickAndAnswer(u"btn_sys_backup", true);
  EXPECT_EQ(frame_->CurrentPage(), kPageProgress);
  ASSERT_TRUE(WizardBase::AnyRunning());
  // Back is ignored while a wizard runs.
  Click(u"btn_back");
  EXPECT_EQ(frame_->CurrentPage(), kPageProgress);
  // A second launcher click during the run must open no box at all, so asked_ stays false.
  ClickAndAnswer(u"btn_sys_recovery", true);
  EXPECT_FALSE(asked_) << "a second wizard was offered while one runs";
  WaitForResult();
  EXPECT_EQ(jobs_.starts, 1);
  EXPECT_EQ(frame_->CurrentPage(), kPageSuccessReboot);
}

TEST_F(TaskWizardsOffscreen, ImageTypeMasks) {
  // Turns a null-terminated array of strings into a vector; a null array gives an empty vector.
  auto mask = [](const char16_t* const* list) {
    std::vector<std::u16string> out;
    for (; list && *list; ++list) out.push_back(*list);
    return out;
  };
  const std::vector<std::u16string> common{u"gho", u"wim", u"esd"};
  // Index 0 of each combo stands for the common types; indexes 1 to 4 each name one type.
  const std::vector<std::vector<std::u16string>> byIndex{common, {u"gho"}, {u"wim"}, {u"esd"}, {u"iso"}};
  for (const char16_t* name : {u"combo_fileext_mask", u"combo_selected_fileext_mask"}) {
    auto* combo = static_cast<CComboUI*>(frame_->FindControl(name)->GetInterface(u"Combo"));
    ASSERT_EQ(combo->GetCount(), 5);
    for (int i = 0; i < 5; ++i) {
      combo->SelectItem(i, false, false);
      EXPECT_EQ(mask(frame_->GetExtensionMask(name)), byIndex[i]) << i;
    }
    // No selection, and below an unknown combo name, both fall back to the common list.
    combo->SelectItem(-1, false, false);
    EXPECT_EQ(mask(frame_->GetExtensionMask(name)), common);
  }
  EXPECT_EQ(mask(frame_->GetExtensionMask(u"no_such_combo")), common);
}

TEST_F(TaskWizardsOffscreen, InstallFromAnEditionRowFetchesInOrderAndRestores) {
  // Outside WinPE: the recovery PE, the driver package and the edition's image, all cached here.
  const std::u16string iso = Cache(kResourcePELite);
  const std::u16string drivers = Cache(kResourceDriverGenius);
  GlobalConfig::Instance().SetRebootAfterDoneInMemory(false);
  auto* list = static_cast<CListUI*>(frame_->FindControl(u"pelist")->GetInterface(u"List"));
  ASSERT_GT(list->GetCount(), 0);
  CControlUI* install = frame_->PaintManager().FindSubControlByName(list->GetItemAt(0), u"el_install_system");
  ASSERT_NE(install, nullptr);
  auto* edition = reinterpret_cast<EditionItem*>(install->GetTag());
  // The edition's image was downloaded onto a data disk, not onto the partition restored.
  testsupport::TempDir drive;
  testsupport::FixtureDisk data{"sdb",  64ull << 30,  false,  "ATA", "Data Disk",
                                "1.00", std::nullopt, "DATA", true,  false};
  data.mountPoint = drive.path();
  ASSERT_TRUE(fixture_->Add(data));
  fixture_->Install();
  DiskList::Rebuild();
  char16_t letter = 0;
  // The data disk's drive letter is found by scanning D to Z for the mount point of its temporary
  // folder.
  for (char16_t c = u'D'; c <= u'Z' && !letter; ++c)
    if (platform::VolumeNamespace::GetMountPoint(c) == drive.path()) letter = c;
  ASSERT_NE(letter, 0) << "the data disk has no letter";
  std::filesystem::create_directory(drive / "KEXOData");
  testsupport::WriteFileBytes(drive / "KEXOData/Win10.wim", "MSWIM image");
  const std::u16string image = std::u16string(1, letter) + u":\\KEXOData\\Win10.wim";
  // The cache now answers for the edition itself with the image on the data disk, so no download
  // is needed for it.
  GlobalDiskCache::Instance()->Add(edition, WideString(image.c_str()));
  // The system partition of the machine is the target.
  int systemIndex = -1;
  ASSERT_NE(DiskList::Instance()->FindSystemDisk(&systemIndex), nullptr);
  asked_ = false;
  // Exactly one box is expected, and it is answered with ok.
  PostToUiThread([this] {
    if (CPaintManagerUI* box = CPaintManagerUI::FindManagerByName(u"DuiMessageBox")) {
      asked_ = true;
      box->SendNotify(box->FindControl(u"btn_ok"), u"click");
    }
  });
  frame_->PaintManager().SendNotify(install, u"click");
  ASSERT_TRUE(asked_);
  WaitForResult();
  EXPECT_EQ(jobs_.lastIso, iso);
  // Both flags are expected: install the OS and load drivers, with the cached driver package and
  // the data-disk image.
  EXPECT_EQ(jobs_.lastRestore.flags, uint32_t{RESTORE_INSTALL_OS | RESTORE_LOAD_DRIVER});
  EXPECT_EQ(std::u16string(jobs_.lastRestore.driverPath.GetText()), drivers);
  EXPECT_EQ(std::u16string(jobs_.lastRestore.imagePath.GetText()), image);
  EXPECT_EQ(frame_->CurrentPage(), kPageSuccessReboot);
  EXPECT_EQ(Text(u"reboot_message"), GetLocalizedText(129));
  ASSERT_NE(jobs_.lastRestore.targetPartition, nullptr);
  // The target is the system partition, reached as C:.
  EXPECT_EQ(std::u16string(jobs_.lastRestore.targetPartition->drivePath.GetText()), u"C:");
}

TEST_F(TaskWizardsOffscreen, InWinPEBackupAndRestoreRunDirectlyAndShowTheirPages) {
  CloseOffscreenMainWindow(frame_);
  platform::SettingsStore::WriteString(u"SYSTEM\\CurrentControlSet\\Control", u"SystemStartOptions",
                                       u" MININT REDIRECT");
  frame_ = OpenOffscreenMainWindow();
  ASSERT_NE(frame_, nullptr);
  struct Case {
    const char16_t* button;
    int result;
    int page;
    const char16_t* label;
    unsigned text;
  } cases[] = {
      {u"btn_sys_backup", 0, kPageSuccess, u"success_message", 124},
      {u"btn_sys_backup", 34969, kPageError, u"error_message", 126},
      {u"btn_sys_recovery", 0, kPageSuccess, u"success_message", 125},
      {u"btn_sys_recovery", -1, kPageError, u"error_message", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    jobs_.result = c.result;
    frame_->ShowPage(kPageOperation);
    ClickAndAnswer(c.button, true);
    ASSERT_TRUE(asked_);
    // In WinPE nothing restarts by itself: the question says nothing of it.
    EXPECT_EQ(question_.find(GetLocalizedText(138)), std::u16string::npos);
    WaitForResult();
    EXPECT_EQ(frame_->CurrentPage(), c.page);
    EXPECT_EQ(Text(c.label), GetLocalizedText(c.text));
    EXPECT_EQ(jobs_.lastIso, u"") << "a direct job needs no recovery PE";
  }
  // Four cases give four starts, and nothing in WinPE asks for a reboot.
  EXPECT_EQ(jobs_.starts, 4);
  EXPECT_EQ(reboots_, 0);
}

TEST_F(TaskWizardsOffscreen, EndMessageForASinkNotInTheListTouchesNothing) {
  // A sink that already left the list is gone: the window must not ask it anything.
  struct Gone final : MessageNotify {
    int asked = 0;
    void OnMessage(uint32_t, WParam, LParam) override {}
    // The comma operator counts the call, then returns id 1.
    int GetId() override { return ++asked, 1; }
    void Release() override { ++asked; }
  } gone;
  // WParam -1 with a pointer that was never registered with the window.
  PostMessage(frame_->GetHWND(), WM_PROGRESS_DONE, static_cast<WParam>(-1),
              reinterpret_cast<LParam>(static_cast<MessageNotify*>(&gone)));
  PumpFor(50);
  EXPECT_EQ(gone.asked, 0);
  EXPECT_EQ(frame_->FilterCount(), 0u);
}

TEST(LauncherTables, InstallTaskOrder) {
  GlobalConfig config;
  const char xml[] =
      "<Default><PELite><URL>http://h/pe.iso</URL><Hint>pe.iso</Hint></PELite>"
      "<DriverGenius><URL>http://h/drv.exe</URL><Hint>drv.exe</Hint></DriverGenius></Default>";
  // sizeof xml - 1 leaves out the terminating null.
  ASSERT_TRUE(config.LoadDefaultXml(xml, sizeof xml - 1));
  EditionItem item;
  item.Hint = u"Win10_x64.wim";
  item.URL.push_back(WideString(u"http://h/系统.wim"));
  EditionItem noUrl;
  struct Case {
    bool inWinPE;
    uint32_t flags;
    const EditionItem* item;
    std::vector<int> kinds;
  } cases[] = {
      {false, RESTORE_INSTALL_OS | RESTORE_LOAD_DRIVER, &item, {0, 1, 2}},
      {false, RESTORE_INSTALL_OS, &item, {0, 2}},
      {true, RESTORE_INSTALL_OS | RESTORE_LOAD_DRIVER, &item, {1, 2}},
      {true, RESTORE_INSTALL_OS, &noUrl, {}},
      {false, RESTORE_INSTALL_OS, nullptr, {0}},
  };
  for (const Case& c : cases) {
    std::vector<DownloadTask> tasks = BuildInstallTasks(config, c.inWinPE, c.flags, c.item);
    std::vector<int> kinds;
    for (const DownloadTask& t : tasks) kinds.push_back(t.kind);
    EXPECT_EQ(kinds, c.kinds) << c.inWinPE << " " << c.flags;
    // When the last task is the image, it carries the edition as its key, the URL converted to
    // UTF-8 and the Hint as its file name.
    if (!tasks.empty() && tasks.back().kind == DownloadTask::kSystemImage) {
      EXPECT_EQ(tasks.back().key, &item);
      EXPECT_EQ(tasks.back().urls, std::vector<std::string>{"http://h/系统.wim"});
      EXPECT_EQ(std::u16string(tasks.back().fileName.GetText()), u"Win10_x64.wim");
    }
  }
}

// A bare name gets the tag's extension (1 .gho, 2 .wim, 3 .esd, 0 none). An image extension
// already present is kept in any case, even when it differs from the tag, and a.wimx is left as it
// is. .bak does not count, and a dot in a folder name is ignored.
TEST(LauncherTables, SaveDialogExtensionRule) {
  struct Case {
    const char16_t* chosen;
    uintptr_t tag;
    const char16_t* result;
  } cases[] = {
      {u"D:\\备份\\系统", 1, u"D:\\备份\\系统.gho"},
      {u"D:\\OSBAK.GHO", 2, u"D:\\OSBAK.GHO"},
      {u"D:\\a.wimx", 1, u"D:\\a.wimx"},
      {u"D:\\a.bak", 3, u"D:\\a.bak.esd"},
      {u"D:\\v1.2\\image", 2, u"D:\\v1.2\\image.wim"},
      {u"D:\\a.Esd", 1, u"D:\\a.Esd"},
      {u"D:\\a", 0, u"D:\\a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(WithBackupExtension(WideString(c.chosen), c.tag).GetText()), c.result)
        << WideString(c.chosen).ToUtf8();
  }
}

}  // namespace
