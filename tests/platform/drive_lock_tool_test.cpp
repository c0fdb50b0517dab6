// The lock of a whole disk whose partitions are in use: a loop-backed image with a FAT32 and an NTFS
// partition, their stand-ins mounted by the kernel or through ntfs-3g, or held by another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/block_devices.h"
#include "platform/child_process.h"
#include "platform/device_holders.h"
#include "platform/drive_device.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

struct Stick {
  TempDir dir;
  std::string image = dir / "stick.img";
  std::unique_ptr<LoopDevice> disk;
  std::string fat, ntfs;  // partition stand-ins

  bool Make(std::string* error) {
    if (!MakeSparseFile(image, 96 << 20)) return *error = "no image", false;
    CommandResult r = Run("printf 'label: dos\\n2048,81920,c\\n,,7\\n' | sfdisk -q " + ShellQuote(image));
    if (r.exitCode != 0) return *error = r.output, false;
    disk = std::make_unique<LoopDevice>(image);
    if (!disk->ok()) return *error = "no loop device", false;
    platform::DriveHandle h = platform::OpenDrive(disk->device(), true, true);
    if (!platform::IsValidDrive(h)) return *error = "cannot open the disk", false;
    platform::UpdateDriveProperties(h);
    platform::CloseDrive(h);
    uint32_t number = 0, partition = 0;
    if (!platform::GetDeviceNumberOfPath(disk->device(), &number, &partition)) return *error = "no number", false;
    for (const auto& v : platform::EnumerateBlockVolumes())
      if (v.diskNumber == number && v.devicePath != disk->device())
        (v.partitionNumber == 1 ? fat : ntfs) = v.devicePath;
    if (fat.empty() || ntfs.empty()) return *error = "no partition stand-ins", false;
    for (const std::string& cmd : {"mkfs.fat -F 32 " + fat, "mkntfs -Q -F " + ntfs}) {
      r = Run(cmd);
      if (r.exitCode != 0) return *error = r.output, false;
    }
    return true;
  }
};

// Opens the whole disk as the job does (not shared) and takes the lock; the last error on failure
// (with the top bit set when the open failed).
uint32_t LockOnce(const std::string& device, bool write) {
  platform::DriveHandle h = platform::OpenDrive(device, write, false);
  if (!platform::IsValidDrive(h)) return platform::GetLastError() | 0x80000000u;
  const bool locked = platform::LockDrive(h);
  const uint32_t error = locked ? 0 : platform::GetLastError();
  platform::CloseDrive(h);
  return error;
}

// Other processes glance at every block device now and then (udev's probe after a mkfs, a test
// beside this one listing disks), as the job's own retries allow for: a lock that should be had is
// tried again for a while. `attempt` gives the last error, 0 when locked.
template <class Attempt>
uint32_t Retried(Attempt attempt) {
  uint32_t result = attempt();
  for (int i = 0; i < 50 && result != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    result = attempt();
  }
  return result;
}

uint32_t LockResult(const std::string& device, bool write, bool expectLock) {
  return expectLock ? Retried([&] { return LockOnce(device, write); }) : LockOnce(device, write);
}

// Who has the device open, for a failure message.
std::string HoldersOf(const std::string& device) {
  std::vector<platform::DeviceHolder> holders;
  platform::FindDeviceHolders(device, 2000, &holders);
  std::string text = "held by:";
  for (const auto& h : holders) text += " " + h.name + " (" + std::to_string(h.processId) + ")";
  return text;
}

}  // namespace

TEST(DriveLock, WholeDiskWithPartitionsInUse) {
  if (!IsRoot() || !HaveTool("mkntfs") || !HaveTool("ntfs-3g") || !HaveTool("mkfs.fat"))
    GTEST_SKIP() << "needs root, mkntfs, ntfs-3g, mkfs.fat";
  Stick stick;
  std::string error;
  ASSERT_TRUE(stick.Make(&error)) << error;

  enum class Use { None, MountFat, MountNtfs, HoldPartition, HoldDisk };
  struct Case {
    const char* what;
    Use use;
    bool write;
    uint32_t error;
  };
  const Case cases[] = {
      {"nothing in use, reading", Use::None, false, 0},
      {"nothing in use, writing", Use::None, true, 0},
      {"FAT32 partition mounted by the kernel, reading", Use::MountFat, false, 0},
      {"FAT32 partition mounted by the kernel, writing", Use::MountFat, true, ERROR_ACCESS_DENIED},
      {"NTFS partition mounted through its driver, reading", Use::MountNtfs, false, 0},
      {"NTFS partition mounted through its driver, writing", Use::MountNtfs, true, ERROR_ACCESS_DENIED},
      {"another process on a partition, reading", Use::HoldPartition, false, ERROR_ACCESS_DENIED},
      {"another process on the disk, reading", Use::HoldDisk, false, ERROR_ACCESS_DENIED},
  };
  const std::string folder = stick.dir / "mnt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<platform::ChildProcess> holder;
    const std::string ready = stick.dir / "ready";
    std::filesystem::remove(ready);
    switch (c.use) {
      case Use::None:
        break;
      case Use::MountFat:
      case Use::MountNtfs:
        ASSERT_TRUE(platform::MountDevice(c.use == Use::MountFat ? stick.fat : stick.ntfs, folder));
        break;
      case Use::HoldPartition:
      case Use::HoldDisk: {
        const std::string node = c.use == Use::HoldDisk ? stick.disk->device() : stick.fat;
        holder = platform::ChildProcess::Start("/bin/sh", {"-c", "exec 3<" + node + "; touch " + ready + "; sleep 60"});
        ASSERT_TRUE(holder);
        for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
    }
    EXPECT_EQ(LockResult(stick.disk->device(), c.write, c.error == 0), c.error) << HoldersOf(stick.disk->device());
    // The lock leaves the partitions' file systems where they were.
    if (c.use == Use::MountFat || c.use == Use::MountNtfs) {
      EXPECT_FALSE(platform::MountsOfDevice(c.use == Use::MountFat ? stick.fat : stick.ntfs).empty());
      EXPECT_TRUE(platform::UnmountDevice(c.use == Use::MountFat ? stick.fat : stick.ntfs));
    }
    if (holder) holder->Terminate();
  }

  // A volume lock is unchanged: the partition's own file system gives way.
  ASSERT_TRUE(platform::MountDevice(stick.fat, folder));
  platform::DriveHandle volume = platform::OpenDrive(stick.fat, true, true);
  ASSERT_TRUE(platform::IsValidDrive(volume));
  EXPECT_EQ(Retried([&] { return platform::LockDrive(volume) ? 0u : platform::GetLastError(); }), 0u)
      << HoldersOf(stick.fat);
  EXPECT_TRUE(platform::MountsOfDevice(stick.fat).empty());
  platform::CloseDrive(volume);
  platform::UnmountDevice(stick.fat);
}

