// A FUSE driver that stopped answering (ntfs-3g, SIGSTOPped) while another process holds a file
// open on its volume: the holder search, the device list and the USB job end as they do with the
// driver running. A stat of that file waits for ever, so the test keeps the mount where nothing else
// can see it (a private mount namespace), runs every call that may meet it in a throwaway child with
// a deadline, and starts a watchdog process that outlives the test: it kills the driver and whatever
// lives in that namespace, detaches the test's loop devices and removes its files, whatever becomes
// of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "media/pe_iso_writer.h"
#include "platform/block_devices.h"
#include "platform/device_holders.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"
#include "support/usb_job_support.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// The driver is killed this long after it was stopped, whatever happens to the test.
constexpr int kWatchdogSeconds = 50;
// Deadlines of the calls made while it is stopped; together well within the watchdog's time.
constexpr int kSearchDeadline = 8;
constexpr int kListDeadline = 12;
constexpr int kJobDeadline = 25;

std::string ReadText(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

std::string MountNamespaceOf(pid_t pid) {
  char buf[256];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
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

// Whether a process that is not our child has ended (gone, or a zombie).
bool Ended(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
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

struct CallResult {
  bool ended = false;  // within its deadline
  std::string output;
  double seconds = 0;
};

class StuckFuseMount : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
    for (const char* tool : {"mkntfs", "ntfs-3g", "sfdisk", "mknod", "mountpoint", "losetup"})
      if (!HaveTool(tool)) GTEST_SKIP() << "needs " << tool;
    image_ = dir_ / "ntfs.img";
    ASSERT_TRUE(MakeSparseFile(image_, 64 << 20));
    ASSERT_EQ(testsupport::Run("printf 'label: dos\\n,,7\\n' | sfdisk -q " + ShellQuote(image_)).exitCode, 0);
    DumpedTable dump;
    ASSERT_TRUE(DumpTable(image_, &dump));
    ASSERT_EQ(dump.partitions.size(), 1u);
    whole_ = std::make_unique<LoopDevice>(image_);
    part_ = std::make_unique<LoopDevice>(image_, dump.partitions[0].start * 512, dump.partitions[0].size * 512);
    ASSERT_TRUE(whole_->ok() && part_->ok());
    const CommandResult mkntfs = testsupport::Run("mkntfs -Q -q -L STUCK " + part_->device() + " 2>&1");
    ASSERT_EQ(mkntfs.exitCode, 0) << mkntfs.output;
    for (const char* name : {"free", "held-dev", "held-tmpfs"}) {
      ASSERT_TRUE(MakeSparseFile(dir_ / (std::string(name) + ".img"), 8 << 20));
      sticks_[name] = std::make_unique<LoopDevice>(dir_ / (std::string(name) + ".img"));
      ASSERT_TRUE(sticks_[name]->ok());
    }
    plain_ = dir_ / "plain.bin";
    WriteFileBytes(plain_, "plain");
    struct stat node {};
    ASSERT_EQ(::stat(sticks_["held-tmpfs"]->device().c_str(), &node), 0);

    // The namespace's first process mounts a tmpfs with another node of a stick, runs ntfs-3g in the
    // foreground, and starts the holder: a file on the NTFS volume, one stick through its /dev node
    // and the other through the tmpfs node, and a plain file, all open.
    mount_ = dir_ / "mnt";
    const std::string tmpfs = dir_ / "tmpfs";
    std::filesystem::create_directories(mount_);
    std::filesystem::create_directories(tmpfs);
    const std::string script =
        "mount -t tmpfs none " + tmpfs + " && mknod " + tmpfs + "/node b " + std::to_string(major(node.st_rdev)) + " " +
        std::to_string(minor(node.st_rdev)) + " || exit 1\n" + "ntfs-3g -o no_detach " + part_->device() + " " +
        mount_ + " &\necho $! > " + dir_.path() + "/driver\n" + "i=0; until mountpoint -q " + mount_ +
        "; do i=$((i+1)); [ $i -gt 600 ] && exit 1; sleep 0.05; done\n" + "echo data > " + mount_ +
        "/file || exit 1\n" + "sh -c 'exec 3<" + mount_ + "/file 4<>" + sticks_["held-dev"]->device() + " 5<" + plain_ +
        " 6<" + tmpfs + "/node; echo $$ > " + dir_.path() + "/holder.new; mv " + dir_.path() + "/holder.new " +
        dir_.path() + "/holder; exec sleep 600' &\nwait\n";
    const std::string log = dir_ / "namespace.log";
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
    while (!std::filesystem::exists(dir_ / "holder") && Clock::now() < until && !ReapBy(nsRoot_, Clock::now()))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(dir_ / "holder")) << ReadText(log);
    driver_ = std::atoi(ReadText(dir_ / "driver").c_str());
    holder_ = std::atoi(ReadText(dir_ / "holder").c_str());
    namespace_ = MountNamespaceOf(nsRoot_);
    ASSERT_GT(driver_, 0);
    ASSERT_GT(holder_, 0);
    ASSERT_NE(namespace_, "");
    ASSERT_NE(namespace_, MountNamespaceOf(::getpid()));
    namespaceFd_ = ::open(("/proc/" + std::to_string(nsRoot_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(namespaceFd_, 0);
  }

  void TearDown() override {
    // Everything in the namespace goes (the driver first: its waiters then get ENOTCONN), then the
    // children are reaped, the watchdog is ended and the loop devices go with their objects.
    if (driver_ > 0) ::kill(driver_, SIGKILL);
    KillNamespace();
    const auto until = Clock::now() + std::chrono::seconds(30);
    // The namespace is ours to drop, once the driver has ended: a block-device FUSE driver that
    // drops it unmounts its own volume as it dies and waits for ever for its own answer.
    while (driver_ > 0 && !Ended(driver_) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (nsRoot_ > 0) {
      EXPECT_TRUE(ReapBy(nsRoot_, until));
    }
    for (pid_t c : children_) {
      EXPECT_TRUE(ReapBy(c, until)) << "a child still waits on the stopped mount";
    }
    if (namespaceFd_ >= 0) ::close(namespaceFd_);
    if (watchdog_ > 0) ::kill(-watchdog_, SIGKILL);
    // A stick whose job was cut short is left attached by its child. Only devices over our files that
    // are not ours by name and not already detached (a detached one still open may be freed and taken
    // by someone else at any moment) are detached here, before our own.
    std::set<std::string> own;
    for (const LoopDevice* d : {whole_.get(), part_.get()})
      if (d) own.insert(d->device());
    for (const auto& [name, stick] : sticks_) own.insert(stick->device());
    std::istringstream loops(testsupport::Run("losetup -l -n -O NAME,AUTOCLEAR,BACK-FILE").output);
    std::string name, autoclear, file;
    while (loops >> name >> autoclear && std::getline(loops, file)) {
      if (!own.count(name) && autoclear == "0" && file.find(dir_.path() + "/") != std::string::npos)
        testsupport::Run("losetup -d " + name);
    }
    // The partition before the whole disk, whose going detaches any device still over its image.
    sticks_.clear();
    part_.reset();
    whole_.reset();
    if (HasFailure()) {
      std::fprintf(stderr, "namespace: %s\ncalls: %s\n", ReadText(dir_ / "namespace.log").c_str(),
                   ReadText(dir_ / "calls.log").c_str());
    }
  }

  void KillNamespace() {
    if (namespace_.empty()) return;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::atoi(name.c_str());
      if (pid != ::getpid() && MountNamespaceOf(pid) == namespace_) ::kill(pid, SIGKILL);
    }
  }

  // Starts the watchdog (a session of its own, not our child), then stops the driver and checks
  // that a stat through the holder's descriptor on the volume now waits.
  void StopDriver() {
    const std::string script =
        "exec 3</proc/" + std::to_string(nsRoot_) + "/ns/mnt\nsleep " + std::to_string(kWatchdogSeconds) +
        "\nkill -KILL " + std::to_string(driver_) + " " + std::to_string(holder_) + " " + std::to_string(nsRoot_) +
        "\nfor p in /proc/[0-9]*; do [ \"$(readlink $p/ns/mnt)\" = '" + namespace_ +
        "' ] && kill -KILL ${p#/proc/}; done\ni=0; while [ $i -lt 300 ] && [ -e /proc/" + std::to_string(driver_) +
        " ] && [ \"$(cut -d' ' -f3 /proc/" + std::to_string(driver_) +
        "/stat)\" != Z ]; do i=$((i+1)); sleep 0.1; done\nexec 3<&-\nwhile kill -0 " + std::to_string(::getpid()) +
        "; do sleep 1; done\nlosetup -l -n -O NAME,AUTOCLEAR,BACK-FILE | while read n a f; do [ \"$a\" = 0 ] && case " +
        "\"$f\" in " + dir_.path() + "/*) losetup -d $n;; esac; done\nrm -rf " + dir_.path() + "\n";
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
    // The kernel keeps a file's attributes for a while: a stat may be answered without the driver
    // until they age. Probes (each left waiting until the driver is killed) start until one waits.
    const std::string fd = "/proc/" + std::to_string(holder_) + "/fd/3";
    bool waits = false;
    for (int i = 0; i < 6 && !waits; ++i) {
      const pid_t probe = ::fork();
      ASSERT_GE(probe, 0);
      if (probe == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        struct stat st {};
        _exit(::stat(fd.c_str(), &st) == 0 ? 0 : 1);
      }
      children_.push_back(probe);
      waits = !ReapBy(probe, Clock::now() + std::chrono::milliseconds(1500));
    }
    ASSERT_TRUE(waits) << "a stat on the stopped driver's volume does not wait";
  }

  // Runs `call` in a child that joined the namespace, and waits for its output until `deadline`
  // seconds have passed. With `exitNormally` the child ends through exit(), static destructors and
  // all, which must not wait for anything left stuck.
  CallResult CallInNamespace(const std::function<std::string()>& call, int deadline, bool exitNormally = false) {
    CallResult result;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return result;
    const std::string ns = "/proc/" + std::to_string(nsRoot_) + "/ns/mnt";
    const std::string log = dir_ / "calls.log";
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

  // Each search as "name complete holders", our own processes only: the holder and the driver.
  CallResult SearchHolders() {
    std::vector<std::pair<std::string, std::string>> targets = {
        {"free", sticks_["free"]->device()},
        {"held-dev", sticks_["held-dev"]->device()},
        {"held-tmpfs", sticks_["held-tmpfs"]->device()},
        {"driver", part_->device()},
        {"plain", plain_},
    };
    const int driver = driver_, holder = holder_;
    return CallInNamespace(
        [targets, driver, holder] {
          std::ostringstream out;
          for (const auto& [name, path] : targets) {
            std::vector<platform::DeviceHolder> holders;
            const bool complete = platform::FindDeviceHolders(path, 2000, &holders);
            out << name << (complete ? " complete" : " cut-short");
            for (const auto& h : holders) {
              if (h.processId == driver) out << " driver";
              if (h.processId == holder) out << " holder";
              if (h.processId == driver || h.processId == holder)
                out << ":" << (h.read ? "r" : "") << (h.write ? "w" : "");
            }
            out << "\n";
          }
          return out.str();
        },
        kSearchDeadline);
  }

  // The NTFS volume as the device list shows it ("letter free-bytes"), after one list and after a
  // second, with the number of threads the process has then.
  CallResult ListDevices() {
    uint32_t number = 0, partition = 0;
    platform::GetDeviceNumberOfPath(whole_->device(), &number, &partition);
    return CallInNamespace(
        [number] {
          std::ostringstream out;
          for (int round = 0; round < 2; ++round) {
            DiskList::Rebuild();
            Disk* disk = DiskList::Instance()->FindDisk(number);
            out << "round" << round;
            for (int i = 0; disk && i < disk->partitions.GetCount(); ++i) {
              auto* p = static_cast<Partition*>(disk->partitions.Get(i));
              out << " " << (p->drivePath.IsEmpty() ? "-" : Utf8Of(p->drivePath.GetText())) << " "
                  << (p->freeBytes ? "space" : "no-space");
            }
            size_t threads = 0;
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) threads += !e.path().empty();
            out << " threads " << threads << "\n";
          }
          return out.str();
        },
        kListDeadline, true);
  }

  // The USB job onto a new loop stick (MBR, FAT32): its result and the seconds it took.
  CallResult WriteStick(const std::string& iso, const std::string& name) {
    const std::string place = dir_ / name;
    std::filesystem::create_directories(place);
    return CallInNamespace(
        [place, iso] {
          UsbJobTarget target(place, 256ull << 20);
          if (!target.ok()) return std::string("no target");
          PEIsoWriterOptions options;
          options.fileSystem = kFileSystemFat32;
          options.partitionStyle = kPartitionStyleMbr;
          options.targetType = kBootTargetBios;
          options.label = u"ZZPE";
          // The program lists the devices once at start (the device list test covers a list made
          // while the driver is stopped); the job finds that list made.
          DiskList::Instance();
          const auto start = Clock::now();
          const int result = target.Run(options, iso);
          const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
          target.Unmount();
          char text[64];
          std::snprintf(text, sizeof text, "%d %.1f", result, seconds);
          return std::string(text);
        },
        kJobDeadline);
  }

  TempDir dir_;
  std::string image_, plain_, mount_, namespace_;
  std::unique_ptr<LoopDevice> whole_, part_;
  std::map<std::string, std::unique_ptr<LoopDevice>> sticks_;
  pid_t nsRoot_ = -1, driver_ = -1, holder_ = -1, watchdog_ = -1;
  int namespaceFd_ = -1;  // holds the namespace until the driver has ended
  std::vector<pid_t> children_;
};

}  // namespace

TEST_F(StuckFuseMount, HolderSearchFindsTheSameHolders) {
  const CallResult running = SearchHolders();
  EXPECT_EQ(running.output,
            "free complete\nheld-dev complete holder:rw\nheld-tmpfs complete holder:r\ndriver complete driver:rw\n"
            "plain complete holder:r\n");
  StopDriver();
  if (HasFatalFailure()) return;
  const CallResult stopped = SearchHolders();
  EXPECT_TRUE(stopped.ended) << "the holder search waits on the stopped driver; after " << stopped.seconds << " s";
  EXPECT_EQ(stopped.output, running.output);
  std::printf("Five holder searches: %.1f s with the driver running, %.1f s stopped\n", running.seconds,
              stopped.seconds);
}

TEST_F(StuckFuseMount, DeviceListEndsWithinSeconds) {
  const CallResult running = ListDevices();
  ASSERT_TRUE(running.ended);
  // The volume has a letter and its free space.
  std::istringstream in(running.output);
  std::string round, letter, space;
  ASSERT_TRUE(in >> round >> letter >> space) << running.output;
  ASSERT_NE(letter, "-") << running.output;
  EXPECT_EQ(space, "space") << running.output;

  StopDriver();
  if (HasFatalFailure()) return;
  const CallResult stopped = ListDevices();
  ASSERT_TRUE(stopped.ended) << "the device list (or the exit after it) waits on the stopped driver; after "
                             << stopped.seconds << " s: " << stopped.output;
  std::printf("Two device lists: %.1f s with the driver running, %.1f s stopped\n", running.seconds, stopped.seconds);
  // Still listed with its letter, without free space; the second list asks no second question.
  std::istringstream lines(stopped.output);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first.substr(0, first.find(" threads")), "round0 " + letter + " no-space") << stopped.output;
  EXPECT_EQ(second.substr(0, second.find(" threads")), "round1 " + letter + " no-space") << stopped.output;
  EXPECT_EQ(first.substr(first.find(" threads")), second.substr(second.find(" threads"))) << stopped.output;
}

TEST_F(StuckFuseMount, UsbJobEndsAsWithoutTheMount) {
  std::string iso, tree, error;
  ASSERT_TRUE(BuildTestIso(dir_.path(), TestIsoKind::Bootmgr, &iso, &tree, &error)) << error;
  const CallResult running = WriteStick(iso, "running");
  ASSERT_TRUE(running.ended);
  ASSERT_EQ(running.output.substr(0, 2), "0 ") << running.output;
  StopDriver();
  if (HasFatalFailure()) return;
  const CallResult stopped = WriteStick(iso, "stopped");
  EXPECT_TRUE(stopped.ended) << "the USB job waits on the stopped driver; after " << stopped.seconds << " s";
  EXPECT_EQ(stopped.output.substr(0, 2), "0 ") << stopped.output;
  std::printf("USB job (result, seconds): %s with the driver running, %s stopped\n", running.output.c_str(),
              stopped.output.c_str());
}
