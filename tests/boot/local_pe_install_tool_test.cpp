// The local PE install's RAM-disk road on a loop-backed GPT disk with two NTFS partitions (the
// second plays the running system): dependencies at the system root, the boot WIM and the addition
// files on the first partition with room, boot.sdi on both, the ramdisk entry in the store. An ISO
// without its configuration finishes with -1 and leaves the disk alone.
#include "boot/local_pe_boot_entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "boot/bcd_fixture.h"
#include "boot/pe_install.h"
#include "disk/disk_model.h"
#include "media/image_report.h"
#include "platform/block_devices.h"
#include "support/cache_recorder.h"
#include "support/disk_image_support.h"
#include "support/finish_sink.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

class LocalPeInstallGpt : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "xorriso", "hivexml"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    if (!IsRoot()) GTEST_SKIP() << "needs root";
    ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store_)).exitCode, 0);
    image_ = dir_ / "disk.img";
    ASSERT_TRUE(MakeSparseFile(image_, 128 << 20));
    ASSERT_EQ(testsupport::Run("printf 'label: gpt\\nsize=48M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
                               "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
                               ShellQuote(image_))
                  .exitCode,
              0);
    DumpedTable table;
    ASSERT_TRUE(DumpTable(image_, &table));
    whole_ = std::make_unique<LoopDevice>(image_);
    ASSERT_TRUE(whole_->ok());
    const char* names[] = {"first", "system"};
    for (int i = 0; i < 2; ++i) {
      const auto& p = table.partitions[i];
      loops_.push_back(std::make_unique<LoopDevice>(image_, p.start * 512, p.size * 512));
      ASSERT_TRUE(loops_.back()->ok());
      ASSERT_EQ(testsupport::Run("mkntfs -Q -q " + loops_.back()->device()).exitCode, 0);
      std::filesystem::create_directories(dir_ / names[i]);
      mounts_.push_back(std::make_unique<MountGuard>(
          "ntfs-3g " + loops_.back()->device() + " " + ShellQuote(dir_ / names[i]), dir_ / names[i]));
      ASSERT_TRUE(mounts_.back()->ok()) << mounts_.back()->output();
    }
    DiskList::Rebuild();
    DiskList* list = DiskList::Instance();
    uint32_t number = 99, part = 0;
    ASSERT_TRUE(platform::GetDeviceNumberOfPath(whole_->device(), &number, &part));
    disk_ = list->FindDisk(number);
    ASSERT_NE(disk_, nullptr);
    for (int d = 0; d < list->GetCount(); ++d)
      for (int i = 0; i < list->GetDisk(d)->partitions.GetCount(); ++i)
        static_cast<Partition*>(list->GetDisk(d)->partitions.Get(i))->isSystem = 0;
    first_ = PartitionNumbered(disk_, 1);
    system_ = PartitionNumbered(disk_, 2);
    ASSERT_TRUE(first_ && system_ && !first_->drivePath.IsEmpty() && !system_->drivePath.IsEmpty());
    system_->isSystem = 1;
  }
  void TearDown() override {
    LocalPEBootEntry::DestroyInstance();
    DiskList::Destroy();
    mounts_.clear();
    loops_.clear();
  }

  // An ISO in the system partition's download folder; with `config` its configuration.
  WideString MakeIso(const std::string& name, const std::string& config) {
    const std::string root = dir_ / ("iso-" + name);
    std::filesystem::create_directories(root + "/sources");
    std::filesystem::create_directories(root + "/boot");
    std::filesystem::create_directories(root + "/tools");
    WriteFileBytes(root + "/sources/boot.wim", wim_);
    WriteFileBytes(root + "/bootmgr", "bootmgr");
    WriteFileBytes(root + "/boot/bcd", "bcd");
    WriteFileBytes(root + "/tools/pe_tool.exe", "tool");
    if (!config.empty()) {
      std::filesystem::create_directories(root + "/.config");
      WriteFileBytes(root + "/.config/config.xml", config);
    }
    std::filesystem::create_directories(dir_ / "system/下载");
    EXPECT_EQ(testsupport::Run("xorriso -as mkisofs -quiet -R -J -o " + ShellQuote(dir_ / ("system/下载/" + name)) +
                               " " + ShellQuote(root))
                  .exitCode,
              0);
    WideString path = system_->drivePath + u"\\下载\\";
    path += WideString::FromUtf8(name.c_str());
    return path;
  }

  TempDir dir_;
  const std::string store_ = dir_ / "BCD";
  bcdtest::StoreSetting storeSetting_{store_};
  SettingsSandbox settings_;
  std::string image_;
  const std::string wim_ = std::string(200000, 'W');
  std::unique_ptr<LoopDevice> whole_;
  std::vector<std::unique_ptr<LoopDevice>> loops_;
  std::vector<std::unique_ptr<MountGuard>> mounts_;
  Disk* disk_ = nullptr;
  Partition* first_ = nullptr;
  Partition* system_ = nullptr;
};

