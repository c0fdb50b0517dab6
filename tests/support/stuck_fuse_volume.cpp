#include "support/stuck_fuse_volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Stdin from /dev/null, output to `log` (not the test's own, which ctest reads to its end), and
// with `closeOthers` no other descriptor of the test. Only async-signal-safe calls: it runs between fork
// and exec.
void DetachDescriptors(const char* log, bool closeOthers = true) {
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  if (closeOthers) ::syscall(SYS_close_range, 3, ~0u, 0);
}

// The new namespace's copies of other tests' mounts would keep their file systems alive (and their
// loop devices busy, their FUSE drivers running) after those tests unmount them: the copies of
// user-space and loop-device mounts and of everything below /tmp go at once. Runs between fork and
// exec: `buffer` is allocated beforehand.
void DropForeignMounts(char* buffer, size_t size) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t length = 0;
  for (ssize_t n; length + 1 < size && (n = ::read(fd, buffer + length, size - 1 - length)) > 0;)
    length += static_cast<size_t>(n);
  ::close(fd);
  buffer[length] = 0;
  for (char* line = buffer; line < buffer + length;) {
    char* end = std::strchr(line, '\n');
    if (!end) end = buffer + length;
    *end = 0;
    // Fields: id parent major:minor root mount-point options [optional...] - type source options.
    char* field[6] = {};
    char* at = line;
    for (int i = 0; i < 6 && at; ++i) {
      field[i] = at;
      at = std::strchr(at, ' ');
      if (at) *at++ = 0;
    }
    char* dash = at ? std::strstr(at, " - ") : nullptr;
    if (at && std::strncmp(at, "- ", 2) == 0) dash = at - 1;
    if (field[4] && dash) {
      const char* type = dash + 3;
      const char* source = std::strchr(type, ' ');
      source = source ? source + 1 : "";
      // The mount point with its octal escapes (\040 for a space) undone, in place.
      char* point = field[4];
      char* out = point;
      for (const char* in = point; *in; ++out) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
          *out = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
          in += 4;
        } else {
          *out = *in++;
        }
      }
      *out = 0;
      const bool foreign = std::strncmp(type, "fuse", 4) == 0 || std::strncmp(source, "/dev/loop", 9) == 0 ||
                           std::strncmp(point, "/tmp/", 5) == 0;
      if (foreign && std::strcmp(point, "/") != 0) ::umount2(point, MNT_DETACH);
    }
    line = end + 1;
  }
}

