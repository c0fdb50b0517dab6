// config.json and addition.json over real loop-backed disks: parsed back by Python's json module,
// the disks' layout "id" decoded and compared field by field with sfdisk --json of the same images.
#include "images/recovery_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "disk/disk_model.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

uint32_t NumberOf(const LoopDevice& loop) {
  // A failed lookup leaves 99, and the ASSERT_NE checks after FindDisk catch a disk that is not
  // found.
  uint32_t disk = 99, part = 0;
  platform::GetDeviceNumberOfPath(loop.device(), &disk, &part);
  return disk;
}

// Two disks: an MBR disk with two NTFS partitions (the second plays the running system) and a GPT
// disk with one NTFS partition named in Chinese.
class RecoveryConfigTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot() || !HaveTool("sfdisk") || !HaveTool("mkntfs") || !HaveTool("ntfs-3g") || !HaveTool("python3"))
      GTEST_SKIP() << "needs root, sfdisk, mkntfs, ntfs-3g and python3";
    mbr_ = dir_ / "mbr.img";
    gpt_ = dir_ / "gpt.img";
    // The sizes are 96 MiB and 64 MiB. The "cap" check below expects 96 << 20 = 100663296 bytes
    // for the MBR disk.
    ASSERT_TRUE(MakeSparseFile(mbr_, 96 << 20));
    ASSERT_TRUE(MakeSparseFile(gpt_, 64 << 20));
    ASSERT_EQ(testsupport::Run("printf 'label: dos\\nlabel-id: 0x5eed1234\\n,40M,7,*\\n,,7\\n' | sfdisk -q " +
                               ShellQuote(mbr_))
                  .exitCode,
              0);
    ASSERT_EQ(testsupport::Run(
                  "printf 'label: gpt\\ntype=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"澜岳装机\"\\n' | sfdisk -q " +
                  ShellQuote(gpt_))
                  .exitCode,
              0);
    DumpedTable m, g;
    ASSERT_TRUE(DumpTable(mbr_, &m));
    ASSERT_TRUE(DumpTable(gpt_, &g));
    // Whole-image loop devices let the disk list see each image as a disk; Mount gives each
    // partition its own loop device.
    mbrWhole_ = std::make_unique<LoopDevice>(mbr_);
    gptWhole_ = std::make_unique<LoopDevice>(gpt_);
    // Everything is formatted, mounted and filled before Rebuild, so the rebuilt list gives these
    // partitions drive paths, which are asserted non-empty below.
    Mount(mbr_, m.partitions[0], "m1");
    Mount(mbr_, m.partitions[1], "m2");
    Mount(gpt_, g.partitions[0], "g1");
    std::filesystem::create_directories(dir_ / "g1/Backup");
    std::filesystem::create_directories(dir_ / "m1/驱动");
    WriteFileBytes(dir_ / "m1/驱动/DriverGenius.exe", "MZ");
    DiskList::Rebuild();
    DiskList* list = DiskList::Instance();
    mbrDisk_ = list->FindDisk(NumberOf(*mbrWhole_));
    gptDisk_ = list->FindDisk(NumberOf(*gptWhole_));
    ASSERT_NE(mbrDisk_, nullptr);
    ASSERT_NE(gptDisk_, nullptr);
    // Whatever holds the host's root is no system partition here: the MBR disk's second one is.
    for (int d = 0; d < list->GetCount(); ++d) {
      Disk* disk = list->GetDisk(d);
      for (int i = 0; i < disk->partitions.GetCount(); ++i)
        static_cast<Partition*>(disk->partitions.Get(i))->isSystem = 0;
    }
    // The expected outputs below name this partition ("partition": 2) as the system and as the
    // restore target.
    system_ = PartitionNumbered(mbrDisk_, 2);
    source_ = PartitionNumbered(mbrDisk_, 1);
    ASSERT_NE(system_, nullptr);
    ASSERT_NE(source_, nullptr);
    ASSERT_FALSE(system_->drivePath.IsEmpty());
    system_->isSystem = 1;
    Partition* g1 = PartitionNumbered(gptDisk_, 1);
    ASSERT_NE(g1, nullptr);
    ASSERT_FALSE(g1->drivePath.IsEmpty());
    // The image goes on the GPT disk and the driver on the MBR disk's first partition, so a config
    // can span both disks.
    imagePath_ = g1->drivePath + u"\\Backup\\系统备份.wim";
    driverPath_ = source_->drivePath + u"\\驱动\\DriverGenius.exe";
  }

  void TearDown() override {
    // The list goes first, then the mounts, then the partition loop devices, since each mount sits
    // on one of loops_.
    DiskList::Destroy();
    mounts_.clear();
    loops_.clear();
  }

  void Mount(const std::string& image, const DumpedPartition& p, const std::string& name) {
    // p.start and p.size count 512-byte sectors, so the loop device covers exactly that partition.
    auto loop = std::make_unique<LoopDevice>(image, p.start * 512, p.size * 512);
    ASSERT_TRUE(loop->ok());
    ASSERT_EQ(testsupport::Run("mkntfs -Q -q " + loop->device()).exitCode, 0);
    std::filesystem::create_directories(dir_ / name);
    auto mount = std::make_unique<MountGuard>("ntfs-3g " + loop->device() + " " + ShellQuote(dir_ / name), dir_ / name);
    ASSERT_TRUE(mount->ok()) << mount->output();
    loops_.push_back(std::move(loop));
    mounts_.push_back(std::move(mount));
  }

  // The text through Python: "OK" when the layout ids agree with sfdisk, and the members asked for.
  std::string Check(const ByteVector& text, const std::string& expression) {
    // layout_id_check.py receives number=image pairs for both disks and must print OK. The
    // expression then runs inside print(...), so "a, b" prints its values separated by spaces,
    // followed by a newline.
    WriteFileBytes(dir_ / "text.json", std::string(text.begin(), text.end()));
    std::string disks = " " + std::to_string(mbrDisk_->number) + "=" + ShellQuote(mbr_) + " " +
                        std::to_string(gptDisk_->number) + "=" + ShellQuote(gpt_);
    CommandResult ids =
        testsupport::Run("python3 " + ShellQuote(std::string(ZZ_SOURCE_DIR) + "/tests/images/layout_id_check.py") +
                         " " + ShellQuote(dir_ / "text.json") + disks);
    EXPECT_EQ(ids.output, "OK\n");
    return testsupport::Run("python3 -c " +
                            ShellQuote("import json,sys; j=json.load(open(sys.argv[1],encoding='utf-8')); print(" +
                                       expression + ")") +
                            " " + ShellQuote(dir_ / "text.json"))
        .output;
  }

  TempDir dir_;
  std::string mbr_, gpt_;
  std::unique_ptr<LoopDevice> mbrWhole_, gptWhole_;
  std::vector<std::unique_ptr<LoopDevice>> loops_;
  std::vector<std::unique_ptr<MountGuard>> mounts_;
  Disk* mbrDisk_ = nullptr;
  Disk* gptDisk_ = nullptr;
  Partition* system_ = nullptr;
  Partition* source_ = nullptr;
  WideString imagePath_, driverPath_;
};