TEST_F(LocalPeInstallGpt, RamdiskRoad) {
  const WideString iso = MakeIso("PE.iso",
                                 "<Config><BootImage>/sources/boot.wim</BootImage>"
                                 "<Dependency><Include>/bootmgr</Include><Include>/boot/*</Include></Dependency>"
                                 "<Addition><Include>/tools/*</Include></Addition></Config>");
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  FinishSink sink;
  ASSERT_TRUE(entry->StartInstall(u"澜岳装机 PE", 9, iso, nullptr, &sink));
  int result = -9;
  ASSERT_TRUE(sink.Wait(&result));
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(entry->installed);
  EXPECT_TRUE(WaitUntilClear(LocalPEInstallBusy));
  EXPECT_EQ(ReadFileBytes(dir_ / "system/bootmgr"), "bootmgr");
  EXPECT_EQ(ReadFileBytes(dir_ / "system/boot/bcd"), "bcd");
  EXPECT_EQ(ReadFileBytes(dir_ / "first/KEXOPE/KEXOBoot.wim"), wim_);
  EXPECT_EQ(ReadFileBytes(dir_ / "first/tools/pe_tool.exe"), "tool");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "first/bootmgr"));
  for (const char* root : {"first", "system"})
    EXPECT_EQ(ReadFileBytes(dir_ / (std::string(root) + "/BOOT/boot.sdi")).substr(0, 8), "$SDI0001");
  const std::string g = bcdtest::Ascii(entry->guidText, true);
  const std::string g1 = bcdtest::Ascii(GuidToString(NextGuid(entry->guid)), true);
  const char letter = static_cast<char>(first_->drivePath.GetText()[0]);
  auto d = bcdtest::Decode(store_);
  ASSERT_EQ(d.exitCode, 0) << d.output;
  for (const std::string& line : {"element " + g1 + " 11000001 ramdisk partition=" + std::string(1, letter) +
                                      ": path=\\KEXOPE\\KEXOBoot.wim options=" + g,
                                  "element " + g1 + " 12000004 澜岳装机 PE",
                                  std::string("element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 25000004 9")})
    EXPECT_TRUE(bcdtest::Has(d.output, line + "\n")) << line << "\n" << d.output;
}

TEST_F(LocalPeInstallGpt, IsoWithoutConfigurationTouchesNothing) {
  const WideString iso = MakeIso("plain.iso", "");
  const std::string before = bcdtest::Decode(store_).output;
  FinishSink sink;
  ASSERT_TRUE(LocalPEBootEntry::Instance()->StartInstall(u"PE", 5, iso, nullptr, &sink));
  int result = 0;
  ASSERT_TRUE(sink.Wait(&result));
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(LocalPEBootEntry::Instance()->installed);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "system/BOOT"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "first/KEXOPE"));
  EXPECT_EQ(bcdtest::Decode(store_).output, before);
}

// An ISO already in place as "KEXOPE\QaPE.iso" on its drive of the system disk stays where it is,
// and the cache is not told.
TEST_F(LocalPeInstallGpt, IsoAlreadyInPlaceIsNeitherMovedNorReported) {
  MakeIso("PE.iso", "<Config><BootImage>/sources/boot.wim</BootImage></Config>");
  std::filesystem::create_directories(dir_ / "system/KEXOPE");
  std::filesystem::rename(dir_ / "system/下载/PE.iso", dir_ / "system/KEXOPE/QaPE.iso");
  const std::string before = ReadFileBytes(dir_ / "system/KEXOPE/QaPE.iso");
  ImageReport report(system_->drivePath + u"\\KEXOPE\\QaPE.iso");
  ASSERT_TRUE(report.IsOnSystemDisk());
  CacheRecorder cache;
  ASSERT_TRUE(LocalPEBootEntry::Instance()->CopyIsoToDrive(&report, disk_, &cache, nullptr));
  EXPECT_EQ(cache.id, 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "system/KEXOPE/QaPE.iso"), before);
  EXPECT_EQ(report.imagePath, system_->drivePath + u"\\KEXOPE\\QaPE.iso");
}

}  // namespace
