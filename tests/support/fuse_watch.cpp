/*
 * Finds user-space drivers and mounts by reading /proc, and bounds the steps a test runs on them.
 * Begin stores a step, its bound and a new generation; the Watch thread shares these under one
 * mutex and waits until the bound passes or the generation moves. On a timeout, GiveUp runs
 * without the lock: it names the drivers and the blocked calls, SIGKILLs the drivers, lazily
 * detaches the mounts and keeps the first failure text. Finish clears the step and hands that text
 * to gtest once.
 */
#include "support/fuse_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace testsupport {

namespace {

// /proc is read with plain calls: its processes end while it is read, and nothing here may throw.
bool ReadProc(const std::string& path, std::string* out) {
  // out is cleared first, so a file that cannot be opened leaves it empty; true only at end of
  // file, while a read error returns false with the bytes read so far kept.
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// readlink writes no terminating null, so the string takes exactly n bytes; any failure gives an
// empty string.
std::string LinkText(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Only names that are wholly a positive decimal number count: "self" stops strtol early and is
// skipped.
std::vector<pid_t> Processes() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (pid > 0 && end && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

std::string ProcPath(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// An unreadable fd folder, as for a process that just ended, counts as holding nothing.
bool HoldsFuseDevice(pid_t pid) {
  const std::string folder = ProcPath(pid, "fd");
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  bool holds = false;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' && LinkText(folder + "/" + e->d_name) == "/dev/fuse") {
      holds = true;
      break;
    }
  closedir(d);
  return holds;
}

// An exact match always counts; with `below`, a longer path counts only at a folder boundary:
// place "/mnt/a" names "/mnt/a/x" but not "/mnt/ab", and place "/" names every longer absolute
// path.
bool Names(const std::string& arg, const std::string& place, bool below) {
  if (arg == place) return true;
  if (!below || arg.size() <= place.size() || arg.compare(0, place.size(), place) != 0) return false;
  return place.back() == '/' || arg[place.size()] == '/';
}

std::string Command(pid_t pid) {
  std::string comm;
  ReadProc(ProcPath(pid, "comm"), &comm);
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm.empty() ? "?" : comm;
}

// x86-64 numbers of calls a process may block in on a user-space mount; null elsewhere and for
// unlisted numbers.
const char* CallName(long number) {
#if defined(__x86_64__)
  static const struct {
    long number;
    const char* name;
  } kCalls[] = {{0, "read"},         {1, "write"},      {2, "open"},         {3, "close"},       {4, "stat"},
                {5, "fstat"},        {6, "lstat"},      {8, "lseek"},        {16, "ioctl"},      {17, "pread64"},
                {18, "pwrite64"},    {21, "access"},    {74, "fsync"},       {75, "fdatasync"},  {76, "truncate"},
                {77, "ftruncate"},   {78, "getdents"},  {82, "rename"},      {83, "mkdir"},      {84, "rmdir"},
                {87, "unlink"},      {137, "statfs"},   {138, "fstatfs"},    {165, "mount"},     {166, "umount2"},
                {191, "getxattr"},   {188, "setxattr"}, {217, "getdents64"}, {257, "openat"},    {258, "mkdirat"},
                {262, "newfstatat"}, {263, "unlinkat"}, {264, "renameat"},   {269, "faccessat"}, {285, "fallocate"},
                {316, "renameat2"},  {332, "statx"},    {439, "faccessat2"}};
  for (const auto& c : kCalls)
    if (c.number == number) return c.name;
#else
  (void)number;
#endif
  return nullptr;
}

// "umount (6766) in newfstatat" for each process of this namespace waiting on a user-space driver.
std::string WaitingCalls(const std::vector<pid_t>& drivers) {
  // A process counts as waiting when its wchan is request_wait_answer or contains fuse, and only
  // in this mount namespace; drivers are skipped.
  const std::string ns = LinkText("/proc/self/ns/mnt");
  std::string list;
  for (pid_t pid : Processes()) {
    if (std::find(drivers.begin(), drivers.end(), pid) != drivers.end()) continue;
    std::string wchan;
    if (!ReadProc(ProcPath(pid, "wchan"), &wchan) ||
        (wchan != "request_wait_answer" && wchan.find("fuse") == std::string::npos))
      continue;
    if (LinkText(ProcPath(pid, "ns/mnt")) != ns) continue;
    std::string call;
    ReadProc(ProcPath(pid, "syscall"), &call);
    char* end = nullptr;
    // When syscall does not start with a number, end stays at the start and the wait channel is
    // shown; an unnamed number shows as "call N".
    const long number = strtol(call.c_str(), &end, 10);
    const char* name = end != call.c_str() ? CallName(number) : nullptr;
    std::string where = name ? name : end != call.c_str() ? "call " + std::to_string(number) : wchan;
    list += (list.empty() ? "" : ", ") + Command(pid) + " (" + std::to_string(pid) + ") in " + where;
  }
  return list.empty() ? "none seen" : list;
}

// User-space mount points at or below `place`, deepest (latest) first.
std::vector<std::string> MountsAt(const std::string& place, bool below) {
  std::vector<std::string> points;
  std::string table;
  ReadProc("/proc/self/mountinfo", &table);
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    // The fields are id, parent, device, root and mount point, then optional fields up to a lone
    // "-", then the file system type.
    std::string id, parent, devno, root, point;
    in >> id >> parent >> devno >> root >> point;
    std::string field, type;
    while (in >> field && field != "-") {
    }
    in >> type;
    if ((type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0) && Names(point, place, below))
      points.push_back(point);
  }
  // Reversed, mounts below a point come ahead of it, the order GiveUp detaches them in.
  std::reverse(points.begin(), points.end());
  return points;
}

}  // namespace

// The arguments in cmdline are null-separated; the first one naming the place is enough, and an
// unreadable cmdline leaves the process out.
std::vector<pid_t> FuseDriversAt(const std::string& place, bool below, bool anyNamespace) {
  const std::string ns = LinkText("/proc/self/ns/mnt");
  std::vector<pid_t> drivers;
  for (pid_t pid : Processes()) {
    if (pid == getpid() || !HoldsFuseDevice(pid)) continue;
    if (!anyNamespace && LinkText(ProcPath(pid, "ns/mnt")) != ns) continue;
    std::string args;
    if (!ReadProc(ProcPath(pid, "cmdline"), &args)) continue;
    std::istringstream in(args);
    for (std::string arg; std::getline(in, arg, '\0');)
      if (Names(arg, place, below)) {
        drivers.push_back(pid);
        break;
      }
  }
  return drivers;
}

namespace {
// Waits at most `ms` for the process behind the pidfd to end; whether it did.
bool Ended(int pidfd, int ms) {
  // A pidfd turns readable when its process ends; poll returns 0 on timeout, and an error other
  // than EINTR also counts as ended.
  pollfd ended = {pidfd, POLLIN, 0};
  int r;
  do r = poll(&ended, 1, ms);
  while (r < 0 && errno == EINTR);
  return r != 0;
}
}  // namespace

// The driver's mount namespace is held while it is killed: a driver that is the last process of its
// namespace would otherwise, ending, unmount its own fuseblk volume and wait for ever (in D state) for
// its own answer to that unmount.
void KillDriver(pid_t pid) {
  const int ns = open(ProcPath(pid, "ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  // When the pidfd cannot be opened nothing is sent; the outcome of the 10 s wait is not checked.
  const int target = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (target >= 0) {
    syscall(SYS_pidfd_send_signal, target, SIGKILL, nullptr, 0);
    Ended(target, 10000);
    close(target);
  }
  if (ns >= 0) close(ns);
}

bool KillLaterWhateverHappens(pid_t pid, int seconds) {
  const int target = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (target < 0) return false;
  const int ns = open(ProcPath(pid, "ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  // Only calls safe after a fork below: the caller may run threads.
  const pid_t child = fork();
  if (child == 0) {
    // The first child forks again and exits at once, so the grandchild outlives the caller and
    // waitpid below does not wait for the kill.
    setsid();
    if (fork() != 0) _exit(0);
    // Holds none of the test's pipes, so whoever reads the test's output is not kept waiting.
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    dup2(target, 3);
    dup2(ns, 4);
    syscall(SYS_close_range, 5, ~0u, 0);
    if (!Ended(3, seconds * 1000)) {
      syscall(SYS_pidfd_send_signal, 3, SIGKILL, nullptr, 0);
      Ended(3, 10000);
    }
    _exit(0);  // lets go of the namespace once the driver is gone
  }
  close(target);
  if (ns >= 0) close(ns);
  int status = 0;
  // True only when the first child was reaped with exit status 0; the grandchild's outcome is not
  // reported.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// thread_ is the last member declared, so every field Watch reads is set up before the thread
// runs.
FuseWatch::FuseWatch(std::string place, bool below)
    : place_(std::move(place)), below_(below), thread_([this] { Watch(); }) {}

// Finish runs after the join, so a failure stored at the last moment is still reported, and
// reported_ keeps it from being added twice.
FuseWatch::~FuseWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  Finish();
}

// The new generation makes a waiting Watch drop its deadline, so even Begin with the same step
// restarts the bound.
void FuseWatch::Begin(const std::string& step, int seconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
    seconds_ = seconds;
    ++generation_;
  }
  changed_.notify_all();
}

void FuseWatch::Finish() {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    step_.clear();
    ++generation_;
    if (!failure_.empty() && !reported_) {
      reported_ = true;
      failure = failure_;
    }
  }
  changed_.notify_all();
  if (!failure.empty()) ADD_FAILURE() << failure;
}

std::string FuseWatch::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void FuseWatch::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (step_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const unsigned generation = generation_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
    if (changed_.wait_until(lock, deadline, [&] { return stopping_ || generation_ != generation; })) continue;
    const std::string step = step_;
    const int seconds = seconds_;
    // again is true when this generation was given up before: after Begin("work", 600) GiveUp runs
    // at 600 s with again false, then at 1200 s with again true.
    const bool again = gaveUp_ == generation;
    gaveUp_ = generation;
    // GiveUp takes the mutex itself at its end, and killing and detaching may take seconds while
    // Begin and Finish stay free.
    lock.unlock();
    // The step stays watched: a driver that only came up (or was stopped) after the first look is
    // ended at the next one, instead of holding the test for ever.
    GiveUp(step, seconds, again);
    lock.lock();
  }
}

void FuseWatch::GiveUp(const std::string& step, int seconds, bool again) {
  const std::vector<pid_t> drivers = FuseDriversAt(place_, below_);
  // On a repeat with no driver and no mount left there is nothing to free; a first give-up reports
  // even with "no driver".
  if (again && drivers.empty() && MountsAt(place_, below_).empty()) return;
  std::string driver;
  for (pid_t pid : drivers) driver += (driver.empty() ? "" : " and ") + Command(pid);
  if (driver.empty()) driver = "no driver";
  const std::string text = driver + " on " + place_ + " gave no answer for " + std::to_string(seconds) +
                           " s at the step \"" + step + "\"; waiting: " + WaitingCalls(drivers);
  for (pid_t pid : drivers) KillDriver(pid);
  for (const std::string& point : MountsAt(place_, below_)) umount2(point.c_str(), MNT_DETACH);
  // The text goes to stderr at once, as the test sees it only at Finish; only the first failure is
  // kept.
  std::cerr << text << std::endl;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_.empty()) failure_ = text;
}

}  // namespace testsupport
