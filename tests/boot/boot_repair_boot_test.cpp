// Boot repair on loop disks laid out like a Windows machine: a Windows tree on NTFS and a separate
// boot partition without a drive letter (an active FAT32 partition on MBR, the ESP on GPT). The
// payload's bootsect and bcdboot do the work; mtools and the BCD decoder read the result back, and
// the disk boots in QEMU to the stand-in boot manager (SeaBIOS) or to the Windows tree's own EFI
// boot manager, a GRUB image that prints a marker (OVMF).
#include "boot/boot_repair.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/bcd_fixture.h"
#include "boot/tool_runners.h"
#include "disk/disk_model.h"
#include "images/native_wrapper.h"
#include "platform/block_devices.h"
#include "platform/offline_hive.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/log_capture.h"
#include "support/pe_fixture.h"
#include "support/progress_recorder.h"
#include "support/qemu_machine.h"
#include "support/test_support.h"
#include "support/usb_job_support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEfiMarker = "ZZ-MARKER windows efi boot manager";

// A disk with a boot partition (partition 1: the active NTFS "system reserved" partition on MBR, the
// FAT32 ESP on GPT) and a Windows partition (NTFS, partition 2) that holds a Windows tree.
class BootRepairDisk {
 public:
  BootRepairDisk(const TempDir& dir, bool gpt, bool fatBoot = false) : dir_(dir), image_(dir / "disk.img") {
    if (!MakeSparseFile(image_, 160 << 20)) return;
    const std::string layout = gpt       ? "printf 'label: gpt\\n,64M,U\\n,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n'"
                               : fatBoot ? "printf 'label: dos\\n,64M,c,*\\n,,7\\n'"
                                         : "printf 'label: dos\\n,64M,7,*\\n,,7\\n'";
    if (Run(layout + " | sfdisk -q " + ShellQuote(image_)).exitCode != 0) return;
    DumpedTable dump;
    if (!DumpTable(image_, &dump) || dump.partitions.size() != 2) return;
    boot_ = dump.partitions[0];
    windows_ = dump.partitions[1];
    gpt_ = gpt;
    fat_ = gpt || fatBoot;
    if (fat_ &&
        Run("mkfs.fat -F 32 -n SYSTEM -h " + std::to_string(boot_.start) + " --offset " + std::to_string(boot_.start) +
            " " + ShellQuote(image_) + " " + std::to_string(boot_.size / 2) + " >/dev/null 2>&1")
                .exitCode != 0)
      return;
    made_ = true;
  }
  bool made() const { return made_; }
  const std::string& image() const { return image_; }
  uint64_t bootOffset() const { return boot_.start * 512; }

