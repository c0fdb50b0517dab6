// The 32-bit build's hand-over, exercised in this build with a shell script standing in for the
// carried 64-bit program: where it is written, that it runs with the launcher's arguments and
// path, that its exit code comes back, and that nothing is left behind or written through a link.
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/embedded_blob.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::ShellQuote;
using testsupport::TempDir;

std::string Utf8(const WideString& text) {
  char* s = text.ToUtf8();
  std::string r = s ? s : "";
  std::free(s);
  return r;
}

bool Exists(const std::string& host) {
  return testsupport::Run("test -e " + ShellQuote(host) + " -o -L " + ShellQuote(host)).exitCode == 0;
}

TEST(LauncherSidePath, ReplacesTheFileNamesLastDotOnward) {
  struct Case {
    const char16_t* launcher;
    const char* side;
  } cases[] = {
      {u"C:\\Tools\\Zizorozav.exe", "C:\\Tools\\Zizorozav_Win64.exe"},
      {u"C:\\Tools\\my.tool.exe", "C:\\Tools\\my.tool_Win64.exe"},
      {u"C:\\v1.2\\zizorozav", ""},  // the only dot is in a folder's name
      {u"C:\\Tools\\.zizorozav", ""},
      {u"/usr/local/bin/zizorozav", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(SidePathOf(c.launcher)), c.side) << c.side;
}

TEST(LauncherCarriedBuild, OnlyAWholeEntryOfTheRightNameIsTaken) {
  std::string good = testsupport::MakeZip({{"readme.txt", "x"},
                                           {"Zizorozav.exe",
                                            "\x7F"
                                            "ELF carried"}});
  std::string other = testsupport::MakeZip({{"Other.exe", "x"}});
  std::string damaged = testsupport::MakeZip({{"Zizorozav.exe", "carried", true, 0x1234u}});
  struct Case {
    const std::string* zip;
    const char* bytes;  // null: nothing
  } cases[] = {{&good,
                "\x7F"
                "ELF carried"},
               {&other, nullptr},
               {&damaged, nullptr}};
  for (const Case& c : cases) {
    platform::SetEmbeddedBlobOverride("WIN64", c.zip->data(), c.zip->size());
    size_t size = 0;
    void* block = ExtractEmbeddedX64Build(&size);
    if (c.bytes == nullptr) {
      EXPECT_EQ(block, nullptr);
    } else {
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(std::string(static_cast<char*>(block), size), c.bytes);
    }
    std::free(block);
  }
  platform::SetEmbeddedBlobOverride("WIN64", nullptr, 0);
  EXPECT_EQ(ExtractEmbeddedX64Build(nullptr), nullptr);
  platform::ClearEmbeddedBlobOverride("WIN64");
}

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'L', dir_.path()));
    // The stand-in for the 64-bit build records how it was started and ends with code 7.
    build_ = "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$0\" \"$*\" \"$ZZ_LAUNCHER_PATH\" > " +
             ShellQuote(record_.path() + "/run") + "\nexit 7\n";
  }
  void TearDown() override { platform::VolumeNamespace::SetMountPoint(u'L', ""); }
  std::string Record() { return ReadFileBytes(record_.path() + "/run"); }
  int Run(const char16_t* launcher, bool expectRun = true) {
    int code = -100;
    EXPECT_EQ(RunCarriedBuild(launcher, build_.data(), build_.size(), {"--start", "two words"}, &code), expectRun);
    return code;
  }

  TempDir dir_;
  TempDir record_;
  std::string build_;
};

TEST_F(HandOverTest, BesideTheLauncherWithItsArgumentsAndExitCode) {
  EXPECT_EQ(Run(u"L:\\Zizorozav.exe"), 7);
  EXPECT_EQ(Record(), dir_.path() + "/Zizorozav_Win64.exe|--start two words|L:\\Zizorozav.exe\n");
  EXPECT_FALSE(Exists(dir_ / "Zizorozav_Win64.exe")) << "deleted after the child ended";
}

