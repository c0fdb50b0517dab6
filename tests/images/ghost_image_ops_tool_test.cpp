// GHO images through the payload's imaging stand-in on loop partitions: dump and load equal under
// cmp and the file-system checks; damaged, foreign and oversized images leave the target untouched.
#include "images/ghost_image_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_model.h"
#include "images/backup_restore_params.h"
#include "images/disk_image_file.h"
#include "images/image_test_helpers.h"
#include "images/image_volumes.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/mount_table.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/format_fixture.h"
#include "support/fuse_watch.h"
#include "support/holding_process.h"
#include "support/log_capture.h"
#include "support/progress_recorder.h"
#include "support/test_support.h"

using namespace testsupport;
using imagetest::ProgramPath;
using imagetest::Sh;

namespace {

bool Ready() {
  for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "ntfsfix", "mkfs.fat", "fsck.fat", "fusefat", "cmp"})
    if (!HaveTool(tool)) return false;
  return IsRoot();
}

Partition* PartitionOf(const PartitionedLoopDisk& loop) {
  Disk* disk = DiskList::Instance()->FindDisk(loop.number());
  return disk && disk->partitions.GetCount() ? static_cast<Partition*>(disk->partitions.Get(0)) : nullptr;
}

// A formatted partition filled through a mount that is gone again: nothing changes it afterwards.
void MakeFilledVolume(const PartitionedLoopDisk& loop, bool ntfs) {
  const std::string dev = ShellQuote(loop.volumeDevice());
  Sh(ntfs ? "mkntfs -Q -q -L 澜岳装机 " + dev : "mkfs.fat -F 32 -n DATA " + dev);
  TempDir mnt;
  MountGuard mount((ntfs ? "ntfs-3g " : "fusefat -o rw+ ") + dev + " " + ShellQuote(mnt.path()), mnt.path());
  ASSERT_TRUE(mount.ok()) << mount.output();
  std::filesystem::create_directories(mnt / "Windows/System32");
  WriteFileBytes(mnt / "Windows/System32/config.sys", std::string(70000, 'c'));
  Sh("head -c 3000000 /dev/urandom > " + ShellQuote(mnt / "Windows/big.bin"));
  WriteFileBytes(mnt / (ntfs ? "系统说明.txt" : "readme.txt"), "data\r\n");
}

std::string Checksum(const std::string& device) { return Sh("sha256sum < " + ShellQuote(device)); }

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(GhostImageOps, TitlePercent) {
  struct Case {
    const char16_t* title;
    int percent;  // -1: ignored
  };
  const std::vector<Case> cases = {
      {u"Ghost - 45% complete", 45},
      {u"Ghost -  7%", 7},
      {u"Ghost - 100", 100},
      {u"Ghost - 120%", -1},
      {u"Ghost - 12345%", -1},
      {u"Ghost - 0100%", 100},
      {u"Ghost 45%", -1},
      {u"Ghost - done", -1},
      {u"Ghost-45", -1},
      {u"a - 3 - 9", 3},
      {u"", -1},
      {nullptr, -1},
  };
  for (const auto& c : cases) {
    int percent = -1;
    const bool ok = GhostImageOps::ParseTitlePercent(c.title, &percent);
    SCOPED_TRACE(c.title ? std::u16string(c.title).size() : 0);
    EXPECT_EQ(ok, c.percent >= 0);
    if (ok) {
      EXPECT_EQ(percent, c.percent);
    }
  }
}

