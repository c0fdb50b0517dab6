// The program run as a person runs it: with "DebugOutput" on it writes its log lines to
// DebugOutput.log beside the executable; with it off it leaves that file alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ShellQuote;

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string built = ZZ_BINARY_DIR "/src/app/zizorozav";
    if (!fs::exists(built)) GTEST_SKIP() << "program not built";
    fs::create_directory(tmp_ / "bin");
    fs::copy_file(built, exe_);
    fs::create_directory(tmp_ / "data");
    std::u16string data;
    ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(tmp_ / "data", &data));
    // A data folder of its own, so the run chooses nothing on the machine's drives.
    ASSERT_TRUE(platform::SettingsStore::WriteString(u"Software\\YRV", u"AppDataDir", data));
  }
  testsupport::CommandResult RunProgram() {
    // A lock folder of its own, so another program running meanwhile does not make this run a second
    // instance; no display, so the run ends after start-up. The environment is what sudo leaves.
    return testsupport::Run(
        "env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u XDG_RUNTIME_DIR -u SDL_VIDEODRIVER "
        "ZZ_SETTINGS_FILE=" +
        ShellQuote(settings_.file()) + " ZZ_STATE_DIR=" + ShellQuote(tmp_ / "state") +
        " ZZ_RUN_DIR=" + ShellQuote(tmp_ / "run") + " " + ShellQuote(exe_) + " 2>&1");
  }

  testsupport::SettingsSandbox settings_;
  testsupport::TempDir tmp_;
  std::string exe_ = tmp_ / "bin/zizorozav";
  std::string log_ = tmp_ / "bin/DebugOutput.log";
};

TEST_F(ProgramRun, DebugOutputOnWritesTheLogBesideTheProgram) {
  ASSERT_TRUE(platform::SettingsStore::WriteDword(u"Software\\YRV", u"DebugOutput", 1));
  testsupport::WriteFileBytes(log_, "old run\n");
  auto run = RunProgram();
  // A start that shows no window failed, and the caller sees it in one line that says what is missing.
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(run.output, "zizorozav: no display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
  std::string log = testsupport::ReadFileBytes(log_);
  EXPECT_EQ(log.find("old run"), std::string::npos) << "the file is made anew each run";
  EXPECT_NE(log.find("config: data folder from the settings\n"), std::string::npos) << log;
  EXPECT_NE(log.find("UI display cannot be opened: no display\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Main window cannot be created\n"), std::string::npos) << log;
}

TEST_F(ProgramRun, DebugOutputOffLeavesTheFileAlone) {
  ASSERT_TRUE(platform::SettingsStore::WriteDword(u"Software\\YRV", u"DebugOutput", 0));
  auto run = RunProgram();
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_FALSE(fs::exists(log_));
  testsupport::WriteFileBytes(log_, "kept\n");
  run = RunProgram();
  EXPECT_EQ(testsupport::ReadFileBytes(log_), "kept\n");
}

}  // namespace