TEST_F(HandOverTest, APrivateTemporaryFolderWhenNothingCanBeWrittenBeside) {
  struct Case {
    const char16_t* launcher;
    const char* why;
  } cases[] = {{u"L:\\zizorozav", "no dot in the name"}, {u"L:\\missing\\Zizorozav.exe", "folder missing"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.launcher), 7) << c.why;
    std::string record = Record();
    std::string ran = record.substr(0, record.find('|'));
    EXPECT_NE(ran.find("/TQN1_Win64.exe"), std::string::npos) << ran;
    EXPECT_FALSE(Exists(ran)) << c.why;
    EXPECT_FALSE(Exists(ran.substr(0, ran.rfind('/')))) << "the private folder goes too";
  }
}

TEST_F(HandOverTest, APlantedLinkIsNeitherFollowedNorDeleted) {
  std::string victim = record_ / "victim";
  testsupport::WriteFileBytes(victim, "precious");
  ASSERT_EQ(testsupport::Run("ln -s " + ShellQuote(victim) + " " + ShellQuote(dir_ / "Zizorozav_Win64.exe")).exitCode,
            0);
  EXPECT_EQ(Run(u"L:\\Zizorozav.exe"), 7);
  EXPECT_EQ(ReadFileBytes(victim), "precious");
  EXPECT_TRUE(Exists(dir_ / "Zizorozav_Win64.exe")) << "only what the launcher wrote is deleted";
  EXPECT_NE(Record().find("/TQN1_Win64.exe"), std::string::npos);
}

// A launcher handles an end request once per process, so the launcher of the next test is this
// program started afresh in that role: ZZ_LAUNCHER_ROLE names the folder with "build" (the carried
// program) and the folder that stands for the launcher's.
class LauncherRole : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = std::getenv("ZZ_LAUNCHER_ROLE");
    if (role == nullptr) return;
    const std::string dir = role;
    const std::string build = ReadFileBytes(dir + "/build");
    platform::VolumeNamespace::SetMountPoint(u'L', dir + "/launcher");
    int code = 0;
    bool ran = RunCarriedBuild(u"L:\\Zizorozav.exe", build.data(), build.size(), {}, &code);
    _exit(ran ? code : 99);
  }
};
::testing::Environment* const kLauncherRole = ::testing::AddGlobalTestEnvironment(new LauncherRole);

TEST_F(HandOverTest, AnEndRequestReachesTheCarriedBuildFirst) {
  // The carried build ends in order on SIGTERM; the launcher must pass the request on and wait,
  // not take its child down with it.
  std::filesystem::create_directories(record_ / "launcher");
  testsupport::WriteFileBytes(record_ / "build", "#!/bin/sh\ntrap 'echo ended-in-order > " +
                                                     ShellQuote(record_ / "end") + "; exit 5' TERM\necho up > " +
                                                     ShellQuote(record_ / "up") + "\nwhile :; do sleep 0.1; done\n");
  pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    setenv("ZZ_LAUNCHER_ROLE", record_.path().c_str(), 1);
    execl("/proc/self/exe", "test_launcher_unit", static_cast<char*>(nullptr));
    _exit(98);
  }
  // The launcher dies should the test give up early, and its child with it.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reap{launcher};
  for (int i = 0; i < 1200 && !Exists(record_ / "up"); ++i) usleep(50 * 1000);
  ASSERT_TRUE(Exists(record_ / "up"));
  kill(launcher, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  reap.pid = 0;
  // The launcher ends once its child has: by the request's signal, or with the child's exit code
  // when its own wait returned first.
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) || (WIFEXITED(status) && WEXITSTATUS(status) == 5))
      << status;
  EXPECT_EQ(ReadFileBytes(record_ / "end"), "ended-in-order\n");
  EXPECT_FALSE(Exists(record_ / "launcher/Zizorozav_Win64.exe"));
}

TEST(LauncherHandOver, ThisBuildRunsItself) {
  // A 64-bit process is never a 32-bit one on a 64-bit system: no hand-over, nothing written.
  int code = -100;
  EXPECT_FALSE(IsWow64());
  EXPECT_FALSE(HandOverToX64Build({}, &code));
  EXPECT_EQ(code, -100);
}

}  // namespace
