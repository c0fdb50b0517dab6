// The formatters through the platform layer on loop devices, read back by blkid and the check tools;
// failure statuses with the real tools where they can be made to fail and with stand-in tools where
// they cannot; cancelling, retries, the quick NTFS format and the disk check.
#include "disk/format_partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/error_status.h"
#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "disk/volume_ops.h"
#include "platform/device_names.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "platform/volume_format.h"
#include "platform/volume_probe.h"
#include "support/disk_image_support.h"
#include "support/format_fixture.h"
#include "support/log_capture.h"
#include "support/progress_recorder.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

bool HaveTools() {
  for (const char* tool : {"sfdisk", "blkid", "mkfs.fat", "fsck.fat", "mkntfs", "ntfsfix", "mkfs.exfat", "fsck.exfat",
                           "mkudffs", "udfinfo"})
    if (!HaveTool(tool)) return false;
  return IsRoot();
}

std::string Probe(const std::string& device) {
  return testsupport::Run("blkid -p -o export " + ShellQuote(device)).output;
}

// Stand-ins for the system's tools, and the sleeps of the retry loop, for one test.
class FakeTools {
 public:
  FakeTools() {
    platform::SetVolumeToolFolder(dir_.path());
    DriveAccessHooks hooks;
    hooks.sleep = [this](uint32_t ms) { sleeps.push_back(ms); };
    SetDriveAccessHooks(hooks);
  }
  ~FakeTools() {
    platform::SetVolumeToolFolder("");
    ResetDriveAccessHooks();
  }
  // A tool that counts its runs and then runs `script`.
  void Add(const std::string& name, const std::string& script) {
    WriteFileBytes(dir_ / name, "#!/bin/sh\necho run >> " + ShellQuote(dir_ / "runs") + "\n" + script + "\n");
    testsupport::Run("chmod 755 " + ShellQuote(dir_ / name));
  }
  int Runs() const {
    std::string runs = ReadFileBytes(dir_ / "runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }
  std::vector<uint32_t> sleeps;

 private:
  TempDir dir_;
};

// The retry loop's pauses, recorded instead of slept.
struct RecordedSleeps {
  RecordedSleeps() {
    DriveAccessHooks hooks;
    hooks.sleep = [this](uint32_t ms) { sleeps.push_back(ms); };
    SetDriveAccessHooks(hooks);
  }
  ~RecordedSleeps() { ResetDriveAccessHooks(); }
  std::vector<uint32_t> sleeps;
};

}  // namespace

TEST(FormatPartition, FileSystemsThroughTheLayer) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, sfdisk, blkid, dosfstools, ntfs-3g, exfatprogs and udftools";
  struct Case {
    const char* what;
    uint16_t kind;
    bool vds;
    uint32_t flags;
    const char* type;     // blkid's TYPE
    const char* version;  // blkid's VERSION, or null
    const char* label;    // as blkid shows it
    const char* check;    // command that must exit 0 on the volume
  };
  const std::vector<Case> cases = {
      {"FAT16", 0, false, 0x2, "vfat", "FAT16", "ZZ\\ LABEL", "fsck.fat -n"},
      {"FAT32 by the system's formatter", 1, true, 0x2, "vfat", "FAT32", "ZZ\\ LABEL", "fsck.fat -n"},
      {"FAT32 by the own formatter when asked", 1, false, 0x10000 | 0x20000 | 0x2, "vfat", "FAT32", "ZZ\\ LABEL",
       "fsck.fat -n"},
      {"NTFS, full format", 2, false, 0, "ntfs", nullptr, "Zz\\ Label", "ntfsfix -n"},
      {"NTFS, quick", 2, true, 0x2, "ntfs", nullptr, "Zz\\ Label", "ntfsfix -n"},
      {"UDF", 3, false, 0x2, "udf", nullptr, "Zz\\ Label", "udfinfo"},
      {"exFAT", 4, true, 0x2, "exfat", nullptr, "Zz\\ Label", "fsck.exfat -n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PartitionedLoopDisk loop(300ull << 20);
    ASSERT_TRUE(loop.ok());
    Disk disk(loop.number());
    ErrorStatus = 0;
    ProgressRecorder progress;
    LogCapture log;
    ASSERT_TRUE(FormatPartition(&disk, c.vds, loop.partitionOffset(), 0, c.kind, u"Zz Label", c.flags, &progress));
    EXPECT_EQ(ErrorStatus, 0u);
    EXPECT_EQ(disk.fileSystemKind, c.kind);
    const std::string probe = Probe(loop.volumeDevice());
    EXPECT_NE(probe.find(std::string("TYPE=") + c.type + "\n"), std::string::npos) << probe;
    if (c.version) {
      EXPECT_NE(probe.find(std::string("VERSION=") + c.version + "\n"), std::string::npos) << probe;
    }
    EXPECT_NE(probe.find(std::string("LABEL=") + c.label + "\n"), std::string::npos) << probe;
    CommandResult check = testsupport::Run(std::string(c.check) + " " + ShellQuote(loop.volumeDevice()));
    EXPECT_EQ(check.exitCode, 0) << check.output;
    const auto percents = progress.percents();
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(progress.ids().front(), 115u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    const std::string oem =
        testsupport::Run("dd if=" + ShellQuote(loop.volumeDevice()) + " bs=1 skip=3 count=8 status=none").output;
    if (c.flags & 0x10000) {
      EXPECT_EQ(oem, "MSWIN4.1");
      EXPECT_EQ(log.Count("Initializing reserved sectors and FATs..."), 1);
    } else {
      EXPECT_NE(oem, "MSWIN4.1");
      EXPECT_EQ(percents.back(), 100);
      EXPECT_EQ(log.Count("Format completed."), c.vds ? 1 : 0);
    }
    if (c.kind == 2 && !(c.flags & 0x2)) {
      // The full format reports the tool's own percents on the way.
      EXPECT_GT(std::count_if(percents.begin(), percents.end(), [](int p) { return p > 0 && p < 100; }), 10);
    }
  }
}

// The default label (CJK) on every file system the job makes: FAT in the ANSI code page (GBK) in the
// boot sector, its backup and the root folder's label entry; exFAT and NTFS in UTF-16 through their
// tools. mtools reads the FAT label back in code page 936.
TEST(FormatPartition, DefaultCjkLabelOnEveryFileSystem) {
  if (!HaveTools() || !HaveTool("mlabel") || !HaveTool("minfo"))
    GTEST_SKIP() << "needs root, sfdisk, blkid, dosfstools, mtools, ntfs-3g and exfatprogs";
  const char16_t* kLabel = u"\u6f9c\u5cb3\u88c5\u673a";
  const std::string kUtf8 = "\xe6\xbe\x9c\xe5\xb2\xb3\xe8\xa3\x85\xe6\x9c\xba";
  const std::string kGbk = "\xc0\xbd\xd4\xc0\xd7\xb0\xbb\xfa";
  struct Case {
    const char* what;
    uint64_t diskBytes;
    uint16_t kind;
    const char* version;   // blkid's VERSION for FAT, else null
    uint32_t labelOffset;  // in the boot sector, FAT only
    const char* check;
  };
  const std::vector<Case> cases = {
      {"FAT16", 300ull << 20, 0, "FAT16", 0x2B, "fsck.fat -n"},
      {"FAT32 of 8 GiB by mkfs.fat", 8ull << 30, 1, "FAT32", 0x47, "fsck.fat -n"},
      {"FAT32 of 40 GiB by the own formatter", 40ull << 30, 1, "FAT32", 0x47, "fsck.fat -n"},
      {"exFAT", 300ull << 20, 4, nullptr, 0, "fsck.exfat -n"},
      {"NTFS", 300ull << 20, 2, nullptr, 0, "ntfsfix -n"},
  };
  TempDir dir;
  WriteFileBytes(dir / "mtoolsrc", "DEFAULT_CODEPAGE=936\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PartitionedLoopDisk loop(c.diskBytes);
    ASSERT_TRUE(loop.ok());
    Disk disk(loop.number());
    ErrorStatus = 0;
    LogCapture log;
    ASSERT_TRUE(FormatPartition(&disk, true, loop.partitionOffset(), 0, c.kind, kLabel, 0x2, nullptr));
    EXPECT_EQ(log.Count("Could not set label"), 0);
    const std::string dev = ShellQuote(loop.volumeDevice());
    const std::string blkidLabel = testsupport::Run("blkid -p -o value -s LABEL " + dev).output;
    CommandResult check = testsupport::Run(std::string(c.check) + " " + dev);
    platform::VolumeProbe probe;
    ASSERT_TRUE(platform::ProbeVolume(loop.volumeDevice(), &probe));
    EXPECT_EQ(probe.label, kUtf8);
    if (!c.version) {
      EXPECT_EQ(blkidLabel, kUtf8 + "\n");
      EXPECT_EQ(check.exitCode, 0) << check.output;
      continue;
    }
    EXPECT_NE(Probe(loop.volumeDevice()).find(std::string("VERSION=") + c.version + "\n"), std::string::npos);
    EXPECT_EQ(blkidLabel, kGbk + "\n");
    const std::string boot = testsupport::Run("dd if=" + dev + " bs=512 count=16 status=none").output;
    EXPECT_EQ(boot.substr(c.labelOffset, 11), kGbk + "   ");
    if (c.kind == 1) {
      EXPECT_EQ(boot.substr(6 * 512 + c.labelOffset, 11), kGbk + "   ");
    }
    const std::string mtools = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=" + ShellQuote(dir / "mtoolsrc");
    // mlabel shows the root folder's label entry, minfo the boot sector's field.
    CommandResult shown = testsupport::Run(mtools + " mlabel -s -i " + dev + " ::");
    EXPECT_NE(shown.output.find(" Volume label is " + kUtf8 + "   \n"), std::string::npos) << shown.output;
    EXPECT_NE(testsupport::Run(mtools + " minfo -i " + dev + " ::").output.find("disk label=\"" + kGbk + "   \""),
              std::string::npos);
    EXPECT_EQ(FatCheckFindings(check.output), "") << check.output;
  }
  ErrorStatus = 0;
}

// What a failing tool says decides the status; a tool counts as done only when it says so by its
// exit. The retries of the callback formatter stop at once; the polled one does not retry.
TEST(FormatPartition, FailureStatuses) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, sfdisk, blkid, dosfstools, ntfs-3g, exfatprogs and udftools";
  struct Case {
    const char* what;
    const char* script;  // of the stand-in mkfs.fat
    uint32_t status;     // after FmifsFormat
    uint32_t vdsStatus;  // after VdsFormat
  };
  const std::vector<Case> cases = {
      {"volume in use", "echo 'mkfs.fat: unable to open /dev/x: Device or resource busy' >&2; exit 1", 0xC0030964,
       0x80042413},
      {"write-protected", "echo 'mkfs.fat: unable to open /dev/x: Read-only file system' >&2; exit 1", 0xC0030013,
       0x80042428},
      {"access denied", "echo 'mkfs.fat: unable to open /dev/x: Permission denied' >&2; exit 1", 0xC0030005,
       0x80042427},
      {"bad label", "echo 'mkfs.fat: Labels with characters *?.,;:/\\\\|+=<>[]\" are not allowed' >&2; exit 1",
       0xC003009A, 0x80042429},
      {"volume too big", "echo 'mkfs.fat: Too many clusters for filesystem - try increasing cluster size'; exit 1",
       0xE0031204, 0x8004242D},
      {"volume too small", "echo 'mkfs.fat: Not enough clusters to make a viable filesystem'; exit 1", 0xE0031204,
       0x8004242C},
      {"cluster size", "echo 'mkfs.fat: Bad number of sectors per cluster : 3'; exit 1", 0xE0031203, 0x8004242F},
      {"unknown failure", "echo 'something went wrong'; exit 3", 0xC003001F, 0x80042442},
      {"success claimed, failure exit", "echo '50%'; echo 'mkfs.fat completed successfully'; exit 1", 0xC003001F,
       0x80042442},
      {"killed", "kill -KILL $$", 0xC003001F, 0x80042442},
  };
  PartitionedLoopDisk loop(64ull << 20);
  ASSERT_TRUE(loop.ok());
  Disk disk(loop.number());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      FakeTools tools;
      tools.Add("mkfs.fat", c.script);
      ErrorStatus = 0;
      EXPECT_FALSE(FormatPartition(&disk, false, loop.partitionOffset(), 0, 0, u"X", 0x2, nullptr));
      EXPECT_EQ(ErrorStatus, c.status);
      EXPECT_EQ(tools.Runs(), 1);  // the later attempts stop at their first report
      EXPECT_EQ(tools.sleeps, (std::vector<uint32_t>{5000, 5000}));
    }
    {
      FakeTools tools;
      tools.Add("mkfs.fat", c.script);
      ErrorStatus = 0;
      LogCapture log;
      EXPECT_FALSE(FormatPartition(&disk, true, loop.partitionOffset(), 0, 0, u"X", 0x2, nullptr));
      EXPECT_EQ(ErrorStatus, c.vdsStatus);
      EXPECT_EQ(tools.Runs(), 1);
      EXPECT_EQ(log.Count("Could not format drive: "), 1);
      EXPECT_EQ(log.Count("Format completed."), 0);
    }
  }
  ErrorStatus = 0;
}

