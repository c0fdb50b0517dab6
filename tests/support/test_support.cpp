/*
 * Shared test helpers: private temporary folders from mkdtemp, shell commands run through popen
 * with their output and exit code collected, shell quoting, whole-file byte reads and writes, and
 * hex dumps. InProcessOfItsOwn runs the current test case again in a fresh copy of this executable
 * and reports whether the caller is that copy.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zztest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error code, a failed removal never throws from the destructor.
  std::filesystem::remove_all(path_, ec);
}

CommandResult Run(const std::string& commandLine) {
  CommandResult r;
  std::string cmd = commandLine + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  // The result is -1 when pclose failed or the shell did not exit normally, for example when it
  // was killed by a signal.
  r.exitCode = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string ShellQuote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool HaveTool(const std::string& name) { return Run("command -v " + ShellQuote(name) + " >/dev/null").exitCode == 0; }

bool IsRoot() { return geteuid() == 0; }

std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool InProcessOfItsOwn() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  const char* marker = std::getenv("ZZ_TEST_OWN_PROCESS");
  // An environment marker equal to this case's name means this process is the rerun.
  if (marker && name == marker) return true;
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  EXPECT_FALSE(ec) << ec.message();
  // Without this process's state folder: the child makes its own (and its own namespaces).
  const CommandResult child = Run("env -u ZZ_STATE_DIR ZZ_TEST_OWN_PROCESS=" + ShellQuote(name) + " " +
                                  ShellQuote(self) + " --gtest_color=no --gtest_filter=" + ShellQuote(name));
  EXPECT_EQ(child.exitCode, 0) << child.output;
  // Checking for gtest's OK line for this exact case keeps a rerun whose filter matched nothing
  // from passing on its exit code alone.
  EXPECT_NE(child.output.find("[       OK ] " + name + " "), std::string::npos) << child.output;
  return false;
}

std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0xA5 gives "a5".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace testsupport
