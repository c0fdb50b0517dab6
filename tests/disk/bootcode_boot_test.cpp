// The boot code run for real: disks prepared with the program's writers boot in an emulated PC
// (SeaBIOS, the disk as a USB stick) through each chain to a stand-in loader that reports on COM1.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error_status.h"
#include "disk/boot_records.h"
#include "disk/disk_model.h"
#include "disk/mbr_writer.h"
#include "media/image_report.h"
#include "platform/drive_device.h"
#include "support/boot_volume_support.h"
#include "support/disk_image_support.h"
#include "support/qemu_machine.h"
#include "support/test_support.h"

namespace {

using testsupport::BootDiskPlan;
using testsupport::kTcgBootBoundMs;
using testsupport::QemuDrive;
using testsupport::QemuMachine;
using testsupport::TestFs;

constexpr int kLoaderExit = 0x10 * 2 + 1;  // the stand-in loader's "all sectors arrived"
constexpr int kNextDiskExit = 0x12 * 2 + 1;

const std::string kLoaders = ZZ_TEST_LOADER_DIR;

enum class Image { None, Bootmgr, WinPE, WinPEMinint, Grub4Dos, Grub2 };

// The report of an image with the given contents (no scan: the flags are set as a scan would).
struct Report {
  ImageReport report{u""};
  BootImageFacts facts;
  explicit Report(Image kind) {
    report.hasBootmgr = kind == Image::Bootmgr;
    report.winPeBits = (kind == Image::WinPE || kind == Image::WinPEMinint) ? 0x7 : 0;
    report.usesMinint = kind == Image::WinPEMinint;
    report.hasGrldr = kind == Image::Grub4Dos;
    report.hasGrub2 = kind == Image::Grub2;
    facts = report.BootFacts();
  }
};

uint32_t FsKind(TestFs fs) { return fs == TestFs::Fat16 ? 0 : fs == TestFs::Fat32 ? 1 : 2; }

class BootChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveQemu() || !testsupport::IsRoot()) GTEST_SKIP() << "needs qemu and root";
    image_ = dir_ / "usb.img";
    ErrorStatus = 0;
  }

  void MakeDisk(const BootDiskPlan& plan) {
    plan_ = plan;
    std::string error;
    ASSERT_TRUE(testsupport::MakeBootDisk(image_, plan, &error)) << error;
  }

  void Copy(const std::string& file, const std::string& name) {
    std::string error;
    ASSERT_TRUE(testsupport::CopyToBootDisk(image_, plan_, file, name, &error)) << error;
  }

  // The steps of the USB job after formatting: MBR code, second stage, partition boot record.
  void WriteBootCode(Image kind, int32_t style = kPartitionStyleMbr, int32_t target = 0, bool writeRecord = true) {
    Report r(kind);
    platform::DriveHandle h = platform::OpenDrive(image_, true, true);
    ASSERT_TRUE(platform::IsValidDrive(h));
    Disk disk{63};
    disk.sectorSize = 512;
    disk.sectorsPerTrack = 63;
    disk.partitionStyle = style;
    disk.partitionOffset[0] = plan_.partitionStart;
    disk.fileSystemKind = FsKind(plan_.fs);
    EXPECT_TRUE(WriteMbr(&disk, h, style, static_cast<uint8_t>(disk.fileSystemKind), target,
                         kind == Image::None ? nullptr : &r.facts));
    EXPECT_TRUE(WriteSbr(&disk, h, false, &r.facts));
    if (writeRecord) {
      SectorIoContext volume{h, plan_.partitionStart, &disk};
      EXPECT_TRUE(WritePartitionBootRecord(&disk, &volume, kind == Image::None ? nullptr : &r.facts));
    }
    platform::CloseDrive(h);
    EXPECT_EQ(ErrorStatus.load(), 0u);
  }

  // Boots the stick (and a second disk, when given) and waits for the emulator to end.
  void BootExpecting(const std::string& marker, int exitCode, const std::string& secondDisk = "") {
    std::vector<QemuDrive> drives = {{image_, true}};
    if (!secondDisk.empty()) drives.push_back({secondDisk, false});
    QemuMachine machine(drives, dir_.path());
    ASSERT_TRUE(machine.ok());
    int code = machine.WaitExit(kTcgBootBoundMs);
    std::string screen;
    machine.ReadScreen(&screen);
    EXPECT_EQ(code, exitCode) << machine.Serial() << "\nscreen:\n" << screen;
    EXPECT_NE(machine.Serial().find(marker), std::string::npos) << machine.Serial() << "\nscreen:\n" << screen;
  }

  // A stick with an XP-style WinPE (the prompt code) and its loader.
  void MakeWinPEStick() {
    MakeDisk(BootDiskPlan{});
    Copy(kLoaders + "/NTLDR", "NTLDR");
    WriteBootCode(Image::WinPE);
  }

  // A second disk whose boot sector reports how it was started.
  std::string MakeNextDisk() {
    std::string next = dir_ / "next.img";
    EXPECT_TRUE(testsupport::MakeSparseFile(next, 8 << 20));
    testsupport::Run("dd if=" + kLoaders + "/next_disk.bin of=" + next + " conv=notrunc status=none");
    return next;
  }

  testsupport::TempDir dir_;
  std::string image_;
  BootDiskPlan plan_;
};

