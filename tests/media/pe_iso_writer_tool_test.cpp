// The USB job end to end on loop-backed images: test PE ISOs made by xorriso are written with each
// partition scheme and file system, and the result is checked by sfdisk/sgdisk, fsck.fat or
// ntfsinfo, and diff -r against the ISO's tree. Also the precheck's refusals and the system-image
// copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/error_status.h"
#include "base/wide_string.h"
#include "disk/disk_model.h"
#include "disk/disk_status.h"
#include "disk/mbr_writer.h"
#include "media/image_report.h"
#include "media/pe_iso_writer.h"
#include "platform/drive_device.h"
#include "platform/files.h"
#include "platform/volume_namespace.h"
#include "platform/volume_probe.h"
#include "support/disk_image_support.h"
#include "support/log_capture.h"
#include "support/pe_fixture.h"
#include "support/test_support.h"
#include "support/usb_job_support.h"

using namespace testsupport;

namespace {

constexpr uint64_t kDiskSize = 256ull << 20;

struct Scheme {
  const char* what;
  TestIsoKind iso;
  uint8_t fileSystem;
  uint8_t style;
  uint8_t target;
  bool oldBios;
  size_t partitions;
  // Where the job says the drive starts: less than the chosen mode when the image's loaders allow
  // no more.
  DriveStartsOnly startsOnly = DriveStartsOnly::kAsChosen;
};

class PEIsoWriterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    if (!HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
  }
  void TearDown() override {
    ResetPEIsoWriterSteps();
    if (HasFailure())
      for (const auto& line : log_.lines()) std::fprintf(stderr, "log: %s", line.c_str());
  }

  void Iso(TestIsoKind kind) {
    std::string error;
    ASSERT_TRUE(BuildTestIso(dir_.path(), kind, &iso_, &tree_, &error)) << error;
  }

  // What xorriso extracts from `iso`, in the new folder `to`.
  static bool ExtractWithXorriso(const std::string& iso, const std::string& to) {
    std::filesystem::remove_all(to);
    return testsupport::Run("LC_ALL=C.UTF-8 xorriso -osirrox on -indev " + ShellQuote(iso) + " -extract / " +
                            ShellQuote(to) + " 2>&1")
               .exitCode == 0;
  }

  // Writes `iso` onto `target`: the job ends well and the mounted volume holds what xorriso extracts
  // from the ISO (its tree, and the boot catalogue and patched isolinux of a hybrid).
  void WriteAndCompare(const std::string& iso, const PEIsoWriterOptions& options, UsbJobTarget& target) {
    const std::string extracted = dir_ / "xorriso";
    ASSERT_TRUE(ExtractWithXorriso(iso, extracted));
    ASSERT_EQ(target.Run(options, iso), 0);
    const std::string folder = target.MountFolder();
    ASSERT_FALSE(folder.empty());
    // FUSE's FAT driver lists the volume label as a file of the root folder.
    CommandResult diff = testsupport::Run("diff -r -x ZZPE " + ShellQuote(extracted) + " " + ShellQuote(folder));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
  }

  // The scheme's ISO written with the label "ZZPE".
  void WriteScheme(const Scheme& s, UsbJobTarget& target) {
    Iso(s.iso);
    PEIsoWriterOptions options;
    options.fileSystem = s.fileSystem;
    options.partitionStyle = s.style;
    options.targetType = s.target;
    options.oldBiosFixes = s.oldBios;
    options.label = u"ZZPE";
    WriteAndCompare(iso_, options, target);
  }