  // Formats the Windows partition, fills it with the tree below `tree` and mounts it; attaches the
  // disk and its partitions. The volumes' loops and mount go with the object.
  bool Attach(const std::string& tree) {
    whole_ = std::make_unique<LoopDevice>(image_);
    bootLoop_ = std::make_unique<LoopDevice>(image_, boot_.start * 512, boot_.size * 512);
    windowsLoop_ = std::make_unique<LoopDevice>(image_, windows_.start * 512, windows_.size * 512);
    if (!whole_->ok() || !bootLoop_->ok() || !windowsLoop_->ok()) return false;
    // The boot records find their volume through the hidden-sectors field, as Windows formats it.
    if (Run("mkntfs -Q -q -L 澜岳装机 -p " + std::to_string(windows_.start) + " " + windowsLoop_->device()).exitCode !=
        0)
      return false;
    if (!fat_ &&
        Run("mkntfs -Q -q -L 系统保留 -p " + std::to_string(boot_.start) + " " + bootLoop_->device()).exitCode != 0)
      return false;
    fs::create_directories(dir_ / "win");
    mount_ = std::make_unique<MountGuard>("ntfs-3g " + windowsLoop_->device() + " " + ShellQuote(dir_ / "win"),
                                          dir_ / "win");
    if (!mount_->ok()) return false;
    return Run("cp -r " + ShellQuote(tree) + "/. " + ShellQuote(dir_ / "win")).exitCode == 0;
  }
  uint32_t DiskNumber() const {
    uint32_t disk = 99, part = 0;
    platform::GetDeviceNumberOfPath(whole_->device(), &disk, &part);
    return disk;
  }
  // Puts a host file on the boot partition (attached, not mounted).
  bool PutOnBoot(const std::string& file, const std::string& path) {
    fs::create_directories(dir_ / "sys");
    MountGuard m("ntfs-3g " + bootLoop_->device() + " " + ShellQuote(dir_ / "sys"), dir_ / "sys");
    const std::string target = (dir_ / "sys") + "/" + path;
    fs::create_directories(fs::path(target).parent_path());
    return m.ok() && fs::copy_file(file, target);
  }
  // A file of the boot partition after Detach ("" when missing).
  std::string ReadBoot(const std::string& path) {
    if (fat_) {
      const std::string out = dir_ / "read-back";
      fs::remove(out);
      Run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + ShellQuote(image_ + "@@" + std::to_string(boot_.start * 512)) +
          " ::" + path + " " + ShellQuote(out));
      return fs::exists(out) ? ReadFileBytes(out) : "";
    }
    LoopDevice loop(image_, boot_.start * 512, boot_.size * 512);
    auto r = Run("ntfscat " + loop.device() + " " + ShellQuote(path) + " 2>/dev/null");
    return r.exitCode == 0 ? r.output : "";
  }
  // Unmounts and detaches everything, so the image file holds what was written.
  void Detach() {
    mount_.reset();
    windowsLoop_.reset();
    bootLoop_.reset();
    whole_.reset();
  }

 private:
  const TempDir& dir_;
  std::string image_;
  DumpedPartition boot_, windows_;
  bool made_ = false;
  bool gpt_ = false;
  bool fat_ = false;
  std::unique_ptr<LoopDevice> whole_, bootLoop_, windowsLoop_;
  std::unique_ptr<MountGuard> mount_;
};

std::string Lines(LogCapture& log) {
  std::string all;
  for (const auto& l : log.lines()) all += l;
  return all;
}

bool Ready() {
  return IsRoot() && HavePeTools() && HaveTool("sfdisk") && HaveTool("mkntfs") && HaveTool("ntfs-3g") &&
         HaveTool("mcopy") && HaveTool("hivexml") && HaveTool("fusefat");
}

// A Windows tree: kernel32.dll of the given version, SYSTEM and SOFTWARE hives from the program's
// template.
bool MakeWindowsTree(const std::string& root, int major, int minor, std::string* error) {
  fs::create_directories(root + "/Windows/system32/config");
  if (!MakePeWithVersion(root + "/Windows/system32/kernel32.dll", true, major, minor, 1, true, error)) return false;
  for (const char16_t* name : {u"SYSTEM", u"SOFTWARE"}) {
    std::u16string hive;
    const std::u16string n(name);
    platform::VolumeNamespace::FromHostPath(root + "/Windows/system32/config/" + std::string(n.begin(), n.end()),
                                            &hive);
    if (!platform::OfflineHive::Create(hive.c_str(), name)) return false;
  }
  return true;
}

// Writes a small stand-in for the run-once tool.
class ToolProvider : public RunOnceToolProvider {
 public:
  bool WriteTool(const char16_t* path, const void* addition, uint32_t size, int bitness) override {
    std::string host;
    if (!platform::VolumeNamespace::ToHostPath(path, &host)) return false;
    WriteFileBytes(host, "run-once tool for bitness " + std::to_string(bitness) + " " +
                             std::string(static_cast<const char*>(addition), size));
    ++writes;
    return true;
  }
  void Release() override { ++releases; }
  int writes = 0, releases = 0;
};

class BootRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Ready()) GTEST_SKIP() << "needs root, binutils-mingw-w64, sfdisk, ntfs-3g, mtools, hivex, fusefat";
  }
  void TearDown() override { DiskList::Destroy(); }

  // Rebuilds the disk list and repairs the Windows partition of `disk`.
  bool Repair(BootRepairDisk& disk) {
    DiskList::Rebuild();
    Disk* d = DiskList::Instance()->FindDisk(disk.DiskNumber());
    Partition* windows = PartitionNumbered(d, 2);
    EXPECT_NE(windows, nullptr);
    if (!windows) return false;
    EXPECT_FALSE(windows->GetDrivePath().IsEmpty());
    Partition* boot = PartitionNumbered(d, 1);
    if (boot) {
      EXPECT_TRUE(boot->GetDrivePath().IsEmpty());
    }
    letters_ = platform::VolumeNamespace::GetLetterMask();
    return FixupWindowsBoot(windows);
  }

  TempDir dir_;
  uint32_t letters_ = 0;
};

}  // namespace