TEST(GhostImageOps, DumpAndLoadFatAndNtfs) {
  TestMountsWatch mounts;  // the case's and the program's
  if (!Ready()) GTEST_SKIP() << "needs root, sfdisk, ntfs-3g, dosfstools, fusefat";
  GhostImageOps* ops = GhostImageOps::Instance();
  ASSERT_FALSE(ops->ToolPath().IsEmpty());
  for (bool ntfs : {false, true}) {
    SCOPED_TRACE(ntfs ? "NTFS" : "FAT32");
    PartitionedLoopDisk source(66ull << 20), target(66ull << 20), small(34ull << 20);
    ASSERT_TRUE(source.ok() && target.ok() && small.ok());
    MakeFilledVolume(source, ntfs);
    TempDir out;
    // Blanks and a comma in the path: the image path goes in quotes both ways.
    const std::string image = out / "系统 备份,1.gho";
    DiskList::Rebuild();

    BackupParams backup;
    backup.sourcePartition = PartitionOf(source);
    backup.imagePath = ProgramPath(image).c_str();
    ProgressRecorder dumping;
    ASSERT_TRUE(ops->Capture(&backup, &dumping));
    EXPECT_EQ(dumping.ids().back(), 201u);
    EXPECT_EQ(dumping.percents().back(), 100);
    EXPECT_GT(dumping.percents().size(), 2u);
    EXPECT_EQ(ReadFileBytes(image).substr(0, 2), "\xFE\xEF");
    // Unused space is skipped: far less than the partition, though the data does not compress.
    EXPECT_LT(std::filesystem::file_size(image), 12u << 20);

    GhostImageFile file(ProgramPath(image).c_str());
    RestoreParams restore;
    restore.targetPartition = PartitionOf(target);
    restore.flags = RESTORE_INSTALL_OS;
    ProgressRecorder loading;
    LogCapture log;
    ASSERT_TRUE(ops->Apply(&file, &restore, &loading)) << testing::PrintToString(log.lines());
    EXPECT_EQ(loading.ids().back(), 202u);
    EXPECT_EQ(loading.percents().back(), 100);
    Sh("cmp " + ShellQuote(source.volumeDevice()) + " " + ShellQuote(target.volumeDevice()));
    Sh((ntfs ? "ntfsfix -n " : "fsck.fat -n ") + ShellQuote(target.volumeDevice()));

    // A target smaller than the source, a damaged chunk, a cut file, another tool's image: refused
    // before anything is written.
    const std::string damaged = out / "damaged.gho", cut = out / "cut.gho", foreign = out / "foreign.gho";
    std::string bytes = ReadFileBytes(image);
    std::string flipped = bytes;
    flipped[bytes.size() / 2] ^= 0x40;
    WriteFileBytes(damaged, flipped);
    WriteFileBytes(cut, bytes.substr(0, bytes.size() - 100));
    WriteFileBytes(foreign, std::string("\xFE\xEF\x01\x00", 4) + std::string(4000, 'x'));
    const std::vector<std::pair<std::string, const PartitionedLoopDisk*>> bad = {
        {image, &small}, {damaged, &target}, {cut, &target}, {foreign, &target}};
    Sh("dd if=/dev/urandom of=" + ShellQuote(target.volumeDevice()) + " bs=1M count=2 seek=8 conv=notrunc status=none");
    for (const auto& [path, disk] : bad) {
      SCOPED_TRACE(path);
      const std::string before = Checksum(disk->volumeDevice());
      GhostImageFile badFile(ProgramPath(path).c_str());
      RestoreParams request;
      request.targetPartition = PartitionOf(*disk);
      ProgressRecorder progress;
      EXPECT_FALSE(ops->Apply(&badFile, &request, &progress));
      EXPECT_EQ(progress.percents().back(), 100);
      EXPECT_EQ(Checksum(disk->volumeDevice()), before);
    }
  }
}

// The image cannot go onto the partition it copies; another image target gets the partition taken
// from its file system first, and a partition that stays in use is not read while mounted.
TEST(GhostImageOps, MountedSourceIsTakenOfflineOrRefused) {
  TestMountsWatch mounts;  // the case's and the program's
  if (!Ready()) GTEST_SKIP() << "needs root, sfdisk, ntfs-3g, dosfstools, fusefat";
  GhostImageOps* ops = GhostImageOps::Instance();
  PartitionedLoopDisk source(66ull << 20);
  ASSERT_TRUE(source.ok());
  Sh("mkfs.fat -F 32 -n DATA " + ShellQuote(source.volumeDevice()));
  TempDir mnt, out;
  ASSERT_TRUE(platform::MountDevice(source.volumeDevice(), mnt.path()));
  WriteFileBytes(mnt / "readme.txt", "data\r\n");
  const std::vector<std::string> names = Names(mnt.path());
  DiskList::Rebuild();
  Partition* partition = PartitionOf(source);
  ASSERT_NE(partition, nullptr);
  ASSERT_FALSE(partition->drivePath.IsEmpty());

  BackupParams onItself;
  onItself.sourcePartition = partition;
  WideString own = partition->drivePath;
  own.Append(u"\\own.gho");
  onItself.imagePath = own;
  ProgressRecorder refused;
  EXPECT_FALSE(ops->Capture(&onItself, &refused));
  EXPECT_EQ(refused.percents().back(), 100);
  EXPECT_EQ(Names(mnt.path()), names);

  BackupParams elsewhere;
  elsewhere.sourcePartition = partition;
  elsewhere.imagePath = ProgramPath(out / "data.gho").c_str();
  {
    HoldingProcess busy(HoldingProcess::Hold::CurrentFolder, mnt.path());
    ASSERT_TRUE(busy.ok());
    ProgressRecorder progress;
    EXPECT_FALSE(ops->Capture(&elsewhere, &progress));
    EXPECT_EQ(progress.percents().back(), 100);
    EXPECT_TRUE(Names(out.path()).empty());
  }
  ProgressRecorder progress;
  EXPECT_TRUE(ops->Capture(&elsewhere, &progress));
  EXPECT_EQ(Names(out.path()), std::vector<std::string>{"data.gho"});
  // Back where it was, with what it held.
  EXPECT_EQ(ReadFileBytes(mnt / "readme.txt"), "data\r\n");
  platform::UnmountDevice(source.volumeDevice());
}

