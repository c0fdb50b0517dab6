/*
 * Runs `work` in a forked child traced with ptrace and SIGKILLs it as it enters its nth rename,
 * renameat or renameat2 call. A Watchdog thread kills the child once the time limit passes. The
 * result is Killed, Ended when the child exits or dies first, TimedOut when the watchdog fired,
 * and Unsupported when forking or tracing fails or off x86-64.
 */
#include "support/kill_at_rename.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testsupport {

namespace {

// Kills the child once the time is up, unless told first that it ended.
class Watchdog {
 public:
  // fired_ is atomic because the tracing thread reads it while the watchdog thread may set it.
  Watchdog(pid_t pid, int seconds)
      : thread_([this, pid, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return over_; })) {
            fired_ = true;
            kill(pid, SIGKILL);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool over_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace

KillResult KillAtRename(int n, const std::function<void()>& work, int limitSeconds) {
#if defined(__x86_64__)
  const pid_t pid = fork();
  if (pid < 0) return KillResult::Unsupported;
  if (pid == 0) {
    // The child stops itself so the parent can set trace options before `work` runs; 125 means it
    // could not be traced.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    raise(SIGSTOP);
    work();
    _exit(0);
  }
  Watchdog watchdog(pid, limitSeconds);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return watchdog.fired() ? KillResult::TimedOut : KillResult::Unsupported;
  }
  // TRACESYSGOOD marks call stops as SIGTRAP|0x80, apart from real signals; EXITKILL kills the
  // child should the tracer end.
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
    if (WIFEXITED(status) || WIFSIGNALED(status)) return watchdog.fired() ? KillResult::TimedOut : KillResult::Ended;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // Other stops are signals meant for the child, passed on at the next resume, SIGSTOP
      // excepted.
      deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
      continue;
    }
    if (entering) {
      user_regs_struct regs;
      if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
        const long call = static_cast<long>(regs.orig_rax);
        // Call stops alternate between entry and exit; n counts from 1, so n = 2 kills at the
        // second rename's entry, before it takes effect.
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
  return watchdog.fired() ? KillResult::TimedOut : KillResult::Unsupported;
#else
  (void)limitSeconds;
  (void)n;
  (void)work;
  return KillResult::Unsupported;
#endif
}

}  // namespace testsupport