  // A PE tree with localised, CJK and accented names in several folders, and many names in one.
  static void LocalisedTree(const std::string& tree) {
    const std::vector<std::pair<std::string, size_t>> files = {
        {"bootmgr", 40000},
        {"efi/boot/bootx64.efi", 70000},
        {"sources/boot.wim", 3u << 20},
        {"sources/zh-cn/\xe5\xae\x89\xe8\xa3\x85\xe7\xa8\x8b\xe5\xba\x8f.exe.mui", 5000},  // 安装程序
        {"sources/ja-jp/\xe3\x82\xbb\xe3\x83\x83\xe3\x83\x88\xe3\x82\xa2\xe3\x83\x83\xe3\x83\x97.dll.mui", 4097},
        {"sources/de-de/\xc3\x9c"
         "bersicht der Ger\xc3\xa4tetreiber.txt",
         1},
        {"sources/fr-fr/R\xc3\xa9seau \xc3\xa0 d\xc3\xa9"
         "finir.inf",
         0},
        {"\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb3\xd1\x80\xd0\xb0\xd0\xbc\xd0\xbc\xd1\x8b/"
         "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt",
         300},
        {"\xe5\xb7\xa5\xe5\x85\xb7\xe7\xae\xb1/\xe7\xa3\x81\xe7\x9b\x98\xe5\x88\x86\xe5\x8c\xba.exe",
         123456},  // 工具箱/磁盘分区
    };
    for (const auto& [name, size] : files) {
      std::filesystem::create_directories(std::filesystem::path(tree + "/" + name).parent_path());
      std::string bytes(size, '\0');
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + name.size()) & 0xFF);
      if (name == "efi/boot/bootx64.efi") bytes.replace(0, 512, MinimalPe(0x8664));
      WriteFileBytes(tree + "/" + name, bytes);
    }
    for (int i = 0; i < 150; ++i)
      WriteFileBytes(tree + "/sources/zh-cn/\xe6\x96\x87\xe4\xbb\xb6 " + std::to_string(i) + ".mui", std::to_string(i));
  }

  // The bootmgr ISO with `bytes` of random data added in "data/payload.bin".
  void BootmgrIsoWithPayload(uint64_t bytes, std::string* iso) {
    Iso(TestIsoKind::Bootmgr);
    ASSERT_EQ(testsupport::Run("head -c " + std::to_string(bytes) + " /dev/urandom > " +
                               ShellQuote(tree_ + "/data/payload.bin"))
                  .exitCode,
              0);
    *iso = dir_ / "payload.iso";
    ASSERT_EQ(testsupport::Run("LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J -V ZZ_PE -o " + ShellQuote(*iso) + " " +
                               ShellQuote(tree_))
                  .exitCode,
              0);
  }

  // Writes the localised ISO onto FAT32 with the default CJK label: every name is on the volume as
  // xorriso extracts it, mdir shows them, fsck.fat finds nothing.
  void ExpectLocalisedStick(const std::string& iso, const std::string& extracted) {
    TempDir work;
    UsbJobTarget target(work.path(), kDiskSize);
    ASSERT_TRUE(target.ok());
    PEIsoWriterOptions options;
    options.fileSystem = kFileSystemFat32;
    options.partitionStyle = kPartitionStyleGpt;
    options.targetType = kBootTargetUefi;
    options.label = u"\u6f9c\u5cb3\u88c5\u673a";
    ASSERT_EQ(target.Run(options, iso), 0);
    const std::unique_ptr<LoopDevice> mainPart = MainPartitionDevice(target);
    ASSERT_TRUE(mainPart);
    const LoopDevice& part = *mainPart;
    CommandResult fsck = testsupport::Run("fsck.fat -n " + part.device());
    EXPECT_EQ(FatCheckFindings(fsck.output), "") << fsck.output;
    // The default label stays through the boot record and the files: boot sector and root folder.
    platform::VolumeProbe probe;
    ASSERT_TRUE(platform::ProbeVolume(part.device(), &probe));
    EXPECT_EQ(probe.label, "\xe6\xbe\x9c\xe5\xb2\xb3\xe8\xa3\x85\xe6\x9c\xba");
    const std::string mtools = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 ";
    const std::string mtoolsrc = dir_ / "mtoolsrc";
    WriteFileBytes(mtoolsrc, "DEFAULT_CODEPAGE=936\n");
    CommandResult label =
        testsupport::Run(mtools + "MTOOLSRC=" + ShellQuote(mtoolsrc) + " mlabel -s -i " + part.device() + " ::");
    EXPECT_NE(label.output.find("Volume label is \xe6\xbe\x9c\xe5\xb2\xb3\xe8\xa3\x85\xe6\x9c\xba"), std::string::npos)
        << label.output;
    CommandResult mdir = testsupport::Run(mtools + "mdir -i " + part.device() + " ::/sources/zh-cn");
    EXPECT_NE(mdir.output.find("\xe5\xae\x89\xe8\xa3\x85\xe7\xa8\x8b\xe5\xba\x8f.exe.mui"), std::string::npos)
        << mdir.output;
    const std::string back = work / "back";
    ASSERT_TRUE(CopyVolumeBack(part.device(), back));
    CommandResult diff = testsupport::Run("diff -r " + ShellQuote(extracted) + " " + ShellQuote(back));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
  }

  // Unmounts the written stick; a loop device over its main partition, null when there is none.
  static std::unique_ptr<LoopDevice> MainPartitionDevice(UsbJobTarget& target) {
    target.Unmount();
    DumpedPartition main;
    uint32_t sectorSize = 512;
    if (!target.MainPartition(&main, &sectorSize)) return nullptr;
    auto part = std::make_unique<LoopDevice>(target.image(), main.start * sectorSize, main.size * sectorSize);
    return part->ok() ? std::move(part) : nullptr;
  }

  // Copies every file of the FAT volume on `device` into the new folder `back`, with mtools.
  static bool CopyVolumeBack(const std::string& device, const std::string& back) {
    return testsupport::Run("mkdir " + ShellQuote(back) + " && LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                            device + " ::/ " + ShellQuote(back))
               .exitCode == 0;
  }

  static constexpr const char* kRockRidgeAndJoliet = "LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J -joliet-long";
  static constexpr const char* kJolietLong = "genisoimage -quiet -input-charset utf-8 -J -joliet-long";

  // An ISO of a tree in `name`.tree (kept for diff -r) holding a stand-in bootmgr and a file at each
  // path whose content is the path.
  std::string PathsIso(const std::string& name, const std::vector<std::string>& paths, const char* maker) {
    const std::string tree = dir_ / (name + ".tree");
    for (const auto& path : paths) {
      std::filesystem::create_directories(std::filesystem::path(tree + "/" + path).parent_path());
      WriteFileBytes(tree + "/" + path, path);
    }
    WriteFileBytes(tree + "/bootmgr", "a stand-in loader\n");
    const std::string iso = dir_ / (name + ".iso");
    CommandResult made = testsupport::Run(std::string(maker) + " -o " + ShellQuote(iso) + " " + ShellQuote(tree));
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return iso;
  }

  // A path below the root whose ISO path ("/" and the path) has `units` UTF-16 units: a folder of 80
  // CJK characters (240 bytes), then an ASCII name.
  static std::string PathAtLength(size_t units) {
    std::string folder;
    for (int i = 0; i < 20; ++i) folder += "\xe7\xa8\x8b\xe5\xba\x8f\xe6\x96\x87\xe4\xbb\xb6";  // 程序文件
    return folder + "/" + std::string(units - 82, 'n');
  }

  LogCapture log_;
  TempDir dir_;
  std::string iso_, tree_;
};

// A loop device over one partition of the image, for the file-system referees.
std::string CheckFileSystem(const std::string& image, const DumpedPartition& p, uint32_t sectorSize, uint8_t fs) {
  LoopDevice part(image, p.start * sectorSize, p.size * sectorSize);
  if (!part.ok()) return "no loop device";
  CommandResult r = fs == kFileSystemNtfs ? testsupport::Run("ntfsinfo -m " + part.device())
                                          : testsupport::Run("fsck.fat -n " + part.device());
  return r.exitCode == 0 ? "" : r.output;
}

}  // namespace

