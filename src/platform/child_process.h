#pragma once
// Child programs whose life is bound to this program's (the Win32 form is a kill-on-close job object).
#include <memory>
#include <string>
#include <vector>

namespace platform {

class ChildProcess {
 public:
  // Starts `program` (a host path) with `args` (the arguments after the program name). The child has
  // no window or console, inherits no handles, and is ended by EndChildProcesses, which also runs at
  // exit; should this program die without running it, the system ends the child (here: when the
  // starting thread ends). Null when the program cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::string& program, const std::vector<std::string>& args);

  // Forgets the child without ending it: EndChildProcesses still ends it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once the child has ended (does not wait).
  bool HasEnded();
  // Ends the child now and waits until it is gone.
  void Terminate();
  int Id() const { return id_; }

 private:
  explicit ChildProcess(int id) : id_(id) {}
  int id_;
};

// Ends every child started through ChildProcess::Start that still runs.
void EndChildProcesses();

// Lets a program file written by this program be started (by its owner only); a program path.
bool MakeProgramRunnable(const char16_t* path);

}  // namespace platform