TEST_F(BootRepairTest, MbrWithSeparateActivePartitionBootsToTheBootManager) {
  BootRepairDisk disk(dir_, false);
  ASSERT_TRUE(disk.made());
  std::string error;
  ASSERT_TRUE(MakeWindowsTree(dir_ / "tree", 10, 0, &error)) << error;
  ASSERT_TRUE(disk.Attach(dir_ / "tree"));
  // The boot manager Windows left, in lower case: it is replaced under its own name, not doubled.
  WriteFileBytes(dir_ / "old-bootmgr", "the old boot manager");
  ASSERT_TRUE(disk.PutOnBoot(dir_ / "old-bootmgr", "bootmgr"));
  LogCapture log;
  EXPECT_TRUE(Repair(disk)) << Lines(log);
  EXPECT_EQ(log.Count("WindowsVersion 7, ret = 1"), 1);
  // bcdboot, then bootsect on the Windows partition with the MBR and on the active partition.
  EXPECT_EQ(log.Count("RunCommand err: 0 =>  "), 3) << Lines(log);
  EXPECT_EQ(log.Count("RunCommand err: 0 =>  /nt60 "), 2) << Lines(log);
  // The temporary letter is gone again.
  EXPECT_EQ(platform::VolumeNamespace::GetLetterMask(), letters_);
  disk.Detach();

  EXPECT_NE(disk.ReadBoot("/bootmgr").find("ZZ-MARKER bootmgr win10"), std::string::npos);
  {
    LoopDevice boot(disk.image(), disk.bootOffset(), 64 << 20);
    auto names = testsupport::Run("ntfsls " + boot.device());
    EXPECT_NE(names.output.find("bootmgr\n"), std::string::npos) << names.output;
    EXPECT_EQ(names.output.find("BOOTMGR"), std::string::npos) << names.output;
  }
  WriteFileBytes(dir_ / "BCD", disk.ReadBoot("/Boot/BCD"));
  const auto d = bcdtest::Decode(dir_ / "BCD");
  ASSERT_EQ(d.exitCode, 0) << d.output;
  for (const char* part : {" 12000002 \\Windows\\system32\\winload.exe\n", " 22000002 \\Windows\n", " 12000005 ",
                           "{9dea862c-5cdd-4e70-acc1-f32b344d4795} 23000003 {"})
    EXPECT_TRUE(bcdtest::Has(d.output, part)) << part << "\n" << d.output;

  std::string serial;
  EXPECT_TRUE(BootsToMarker(disk.image(), false, "ZZ-MARKER bootmgr win10", kTcgBootBoundMs, &serial)) << serial;
}