TEST_F(PEIsoWriterTool, WritesEverySchemeCleanly) {
  const std::vector<Scheme> schemes = {
      {"GPT UEFI FAT32", TestIsoKind::EfiGrub, kFileSystemFat32, kPartitionStyleGpt, kBootTargetUefi, false, 1},
      {"MBR UEFI NTFS with UEFI:NTFS", TestIsoKind::EfiGrub, kFileSystemNtfs, kPartitionStyleMbr, kBootTargetUefi,
       false, 2},
      {"GPT NTFS with UEFI:NTFS", TestIsoKind::EfiGrub, kFileSystemNtfs, kPartitionStyleGpt, kBootTargetUefi, false, 2},
      {"MBR BIOS FAT32 GRUB 2", TestIsoKind::BiosGrub, kFileSystemFat32, kPartitionStyleMbr, kBootTargetBios, false, 1},
      {"MBR BIOS FAT32 old BIOS fixes", TestIsoKind::BiosGrub, kFileSystemFat32, kPartitionStyleMbr, kBootTargetBios,
       true, 2},
      {"MBR BIOS NTFS bootmgr", TestIsoKind::Bootmgr, kFileSystemNtfs, kPartitionStyleMbr, kBootTargetBios, false, 2},
      // Written whole, UEFI loader included, and said to start in less than the chosen mode.
      {"MBR BIOS FAT32 isolinux with a UEFI loader", TestIsoKind::IsolinuxWithUefi, kFileSystemFat32,
       kPartitionStyleMbr, kBootTargetBios, false, 1, DriveStartsOnly::kUefi},
      {"MBR BIOS FAT32 isolinux with a 32-bit UEFI loader", TestIsoKind::IsolinuxWithUefiIa32, kFileSystemFat32,
       kPartitionStyleMbr, kBootTargetBios, false, 1, DriveStartsOnly::kUefi32},
      {"GPT UEFI FAT32 with a 32-bit UEFI loader", TestIsoKind::EfiGrubIa32Lowercase, kFileSystemFat32,
       kPartitionStyleGpt, kBootTargetUefi, false, 1, DriveStartsOnly::kUefi32},
  };
  for (const auto& s : schemes) {
    SCOPED_TRACE(s.what);
    TempDir work;
    UsbJobTarget target(work.path(), kDiskSize);
    ASSERT_TRUE(target.ok());
    WriteScheme(s, target);
    if (HasFatalFailure()) return;
    const PEIsoWriterOutcome outcome = PEIsoWriterLastOutcome();
    EXPECT_TRUE(outcome.refusal.empty());
    EXPECT_EQ(outcome.startsOnly, s.startsOnly);
    target.Unmount();

    DumpedTable table;
    ASSERT_TRUE(DumpTable(target.image(), &table));
    EXPECT_EQ(table.label, s.style == kPartitionStyleGpt ? "gpt" : "dos");
    EXPECT_EQ(table.partitions.size(), s.partitions);
    if (s.style == kPartitionStyleGpt) {
      CommandResult v = testsupport::Run("sgdisk -v " + ShellQuote(target.image()));
      EXPECT_NE(v.output.find("No problems found"), std::string::npos) << v.output;
    } else if (s.target == kBootTargetUefi) {
      EXPECT_EQ(table.labelId, "0x49464555");  // the UEFI marker
    }
    ASSERT_FALSE(table.partitions.empty());
    EXPECT_EQ(CheckFileSystem(target.image(), table.partitions[0], table.sectorSize, s.fileSystem), "");
    if (s.fileSystem == kFileSystemNtfs) {
      // The UEFI:NTFS partition holds the payload's FAT image.
      const auto& p = table.partitions[1];
      LoopDevice esp(target.image(), p.start * table.sectorSize, p.size * table.sectorSize);
      ASSERT_TRUE(esp.ok());
      CommandResult ls = testsupport::Run("mdir -i " + esp.device() + " ::/EFI/BOOT");
      EXPECT_NE(ls.output.find("BOOTX64"), std::string::npos) << ls.output;
    }
  }
}

// Sticks users bring hold a table of the other style, and files. Written with MBR, nothing of the
// old GPT is left for the SBR step, the firmware or a system to meet, and GRUB 2's core follows
// sector 0; written with GPT, the MBR holds only the protective entry.
TEST_F(PEIsoWriterTool, UsedSticksOfTheOtherStyle) {
  Iso(TestIsoKind::BiosGrub);
  const std::string biosGrub = iso_;
  Iso(TestIsoKind::EfiGrub);
  const std::string efiGrub = iso_;
  struct Case {
    const char* what;
    bool usedGpt;
    const std::string& iso;
    uint8_t fileSystem;
    const char* core;  // GRUB 2's core after sector 0; null on GPT
  };
  const std::vector<Case> cases = {
      {"ex-GPT stick, BIOS MBR FAT32", true, biosGrub, kFileSystemFat32, "core.img"},
      {"ex-GPT stick, BIOS MBR NTFS", true, biosGrub, kFileSystemNtfs, "core_ntfs.img"},
      {"ex-MBR stick, UEFI GPT FAT32", false, efiGrub, kFileSystemFat32, nullptr},
  };
  const std::string refused = "Not writing an SBR";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    UsbJobTarget target(work.path(), kDiskSize);
    ASSERT_TRUE(target.ok());
    std::string error;
    ASSERT_TRUE(MakeUsedStick(target.image(), c.usedGpt, &error)) << error;
    PEIsoWriterOptions options;
    options.fileSystem = c.fileSystem;
    options.partitionStyle = c.usedGpt ? kPartitionStyleMbr : kPartitionStyleGpt;
    options.targetType = c.usedGpt ? kBootTargetBios : kBootTargetUefi;
    options.label = u"ZZPE";
    const int refusals = log_.Count(refused);
    ASSERT_EQ(target.Run(options, c.iso), 0);
    target.Unmount();
    const std::string bytes = ReadFileBytes(target.image());
    ASSERT_EQ(bytes.size(), kDiskSize);
    DumpedTable table;
    ASSERT_TRUE(DumpTable(target.image(), &table));
    ASSERT_FALSE(table.partitions.empty());
    EXPECT_EQ(CheckFileSystem(target.image(), table.partitions[0], table.sectorSize, c.fileSystem), "");
    if (c.usedGpt) {
      EXPECT_EQ(table.label, "dos");
      EXPECT_EQ(log_.Count(refused), refusals);
      // Neither header of the old GPT: no sector starts as one.
      for (size_t at = 0; at < bytes.size(); at += 512)
        ASSERT_NE(bytes.compare(at, 8, "EFI PART"), 0) << "a GPT header in sector " << at / 512;
      CommandResult p = testsupport::Run("sgdisk -p " + ShellQuote(target.image()) + " 2>&1");
      EXPECT_TRUE(p.output.find("Found invalid GPT and valid MBR") != std::string::npos ||
                  p.output.find("GPT: not present") != std::string::npos)
          << p.output;
      const std::string core = ReadFileBytes(std::string(ZZ_BOOTCODE_DIR) + "/" + c.core);
      ASSERT_GT(core.size(), 512u);
      EXPECT_TRUE(bytes.compare(512, core.size(), core) == 0) << "GRUB 2's core is not after sector 0";
    } else {
      EXPECT_EQ(table.label, "gpt");
      CommandResult v = testsupport::Run("sgdisk -v " + ShellQuote(target.image()) + " 2>&1");
      EXPECT_NE(v.output.find("No problems found"), std::string::npos) << v.output;
      // The protective entry and no other.
      EXPECT_EQ(static_cast<uint8_t>(bytes[0x1C2]), 0xEE);
      EXPECT_EQ(bytes.substr(0x1CE, 48), std::string(48, '\0'));
      // Over a real GPT the SBR step still holds back, whatever the disk record says.
      const int heldBack = log_.Count(refused);
      const std::string before = testsupport::Run("sha1sum < " + ShellQuote(target.image())).output;
      platform::DriveHandle drive = platform::OpenDrive(target.device(), true, true);
      ASSERT_TRUE(platform::IsValidDrive(drive));
      target.disk()->partitionStyle = kPartitionStyleMbr;
      BootImageFacts grub2;
      grub2.hasGrub2 = true;
      EXPECT_TRUE(WriteSbr(target.disk(), drive, false, &grub2));
      platform::CloseDrive(drive);
      EXPECT_EQ(log_.Count(refused), heldBack + 1);
      EXPECT_EQ(testsupport::Run("sha1sum < " + ShellQuote(target.image())).output, before);
    }
  }
}

