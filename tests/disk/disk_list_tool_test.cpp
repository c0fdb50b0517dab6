// The disk list over real loop devices: an MBR image with an active partition and logical
// partitions, whose FAT32 and NTFS partitions are attached by offset and mounted (NTFS through
// ntfs-3g); a GPT image with more than 30 partitions; a superfloppy. Sizes, types, letters, labels and
// free space must be what sfdisk, blkid and statfs report. Also the holders of a device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include <unistd.h>

#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "disk/holder_search.h"
#include "disk/volume_ops.h"
#include "platform/block_devices.h"
#include "platform/child_process.h"
#include "platform/device_names.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

std::string Trimmed(const std::string& s) {
  size_t e = s.find_last_not_of(" \n");
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

uint32_t NumberOf(const LoopDevice& loop) {
  uint32_t disk = 99, part = 0;
  platform::GetDeviceNumberOfPath(loop.device(), &disk, &part);
  return disk;
}

bool Ready() {
  return IsRoot() && HaveTool("sfdisk") && HaveTool("mkntfs") && HaveTool("ntfs-3g") && HaveTool("mkfs.fat");
}

}  // namespace

TEST(DiskListLoop, MbrWithLogicalPartitionsMountedFatAndNtfs) {
  if (!Ready()) GTEST_SKIP() << "needs root, sfdisk, mkfs.fat, mkntfs and ntfs-3g";
  TempDir dir;
  const std::string image = dir / "mbr.img";
  ASSERT_TRUE(MakeSparseFile(image, 256 << 20));
  ASSERT_EQ(testsupport::Run(
                "printf 'label: dos\\nlabel-id: 0x0badcafe\\n,64M,c,*\\n,,5\\n,64M,7\\n,32M,83\\n' | sfdisk -q " +
                ShellQuote(image))
                .exitCode,
            0);
  DumpedTable dump;
  ASSERT_TRUE(DumpTable(image, &dump));
  ASSERT_EQ(dump.partitions.size(), 4u);
  const auto& p1 = dump.partitions[0];
  const auto& p5 = dump.partitions[2];
  LoopDevice whole(image);
  LoopDevice fat(image, p1.start * 512, p1.size * 512);
  LoopDevice ntfs(image, p5.start * 512, p5.size * 512);
  ASSERT_TRUE(whole.ok() && fat.ok() && ntfs.ok());
  ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -n FATVOL " + fat.device()).exitCode, 0);
  ASSERT_EQ(testsupport::Run("mkntfs -Q -q -L NTFSVOL " + ntfs.device()).exitCode, 0);
  std::filesystem::create_directories(dir / "ntfs");
  MountGuard ntfsMount("ntfs-3g " + ntfs.device() + " " + ShellQuote(dir / "ntfs"), dir / "ntfs");
  ASSERT_TRUE(ntfsMount.ok()) << ntfsMount.output();
  std::filesystem::create_directories(dir / "ntfs/folder");
  WriteFileBytes(dir / "ntfs/folder/file.bin", std::string(100000, 'x'));
  // A user's file that bears the name of a probe marker: looking up paths must leave it as it is.
  WriteFileBytes(dir / "ntfs/folder/~Vomodata.dat", "user data");

  DiskList::Rebuild();
  DiskList* list = DiskList::Instance();
  const uint32_t number = NumberOf(whole);
  Disk* disk = list->FindDisk(number);
  ASSERT_NE(disk, nullptr);
  // The partitions' loop devices stand for volumes of the disk, not for disks of their own.
  uint32_t standIn = 0, part = 0;
  ASSERT_TRUE(platform::GetDeviceNumberOfPath(ntfs.device(), &standIn, &part));
  EXPECT_EQ(standIn, number);
  EXPECT_EQ(part, 5u);
  EXPECT_EQ(disk->size, 256u << 20);
  EXPECT_EQ(disk->busType, 0x0F);
  EXPECT_EQ(disk->layout.mbrSignature, 0x0BADCAFEu);
  ASSERT_EQ(disk->partitions.GetCount(), 2);

  // The FAT32 partition is not mounted: it has only its device and number.
  Partition* fp = PartitionNumbered(disk, 1);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(Utf8Of(fp->devicePath), fat.device());
  EXPECT_TRUE(fp->drivePath.IsEmpty());
  EXPECT_TRUE(fp->label.IsEmpty());
  EXPECT_EQ(fp->freeBytes, 0u);

  // The NTFS partition is mounted through ntfs-3g.
  char16_t letters[27];
  ASSERT_TRUE(GetDriveLetters(number, letters, nullptr));
  EXPECT_EQ(std::char_traits<char16_t>::length(letters), 1u);
  Partition* np = PartitionNumbered(disk, 5);
  ASSERT_NE(np, nullptr);
  EXPECT_EQ(np->disk, disk);
  EXPECT_EQ(Utf8Of(np->devicePath), ntfs.device());
  ASSERT_EQ(np->drivePath.GetLength(), 2);
  EXPECT_EQ(np->drivePath.GetText()[0], letters[0]);
  EXPECT_EQ(Utf8Of(np->label), Trimmed(testsupport::Run("blkid -o value -s LABEL " + ntfs.device()).output));
  EXPECT_EQ(Utf8Of(np->label), "NTFSVOL");
  EXPECT_EQ(Utf8Of(np->fileSystem), "NTFS");
  std::string st = testsupport::Run("stat -f -c '%b %f %S' " + ShellQuote(dir / "ntfs")).output;
  unsigned long long blocks = 0, freeBlocks = 0, bs = 0;
  ASSERT_EQ(sscanf(st.c_str(), "%llu %llu %llu", &blocks, &freeBlocks, &bs), 3);
  EXPECT_EQ(np->totalBytes, blocks * bs);
  EXPECT_EQ(np->freeBytes, freeBlocks * bs);
  EXPECT_EQ(np->isSystem, 0);
  const char16_t* label = nullptr;
  ASSERT_TRUE(GetDriveLabel(number, letters, &label));
  EXPECT_TRUE(std::u16string(label) == u"NTFSVOL");

  // Each volume's name leads back to it.
  for (const auto& [n, loop] : {std::make_pair(1u, &fat), std::make_pair(5u, &ntfs)}) {
    const formats::LayoutEntry* entry = nullptr;
    for (const auto& le : disk->layout.entries)
      if (le.partitionNumber == n) entry = &le;
    ASSERT_NE(entry, nullptr);
    char16_t* name = GetLogicalVolumeName(number, entry->startingOffset, false);
    ASSERT_NE(name, nullptr);
    DriveHandle h = OpenDriveHandle(name, false, false, true);
    EXPECT_TRUE(platform::IsValidDrive(h));
    EXPECT_EQ(GetDriveIndexOfVolume(h), static_cast<int>(number));
    EXPECT_EQ(platform::DriveHostPath(h), loop->device());
    platform::CloseDrive(h);
    free(name);
  }

  // Mounting the FAT32 volume at a chosen letter, then again (below a state folder of the test's own).
  {
    const std::string previousState = platform::GetStateFolderHostPath();
    platform::SetStateFolderHostPath(dir / "state");
    const formats::LayoutEntry& e1 = disk->layout.entries[0];
    char16_t* name = GetLogicalVolumeName(number, e1.startingOffset, false);
    ASSERT_NE(name, nullptr);
    // A letter far from those handed out to other mounts as they come.
    char16_t point[4] = {u'Y', u':', u'\\', 0};
    ASSERT_TRUE(platform::MountPointOfLetter(u'Y').empty());
    char16_t names[27];
    ASSERT_TRUE(MountVolume(point, name, names)) << ErrorText();
    ASSERT_TRUE(GetDriveLetters(number, letters, nullptr));
    EXPECT_EQ(std::char_traits<char16_t>::length(letters), 2u);
    EXPECT_TRUE(RemountVolume(point));
    char16_t again[4] = {u'Z', u':', u'\\', 0};
    EXPECT_TRUE(MountVolume(again, name, names));  // already reachable: its letter comes back
    EXPECT_EQ(again[0], point[0]);
    EXPECT_TRUE(platform::UnmountDevice(fat.device()));
    free(name);
    platform::SetStateFolderHostPath(previousState);
  }
  // No volume stands at the last logical partition.
  EXPECT_EQ(GetLogicalVolumeName(number, dump.partitions[3].start * 512, false), nullptr);

  // Paths on the NTFS volume.
  const std::u16string root = std::u16string(np->drivePath.GetText()) + u"\\";
  const std::u16string folder = std::u16string(np->drivePath.GetText()) + u"\\folder";
  const std::u16string file = folder + u"\\file.bin";
  const std::u16string missing = folder + u"\\missing.txt";
  const char16_t* rest = u"unset";
  EXPECT_EQ(list->FindPartitionOfPath(root.c_str(), &rest), np);
  EXPECT_EQ(rest, nullptr);
  EXPECT_EQ(list->FindPartitionOfPath(folder.c_str(), &rest), np);
  EXPECT_EQ(rest, folder.c_str() + 2);
  EXPECT_EQ(list->FindPartitionOfPath(missing.c_str(), &rest), np);
  EXPECT_FALSE(std::filesystem::exists(dir / "ntfs/folder/missing.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ntfs/~Vomodata.dat"));
  const std::u16string userFile = folder + u"\\~Vomodata.dat";
  EXPECT_EQ(list->FindPartitionOfPath(userFile.c_str(), &rest), np);
  EXPECT_EQ(list->FindPartitionOfPath(file.c_str(), &rest), np);
  EXPECT_EQ(testsupport::ReadFileBytes(dir / "ntfs/folder/~Vomodata.dat"), "user data");
  EXPECT_EQ(std::filesystem::file_size(dir / "ntfs/folder/file.bin"), 100000u);
  EXPECT_EQ(list->FindPartitionOfFile(file.c_str()), np);
  EXPECT_EQ(list->FindPartitionOfFile(missing.c_str()), nullptr);
  EXPECT_TRUE(np->MakePath(u"\\boot") == (std::u16string(np->drivePath.GetText()) + u"\\boot").c_str());

  char16_t fsName[32];
  EXPECT_TRUE(disk->GetPartitionData(fsName, 32));
  EXPECT_EQ(disk->partitionStyle, 0);
  DiskList::Destroy();
}

