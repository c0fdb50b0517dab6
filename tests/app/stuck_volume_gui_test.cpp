// The window with a volume whose driver stopped answering (ntfs-3g, SIGSTOPped; see
// support/stuck_fuse_volume.h): the file picker, opened by the window's own buttons, says that the
// folder does not answer and keeps every control working, and the image search clicked on the restore
// page skips that volume, ends with what the others held and gives the buttons back. Each run is the
// real window on SDL's offscreen display in a child that joined the volume's namespace, with a
// deadline; the child ends through exit(), which must not wait for what is left stuck.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "app/custom_controls.h"
#include "app/global_config.h"
#include "app/global_disk_cache.h"
#include "app/main_frame.h"
#include "app/task_wizards.h"
#include "app/window_messages.h"
#include "base/debug_log.h"
#include "base/wide_string.h"
#include "disk/disk_model.h"
#include "images/image_file_search.h"
#include "offscreen_main_window.h"
#include "platform/device_names.h"
#include "platform/files.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "support/log_capture.h"
#include "support/settings_sandbox.h"
#include "support/stuck_fuse_volume.h"
#include "support/test_support.h"
#include "ui/ui_kit.h"

using namespace ui;
using Clock = std::chrono::steady_clock;

namespace {

std::string Utf8(const std::u16string& text) {
  char* utf8 = WideToUtf8(text.c_str());
  std::string s = utf8 ? utf8 : "";
  std::free(utf8);
  return s;
}

std::u16string Wide(const std::string& text) { return std::u16string(WideString::FromUtf8(text.c_str()).GetText()); }

// C: is the host's root.
std::u16string ProgramPath(const std::string& host) {
  std::u16string p = u"C:" + Wide(host);
  for (char16_t& c : p) {
    if (c == u'/') c = u'\\';
  }
  return p;
}

template <class T>
T* As(CControlUI* c, const char16_t* kind) {
  return c ? static_cast<T*>(c->GetInterface(kind)) : nullptr;
}

// Runs the UI thread's messages until `done` says so or `seconds` have passed; tells whether it did.
bool PumpUntil(const std::function<bool()>& done, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() >= end) return false;
    PumpPendingMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The letter the program gave the volume mounted at `mount`, 0 when none.
char16_t LetterOf(const std::string& mount) {
  for (const auto& d : platform::ListDriveLetters())
    if (d.mountPoint == mount) return d.letter;
  return 0;
}

// A letter nobody uses, from Z down.
char16_t FreeLetter() {
  for (char16_t l = u'Z'; l > u'D'; --l)
    if (!(platform::VolumeNamespace::GetLetterMask() & (1u << (l - u'A')))) return l;
  return 0;
}

// Selects the item of a combo whose text is `text` as a click would; false when there is none.
bool ChooseInCombo(CControlUI* control, const std::u16string& text) {
  auto* combo = As<CComboUI>(control, u"Combo");
  for (int i = 0; combo && i < combo->GetCount(); ++i) {
    if (combo->GetItemAt(i)->GetText() == text) return combo->SelectItem(i);
  }
  return false;
}

// The root folder of the drive `letter`: "X:\".
std::u16string RootOf(char16_t letter) { return std::u16string{letter, u':', u'\\'}; }

// The window as start-up leaves it while the device list is being built (on a worker, which waits 5 s
// for the silent volume's free space): no image search, no device combos. Null when it could not be made.
MainFrame* OpenWindowWhileDevicesAreListed() {
  MainFrame::SetDiskListPending(true);
  return OpenOffscreenMainWindow();
}

// Puts `path` as the one image in the restore page's list, as a search would.
void ShowOneImage(MainFrame* frame, const std::u16string& path) {
  auto* images = As<CComboUI>(frame->FindControl(u"combo_package"), u"Combo");
  images->RemoveAll();
  auto* item = new CListLabelElementUI;
  item->SetText(path);
  images->Add(item);
  images->SelectItem(0, false, false);
}

// A partition of a disk of its own, for a job that ends before it would touch it.
Partition* PartitionOfItsOwnDisk() {
  auto* disk = new Disk(0xFFFF);
  auto* partition = new Partition(u"", 1, disk);
  disk->partitions.Add(partition);
  return partition;
}

// Files `path` in the download cache under `key` as if downloaded earlier in this run, while the volume
// answered; then its driver stops again and whatever the kernel keeps of the volume's answers lapses.
void CacheWhileItAnswered(const void* key, const std::u16string& path, pid_t driver) {
  ::kill(driver, SIGCONT);
  GlobalDiskCache::Instance()->Add(key, WideString(path.c_str()));
  ::kill(driver, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

// Waits for the started wizard to end; says on which page and with what words (the volume's letter as X).
void SayHowTheWizardEnded(MainFrame* frame, char16_t letter, std::ostringstream& out) {
  if (!PumpUntil([&] { return !WizardBase::AnyRunning(); }, 20)) out << "the wizard still runs\n";
  std::u16string said = frame->FindControl(u"error_message")->GetText();
  if (!said.empty() && said.find(letter) != std::u16string::npos) said[said.find(letter)] = u'X';
  out << (frame->CurrentPage() == kPageError ? "error page: " : "another page: ") << Utf8(said) << "\n";
}

// The volume answers at last; says whether the error page stays and no wizard starts again.
void SayWhetherALateAnswerChangesIt(MainFrame* frame, pid_t driver, std::ostringstream& out) {
  ::kill(driver, SIGCONT);
  PumpUntil([] { return false; }, 2);
  out << (frame->CurrentPage() == kPageError && !WizardBase::AnyRunning() ? "stays" : "changed") << "\n";
}

// How a picker meets the silent volume, and how the user leaves it.
struct PickerCase {
  const char* name;
  const char16_t* button;     // the window's button that opens the picker
  bool startsThere;           // the picker is opened on a file of the silent volume
  const char16_t* typed;      // typed into 文件名 ("%c" is the volume's letter), or null
  const char16_t* confirmBy;  // "return" (Enter in 文件名) or "btn_ok"
  bool byDrive;               // the volume is chosen in the drive list
  const char16_t* leaveBy;    // "btn_cancel", "btn_close" or "escape"
  const char* folder;         // the folder the picker names ("X:" for the volume's letter)
  bool resumes = false;       // the driver goes on once the picker said so (the last case)
};

class StuckVolumeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root";
    if (!testsupport::HaveTool("nsenter")) GTEST_SKIP() << "needs nsenter";
    // Settings of the test's own: no update check, downloads below the test's folder.
    sandbox_ = std::make_unique<testsupport::SettingsSandbox>();
    std::filesystem::create_directories(dir_ / "data");
    platform::SettingsStore::WriteDword(u"Software\\YRV", u"AutoUpdate", 0);
    platform::SettingsStore::WriteString(u"Software\\YRV", u"AppDataDir", ProgramPath(dir_ / "data"));
    GlobalConfig::Instance().Load();
    volume_.Start(
        "echo hello > \"$MNT/hello.txt\" && mkdir \"$MNT/images\" && "
        "{ printf 'MSWIM\\0\\0\\0'; head -c 300 /dev/zero; } > \"$MNT/images/系统.wim\"");
    if (IsSkipped() || HasFatalFailure()) return;
    // Another volume that answers, with an image: a folder with a letter of its own.
    std::filesystem::create_directories(dir_ / "healthy");
    testsupport::WriteFileBytes(dir_ / "healthy/备份.wim", std::string("MSWIM\0\0\0", 8) + std::string(200, 'w'));
  }

  // The picker case in a child: what it saw, line by line.
  testsupport::CallResult RunPicker(const PickerCase& c) {
    const std::string mount = volume_.mount();
    const std::string healthy = dir_ / "healthy";
    const pid_t driver = volume_.driver();
    return volume_.CallInNamespace(
        [&c, mount, healthy, driver] {
          std::ostringstream out;
          const char16_t letter = LetterOf(mount);
          if (!letter) return std::string("the volume has no letter\n");
          const std::u16string root = RootOf(letter);
          // The folder that answers is a volume of its own, so that C: is another drive.
          const std::u16string other = RootOf(FreeLetter());
          platform::VolumeNamespace::SetMountPoint(other[0], healthy);
          MainFrame* frame = OpenWindowWhileDevicesAreListed();
          if (!frame) return std::string("no window\n");
          frame->ShowPage(kPageOperation);
          const bool save = std::u16string(c.button) == u"btn_dest_select";
          frame->PaintManager().SendNotify(frame->FindControl(save ? u"btn_opt_backup" : u"btn_opt_recovery"),
                                           u"click");
          const std::u16string start = c.startsThere ? root + u"hello.txt" : other + u"备份.wim";
          if (save) {
            frame->FindControl(u"edit_dest_filename")->SetText(start);
          } else {
            ShowOneImage(frame, start);
          }
          // The steps run inside the picker's own loop.
          PostToUiThread([&] {
            CPaintManagerUI* d = CPaintManagerUI::FindManagerByName(u"DuiDialog");
            if (!d) {
              out << "no picker\n";
              return;
            }
            const WindowId picker = d->GetWindowId();
            d->UpdateLayout();
            out << "opened\n";
            if (!c.startsThere && !PumpUntil([&] { return d->FindControl(u"edit_folder")->GetText() == other; }, 20))
              out << "the answering folder is not shown\n";
            if (c.typed) {
              std::u16string typed = c.typed;
              const size_t at = typed.find(u"%c");
              if (at != std::u16string::npos) typed.replace(at, 2, std::u16string(1, letter));
              d->FindControl(u"edit_name")->SetText(typed);
              d->SendNotify(d->FindControl(c.confirmBy[0] == u'r' ? u"edit_name" : c.confirmBy),
                            c.confirmBy[0] == u'r' ? u"return" : u"click");
            }
            if (c.byDrive && !ChooseInCombo(d->FindControl(u"combo_drive"), std::u16string{letter, u':'}))
              out << "the volume is not in the drive list\n";
            CControlUI* message = d->FindControl(u"picker_message");
            if (PumpUntil([&] { return !message->GetText().empty(); }, 20)) {
              std::u16string said = message->GetText();
              const size_t at = said.find(root);
              if (at != std::u16string::npos) said.replace(at, 3, u"X:\\");
              out << "said " << Utf8(said) << "\n";
            } else {
              out << "said nothing\n";
            }
            // The question still open is answered once the volume answers again.
            if (c.resumes) {
              ::kill(driver, SIGCONT);
              if (PumpUntil(
                      [&] { return d->FindControl(u"edit_folder")->GetText() == root && message->GetText().empty(); },
                      20))
                out << "X:\\ shown once it answers\n";
              else
                out << "X:\\ not shown after it answered\n";
            }
            // Another drive still answers, in the same picker.
            if (!ChooseInCombo(d->FindControl(u"combo_drive"), u"C:") ||
                !PumpUntil([&] { return d->FindControl(u"edit_folder")->GetText() == u"C:\\"; }, 20))
              out << "C: is not shown\n";
            else
              out << "C: shown" << (message->GetText().empty() ? "" : ", the message stays") << "\n";
            const std::u16string leave = c.leaveBy;
            if (leave == u"escape")
              SendMessage(picker, WM_KEYDOWN, VK_ESCAPE);
            else
              d->SendNotify(d->FindControl(c.leaveBy), u"click");
            if (!PumpUntil([&] { return !IsWindow(picker); }, 10)) {
              out << "the picker stayed\n";
              PostMessage(picker, WM_CLOSE);
            }
          });
          frame->PaintManager().SendNotify(frame->FindControl(c.button), u"click");
          out << "closed\n";
          if (save && frame->FindControl(u"edit_dest_filename")->GetText() != start) out << "the path changed\n";
          CloseOffscreenMainWindow(frame);
          return out.str();
        },
        25, true);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::SettingsSandbox> sandbox_;
  testsupport::StuckFuseVolume volume_{dir_.path()};
};

TEST_F(StuckVolumeWindow, FilePickerSaysTheFolderDoesNotAnswerAndKeepsWorking) {
  const PickerCase cases[] = {
      {"opened on the silent volume", u"btn_dest_select", true, nullptr, nullptr, false, u"btn_cancel", "X:\\"},
      {"its root typed and Enter", u"btn_dest_select", false, u"%c:\\", u"return", false, u"btn_close", "X:\\"},
      {"a file typed and OK", u"btn_select_package", false, u"%c:\\hello.txt", u"btn_ok", false, u"escape", "X:\\"},
      {"a new name typed and OK", u"btn_dest_select", false, u"%c:/images/新备份.gho", u"btn_ok", false, u"btn_cancel",
       "X:\\images"},
      {"chosen in the drive list", u"btn_select_package", false, nullptr, nullptr, true, u"btn_cancel", "X:\\"},
      {"answering again", u"btn_select_package", false, nullptr, nullptr, true, u"btn_cancel", "X:\\", true},
  };
  // The volume answers while its driver runs.
  const std::string mount = volume_.mount();
  const testsupport::CallResult running = volume_.CallInNamespace(
      [mount] {
        const char16_t letter = LetterOf(mount);
        std::vector<platform::FolderEntry> entries;
        const std::u16string root = RootOf(letter);
        return letter && platform::ListFolder(root.c_str(), &entries) ? std::string("listed\n") : std::string("-\n");
      },
      20);
  ASSERT_EQ(running.output, "listed\n");

  volume_.StopDriver(150);  // past the cases' deadlines together
  if (HasFatalFailure()) return;
  for (const PickerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::CallResult r = RunPicker(c);
    EXPECT_TRUE(r.ended) << "the window waits on the stopped driver; after " << r.seconds << " s:\n" << r.output;
    EXPECT_EQ(r.output, std::string("opened\nsaid 文件夹没有响应: ") + c.folder + "\n" +
                            (c.resumes ? "X:\\ shown once it answers\n" : "") + "C: shown\nclosed\n");
    std::printf("%s: %.1f s\n", c.name, r.seconds);
  }
}

TEST_F(StuckVolumeWindow, ImageSearchSkipsTheSilentVolumeAndGivesTheButtonsBack) {
  volume_.StopDriver(90);  // past the deadline of the run
  if (HasFatalFailure()) return;
  const std::string mount = volume_.mount();
  const std::string healthy = dir_ / "healthy";
  const testsupport::CallResult r = volume_.CallInNamespace(
      [mount, healthy] {
        std::ostringstream out;
        testsupport::LogCapture log;
        const char16_t letter = LetterOf(mount);
        if (!letter) return std::string("the volume has no letter\n");
        const char16_t other = FreeLetter();
        platform::VolumeNamespace::SetMountPoint(other, healthy);
        // The start-up search sees the answering volume alone; the click, both.
        static std::atomic<uint32_t> mask;
        mask = 1u << (other - u'A');
        ImageFileSearch::SetDriveMaskSource([] { return mask.load(); });
        MainFrame* frame = OpenOffscreenMainWindow();
        if (!frame) return std::string("no window\n");
        frame->ShowPage(kPageOperation);
        frame->PaintManager().SendNotify(frame->FindControl(u"btn_opt_recovery"), u"click");
        CControlUI* search = frame->FindControl(u"btn_search");
        CControlUI* browse = frame->FindControl(u"btn_select_package");
        CControlUI* notice = frame->FindControl(u"notify_msg");
        auto* images = As<CComboUI>(frame->FindControl(u"combo_package"), u"Combo");
        if (!PumpUntil([&] { return images->GetCount() == 1; }, 30)) out << "the start-up search found nothing\n";
        mask = mask.load() | 1u << (letter - u'A');
        frame->PaintManager().SendNotify(search, u"click");
        out << "searching" << (search->IsEnabled() || browse->IsEnabled() ? " with the buttons on" : "") << "\n";
        const auto clicked = Clock::now();
        if (PumpUntil([&] { return search->IsEnabled() && browse->IsEnabled(); }, 30)) {
          out << "buttons back\n";
        } else {
          out << "the buttons stay greyed out\n";
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - clicked).count();
        out << Utf8(notice->GetText()) << "\n";
        for (int i = 0; i < images->GetCount(); ++i) {
          std::u16string path = images->GetItemAt(i)->GetText();
          if (path[0] == other) path[0] = u'H';
          out << Utf8(path) << "\n";
        }
        const std::string skipped = std::string("Image search skipped ") + static_cast<char>(letter) + ":";
        out << "logged " << log.Count(skipped) << "\n";
        std::fprintf(stderr, "search with the silent volume: %.1f s\n", seconds);
        CloseOffscreenMainWindow(frame);
        return out.str();
      },
      60, true);
  EXPECT_TRUE(r.ended) << "the window waits on the stopped driver; after " << r.seconds << " s:\n" << r.output;
  EXPECT_EQ(r.output, "searching\nbuttons back\n已搜索到1个系统文件,请在列表里选择.\nH:\\备份.wim\nlogged 1\n");
}

// How the data-folder dialog meets the silent volume, and how it ends.
struct DataFolderCase {
  const char* name;
  const char16_t* leaveBy;  // "btn_close", "escape", or null: the driver goes on and the dialog's OK ends it
};

TEST_F(StuckVolumeWindow, DataFolderDialogSaysTheFolderDoesNotAnswerAndKeepsWorking) {
  const DataFolderCase cases[] = {
      {"left by the close button", u"btn_close"},
      {"left by Escape", u"escape"},
      {"answering again", nullptr},
  };
  volume_.StopDriver(120);  // past the cases' deadlines together
  if (HasFatalFailure()) return;
  const std::string mount = volume_.mount();
  const pid_t driver = volume_.driver();
  for (const DataFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::CallResult r = volume_.CallInNamespace(
        [&c, mount, driver] {
          std::ostringstream out;
          const char16_t letter = LetterOf(mount);
          if (!letter) return std::string("the volume has no letter\n");
          const std::u16string folder = RootOf(letter) + u"images";
          const std::u16string before = GlobalConfig::Instance().GetAppDataDir().GetText();
          MainFrame* frame = OpenWindowWhileDevicesAreListed();
          if (!frame) return std::string("no window\n");
          bool done = false;
          // The menu's message opens the dialog; the steps run inside its own loop.
          PostMessage(frame->GetHWND(), WM_SHOW_APPDATA_SETTING);
          PostToUiThread([&] {
            CPaintManagerUI* d = CPaintManagerUI::FindManagerByName(u"DuiDialog");
            if (!d) {
              out << "no dialog\n";
              done = true;
              return;
            }
            const WindowId dialog = d->GetWindowId();
            d->UpdateLayout();
            out << "opened\n";
            d->FindControl(u"edit_appdata")->SetText(folder);
            d->SendNotify(d->FindControl(u"btn_ok"), u"click");
            CControlUI* message = d->FindControl(u"settings_message");
            if (message && PumpUntil([&] { return !message->GetText().empty(); }, 20)) {
              std::u16string said = message->GetText();
              if (said.find(folder) != std::u16string::npos) said.replace(said.find(folder), 2, u"X:");
              out << "said " << Utf8(said) << "\n";
            } else {
              out << "said nothing\n";
            }
            if (!c.leaveBy) {
              ::kill(driver, SIGCONT);
            } else if (std::u16string(c.leaveBy) == u"escape") {
              SendMessage(dialog, WM_KEYDOWN, VK_ESCAPE);
            } else {
              d->SendNotify(d->FindControl(c.leaveBy), u"click");
            }
            if (!PumpUntil([&] { return !IsWindow(dialog); }, 20)) {
              out << "the dialog stayed\n";
              PostMessage(dialog, WM_CLOSE);
            }
            done = true;
          });
          if (!PumpUntil([&] { return done; }, 25)) out << "the steps did not end\n";
          const std::u16string now = GlobalConfig::Instance().GetAppDataDir().GetText();
          out << (now == before ? "kept" : now == folder ? "stored" : "changed to " + Utf8(now)) << "\n";
          CloseOffscreenMainWindow(frame);
          return out.str();
        },
        25, true);
    EXPECT_TRUE(r.ended) << "the window waits on the stopped driver; after " << r.seconds << " s:\n" << r.output;
    EXPECT_EQ(r.output,
              std::string("opened\nsaid 文件夹没有响应: X:\\images\n") + (c.leaveBy ? "kept" : "stored") + "\n");
    std::printf("%s: %.1f s\n", c.name, r.seconds);
  }
}

TEST_F(StuckVolumeWindow, LocalImageListSaysAVolumeThatStoppedAnsweringAfterTheSearch) {
  volume_.StopDriver(90);  // past the deadline of the run
  if (HasFatalFailure()) return;
  const std::string mount = volume_.mount();
  const std::string healthy = dir_ / "healthy";
  const pid_t driver = volume_.driver();
  const testsupport::CallResult r = volume_.CallInNamespace(
      [mount, healthy, driver] {
        std::ostringstream out;
        const char16_t letter = LetterOf(mount);
        if (!letter) return std::string("the volume has no letter\n");
        const char16_t other = FreeLetter();
        platform::VolumeNamespace::SetMountPoint(other, healthy);
        static std::atomic<uint32_t> mask;
        mask = 1u << (other - u'A') | 1u << (letter - u'A');
        ImageFileSearch::SetDriveMaskSource([] { return mask.load(); });
        // The start-up search finds the images of both volumes while they answer; then the driver stops.
        ::kill(driver, SIGCONT);
        MainFrame* frame = OpenOffscreenMainWindow();
        if (!frame) return std::string("no window\n");
        auto* images = As<CComboUI>(frame->FindControl(u"combo_package"), u"Combo");
        if (!PumpUntil([&] { return images->GetCount() == 2; }, 30)) out << "the start-up search did not find both\n";
        ::kill(driver, SIGSTOP);
        // Whatever the kernel keeps of the volume's answers lapses.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        frame->ShowPage(kPageUdiskSelected);
        frame->PaintManager().SendNotify(frame->FindControl(u"btn_selected_local"), u"click");
        auto* list = As<CImageFileListUI>(frame->FindControl(u"selected_locallist"), u"ImageFileListUI");
        CPaintManagerUI& pm = frame->PaintManager();
        auto rowOf = [&](char16_t drive) -> CControlUI* {
          for (int i = 0; i < list->GetCount(); ++i) {
            CControlUI* row = list->GetItemAt(i);
            if (pm.FindSubControlByName(row, u"el_name")->GetText()[0] == drive) return row;
          }
          return nullptr;
        };
        auto said = [&](CControlUI* row) {
          if (!row) return std::string("no row");
          const std::u16string size = pm.FindSubControlByName(row, u"el_size")->GetText();
          const bool tickable = pm.FindSubControlByName(row, u"el_name")->IsEnabled();
          return (size.empty()          ? std::string("asking")
                  : size == u"没有响应" ? Utf8(size)
                                        : std::string("a size")) +
                 (tickable ? ", tickable" : "");
        };
        out << "rows " << list->GetCount() << "\n";
        if (!PumpUntil(
                [&] {
                  return rowOf(other) && rowOf(letter) && said(rowOf(other)) == "a size, tickable" &&
                         said(rowOf(letter)) == "没有响应";
                },
                20))
          out << "waited in vain\n";
        out << "H: " << said(rowOf(other)) << "\nX: " << said(rowOf(letter)) << "\n";
        // The window keeps answering: another page of the list and back.
        frame->PaintManager().SendNotify(frame->FindControl(u"btn_selected_orig"), u"click");
        frame->PaintManager().SendNotify(frame->FindControl(u"btn_selected_local"), u"click");
        out << "rows " << list->GetCount() << "\n";
        // The row is filled in once the volume answers again.
        ::kill(driver, SIGCONT);
        PumpUntil([&] { return said(rowOf(letter)) == "a size, tickable"; }, 20);
        out << "X: " << said(rowOf(letter)) << "\n";
        CloseOffscreenMainWindow(frame);
        return out.str();
      },
      60, true);
  EXPECT_TRUE(r.ended) << "the window waits on the stopped driver; after " << r.seconds << " s:\n" << r.output;
  EXPECT_EQ(r.output, "rows 2\nH: a size, tickable\nX: 没有响应\nrows 2\nX: a size, tickable\n");
}

TEST_F(StuckVolumeWindow, RestoreStartSaysTheImagesFolderDoesNotAnswer) {
  volume_.StopDriver(90);  // past the deadline of the run
  if (HasFatalFailure()) return;
  const std::string mount = volume_.mount();
  const pid_t driver = volume_.driver();
  const testsupport::CallResult r = volume_.CallInNamespace(
      [mount, driver] {
        std::ostringstream out;
        const char16_t letter = LetterOf(mount);
        if (!letter) return std::string("the volume has no letter\n");
        // The recovery PE is configured; it is never fetched here.
        const std::string xml =
            "<Default><PELite><URL>http://127.0.0.1:9/ZRPELite.iso</URL><Hint>ZRPELite.iso</Hint></PELite></Default>";
        if (!GlobalConfig::Instance().LoadDefaultXml(xml.c_str(), xml.size())) return std::string("no config\n");
        MainFrame* frame = OpenWindowWhileDevicesAreListed();
        if (!frame) return std::string("no window\n");
        frame->ShowPage(kPageOperation);
        frame->PaintManager().SendNotify(frame->FindControl(u"btn_opt_recovery"), u"click");
        // The image on the silent volume; a target partition of a disk of its own.
        ShowOneImage(frame, RootOf(letter) + u"images\\系统.wim");
        auto* targets = As<CComboUI>(frame->FindControl(u"combo_dest_drive"), u"Combo");
        targets->RemoveAll();
        Partition* target = PartitionOfItsOwnDisk();
        auto* item = new CListLabelElementUI;
        item->SetText(u"目标");
        item->SetTag(reinterpret_cast<uintptr_t>(target));
        targets->Add(item);
        targets->SelectItem(0, false, false);
        // The restore is confirmed in its box.
        PostToUiThread([] {
          if (CPaintManagerUI* box = CPaintManagerUI::FindManagerByName(u"DuiMessageBox"))
            box->SendNotify(box->FindControl(u"btn_ok"), u"click");
        });
        frame->PaintManager().SendNotify(frame->FindControl(u"btn_sys_recovery"), u"click");
        out << "started" << (frame->CurrentPage() == kPageProgress ? " on the progress page" : "") << "\n";
        SayHowTheWizardEnded(frame, letter, out);
        // Its late answer changes nothing.
        SayWhetherALateAnswerChangesIt(frame, driver, out);
        CloseOffscreenMainWindow(frame);
        return out.str();
      },
      40, true);
  EXPECT_TRUE(r.ended) << "the window waits on the stopped driver; after " << r.seconds << " s:\n" << r.output;
  EXPECT_EQ(r.output, "started on the progress page\nerror page: 文件夹没有响应: X:\\images\nstays\n");
}

TEST_F(StuckVolumeWindow, InstallStartSaysTheImagesFolderDoesNotAnswer) {
  volume_.StopDriver(90);  // past the deadline of the run
  if (HasFatalFailure()) return;
  const std::string mount = volume_.mount();
  const pid_t driver = volume_.driver();
  const testsupport::CallResult r = volume_.CallInNamespace(
      [mount, driver] {
        std::ostringstream out;
        const char16_t letter = LetterOf(mount);
        if (!letter) return std::string("the volume has no letter\n");
        // The edition's image was downloaded onto the volume earlier in this run, while it answered.
        static const int edition = 0;
        DownloadTask image;
        image.key = &edition;
        image.kind = DownloadTask::kSystemImage;
        image.fileName = u"系统.wim";
        CacheWhileItAnswered(&edition, RootOf(letter) + u"images\\系统.wim", driver);
        MainFrame* frame = OpenWindowWhileDevicesAreListed();
        if (!frame) return std::string("no window\n");
        // As the edition row's button starts it, onto a partition of a disk of its own.
        RestoreParams request;
        request.flags = RESTORE_INSTALL_OS;
        request.targetPartition = PartitionOfItsOwnDisk();
        frame->ShowPage(kPageProgress);
        (new ImageOpsInstallOSWizards(frame))->Start({image}, request);
        out << "started\n";
        SayHowTheWizardEnded(frame, letter, out);
        // Its late answer changes nothing.
        SayWhetherALateAnswerChangesIt(frame, driver, out);
        CloseOffscreenMainWindow(frame);
        return out.str();
      },
      40, true);
  EXPECT_TRUE(r.ended) << "the window waits on the stopped driver; after " << r.seconds << " s:\n" << r.output;
  EXPECT_EQ(r.output, "started\nerror page: 文件夹没有响应: X:\\images\nstays\n");
}

// How a wizard that fetches the recovery PE first starts, the file in the cache on the silent volume.
struct CachedIsoCase {
  const char* name;
  bool localPe;  // the local PE boot entry, else the USB drive
};

TEST_F(StuckVolumeWindow, WizardsSayTheFolderOfACachedDownloadDoesNotAnswer) {
  const CachedIsoCase cases[] = {{"USB drive", false}, {"local PE boot entry", true}};
  volume_.StopDriver(120);  // past the cases' deadlines together
  if (HasFatalFailure()) return;
  const std::string mount = volume_.mount();
  const pid_t driver = volume_.driver();
  for (const CachedIsoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::CallResult r = volume_.CallInNamespace(
        [&c, mount, driver] {
          std::ostringstream out;
          const char16_t letter = LetterOf(mount);
          if (!letter) return std::string("the volume has no letter\n");
          // Downloaded onto the volume earlier in this run, while it answered.
          static const int pe = 0;
          DownloadTask task;
          task.key = &pe;
          task.fileName = u"ZRPE.iso";
          CacheWhileItAnswered(&pe, RootOf(letter) + u"images\\系统.wim", driver);
          MainFrame* frame = OpenWindowWhileDevicesAreListed();
          if (!frame) return std::string("no window\n");
          // As the page's button starts it.
          if (c.localPe) {
            frame->EnableControls((const char16_t* const[]){u"btn_make_vezer", nullptr}, false);
            frame->ShowPage(kPageProgress);
            auto* wizard = new PEMaintenanceWizards(frame, task, WideString(u"维护"), 3);
            wizard->Start();
          } else {
            frame->ShowPage(kPageProgress);
            auto* wizard = new PEIsoWriterWizards(frame, PEIsoWriterOptions{}, WideString(u"U盘"));
            wizard->SetTasks({task}, nullptr);
            wizard->Start();
          }
          out << "started\n";
          SayHowTheWizardEnded(frame, letter, out);
          if (c.localPe && !frame->FindControl(u"btn_make_vezer")->IsEnabled()) out << "the button stays off\n";
          SayWhetherALateAnswerChangesIt(frame, driver, out);
          CloseOffscreenMainWindow(frame);
          return out.str();
        },
        40, true);
    EXPECT_TRUE(r.ended) << "the window waits on the stopped driver; after " << r.seconds << " s:\n" << r.output;
    EXPECT_EQ(r.output, "started\nerror page: 文件夹没有响应: X:\\images\nstays\n");
  }
}

}  // namespace

namespace {

// The debug log's lines, appended to a file as they come: what a child logs while it ends is read after it.
class FileLog : public LoggingWriter {
 public:
  explicit FileLog(const std::string& path) : path_(path) {}
  int Write(const char* text) override {
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fputs(text, f);
      std::fclose(f);
    }
    return static_cast<int>(std::strlen(text));
  }