// A drive of 4096-byte sectors: the FAT32 boot records' code reads 512-byte sectors, so none is
// written, and the job goes on to a volume that holds the image and passes fsck.
TEST_F(PEIsoWriterTool, Fat32OnFourKibSectorsGoesOnWithoutBootCode) {
  const std::vector<Scheme> schemes = {
      {"GPT UEFI FAT32", TestIsoKind::EfiGrub, kFileSystemFat32, kPartitionStyleGpt, kBootTargetUefi, false, 1},
      {"MBR BIOS FAT32 bootmgr", TestIsoKind::Bootmgr, kFileSystemFat32, kPartitionStyleMbr, kBootTargetBios, false, 1},
  };
  for (const auto& s : schemes) {
    SCOPED_TRACE(s.what);
    Iso(s.iso);
    TempDir work;
    // FAT32's 65,525 clusters of at least one 4 KiB sector need more than 256 MiB.
    UsbJobTarget target(work.path(), 512ull << 20, 4096);
    ASSERT_TRUE(target.ok());
    PEIsoWriterOptions options;
    options.fileSystem = s.fileSystem;
    options.partitionStyle = s.style;
    options.targetType = s.target;
    options.label = u"ZZPE";
    const int before = log_.Count("No FAT32 boot code was written");
    ASSERT_EQ(target.Run(options, iso_), 0);
    EXPECT_EQ(ErrorStatus.load(), 0u);
    EXPECT_EQ(log_.Count("No FAT32 boot code was written"), before + 1);
    ASSERT_NO_FATAL_FAILURE(ExpectStickHoldsTree(target, tree_));

    // The table as the kernel reads it on this drive: in 4096-byte sectors.
    DumpedTable table;
    ASSERT_TRUE(DumpTable(target.device(), &table));
    EXPECT_EQ(table.sectorSize, 4096u);
    ASSERT_EQ(table.partitions.size(), s.partitions);
    EXPECT_EQ(CheckFileSystem(target.image(), table.partitions[0], table.sectorSize, s.fileSystem), "");
  }
}