TEST(DiskListLoop, GptWithManyPartitionsAndASuperfloppy) {
  if (!Ready() || !HaveTool("sgdisk")) GTEST_SKIP() << "needs root, sgdisk, mkfs.fat";
  TempDir dir;
  const std::string image = dir / "gpt.img";
  ASSERT_TRUE(MakeSparseFile(image, 96 << 20));
  std::string cmd = "sgdisk -n 1:0:+8M -t 1:ef00 ";
  for (int i = 2; i <= 34; ++i) cmd += "-n " + std::to_string(i) + ":0:+1M ";
  ASSERT_EQ(testsupport::Run(cmd + "-n 35:0:+34M -t 35:0700 " + ShellQuote(image)).exitCode, 0);
  DumpedTable dump;
  ASSERT_TRUE(DumpTable(image, &dump));
  ASSERT_EQ(dump.partitions.size(), 35u);
  const auto& last = dump.partitions[34];
  LoopDevice whole(image);
  LoopDevice data(image, last.start * 512, last.size * 512);
  const std::string floppyImage = dir / "floppy.img";
  ASSERT_TRUE(MakeSparseFile(floppyImage, 40 << 20));
  ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -n FLOPPY " + ShellQuote(floppyImage)).exitCode, 0);
  LoopDevice floppy(floppyImage);
  ASSERT_TRUE(whole.ok() && data.ok() && floppy.ok());
  ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -n DATA35 " + data.device()).exitCode, 0);

  DiskList::Rebuild();
  DiskList* list = DiskList::Instance();
  Disk* disk = list->FindDisk(NumberOf(whole));
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->layout.style, formats::LayoutStyle::Gpt);
  ASSERT_EQ(disk->layout.entries.size(), 35u);  // read whole, past the first 16
  for (size_t i = 0; i < 35; ++i) {
    EXPECT_EQ(disk->layout.entries[i].startingOffset, dump.partitions[i].start * 512);
    EXPECT_EQ(disk->layout.entries[i].partitionLength, dump.partitions[i].size * 512);
  }
  Partition* p = PartitionNumbered(disk, 35);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->drivePath.IsEmpty());  // not mounted: only the device and the number
  EXPECT_EQ(p->totalBytes, 0u);
  EXPECT_EQ(Utf8Of(p->devicePath), data.device());
  EXPECT_TRUE(Utf8Of(p->MakePath(u"\\x")).rfind("\\\\?\\Volume{", 0) == 0);

  char16_t fsName[32];
  EXPECT_TRUE(disk->GetPartitionData(fsName, 32));
  EXPECT_EQ(disk->partitionStyle, 1);
  EXPECT_EQ(disk->partitionCount, 34);  // the EFI system partition is not counted
  EXPECT_EQ(disk->partitionOffset[15], dump.partitions[15].start * 512);

  Disk* sf = list->FindDisk(NumberOf(floppy));
  ASSERT_NE(sf, nullptr);
  ASSERT_EQ(sf->partitions.GetCount(), 1);
  EXPECT_EQ(static_cast<Partition*>(sf->partitions.Get(0))->partitionNumber, 1u);
  EXPECT_TRUE(sf->GetPartitionData(fsName, 32));
  EXPECT_TRUE(std::u16string(fsName) == u"FAT32");
  EXPECT_EQ(sf->partitionStyle, 0);
  EXPECT_EQ(sf->partitionOffset[0], 0u);
  EXPECT_EQ(sf->partitionSize[0], 40u << 20);
  DiskList::Destroy();
}