TEST(FormatPartition, FailuresOfTheRealTools) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, sfdisk, blkid, dosfstools, ntfs-3g, exfatprogs and udftools";
  RecordedSleeps pauses;
  {
    SCOPED_TRACE("ReFS has no tool here");
    PartitionedLoopDisk loop(64ull << 20);
    ASSERT_TRUE(loop.ok());
    Disk disk(loop.number());
    for (bool vds : {false, true}) {
      ErrorStatus = 0;
      LogCapture log;
      EXPECT_FALSE(FormatPartition(&disk, vds, loop.partitionOffset(), 0, 5, u"X", 0x2, nullptr));
      EXPECT_EQ(ErrorStatus, vds ? 0x80042425u : 0xE0031201u);
      EXPECT_GE(log.Count("No tool on this system makes a ReFS file system"), 1);
    }
  }
  {
    SCOPED_TRACE("write-protected device");
    PartitionedLoopDisk loop(64ull << 20);
    ASSERT_TRUE(loop.ok());
    Disk disk(loop.number());
    ASSERT_EQ(testsupport::Run("blockdev --setro " + ShellQuote(loop.volumeDevice())).exitCode, 0);
    for (bool vds : {false, true}) {
      ErrorStatus = 0;
      EXPECT_FALSE(FormatPartition(&disk, vds, loop.partitionOffset(), 0, 2, u"X", 0x2, nullptr));
      EXPECT_EQ(ErrorStatus, vds ? 0x80042428u : 0xC0030013u);
    }
    testsupport::Run("blockdev --setrw " + ShellQuote(loop.volumeDevice()));
    EXPECT_EQ(Probe(loop.volumeDevice()).find("TYPE="), std::string::npos);
  }
  {
    SCOPED_TRACE("cluster smaller than the sector");
    PartitionedLoopDisk loop(64ull << 20, 1 << 20, 4096);
    ASSERT_TRUE(loop.ok());
    Disk disk(loop.number());
    for (bool vds : {false, true}) {
      ErrorStatus = 0;
      EXPECT_FALSE(FormatPartition(&disk, vds, loop.partitionOffset(), 1024, 4, u"X", 0x2, nullptr));
      EXPECT_EQ(ErrorStatus, vds ? 0x8004242Eu : 0xE0031203u);
    }
  }
  {
    SCOPED_TRACE("no volume at the offset");
    PartitionedLoopDisk loop(64ull << 20);
    ASSERT_TRUE(loop.ok());
    Disk disk(loop.number());
    ErrorStatus = 0;
    EXPECT_FALSE(FormatPartition(&disk, false, 8 << 20, 0, 2, u"X", 0x2, nullptr));
    EXPECT_EQ(ErrorStatus, 0xC003001Fu);
    ErrorStatus = 0;
    LogCapture log;
    EXPECT_FALSE(FormatPartition(&disk, true, 8 << 20, 0, 2, u"X", 0x2, nullptr));
    EXPECT_EQ(ErrorStatus, 0xC003001Fu);
    EXPECT_EQ(log.Count("Could not read volume name"), 1);
  }
  ErrorStatus = 0;
}