TEST_F(PEIsoWriterTool, PrecheckRefusalsLeaveTheDriveUntouchedAndSayWhy) {
  Iso(TestIsoKind::Plain);
  const std::string plain = iso_;
  Iso(TestIsoKind::Isolinux);
  const std::string isolinux = iso_;
  Iso(TestIsoKind::EfiInAppendedPartition);
  const std::string appended = iso_;
  Iso(TestIsoKind::BiosGrub);
  const std::string biosGrub = iso_;
  // Names that land on one name of the volume: in another letter case, or once ":" became "_".
  auto collide = [&](const char* name, const char* a, const char* b) {
    return PathsIso(name, {std::string("sources/") + a, std::string("sources/") + b}, kRockRidgeAndJoliet);
  };
  const std::string caseTwins = collide("case", "Setup.txt", "SETUP.TXT");
  const std::string underscoreTwins = collide("underscore", "boot:1.wim", "boot_1.wim");
  // One UTF-16 unit past what a path on the drive may have (259 units after "X:"), and a name of
  // 100 CJK characters, which Windows holds in 100 units but the host's file systems not in 300 bytes.
  const std::string overPath = PathAtLength(258);
  const std::string overLimit = PathsIso("over", {overPath}, kRockRidgeAndJoliet);
  // No host folder holds such a name to make the image from: the Joliet name of 100 letters is
  // rewritten in the image (UCS-2, two bytes a character) to 100 CJK characters.
  const std::string overlong = PathsIso("overlong", {"docs/" + std::string(100, 'q')}, kJolietLong);
  std::string longName, ucs2From, ucs2To;
  for (int i = 0; i < 25; ++i) {
    longName += "\xe8\xaf\xb4\xe6\x98\x8e\xe4\xb9\xa6\xe5\x86\x8c";  // 说明书册
    ucs2From += std::string("\0q\0q\0q\0q", 8);
    ucs2To += std::string("\x8b\xf4\x66\x0e\x4e\x66\x51\x8c", 8);
  }
  {
    std::string bytes = ReadFileBytes(overlong);
    const size_t at = bytes.find(ucs2From);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, ucs2To.size(), ucs2To);
    WriteFileBytes(overlong, bytes);
  }
  // Windows and PE images without a removable-media UEFI loader: a 32-bit PE (bootmgr and its
  // system image), and one whose only UEFI loader is bootmgr.efi at the root.
  const std::string peWithoutUefi = PathsIso("pe-without-uefi", {"sources/boot.wim", "boot/bcd"}, kRockRidgeAndJoliet);
  const std::string bootmgrEfiOnly =
      PathsIso("bootmgr-efi-only", {"bootmgr.efi", "sources/boot.wim", "efi/microsoft/boot/bcd"}, kRockRidgeAndJoliet);
  // bootmgr.efi is a UEFI program that no BIOS boot code starts; a BOOTX64.EFI of no bytes, or
  // one for another machine, is nothing the firmware starts.
  auto ownIso = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string tree = dir_ / (name + ".tree");
    for (const auto& [path, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(tree + "/" + path).parent_path());
      WriteFileBytes(tree + "/" + path, bytes);
    }
    const std::string iso = dir_ / (name + ".iso");
    EXPECT_EQ(
        testsupport::Run(std::string(kRockRidgeAndJoliet) + " -o " + ShellQuote(iso) + " " + ShellQuote(tree)).exitCode,
        0);
    return iso;
  };
  const std::string bootmgrEfiAlone =
      ownIso("bootmgr-efi-alone",
             {{"bootmgr.efi", MinimalPe(0x8664)}, {"sources/boot.wim", "wim"}, {"efi/microsoft/boot/bcd", "bcd"}});
  const std::string emptyLoader =
      ownIso("empty-loader", {{"bootmgr", "a stand-in loader\n"}, {"EFI/BOOT/BOOTX64.EFI", ""}});
  const std::string otherMachine =
      ownIso("other-machine", {{"bootmgr", "a stand-in loader\n"}, {"efi/boot/bootx64.efi", MinimalPe(0xAA64)}});
  Iso(TestIsoKind::EfiGrub);
  // A real loader (GRUB's, for x64) cut after its headers, as a copy or download cut short leaves it:
  // in the image's tree, and in its efi.img.
  const std::string cutGrub = ReadFileBytes(tree_ + "/EFI/BOOT/BOOTX64.EFI").substr(0, 4096);
  ASSERT_EQ(cutGrub.size(), 4096u);
  const std::string cutLoader =
      ownIso("cut-loader", {{"bootmgr", "a stand-in loader\n"}, {"EFI/BOOT/BOOTX64.EFI", cutGrub}});
  const std::string efiImg = dir_ / "cut-efi.img";
  WriteFileBytes(dir_ / "BOOTX64.EFI", cutGrub);
  ASSERT_EQ(testsupport::Run("mkfs.fat -C " + ShellQuote(efiImg) + " 2880 >/dev/null && MTOOLS_SKIP_CHECK=1 mmd -i " +
                             ShellQuote(efiImg) + " ::/EFI ::/EFI/BOOT && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                             ShellQuote(efiImg) + " " + ShellQuote(dir_ / "BOOTX64.EFI") + " ::/EFI/BOOT/BOOTX64.EFI")
                .exitCode,
            0);
  const std::string cutInEfiImg =
      ownIso("cut-in-efi-img", {{"bootmgr", "a stand-in loader\n"}, {"boot/efi.img", ReadFileBytes(efiImg)}});
  // A download cut short: the image ends before the volume its descriptor declares.
  const std::string cut = dir_ / "cut.iso";
  const std::string whole = ReadFileBytes(iso_);
  WriteFileBytes(cut, whole.substr(0, whole.size() - (64 << 10)));
  // Not an ISO: a bootable raw disk image.
  const std::string raw = dir_ / "raw.img";
  std::string sector(512, '\0');
  sector[510] = '\x55';
  sector[511] = '\xAA';
  WriteFileBytes(raw, sector + std::string(1 << 20, 'r'));
  struct Case {
    const char* what;
    std::string image;
    uint8_t fileSystem;
    uint64_t diskSize;
    std::string cause;  // what the log line says
    uint64_t targetSize = kDiskSize;
    uint32_t clusterSize = 0;
    uint8_t style = kPartitionStyleMbr;
    uint8_t target = kBootTargetBios;
  };
  const std::vector<Case> cases = {
      {"NTFS without a loader NTFS can start", plain, kFileSystemNtfs, kDiskSize,
       "no loader that NTFS boot code starts in the image"},
      {"image larger than the disk", iso_, kFileSystemFat32, 1 << 20, "the image's files need "},
      {"a disk image that is not an ISO", raw, kFileSystemFat32, kDiskSize, "the image is not an ISO image"},
      {"names equal in another letter case", caseTwins, kFileSystemFat32, kDiskSize, "/sources/" /* either twin */},
      {"names equal once \":\" became \"_\"", underscoreTwins, kFileSystemFat32, kDiskSize, "/sources/boot"},
      {"an ISO shorter than its volume", cut, kFileSystemFat32, kDiskSize, "the image is not an ISO image"},
      // FAT32 below 65,525 clusters: a small stick, or clusters too large for the stick.
      {"FAT32 on a 24 MiB stick", iso_, kFileSystemFat32, 24 << 20, "the drive is too small for FAT32", 24 << 20},
      {"FAT32 with 4 KiB clusters on 256 MiB", iso_, kFileSystemFat32, kDiskSize,
       "the drive is too small for FAT32 with 4096-byte clusters", kDiskSize, 4096},
      // The window offers no exFAT; through the programming interface it would be formatted and then
      // fail for want of a boot record.
      {"exFAT", iso_, kFileSystemExFat, kDiskSize, "the job writes no boot record for exFAT"},
      {"a path past the limit", overLimit, kFileSystemFat32, kDiskSize,
       "/" + overPath + ": the path on the drive is 260 characters, more than 259"},
      {"a name longer than the host holds", overlong, kFileSystemFat32, kDiskSize,
       "/docs/" + longName + ": a name longer than the 255 bytes"},
      // Nothing the drive's boot code starts in the chosen mode.
      {"isolinux for BIOS", isolinux, kFileSystemFat32, kDiskSize, "no loader the BIOS boot code starts"},
      {"UEFI loader only in an appended partition", appended, kFileSystemFat32, kDiskSize, "no UEFI loader", kDiskSize,
       0, kPartitionStyleGpt, kBootTargetUefi},
      {"GRUB 2 for BIOS only, for UEFI", biosGrub, kFileSystemFat32, kDiskSize, "no UEFI loader", kDiskSize, 0,
       kPartitionStyleGpt, kBootTargetUefi},
      {"GRUB 2 for BIOS only, for UEFI on NTFS", biosGrub, kFileSystemNtfs, kDiskSize, "no UEFI loader", kDiskSize, 0,
       kPartitionStyleGpt, kBootTargetUefi},
      {"a PE without UEFI loader, for UEFI on GPT FAT32", peWithoutUefi, kFileSystemFat32, kDiskSize, "no UEFI loader",
       kDiskSize, 0, kPartitionStyleGpt, kBootTargetUefi},
      {"a PE without UEFI loader, for UEFI on GPT NTFS", peWithoutUefi, kFileSystemNtfs, kDiskSize, "no UEFI loader",
       kDiskSize, 0, kPartitionStyleGpt, kBootTargetUefi},
      {"bootmgr.efi only at the root, for UEFI on GPT NTFS", bootmgrEfiOnly, kFileSystemNtfs, kDiskSize,
       "no UEFI loader", kDiskSize, 0, kPartitionStyleGpt, kBootTargetUefi},
      {"bootmgr.efi alone, for BIOS on MBR FAT32", bootmgrEfiAlone, kFileSystemFat32, kDiskSize,
       "no loader the BIOS boot code starts"},
      {"bootmgr.efi alone, for BIOS on MBR NTFS", bootmgrEfiAlone, kFileSystemNtfs, kDiskSize,
       "no loader the BIOS boot code starts"},
      {"a zero-byte BOOTX64.EFI, for UEFI on GPT FAT32", emptyLoader, kFileSystemFat32, kDiskSize, "no UEFI loader",
       kDiskSize, 0, kPartitionStyleGpt, kBootTargetUefi},
      {"a zero-byte BOOTX64.EFI, for UEFI on GPT NTFS", emptyLoader, kFileSystemNtfs, kDiskSize, "no UEFI loader",
       kDiskSize, 0, kPartitionStyleGpt, kBootTargetUefi},
      {"an ARM64 image as bootx64.efi, for UEFI on GPT FAT32", otherMachine, kFileSystemFat32, kDiskSize,
       "no UEFI loader", kDiskSize, 0, kPartitionStyleGpt, kBootTargetUefi},
      {"GRUB's BOOTX64.EFI cut after 4,096 bytes, for UEFI on GPT FAT32", cutLoader, kFileSystemFat32, kDiskSize,
       "the UEFI loader /EFI/BOOT/BOOTX64.EFI is cut: 4096 bytes, its PE image needs ", kDiskSize, 0,
       kPartitionStyleGpt, kBootTargetUefi},
      {"the same cut loader in efi.img, for UEFI on MBR NTFS", cutInEfiImg, kFileSystemNtfs, kDiskSize,
       "the UEFI loader /boot/efi.img/EFI/BOOT/BOOTX64.EFI is cut: 4096 bytes, its PE image needs ", kDiskSize, 0,
       kPartitionStyleMbr, kBootTargetUefi},
  };
  const std::string prefix = "Refusing to write the drive: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    UsbJobTarget target(work.path(), c.targetSize);
    ASSERT_TRUE(target.ok());
    // An old table that must survive the refusal.
    ASSERT_EQ(testsupport::Run("printf 'label: dos\\n,,c\\n' | sfdisk -q " + ShellQuote(target.image())).exitCode, 0);
    const std::string sum = "sha1sum < " + ShellQuote(target.image());
    const std::string before = testsupport::Run(sum).output;
    target.disk()->size = c.diskSize;
    PEIsoWriterOptions options;
    options.fileSystem = c.fileSystem;
    options.clusterSize = c.clusterSize;
    options.partitionStyle = c.style;
    options.targetType = c.target;
    const int refusals = log_.Count(prefix);
    EXPECT_EQ(target.Run(options, c.image), -1);
    EXPECT_EQ(testsupport::Run(sum).output, before);
    ASSERT_EQ(log_.Count(prefix), refusals + 1);
    std::string line;
    for (const auto& l : log_.lines())
      if (l.rfind(prefix, 0) == 0) line = l;
    EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    // The window learns the same cause, in a form it words for the user.
    const PrecheckRefusal refusal = PEIsoWriterLastOutcome().refusal;
    EXPECT_NE(refusal.cause, PrecheckCause::kNone);
    EXPECT_NE(refusal.cause, PrecheckCause::kOther);
    EXPECT_EQ(line, prefix + refusal.logLine + "\n");
  }
}