TEST(DriveLock, UserSpaceUnmountWaitsForItsDriver) {
  if (!IsRoot() || !HaveTool("mkntfs") || !HaveTool("ntfs-3g") || !HaveTool("mkfs.fat"))
    GTEST_SKIP() << "needs root, mkntfs, ntfs-3g, mkfs.fat";
  Stick stick;
  std::string error;
  ASSERT_TRUE(stick.Make(&error)) << error;
  const std::string folder = stick.dir / "mnt";
  const std::string ready = stick.dir / "ready";
  // Stand-ins for a driver beside ntfs-3g: a process with the FUSE device and the volume open.
  const struct {
    const char* what;
    const char* then;
  } cases[] = {
      {"one that lets go a second after the unmount", "exec sleep 1"},
      // The search before the unmount may not see the child yet.
      {"one that daemonizes: it hands both to a child it forks, which ends a second later",
       "sleep 0.3; sleep 1 & exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::MountDevice(stick.ntfs, folder));
    std::filesystem::remove(ready);
    auto driver = platform::ChildProcess::Start(
        "/bin/sh", {"-c", "exec 3<>/dev/fuse 4<" + stick.ntfs + "; touch " + ready + "; " + c.then});
    ASSERT_TRUE(driver);
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(platform::UnmountDevice(stick.ntfs));
    EXPECT_EQ(HoldersOf(stick.ntfs), "held by:");
  }
}

// A disk that carries one file system over the whole device, without a partition table (FAT32 made
// by "mkfs.fat -I", mounted as the system mounts it): the disk is that volume's device too. A reading
// lock of the disk bears the mount as it bears a partition's; a writing lock takes it down. A program
// working in the mount keeps it up, and is named as its user.
TEST(DriveLock, WholeDiskCarryingItsOwnFileSystem) {
  if (!IsRoot() || !HaveTool("mkfs.fat")) GTEST_SKIP() << "needs root, mkfs.fat";
  TempDir dir;
  const std::string image = dir / "camera.img";
  ASSERT_TRUE(MakeSparseFile(image, 96 << 20));
  LoopDevice disk(image);
  ASSERT_TRUE(disk.ok());
  CommandResult made = testsupport::Run("mkfs.fat -F 32 -I " + disk.device());
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string folder = dir / "mnt";
  auto lock = [&](bool write) {
    return Retried([&] {
      platform::DriveHandle h = platform::OpenDrive(disk.device(), write, true);
      if (!platform::IsValidDrive(h)) return platform::GetLastError() | 0x80000000u;
      const uint32_t error = platform::LockDrive(h) ? 0 : platform::GetLastError();
      platform::CloseDrive(h);
      return error;
    });
  };

  ASSERT_TRUE(platform::MountDevice(disk.device(), folder));
  EXPECT_EQ(lock(false), 0u) << HoldersOf(disk.device());
  EXPECT_FALSE(platform::MountsOfDevice(disk.device()).empty()) << "a reading lock took the mount down";
  EXPECT_EQ(lock(true), 0u) << HoldersOf(disk.device());
  EXPECT_TRUE(platform::MountsOfDevice(disk.device()).empty());

  ASSERT_TRUE(platform::MountDevice(disk.device(), folder));
  std::filesystem::create_directories(folder + "/DCIM");
  const std::string ready = dir / "ready";
  auto shell = platform::ChildProcess::Start("/bin/sh",
                                             {"-c", "cd " + folder + "/DCIM && touch " + ready + " && exec sleep 60"});
  ASSERT_TRUE(shell);
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<platform::DeviceHolder> users;
  EXPECT_TRUE(platform::FindMountUsers(folder, 5000, &users));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].name, "sleep");
  EXPECT_EQ(lock(false), 0u) << HoldersOf(disk.device());
  platform::DriveHandle h = platform::OpenDrive(disk.device(), true, true);
  ASSERT_TRUE(platform::IsValidDrive(h));
  EXPECT_FALSE(platform::LockDrive(h));
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  platform::CloseDrive(h);
  EXPECT_FALSE(platform::MountsOfDevice(disk.device()).empty());
  shell->Terminate();
  EXPECT_TRUE(platform::UnmountDevice(disk.device()));
}