// A failed job stops a running format: the polled one cancels it, the callback one stops at its next
// report and, the failure being a cancellation, does not try again.
TEST(FormatPartition, FailedJobStopsARunningFormat) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, sfdisk, blkid, dosfstools, ntfs-3g, exfatprogs and udftools";
  PartitionedLoopDisk loop(64ull << 20);
  ASSERT_TRUE(loop.ok());
  Disk disk(loop.number());
  for (bool vds : {false, true}) {
    SCOPED_TRACE(vds ? "polled" : "callback");
    FakeTools tools;
    TempDir marks;
    tools.Add("mkntfs", "echo '10%'; sleep 60; touch " + ShellQuote(marks / "finished"));
    ProgressRecorder progress;
    progress.onProgress = [](int percent) {
      if (percent >= 10) ErrorStatus = 0xC00304C7;  // cancelled
    };
    ErrorStatus = 0;
    EXPECT_FALSE(FormatPartition(&disk, vds, loop.partitionOffset(), 0, 2, u"X", 0x2, &progress));
    EXPECT_EQ(ErrorStatus, 0xC00304C7u);
    EXPECT_EQ(tools.Runs(), 1);
    EXPECT_TRUE(tools.sleeps.empty());
    EXPECT_EQ(ReadFileBytes(marks / "finished"), "");
  }
  ErrorStatus = 0;
}