// Long paths of users' images are written whole, however long the folder the program keeps its
// state in (where it mounts the new volume): a 93-unit CJK path, a Joliet-only image with a
// Cyrillic folder of 70 letters and a file name of 66, and a path one unit short of the limit.
TEST_F(PEIsoWriterTool, LongPathsAreWrittenWhole) {
  std::string cjkFolder, cjkName;
  for (int i = 0; i < 10; ++i) cjkFolder += "\xe7\xa8\x8b\xe5\xba\x8f\xe6\x96\x87\xe4\xbb\xb6";  // 程序文件
  for (int i = 0; i < 15; ++i) cjkName += "\xe8\xaf\xb4\xe6\x98\x8e\xe4\xb9\xa6";                // 说明书
  const std::string cjkPath = cjkFolder + "/" + cjkName + ".txt";
  std::string cyrillicFolder, cyrillicName;
  for (int i = 0; i < 70; ++i) cyrillicFolder += "\xd0\xb4";  // д
  for (int i = 0; i < 62; ++i) cyrillicName += "\xd1\x84";    // ф
  const std::string underPath = PathAtLength(257);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    const char* maker;
  };
  const std::vector<Case> images = {
      {"rock-ridge", {cjkPath, underPath}, kRockRidgeAndJoliet},
      {"joliet-long", {cyrillicFolder + "/" + cyrillicName + ".txt"}, kJolietLong},
  };
  for (const auto& image : images) {
    const std::string iso = PathsIso(image.name, image.paths, image.maker);
    for (size_t stateLength : {1u, 200u}) {
      SCOPED_TRACE(std::string(image.name) + ", state folder " + std::to_string(stateLength));
      TempDir work;
      const std::string place = work / std::string(stateLength, 's');
      std::filesystem::create_directories(place);
      UsbJobTarget target(place, kDiskSize);
      ASSERT_TRUE(target.ok());
      PEIsoWriterOptions options;
      options.fileSystem = kFileSystemFat32;
      ASSERT_EQ(target.Run(options, iso), 0);
      const std::unique_ptr<LoopDevice> mainPart = MainPartitionDevice(target);
      ASSERT_TRUE(mainPart);
      const LoopDevice& part = *mainPart;
      const std::string back = work / "back";
      ASSERT_TRUE(CopyVolumeBack(part.device(), back));
      for (const auto& path : image.paths) EXPECT_EQ(ReadFileBytes(back + "/" + path), path) << path;
      CommandResult diff = testsupport::Run("diff -r " + ShellQuote(dir_ / (std::string(image.name) + ".tree")) + " " +
                                            ShellQuote(back));
      EXPECT_EQ(diff.exitCode, 0) << diff.output;
    }
  }
}

TEST_F(PEIsoWriterTool, SystemImageCopyAndItsFailures) {
  Iso(TestIsoKind::BiosGrub);
  const std::string images = dir_ / "images";
  std::filesystem::create_directories(images);
  WriteFileBytes(images + "/backup.wim", std::string(3 << 20, 'w'));
  // Larger than a FAT32 file may be (sparse: nothing is read before the refusal).
  ASSERT_TRUE(MakeSparseFile(images + "/huge.wim", 0x100000000ull));
  // More than the new volume holds.
  ASSERT_TRUE(MakeSparseFile(images + "/big.wim", kDiskSize));
  std::u16string small, huge, big;
  ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(images + "/backup.wim", &small));
  ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(images + "/huge.wim", &huge));
  ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(images + "/big.wim", &big));
  struct Case {
    const char* what;
    std::u16string image;
    uint8_t fileSystem;
    int result;
    bool copied;
  };
  const std::vector<Case> cases = {
      {"copied into SystemImages", small, kFileSystemFat32, 0, true},
      {"over the FAT32 file limit", huge, kFileSystemFat32, static_cast<int>(0xC00300DF), false},
      {"no room on the volume", big, kFileSystemNtfs, static_cast<int>(0xC0030070), false},
      // Its FUSE driver reports no free space: the FAT tells it.
      {"no room on a FAT32 volume", big, kFileSystemFat32, static_cast<int>(0xC0030070), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir work;
    UsbJobTarget target(work.path(), kDiskSize);
    ASSERT_TRUE(target.ok());
    PEIsoWriterOptions options;
    options.fileSystem = c.fileSystem;
    EXPECT_EQ(target.Run(options, iso_, c.image), c.result);
    const std::string folder = target.MountFolder();
    ASSERT_FALSE(folder.empty());
    const std::string name = c.copied ? "backup.wim" : c.image == huge ? "huge.wim" : "big.wim";
    EXPECT_EQ(std::filesystem::exists(folder + "/SystemImages/" + name), c.copied);
    if (c.copied) {
      EXPECT_TRUE(ReadFileBytes(folder + "/SystemImages/" + name) == std::string(3 << 20, 'w'));
    }
  }
}