// The active partition is FAT32 (fusefat here) and holds the boot manager and store Windows left,
// read-only, hidden and system: the driver refuses to write an existing file again, so the boot
// manager is replaced by a rename over it. One name, no fresh name left, a sound volume.
TEST_F(BootRepairTest, MbrWithAnActiveFat32PartitionReplacesItsBootManager) {
  BootRepairDisk disk(dir_, false, true);
  ASSERT_TRUE(disk.made());
  std::string error;
  ASSERT_TRUE(MakeWindowsTree(dir_ / "tree", 10, 0, &error)) << error;
  const std::string at = ShellQuote(disk.image() + "@@" + std::to_string(disk.bootOffset()));
  WriteFileBytes(dir_ / "old-bootmgr", "the old boot manager");
  WriteFileBytes(dir_ / "old-bcd", "the old store");
  ASSERT_EQ(testsupport::Run("export MTOOLS_SKIP_CHECK=1; mcopy -i " + at + " " + ShellQuote(dir_ / "old-bootmgr") +
                             " ::/bootmgr && mattrib -i " + at + " +r +h +s ::/bootmgr && mmd -i " + at +
                             " ::/Boot && mcopy -i " + at + " " + ShellQuote(dir_ / "old-bcd") + " ::/Boot/BCD")
                .exitCode,
            0);
  ASSERT_TRUE(disk.Attach(dir_ / "tree"));
  LogCapture log;
  EXPECT_TRUE(Repair(disk)) << Lines(log);
  EXPECT_EQ(log.Count("File overwrite ??\n"), 1) << Lines(log);
  EXPECT_EQ(log.Count("WindowsVersion 7, ret = 1"), 1) << Lines(log);
  EXPECT_EQ(log.Count("RunCommand err: 0 =>  "), 3) << Lines(log);
  EXPECT_EQ(platform::VolumeNamespace::GetLetterMask(), letters_);
  disk.Detach();

  EXPECT_NE(disk.ReadBoot("/bootmgr").find("ZZ-MARKER bootmgr win10"), std::string::npos);
  const auto root = testsupport::Run("MTOOLS_SKIP_CHECK=1 mdir -a -b -i " + at + " ::/");
  ASSERT_EQ(root.exitCode, 0) << root.output;
  size_t managers = 0;
  for (size_t i = 0; (i = root.output.find("::/", i)) != std::string::npos; ++i) {
    const std::string name = root.output.substr(i + 3, root.output.find('\n', i) - i - 3);
    EXPECT_EQ(name.find('~'), std::string::npos) << root.output;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "bootmgr") ++managers;
  }
  EXPECT_EQ(managers, 1u) << root.output;
  {
    LoopDevice boot(disk.image(), disk.bootOffset(), 64 << 20);
    const auto check = testsupport::Run("fsck.fat -n " + boot.device());
    EXPECT_EQ(check.exitCode, 0) << check.output;
  }
  WriteFileBytes(dir_ / "BCD", disk.ReadBoot("/Boot/BCD"));
  const auto d = bcdtest::Decode(dir_ / "BCD");
  ASSERT_EQ(d.exitCode, 0) << d.output;
  EXPECT_TRUE(bcdtest::Has(d.output, " 12000002 \\Windows\\system32\\winload.exe\n")) << d.output;
  // No boot here: fusefat gives every file it makes a generated short name ("~1"), which the boot
  // record's 8.3 lookup cannot find; the NTFS case above boots.
}

// A user's volume with a FIFO where kernel32.dll belongs: the repair finds no Windows version and
// fails at once instead of waiting for a writer. Should it hang all the same, the test opens the
// other end itself and fails.
TEST_F(BootRepairTest, AFifoForKernel32FailsAtOnce) {
  BootRepairDisk disk(dir_, false);
  ASSERT_TRUE(disk.made());
  std::string error;
  ASSERT_TRUE(MakeWindowsTree(dir_ / "tree", 10, 0, &error)) << error;
  const std::string kernel32 = dir_ / "tree/Windows/system32/kernel32.dll";
  fs::remove(kernel32);
  ASSERT_EQ(mkfifo(kernel32.c_str(), 0666), 0);
  ASSERT_TRUE(disk.Attach(dir_ / "tree"));
  ASSERT_TRUE(fs::is_fifo(dir_ / "win/Windows/system32/kernel32.dll"));
  LogCapture log;
  auto repaired = std::async(std::launch::async, [&] { return Repair(disk); });
  if (repaired.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the repair waits on the FIFO";
    const int other = open((dir_ / "win/Windows/system32/kernel32.dll").c_str(), O_RDWR | O_NONBLOCK);
    repaired.wait();
    close(other);
  }
  EXPECT_FALSE(repaired.get());
  EXPECT_EQ(log.Count("WindowsVersion 0, ret = 0"), 1) << Lines(log);
}

