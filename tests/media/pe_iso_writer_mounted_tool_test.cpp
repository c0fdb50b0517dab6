// The USB job on a stick the system has mounted already: the image's partition stand-in carries a
// file system mounted at a letter (FAT32 by the kernel, NTFS through ntfs-3g) when the job starts.
// The job must take the disk, reuse the letter for the new volume and leave nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/error_status.h"
#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "disk/volume_ops.h"
#include "media/image_report.h"
#include "media/pe_iso_writer.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "platform/drive_device.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/holding_process.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/usb_job_support.h"

using namespace testsupport;

namespace {

constexpr uint64_t kDiskSize = 256ull << 20;

// Partitions the target as a stick comes from the shop, makes the system see the partition, puts
// a file system on it and mounts it at a free letter. The letter, or 0 with `error` set.
char16_t MountedStick(UsbJobTarget& target, bool ntfs, std::string* error) {
  const std::string type = ntfs ? "7" : "c";
  // Through the disk's device, not its image file: a device that another process holds open keeps
  // what it cached of the file, and the table written beside it would not be seen.
  CommandResult r = Run("printf 'label: dos\\n2048,,%s\\n' " + type + " | sfdisk -q --no-reread --no-tell-kernel " +
                        ShellQuote(target.device()));
  if (r.exitCode != 0) return *error = r.output, 0;
  platform::DriveHandle h = platform::OpenDrive(target.device(), true, true);
  if (!platform::IsValidDrive(h)) return *error = "cannot open the disk", 0;
  platform::UpdateDriveProperties(h);
  platform::CloseDrive(h);
  std::string partition;
  for (const auto& v : platform::EnumerateBlockVolumes())
    if (v.diskNumber == target.disk()->number && v.devicePath != target.device()) partition = v.devicePath;
  if (partition.empty()) return *error = "no partition stand-in", 0;
  r = Run(ntfs ? "mkntfs -Q -F -L STICK " + partition : "mkfs.fat -F 32 -n STICK " + partition);
  if (r.exitCode != 0) return *error = r.output, 0;
  char16_t* name = GetLogicalVolumeName(target.disk()->number, 2048 * 512, true);
  if (!name) return *error = "no volume name", 0;
  // Every mount in the system gets a letter from D: up, other tests' mounts included, and one that
  // appears while the job runs may take a letter the job has just freed: the stick takes the last
  // free letter, as far from those as can be.
  char16_t point[4] = {0, u':', u'\\', 0};
  for (char16_t c = u'Z'; !point[0] && c >= u'D'; --c)
    if (platform::MountPointOfLetter(c).empty()) point[0] = c;
  const bool mounted = point[0] && MountVolume(point, name, nullptr);
  std::free(name);
  if (!mounted) return *error = "cannot mount the stick: error " + std::to_string(platform::GetLastError()), 0;
  if (platform::MountsOfDevice(partition).empty()) return *error = "the stick is not mounted", 0;
  return point[0];
}

// Loop devices over the image, the whole disk included, as losetup lists them. A device that
// another process has open while it is detached goes once that process lets go: wait for that.
std::string LoopsOver(const std::string& image) {
  std::string loops;
  for (int i = 0; i < 100; ++i) {
    loops = Run("losetup -n -O NAME -j " + ShellQuote(image)).output;
    if (loops.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return loops;
}

class PEIsoWriterMountedStick : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
  }
  void TearDown() override {
    ResetDriveAccessHooks();
    if (HasFailure())
      for (const auto& line : log_.lines()) std::fprintf(stderr, "log: %s", line.c_str());
  }
  LogCapture log_;
};

}  // namespace

