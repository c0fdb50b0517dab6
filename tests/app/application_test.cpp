// Start-up pieces without a window: the restart argument, the restart clean-up, the single-instance
// lock, the version compare of the update page, the notice placement, the chooser's patterns, the
// image list's time text and the link opener's refusals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/custom_controls.h"
#include "app/dialogs.h"
#include "app/file_picker.h"
#include "app/global_config.h"
#include "app/main_frame.h"
#include "base/wide_string.h"
#include "platform/desktop_actions.h"
#include "platform/instance_lock.h"
#include "platform/process_privileges.h"
#include "platform/settings_store.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"

namespace {

// "C:" is the host's root folder.
std::u16string ProgramPath(const std::string& host) {
  std::u16string p = u"C:" + std::u16string(WideString::FromUtf8(host.c_str()).GetText());
  for (char16_t& c : p) {
    if (c == u'/') c = u'\\';
  }
  return p;
}

TEST(RestartArgument, CountsOnlyAsAWholeArgumentInAnyLetterCase) {
  struct Case {
    std::vector<const char*> args;
    bool restarted;
  } cases[] = {
      {{"zz"}, false},
      {{"zz", "--start"}, true},
      {{"zz", "--START"}, true},
      {{"zz", "-x", "--Start"}, true},
      {{"zz", "--started"}, false},
      {{"zz", "x--start"}, false},
      {{"zz", "--start=1"}, false},
      {{"zz", "C:\\Users\\--start\\file"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasRestartArgument(static_cast<int>(c.args.size()), c.args.data()), c.restarted)
        << (c.args.size() > 1 ? c.args.back() : "(none)");
  }
}

class RestartCleanUp : public ::testing::Test {
 protected:
  testsupport::SettingsSandbox settings_;
  testsupport::TempDir dir_;
};

TEST_F(RestartCleanUp, DeletesTheReplacedFileAndTheValue) {
  std::string old = dir_ / "澜岳装机.exe.bak";
  testsupport::WriteFileBytes(old, "old program");
  ASSERT_TRUE(platform::SettingsStore::WriteString(u"Software\\YRV", u"PendingFileRenameOperations", ProgramPath(old)));
  DeleteReplacedExecutable(1);
  EXPECT_FALSE(std::filesystem::exists(old));
  std::u16string value;
  EXPECT_FALSE(platform::SettingsStore::ReadString(u"Software\\YRV", u"PendingFileRenameOperations", &value));
}

TEST_F(RestartCleanUp, RemovesTheValueWhenTheFileIsMissingOrCannotBeDeleted) {
  // A folder of that name is not a file: it stays, and so does its content; the value goes.
  std::string folder = dir_ / "still_here";
  std::filesystem::create_directories(folder);
  testsupport::WriteFileBytes(folder + "/keep", "x");
  for (const std::string& path : {dir_ / "missing.exe", folder}) {
    ASSERT_TRUE(
        platform::SettingsStore::WriteString(u"Software\\YRV", u"PendingFileRenameOperations", ProgramPath(path)));
    DeleteReplacedExecutable(1);
    std::u16string value;
    EXPECT_FALSE(platform::SettingsStore::ReadString(u"Software\\YRV", u"PendingFileRenameOperations", &value)) << path;
  }
  EXPECT_TRUE(std::filesystem::exists(folder + "/keep"));
  // Without a value nothing happens.
  DeleteReplacedExecutable(1);
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "the lock folder belongs to root";
    runDir_ = dir_ / "run";
    setenv("ZZ_RUN_DIR", runDir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("ZZ_RUN_DIR"); }
  testsupport::TempDir dir_;
  std::string runDir_;
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheFileGoesWithIt) {
  std::unique_ptr<platform::InstanceLock> first, second;
  ASSERT_EQ(platform::InstanceLock::Acquire(&first), platform::InstanceLock::Result::Acquired);
  struct stat st;
  ASSERT_EQ(stat(runDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(platform::InstanceLock::Acquire(&second), platform::InstanceLock::Result::HeldElsewhere);
  EXPECT_EQ(second, nullptr);
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(runDir_ + "/zizorozav.lock"));
  EXPECT_EQ(platform::InstanceLock::Acquire(&second), platform::InstanceLock::Result::Acquired);
}

// The instance that started a restarted run holds the lock until it has ended: the restarted run
// waits for it and takes the lock when it frees, and a later plain start is refused. An instance
// that never lets go is waited for only so long.
TEST_F(InstanceLockTest, RestartedRunWaitsForTheEndingInstanceForABoundedTime) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t old = fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    std::unique_ptr<platform::InstanceLock> held;
    const bool ok = platform::InstanceLock::Acquire(&held) == platform::InstanceLock::Result::Acquired;
    char c = ok ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  // An old instance that hangs: the restarted run gives up after its bound and says so.
  std::unique_ptr<platform::InstanceLock> restartedLock;
  bool timedOut = false;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(TakeInstanceLock(true, &restartedLock, 300, &timedOut));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(restartedLock, nullptr);

  // An old instance that ends while the restarted run waits.
  std::atomic<bool> done{false};
  bool restartedRuns = false;
  // Each look at the lock opens its file: a second open shows the first found the lock held and the
  // run went on waiting, however slowly this machine lets it start.
  const int opens = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(opens, 0);
  ASSERT_GE(inotify_add_watch(opens, platform::InstanceLock::FilePath().c_str(), IN_OPEN), 0);
  std::thread restarted([&] {
    restartedRuns = TakeInstanceLock(true, &restartedLock, 60000, &timedOut);
    done = true;
  });
  int looks = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (looks < 2 && !done && std::chrono::steady_clock::now() < giveUp) {
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(opens, events, sizeof events);
    for (ssize_t at = 0; at < n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(events + at)->len)
      looks += (reinterpret_cast<inotify_event*>(events + at)->mask & IN_OPEN) != 0;
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(opens);
  EXPECT_GE(looks, 2) << "the restarted run did not look at the lock again";
  EXPECT_FALSE(done) << "the restarted run did not wait for the old instance";
  kill(old, SIGKILL);
  waitpid(old, nullptr, 0);
  restarted.join();
  EXPECT_TRUE(restartedRuns);
  EXPECT_FALSE(timedOut);
  ASSERT_NE(restartedLock, nullptr);
  std::unique_ptr<platform::InstanceLock> third;
  EXPECT_FALSE(TakeInstanceLock(false, &third, 0, &timedOut));
  EXPECT_FALSE(timedOut) << "a second plain start is no restart that waited";
  EXPECT_EQ(third, nullptr);
}

TEST_F(InstanceLockTest, RefusesAFolderOthersCanWriteOrALinkedOne) {
  std::filesystem::create_directories(runDir_);
  chmod(runDir_.c_str(), 0777);
  std::unique_ptr<platform::InstanceLock> lock;
  EXPECT_EQ(platform::InstanceLock::Acquire(&lock), platform::InstanceLock::Result::Failed);
  std::filesystem::remove(runDir_);
  std::filesystem::create_directories(dir_ / "elsewhere");
  chmod((dir_ / "elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", runDir_);
  EXPECT_EQ(platform::InstanceLock::Acquire(&lock), platform::InstanceLock::Result::Failed);
  // A lock file planted as a link to another file is not followed.
  std::filesystem::remove(runDir_);
  std::filesystem::create_directories(runDir_);
  chmod(runDir_.c_str(), 0700);
  testsupport::WriteFileBytes(dir_ / "victim", "keep");
  std::filesystem::create_symlink(dir_ / "victim", runDir_ + "/zizorozav.lock");
  EXPECT_EQ(platform::InstanceLock::Acquire(&lock), platform::InstanceLock::Result::Failed);
  EXPECT_EQ(testsupport::ReadFileBytes(dir_ / "victim"), "keep");
}

TEST(Privileges, RootHoldsWhatTheJobsNeed) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root";
  for (auto p : {platform::Privilege::Shutdown, platform::Privilege::SystemEnvironment, platform::Privilege::Backup,
                 platform::Privilege::Restore}) {
    EXPECT_TRUE(platform::HoldsPrivilege(p));
  }
}

TEST(UpdatePage, ShownForAMissingLocalVersionOrAGreaterNewOne) {
  struct Case {
    const char16_t* local;  // null: none
    const char16_t* newer;  // null: none
    bool offered;
  } cases[] = {
      {u"8.61.0.0", u"8.61.0.1", true},        {u"8.61.0.0", u"8.61.0.0", false},
      {u"8.61.0.0", u"8.60.9.9", false},       {u"8.61.0.0", u"9", true},
      {u"8.61.0.0", nullptr, false},           {nullptr, nullptr, true},
      {u"1.2.3.4294967295", u"1.2.4.0", true}, {u"10.0", u"9.99.99.99", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<VersionNumber> local(c.local ? new VersionNumber(c.local) : nullptr);
    std::unique_ptr<VersionNumber> newer(c.newer ? new VersionNumber(c.newer) : nullptr);
    EXPECT_EQ(ShouldOfferUpdate(local.get(), newer.get()), c.offered)
        << (c.local ? "local" : "no local") << " / " << (c.newer ? "new" : "no new");
  }
}

TEST(NoticePlacement, BottomRightOfTheReferenceKeptInTheWorkArea) {
  const ui::Size notice{244, 146};
  struct Case {
    ui::Rect reference, work;
    ui::Point expected;
  } cases[] = {
      // No owner: the work area itself (panel at the bottom).
      {{0, 0, 1920, 1040}, {0, 0, 1920, 1040}, {1920 - 244 - 2, 1040 - 146 - 1}},
      // An owner window inside the screen.
      {{100, 100, 900, 650}, {0, 0, 1920, 1040}, {900 - 244 - 2, 650 - 146 - 1}},
      // An owner running past the right and bottom edges: clamped to the work area.
      {{1500, 800, 2300, 1350}, {0, 0, 1920, 1040}, {1920 - 244, 1040 - 146}},
      // A screen smaller than the notice's offset: left and top edges win.
      {{0, 0, 200, 100}, {0, 0, 200, 100}, {0, 0}},
      // A work area that starts right of a left panel and below a top panel.
      {{-300, -300, 100, 100}, {64, 32, 1280, 800}, {64, 32}},
  };
  for (const Case& c : cases) {
    ui::Point p = NotificationPosition(c.reference, c.work, notice);
    EXPECT_EQ(p.x, c.expected.x) << c.reference.left << "," << c.reference.top;
    EXPECT_EQ(p.y, c.expected.y) << c.reference.left << "," << c.reference.top;
  }
}

TEST(FilePicker, PatternsIgnoreLetterCase) {
  struct Case {
    const char16_t* name;
    const char16_t* patterns;
    bool match;
  } cases[] = {
      {u"OSBAK.GHO", u"*.gho;*.wim;*.esd;*.swm", true},
      {u"系统.Wim", u"*.gho;*.wim", true},
      {u"install.esd", u"*.gho", false},
      {u"README", u"*.*", true},
      {u"a.gho.txt", u"*.gho", false},
      {u"x.swm", u"*.gho;;*.swm", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesPatterns(c.name, c.patterns), c.match);
}

TEST(ImageList, CreationTimeIsShownInUtc) {
  // 2024-02-29 23:30:00 UTC, and the second before the year 2000.
  const uint64_t kEpoch = 11644473600ULL;
  EXPECT_EQ(FormatFileTimeUtc((1709249400ULL + kEpoch) * 10000000ULL + 9999999), u"2024-02-29 23:30:00");
  EXPECT_EQ(FormatFileTimeUtc((946684799ULL + kEpoch) * 10000000ULL), u"1999-12-31 23:59:59");
}

TEST(Links, OnlyWebAddressesAreOpened) {
  std::vector<std::string> opened;
  platform::SetOpenLinkHandler([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  for (const char16_t* refused :
       {u"file:///etc/shadow", u"javascript:alert(1)", u"--help", u"http://a b", u"http:/", u"ftp://host/x", u""}) {
    EXPECT_FALSE(platform::OpenLink(refused));
  }
  EXPECT_TRUE(platform::OpenLink(u"https://例子.cn/下载?a=1"));
  EXPECT_TRUE(platform::OpenLink(u"HTTP://host/"));
  platform::SetOpenLinkHandler(nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://例子.cn/下载?a=1", "HTTP://host/"}));
}

}  // namespace