// Waits up to `until` for `pid` to end; true when it has (and is reaped).
bool ReapBy(pid_t pid, Clock::time_point until) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string MountNamespaceOf(pid_t pid) {
  char buf[256];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool ProcessEnded(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

void StuckFuseVolume::Start(const std::string& inside) {
  for (const char* tool : {"mkntfs", "ntfs-3g", "sfdisk", "mountpoint", "losetup"})
    if (!HaveTool(tool)) GTEST_SKIP() << "needs " << tool;
  image_ = dir_ + "/ntfs.img";
  ASSERT_TRUE(MakeSparseFile(image_, 64 << 20));
  ASSERT_EQ(Run("printf 'label: dos\\n,,7\\n' | sfdisk -q " + ShellQuote(image_)).exitCode, 0);
  DumpedTable dump;
  ASSERT_TRUE(DumpTable(image_, &dump));
  ASSERT_EQ(dump.partitions.size(), 1u);
  whole_ = std::make_unique<LoopDevice>(image_);
  part_ = std::make_unique<LoopDevice>(image_, dump.partitions[0].start * 512, dump.partitions[0].size * 512);
  ASSERT_TRUE(whole_->ok() && part_->ok());
  const CommandResult mkntfs = Run("mkntfs -Q -q -L STUCK " + part_->device() + " 2>&1");
  ASSERT_EQ(mkntfs.exitCode, 0) << mkntfs.output;

  // The namespace's first process runs ntfs-3g in the foreground, waits for its mount and runs the
  // test's commands there; "ready" tells that they are done.
  mount_ = dir_ + "/mnt";
  std::filesystem::create_directories(mount_);
  const std::string script = "MNT=" + ShellQuote(mount_) + "; DIR=" + ShellQuote(dir_) + "\nntfs-3g -o no_detach " +
                             part_->device() + " \"$MNT\" &\necho $! > \"$DIR/driver\"\n" +
                             "i=0; until mountpoint -q \"$MNT\"; do i=$((i+1)); [ $i -gt 600 ] && exit 1; sleep 0.05; "
                             "done\n" +
                             inside + "\n[ $? = 0 ] || exit 1\ntouch \"$DIR/ready\"\nwait\n";
  const std::string log = dir_ + "/namespace.log";
  std::vector<char> scratch(8 << 20);
  std::fflush(nullptr);
  nsRoot_ = ::fork();
  ASSERT_GE(nsRoot_, 0);
  if (nsRoot_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    DetachDescriptors(log.c_str());
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(120);
    DropForeignMounts(scratch.data(), scratch.size());
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(dir_ + "/ready") && Clock::now() < until && !ReapBy(nsRoot_, Clock::now()))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/ready")) << ReadText(log);
  driver_ = std::atoi(ReadText(dir_ + "/driver").c_str());
  namespace_ = MountNamespaceOf(nsRoot_);
  ASSERT_GT(driver_, 0);
  ASSERT_NE(namespace_, "");
  ASSERT_NE(namespace_, MountNamespaceOf(::getpid()));
  namespaceFd_ = ::open(("/proc/" + std::to_string(nsRoot_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(namespaceFd_, 0);
}

std::string StuckFuseVolume::EnterPrefix() const {
  return "nsenter --mount=/proc/" + std::to_string(nsRoot_) + "/ns/mnt";
}

void StuckFuseVolume::Finish() {
  if (finished_) return;
  finished_ = true;
  // Everything in the namespace goes (the driver first: its waiters then get ENOTCONN), then the
  // children are reaped, the watchdog is ended and the loop devices go with their objects.
  if (driver_ > 0) ::kill(driver_, SIGKILL);
  KillNamespace();
  const auto until = Clock::now() + std::chrono::seconds(30);
  // The namespace is ours to drop, once the driver has ended: a block-device FUSE driver that
  // drops it unmounts its own volume as it dies and waits for ever for its own answer.
  while (driver_ > 0 && !ProcessEnded(driver_) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (nsRoot_ > 0) {
    EXPECT_TRUE(ReapBy(nsRoot_, until));
  }
  for (pid_t c : children_) {
    EXPECT_TRUE(ReapBy(c, until)) << "a child still waits on the stopped mount";
  }
  if (namespaceFd_ >= 0) ::close(namespaceFd_);
  if (watchdog_ > 0) ::kill(-watchdog_, SIGKILL);
  // A device over our files that a call left attached is detached here, before our own; only one
  // that is not ours by name and not already detached (a detached one still open may be freed and
  // taken by someone else at any moment).
  std::set<std::string> own = kept_;
  for (const LoopDevice* d : {whole_.get(), part_.get()})
    if (d) own.insert(d->device());
  std::istringstream loops(Run("losetup -l -n -O NAME,AUTOCLEAR,BACK-FILE").output);
  std::string name, autoclear, file;
  while (loops >> name >> autoclear && std::getline(loops, file)) {
    if (!own.count(name) && autoclear == "0" && file.find(dir_ + "/") != std::string::npos) Run("losetup -d " + name);
  }
  // The partition before the whole disk, whose going detaches any device still over its image.
  part_.reset();
  whole_.reset();
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "namespace: %s\ncalls: %s\n", ReadText(dir_ + "/namespace.log").c_str(),
                 ReadText(dir_ + "/calls.log").c_str());
  }
}

void StuckFuseVolume::KillNamespace() {
  if (namespace_.empty()) return;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (pid != ::getpid() && MountNamespaceOf(pid) == namespace_) ::kill(pid, SIGKILL);
  }
}

void StuckFuseVolume::StopDriver(int watchdogSeconds) {
  // The watchdog: a session of its own, not our child.
  const std::string script =
      "exec 3</proc/" + std::to_string(nsRoot_) + "/ns/mnt\nsleep " + std::to_string(watchdogSeconds) +
      "\nkill -KILL " + std::to_string(driver_) + " " + std::to_string(nsRoot_) +
      "\nfor p in /proc/[0-9]*; do [ \"$(readlink $p/ns/mnt)\" = '" + namespace_ +
      "' ] && kill -KILL ${p#/proc/}; done\ni=0; while [ $i -lt 300 ] && [ -e /proc/" + std::to_string(driver_) +
      " ] && [ \"$(cut -d' ' -f3 /proc/" + std::to_string(driver_) +
      "/stat)\" != Z ]; do i=$((i+1)); sleep 0.1; done\nexec 3<&-\nwhile kill -0 " + std::to_string(::getpid()) +
      "; do sleep 1; done\nlosetup -l -n -O NAME,AUTOCLEAR,BACK-FILE | while read n a f; do [ \"$a\" = 0 ] && case " +
      "\"$f\" in " + dir_ + "/*) losetup -d $n;; esac; done\nrm -rf " + dir_ + "\n";
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    if (::fork() == 0) {
      ::setsid();
      const pid_t self = ::getpid();
      (void)!::write(pipe[1], &self, sizeof self);
      DetachDescriptors("/dev/null");
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  ::close(pipe[1]);
  ReapBy(first, Clock::now() + std::chrono::seconds(10));
  ASSERT_EQ(::read(pipe[0], &watchdog_, sizeof watchdog_), static_cast<ssize_t>(sizeof watchdog_));
  ::close(pipe[0]);

  ASSERT_EQ(::kill(driver_, SIGSTOP), 0);
  // The kernel keeps what it learnt of names for a while and answers for them without the driver: a
  // name never asked before goes to it. Probes (each left waiting until the driver is killed) start
  // until one waits.
  const std::string ns = "/proc/" + std::to_string(nsRoot_) + "/ns/mnt";
  bool waits = false;
  for (int i = 0; i < 6 && !waits; ++i) {
    const std::string probe = mount_ + "/probe-" + std::to_string(i);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNS) != 0) _exit(121);
      struct stat st {};
      _exit(::stat(probe.c_str(), &st) == 0 ? 0 : 1);
    }
    children_.push_back(child);
    waits = !ReapBy(child, Clock::now() + std::chrono::milliseconds(1500));
  }
  ASSERT_TRUE(waits) << "a look-up on the stopped driver's volume does not wait";
}

CallResult StuckFuseVolume::CallInNamespace(const std::function<std::string()>& call, int deadline, bool exitNormally) {
  CallResult result;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return result;
  const std::string ns = "/proc/" + std::to_string(nsRoot_) + "/ns/mnt";
  const std::string log = dir_ + "/calls.log";
  std::fflush(nullptr);
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    DetachDescriptors(log.c_str(), false);
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNS) != 0) {
      std::perror("setns");
      _exit(121);
    }
    const std::string out = call();
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(pipe[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(pipe[1]);
    if (exitNormally) std::exit(0);
    _exit(0);
  }
  ::close(pipe[1]);
  children_.push_back(child);
  const auto until = start + std::chrono::seconds(deadline);
  bool eof = false;
  while (!eof && Clock::now() < until) {
    pollfd p{pipe[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipe[0], buf, sizeof buf);
    if (n > 0)
      result.output.append(buf, static_cast<size_t>(n));
    else
      eof = true;
  }
  ::close(pipe[0]);
  result.ended = eof && ReapBy(child, until);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result.ended) ::kill(child, SIGKILL);
  return result;
}

}  // namespace testsupport
