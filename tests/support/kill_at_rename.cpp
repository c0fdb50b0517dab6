#include "support/kill_at_rename.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

KillResult KillAtRename(int n, const std::function<void()>& work) {
#if defined(__x86_64__)
  const pid_t pid = fork();
  if (pid < 0) return KillResult::Unsupported;
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    raise(SIGSTOP);
    work();
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return KillResult::Unsupported;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return KillResult::Unsupported;
  }
  int seen = 0, deliver = 0;
  bool entering = true;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) break;
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return KillResult::Ended;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
      continue;
    }
    if (entering) {
      user_regs_struct regs;
      if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
        const long call = static_cast<long>(regs.orig_rax);
        if ((call == SYS_rename || call == SYS_renameat || call == SYS_renameat2) && ++seen == n) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          return KillResult::Killed;
        }
      }
    }
    entering = !entering;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return KillResult::Unsupported;
#else
  (void)n;
  (void)work;
  return KillResult::Unsupported;
#endif
}

}  // namespace testsupport