TEST_F(BootRepairTest, AFailingBcdbootLeavesTheOldStore) {
  BootRepairDisk disk(dir_, false);
  ASSERT_TRUE(disk.made());
  std::string error;
  ASSERT_TRUE(MakeWindowsTree(dir_ / "tree", 6, 1, &error)) << error;
  ASSERT_EQ(bcdtest::Tool(dir_ / "old", "/createstore " + (dir_ / "old")).exitCode, 0);
  ASSERT_EQ(bcdtest::Tool(dir_ / "old",
                          "/create {0badcafe-0000-4000-8000-000000000001} /d \"旧的系统\" "
                          "/application osloader")
                .exitCode,
            0);
  const std::string old = ReadFileBytes(dir_ / "old");
  ASSERT_TRUE(disk.Attach(dir_ / "tree"));
  ASSERT_TRUE(disk.PutOnBoot(dir_ / "old", "Boot/BCD"));

  // The bcdboot records the store it finds on the mounted boot volume: what a kill or a power cut
  // while it runs would leave there.
  const std::string seen = dir_ / "seen";
  WriteFileBytes(dir_ / "failing-bcdboot",
                 "#!/bin/sh\nfor m in $(awk '{print $2}' /proc/self/mounts); do\n"
                 "  [ -f \"$m/Boot/BCD\" ] && cat \"$m/Boot/BCD\" >>" +
                     ShellQuote(seen) + "\ndone\nexit 5\n");
  fs::permissions(dir_ / "failing-bcdboot", fs::perms::owner_all);
  std::u16string failing;
  ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(dir_ / "failing-bcdboot", &failing));
  BCDBootFixup::Instance();
  const WideString saved = BCDBootToolPath;
  BCDBootToolPath = failing.c_str();
  LogCapture log;
  EXPECT_FALSE(Repair(disk)) << Lines(log);
  BCDBootToolPath = saved;
  EXPECT_EQ(log.Count("RunCommand err: 5 =>  "), 1) << Lines(log);
  EXPECT_EQ(log.Count("WindowsVersion 4, ret = 0"), 1);
  EXPECT_EQ(log.Count("RunCommand err: 0"), 0);  // no bootsect after a failed store
  disk.Detach();
  EXPECT_EQ(ReadFileBytes(seen), old) << "no whole store on the disk while bcdboot ran";
  EXPECT_EQ(disk.ReadBoot("/Boot/BCD"), old);
  EXPECT_EQ(disk.ReadBoot("/Boot/BCD.bak"), "");
}

TEST_F(BootRepairTest, GptEspGetsTheTreesOwnEfiBootManagerAndOvmfStartsIt) {
  if (!HaveTool("grub-mkstandalone") || access("/usr/share/qemu/OVMF.fd", R_OK) != 0)
    GTEST_SKIP() << "needs grub-efi-amd64-bin and ovmf";
  BootRepairDisk disk(dir_, true);
  ASSERT_TRUE(disk.made());
  std::string error;
  ASSERT_TRUE(MakeWindowsTree(dir_ / "tree", 6, 3, &error)) << error;
  fs::create_directories(dir_ / "tree/Windows/Boot/EFI");
  WriteFileBytes(dir_ / "grub.cfg", std::string("echo ") + kEfiMarker + "\nhalt\n");
  ASSERT_EQ(
      testsupport::Run("grub-mkstandalone -O x86_64-efi -o " + ShellQuote(dir_ / "tree/Windows/Boot/EFI/bootmgfw.efi") +
                       " --install-modules='normal echo halt configfile' --locales= --themes= --fonts= " +
                       ShellQuote("boot/grub/grub.cfg=" + (dir_ / "grub.cfg")))
          .exitCode,
      0);
  ASSERT_TRUE(disk.Attach(dir_ / "tree"));
  LogCapture log;
  EXPECT_TRUE(Repair(disk)) << Lines(log);
  EXPECT_EQ(log.Count("RunCommand err: 0 =>  "), 1) << Lines(log);
  EXPECT_EQ(log.Count("WindowsVersion"), 0);
  EXPECT_EQ(platform::VolumeNamespace::GetLetterMask(), letters_);
  disk.Detach();

  const std::string copied = disk.ReadBoot("/EFI/Boot/bootx64.efi");
  EXPECT_TRUE(copied == ReadFileBytes(dir_ / "tree/Windows/Boot/EFI/bootmgfw.efi")) << copied.size() << " bytes";
  WriteFileBytes(dir_ / "BCD", disk.ReadBoot("/EFI/Microsoft/Boot/BCD"));
  const auto d = bcdtest::Decode(dir_ / "BCD");
  ASSERT_EQ(d.exitCode, 0) << d.output;
  EXPECT_TRUE(bcdtest::Has(d.output, " 12000002 \\Windows\\system32\\winload.efi\n")) << d.output;

  // The store deleted, the boot manager still there (the usual case): repaired in place.
  ASSERT_EQ(testsupport::Run("MTOOLS_SKIP_CHECK=1 mdel -i " +
                             ShellQuote(disk.image() + "@@" + std::to_string(disk.bootOffset())) +
                             " ::/EFI/Microsoft/Boot/BCD")
                .exitCode,
            0);
  ASSERT_EQ(disk.ReadBoot("/EFI/Microsoft/Boot/BCD"), "");
  ASSERT_TRUE(disk.Attach(dir_ / "tree"));
  LogCapture again;
  EXPECT_TRUE(Repair(disk)) << Lines(again);
  EXPECT_EQ(again.Count("RunCommand err: 0 =>  "), 1) << Lines(again);
  disk.Detach();
  EXPECT_TRUE(disk.ReadBoot("/EFI/Boot/bootx64.efi") == copied);
  EXPECT_TRUE(disk.ReadBoot("/EFI/Microsoft/Boot/bootmgfw.efi") == copied);
  WriteFileBytes(dir_ / "BCD", disk.ReadBoot("/EFI/Microsoft/Boot/BCD"));
  const auto again_d = bcdtest::Decode(dir_ / "BCD");
  ASSERT_EQ(again_d.exitCode, 0) << again_d.output;
  EXPECT_TRUE(bcdtest::Has(again_d.output, " 12000002 \\Windows\\system32\\winload.efi\n")) << again_d.output;

  std::string serial;
  EXPECT_TRUE(BootsToMarker(disk.image(), true, kEfiMarker, kTcgBootBoundMs, &serial)) << serial;
}