TEST_F(PEIsoWriterTool, LoaderHiddenOnlyOnTheJobsVolume) {
  Iso(TestIsoKind::Grub4Dos);
  TempDir work1;
  UsbJobTarget first(work1.path(), kDiskSize);
  ASSERT_TRUE(first.ok());
  PEIsoWriterOptions options;
  options.fileSystem = kFileSystemNtfs;
  ASSERT_EQ(first.Run(options, iso_), 0);
  WideString loader;
  loader.Format(u"%c:\\GRLDR", PEIsoWriterDriveLetter.load());
  const uint32_t attributes = platform::GetPathAttributes(loader.GetText());
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);

  // The next job fails before it has a volume of its own: the first job's volume, still at the
  // letter the first job left behind, keeps its loader as it is.
  ASSERT_TRUE(platform::SetPathAttributes(loader.GetText(), FILE_ATTRIBUTE_ARCHIVE));
  const uint32_t before = platform::GetPathAttributes(loader.GetText());
  ASSERT_EQ(before & FILE_ATTRIBUTE_HIDDEN, 0u);
  TempDir work2;
  UsbJobTarget second(work2.path(), kDiskSize);
  ASSERT_TRUE(second.ok());
  PEIsoWriterSteps steps;
  steps.formatPartition = [](Disk*, bool, uint64_t, uint32_t, uint32_t, const char16_t*, uint32_t, Progress*) {
    ErrorStatus = 0xE0031202;
    return false;
  };
  SetPEIsoWriterSteps(steps);
  EXPECT_EQ(static_cast<uint32_t>(second.Run(options, iso_)), 0xE0031202u);
  EXPECT_EQ(platform::GetPathAttributes(loader.GetText()), before);
}

TEST_F(PEIsoWriterTool, XpSequenceOnOneHandle) {
  Iso(TestIsoKind::BiosGrub);
  TempDir work;
  UsbJobTarget target(work.path(), kDiskSize);
  ASSERT_TRUE(target.ok());
  std::u16string iso;
  ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(iso_, &iso));
  PEIsoWriterContext context;
  context.options.disk = target.disk();
  context.options.label = u"ZZPE";
  context.isoPath = iso.c_str();
  ImageReport* report = nullptr;
  ASSERT_TRUE(CheckImageForDisk(&context, &report));
  ErrorStatus = 0;
  PEIsoWriterDriveLetter = 0;
  const int32_t result = MakeBootableDiskXP(&context, report);
  delete report;
  ASSERT_EQ(result, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectStickHoldsTree(target, tree_));
  DumpedTable table;
  ASSERT_TRUE(DumpTable(target.image(), &table));
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_TRUE(table.partitions[0].bootable);
  EXPECT_EQ(CheckFileSystem(target.image(), table.partitions[0], table.sectorSize, kFileSystemFat32), "");
}

// An XP setup image spells its folder and files in capitals, as XP CDs do; on NTFS (ntfs-3g compares
// names exactly) the setup patch still finds them and the job succeeds.
TEST_F(PEIsoWriterTool, XpImageInCapitalsOnNtfs) {
  const std::string tree = dir_ / "xp.tree";
  std::string loader(9000, '\x90');
  loader[0x2060] = '\x74';
  loader[0x2061] = '\x03';
  loader.replace(100, 21, std::string("\\MININT\\TXTSETUP.SIF") + '\0');
  WriteFileBytes(tree + "/WIN51", "");
  std::filesystem::create_directories(tree + "/I386");
  WriteFileBytes(tree + "/I386/NTDETECT.COM", "ntdetect");
  WriteFileBytes(tree + "/I386/SETUPLDR.BIN", loader);
  WriteFileBytes(tree + "/I386/TXTSETUP.SIF", "[SetupData]\r\nOsLoadOptions = \"/fastdetect\"\r\n");
  const std::string iso = dir_ / "xp.iso";
  ASSERT_EQ(testsupport::Run("genisoimage -quiet -input-charset utf-8 -J -V ZZ_XP -o " + ShellQuote(iso) + " " +
                             ShellQuote(tree))
                .exitCode,
            0);
  TempDir work;
  UsbJobTarget target(work.path(), kDiskSize);
  ASSERT_TRUE(target.ok());
  PEIsoWriterOptions options;
  options.fileSystem = kFileSystemNtfs;
  options.partitionStyle = kPartitionStyleMbr;
  options.targetType = kBootTargetBios;
  options.label = u"ZZXP";
  ASSERT_EQ(static_cast<uint32_t>(target.Run(options, iso)), 0u);
  const std::string folder = target.MountFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(ReadFileBytes(folder + "/ntdetect.com"), "ntdetect");
  EXPECT_EQ(ReadFileBytes(folder + "/txtsetup.sif"),
            "[SetupData]\r\nSetupSourceDevice = \"\\device\\harddisk0\\partition1\"\r\nOsLoadOptions = "
            "\"/fastdetect\"\r\n");
  const std::string bootmgr = ReadFileBytes(folder + "/BOOTMGR");
  ASSERT_EQ(bootmgr.size(), loader.size());
  EXPECT_EQ(std::string(&bootmgr[100]), "\\i386\\txtsetup.sif");
  EXPECT_EQ(ReadFileBytes(folder + "/I386/SETUPLDR.BIN"), loader);
  target.Unmount();
}