TEST(QuickFormatPartition, MakesNtfs) {
  if (!HaveTools()) GTEST_SKIP() << "needs root, sfdisk, blkid, dosfstools, ntfs-3g, exfatprogs and udftools";
  for (bool vds : {false, true}) {
    SCOPED_TRACE(vds ? "polled" : "callback");
    PartitionedLoopDisk loop(128ull << 20);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -n OLD " + ShellQuote(loop.volumeDevice())).exitCode, 0);
    Disk disk(loop.number());
    char16_t* name = GetLogicalVolumeName(loop.number(), loop.partitionOffset(), false);
    ASSERT_NE(name, nullptr);
    Partition partition(name, 1, &disk);
    std::free(name);
    ProgressRecorder progress;
    ErrorStatus = 0xC0030005;  // the fallback starts afresh; the polled format runs only on a clean status
    if (vds) ErrorStatus = 0;
    EXPECT_TRUE(QuickFormatPartition(&partition, vds, &progress));
    EXPECT_EQ(ErrorStatus, 0u);
    const std::string probe = Probe(loop.volumeDevice());
    EXPECT_NE(probe.find("TYPE=ntfs\n"), std::string::npos) << probe;
    EXPECT_EQ(probe.find("LABEL="), std::string::npos) << probe;
    EXPECT_EQ(testsupport::Run("ntfsfix -n " + ShellQuote(loop.volumeDevice())).exitCode, 0);
    ASSERT_FALSE(progress.percents().empty());
    EXPECT_EQ(progress.percents().back(), 100);
  }
  ErrorStatus = 0;
}

