#pragma once
// Small helpers shared by the test suites: private temporary folders and outside commands.
#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// A fresh private folder below $TMPDIR (or /tmp), removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int exitCode = -1;   // exit status, or -1 when the command could not run or was killed
  std::string output;  // stdout and stderr together
};

// Runs a shell command line (sh -c) and collects its output.
CommandResult Run(const std::string& commandLine);

// Quotes one argument for sh.
std::string ShellQuote(const std::string& arg);

bool HaveTool(const std::string& name);
bool IsRoot();

std::string ReadFileBytes(const std::string& path);
// Lower-case hexadecimal of the bytes.
std::string Hex(const uint8_t* data, size_t size);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// For a case that needs what a process reads once (the Windows version) read from its own settings:
// in the process that runs the suite, runs this test executable again with only the current case,
// checks that it passed there and returns false (the caller's body then ends); in that process of
// its own, returns true and the body goes on.
bool InProcessOfItsOwn();

}  // namespace testsupport