TEST_F(PEIsoWriterMountedStick, JobTakesAMountedStick) {
  TempDir dir;
  std::string iso, tree, error;
  ASSERT_TRUE(BuildTestIso(dir.path(), TestIsoKind::BiosGrub, &iso, &tree, &error)) << error;
  struct Case {
    const char* what;
    bool stickNtfs;
    uint8_t fileSystem;
  };
  const Case cases[] = {
      {"FAT32 stick mounted by the kernel, written as FAT32", false, kFileSystemFat32},
      {"NTFS stick mounted through ntfs-3g, written as NTFS", true, kFileSystemNtfs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    std::string image;
    {
      UsbJobTarget target(work.path(), kDiskSize);
      ASSERT_TRUE(target.ok());
      image = target.image();
      const char16_t letter = MountedStick(target, c.stickNtfs, &error);
      ASSERT_NE(letter, 0) << error;
      PEIsoWriterOptions options;
      options.fileSystem = c.fileSystem;
      options.label = u"ZZPE";
      EXPECT_EQ(target.Run(options, iso), 0);
      EXPECT_EQ(PEIsoWriterDriveLetter.load(), letter);
      const std::string folder = target.MountFolder();
      ASSERT_FALSE(folder.empty());
      CommandResult diff = testsupport::Run("diff -r -x ZZPE " + ShellQuote(tree) + " " + ShellQuote(folder));
      EXPECT_EQ(diff.exitCode, 0) << diff.output;
      target.Unmount();
      for (const auto& d : platform::ListDriveLetters()) EXPECT_NE(d.letter, letter);
      for (const auto& m : platform::ReadMountTable())
        EXPECT_NE(m.mountPoint.rfind(work.path(), 0), 0u) << m.mountPoint << " is still mounted";
      DumpedTable table;
      ASSERT_TRUE(DumpTable(image, &table));
      ASSERT_FALSE(table.partitions.empty());
      EXPECT_EQ(table.partitions[0].type, c.fileSystem == kFileSystemNtfs ? "7" : "c");
    }
    EXPECT_EQ(LoopsOver(image), "");
  }
}

// The XP sequence takes the disk for writing from the start, which a mounted partition refuses: the
// job ends before anything changed, the stick still mounted at its letter. Another process only
// reading the disk (a disk tool, the system probing it) lets the job go on without the lock, but
// never onto a disk whose partition is mounted.
TEST_F(PEIsoWriterMountedStick, XpSequenceRefusesAMountedStick) {
  TempDir dir;
  std::string iso, tree, error;
  ASSERT_TRUE(BuildTestIso(dir.path(), TestIsoKind::BiosGrub, &iso, &tree, &error)) << error;
  std::u16string isoPath;
  ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(iso, &isoPath));
  for (const bool otherReader : {false, true}) {
    SCOPED_TRACE(otherReader ? "another process reads the disk" : "nobody else has the disk open");
    TempDir work;
    UsbJobTarget target(work.path(), kDiskSize);
    ASSERT_TRUE(target.ok());
    const char16_t letter = MountedStick(target, false, &error);
    ASSERT_NE(letter, 0) << error;
    const std::string before = ReadFileBytes(target.image()).substr(0, 1 << 20);
    PEIsoWriterContext context;
    context.options.disk = target.disk();
    context.isoPath = isoPath.c_str();
    ImageReport* report = nullptr;
    ASSERT_TRUE(CheckImageForDisk(&context, &report));
    std::unique_ptr<HoldingProcess> reader;
    if (otherReader) {
      reader = std::make_unique<HoldingProcess>(HoldingProcess::Hold::OpenForReading, target.device());
      ASSERT_TRUE(reader->ok());
    }
    // The lock's fifteen seconds pass at once.
    DriveAccessHooks quick;
    uint64_t clock = 0;
    quick.now = [&clock] { return clock += 5000; };
    quick.sleep = [](uint32_t) {};
    SetDriveAccessHooks(quick);
    ErrorStatus = 0;
    const int32_t result = MakeBootableDiskXP(&context, report);
    ResetDriveAccessHooks();
    reader.reset();
    delete report;
    EXPECT_EQ(static_cast<uint32_t>(result), 0xC003006Eu);
    EXPECT_TRUE(ReadFileBytes(target.image()).substr(0, 1 << 20) == before);
    EXPECT_FALSE(platform::MountPointOfLetter(letter).empty());
    target.Unmount();
    platform::ReleaseDriveLetter(letter);
  }
}
