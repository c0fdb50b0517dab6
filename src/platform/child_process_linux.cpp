#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/last_error.h"
#include "platform/naming_snapshot.h"
#include "platform/volume_namespace.h"

extern char** environ;

namespace platform {
namespace {

// Children not yet reaped; each leads a process group of its own (group id = process id).
struct ChildRegistry {
  std::mutex lock;
  std::vector<pid_t> live;
  std::map<pid_t, int> exitCodes;  // of reaped children whose handles still exist
};

ChildRegistry& Registry() {
  static ChildRegistry registry;
  return registry;
}

// setpriv sets the parent-death signal and then runs the program, which posix_spawn alone cannot do.
const char kSetpriv[] = "/usr/bin/setpriv";

// Caller holds the registry lock. True when the child has been reaped now or before.
bool ReapLocked(ChildRegistry& r, pid_t pid, bool wait) {
  auto it = std::find(r.live.begin(), r.live.end(), pid);
  if (it == r.live.end()) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, wait ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  if (got == pid) r.exitCodes[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.live.erase(it);  // reaped, or not ours to wait for (ECHILD)
  return true;
}

void EndChildProcessesAtExit() { EndChildProcesses(); }

// The parent-death signal only covers a child that has set it: until setpriv has run the program,
// an end of this program would leave the child behind. So wait (bounded) until it has.
void WaitForExec(pid_t pid) {
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char target[sizeof kSetpriv + 1];
  for (int i = 0; i < 2000; ++i) {
    ssize_t n = readlink(exe.c_str(), target, sizeof target);
    if (n != static_cast<ssize_t>(sizeof kSetpriv - 1) || std::memcmp(target, kSetpriv, n) != 0) return;
    usleep(500);
  }
}

}  // namespace

namespace {

// Starts the child with its standard output and error on `output` (or /dev/null when -1).
// `files` become the child's descriptors 3, 4, ...; a `uid` other than -1 runs the child as that
// account (with `gid` and no other groups).
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int output,
            const std::vector<int>& files = {}, long uid = -1, long gid = -1) {
  ChildRegistry& r = Registry();
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(EndChildProcessesAtExit); });

