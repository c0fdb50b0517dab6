// The README test command (scripts/test.sh) and its clean-up (scripts/reap_test_leftovers.sh), run on a
// small CTest project of sleeping tests so that a run takes seconds: the clean-up ends what the run
// started and nothing else, and an interrupt ends the whole run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

const std::string kScripts = std::string(ZZ_SOURCE_DIR) + "/scripts/";

std::string ProcFile(pid_t pid, const char* name) { return ReadFileBytes("/proc/" + std::to_string(pid) + "/" + name); }

// Whether PID still runs (a zombie has ended).
bool Running(pid_t pid) {
  const std::string stat = ProcFile(pid, "stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

template <typename Done>
bool WaitUntil(Done done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::vector<pid_t> Pids(const std::string& file) {
  std::vector<pid_t> pids;
  std::istringstream in(ReadFileBytes(file));
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

size_t Lines(const std::string& file) {
  const std::string text = ReadFileBytes(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string RandomRunId() {
  std::random_device random;
  std::ostringstream id;
  id << std::hex << random() << random();
  return id.str();
}

// Starts PROGRAM with exactly these arguments and this environment (a process group of its own when
// asked, as a terminal gives a command), its output into OUTPUT when given; every signal as a program
// started from a shell finds it.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            bool ownGroup = false, const std::string& output = "") {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int out = output.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                 : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    if (ownGroup) setpgid(0, 0);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(in);
  return pid;
}

std::vector<std::string> OurEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Waits for a child of ours; its exit code, 128 + the signal that ended it, or -1 when it still ran.
int WaitForExit(pid_t pid, int seconds) {
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the clean-up finds of a run: processes carrying its mark in their environment, and processes
// naming its private folder (drivers started with an empty environment), and nothing else.
TEST(ReapTestLeftovers, EndsTheRunsProcessesAndNoOneElses) {
  TempDir dir;
  const std::string run = RandomRunId(), tmp = dir / "zz-suite.Ab3xYz";
  std::filesystem::create_directories(tmp + "/mnt");
  struct Case {
    const char* what;
    std::string environment;  // empty: started with an empty environment
    std::string name;         // its first argument
    bool ended;
  };
  const std::vector<Case> cases = {
      {"a test's helper", "ZZ_TEST_RUN=" + run, "sleep", true},
      {"a test of a run started by a test of the run", "ZZ_TEST_RUN=" + run + " 77ee01", "sleep", true},
      {"a driver started with an empty environment", "", tmp + "/mnt/driver", true},
      {"an emulator naming a disk of the run", "", "file=" + tmp + "/disk.img", true},
      {"a helper naming the run's folder", "", tmp, true},
      {"a test of another run", "ZZ_TEST_RUN=" + run + "0", "sleep", false},
      {"a test of an enclosing run", "ZZ_TEST_RUN=0" + run, "sleep", false},
      {"a user's program naming a folder that begins with the run's folder's name", "", tmp + "extra/held", false},
      {"a user's program naming a folder that begins with the run's folder's name", "", tmp + "extra", false},
  };
  std::vector<pid_t> pids;
  for (const Case& c : cases) {
    std::vector<std::string> env;
    if (!c.environment.empty()) env.push_back(c.environment);
    pids.push_back(Spawn("/bin/sleep", {c.name, "600"}, env));
  }
  for (pid_t pid : pids)
    ASSERT_TRUE(WaitUntil([&] { return ProcFile(pid, "cmdline").find("600") != std::string::npos; }, 30));

  const auto reap = testsupport::Run("bash " + kScripts + "reap_test_leftovers.sh " + tmp + " " + run);
  EXPECT_EQ(reap.exitCode, 0) << reap.output;
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(!Running(pids[i]), cases[i].ended) << cases[i].what << " (" << cases[i].name << ")\n" << reap.output;
  EXPECT_FALSE(std::filesystem::exists(tmp));

  for (pid_t pid : pids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// A CTest project whose tests each record that they started and leave two processes behind, as
// drivers and helpers of real tests do: one in a session of its own, one started with an empty
// environment (that one names the run's $TMPDIR). They run one at a time.
class TestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "build");
    WriteFileBytes(dir_ / "t.sh",
                   "here=$(dirname \"$0\")\n"
                   "echo \"$1\" >>\"$here/started\"\n"
                   "echo \"$TMPDIR\" >\"$here/tmpdir\"\n"
                   "setsid bash -c 'echo $$ >>\"$1/pids\"; exec -a \"$1/helper\" sleep 600' x \"$here\" "
                   "</dev/null >/dev/null 2>&1 &\n"
                   "env -i /usr/bin/setsid /bin/bash -c 'echo $$ >>\"$1/pids\"; exec -a \"$2/driver\" sleep 600' x "
                   "\"$here\" \"$TMPDIR\" </dev/null >/dev/null 2>&1 &\n"
                   "sleep \"$2\"\n");
  }
  void TearDown() override {
    if (shell_ > 0) {
      kill(-shell_, SIGKILL);
      waitpid(shell_, nullptr, 0);
    }
    for (pid_t pid : Pids(dir_ / "pids")) {
      const std::string name = ProcFile(pid, "cmdline");
      if (name.find("/helper") != std::string::npos || name.find("/driver") != std::string::npos) kill(pid, SIGKILL);
    }
  }
  void MakeProject(int tests, int seconds) {
    std::string list;
    for (int i = 1; i <= tests; ++i) {
      const std::string name = "fake.t" + std::to_string(i);
      list += "add_test(" + name + " \"/bin/bash\" \"" + (dir_ / "t.sh") + "\" \"" + std::to_string(i) + "\" \"" +
              std::to_string(seconds) + "\")\nset_tests_properties(" + name +
              " PROPERTIES RUN_SERIAL \"TRUE\" TIMEOUT \"120\")\n";
    }
    WriteFileBytes(dir_ / "build/CTestTestfile.cmake", list);
  }
  // The test command as a terminal starts it: in a process group of its own.
  void StartTestCommand() {
    shell_ = Spawn("/bin/bash", {"bash", kScripts + "test.sh"},
                   OurEnvironment({"ZZ_TEST_SUITE_DIR=" + (dir_ / "build")}), true, dir_ / "output");
    ASSERT_GT(shell_, 0);
  }
  int WaitForTestCommand() {
    const int code = WaitForExit(shell_, 300);
    if (code >= 0) shell_ = -1;
    return code;
  }
  // The processes the run's tests left behind that still run.
  std::vector<pid_t> LeftRunning() {
    std::vector<pid_t> left;
    for (pid_t pid : Pids(dir_ / "pids"))
      if (Running(pid)) left.push_back(pid);
    return left;
  }

  TempDir dir_;
  pid_t shell_ = -1;
};

// The README run command starts the program from the build folder the test command tests; the test
// command's clean-up leaves it running, and still ends its own tests' leftovers.
TEST_F(TestCommand, AProgramOfTheBuildStartedOutsideTheRunOutlivesIt) {
  MakeProject(3, 1);
  const std::string program = dir_ / "build/src/app/zizorozav";
  std::filesystem::create_directories(dir_ / "build/src/app");
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t outside = Spawn(program, {program, "600"}, OurEnvironment({}));
  ASSERT_TRUE(WaitUntil([&] { return ProcFile(outside, "cmdline").find("600") != std::string::npos; }, 30));

  StartTestCommand();
  const int code = WaitForTestCommand();
  const std::string output = ReadFileBytes(dir_ / "output");
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("test.sh: every stage passed"), std::string::npos) << output;
  EXPECT_TRUE(Running(outside)) << output;
  EXPECT_EQ(Pids(dir_ / "pids").size(), 6u) << output;
  EXPECT_TRUE(LeftRunning().empty()) << output;

  kill(outside, SIGKILL);
  waitpid(outside, nullptr, 0);
}

// An interrupt from the terminal (to the command's process group), a termination of the shell alone,
// a hang-up: the run ends, no test starts after it, nothing it started runs on and its folder goes.
TEST_F(TestCommand, AnInterruptEndsTheWholeRun) {
  const struct {
    int signal;
    bool toGroup;
  } cases[] = {{SIGINT, true}, {SIGTERM, false}, {SIGHUP, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    std::filesystem::remove(dir_ / "started");
    std::filesystem::remove(dir_ / "pids");
    const int tests = 10;
    MakeProject(tests, 3);
    StartTestCommand();
    // Once the first test's helpers are up.
    ASSERT_TRUE(WaitUntil([&] { return Pids(dir_ / "pids").size() >= 2; }, 120)) << ReadFileBytes(dir_ / "output");
    ASSERT_EQ(kill(c.toGroup ? -shell_ : shell_, c.signal), 0);
    const int code = WaitForTestCommand();
    const std::string output = ReadFileBytes(dir_ / "output");
    EXPECT_EQ(code, 128 + c.signal) << output;
    EXPECT_NE(output.find("test.sh: interrupted by SIG"), std::string::npos) << output;

    const size_t started = Lines(dir_ / "started");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(Lines(dir_ / "started"), started) << "tests started after the run ended\n" << output;
    EXPECT_LT(started, static_cast<size_t>(tests));
    EXPECT_TRUE(LeftRunning().empty()) << output;
    const std::string tmp = ReadFileBytes(dir_ / "tmpdir");
    EXPECT_FALSE(std::filesystem::exists(tmp.substr(0, tmp.find('\n')))) << tmp;
    TearDown();
    shell_ = -1;
  }
}

}  // namespace