// The check reads a mounted volume through a read-only view; what it finds never fails the job.
TEST(RunChkdsk, ChecksTheMountedVolume) {
  if (!HaveTools() || !HaveTool("ntfs-3g")) GTEST_SKIP() << "needs root, ntfs-3g and the formatting tools";
  PartitionedLoopDisk loop(128ull << 20);
  ASSERT_TRUE(loop.ok());
  ASSERT_EQ(testsupport::Run("mkntfs -Q -F " + ShellQuote(loop.volumeDevice())).exitCode, 0);
  char16_t* name = GetLogicalVolumeName(loop.number(), loop.partitionOffset(), false);
  ASSERT_NE(name, nullptr);
  const char16_t letter = GetUnusedDriveLetter();
  ASSERT_NE(letter, 0);
  char16_t mountPoint[4] = {letter, u':', u'\\', 0};
  // Mounted below a state folder of the test's own, clear of other programs' mounts.
  TempDir state;
  struct Undo {
    std::string device;
    const char16_t* point;
    std::string previousState;
    ~Undo() {
      platform::UnmountDevice(device);
      platform::ReleaseDriveLetter(point[0]);
      platform::SetStateFolderHostPath(previousState);
    }
  } undo{loop.volumeDevice(), mountPoint, platform::GetStateFolderHostPath()};
  platform::SetStateFolderHostPath(state.path());
  char16_t names[27];
  ASSERT_TRUE(MountVolume(mountPoint, name, names));
  std::free(name);
  Disk disk(loop.number());

  ProgressRecorder progress;
  ErrorStatus = 0;
  LogCapture log;
  EXPECT_TRUE(RunChkdsk(&disk, mountPoint[0], &progress));
  EXPECT_EQ(ErrorStatus, 0u);
  EXPECT_EQ(log.Count("NTFS partition "), 1);  // the tool got through the whole volume
  ASSERT_FALSE(progress.ids().empty());
  EXPECT_EQ(progress.ids().front(), 118u);
  EXPECT_EQ(progress.percents().back(), 100);
  EXPECT_FALSE(platform::MountsOfDevice(loop.volumeDevice()).empty());

  // A volume the check cannot reach any more: the check fails, the job does not.
  platform::UnmountDevice(loop.volumeDevice());
  testsupport::Run("dd if=/dev/zero of=" + ShellQuote(loop.volumeDevice()) + " bs=512 count=1 conv=notrunc");
  ErrorStatus = 0;
  EXPECT_TRUE(RunChkdsk(&disk, mountPoint[0], &progress));
  EXPECT_EQ(ErrorStatus, 0u);
}

