// The 32-bit program that scripts/build_i386.sh builds, run on this 64-bit machine: it writes out the
// 64-bit program it carries, starts it with its own arguments, passes its exit code on and leaves
// nothing behind; under linux32 (a 32-bit system) it runs itself and starts nothing. strace is the
// referee for what was started. The runs are made as an unprivileged user, so that the program
// that does the work ends at once with its "missing privilege" code (-1, 255 as an exit status).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using testsupport::ShellQuote;

const std::string kProgram = ZZ_SOURCE_DIR "/build-i386/src/app/zizorozav";

class I386Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same check and reason as scripts/test.sh, which skips building the program on such kernels.
    auto support = testsupport::Run("bash " ZZ_SOURCE_DIR "/scripts/i386_support.sh");
    if (support.exitCode != 0) GTEST_SKIP() << support.output;
    if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << "no 32-bit build (bash scripts/build_i386.sh)";
    if (!testsupport::IsRoot()) GTEST_SKIP() << "runs the program as another user";
    for (const char* tool : {"strace", "setpriv", "linux32", "file"}) {
      if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    }
    // A temporary folder the unprivileged user may write to, and a copy of the program it may run.
    ASSERT_EQ(testsupport::Run("chmod 0777 " + ShellQuote(dir_.path())).exitCode, 0);
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "bin");
    ASSERT_EQ(testsupport::Run("chmod 0777 " + ShellQuote(dir_ / "tmp") + " && cp " + ShellQuote(kProgram) + " " +
                               ShellQuote(dir_ / "bin/zizorozav") + " && chmod 0755 " + ShellQuote(dir_ / "bin") + " " +
                               ShellQuote(dir_ / "bin/zizorozav"))
                  .exitCode,
              0);
  }
  // Runs the program as nobody under strace; the trace of every program started goes to "trace".
  int RunProgram(const std::string& prefix, const std::string& args) {
    auto r = testsupport::Run("cd " + ShellQuote(dir_.path()) + " && strace -f -qq -e trace=execve -o trace " + prefix +
                              " setpriv --reuid=65534 --regid=65534 --clear-groups env -i TMPDIR=" +
                              ShellQuote(dir_ / "tmp") + " ZZ_STATE_DIR=" + ShellQuote(dir_ / "tmp/state") + " " +
                              ShellQuote(dir_ / "bin/zizorozav") + " " + args + " >/dev/null 2>&1; echo $?");
    return std::atoi(r.output.c_str());
  }
  std::string Trace() { return testsupport::ReadFileBytes(dir_ / "trace"); }
  std::string LeftInTmp() {
    return testsupport::Run("find " + ShellQuote(dir_ / "tmp") + " -mindepth 1 -not -path '*/state*'").output;
  }

  testsupport::TempDir dir_;
};

TEST_F(I386Program, IsA32BitProgram) {
  EXPECT_NE(testsupport::Run("file -L " + ShellQuote(kProgram)).output.find("ELF 32-bit"), std::string::npos);
}

TEST_F(I386Program, OnThis64BitSystemItHandsOverWithItsArgumentsAndExitCode) {
  int code = RunProgram("", "--start");
  std::string trace = Trace();
  size_t started = trace.find("TQN1_Win64.exe\", [");
  ASSERT_NE(started, std::string::npos) << "the carried program was not started:\n" << trace;
  std::string line = trace.substr(started, trace.find('\n', started) - started);
  EXPECT_NE(line.find("\"--start\"]"), std::string::npos) << line;
  EXPECT_NE(line.find("= 0"), std::string::npos) << "the carried program could not be started: " << line;
  EXPECT_EQ(code, 255) << "the carried program's exit code";
  EXPECT_EQ(LeftInTmp(), "") << "the carried program and its folder are deleted";
}

TEST_F(I386Program, OnA32BitSystemItRunsItselfAndWritesNothing) {
  int code = RunProgram("linux32", "");
  std::string trace = Trace();
  EXPECT_EQ(trace.find("TQN1_Win64.exe"), std::string::npos) << trace;
  EXPECT_EQ(code, 255) << "its own run ends for the missing privilege";
  EXPECT_EQ(LeftInTmp(), "");
}

}  // namespace
