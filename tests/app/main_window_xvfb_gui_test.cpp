// The real program under an X server of the test's own, driven with xdotool as a person would: the
// window and its title, the single instance, page changes, the menu writing a setting, the notice,
// refusing to close during a job, a volume whose driver stopped answering, and what is left after the
// program ends. Pages are told apart by the pixels of a screenshot.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/device_names.h"
#include "platform/settings_store.h"
#include "support/stuck_fuse_volume.h"
#include "support/test_support.h"
#include "support/xvfb_display.h"

namespace {

using testsupport::Run;
using testsupport::ShellQuote;

constexpr uint32_t kCaptionBlue = 0x2B6CB0;
constexpr uint32_t kUdiskGreen = 0x2F9E5B;
constexpr uint32_t kBodyGrey = 0xF4F7FB;
constexpr uint32_t kPickerMessageRed = 0xC53D3D;

// One run of the program (the shipped program plus a stand-in job on request) in a sandbox of its
// own: state, settings, lock folder and temporary folder below one test folder.
class ProgramRun {
 public:
  ProgramRun(const std::string& display, const std::string& root) : display_(display), root_(root) {
    std::filesystem::create_directories(root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/state");
    // Downloads go below the test folder (C: is the host's root), so the download engine starts.
    std::filesystem::create_directories(root_ + "/data");
    std::u16string data = u"C:";
    for (char c : root_ + "/data") data.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    platform::SettingsStore::SetFilePath(SettingsFile());
    platform::SettingsStore::WriteString(u"Software\\YRV", u"AppDataDir", data);
    // No update check: the window opens on its start page with the payload's editions.
    platform::SettingsStore::WriteDword(u"Software\\YRV", u"AutoUpdate", 0);
    platform::SettingsStore::SetFilePath("");
  }
  std::string Env() const {
    return "DISPLAY=" + display_ + " SDL_VIDEODRIVER=x11 ZZ_STATE_DIR=" + ShellQuote(root_ + "/state") +
           " ZZ_SETTINGS_FILE=" + ShellQuote(SettingsFile()) + " ZZ_RUN_DIR=" + ShellQuote(root_ + "/run") +
           " TMPDIR=" + ShellQuote(root_ + "/tmp") + " ZZ_FIXTURE_RELEASE=" + ShellQuote(ReleaseFile());
  }
  // `runner` goes before the program (another user's identity, say).
  void Start(const std::string& args = "", const std::string& runner = "") {
    std::filesystem::remove(root_ + "/rc");
    auto r = Run("cd " + ShellQuote(root_) + " && ( " + Env() + " " + runner + " " + ShellQuote(Program()) + " " +
                 args + " >>" + ShellQuote(root_ + "/log") + " 2>&1; echo $? > " + ShellQuote(root_ + "/rc") +
                 " ) >/dev/null 2>&1 & echo $!");
    shell_ = std::atoi(r.output.c_str());
  }
  // Ends a run the test left running.
  void Kill() {
    if (shell_ > 0 && !std::filesystem::exists(root_ + "/rc")) Run("pkill -KILL -P " + std::to_string(shell_));
  }
  // The exit code once the run has ended, waiting up to `seconds`; -999 when it has not.
  int WaitForExit(int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (std::filesystem::exists(root_ + "/rc")) {
        std::string rc = testsupport::ReadFileBytes(root_ + "/rc");
        if (!rc.empty()) return std::atoi(rc.c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -999;
  }
  // A second start in the foreground.
  testsupport::CommandResult RunAgain() {
    return Run("cd " + ShellQuote(root_) + " && " + Env() + " timeout 20 " + ShellQuote(Program()));
  }
  std::string Log() const { return testsupport::ReadFileBytes(root_ + "/log"); }
  std::string SettingsFile() const { return root_ + "/settings.json"; }
  std::string ReleaseFile() const { return root_ + "/release"; }
  std::string LockFile() const { return root_ + "/run/zizorozav.lock"; }
  std::string TempFolder() const { return root_ + "/tmp"; }
  static std::string Program() { return ZZ_BINARY_DIR "/tests/app/zizorozav_window_fixture"; }

 private:
  std::string display_;
  std::string root_;
  int shell_ = 0;
};

struct WindowPos {
  std::string id;
  int x = 0;
  int y = 0;
};

class MainWindowXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "the program runs as root";
    for (const char* tool : {"Xvfb", "xdotool", "xwd", "xprop"}) {
      if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed; window test skipped";
    }
    ASSERT_TRUE(x_.Start()) << "could not start Xvfb on a free display";
    run_ = std::make_unique<ProgramRun>(x_.display(), dir_.path());
  }
  void TearDown() override {
    if (run_) run_->Kill();
  }

  // xprop prints UTF-8 names as octal escapes outside a UTF-8 locale. A tool that waits on a busy
  // server gives up instead of holding the test until its time runs out.
  std::string X(const std::string& command) {
    return testsupport::Run("DISPLAY=" + x_.display() + " LC_ALL=C.UTF-8 timeout 20 " + command).output;
  }
  // Ids of the visible windows whose name matches.
  std::vector<std::string> Windows(const std::string& name) {
    std::vector<std::string> ids;
    std::string out = X("xdotool search --onlyvisible --name " + ShellQuote(name) + " 2>/dev/null");
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      if (end > at) ids.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    return ids;
  }
  // Bounded by the clock, not by the number of looks: each look runs X tools, which a loaded
  // machine makes slow.
  bool WaitFor(const std::function<bool()>& test, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      if (test()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  WindowPos Where(const std::string& id) {
    WindowPos p{id};
    std::string g = X("xdotool getwindowgeometry --shell " + id);
    size_t xs = g.find("X="), ys = g.find("Y=");
    if (xs != std::string::npos) p.x = std::atoi(g.c_str() + xs + 2);
    if (ys != std::string::npos) p.y = std::atoi(g.c_str() + ys + 2);
    return p;
  }
  // The main window, once shown; its title ends in the version.
  WindowPos MainWindow() {
    EXPECT_TRUE(WaitFor([&] { return Windows(" - V").size() == 1; }, 20)) << run_->Log();
    auto ids = Windows(" - V");
    return ids.empty() ? WindowPos{} : Where(ids[0]);
  }
  // Each click is followed by a wait for what it does.
  void Click(const WindowPos& w, int x, int y) {
    X("xdotool mousemove --sync " + std::to_string(w.x + x) + " " + std::to_string(w.y + y) + " click 1");
  }
  uint32_t PixelAt(const WindowPos& w, int x, int y) {
    testsupport::Screenshot shot;
    if (!testsupport::TakeScreenshot(x_.display(), &shot)) return 0xFFFFFFFF;
    return shot.At(w.x + x, w.y + y);
  }
  // A page is drawn on its own time after what showed it; each look takes a screenshot.
  bool WaitForPixel(const WindowPos& w, int x, int y, uint32_t color) {
    return WaitFor([&] { return testsupport::ColorNear(PixelAt(w, x, y), color); }, 15);
  }
  void SaveWindow(const WindowPos& w, const std::string& name, int width = 800, int height = 550) {
    testsupport::Screenshot shot;
    if (testsupport::TakeScreenshot(x_.display(), &shot)) {
      std::filesystem::create_directories(ZZ_BINARY_DIR "/tests/app/screens");
      shot.SavePng(ZZ_BINARY_DIR "/tests/app/screens/" + name + ".png", w.x, w.y, width, height);
    }
  }
  // Whether a process started from the program's temporary folder (aria2c) runs. The pattern starts
  // with a class so that it does not match the shell that runs pgrep.
  bool ChildRuns() {
    const std::string tmp = run_->TempFolder();
    return testsupport::Run("pgrep -f " + ShellQuote("[" + tmp.substr(0, 1) + "]" + tmp.substr(1))).exitCode == 0;
  }
  // Ends the program with its close button; it must be gone within a few seconds with code 0, and
  // leave no lock, no download engine and nothing in its temporary folder.
  void CloseAndCheckLeftovers(const WindowPos& w) {
    Click(w, 780, 20);
    EXPECT_EQ(run_->WaitForExit(15), 0) << run_->Log();
    EXPECT_FALSE(std::filesystem::exists(run_->LockFile()));
    EXPECT_FALSE(ChildRuns()) << "a child of the program still runs";
    EXPECT_TRUE(std::filesystem::is_empty(run_->TempFolder())) << "temporary files were left";
  }

  testsupport::TempDir dir_;
  testsupport::OwnXvfb x_;
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(MainWindowXvfb, OneWindowWithItsTitlePagesSwitchAndNothingIsLeftAfterClose) {
  // The notice's own 15 s would race the steps below on a loaded machine; its self-close is checked
  // where the clock is the test's.
  run_->Start("--notice-stays");
  WindowPos w = MainWindow();
  ASSERT_FALSE(w.id.empty());
  std::string name = X("xprop -id " + w.id + " _NET_WM_NAME");
  EXPECT_NE(name.find("\"澜岳装机 - V"), std::string::npos) << name;
  EXPECT_NE(X("xprop -id " + w.id + " _NET_WM_ICON | head -c 200").find("Icon (64 x 64)"), std::string::npos);

  // The download engine runs from the program's temporary folder.
  EXPECT_TRUE(WaitFor([&] { return ChildRuns(); }, 10)) << "aria2c was not started";

  // A second start ends at once, without a window of its own.
  auto second = run_->RunAgain();
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(Windows(" - V").size(), 1u);

  // The start page: caption and the green USB tile.
  EXPECT_TRUE(WaitForPixel(w, 400, 10, kCaptionBlue)) << "no caption";
  ASSERT_TRUE(WaitForPixel(w, 250, 300, kUdiskGreen)) << "the start page is not shown";
  // The USB tile opens the USB page, whose first mode is underlined; back returns to the start.
  Click(w, 307, 227);
  EXPECT_TRUE(WaitForPixel(w, 84, 84, kCaptionBlue)) << "the USB page is not shown";
  EXPECT_TRUE(WaitForPixel(w, 250, 300, kBodyGrey)) << "the start page's tile is still drawn";
  SaveWindow(w, "udisk_page");
  Click(w, 736, 70);  // "返回"
  EXPECT_TRUE(WaitForPixel(w, 250, 300, kUdiskGreen)) << "back did not return to the start page";

  // The notice closes on Escape pressed in the main window.
  ASSERT_TRUE(WaitFor([&] { return Windows("^Warning$").size() == 1; })) << "no start-up notice";
  X("xdotool windowfocus --sync " + w.id + " key Escape");
  EXPECT_TRUE(WaitFor([&] { return Windows("^Warning$").empty(); }, 5)) << "the notice is still shown";
  SaveWindow(w, "main_page");

  // The menu closes on a click outside it, changing nothing.
  Click(w, 700, 20);
  ASSERT_TRUE(WaitFor([&] { return !Windows("^MenuWnd$").empty(); }, 5)) << "the menu did not open";
  SaveWindow(w, "menu");
  Click(w, 300, 480);
  EXPECT_TRUE(WaitFor([&] { return Windows("^MenuWnd$").empty(); }, 5)) << "the menu stayed after a click outside";
  // "执行完成重启" is on by default; a click turns it off in the settings store.
  Click(w, 700, 20);
  ASSERT_TRUE(WaitFor([&] { return !Windows("^MenuWnd$").empty(); }, 5)) << "the menu did not open";
  Click(w, 740, 57);
  EXPECT_TRUE(WaitFor([&] { return Windows("^MenuWnd$").empty(); }, 5)) << "the menu did not close after a click";
  platform::SettingsStore::SetFilePath(run_->SettingsFile());
  uint32_t reboot = 7;
  EXPECT_TRUE(WaitFor([&] {
    return platform::SettingsStore::ReadDword(u"Software\\YRV", u"RebootAfterDone", &reboot) && reboot == 0;
  })) << "the setting reads "
      << reboot;
  platform::SettingsStore::SetFilePath("");

  CloseAndCheckLeftovers(w);
}

// The keyboard alone: Tab to the menu button and Space open the menu under its button, wherever the
// pointer rests (here outside the window, where it was last seen at no place of the button's).
TEST_F(MainWindowXvfb, TheMenuOpenedByTheKeyboardDropsFromItsButton) {
  run_->Start("--notice-stays");  // the notice's own 15 s would race the wait below on a loaded machine
  WindowPos w = MainWindow();
  ASSERT_FALSE(w.id.empty());
  ASSERT_TRUE(WaitFor([&] { return Windows("^Warning$").size() == 1; })) << "no start-up notice";
  X("xdotool windowfocus --sync " + w.id + " key Escape");
  ASSERT_TRUE(WaitFor([&] { return Windows("^Warning$").empty(); }, 5)) << "the notice is still shown";
  struct Rest {
    const char* where;
    int x, y;  // relative to the window
  } rests[] = {{"outside the window", -100, -100}, {"on the page", 300, 400}};
  for (const Rest& rest : rests) {
    SCOPED_TRACE(rest.where);
    X("xdotool mousemove --sync " + std::to_string(w.x + rest.x) + " " + std::to_string(w.y + rest.y));
    // "官方网站", "交流群", "视频教程", then the menu button, which keeps the focus after the menu closed.
    const bool first = &rest == &rests[0];
    X("xdotool windowfocus --sync " + w.id + " key --delay 60 " + (first ? "Tab Tab Tab Tab space" : "space"));
    ASSERT_TRUE(WaitFor([&] { return Windows("^MenuWnd$").size() == 1; }, 5)) << "the menu did not open";
    WindowPos menu = Where(Windows("^MenuWnd$")[0]);
    EXPECT_NEAR(menu.x - w.x, 680, 2) << "not under the menu button";
    EXPECT_NEAR(menu.y - w.y, 40, 2) << "not under the menu button";
    if (rest.x < 0) SaveWindow(w, "menu_by_keyboard", 900, 550);
    X("xdotool windowfocus --sync " + Windows("^MenuWnd$")[0] + " key Escape");
    ASSERT_TRUE(WaitFor([&] { return Windows("^MenuWnd$").empty(); }, 5)) << "Escape left the menu open";
  }
  CloseAndCheckLeftovers(w);
}

// A message box keeps the keyboard while it is up: after a click on its main window, under a window
// manager that hands the focus to what was clicked (openbox, when installed) or with the focus given
// to the main window by hand, Enter still answers the box.
TEST_F(MainWindowXvfb, AMessageBoxKeepsTheKeyboardAfterAClickOnTheMainWindow) {
  int manager = 0;
  if (testsupport::HaveTool("openbox")) {
    auto r = testsupport::Run("DISPLAY=" + x_.display() + " HOME=" + ShellQuote(dir_.path()) +
                              " openbox --sm-disable >/dev/null 2>&1 & echo $!");
    manager = std::atoi(r.output.c_str());
    ASSERT_TRUE(WaitFor([&] {
      return X("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    })) << "openbox did not start";
  }
  struct StopManager {
    int pid;
    ~StopManager() {
      if (pid > 0) kill(pid, SIGTERM);
    }
  } stop{manager};
  run_->Start("--fake-job");
  WindowPos w = MainWindow();
  ASSERT_FALSE(w.id.empty());
  ASSERT_TRUE(WaitForPixel(w, 200, 218, kCaptionBlue)) << "the progress page is not shown";
  Click(w, 780, 20);  // refused during the job: a box says why
  ASSERT_TRUE(WaitFor([&] { return Windows("^DuiMessageBox$").size() == 1; }, 5)) << "no message box says why";
  const std::string box = Windows("^DuiMessageBox$")[0];
  EXPECT_NE(X("xprop -id " + box + " _NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos)
      << "the box is not modal to the window manager";
  EXPECT_NE(X("xprop -id " + box + " WM_TRANSIENT_FOR").find("window id"), std::string::npos);

  Click(w, 400, 500);                                     // below the box, on the main window
  if (!manager) X("xdotool windowfocus --sync " + w.id);  // what a manager does on a click
  EXPECT_TRUE(WaitFor([&] { return X("xdotool getwindowfocus") == box + "\n"; }, 5))
      << "the focus did not go back to the box";
  X("xdotool key Return");
  EXPECT_TRUE(WaitFor([&] { return Windows("^DuiMessageBox$").empty(); }, 5)) << "Enter did not reach the box";
  EXPECT_EQ(Windows(" - V").size(), 1u) << "the main window went";

  testsupport::WriteFileBytes(run_->ReleaseFile(), "");
  EXPECT_TRUE(WaitForPixel(w, 200, 218, kBodyGrey)) << "the progress page is still shown";
  CloseAndCheckLeftovers(w);
}

TEST_F(MainWindowXvfb, WithoutRootItSaysWhatItNeedsOnTheTerminalAndInABox) {
  if (!testsupport::HaveTool("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  // Without a display the terminal hears it.
  auto plain = testsupport::Run("cd / && env -u DISPLAY -u WAYLAND_DISPLAY " + nobody + " " +
                                ShellQuote(ProgramRun::Program()) + " 2>&1");
  EXPECT_EQ(plain.exitCode, 255);
  EXPECT_NE(plain.output.find("zizorozav: it must run as root"), std::string::npos) << plain.output;
  // With one, a box says it too.
  run_->Start("", nobody);
  ASSERT_TRUE(WaitFor([&] { return Windows("^DuiMessageBox$").size() == 1; }, 20)) << "no message box: " << run_->Log();
  EXPECT_TRUE(Windows(" - V").empty()) << "the main window opened without root";
  WindowPos box = Where(Windows("^DuiMessageBox$")[0]);
  SaveWindow(box, "root_needed");
  Click(box, 516, 264);  // "确定"
  EXPECT_EQ(run_->WaitForExit(10), 255);
  EXPECT_NE(run_->Log().find("zizorozav: it must run as root"), std::string::npos) << run_->Log();
}

TEST_F(MainWindowXvfb, CloseIsRefusedWhileAJobRunsAndAllowedAfterIt) {
  run_->Start("--fake-job");
  WindowPos w = MainWindow();
  ASSERT_FALSE(w.id.empty());
  // The stand-in job shows the progress page with its bar at 42 %.
  ASSERT_TRUE(WaitForPixel(w, 200, 218, kCaptionBlue)) << "the progress page is not shown";
  SaveWindow(w, "progress_page");

  Click(w, 780, 20);
  ASSERT_TRUE(WaitFor([&] { return Windows("^DuiMessageBox$").size() == 1; }, 5)) << "no message box says why";
  EXPECT_EQ(Windows(" - V").size(), 1u);
  EXPECT_EQ(run_->WaitForExit(0), -999) << "the program ended during the job";
  WindowPos box = Where(Windows("^DuiMessageBox$")[0]);
  Click(box, 516, 264);  // "确定"
  EXPECT_TRUE(WaitFor([&] { return Windows("^DuiMessageBox$").empty(); }, 5));

  // The job ends: its sink shows the success page through the window's host; now closing works.
  testsupport::WriteFileBytes(run_->ReleaseFile(), "");
  EXPECT_TRUE(WaitForPixel(w, 200, 218, kBodyGrey)) << "the progress page is still shown";
  CloseAndCheckLeftovers(w);
}

// A volume whose driver stopped answering (ntfs-3g, SIGSTOPped; see support/stuck_fuse_volume.h),
// as a hung disk or a gone network server: in the chooser that the backup page's 浏览 opened there,
// its root typed with Enter in 文件名 makes it say below its list that the folder does not answer (its
// red line), Cancel closes it, and the window's close button ends the program within seconds.
TEST_F(MainWindowXvfb, AVolumeThatStoppedAnsweringHoldsNeitherTheChooserNorTheClose) {
  if (!testsupport::HaveTool("nsenter")) GTEST_SKIP() << "needs nsenter";
  testsupport::TempDir volumeDir;
  testsupport::StuckFuseVolume volume(volumeDir.path());
  volume.Start("echo hello > \"$MNT/hello.txt\"");
  if (IsSkipped() || HasFatalFailure()) return;
  // The letter the program gives the volume, as a program in the namespace sees it.
  const std::string mount = volume.mount();
  const testsupport::CallResult letter = volume.CallInNamespace(
      [mount] {
        for (const auto& d : platform::ListDriveLetters())
          if (d.mountPoint == mount) return std::string(1, static_cast<char>(d.letter));
        return std::string();
      },
      20);
  ASSERT_EQ(letter.output.size(), 1u) << "the volume has no letter";
  run_->Start("--notice-stays", volume.EnterPrefix());
  WindowPos w = MainWindow();
  ASSERT_FALSE(w.id.empty());
  ASSERT_TRUE(WaitForPixel(w, 250, 300, kUdiskGreen)) << "the start page is not shown";
  Click(w, 492, 227);  // "备份还原"
  Click(w, 208, 70);   // "系统备份"
  Click(w, 400, 161);  // "镜像文件"
  X("xdotool windowfocus --sync " + w.id + " key --delay 30 ctrl+a BackSpace type --delay 30 " +
    ShellQuote(letter.output + ":\\hello.txt"));

  Click(w, 716, 161);  // "浏览..."
  ASSERT_TRUE(WaitFor([&] { return Windows("^DuiDialog$").size() == 1; }, 10)) << "the chooser did not open";
  WindowPos picker = Where(Windows("^DuiDialog$")[0]);
  // The red line below the list, between the list and 文件名.
  auto saysSo = [&] {
    testsupport::Screenshot shot;
    if (!testsupport::TakeScreenshot(x_.display(), &shot)) return false;
    for (int y = 304; y < 324; ++y)
      for (int x = 16; x < 300; ++x)
        if (testsupport::ColorNear(shot.At(picker.x + x, picker.y + y), kPickerMessageRed, 24)) return true;
    return false;
  };
  EXPECT_FALSE(saysSo()) << "the chooser complains while the volume answers";

  volume.StopDriver(90);  // past the waits below together
  if (HasFatalFailure()) return;
  Click(picker, 173, 349);  // "文件名"
  X("xdotool windowfocus --sync " + picker.id + " key --delay 30 ctrl+a BackSpace type --delay 30 " +
    ShellQuote(letter.output + ":\\"));
  X("xdotool windowfocus --sync " + picker.id + " key Return");
  EXPECT_TRUE(WaitFor(saysSo, 15)) << "the chooser does not say that the folder does not answer";
  SaveWindow(picker, "chooser_silent_volume", 560, 420);
  Click(picker, 399, 390);  // "取消"
  EXPECT_TRUE(WaitFor([&] { return Windows("^DuiDialog$").empty(); }, 5)) << "Cancel did not close the chooser";

  Click(w, 780, 20);
  EXPECT_EQ(run_->WaitForExit(10), 0) << "the program did not end: " << run_->Log();
  EXPECT_FALSE(std::filesystem::exists(run_->LockFile()));
  EXPECT_FALSE(ChildRuns()) << "a child of the program still runs";
}

}  // namespace