// With compression asked for, the new volume's root folder carries the compressed attribute, and the
// volume is left as it was found: not mounted.
TEST(FormatPartition, NtfsCompressionOnTheRoot) {
  if (!HaveTools() || !HaveTool("ntfs-3g") || !HaveTool("python3")) GTEST_SKIP() << "needs root, ntfs-3g and python3";
  for (bool vds : {false, true}) {
    SCOPED_TRACE(vds ? "polled" : "callback");
    PartitionedLoopDisk loop(128ull << 20);
    ASSERT_TRUE(loop.ok());
    Disk disk(loop.number());
    ErrorStatus = 0;
    ASSERT_TRUE(FormatPartition(&disk, vds, loop.partitionOffset(), 0, 2, u"Packed", 0x2 | 0x4, nullptr));
    EXPECT_TRUE(platform::MountsOfDevice(loop.volumeDevice()).empty());
    TempDir mount;
    MountGuard guard("ntfs-3g " + ShellQuote(loop.volumeDevice()) + " " + ShellQuote(mount.path()), mount.path());
    ASSERT_TRUE(guard.ok()) << guard.output();
    CommandResult attrib = testsupport::Run(
        "python3 -c \"import os,sys; print(os.getxattr(sys.argv[1], 'system.ntfs_attrib_be').hex())\" " +
        ShellQuote(mount.path()));
    ASSERT_EQ(attrib.exitCode, 0) << attrib.output;
    EXPECT_NE(std::stoul(attrib.output, nullptr, 16) & 0x800, 0u) << attrib.output;
  }
  ErrorStatus = 0;
}
