// The local PE install's MBR road on a loop-backed disk with two NTFS partitions (the second plays
// the running system and holds the downloaded ISO; the first has a letter, or none as the "System
// Reserved" partition of a Windows disk has), then the disk booted on SeaBIOS: the disk's MBR code
// plays the boot manager and runs the installed VGLDR.mbr, which must reach the marker of the
// installed QaPE.iso's boot image.
#include "boot/local_pe_boot_entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/environment.h"
#include "boot/bcd_fixture.h"
#include "boot/pe_install.h"
#include "disk/disk_model.h"
#include "platform/files.h"
#include "platform/memory_status.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "support/cache_recorder.h"
#include "support/disk_image_support.h"
#include "support/finish_sink.h"
#include "support/log_capture.h"
#include "support/qemu_machine.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

const std::string kTestCode = std::string(ZZ_SOURCE_DIR) + "/tests/disk/bootcode";

void InstallAndBoot(bool letterlessFirst) {
  for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "ntfsinfo", "xorriso", "nasm", "hivexml"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  if (!IsRoot() || !HaveQemu()) GTEST_SKIP() << "needs root and qemu";
  TempDir dir;
  const std::string store = dir / "BCD";
  ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store)).exitCode, 0);
  bcdtest::StoreSetting storeSetting(store);
  SettingsSandbox settings;

  const std::string image = dir / "disk.img";
  ASSERT_TRUE(MakeSparseFile(image, 160 << 20));
  ASSERT_EQ(testsupport::Run("printf 'label: dos\\nlabel-id: 0x1234abcd\\n,48M,7,*\\n,,7\\n' | sfdisk -q " +
                             ShellQuote(image))
                .exitCode,
            0);
  DumpedTable table;
  ASSERT_TRUE(DumpTable(image, &table));
  std::string iso;
  {
    LoopDevice whole(image);
    ASSERT_TRUE(whole.ok());
    std::vector<std::unique_ptr<LoopDevice>> loops;
    std::vector<std::unique_ptr<MountGuard>> mounts;
    const char* names[] = {"first", "system"};
    for (int i = 0; i < 2; ++i) {
      const auto& p = table.partitions[i];
      loops.push_back(std::make_unique<LoopDevice>(image, p.start * 512, p.size * 512));
      ASSERT_TRUE(loops.back()->ok());
      ASSERT_EQ(testsupport::Run("mkntfs -Q -q " + loops.back()->device()).exitCode, 0);
      std::filesystem::create_directories(dir / names[i]);
      if (i == 0 && letterlessFirst) continue;
      mounts.push_back(std::make_unique<MountGuard>(
          "ntfs-3g " + loops.back()->device() + " " + ShellQuote(dir / names[i]), dir / names[i]));
      ASSERT_TRUE(mounts.back()->ok()) << mounts.back()->output();
    }
    // The PE ISO: its boot image prints the marker; its configuration names a boot WIM and a tool.
    const std::string root = dir / "iso";
    std::filesystem::create_directories(root + "/.config");
    std::filesystem::create_directories(root + "/sources");
    std::filesystem::create_directories(root + "/tools");
    ASSERT_EQ(testsupport::Run("nasm -f bin -I " + ShellQuote(kTestCode + "/") + " -DMARK='\"QaPE\"' -o " +
                               ShellQuote(root + "/boot.bin") + " " + ShellQuote(kTestCode + "/iso_marker.asm"))
                  .exitCode,
              0);
    WriteFileBytes(root + "/sources/boot.wim", std::string(4096, 'w'));
    WriteFileBytes(root + "/tools/pe_tool.exe", "MZ tool");
    WriteFileBytes(
        root + "/.config/config.xml",
        "<Config><BootImage>/sources/boot.wim</BootImage><Addition><Include>/tools/*</Include></Addition></Config>");
    std::filesystem::create_directories(dir / "system/下载");
    ASSERT_EQ(testsupport::Run(
                  "LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J -b boot.bin -no-emul-boot -boot-load-size 4 -o " +
                  ShellQuote(dir / "system/下载/澜岳PE.iso") + " " + ShellQuote(root))
                  .exitCode,
              0);
    iso = ReadFileBytes(dir / "system/下载/澜岳PE.iso");

    Disk* disk = RebuildWithSystemPartition(whole.device(), 2);
    ASSERT_NE(disk, nullptr);
    Partition* first = PartitionNumbered(disk, 1);
    Partition* system = PartitionNumbered(disk, 2);
    ASSERT_TRUE(first && !system->drivePath.IsEmpty());
    ASSERT_EQ(first->drivePath.IsEmpty(), letterlessFirst);
    const uint32_t letters = platform::VolumeNamespace::GetLetterMask();

    LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
    ASSERT_TRUE(entry->bcdMode);
    CacheRecorder cache;
    FinishSink sink, refused;
    LogCapture log;
    const WideString download = system->drivePath + u"\\下载\\澜岳PE.iso";
    ASSERT_TRUE(entry->StartInstall(u"澜岳装机 PE", 5, download, &cache, &sink));
    EXPECT_FALSE(entry->StartInstall(u"澜岳装机 PE", 5, download, &cache, &refused));
    int result = -9;
    ASSERT_TRUE(sink.Wait(&result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(refused.finished(), 0);
    EXPECT_TRUE(entry->installed);
    EXPECT_EQ(log.Count("Install complete ...\n"), 1);
    // A letter given to the first partition for the install is taken back, and its mount goes.
    EXPECT_EQ(log.Count("GetUnusedDriveLetter = "), letterlessFirst ? 1 : 0);
    EXPECT_EQ(platform::VolumeNamespace::GetLetterMask(), letters);
    EXPECT_EQ(testsupport::Run("grep -q '^" + loops[0]->device() + " ' /proc/mounts").exitCode != 0, letterlessFirst);
    if (letterlessFirst) {
      mounts.push_back(std::make_unique<MountGuard>(
          "ntfs-3g -o ro " + loops[0]->device() + " " + ShellQuote(dir / "first"), dir / "first"));
      ASSERT_TRUE(mounts.back()->ok()) << mounts.back()->output();
    }

    // The ISO moved within its own drive on the system disk, and the cache was told.
    EXPECT_EQ(ReadFileBytes(dir / "system/KEXOPE/QaPE.iso"), iso);
    EXPECT_FALSE(std::filesystem::exists(dir / "system/下载/澜岳PE.iso"));
    EXPECT_EQ(cache.id, 1);
    EXPECT_EQ(cache.newPath, system->drivePath + u"\\KEXOPE\\QaPE.iso");
    // The loaders at the first partition's root, hidden and system, the menu at VGLDR's end.
    const std::string loader = ReadFileBytes(dir / "first/VGLDR");
    const std::string built = ReadFileBytes(std::string(ZZ_BINARY_DIR) + "/resources/bootcode/VGLDR");
    ASSERT_GT(loader.size(), built.size());
    EXPECT_EQ(loader.substr(0, built.size()), built);
    EXPECT_EQ(loader.substr(built.size()), FormatGrubMenu("/KEXOPE/QaPE.iso", platform::GetTotalPhysicalMemory()));
    // ntfs-3g's own reader of the volume (forced: the volume is mounted).
    for (const char* name : {"/VGLDR", "/VGLDR.mbr"}) {
      auto a = testsupport::Run(std::string("ntfsinfo -f -F ") + name + " " + loops[0]->device());
      EXPECT_NE(a.output.find("File attributes:\t HIDDEN SYSTEM"), std::string::npos) << name << a.output;
    }
    // The addition files go to the first partition with a letter.
    EXPECT_EQ(ReadFileBytes(dir / (letterlessFirst ? "system/tools/pe_tool.exe" : "first/tools/pe_tool.exe")),
              "MZ tool");
    EXPECT_EQ(ReadFileBytes(dir / "system/BOOT/boot.sdi").substr(0, 8), "$SDI0001");
    // The bootsector entry.
    const std::string g = bcdtest::Ascii(entry->guidText, true);
    auto d = bcdtest::Decode(store);
    ASSERT_EQ(d.exitCode, 0) << d.output;
    EXPECT_TRUE(bcdtest::Has(d.output, "element " + g + " 12000002 \\VGLDR.mbr\n")) << d.output;
    EXPECT_TRUE(bcdtest::Has(d.output, "element " + g + " 12000004 澜岳装机 PE\n")) << d.output;
    EXPECT_TRUE(bcdtest::Has(d.output, "element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 25000004 5\n")) << d.output;

    LocalPEBootEntry::DestroyInstance();
    DiskList::Destroy();
  }

  // Boot: the MBR code loads VGLDR.mbr from where the install put it, as a boot manager would.
  const std::string disk = ReadFileBytes(image);
  const std::string mbrFile = ReadFileBytes(std::string(ZZ_BINARY_DIR) + "/resources/bootcode/VGLDR.mbr");
  size_t found = std::string::npos;
  for (size_t at = table.partitions[0].start * 512; at + mbrFile.size() <= disk.size(); at += 512) {
    if (disk.compare(at, mbrFile.size(), mbrFile) == 0) {
      found = at;
      break;
    }
  }
  ASSERT_NE(found, std::string::npos) << "VGLDR.mbr is not in one piece on the disk";
  ASSERT_EQ(
      testsupport::Run("nasm -f bin -DCOUNT=" + std::to_string(mbrFile.size() / 512) +
                       " -DLBA=" + std::to_string(found / 512) + " -o " + ShellQuote(dir / "chain.bin") + " " +
                       ShellQuote(kTestCode + "/bootsector_chain.asm") + " && dd if=" + ShellQuote(dir / "chain.bin") +
                       " of=" + ShellQuote(image) + " bs=1 count=440 conv=notrunc status=none")
          .exitCode,
      0);
  QemuMachine machine({{image, false}}, dir.path());
  ASSERT_TRUE(machine.ok());
  EXPECT_TRUE(machine.WaitForSerial("ZZISO QaPE RUNS", kTcgBootBoundMs)) << machine.Serial();
}

TEST(LocalPeInstallBoot, MbrRoadBootsTheIsoThroughTheInstalledLoader) { InstallAndBoot(false); }

TEST(LocalPeInstallBoot, MbrRoadPutsTheLoaderOnALetterlessFirstPartition) { InstallAndBoot(true); }

}  // namespace
