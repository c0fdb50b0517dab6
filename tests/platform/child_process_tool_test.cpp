#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

using platform::ChildProcess;
using testsupport::TempDir;

// A process is gone when it no longer exists or is only a zombie waiting for a parent that is not us.
bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool WaitUntilGone(int pid) {
  for (int i = 0; i < 500; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Reads a pid that a child wrote into `path`, waiting a bounded time for it to appear.
int ReadPidFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(ChildProcess, RunsUntilTerminatedThenReportsEnded) {
  auto child = ChildProcess::Start("/bin/sleep", {"30"});
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(child->HasEnded());
  child->Terminate();
  EXPECT_TRUE(child->HasEnded());
  EXPECT_TRUE(ProcessGone(child->Id()));
}

TEST(ChildProcess, EndsByItselfAndMissingProgramFails) {
  auto child = ChildProcess::Start("/bin/true", {});
  ASSERT_NE(child, nullptr);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = child->HasEnded();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  // Without the exec shim a missing program fails at once; with it the shim itself ends at once.
  auto missing = ChildProcess::Start("/nonexistent/program", {});
  if (missing) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = missing->HasEnded();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
  }
}

TEST(ChildProcess, TerminateEndsTheWholeProcessGroup) {
  TempDir dir;
  std::string pidFile = dir / "grandchild";
  auto child =
      ChildProcess::Start("/bin/sh", {"-c", "sleep 30 & echo $! > " + testsupport::ShellQuote(pidFile) + "; wait"});
  ASSERT_NE(child, nullptr);
  int grandchild = ReadPidFile(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(ProcessGone(grandchild));
  child->Terminate();
  EXPECT_TRUE(WaitUntilGone(grandchild));
}

TEST(ChildProcess, InheritsNoHandlesAndNoConsole) {
  TempDir dir;
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  std::string out = dir / "fds";
  std::string script = "test -e /proc/$$/fd/" + std::to_string(leaked) + "; echo $? > " + testsupport::ShellQuote(out) +
                       "; readlink /proc/$$/fd/2 >> " + testsupport::ShellQuote(out);
  auto child = ChildProcess::Start("/bin/sh", {"-c", script});
  close(leaked);
  ASSERT_NE(child, nullptr);
  for (int i = 0; i < 500 && !child->HasEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testsupport::ReadFileBytes(out), "1\n/dev/null\n");
}

TEST(ChildProcess, EndChildProcessesEndsForgottenChildren) {
  int pid;
  {
    auto child = ChildProcess::Start("/bin/sleep", {"30"});
    ASSERT_NE(child, nullptr);
    pid = child->Id();
  }  // handle dropped: the child keeps running
  EXPECT_FALSE(ProcessGone(pid));
  platform::EndChildProcesses();
  EXPECT_TRUE(ProcessGone(pid));
}

// The program ending, normally or killed, takes its children along.
TEST(ChildProcessDeathTest, ChildrenEndWithTheProgram) {
  struct Case {
    const char* name;
    bool killed;
  } cases[] = {{"normal exit", false}, {"killed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string pidFile = dir / "pid";
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see the same pid file path
    std::function<bool(int)> how = c.killed ? std::function<bool(int)>(testing::KilledBySignal(SIGKILL))
                                            : std::function<bool(int)>(testing::ExitedWithCode(0));
    EXPECT_EXIT(
        {
          auto child = ChildProcess::Start("/bin/sleep", {"30"});
          if (!child) std::_Exit(3);
          std::ofstream(pidFile) << child->Id() << "\n";
          if (c.killed) raise(SIGKILL);
          std::exit(0);
        },
        how, "");
    int pid = ReadPidFile(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitUntilGone(pid));
  }
}

TEST(ChildProcess, EndsWhenTheStartingThreadEnds) {
  int pid = 0;
  std::thread([&pid] {
    auto child = ChildProcess::Start("/bin/sleep", {"30"});
    if (child) pid = child->Id();  // the thread ends right after the start
  }).join();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntilGone(pid));
  platform::EndChildProcesses();
}

}  // namespace