 private:
  std::string path_;
};

}  // namespace

// The program's end removes the downloads of its run from the data folder; where that folder's volume
// stopped answering after a download, the end goes on after a bound, says what stays, and the file is
// still whole once the volume answers again. On a volume that answers, the download is gone.
TEST_F(StuckVolumeWindow, ExitDoesNotWaitToRemoveDownloadsOnASilentDataFolder) {
  struct ExitCase {
    const char* name;
    bool silent;  // the data folder is on the volume whose driver is stopped
  };
  const ExitCase cases[] = {{"silent data folder", true}, {"answering data folder", false}};
  volume_.StopDriver(120);  // past the cases' deadlines together
  if (HasFatalFailure()) return;
  const std::string mount = volume_.mount();
  const pid_t driver = volume_.driver();
  const std::string healthy = dir_ / "data";
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_ / (std::string("exit-") + (c.silent ? "silent" : "healthy") + ".log");
    const testsupport::CallResult r = volume_.CallInNamespace(
        [&c, mount, driver, healthy, log] {
          const char16_t letter = LetterOf(mount);
          if (!letter) return std::string("the volume has no letter\n");
          ::kill(driver, SIGCONT);
          const std::string folder = c.silent ? mount + "/data" : healthy;
          std::filesystem::create_directories(folder);
          testsupport::WriteFileBytes(folder + "/ZRPE.iso", std::string(4096, 'p'));
          const std::u16string data = c.silent ? RootOf(letter) + u"data" : ProgramPath(healthy);
          GlobalConfig::Instance().SetAppDataDir(WideString(data.c_str()));
          // Downloaded in this run, no job keeps it: removed at exit, by the handler main() registers.
          static const int pe = 0;
          GlobalDiskCache::Instance()->Add(&pe, WideString((data + u"\\ZRPE.iso").c_str()));
          std::atexit(&GlobalDiskCache::DestroyInstance);
          SetLoggingWriter(new FileLog(log));  // lives through the exit handlers
          ::kill(driver, SIGSTOP);
          // Whatever the kernel keeps of the volume's answers lapses.
          std::this_thread::sleep_for(std::chrono::seconds(2));
          return std::string("ends\n");
        },
        30, true);
    EXPECT_TRUE(r.ended) << "the end waits on the stopped driver; after " << r.seconds << " s:\n" << r.output;
    EXPECT_EQ(r.output, "ends\n");
    const std::string said = testsupport::ReadFileBytes(log);
    if (c.silent) {
      EXPECT_NE(said.find("did not end within 5000 ms"), std::string::npos) << said;
      EXPECT_NE(said.find(":\\data\\ZRPE.iso"), std::string::npos) << "what stays is not named:\n" << said;
      // Left undone, the removal leaves the file whole.
      ::kill(driver, SIGCONT);
      const testsupport::CallResult left = volume_.CallInNamespace(
          [mount] { return std::to_string(std::filesystem::file_size(mount + "/data/ZRPE.iso")) + "\n"; }, 20);
      ::kill(driver, SIGSTOP);
      EXPECT_EQ(left.output, "4096\n");
    } else {
      EXPECT_EQ(said.find("stays"), std::string::npos) << said;
      EXPECT_FALSE(std::filesystem::exists(healthy + "/ZRPE.iso")) << "the download stayed";
    }
  }
}
