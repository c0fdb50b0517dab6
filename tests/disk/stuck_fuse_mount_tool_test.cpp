// A FUSE driver that stopped answering (ntfs-3g, SIGSTOPped) while another process holds a file
// open on its volume: the holder search, the device list and the USB job end as they do with the
// driver running. A stat of that file waits for ever; support/stuck_fuse_volume.h keeps the mount
// where nothing else can see it and bounds everything that may meet it.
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
#include "support/stuck_fuse_volume.h"
#include "support/test_support.h"
#include "support/usb_job_support.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// Deadlines of the calls made while it is stopped; together well within the watchdog's time.
constexpr int kSearchDeadline = 8;
constexpr int kListDeadline = 12;
constexpr int kJobDeadline = 25;

class StuckFuseMount : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
    if (!HaveTool("mknod")) GTEST_SKIP() << "needs mknod";
    for (const char* name : {"free", "held-dev", "held-tmpfs"}) {
      ASSERT_TRUE(MakeSparseFile(dir_ / (std::string(name) + ".img"), 8 << 20));
      sticks_[name] = std::make_unique<LoopDevice>(dir_ / (std::string(name) + ".img"));
      ASSERT_TRUE(sticks_[name]->ok());
      volume_.KeepLoopDevice(sticks_[name]->device());
    }
    plain_ = dir_ / "plain.bin";
    WriteFileBytes(plain_, "plain");
    struct stat node {};
    ASSERT_EQ(::stat(sticks_["held-tmpfs"]->device().c_str(), &node), 0);

    // In the namespace, a tmpfs with another node of a stick, and the holder: a file on the NTFS
    // volume, one stick through its /dev node and the other through the tmpfs node, and a plain file,
    // all open.
    const std::string tmpfs = dir_ / "tmpfs";
    std::filesystem::create_directories(tmpfs);
    const std::string inside =
        "mount -t tmpfs none " + tmpfs + " && mknod " + tmpfs + "/node b " + std::to_string(major(node.st_rdev)) + " " +
        std::to_string(minor(node.st_rdev)) + " || exit 1\n" + "echo data > \"$MNT\"/file || exit 1\n" +
        "sh -c 'exec 3<\"$0\"/file 4<>" + sticks_["held-dev"]->device() + " 5<" + plain_ + " 6<" + tmpfs +
        "/node; echo $$ > " + dir_.path() + "/holder.new; mv " + dir_.path() + "/holder.new " + dir_.path() +
        "/holder; exec sleep 600' \"$MNT\" &\n" +
        "i=0; until [ -e \"$DIR/holder\" ]; do i=$((i+1)); [ $i -gt 600 ] && exit 1; sleep 0.05; done";
    volume_.Start(inside);
    if (IsSkipped() || HasFatalFailure()) return;
    holder_ = std::atoi(ReadFileBytes(dir_ / "holder").c_str());
    ASSERT_GT(holder_, 0);
  }

  void TearDown() override {
    volume_.Finish();
    sticks_.clear();
  }

  void StopDriver() { volume_.StopDriver(); }
  CallResult CallInNamespace(const std::function<std::string()>& call, int deadline, bool exitNormally = false) {
    return volume_.CallInNamespace(call, deadline, exitNormally);
  }

  // Each search as "name complete holders", our own processes only: the holder and the driver.
  CallResult SearchHolders() {
    std::vector<std::pair<std::string, std::string>> targets = {
        {"free", sticks_["free"]->device()},
        {"held-dev", sticks_["held-dev"]->device()},
        {"held-tmpfs", sticks_["held-tmpfs"]->device()},
        {"driver", volume_.partitionDevice()},
        {"plain", plain_},
    };
    const int driver = volume_.driver(), holder = holder_;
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
    platform::GetDeviceNumberOfPath(volume_.wholeDevice(), &number, &partition);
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
  StuckFuseVolume volume_{dir_.path()};
  std::string plain_;
  std::map<std::string, std::unique_ptr<LoopDevice>> sticks_;
  pid_t holder_ = -1;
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