TEST_F(BootRepairTest, RestoreOfAWindowsImageRegistersTheToolAndBoots) {
  if (!HaveTool("wimlib-imagex") || !HaveTool("hivexget")) GTEST_SKIP() << "needs wimtools and libhivex-bin";
  BootRepairDisk disk(dir_, false);
  ASSERT_TRUE(disk.made());
  std::string error;
  ASSERT_TRUE(MakeWindowsTree(dir_ / "tree", 6, 1, &error)) << error;
  fs::create_directories(dir_ / "tree/Users/用户/桌面");
  WriteFileBytes(dir_ / "tree/Users/用户/桌面/说明.txt", "澜岳装机");
  ASSERT_EQ(testsupport::Run("wimlib-imagex capture " + ShellQuote(dir_ / "tree") + " " +
                             ShellQuote(dir_ / "系统.wim") + " Windows7 >/dev/null")
                .exitCode,
            0);
  fs::create_directories(dir_ / "empty");
  ASSERT_TRUE(disk.Attach(dir_ / "empty"));
  DiskList::Rebuild();
  Partition* windows = PartitionNumbered(DiskList::Instance()->FindDisk(disk.DiskNumber()), 2);
  ASSERT_NE(windows, nullptr);

  std::u16string image;
  ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(dir_ / "系统.wim", &image));
  const std::string imageBytes = ReadFileBytes(dir_ / "系统.wim");
  ToolProvider provider;
  RestoreParams request;
  request.targetPartition = windows;
  request.imagePath = image.c_str();
  request.runOnceProvider = &provider;
  FinishRecorder sink;
  LogCapture log;
  ASSERT_TRUE(NativeWrapper::Instance()->Restore(&request, &sink));
  EXPECT_EQ(sink.WaitResult(120), 0) << Lines(log);
  EXPECT_EQ(log.Count("FixupWindowsBoot ret = 1"), 1) << Lines(log);
  EXPECT_EQ(provider.writes, 1);
  EXPECT_EQ(provider.releases, 1);
  EXPECT_EQ(ReadFileBytes(dir_ / "系统.wim"), imageBytes);

  const std::string software = dir_ / "win/Windows/system32/config/SOFTWARE";
  EXPECT_EQ(
      testsupport::Run("hivexget " + ShellQuote(software) + " 'Microsoft\\Windows\\CurrentVersion\\RunOnce' TQNRe")
          .output,
      "TQNRe.exe\n");
  std::u16string hivePath;
  ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(software, &hivePath));
  std::vector<uint8_t> raw;
  platform::HiveValueType type;
  auto hive = platform::OfflineHive::Open(hivePath.c_str(), false);
  ASSERT_NE(hive, nullptr);
  ASSERT_TRUE(hive->ReadBinary(u"Microsoft\\Windows\\CurrentVersion\\RunOnce", u"TQNRe", &raw, &type));
  EXPECT_EQ(raw.size(), 20u);  // "TQNRe.exe" and its terminating zero in UTF-16
  EXPECT_EQ(type, platform::HiveValueType::String);
  hive.reset();
  EXPECT_EQ(ReadFileBytes(dir_ / "win/Windows/TQNRe.exe").rfind("run-once tool for bitness 0 {", 0), 0u);
  // The rest of the restored tree is the image's.
  EXPECT_EQ(testsupport::Run("diff -r -x SOFTWARE -x TQNRe.exe " + ShellQuote(dir_ / "tree") + " " +
                             ShellQuote(dir_ / "win") + " 2>&1 | grep -v 'Only in .*win: \\$' ")
                .output,
            "")
      << "restored tree differs";
  disk.Detach();
  std::string serial;
  EXPECT_TRUE(BootsToMarker(disk.image(), false, "ZZ-MARKER bootmgr win7", kTcgBootBoundMs, &serial)) << serial;
}

