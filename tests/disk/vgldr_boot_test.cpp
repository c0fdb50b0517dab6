// VGLDR.mbr and VGLDR on SeaBIOS: a disk whose first partition (FAT32) holds the two loader files
// with the installers' menu appended to VGLDR and two PE ISOs in "KEXOPE". The disk's MBR code
// plays the boot manager and runs VGLDR.mbr as a boot-sector entry; the machine must reach the
// marker of the ISO that the appended menu names.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/qemu_machine.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

const std::string kBootCode = ZZ_BOOTCODE_DIR;
const std::string kTestCode = std::string(ZZ_SOURCE_DIR) + "/tests/disk/bootcode";

// The menu text the PE installers append (4 GiB of memory: with --mem).
std::string Menu(const std::string& iso) {
  return "find --set-root --ignore-floppies " + iso + "\nmap --mem " + iso +
         " (hd32)\nmap --hook\nchainloader (hd32)\nboot\n";
}

bool MakeIso(const TempDir& dir, const std::string& mark, const std::string& out) {
  const std::string root = dir / ("iso_" + mark);
  std::filesystem::create_directories(root);
  if (testsupport::Run("nasm -f bin -I " + ShellQuote(kTestCode + "/") + " -DMARK='\"" + mark + "\"' -o " +
                       ShellQuote(root + "/boot.bin") + " " + ShellQuote(kTestCode + "/iso_marker.asm"))
          .exitCode != 0)
    return false;
  return testsupport::Run("LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -o " + ShellQuote(out) +
                          " -b boot.bin -no-emul-boot -boot-load-size 4 " + ShellQuote(root))
             .exitCode == 0;
}

class VgldrBoot : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(VgldrBoot, BootsTheIsoTheAppendedMenuNames) {
  for (const char* tool : {"nasm", "xorriso", "sfdisk", "mkfs.fat", "mcopy"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  if (!HaveQemu()) GTEST_SKIP() << "qemu missing";
  TempDir dir;
  const std::string disk = dir / "disk.img";
  const uint64_t partStart = 2048;
  ASSERT_EQ(testsupport::Run("truncate -s 128M " + ShellQuote(disk) +
                             " && printf 'label: dos\\n,64M,c,*\\n,,7\\n' | sfdisk -q " + ShellQuote(disk))
                .exitCode,
            0);
  ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 --offset " + std::to_string(partStart) + " " + ShellQuote(disk) + " 65536")
                .exitCode,
            0);
  ASSERT_TRUE(MakeIso(dir, "QaPE", dir / "QaPE.iso"));
  ASSERT_TRUE(MakeIso(dir, "QaPELite", dir / "QaPELite.iso"));
  const std::string loader = dir / "VGLDR";
  std::filesystem::copy_file(kBootCode + "/VGLDR", loader);
  {
    std::string bytes = ReadFileBytes(loader) + Menu(GetParam().first);
    WriteFileBytes(loader, bytes);
  }
  const std::string at = ShellQuote(disk + "@@" + std::to_string(partStart * 512));
  ASSERT_EQ(
      testsupport::Run("mcopy -i " + at + " " + ShellQuote(kBootCode + "/VGLDR.mbr") + " ::/VGLDR.mbr && mcopy -i " +
                       at + " " + ShellQuote(loader) + " ::/VGLDR && mmd -i " + at + " ::/KEXOPE && mcopy -i " + at +
                       " " + ShellQuote(dir / "QaPE.iso") + " ::/KEXOPE/QaPE.iso && mcopy -i " + at + " " +
                       ShellQuote(dir / "QaPELite.iso") + " ::/KEXOPE/QaPELite.iso")
          .exitCode,
      0);

  // Where VGLDR.mbr lies: its first sector, found on the disk (a fresh volume keeps it in one piece).
  const std::string image = ReadFileBytes(disk);
  const std::string mbrFile = ReadFileBytes(kBootCode + "/VGLDR.mbr");
  size_t found = std::string::npos;
  for (size_t at512 = partStart * 512; at512 + 512 <= image.size(); at512 += 512) {
    if (image.compare(at512, 512, mbrFile, 0, 512) == 0) {
      found = at512;
      break;
    }
  }
  ASSERT_NE(found, std::string::npos);
  ASSERT_EQ(image.compare(found, mbrFile.size(), mbrFile), 0);
  const std::string chain = dir / "chain.bin";
  ASSERT_EQ(testsupport::Run("nasm -f bin -DCOUNT=" + std::to_string(mbrFile.size() / 512) +
                             " -DLBA=" + std::to_string(found / 512) + " -o " + ShellQuote(chain) + " " +
                             ShellQuote(kTestCode + "/bootsector_chain.asm") + " && dd if=" + ShellQuote(chain) +
                             " of=" + ShellQuote(disk) + " bs=1 count=440 conv=notrunc status=none")
                .exitCode,
            0);

  QemuMachine machine({{disk, false}}, dir.path());
  ASSERT_TRUE(machine.ok());
  EXPECT_TRUE(machine.WaitForSerial("ZZISO " + GetParam().second + " RUNS", kTcgBootBoundMs)) << machine.Serial();
}

INSTANTIATE_TEST_SUITE_P(Menus, VgldrBoot,
                         ::testing::Values(std::make_pair(std::string("/KEXOPE/QaPE.iso"), std::string("QaPE")),
                                           std::make_pair(std::string("/KEXOPE/QaPELite.iso"),
                                                          std::string("QaPELite"))),
                         [](const auto& info) { return info.param.second; });

}  // namespace