// A backup that fills the volume leaves the older image there whole, and nothing beside it.
TEST(GhostImageOps, FullVolumeKeepsTheOlderImage) {
  TestMountsWatch mounts;  // the case's and the program's
  if (!Ready()) GTEST_SKIP() << "needs root, sfdisk, ntfs-3g, dosfstools, fusefat";
  GhostImageOps* ops = GhostImageOps::Instance();
  PartitionedLoopDisk source(66ull << 20);
  ASSERT_TRUE(source.ok());
  MakeFilledVolume(source, false);
  TempDir out;
  const std::string small = out / "small";
  std::filesystem::create_directory(small);
  MountGuard tmpfs("mount -t tmpfs -o size=14m zz-ghost " + ShellQuote(small), small);
  ASSERT_TRUE(tmpfs.ok()) << tmpfs.output();
  DiskList::Rebuild();
  BackupParams backup;
  backup.sourcePartition = PartitionOf(source);
  backup.imagePath = ProgramPath(small + "/backup.gho").c_str();
  ProgressRecorder first;
  ASSERT_TRUE(ops->Capture(&backup, &first));
  const std::string older = ReadFileBytes(small + "/backup.gho");

  // More data on the source, and no room left on the volume of the images.
  {
    TempDir mnt;
    MountGuard mount("fusefat -o rw+ " + ShellQuote(source.volumeDevice()) + " " + ShellQuote(mnt.path()), mnt.path());
    ASSERT_TRUE(mount.ok()) << mount.output();
    Sh("head -c 5000000 /dev/urandom > " + ShellQuote(mnt / "more.bin"));
  }
  testsupport::Run("dd if=/dev/zero of=" + ShellQuote(small + "/fill") + " bs=64k");
  DiskList::Rebuild();
  backup.sourcePartition = PartitionOf(source);
  ProgressRecorder second;
  EXPECT_FALSE(ops->Capture(&backup, &second));
  EXPECT_EQ(second.percents().back(), 100);
  EXPECT_EQ(ReadFileBytes(small + "/backup.gho"), older);
  EXPECT_EQ(Names(small), (std::vector<std::string>{"backup.gho", "fill"}));

  // Once there is room the new image replaces the older one.
  std::filesystem::remove(small + "/fill");
  ProgressRecorder third;
  EXPECT_TRUE(ops->Capture(&backup, &third));
  EXPECT_GT(std::filesystem::file_size(small + "/backup.gho"), older.size() + 4000000);
  EXPECT_EQ(Names(small), std::vector<std::string>{"backup.gho"});
}

namespace {

// Fresh names beside `image` ("image.~" and eight letters) in its folder.
std::vector<std::string> FreshNames(const std::string& folder, const std::string& image) {
  std::vector<std::string> fresh;
  for (const auto& name : Names(folder))
    if (name.size() == image.size() + 10 && name.rfind(image + ".~", 0) == 0) fresh.push_back(name);
  return fresh;
}

// Runs the tool's dump of `partition` into `image` and kills it once it has shown some progress but
// not the end. False when the dump ended before it could be killed.
bool KillDumpHalfWay(const std::string& tool, const Partition* partition, const std::string& image) {
  const std::string source =
      std::to_string(partition->disk->number + 1) + ":" + std::to_string(partition->partitionNumber);
  auto child = platform::ChildProcess::StartWithOutput(
      tool, {"-clone,mode=pdump,src=" + source + ",dst=" + image, "-sure", "-fx", "-z3", "-split=0"});
  if (!child) return false;
  std::string output;
  for (int reads = 0; reads < 600 && child->ReadOutput(&output, 100);) {
    ++reads;
    int percent = -1;
    const size_t at = output.rfind("Ghost - ");
    if (at != std::string::npos) percent = std::atoi(output.c_str() + at + 8);
    if (percent >= 5 && percent < 100) break;
  }
  child->Terminate();
  return child->Wait() == -1;
}

}  // namespace

