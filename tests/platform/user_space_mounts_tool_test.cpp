// Volumes mounted through their user-space drivers where the kernel has none: the free space of a
// FAT volume (its driver reports none) counted from the FAT, exFAT through exfat-fuse, files
// rewritten through fusefat, and the bounds on a test's mounts when a driver stops answering.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/mount_table.h"
#include "support/disk_image_support.h"
#include "support/fuse_watch.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace testsupport;

namespace {

// Writes `mib` MiB to a file of the mounted volume.
bool WriteMiB(const std::string& path, int mib) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(1 << 20, 'z');
  for (int i = 0; i < mib && out; ++i) out.write(block.data(), block.size());
  out.close();
  return static_cast<bool>(out);
}

std::string Noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

std::string Narrow(const std::u16string& ascii) { return std::string(ascii.begin(), ascii.end()); }

bool WriteAll(platform::File* file, const std::string& bytes) {
  size_t done = 0;
  return file->Write(bytes.data(), bytes.size(), &done) && done == bytes.size();
}

// A child that runs a body of the test, its standard error kept for the test to read.
struct BoundedChild {
  pid_t pid = -1;
  int ended = -1;   // pidfd
  int output = -1;  // the child's standard error
};

BoundedChild StartChild(const std::function<void()>& body) {
  BoundedChild c;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);  // the child's own test failures are expected, and not the run's
    dup2(out[1], 2);
    body();
    _exit(0);
  }
  close(out[1]);
  c.output = out[0];
  if (c.pid > 0) c.ended = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
  return c;
}