  std::vector<std::string> argv;
  if (uid >= 0) {
    if (access(kSetpriv, X_OK) != 0) return -1;
    argv = {kSetpriv,
            "--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(gid),
            "--clear-groups",
            "--pdeathsig",
            "KILL",
            "--"};
  } else if (access(kSetpriv, X_OK) == 0) {
    argv = {kSetpriv, "--pdeathsig", "KILL", "--"};
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // The child inherits the environment, with the snapshot of our naming in place of any it had.
  std::string naming = std::string(kNamingVariable) + "=" + CaptureNamingSnapshot();
  std::vector<char*> cenv;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, naming.c_str(), std::strlen(kNamingVariable) + 1) != 0) cenv.push_back(*e);
  cenv.push_back(naming.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // No console: the standard streams go nowhere; nothing else is inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  for (size_t i = 0; i < files.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, files[i], static_cast<int>(3 + i));
  posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(3 + files.size()));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc;
  {
    // Registered under the same lock that EndChildProcesses takes, so no child escapes it.
    std::lock_guard<std::mutex> g(r.lock);
    // Children whose handles were dropped are reaped here rather than left as zombies.
    for (size_t i = r.live.size(); i-- > 0;) ReapLocked(r, r.live[i], false);
    rc = posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
    if (rc == 0) r.live.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  if (argv.front() == kSetpriv) WaitForExec(pid);
  return pid;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = Spawn(program, args, -1);
  if (pid < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

std::unique_ptr<ChildProcess> ChildProcess::StartAs(const std::string& program, const std::vector<std::string>& args,
                                                    uint32_t uid, uint32_t gid, const std::string& privateText) {
  // Above the child's numbers, so that no dup2 of one overwrites the other before it is moved.
  const int code = open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int text = memfd_create("private", MFD_CLOEXEC);
  const int codeCopy = code < 0 ? -1 : fcntl(code, F_DUPFD_CLOEXEC, 64);
  const int textCopy = text < 0 ? -1 : fcntl(text, F_DUPFD_CLOEXEC, 64);
  // The program's content is no secret: that account may run it.
  const bool ready =
      codeCopy >= 0 && textCopy >= 0 && fchmod(codeCopy, 0755) == 0 &&
      write(textCopy, privateText.data(), privateText.size()) == static_cast<ssize_t>(privateText.size()) &&
      fchown(textCopy, uid, gid) == 0 && fchmod(textCopy, 0400) == 0;
  int error = ready ? 0 : (errno ? errno : EACCES);
  const pid_t pid = ready ? Spawn("/proc/self/fd/3", args, -1, {codeCopy, textCopy}, uid, gid) : -1;
  if (ready && pid < 0) error = errno ? errno : ENOENT;
  for (int fd : {code, text, codeCopy, textCopy})
    if (fd >= 0) ::close(fd);
  if (pid < 0) {
    SetLastErrorFromErrno(error);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

void CurrentAccount(uint32_t* uid, uint32_t* gid) {
  *uid = geteuid();
  *gid = getegid();
}

bool AccountWithoutRoot(uint32_t* uid, uint32_t* gid) {
  auto number = [](const char* name) -> uint32_t {
    const char* text = std::getenv(name);
    if (!text || !*text) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end == '\0' && value > 0 && value < 0xFFFFFFFFul ? static_cast<uint32_t>(value) : 0;
  };
  if (number("SUDO_UID") != 0 && number("SUDO_GID") != 0) {
    *uid = number("SUDO_UID");
    *gid = number("SUDO_GID");
    return true;
  }
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwnam_r("nobody", &entry, buffer, sizeof buffer, &found) != 0 || !found || found->pw_uid == 0) return false;
  *uid = found->pw_uid;
  *gid = found->pw_gid;
  return true;
}

std::unique_ptr<ChildProcess> ChildProcess::StartWithOutput(const std::string& program,
                                                            const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  pid_t pid = Spawn(program, args, fds[1]);
  int error = errno;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    SetLastErrorFromErrno(error);
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid));
  child->output_ = fds[0];
  return child;
}

bool ChildProcess::ReadOutput(std::string* text, unsigned timeoutMs) {
  if (output_ < 0) return false;
  pollfd p{output_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeoutMs));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return true;
  char buffer[4096];
  ssize_t got;
  do {
    got = ::read(output_, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    text->append(buffer, static_cast<size_t>(got));
    return true;
  }
  ::close(output_);
  output_ = -1;
  return false;
}

int ChildProcess::Wait() {
  ChildRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.lock);
  ReapLocked(r, id_, true);
  auto it = r.exitCodes.find(id_);
  return it == r.exitCodes.end() ? -1 : it->second;
}

ChildProcess::~ChildProcess() {
  if (output_ >= 0) ::close(output_);
  ChildRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.lock);
  ReapLocked(r, id_, false);
  r.exitCodes.erase(id_);
}

bool ChildProcess::HasEnded() {
  ChildRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.lock);
  return ReapLocked(r, id_, false);
}

void ChildProcess::Terminate() {
  ChildRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.lock);
  if (std::find(r.live.begin(), r.live.end(), id_) == r.live.end()) return;
  kill(-id_, SIGKILL);
  ReapLocked(r, id_, true);
}

void ChildProcess::RequestEnd() { kill(id_, SIGTERM); }

void EndChildProcesses() {
  ChildRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (pid_t pid : r.live) kill(-pid, SIGKILL);
  while (!r.live.empty()) ReapLocked(r, r.live.front(), true);
}

bool MakeProgramRunnable(const char16_t* path) {
  std::string host;
  if (!VolumeNamespace::ToHostPath(path, &host)) return false;
  if (chmod(host.c_str(), 0700) == 0) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

}  // namespace platform