TEST_F(BootRepairTest, XpGetsTheNtLoaderFilesAndBootIniOnTheActivePartition) {
  BootRepairDisk disk(dir_, false, true);
  ASSERT_TRUE(disk.made());
  std::string error;
  ASSERT_TRUE(MakeWindowsTree(dir_ / "tree", 5, 1, &error)) << error;
  // The boot.ini Windows left, read-only, hidden and system: replaced whole (fusefat would cut it).
  const std::string at = ShellQuote(disk.image() + "@@" + std::to_string(disk.bootOffset()));
  WriteFileBytes(dir_ / "old-ini",
                 "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n");
  ASSERT_EQ(testsupport::Run("export MTOOLS_SKIP_CHECK=1; mcopy -i " + at + " " + ShellQuote(dir_ / "old-ini") +
                             " ::/boot.ini && mattrib -i " + at + " +r +h +s ::/boot.ini")
                .exitCode,
            0);
  ASSERT_TRUE(disk.Attach(dir_ / "tree"));
  LogCapture log;
  EXPECT_TRUE(Repair(disk)) << Lines(log);
  EXPECT_EQ(log.Count("WindowsVersion 1, ret = 1"), 1) << Lines(log);
  EXPECT_EQ(log.Count("RunCommand err: 0 =>  /nt52 "), 1) << Lines(log);
  EXPECT_EQ(log.Count("RunCommand err: 0 =>  "), 1) << Lines(log);  // no bcdboot on this road
  EXPECT_EQ(platform::VolumeNamespace::GetLetterMask(), letters_);
  disk.Detach();

  const std::string ini = disk.ReadBoot("/boot.ini");
  EXPECT_NE(ini.find("default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional\""),
            std::string::npos)
      << ini;
  EXPECT_EQ(ini.find('{'), std::string::npos) << ini;
  EXPECT_NE(disk.ReadBoot("/NTLDR").find("ZZ-MARKER ntldr"), std::string::npos);
  EXPECT_NE(disk.ReadBoot("/NTDETECT.COM").find("ZZ-MARKER NTDETECT.COM"), std::string::npos);
  EXPECT_FALSE(disk.ReadBoot("/BOOTFONT.BIN").empty());
  // The partition boot record that loads NTLDR, with the parameter block as formatted.
  const std::string sector = ReadFileBytes(disk.image()).substr(disk.bootOffset(), 512);
  const std::string code = ReadFileBytes(std::string(ZZ_BINARY_DIR) + "/resources/bootcode/fat32_ntldr_pbr.bin");
  ASSERT_GE(code.size(), 512u);
  EXPECT_TRUE(sector.substr(0x5A, 0x1A6) == code.substr(0x5A, 0x1A6));
  EXPECT_EQ(sector.substr(0x47, 11), "SYSTEM     ");
}