// The leading 'x' shows that the builder appends. The text must be compact: no ": ", no ", " and
// no newline.
TEST_F(RecoveryConfigTool, BackupNamesEveryDiskAndTheImagePathWithinItsPartition) {
  BackupParams request;
  request.sourcePartition = source_;
  request.imagePath = imagePath_;
  request.fileType = BACKUP_FILE_ESD;
  request.compressionRate = 1;
  request.em = EXECUTION_MODE_NETWORK;
  ByteVector text = {'x'};
  ASSERT_TRUE(BuildBackupConfigJson(request, &text));
  ASSERT_EQ(text[0], 'x');  // appended
  text.erase(text.begin());
  const std::string compact(text.begin(), text.end());
  EXPECT_EQ(compact.find(": "), std::string::npos);
  EXPECT_EQ(compact.find(", "), std::string::npos);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  const std::string m = std::to_string(mbrDisk_->number), g = std::to_string(gptDisk_->number);
  // Expected: action b, the system at MBR partition 2, the source at partition 1, and the
  // destination on GPT partition 1 with a path inside that partition. em, crate and ft are 1, 1
  // and 2, passwd and vol are null, and the MBR capacity is the image size.
  EXPECT_EQ(Check(text,
                  "sorted(j['disk']), j['action'], j['system'], j['src'], j['dst'], j['em'], j['crate'], j['ft'], "
                  "j['passwd'], j['vol'], j['disk']['" +
                      m + "']['cap'], len(j['disk']['" + g + "']['id'])"),
            "['" + std::min(m, g) + "', '" + std::max(m, g) + "'] b {'disk': '" + m + "', 'partition': 2} {'disk': '" +
                m + "', 'partition': 1} {'disk': '" + g +
                "', 'partition': 1, 'path': '\\\\Backup\\\\系统备份.wim'} 1 1 2 None None " + std::to_string(96 << 20) +
                " 5464\n");

  // A space and quotes must survive JSON escaping and come back unchanged through Python.
  request.password = u"密码 \"quoted\"";
  request.vol = u"澜岳装机";
  text.clear();
  ASSERT_TRUE(BuildBackupConfigJson(request, &text));
  EXPECT_EQ(Check(text, "j['passwd'], j['vol']"), "密码 \"quoted\" 澜岳装机\n");

  // An image path on no known volume refuses the task, appending nothing.
  request.imagePath = u"Q:\\nowhere.wim";
  // Cleared first, so the check below proves a refusal appends nothing.
  text.clear();
  EXPECT_FALSE(BuildBackupConfigJson(request, &text));
  EXPECT_TRUE(text.empty());
}