struct Chain {
  const char* name;
  TestFs fs;
  Image image;
  const char* loader;  // file put in the root folder
  const char* marker;
  int rootFiles = 0;  // files put in the root folder before the loader
};

class LoaderChainTest : public BootChainTest, public ::testing::WithParamInterface<Chain> {};

TEST_P(LoaderChainTest, BootsToTheLoader) {
  const Chain& c = GetParam();
  BootDiskPlan plan;
  plan.fs = c.fs;
  plan.sizeMiB = c.fs == TestFs::Fat16 ? 64 : 128;
  MakeDisk(plan);
  // Other files first, so that the loader's clusters are not the first ones.
  Copy(kLoaders + "/NTLDR", "FILLER.BIN");
  if (c.rootFiles) {
    std::string error;
    ASSERT_TRUE(testsupport::FillBootDiskRoot(image_, plan_, c.rootFiles, dir_.path(), &error)) << error;
  }
  Copy(kLoaders + "/" + c.loader, c.loader);
  WriteBootCode(c.image);
  BootExpecting(c.marker, kLoaderExit);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, LoaderChainTest,
    ::testing::Values(
        Chain{"Fat16Dos", TestFs::Fat16, Image::None, "IO.SYS", "ZZLOADER IO.SYS DL=80 SECTORS=0004 OK"},
        Chain{"Fat32Dos", TestFs::Fat32, Image::None, "IO.SYS", "ZZLOADER IO.SYS DL=80 SECTORS=0004 OK"},
        Chain{"Fat32Ntldr", TestFs::Fat32, Image::WinPEMinint, "NTLDR", "ZZLOADER NTLDR DL=80 SECTORS=0258 OK"},
        Chain{"Fat32Bootmgr", TestFs::Fat32, Image::Bootmgr, "BOOTMGR", "ZZLOADER BOOTMGR DL=80 SECTORS=0258 OK"},
        Chain{"NtfsBootmgr", TestFs::Ntfs, Image::Bootmgr, "BOOTMGR", "ZZLOADER BOOTMGR DL=80 SECTORS=0258 OK"},
        // A root folder of many entries: its index has blocks of its own below the index root.
        Chain{"NtfsBootmgrLargeRoot", TestFs::Ntfs, Image::Bootmgr, "BOOTMGR", "ZZLOADER BOOTMGR DL=80 SECTORS=0258 OK",
              300},
        Chain{"Fat32BootmgrLargeRoot", TestFs::Fat32, Image::Bootmgr, "BOOTMGR",
              "ZZLOADER BOOTMGR DL=80 SECTORS=0258 OK", 100},
        Chain{"Grub4DosFat16", TestFs::Fat16, Image::Grub4Dos, "GRLDR", "ZZLOADER GRLDR DL=80 SECTORS=0258 OK"},
        Chain{"Grub4DosFat32", TestFs::Fat32, Image::Grub4Dos, "GRLDR", "ZZLOADER GRLDR DL=80 SECTORS=0258 OK"},
        Chain{"Grub4DosNtfs", TestFs::Ntfs, Image::Grub4Dos, "GRLDR", "ZZLOADER GRLDR DL=80 SECTORS=0258 OK"}),
    [](const ::testing::TestParamInfo<Chain>& info) { return std::string(info.param.name); });

// GRUB 2's boot.img loads core.img from sector 1; core.img finds its prefix folder on the FAT32 or
// NTFS partition and runs the configuration there, which reports and ends the emulator.
class Grub2ChainTest : public BootChainTest, public ::testing::WithParamInterface<TestFs> {};