// Waits for the child until `deadline`; what it wrote, or "hung" when it had to be killed.
std::string EndChild(BoundedChild* c, std::chrono::steady_clock::time_point deadline) {
  int r = -1;
  if (c->ended >= 0) {
    pollfd p = {c->ended, POLLIN, 0};
    do {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    } while (r < 0 && errno == EINTR);
    close(c->ended);
  }
  if (r != 1 && c->pid > 0) kill(c->pid, SIGKILL);
  if (c->pid > 0) waitpid(c->pid, nullptr, 0);
  std::string text;
  if (c->output >= 0) {
    fcntl(c->output, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(c->output, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(c->output);
  }
  return r == 1 ? text : "hung";
}

}  // namespace

// fusefat frees the clusters of a file emptied while open but leaves them with the file: the next
// file written takes them too, and a rename over such a file later loops in the driver. Every way
// the program writes a file over an existing one keeps the volume sound.
TEST(UserSpaceMounts, FatFileRewrittenInPlaceStaysSound) {
  if (!IsRoot() || !HaveTool("fusefat") || !HaveTool("mkfs.fat") || !HaveTool("fsck.fat"))
    GTEST_SKIP() << "needs root, fusefat and dosfstools";
  TempDir dir;
  const std::string image = dir / "fat.img";
  ASSERT_EQ(
      testsupport::Run("truncate -s 64M " + ShellQuote(image) + " && mkfs.fat -F 32 " + ShellQuote(image)).exitCode, 0);
  VolumeSandbox fat(u'T'), other(u'S');
  auto mount = std::make_unique<MountGuard>("fusefat -o rw+ " + ShellQuote(image) + " " + ShellQuote(fat.root()),
                                            fat.root(), MountBounds{30, 30, 30});
  ASSERT_TRUE(mount->ok()) << mount->output();
  // A driver looping on a broken chain is killed even if this test is.
  for (pid_t driver : FuseDriversAt(fat.root(), false)) ASSERT_TRUE(KillLaterWhateverHappens(driver, 60));
  using platform::CreateDisposition;
  const struct {
    const char16_t* name;
    std::function<bool(const std::u16string&, const std::string&)> rewrite;
  } kWays[] = {
      {u"ALWAYS.BIN",
       [](const std::u16string& path, const std::string& bytes) {
         auto f = platform::File::Open(path.c_str(), platform::kAccessWrite, 0, CreateDisposition::CreateAlways);
         return f && WriteAll(f.get(), bytes);
       }},
      {u"TRUNC.BIN",
       [](const std::u16string& path, const std::string& bytes) {
         auto f = platform::File::Open(path.c_str(), platform::kAccessWrite, 0, CreateDisposition::TruncateExisting);
         return f && WriteAll(f.get(), bytes);
       }},
      {u"SETEND.BIN",
       [](const std::u16string& path, const std::string& bytes) {
         auto f = platform::File::Open(path.c_str(), platform::kAccessWrite, 0, CreateDisposition::OpenExisting);
         return f && f->SetEnd() && WriteAll(f.get(), bytes);
       }},
      {u"MOVED.BIN",
       [&other](const std::u16string& path, const std::string& bytes) {
         WriteFileBytes(other.Host("moved.bin"), bytes);
         return platform::MovePath(other.Path(u"moved.bin").c_str(), path.c_str(),
                                   platform::kMoveReplaceExisting | platform::kMoveCopyAllowed);
       }},
  };
  uint32_t seed = 1;
  for (const auto& way : kWays) {
    const std::string host = fat.Host(Narrow(way.name));
    WriteFileBytes(host, Noise(262144, seed++));
    ASSERT_EQ(ReadFileBytes(host).size(), 262144u);
  }
  for (const auto& way : kWays) {
    SCOPED_TRACE(Narrow(way.name));
    EXPECT_TRUE(way.rewrite(fat.Path(way.name), Noise(100000, seed + 100)));
  }
  // The next file takes the clusters the driver freed.
  WriteFileBytes(fat.Host("AFTER.BIN"), Noise(300000, 99));
  for (const auto& way : kWays) {
    SCOPED_TRACE(Narrow(way.name));
    const std::string back = ReadFileBytes(fat.Host(Narrow(way.name)));
    EXPECT_EQ(back.size(), 100000u);
    EXPECT_TRUE(back == Noise(100000, seed + 100));
  }
  EXPECT_TRUE(ReadFileBytes(fat.Host("AFTER.BIN")) == Noise(300000, 99));
  mount.reset();
  CommandResult fsck = testsupport::Run("fsck.fat -n " + ShellQuote(image));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  EXPECT_EQ(FatCheckFindings(fsck.output), "");
}

// A driver that stops answering at a test's mount, during its work or at its unmount fails that
// test within the bound, naming driver, step and the waiting calls, and leaves no driver behind.
// Each case runs in a child of its own, in a mount namespace of its own, whose driver a process of
// its own kills later whatever happens to the test.
TEST(UserSpaceMounts, AStoppedDriverFailsItsTestWithinTheBound) {
  if (!IsRoot() || !HaveTool("fusefat") || !HaveTool("mkfs.fat") || !HaveTool("ntfs-3g") || !HaveTool("mkntfs"))
    GTEST_SKIP() << "needs root, fusefat, dosfstools and ntfs-3g";
  const struct {
    const char* maker;
    const char* driver;
    const char* mount;
    const char* step;
  } kCases[] = {
      {"mkfs.fat -F 32", "fusefat", "fusefat -o rw+", "mount"},
      {"mkfs.fat -F 32", "fusefat", "fusefat -o rw+", "work"},
      {"mkntfs -F -Q", "ntfs-3g", "ntfs-3g", "work"},
      {"mkntfs -F -Q", "ntfs-3g", "ntfs-3g", "unmount"},
  };
  // The cases run side by side, each with a deadline well before its driver's killer comes.
  struct Running {
    std::unique_ptr<TempDir> dir;
    std::string mnt;
    BoundedChild child;
  };
  std::vector<Running> running;
  for (const auto& c : kCases) {
    Running r{std::make_unique<TempDir>(), "", {}};
    const std::string image = *r.dir / "volume.img";
    r.mnt = *r.dir / "mnt";
    ASSERT_EQ(testsupport::Run("truncate -s 64M " + ShellQuote(image) + " && " + c.maker + " " + ShellQuote(image) +
                               " >/dev/null 2>&1 && mkdir " + ShellQuote(r.mnt))
                  .exitCode,
              0);
    const std::string step = c.step, mnt = r.mnt,
                      mountLine = std::string(c.mount) + " " + ShellQuote(image) + " " + ShellQuote(r.mnt);
    r.child = StartChild([step, mnt, mountLine] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
      // A driver that puts itself in the background forks after its mount is in place, and a loaded
      // machine may show a new process's arguments late: every driver seen at the mount for a while
      // is stopped, not only the ones there at the first look.
      auto stop = [mnt] {
        std::set<pid_t> stopped;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        do {
          for (pid_t driver : FuseDriversAt(mnt, false))
            if (!stopped.count(driver) && KillLaterWhateverHappens(driver, 45)) {
              kill(driver, SIGSTOP);
              stopped.insert(driver);
            }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
      };
      // Only the step under test has the short bound.
      auto bound = [&step](const char* s) { return step == s ? 5 : 60; };
      MountGuard guard(mountLine, mnt, MountBounds{bound("mount"), bound("work"), bound("unmount")},
                       step == "mount" ? std::function<void()>(stop) : nullptr);
      if (step == "mount") return;
      stop();
      if (step == "work") std::ofstream(mnt + "/file.txt") << "waits for the driver";
    });
    running.push_back(std::move(r));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; i < running.size(); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(std::string(c.driver) + " at " + c.step);
    const std::string& mnt = running[i].mnt;
    const std::string said = EndChild(&running[i].child, deadline);
    const std::string expected =
        std::string(c.driver) + " on " + mnt + " gave no answer for 5 s at the step \"" + c.step + "\"; waiting: ";
    EXPECT_NE(said.find(expected), std::string::npos) << said;
    EXPECT_EQ(said.find("waiting: none seen"), std::string::npos) << said;
    // Killed, the driver ends at once.
    std::vector<pid_t> left;
    for (int n = 0; n < 200 && !(left = FuseDriversAt(mnt, false, true)).empty(); ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(left.empty());
    for (pid_t driver : left) KillDriver(driver);
  }
}

TEST(UserSpaceMounts, FatFreeSpaceComesFromTheFat) {
  if (!IsRoot() || !HaveTool("mkfs.fat") || !HaveTool("fsck.fat")) GTEST_SKIP() << "needs root and dosfstools";
  TempDir dir;
  const std::string image = dir / "fat.img";
  ASSERT_EQ(testsupport::Run("truncate -s 600M " + ShellQuote(image) + " && mkfs.fat -F 32 -s 8 " + ShellQuote(image))
                .exitCode,
            0);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::string mnt = dir / "mnt";
  ASSERT_TRUE(platform::MountDevice(loop.device(), mnt));
  ASSERT_TRUE(WriteMiB(mnt + "/one.bin", 40));
  ASSERT_EQ(::mkdir((mnt + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteMiB(mnt + "/sub/two.bin", 9));
  uint64_t total = 0, free = 0;
  // Asked for a folder inside the volume, as the system-image copy asks.
  ASSERT_TRUE(platform::GetFreeSpace(mnt + "/sub", &total, &free));
  ASSERT_TRUE(platform::UnmountDevice(loop.device()));
  // fsck.fat counts the clusters in use: "N files, used/total clusters".
  CommandResult fsck = testsupport::Run("fsck.fat -n " + ShellQuote(loop.device()));
  ASSERT_EQ(fsck.exitCode, 0) << fsck.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(fsck.output, m, std::regex("(\\d+)/(\\d+) clusters"))) << fsck.output;
  const uint64_t used = std::stoull(m[1]), clusters = std::stoull(m[2]);
  EXPECT_EQ(total, clusters * 4096);
  EXPECT_EQ(free, (clusters - used) * 4096);
  EXPECT_LT(free, total - (49ull << 20));
}

TEST(UserSpaceMounts, ExfatWithCjkNames) {
  if (!IsRoot() || !HaveTool("mkfs.exfat") || !HaveTool("fsck.exfat")) GTEST_SKIP() << "needs root and exfatprogs";
  TempDir dir;
  const std::string image = dir / "exfat.img";
  ASSERT_EQ(testsupport::Run("truncate -s 300M " + ShellQuote(image) + " && mkfs.exfat " + ShellQuote(image)).exitCode,
            0);
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::string mnt = dir / "mnt";
  ASSERT_TRUE(platform::MountDevice(loop.device(), mnt));
  const std::string name = "\xe6\xbe\x9c\xe5\xb2\xb3\xe8\xa3\x85\xe6\x9c\xba \xc3\xa9t\xc3\xa9.bin";
  ASSERT_TRUE(WriteMiB(mnt + "/" + name, 20));
  uint64_t total = 0, free = 0;
  ASSERT_TRUE(platform::GetFreeSpace(mnt, &total, &free));
  EXPECT_GT(total, 290ull << 20);
  EXPECT_LT(free, total - (20ull << 20));
  EXPECT_GT(free, total - (30ull << 20));
  ASSERT_TRUE(platform::UnmountDevice(loop.device()));
  CommandResult fsck = testsupport::Run("fsck.exfat -n " + ShellQuote(loop.device()));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  // Mounted again, the name reads back as written.
  ASSERT_TRUE(platform::MountDevice(loop.device(), mnt));
  std::ifstream back(mnt + "/" + name, std::ios::binary | std::ios::ate);
  EXPECT_EQ(static_cast<uint64_t>(back.tellg()), 20ull << 20);
  back.close();
  EXPECT_TRUE(platform::UnmountDevice(loop.device()));
}

// A user's volume is no way to a set-user program or a device node: each user-space driver's mount
// carries the options the kernel mounts carry, as the kernel itself reports them.
TEST(UserSpaceMounts, NeitherProgramsNorDevicesThroughTheMount) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  const struct {
    const char* maker;
    const char* driver;
  } kinds[] = {{"mkntfs -F -Q", "ntfs-3g"}, {"mkfs.fat -F 32", "fusefat"}, {"mkfs.exfat", "mount.exfat-fuse"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.maker);
    const std::string maker = std::string(kind.maker).substr(0, std::string(kind.maker).find(' '));
    if (!HaveTool(maker) || !HaveTool(kind.driver)) {
      std::cout << "skipped " << kind.maker << ": needs " << maker << " and " << kind.driver << "\n";
      continue;
    }
    TempDir dir;
    const std::string image = dir / "volume.img";
    ASSERT_EQ(testsupport::Run("truncate -s 64M " + ShellQuote(image) + " && " + kind.maker + " " + ShellQuote(image) +
                               " >/dev/null 2>&1")
                  .exitCode,
              0);
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    const std::string mnt = dir / "mnt";
    ASSERT_TRUE(platform::MountDevice(loop.device(), mnt));
    // Field 5 of a mountinfo line is the mount point, field 6 the options of that mount.
    std::ifstream info("/proc/self/mountinfo");
    std::string line, options;
    while (std::getline(info, line)) {
      std::istringstream fields(line);
      std::string id, parent, numbers, root, point, opts;
      fields >> id >> parent >> numbers >> root >> point >> opts;
      if (point == mnt) options = "," + opts + ",";
    }
    EXPECT_TRUE(platform::UnmountDevice(loop.device()));
    for (const char* option : {",nosuid,", ",nodev,", ",noexec,"})
      EXPECT_NE(options.find(option), std::string::npos) << option << " in " << options;
  }
}
