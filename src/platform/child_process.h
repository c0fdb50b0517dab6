#pragma once
// Child programs whose life is bound to this program's (the Win32 form is a kill-on-close job object).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class ChildProcess {
 public:
  // Starts `program` (a host path) with `args` (the arguments after the program name). The child has
  // no window or console, inherits no handles, and is ended by EndChildProcesses, which also runs at
  // exit; should this program die without running it, the system ends the child (here: when the
  // starting thread ends). Null, with the last error set, when the program cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::string& program, const std::vector<std::string>& args);
  // The name by which a child of StartAs reads its private text.
  static constexpr char kPrivateTextPath[] = "/proc/self/fd/4";
  // As Start, run as the account `uid`:`gid` (no other groups, no capabilities). The program is handed
  // over as an open file, so the child need not reach the folder that holds it, and `privateText` as a
  // file in memory that only that account may read (kPrivateTextPath): nothing of it on a disk.
  static std::unique_ptr<ChildProcess> StartAs(const std::string& program, const std::vector<std::string>& args,
                                               uint32_t uid, uint32_t gid, const std::string& privateText);
  // As Start, but the child's standard output and error go to one pipe that ReadOutput reads.
  static std::unique_ptr<ChildProcess> StartWithOutput(const std::string& program,
                                                       const std::vector<std::string>& args);

  // Forgets the child without ending it: EndChildProcesses still ends it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once the child has ended (does not wait).
  bool HasEnded();
  // Ends the child now and waits until it is gone.
  void Terminate();
  // Asks the child to end as the system asks a program (here SIGTERM), without waiting; for a
  // child that another thread is waiting for and that has not been reaped yet.
  void RequestEnd();
  int Id() const { return id_; }
  // Appends what the child wrote since the last call, waiting up to `timeoutMs` for something.
  // False once the output is closed and nothing is left (or the child was started without it).
  bool ReadOutput(std::string* text, unsigned timeoutMs);
  // Waits for the end. The exit code, or -1 when the child was killed or its end was not seen.
  int Wait();

 private:
  explicit ChildProcess(int id) : id_(id) {}
  int id_;
  int output_ = -1;
};

// Ends every child started through ChildProcess::Start that still runs.
void EndChildProcesses();

// The account this process runs as.
void CurrentAccount(uint32_t* uid, uint32_t* gid);
// An account without root's rights to run a child as: the user who started this program through
// sudo, else nobody. False when there is none.
bool AccountWithoutRoot(uint32_t* uid, uint32_t* gid);

// Lets a program file written by this program be started (by its owner only); a program path.
bool MakeProgramRunnable(const char16_t* path);

}  // namespace platform