TEST_P(Grub2ChainTest, BootsToItsConfiguration) {
  BootDiskPlan plan;
  plan.fs = GetParam();
  MakeDisk(plan);
  // The modules the configuration needs, with what they depend on.
  const std::string modules = "/usr/lib/grub/i386-pc/";
  std::map<std::string, std::vector<std::string>> dependsOn;
  std::istringstream lines(testsupport::ReadFileBytes(modules + "moddep.lst"));
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    for (std::string d; rest >> d;) dependsOn[line.substr(0, colon)].push_back(d);
  }
  std::set<std::string> wanted;
  std::vector<std::string> todo = {"normal", "serial", "iorw", "echo"};
  while (!todo.empty()) {
    std::string m = todo.back();
    todo.pop_back();
    if (!wanted.insert(m).second) continue;
    for (const std::string& d : dependsOn[m]) todo.push_back(d);
  }
  const std::string tree = dir_ / "tree";
  const std::string grub = tree + "/boot/grub";
  std::string files;
  for (const std::string& m : wanted) files += " " + modules + m + ".mod";
  ASSERT_EQ(
      testsupport::Run("mkdir -p " + grub + "/i386-pc && cp" + files + " " + modules + "*.lst " + grub + "/i386-pc/")
          .exitCode,
      0);
  testsupport::WriteFileBytes(grub + "/grub.cfg",
                              "insmod serial\ninsmod iorw\nserial\nterminal_output serial\necho ZZGRUB2 OK\n"
                              "outb 0xf4 0x10\n");
  std::string error;
  ASSERT_TRUE(testsupport::CopyTreeToBootDisk(image_, plan_, tree, dir_.path(), &error)) << error;
  WriteBootCode(Image::Grub2);
  BootExpecting("ZZGRUB2 OK", kLoaderExit);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Grub2ChainTest, ::testing::Values(TestFs::Fat32, TestFs::Ntfs),
                         [](const ::testing::TestParamInfo<TestFs>& info) {
                           return std::string(info.param == TestFs::Ntfs ? "Ntfs" : "Fat32");
                         });

// A Windows image written for a UEFI target on MBR still gets a bootable MBR but no active flag:
// the Windows 7 code then finds no active partition and leaves the BIOS to try the next device.
// With the flag the same disk boots, which shows the flag is what the code went by.
TEST_F(BootChainTest, Windows7CodeNeedsTheActiveFlag) {
  BootDiskPlan plan;
  plan.active = false;
  MakeDisk(plan);
  Copy(kLoaders + "/BOOTMGR", "BOOTMGR");
  WriteBootCode(Image::Bootmgr, kPartitionStyleMbr, 1);
  {
    QemuMachine machine({{image_, true}}, dir_.path());
    ASSERT_TRUE(machine.ok());
    EXPECT_TRUE(machine.WaitForScreen("No bootable device", kTcgBootBoundMs));
    EXPECT_EQ(machine.Serial().find("ZZLOADER"), std::string::npos);
  }
  WriteBootCode(Image::Bootmgr, kPartitionStyleMbr, 0);
  BootExpecting("ZZLOADER BOOTMGR DL=80", kLoaderExit);
}

// The prompt code with another bootable disk: without a key the other disk starts as drive 0x80
// and reads itself there; with a key the stick's own chain runs.
TEST_F(BootChainTest, UsbPromptBootsTheNextDiskWithoutAKey) {
  MakeWinPEStick();
  const std::string next = MakeNextDisk();

  QemuMachine machine({{image_, true}, {next, false}}, dir_.path());
  ASSERT_TRUE(machine.ok());
  EXPECT_TRUE(machine.WaitForScreen("Press any key to boot from USB.", kTcgBootBoundMs));
  EXPECT_EQ(machine.WaitExit(kTcgBootBoundMs), kNextDiskExit) << machine.Serial();
  EXPECT_NE(machine.Serial().find("ZZNEXT DL=80 SWAP OK"), std::string::npos) << machine.Serial();
}

TEST_F(BootChainTest, UsbPromptBootsTheStickOnAKey) {
  MakeWinPEStick();
  const std::string next = MakeNextDisk();

  QemuMachine machine({{image_, true}, {next, false}}, dir_.path());
  ASSERT_TRUE(machine.ok());
  ASSERT_TRUE(machine.WaitForScreen("Press any key to boot from USB.", kTcgBootBoundMs));
  EXPECT_TRUE(machine.SendKey("spc"));
  EXPECT_EQ(machine.WaitExit(kTcgBootBoundMs), kLoaderExit) << machine.Serial();
  EXPECT_NE(machine.Serial().find("ZZLOADER NTLDR DL=80"), std::string::npos) << machine.Serial();
}