TEST_F(RecoveryConfigTool, RestoreAndAddition) {
  RestoreParams request;
  request.targetPartition = system_;
  request.imagePath = imagePath_;
  request.flags = RESTORE_INSTALL_OS | RESTORE_BACKUP_DOCUMENTS;
  ByteVector text;
  ASSERT_TRUE(BuildRestoreConfigJson(request, &text));
  const std::string m = std::to_string(mbrDisk_->number), g = std::to_string(gptDisk_->number);
  // Restore: action s, dst the system partition, flags 5 from the two flags OR'ed, em 0 when
  // unset, no passwd member, and two disks: the target's and the image's.
  EXPECT_EQ(Check(text, "j['action'], j['dst'], j['src']['path'], j['flags'], j['em'], 'passwd' in j, len(j['disk'])"),
            "s {'disk': '" + m + "', 'partition': 2} \\Backup\\系统备份.wim 5 0 False 2\n");

  // Only the backup folder: its disk alone.
  const WideString backupDir = PartitionNumbered(gptDisk_, 1)->drivePath + u"\\Backup";
  text.clear();
  // An empty driver path gives only "backup" and "disk" members, with just the GPT disk listed.
  ASSERT_TRUE(BuildAdditionJson(u"", backupDir, &text));
  EXPECT_EQ(Check(text, "sorted(j), list(j['disk']), j['backup']"),
            "['backup', 'disk'] ['" + g + "'] {'disk': '" + g + "', 'partition': 1, 'path': '\\\\Backup'}\n");
  // Both: two disks.
  text.clear();
  ASSERT_TRUE(BuildAdditionJson(driverPath_, backupDir, &text));
  EXPECT_EQ(Check(text, "len(j['disk']), j['drvgen']['path'], j['drvgen']['partition']"),
            "2 \\驱动\\DriverGenius.exe 1\n");
  // Neither found: "{}".
  text.clear();
  // Neither path resolves, so the text is exactly "{}".
  ASSERT_TRUE(BuildAdditionJson(u"Q:\\none.exe", u"", &text));
  EXPECT_EQ(std::string(text.begin(), text.end()), "{}");
}

}  // namespace
