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
  const char16_t letter = MountAtLastFreeLetter(name);
  std::free(name);
  if (!letter) return *error = "cannot mount the stick: error " + std::to_string(platform::GetLastError()), 0;
  if (platform::MountsOfDevice(partition).empty()) return *error = "the stick is not mounted", 0;
  return letter;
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
      ASSERT_NO_FATAL_FAILURE(ExpectStickHoldsTree(target, tree));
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

// A stick formatted over the whole device, without a partition table (as some systems and cameras
// format them), mounted by the system: its volume is the disk's own device. The job takes it down
// as it takes a partition's volume, writes the stick, and the stick has a clean new layout.
TEST_F(PEIsoWriterMountedStick, JobTakesAStickFormattedOverTheWholeDevice) {
  TempDir dir;
  std::string iso, tree, error;
  ASSERT_TRUE(BuildTestIso(dir.path(), TestIsoKind::EfiGrub, &iso, &tree, &error)) << error;
  struct Case {
    const char* what;
    bool exfat;
    uint8_t fileSystem;
    uint8_t style;
    uint8_t target;
  };
  const Case cases[] = {
      {"whole-device FAT32, written for BIOS as MBR FAT32", false, kFileSystemFat32, kPartitionStyleMbr,
       kBootTargetBios},
      {"whole-device FAT32, written for UEFI as GPT FAT32", false, kFileSystemFat32, kPartitionStyleGpt,
       kBootTargetUefi},
      {"whole-device exFAT, written for BIOS as MBR NTFS", true, kFileSystemNtfs, kPartitionStyleMbr, kBootTargetBios},
      {"whole-device exFAT, written for UEFI as GPT FAT32", true, kFileSystemFat32, kPartitionStyleGpt,
       kBootTargetUefi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    std::string image;
    {
      UsbJobTarget target(work.path(), kDiskSize);
      ASSERT_TRUE(target.ok());
      image = target.image();
      char16_t letter = 0;
      ASSERT_TRUE(MakeWholeDeviceStick(target, c.exfat, true, &letter, &error)) << error;
      PEIsoWriterOptions options;
      options.fileSystem = c.fileSystem;
      options.partitionStyle = c.style;
      options.targetType = c.target;
      options.label = u"ZZPE";
      EXPECT_EQ(target.Run(options, iso), 0);
      EXPECT_EQ(PEIsoWriterDriveLetter.load(), letter);
      ASSERT_NO_FATAL_FAILURE(ExpectStickHoldsTree(target, tree));
      // A clean new table, and nothing left at byte 0 that a system would mount as the old volume.
      DumpedTable table;
      ASSERT_TRUE(DumpTable(image, &table));
      EXPECT_EQ(table.label, c.style == kPartitionStyleGpt ? "gpt" : "dos");
      EXPECT_EQ(table.partitions.size(), c.fileSystem == kFileSystemNtfs ? 2u : 1u);
      if (c.style == kPartitionStyleGpt) {
        CommandResult v = testsupport::Run("sgdisk -v " + ShellQuote(image));
        EXPECT_NE(v.output.find("No problems found"), std::string::npos) << v.output;
      }
      EXPECT_EQ(testsupport::Run("blkid -p -s TYPE -o value " + ShellQuote(image)).output, "");
      ASSERT_FALSE(table.partitions.empty());
      const DumpedPartition& main = table.partitions[0];
      LoopDevice part(image, main.start * table.sectorSize, main.size * table.sectorSize);
      ASSERT_TRUE(part.ok());
      if (c.fileSystem == kFileSystemNtfs) {
        CommandResult info = testsupport::Run("ntfsinfo -m " + part.device());
        EXPECT_EQ(info.exitCode, 0) << info.output;
      } else {
        CommandResult fsck = testsupport::Run("fsck.fat -n " + part.device());
        EXPECT_EQ(FatCheckFindings(fsck.output), "") << fsck.output;
      }
    }
    EXPECT_EQ(LoopsOver(image), "");
  }
}

// Something else that really holds such a stick (a shell in a folder of it, a program with a file of
// it open) keeps its volume mounted: the job refuses the drive before anything on it is written, and
// names the process for the window. The stick stays mounted at its letter with its files.
TEST_F(PEIsoWriterMountedStick, WholeDeviceStickInUseIsRefusedUntouched) {
  TempDir dir;
  std::string iso, tree, error;
  ASSERT_TRUE(BuildTestIso(dir.path(), TestIsoKind::EfiGrub, &iso, &tree, &error)) << error;
  for (const bool exfat : {false, true}) {
    SCOPED_TRACE(exfat ? "exFAT, a program has a file of it open" : "FAT32, a shell is in one of its folders");
    TempDir work;
    UsbJobTarget target(work.path(), kDiskSize);
    ASSERT_TRUE(target.ok());
    char16_t letter = 0;
    ASSERT_TRUE(MakeWholeDeviceStick(target, exfat, true, &letter, &error)) << error;
    const std::string folder = platform::VolumeNamespace::GetMountPoint(letter);
    HoldingProcess holder(exfat ? HoldingProcess::Hold::OpenForReading : HoldingProcess::Hold::CurrentFolder,
                          folder + (exfat ? "/DCIM/100CAMERA/IMG_0001.JPG" : "/DCIM"));
    ASSERT_TRUE(holder.ok());
    // Through the device, which shows what its file system's driver wrote before it reaches the file.
    const std::string before = ReadFileBytes(target.device());
    ASSERT_EQ(before.size(), kDiskSize);
    PEIsoWriterOptions options;
    options.fileSystem = kFileSystemFat32;
    options.label = u"ZZPE";
    EXPECT_EQ(static_cast<uint32_t>(target.Run(options, iso)), 0xC003006Eu);
    const PrecheckRefusal refusal = PEIsoWriterLastOutcome().refusal;
    EXPECT_EQ(refusal.cause, PrecheckCause::kDriveInUse);
    EXPECT_NE(refusal.subject.find("sleep (PID "), std::string::npos) << refusal.subject;
    EXPECT_TRUE(ReadFileBytes(target.device()) == before) << "the stick was changed";
    EXPECT_EQ(platform::MountPointOfLetter(letter), folder);
    EXPECT_EQ(ReadFileBytes(folder + "/DCIM/100CAMERA/IMG_0001.JPG").size(), 300u * 1024);
  }
}