// Alone, the prompt code has nothing else to offer and starts the stick at once.
TEST_F(BootChainTest, UsbPromptAloneBootsTheStick) {
  MakeWinPEStick();
  BootExpecting("ZZLOADER NTLDR DL=80 SECTORS=0258 OK", kLoaderExit);
}

// GPT media started by a BIOS: the protective code shows its two messages in their colours, waits
// for a key and restarts (which ends the emulator, started with -no-reboot).
TEST_F(BootChainTest, ProtectiveCodeShowsItsMessageAndRestartsOnAKey) {
  std::string gpt = dir_ / "gpt.img";
  ASSERT_TRUE(testsupport::MakeSparseFile(gpt, 64 << 20));
  ASSERT_EQ(testsupport::Run("sgdisk -q -n 1:2048:0 -t 1:0700 " + gpt).exitCode, 0);
  image_ = gpt;
  plan_.partitionStart = 2048 * 512;
  WriteBootCode(Image::Bootmgr, kPartitionStyleGpt, 0, false);

  QemuMachine machine({{image_, true}}, dir_.path());
  ASSERT_TRUE(machine.ok());
  ASSERT_TRUE(machine.WaitForScreen("Please remove this media", kTcgBootBoundMs));
  std::string text, attributes;
  ASSERT_TRUE(machine.ReadScreen(&text, &attributes));
  size_t error = text.find("*** ERROR: THIS MEDIA CANNOT BOOT IN LEGACY MODE ***");
  size_t please = text.find("Please remove this media and press any key to reboot");
  ASSERT_NE(error, std::string::npos) << text;
  ASSERT_NE(please, std::string::npos) << text;
  // Screen text is 81 characters a row with the line ends; the attributes are 80 a row.
  auto cell = [&](size_t at) { return static_cast<uint8_t>(attributes[at / 81 * 80 + at % 81]); };
  EXPECT_EQ(cell(error), 0x04);
  EXPECT_EQ(cell(please), 0x70);
  EXPECT_EQ(text.find("\\0"), std::string::npos) << "colour escapes must not be shown";
  EXPECT_TRUE(machine.SendKey("spc"));
  EXPECT_EQ(machine.WaitExit(kTcgBootBoundMs), 0);
}

// What the boot records and the Windows 7 code say when their chain breaks.
struct Breakage {
  const char* name;
  TestFs fs;
  Image image;
  bool copyLoader;
  const char* shown;
};

class BrokenChainTest : public BootChainTest, public ::testing::WithParamInterface<Breakage> {};

TEST_P(BrokenChainTest, ShowsTheMessage) {
  const Breakage& b = GetParam();
  BootDiskPlan plan;
  plan.fs = b.fs;
  MakeDisk(plan);
  if (b.copyLoader) Copy(kLoaders + "/BOOTMGR", "BOOTMGR");
  WriteBootCode(b.image);
  if (std::string(b.name) == "MissingOperatingSystem") {
    // No boot marker on the partition's first sector.
    testsupport::Run("printf '\\000\\000' | dd of=" + image_ +
                     " bs=1 seek=" + std::to_string(plan.partitionStart + 510) + " conv=notrunc status=none");
  } else if (std::string(b.name) == "InvalidPartitionTable") {
    testsupport::Run("printf '\\200' | dd of=" + image_ + " bs=1 seek=" + std::to_string(0x1CE) +
                     " conv=notrunc status=none");
    testsupport::Run("printf '\\014' | dd of=" + image_ + " bs=1 seek=" + std::to_string(0x1D2) +
                     " conv=notrunc status=none");
  }
  QemuMachine machine({{image_, true}}, dir_.path());
  ASSERT_TRUE(machine.ok());
  EXPECT_TRUE(machine.WaitForScreen(b.shown, kTcgBootBoundMs));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BrokenChainTest,
    ::testing::Values(
        Breakage{"Fat32BootmgrMissing", TestFs::Fat32, Image::Bootmgr, false, "BOOTMGR is missing"},
        Breakage{"Fat32IoSysMissing", TestFs::Fat32, Image::None, false, "Invalid system disk"},
        Breakage{"NtfsBootmgrMissing", TestFs::Ntfs, Image::Bootmgr, false, "BOOTMGR is missing"},
        Breakage{"MissingOperatingSystem", TestFs::Fat32, Image::Bootmgr, true, "Missing operating system"},
        Breakage{"InvalidPartitionTable", TestFs::Fat32, Image::Bootmgr, true, "Invalid partition table"}),
    [](const ::testing::TestParamInfo<Breakage>& info) { return std::string(info.param.name); });

}  // namespace