TEST(DiskListLoop, TheEspAndImagesMountedByOthersGetNoLetter) {
  if (!Ready() || !HaveTool("sgdisk")) GTEST_SKIP() << "needs root, sgdisk, mkntfs, ntfs-3g";
  TempDir dir;
  const std::string image = dir / "disk.img";
  ASSERT_TRUE(MakeSparseFile(image, 64 << 20));
  ASSERT_EQ(testsupport::Run("sgdisk -n 1:0:+16M -t 1:ef00 -n 2:0:+32M -t 2:0700 " + ShellQuote(image)).exitCode, 0);
  DumpedTable dump;
  ASSERT_TRUE(DumpTable(image, &dump));
  ASSERT_EQ(dump.partitions.size(), 2u);
  LoopDevice whole(image);
  LoopDevice esp(image, dump.partitions[0].start * 512, dump.partitions[0].size * 512);
  LoopDevice data(image, dump.partitions[1].start * 512, dump.partitions[1].size * 512);
  // An image a user mounted through a loop device of its own, no partition table.
  const std::string userImage = dir / "user.img";
  ASSERT_TRUE(MakeSparseFile(userImage, 16 << 20));
  LoopDevice user(userImage);
  ASSERT_TRUE(whole.ok() && esp.ok() && data.ok() && user.ok());
  for (const LoopDevice* d : {&esp, &data, &user})
    ASSERT_EQ(testsupport::Run("mkntfs -Q -q -F " + d->device()).exitCode, 0);
  std::vector<std::unique_ptr<MountGuard>> mounts;
  for (const auto& [d, name] : {std::pair{&esp, "esp"}, {&data, "data"}, {&user, "user"}}) {
    std::filesystem::create_directories(dir / name);
    mounts.push_back(std::make_unique<MountGuard>("ntfs-3g " + d->device() + " " + ShellQuote(dir / name), dir / name));
    ASSERT_TRUE(mounts.back()->ok()) << mounts.back()->output();
  }
  std::set<std::string> lettered;
  for (const auto& l : platform::ListDriveLetters()) lettered.insert(l.mountPoint);
  EXPECT_TRUE(lettered.count(dir / "data"));
  EXPECT_FALSE(lettered.count(dir / "esp")) << "the GPT type marks the ESP";
  EXPECT_FALSE(lettered.count(dir / "user")) << "a whole loop device mounted by someone else";
}