// A dump killed half way leaves the older image whole and no part of the new one for good: on a
// file system that holds unnamed files nothing at all; on NTFS through ntfs-3g, which does not,
// one part that the next dump removes. A fresh name that a running writer holds is left alone.
TEST(GhostImageOps, KilledDumpsLeaveNoPartsBehind) {
  TestMountsWatch mounts;  // the case's and the program's
  if (!Ready()) GTEST_SKIP() << "needs root, sfdisk, ntfs-3g, dosfstools, fusefat";
  GhostImageOps* ops = GhostImageOps::Instance();
  std::string tool;
  ASSERT_TRUE(HostPathOf(ops->ToolPath(), &tool));
  PartitionedLoopDisk source(130ull << 20), images(160ull << 20);
  ASSERT_TRUE(source.ok() && images.ok());
  MakeFilledVolume(source, false);
  {
    // Enough data that the dump takes a while to kill.
    TempDir mnt;
    MountGuard mount("fusefat -o rw+ " + ShellQuote(source.volumeDevice()) + " " + ShellQuote(mnt.path()), mnt.path());
    ASSERT_TRUE(mount.ok()) << mount.output();
    Sh("head -c 60000000 /dev/urandom > " + ShellQuote(mnt / "more.bin"));
  }
  Sh("mkntfs -Q -q -L Images " + ShellQuote(images.volumeDevice()));
  TempDir work;
  const std::string ntfs = work / "ntfs", memory = work / "memory";
  std::filesystem::create_directories(memory);
  MountGuard tmpfs("mount -t tmpfs -o size=150m zz-ghost " + ShellQuote(memory), memory);
  ASSERT_TRUE(tmpfs.ok()) << tmpfs.output();
  ASSERT_TRUE(platform::MountDevice(images.volumeDevice(), ntfs));
  DiskList::Rebuild();
  Partition* partition = PartitionOf(source);
  ASSERT_NE(partition, nullptr);

  const struct {
    const char* what;
    std::string folder;
    size_t partsAfterKills;
  } kCases[] = {{"tmpfs", memory, 0}, {"ntfs-3g", ntfs, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = c.folder + "/备份.gho";
    BackupParams backup;
    backup.sourcePartition = partition;
    backup.imagePath = ProgramPath(image).c_str();
    ASSERT_TRUE(ops->Capture(&backup, nullptr));
    const std::string older = Sh("sha256sum < " + ShellQuote(image));
    for (int kill = 0; kill < 3; ++kill) {
      bool killed = false;
      for (int attempt = 0; attempt < 5 && !killed; ++attempt) killed = KillDumpHalfWay(tool, partition, image);
      ASSERT_TRUE(killed);
      EXPECT_EQ(Sh("sha256sum < " + ShellQuote(image)), older);
      EXPECT_EQ(FreshNames(c.folder, "备份.gho").size(), c.partsAfterKills);
    }
    // A fresh name that another writer recorded and still holds stays; once left, it goes at the
    // next dump.
    const std::string held = image + ".~Held0000";
    ASSERT_TRUE(platform::SettingsStore::EditMultiString(
        u"Software\\YRV", u"FreshNames",
        [&](std::vector<std::u16string>* names) { names->push_back(ProgramPath(held)); }));
    WriteFileBytes(held, "being written");
    auto holder = platform::File::Open(ProgramPath(held).c_str(), platform::kAccessRead, platform::kShareRead,
                                       platform::CreateDisposition::OpenExisting);
    ASSERT_TRUE(holder && holder->TryLock());
    ASSERT_TRUE(ops->Capture(&backup, nullptr));
    EXPECT_EQ(FreshNames(c.folder, "备份.gho"), std::vector<std::string>{"备份.gho.~Held0000"});
    holder.reset();
    ASSERT_TRUE(ops->Capture(&backup, nullptr));
    EXPECT_TRUE(FreshNames(c.folder, "备份.gho").empty());
    EXPECT_TRUE(std::filesystem::exists(image));
  }
  platform::UnmountDevice(images.volumeDevice());
}