// A stick that holds less than it claims: the image behind the loop device lies on a small tmpfs,
// so whatever is written past its room is lost on the way to the device. The job must see that.
TEST_F(PEIsoWriterTool, UndersizedStickFailsTheJob) {
  // 40 MiB of data that cannot fit in 24 MiB, in an image that fits a 64 MiB stick.
  std::string iso;
  ASSERT_NO_FATAL_FAILURE(BootmgrIsoWithPayload(40 << 20, &iso));
  struct Case {
    const char* what;
    uint8_t fileSystem;
    const char* room;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {"FAT32 on 24 MiB", kFileSystemFat32, "24m", 0xC003001Du},
      {"NTFS on 24 MiB", kFileSystemNtfs, "24m", 0xC003001Du},
      // The same stick with the room it claims: the checks find nothing to complain about.
      {"NTFS on 80 MiB", kFileSystemNtfs, "80m", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir small;
    ASSERT_EQ(
        testsupport::Run("mount -t tmpfs -o size=" + std::string(c.room) + " zz-small " + ShellQuote(small.path()))
            .exitCode,
        0);
    {
      UsbJobTarget target(small.path(), 64ull << 20);
      ASSERT_TRUE(target.ok());
      PEIsoWriterOptions options;
      options.fileSystem = c.fileSystem;
      options.label = u"ZZPE";
      EXPECT_EQ(static_cast<uint32_t>(target.Run(options, iso)), c.result);
    }
    testsupport::Run("umount " + ShellQuote(small.path()));
  }
}

// An image that the stick's size lets through but whose files do not fit on the NTFS volume made on
// it (its own structures take several MiB): the job fails as the extraction's failure, the volume's
// structures left sound.
TEST_F(PEIsoWriterTool, FilesThatDoNotFitTheNtfsVolumeFailTheJob) {
  std::string iso;
  ASSERT_NO_FATAL_FAILURE(BootmgrIsoWithPayload(60 << 20, &iso));
  SetIsoWriteRetryPause(0);
  TempDir work;
  UsbJobTarget target(work.path(), 64ull << 20);
  ASSERT_TRUE(target.ok());
  PEIsoWriterOptions options;
  options.fileSystem = kFileSystemNtfs;
  options.label = u"ZZPE";
  EXPECT_EQ(static_cast<uint32_t>(target.Run(options, iso)), kStatusIsoExtractFailed);
  SetIsoWriteRetryPause(5000);
  target.Unmount();
  DumpedTable table;
  ASSERT_TRUE(DumpTable(target.image(), &table));
  ASSERT_FALSE(table.partitions.empty());
  EXPECT_EQ(CheckFileSystem(target.image(), table.partitions[0], table.sectorSize, kFileSystemNtfs), "");
}

// A PE ISO with localised, CJK and accented names, as real ones carry and as the tools they come from make
// them, onto FAT32 with the default CJK label: every name is on the volume as xorriso extracts it, mdir shows
// them, fsck.fat finds nothing. (Where the kernel has no vfat, the volume's FUSE driver refuses such names.)
TEST_F(PEIsoWriterTool, LocalisedNamesOnFat32) {
  const std::string tree = dir_ / "localised.tree";
  LocalisedTree(tree);
  // The same tree as xorriso makes it (Rock Ridge), and as genisoimage makes Windows-style images
  // (UDF beside Joliet, whose 16-bit names libudf gives otherwise than its 8-bit ones) and Joliet alone.
  struct Maker {
    const char* what;
    const char* command;
  };
  for (const Maker& m : {Maker{"Rock Ridge", "LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J -joliet-long"},
                         Maker{"UDF", "genisoimage -quiet -input-charset utf-8 -udf -J"},
                         Maker{"Joliet alone", "genisoimage -quiet -input-charset utf-8 -J"}}) {
    SCOPED_TRACE(m.what);
    const std::string iso = dir_ / "localised.iso";
    ASSERT_EQ(
        testsupport::Run(std::string(m.command) + " -V ZZ_PE -o " + ShellQuote(iso) + " " + ShellQuote(tree)).exitCode,
        0);
    const std::string extracted = dir_ / "xorriso";
    ASSERT_TRUE(ExtractWithXorriso(iso, extracted));
    ExpectLocalisedStick(iso, extracted);
  }
}

// The same localised names and a deep tree onto NTFS with the default CJK label: the volume, read back
// through ntfs-3g, equals xorriso's extraction of the image, and ntfsfix finds nothing.
TEST_F(PEIsoWriterTool, LocalisedNamesAndADeepTreeOnNtfs) {
  const std::string tree = dir_ / "localised.tree";
  LocalisedTree(tree);
  std::string deep = tree + "/deep";
  for (int level = 0; level < 24; ++level) deep += "/\xe5\xb1\x82 " + std::to_string(level);  // 层
  std::filesystem::create_directories(deep);
  WriteFileBytes(deep + "/\xe5\x8f\xb6.txt", "leaf");  // 叶
  const std::string iso = dir_ / "localised.iso";
  ASSERT_EQ(testsupport::Run("LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J -joliet-long -V ZZ_PE -o " +
                             ShellQuote(iso) + " " + ShellQuote(tree))
                .exitCode,
            0);
  TempDir work;
  UsbJobTarget target(work.path(), kDiskSize);
  ASSERT_TRUE(target.ok());
  PEIsoWriterOptions options;
  options.fileSystem = kFileSystemNtfs;
  options.partitionStyle = kPartitionStyleGpt;
  options.targetType = kBootTargetUefi;
  options.label = u"\u6f9c\u5cb3\u88c5\u673a";
  WriteAndCompare(iso, options, target);
  if (HasFatalFailure()) return;
  const std::unique_ptr<LoopDevice> mainPart = MainPartitionDevice(target);
  ASSERT_TRUE(mainPart);
  const LoopDevice& part = *mainPart;
  CommandResult fix = testsupport::Run("ntfsfix -n " + part.device());
  EXPECT_EQ(fix.exitCode, 0) << fix.output;
  platform::VolumeProbe probe;
  ASSERT_TRUE(platform::ProbeVolume(part.device(), &probe));
  EXPECT_EQ(probe.label, "\xe6\xbe\x9c\xe5\xb2\xb3\xe8\xa3\x85\xe6\x9c\xba");
}

// The stick in the slot is not the one that was listed: same device name and number, another size.
// Nothing of it is written.
TEST_F(PEIsoWriterTool, AStickSwappedUnderItsNameIsNotWritten) {
  Iso(TestIsoKind::EfiGrub);
  TempDir work;
  UsbJobTarget target(work.path(), kDiskSize);
  ASSERT_TRUE(target.ok());
  ASSERT_EQ(
      testsupport::Run("truncate -s 192M " + ShellQuote(target.image()) + " && losetup -c " + target.device()).exitCode,
      0);
  const std::string sum = "sha1sum < " + ShellQuote(target.image());
  const std::string before = testsupport::Run(sum).output;
  PEIsoWriterOptions options;
  options.label = u"ZZPE";
  EXPECT_EQ(static_cast<uint32_t>(target.Run(options, iso_)), 0xC003006Eu);
  EXPECT_EQ(testsupport::Run(sum).output, before);
}