TEST(Holders, AChildProcessHoldingALoopDevice) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string image = dir / "held.img";
  ASSERT_TRUE(MakeSparseFile(image, 16 << 20));
  LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  const std::u16string device(loop.device().begin(), loop.device().end());
  // Other processes glance at any block device at any time (a test running beside this one that
  // lists every disk, udev's probe after a write): such readers come and go, so a search that must
  // find nobody waits (bounded) until they have.
  auto settlesAtNobody = [&device] {
    for (int i = 0; i < 100; ++i) {
      if (SearchProcessHandles(device.c_str(), 10000) == 0) return true;
      usleep(50000);
    }
    return false;
  };
  EXPECT_TRUE(settlesAtNobody());

  // Our own handles never count.
  DriveHandle own = platform::OpenDrive(loop.device(), true, true);
  EXPECT_TRUE(settlesAtNobody());

  struct Case {
    const char* redirect;
    uint8_t result;
  };
  for (const Case& c : {Case{"3<", 0x81}, Case{"3<>", 0x83}}) {
    auto child = platform::ChildProcess::Start("/bin/sh", {"-c", std::string("exec ") + c.redirect + loop.device() +
                                                                     "; touch " + dir.path() + "/ready; sleep 30"});
    ASSERT_TRUE(child);
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "ready"); ++i) usleep(10000);
    EXPECT_EQ(SearchProcessHandles(device.c_str(), 10000), c.result) << c.redirect;
    // The lock cannot be had while another process holds the device; readers let the open go on.
    DriveAccessHooks quick;
    quick.sleep = [](uint32_t) {};
    uint64_t fake = 0;
    quick.now = [&fake] { return fake += 100; };
    SetDriveAccessHooks(quick);
    const std::u16string path = u"\\\\?\\GLOBALROOT" + device;
    DriveHandle h = OpenDriveHandle(path.c_str(), true, false, true);
    EXPECT_EQ(platform::IsValidDrive(h), c.result == 0x81) << c.redirect;
    platform::CloseDrive(h);
    // A writer keeps exclusive write access away; after the wait the open goes on shared.
    if (c.result == 0x83) {
      EXPECT_EQ(platform::OpenDrive(loop.device(), true, false), platform::InvalidDriveHandle());
      h = OpenDriveHandle(path.c_str(), false, true, false);
      EXPECT_TRUE(platform::IsValidDrive(h));
      platform::CloseDrive(h);
    }
    ResetDriveAccessHooks();
    child->Terminate();
    std::filesystem::remove(dir / "ready");
  }
  platform::CloseDrive(own);
}
