// The disk-image report of images made by xorriso, genisoimage, mkfs.fat with mtools, and qemu-img.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error_status.h"
#include "media/image_report.h"
#include "media/iso_config.h"
#include "media/iso_fixture.h"
#include "support/pe_fixture.h"

using isotest::MakeIso;
using isotest::MakeUdfIso;
using isotest::Pattern;
using isotest::PutFile;
using isotest::Sh;
using isotest::Wide;
using testsupport::ShellQuote;
using testsupport::TempDir;

namespace {

// Reads the version the host's normal.mod carries; substr(at + 3) skips "%s" and the one byte the
// pattern's dot matched after it. Gives an empty string when grep finds no marker.
std::string SystemGrubVersion() {
  auto r = testsupport::Run("grep -a -o 'GRUB  version %s.[^[:cntrl:]]*' /usr/lib/grub/i386-pc/normal.mod | head -1");
  const std::string line = r.output;
  const size_t at = line.find("%s");
  std::string v = at == std::string::npos ? "" : line.substr(at + 3);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// An efi.img FAT image holding EFI/BOOT/BOOTX64.EFI (or only a folder when withLoader is false).
void MakeEfiImg(const std::string& img, bool withLoader, const std::string& loaderBytes) {
  // mkfs.fat -C creates a new 2880 KiB image and needs its folder to exist already.
  std::filesystem::create_directories(std::filesystem::path(img).parent_path());
  Sh("mkfs.fat -C " + ShellQuote(img) + " 2880 >/dev/null");
  // MTOOLS_SKIP_CHECK turns off mtools' sanity check of the image's geometry.
  Sh("MTOOLS_SKIP_CHECK=1 mmd -i " + ShellQuote(img) + " ::/EFI ::/EFI/BOOT");
  if (withLoader) {
    // The loader is staged in a temporary file beside the image, copied in with mcopy, then
    // removed so it does not land in the ISO tree.
    const std::string tmp = img + ".loader";
    testsupport::WriteFileBytes(tmp, loaderBytes);
    Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + ShellQuote(img) + " " + ShellQuote(tmp) + " ::/EFI/BOOT/BOOTX64.EFI");
    std::remove(tmp.c_str());
  }
}

// Defaults describe an ISO in which nothing was found; each fixture changes only the fields its
// files should set.
struct Expect {
  bool isIso = true;
  bool hasBootmgr = false, hasBootmgrEfi = false, hasGrldr = false, hasGrub2 = false, usesMinint = false;
  uint16_t winPeBits = 0;
  uint8_t efiBits = 0;
  bool winPe = false, windows = false;
  bool config = false;
  std::string bootImage;
  std::string efiImgPath;
  std::string grubVersion;
  int64_t totalBlocks = -1;  // -1: not checked
};

// fill gets the source tree to populate and the temporary root, so it can build helper files such
// as efi.img.
struct Fixture {
  const char* name;
  std::function<void(const std::string& src, const std::string& dir)> fill;
  std::string options;  // xorriso options, or "udf" for genisoimage -udf
  Expect expect;
};

// Lets a fixture state its expectation as a lambda that edits a default-built Expect.
Expect E(std::function<void(Expect&)> f) {
  Expect e;
  f(e);
  return e;
}

// The OsLoadOptions line holds /MININT, which the fixtures below expect to set usesMinint when
// this file is the one that decides.
const char kSif[] = "[SetupData]\r\nOsLoadOptions = \"/MININT /fastdetect\"\r\n";

class ImageReportOfIso : public ::testing::TestWithParam<Fixture> {};

TEST_P(ImageReportOfIso, FieldsMatchTheImage) {
  const Fixture& f = GetParam();
  TempDir dir;
  const std::string src = dir / "src";
  std::filesystem::create_directories(src);
  f.fill(src, dir.path());
  const std::string iso = dir / "image.iso";
  if (f.options == "udf")
    MakeUdfIso(src, iso);
  else
    MakeIso(src, iso, f.options);

  // The scan needs no working files: it runs in a current folder that no longer exists, where no
  // file can be made, and must still find everything.
  const std::filesystem::path previousDir = std::filesystem::current_path();
  // The report is built inside a folder that is then deleted, so any attempt to create a working
  // file in the current folder fails.
  const std::string goneDir = dir / "cwd";
  std::filesystem::create_directories(goneDir);
  std::filesystem::current_path(goneDir);
  // POSIX lets an empty directory be removed while it is the current one; the process keeps a
  // current folder that no longer exists.
  std::filesystem::remove(goneDir);
  ErrorStatus = 0x0003ABCD;  // a running job's status must survive the scan
  ImageReport r(Wide(iso).c_str());
  // Restored before any expectation runs, so a failed check cannot leave later tests in the
  // deleted folder.
  std::filesystem::current_path(previousDir);
  EXPECT_EQ(ErrorStatus.load(), 0x0003ABCDu);
  ErrorStatus = 0;
  const Expect& e = f.expect;
  EXPECT_EQ(r.isIso, e.isIso);
  EXPECT_EQ(r.hasBootmgr, e.hasBootmgr);
  EXPECT_EQ(r.hasBootmgrEfi, e.hasBootmgrEfi);
  EXPECT_EQ(r.hasGrldr, e.hasGrldr);
  EXPECT_EQ(r.hasGrub2, e.hasGrub2);
  EXPECT_EQ(r.usesMinint, e.usesMinint);
  EXPECT_EQ(r.winPeBits, e.winPeBits);
  EXPECT_EQ(r.efiBits, e.efiBits);
  EXPECT_EQ(r.IsWinPE(), e.winPe);
  EXPECT_EQ(r.HasWindows(), e.windows);
  EXPECT_EQ(r.HasBootmgr(), e.hasBootmgr || e.hasBootmgrEfi);
  EXPECT_EQ(r.config != nullptr, e.config);
  if (r.config) {
    EXPECT_EQ(r.config->BootImage, e.bootImage);
  }
  EXPECT_EQ(std::string(r.efiImgPath), e.efiImgPath);
  EXPECT_EQ(std::string(r.grubVersion), e.grubVersion);
  if (e.totalBlocks >= 0) {
    EXPECT_EQ(r.totalBlocks, static_cast<uint64_t>(e.totalBlocks));
  }
  // The projected size is expected to be the block count times 2048, the ISO block size, in every
  // fixture.
  EXPECT_EQ(r.projectedBytes, r.totalBlocks * 2048);
  // imageSize is the size of the image file itself, not of the files in it.
  EXPECT_EQ(r.imageSize, std::filesystem::file_size(iso));
  // No fixture holds a file of 4 GiB or more.
  EXPECT_FALSE(r.hasLargeFile);
  EXPECT_EQ(r.scanStatus, 0u);
}

// The fixtures run in order with xorriso options unless options is "udf", which builds the image
// with genisoimage -udf.
const Fixture kFixtures[] = {
    {"Bootmgr",
     [](const std::string& s, const std::string&) {
       PutFile(s, "bootmgr", "x");
       PutFile(s, "bootmgr.efi", "x");
       PutFile(s, "grldr", "x");
       PutFile(s, "efi/boot/bootx64.efi", "x");
       // The upper-case EFI/BOOT is a separate folder in the source tree, so the ISO holds both
       // spellings and loaders must be found whatever their folder's case.
       PutFile(s, "EFI/BOOT/BOOTIA32.EFI", "x");
       PutFile(s, "efi/boot/bootaa64.efi", "x");
     },
     "", E([](Expect& e) {
       // bootmgr alone is expected to make HasWindows true even though winPeBits stays 0.
       e.hasBootmgr = e.hasBootmgrEfi = e.hasGrldr = e.windows = true;
       e.efiBits = 0x01 | 0x02 | 0x08 | 0x20;
     })},
    {"BootmgrUpperCase", [](const std::string& s, const std::string&) { PutFile(s, "BOOTMGR", "x"); }, "",
     E([](Expect& e) { e.hasBootmgr = e.windows = true; })},
    {"BootmgrNotInRoot", [](const std::string& s, const std::string&) { PutFile(s, "sub/bootmgr", "x"); }, "",
     E([](Expect&) {})},
    {"XpSetupI386",
     [](const std::string& s, const std::string&) {
       PutFile(s, "I386/NTDETECT.COM", "x");
       PutFile(s, "I386/SETUPLDR.BIN", "x");
       // The three /I386 setup files give winPeBits 0x7, and kSif's /MININT sets usesMinint.
       PutFile(s, "I386/TXTSETUP.SIF", kSif);
     },
     "", E([](Expect& e) {
       e.winPeBits = 0x7;
       e.winPe = e.windows = e.usesMinint = true;
     })},
    {"XpSetupAmd64Sif",
     [](const std::string& s, const std::string&) {
       PutFile(s, "i386/ntdetect.com", "x");
       PutFile(s, "i386/setupldr.bin", "x");
       PutFile(s, "amd64/txtsetup.sif", kSif);
       // This /i386 txtsetup.sif has no /minint, so usesMinint stays false even though the amd64
       // copy has it.
       PutFile(s, "i386/txtsetup.sif", "[SetupData]\r\nOsLoadOptions = /fastdetect\r\n");
     },
     "", E([](Expect& e) {
       // All three in /i386 as well: the /i386 file decides, and it has no /minint.
       e.winPeBits = 0x7 | 0x20;
       e.winPe = e.windows = true;
     })},
    {"XpSetupAmd64Only",
     [](const std::string& s, const std::string&) {
       PutFile(s, "i386/ntdetect.com", "x");
       PutFile(s, "i386/setupldr.bin", "x");
       PutFile(s, "amd64/txtsetup.sif", kSif);
     },
     "", E([](Expect& e) {
       // 0x23 is 0x3 for the two /i386 files plus 0x20 for amd64/txtsetup.sif; with no /i386 copy,
       // the amd64 file's /MININT is the one that decides.
       e.winPeBits = 0x23;
       e.winPe = e.windows = e.usesMinint = true;
     })},
    {"MinintFolder",
     [](const std::string& s, const std::string&) {
       PutFile(s, "minint/ntdetect.com", "x");
       PutFile(s, "minint/setupldr.bin", "x");
       PutFile(s, "minint/txtsetup.sif", "[SetupData]\nOsLoadOptions=/noguiboot\n");
     },
     "", E([](Expect& e) {
       // The three /minint files set bits 0x1C0; /noguiboot carries no /minint, so usesMinint
       // stays false.
       e.winPeBits = 0x1C0;
       e.winPe = e.windows = true;
     })},
    {"EfiImgWithLoader",
     [](const std::string& s, const std::string&) {
       // Here boot/efi.img is named as the El Torito EFI image by -e; the tree's efi/boot holds no
       // loader, so only 0x80, the in-efi.img bit, is expected.
       MakeEfiImg(s + "/boot/efi.img", true, "loader");
       PutFile(s, "efi/boot/readme.txt", "no loader here");
     },
     "-e boot/efi.img -no-emul-boot", E([](Expect& e) {
       e.efiBits = 0x80;
       e.efiImgPath = "/boot/efi.img";
     })},
    {"EfiImgWithoutLoader", [](const std::string& s, const std::string&) { MakeEfiImg(s + "/efiboot.img", false, ""); },
     "", E([](Expect& e) { e.efiImgPath = "/efiboot.img"; })},
    {"EfiImgBesideOwnLoader",
     [](const std::string& s, const std::string&) {
       MakeEfiImg(s + "/efi.img", true, "loader");
       PutFile(s, "EFI/BOOT/BOOTX64.EFI", "x");
     },
     "", E([](Expect& e) {
       // The tree's own x64 loader gives 0x08, and efi.img's loader adds no 0x80 beside it.
       e.efiBits = 0x08;
       e.efiImgPath = "/efi.img";
     })},
    {"Grub2",
     [](const std::string& s, const std::string&) {
       std::filesystem::create_directories(s + "/boot/grub/i386-pc");
       // Copies the host's real GRUB module, so this fixture needs the i386-pc GRUB modules
       // installed; the version is compared with what SystemGrubVersion reads from the same file.
       std::filesystem::copy_file("/usr/lib/grub/i386-pc/normal.mod", s + "/boot/grub/i386-pc/normal.mod");
     },
     "", E([](Expect& e) {
       e.hasGrub2 = true;
       e.grubVersion = SystemGrubVersion();
     })},
    {"Grub2WithoutVersion",
     [](const std::string& s, const std::string&) { PutFile(s, "boot/grub/i386-pc/normal.mod", "no version"); }, "",
     E([](Expect&) {})},
    {"ConfigXml",
     [](const std::string& s, const std::string&) {
       // The report is expected to parse this file into r.config and take BootImage from it; the
       // Dependency part has no expected effect.
       PutFile(s, ".config/config.xml",
               "<Config><BootImage>/sources/boot.wim</BootImage><Dependency><Include>/bootmgr</Include>"
               "</Dependency></Config>");
     },
     "", E([](Expect& e) {
       e.config = true;
       e.bootImage = "/sources/boot.wim";
     })},
    {"ConfigXmlWithoutBootImage",
     [](const std::string& s, const std::string&) {
       // Without a BootImage element no config is expected, leaving r.config null.
       PutFile(s, ".config/config.xml", "<Config><Dependency><Include>/a</Include></Dependency></Config>");
     },
     "", E([](Expect&) {})},
    {"BlockCounts",
     [](const std::string& s, const std::string&) {
       // Blocks are 2048 bytes, rounded up per file: 1 byte gives 1, the empty file 0, 4096 bytes
       // 2 and 4097 bytes 3, totalling 6; folders add nothing to the sum.
       PutFile(s, "one", "1");
       PutFile(s, "empty", "");
       PutFile(s, "d/b4096", Pattern(4096, 1));
       PutFile(s, "d/b4097", Pattern(4097, 2));
     },
     "", E([](Expect& e) { e.totalBlocks = 1 + 0 + 2 + 3; })},
    {"Udf",
     [](const std::string& s, const std::string&) {
       PutFile(s, "bootmgr", "x");
       PutFile(s, "efi/boot/bootx64.efi", "x");
       PutFile(s, ".config/config.xml", "<Config><BootImage>/x.wim</BootImage></Config>");
       // Built with genisoimage -udf so that the same rules are met through UDF names.
       PutFile(s, "blocks/b4097", Pattern(4097, 2));
     },
     "udf", E([](Expect& e) {
       e.hasBootmgr = e.windows = true;
       e.efiBits = 0x08;
       e.config = true;
       e.bootImage = "/x.wim";
       // config.xml is counted as well.
       e.totalBlocks = 1 + 1 + 3 + 1;
     })},
};

// Each fixture's name becomes the test's suffix, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, ImageReportOfIso, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// The loaders the drive gets count only as whole PE images of their name's machine: found in any
// letter case, through Rock Ridge, Joliet, plain ISO 9660 and UDF names, and inside efi.img along the
// file's cluster chain, within the file's length.
TEST(ImageReportOfIso, UefiLoadersArePeImagesOfTheirMachine) {
  using testsupport::MinimalPe;
  // The bit each loader name sets; 0x80 marks a loader found inside efi.img rather than in the
  // tree.
  constexpr uint8_t kIa32 = 1u << 1, kX64 = 1u << 3, kAa64 = 1u << 5, kEbc = 1u << 6, kInEfiImg = 0x80;
  // A PE image of the machine cut to its first `size` bytes, and one whose section runs `past` bytes
  // beyond the file's end (its data cut off, the file as long as before).
  auto cut = [](uint16_t machine, size_t size) { return MinimalPe(machine).substr(0, size); };
  auto sectionPastEnd = [](uint16_t machine, uint32_t past) {
    std::string pe = MinimalPe(machine);
    // In the PE format, 0x40 is where MinimalPe's headers start, 24 covers the signature and file
    // header, 0xF0 is a PE32+ optional header, and SizeOfRawData sits 16 bytes into the section
    // header, so this is an offset, not a size.
    const size_t rawSize = 0x40 + 24 + 0xF0 + 16;  // the one section's SizeOfRawData
    // Written little-endian byte by byte; with past 1 the section claims 0x81 bytes.
    const uint32_t grown = 0x80 + past;
    for (int i = 0; i < 4; ++i) pe[rawSize + i] = static_cast<char>((grown >> (8 * i)) & 0xFF);
    return pe;
  };
  // The four makers give Rock Ridge with Joliet, Joliet only, plain ISO 9660 names, and UDF, so
  // each naming road is exercised.
  const std::string rockRidge = "LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J";
  const std::string joliet = "genisoimage -quiet -input-charset utf-8 -J";
  const std::string plain = "genisoimage -quiet -input-charset utf-8";
  const std::string udf = "genisoimage -quiet -input-charset utf-8 -udf -J";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string maker;
    std::vector<std::pair<std::string, std::string>> efiImg;  // loaders in /efi.img's \EFI\BOOT
    uint8_t efiBits;
    uint8_t uefiLoaderBits;
    std::string cutLoader = {};  // the loader the report finds cut
  };
  // efiBits records which loader names exist; uefiLoaderBits records only those that are whole PE
  // images of their name's machine.
  const std::vector<Case> cases = {
      {"x64 and IA32 in mixed case",
       {{"Efi/Boot/BootX64.efi", MinimalPe(0x8664)}, {"Efi/Boot/bootIA32.EFI", MinimalPe(0x014C)}},
       rockRidge,
       {},
       kIa32 | kX64,
       kIa32 | kX64},
      {"a zero-byte BOOTX64.EFI", {{"EFI/BOOT/BOOTX64.EFI", ""}}, rockRidge, {}, kX64, 0},
      {"an IA32 image named BOOTX64.EFI", {{"EFI/BOOT/BOOTX64.EFI", MinimalPe(0x014C)}}, rockRidge, {}, kX64, 0},
      {"MZ without a PE header", {{"EFI/BOOT/BOOTX64.EFI", "MZ" + std::string(200, 'x')}}, rockRidge, {}, kX64, 0},
      {"an x64 loader and an IA32 image named bootaa64.efi",
       {{"efi/boot/bootx64.efi", MinimalPe(0x8664)}, {"efi/boot/bootaa64.efi", MinimalPe(0x014C)}},
       rockRidge,
       {},
       kX64 | kAa64,
       kX64},
      {"ARM64 through Joliet names", {{"efi/boot/bootaa64.efi", MinimalPe(0xAA64)}}, joliet, {}, kAa64, kAa64},
      {"x64 through plain ISO 9660 names", {{"EFI/BOOT/BOOTX64.EFI", MinimalPe(0x8664)}}, plain, {}, kX64, kX64},
      {"EBC through UDF", {{"efi/boot/bootebc.efi", MinimalPe(0x0EBC)}}, udf, {}, kEbc, kEbc},
      {"a zero-byte loader through UDF", {{"efi/boot/bootx64.efi", ""}}, udf, {}, kX64, 0},
      {"only IA32 in efi.img",
       {{"readme.txt", "r"}},
       rockRidge,
       {{"BOOTIA32.EFI", MinimalPe(0x014C)}},
       kInEfiImg,
       kIa32},
      {"x64 in efi.img, its header in the second cluster",
       {{"readme.txt", "r"}},
       rockRidge,
       {{"BOOTX64.EFI", MinimalPe(0x8664, 0x300)}},
       kInEfiImg,
       kX64},
      {"an ARM64 image named BOOTX64.EFI in efi.img",
       {{"readme.txt", "r"}},
       rockRidge,
       {{"BOOTX64.EFI", MinimalPe(0xAA64)}},
       kInEfiImg,
       0},
      // Only a whole image loads: its headers, section table and every section's data in the file.
      {"x64 cut after its headers",
       {{"EFI/BOOT/BOOTX64.EFI", cut(0x8664, 0x180)}},
       rockRidge,
       {},
       kX64,
       0,
       "/EFI/BOOT/BOOTX64.EFI"},
      {"x64 cut in its section table",
       {{"efi/boot/bootx64.efi", cut(0x8664, 0x150)}},
       rockRidge,
       {},
       kX64,
       0,
       "/efi/boot/bootx64.efi"},
      {"x64 cut in its file header",
       {{"efi/boot/bootx64.efi", cut(0x8664, 0x50)}},
       rockRidge,
       {},
       kX64,
       0,
       "/efi/boot/bootx64.efi"},
      {"x64 whose section's data runs one byte past the end",
       {{"EFI/BOOT/BOOTX64.EFI", sectionPastEnd(0x8664, 1)}},
       udf,
       {},
       kX64,
       0,
       "/EFI/BOOT/BOOTX64.EFI"},
      {"a whole IA32 loader beside a cut x64",
       {{"EFI/BOOT/BOOTX64.EFI", cut(0x8664, 0x180)}, {"EFI/BOOT/BOOTIA32.EFI", MinimalPe(0x014C)}},
       rockRidge,
       {},
       kIa32 | kX64,
       kIa32,
       "/EFI/BOOT/BOOTX64.EFI"},
      {"an ARM64 image cut, named BOOTX64.EFI", {{"EFI/BOOT/BOOTX64.EFI", cut(0xAA64, 0x180)}}, rockRidge, {}, kX64, 0},
      {"x64 in efi.img, cut after its headers",
       {{"readme.txt", "r"}},
       rockRidge,
       {{"BOOTX64.EFI", cut(0x8664, 0x180)}},
       kInEfiImg,
       0,
       "/efi.img/EFI/BOOT/BOOTX64.EFI"},
      {"x64 in efi.img whose section runs past its FAT length",
       {{"readme.txt", "r"}},
       rockRidge,
       {{"BOOTX64.EFI", sectionPastEnd(0x8664, 0x200)}},
       kInEfiImg,
       0,
       "/efi.img/EFI/BOOT/BOOTX64.EFI"},
      // The drive gets the tree's loaders; efi.img's stay inside it.
      {"the tree's x64 beside efi.img's IA32",
       {{"EFI/BOOT/BOOTX64.EFI", MinimalPe(0x8664)}},
       rockRidge,
       {{"BOOTIA32.EFI", MinimalPe(0x014C)}},
       kX64,
       kX64},
  };
  // Each case builds its own tree, optional efi.img and ISO in a fresh temporary folder.
  for (const auto& c : cases) {
    // Labels any failure below with the case's description.
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string src = dir / "src";
    for (const auto& [path, bytes] : c.files) PutFile(src, path, bytes);
    if (!c.efiImg.empty()) {
      // efi.img lies inside the source tree, so it appears at /efi.img in the ISO.
      const std::string img = src + "/efi.img";
      // One sector a cluster, so a loader's head spans clusters.
      Sh("mkfs.fat -s 1 -C " + ShellQuote(img) + " 2880 >/dev/null && MTOOLS_SKIP_CHECK=1 mmd -i " + ShellQuote(img) +
         " ::/EFI ::/EFI/BOOT");
      for (const auto& [name, bytes] : c.efiImg) {
        // Loader bytes are staged outside src so that only the copy inside efi.img reaches the
        // ISO.
        const std::string file = dir / name;
        testsupport::WriteFileBytes(file, bytes);
        Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + ShellQuote(img) + " " + ShellQuote(file) + " ::/EFI/BOOT/" + name);
      }
    }
    const std::string iso = dir / "image.iso";
    // Every maker takes -o and the source folder, so the command is completed the same way for all
    // four.
    Sh(c.maker + " -o " + ShellQuote(iso) + " " + ShellQuote(src));
    ImageReport r(Wide(iso).c_str());
    // An ASSERT inside the loop ends the whole test, so the cases after a failing one do not run.
    ASSERT_TRUE(r.isIso);
    EXPECT_EQ(r.efiBits, c.efiBits);
    EXPECT_EQ(r.uefiLoaderBits, c.uefiLoaderBits);
    // Only a loader whose name matches its machine is reported as cut: the cut ARM64 image named
    // BOOTX64.EFI, the empty file and the MZ stub all leave this empty.
    EXPECT_EQ(r.cutUefiLoader, c.cutLoader);
  }
}

TEST(ImageReportOfRawImage, BootMarkAndVhdFooters) {
  TempDir dir;
  std::string mbr(1024 * 1024, '\0');
  // The 0x55 0xAA boot mark at bytes 510 and 511 of the first sector.
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  const std::string raw = dir / "disk.img";
  testsupport::WriteFileBytes(raw, mbr);
  const std::string fixed = dir / "fixed.vhd";
  const std::string dynamic = dir / "dynamic.vhd";
  // A fixed VHD is the raw data followed by a footer, so its first sector keeps the boot mark.
  Sh("qemu-img convert -f raw -O vpc -o subformat=fixed " + ShellQuote(raw) + " " + ShellQuote(fixed));
  Sh("qemu-img create -q -f vpc -o subformat=dynamic " + ShellQuote(dynamic) + " 8M");
  // A dynamic VHD begins with a copy of its footer; give that sector a boot mark as well.
  std::string dyn = testsupport::ReadFileBytes(dynamic);
  // Even with a boot mark, the dynamic VHD is expected to be reported as not bootable.
  dyn[510] = '\x55';
  dyn[511] = '\xAA';
  testsupport::WriteFileBytes(dynamic, dyn);
  const std::string small = dir / "small.img";
  // A file of exactly one sector that still carries the mark is enough to count as bootable.
  testsupport::WriteFileBytes(small, mbr.substr(0, 512));
  std::string noMark = mbr;
  noMark[511] = 0;
  const std::string plain = dir / "plain.img";
  testsupport::WriteFileBytes(plain, noMark);

  struct Case {
    std::string path;
    bool bootable;
    uint64_t size;
  } cases[] = {
      {raw, true, mbr.size()},       {fixed, true, std::filesystem::file_size(fixed)},
      {dynamic, false, dyn.size()},  {small, true, 512},
      {plain, false, noMark.size()}, {dir / "missing.img", false, 0},
  };
  for (const auto& c : cases) {
    ErrorStatus = 0;
    ImageReport r(Wide(c.path).c_str());
    EXPECT_EQ(r.bootable, c.bootable) << c.path;
    EXPECT_EQ(r.imageSize, c.size) << c.path;
    EXPECT_FALSE(r.isIso) << c.path;
    // None of these is an ISO, so every case expects the same scan failure status while
    // ErrorStatus stays 0.
    EXPECT_EQ(r.scanStatus, kStatusIsoScanFailed) << c.path;
    EXPECT_EQ(ErrorStatus.load(), 0u) << "the scan keeps its status to itself";
  }
}

TEST(ImageReportFileRules, LargeFilesAndBlocks) {
  // In scan mode CheckFileEntry only counts; it is expected to return false because a scan writes
  // no file.
  ImageReport r(u"");
  r.scanMode = true;
  struct Case {
    uint64_t size;
    bool large;
    uint64_t blocks;
  } cases[] = {{0, false, 0},
               {1, false, 1},
               {2048, false, 1},
               {4096, false, 2},
               {4097, false, 3},
               {0xFFFFFFFFull, false, 2097152},
               {0x100000000ull, true, 2097152}};
  for (const auto& c : cases) {
    r.hasLargeFile = false;
    r.totalBlocks = 0;
    EXPECT_FALSE(r.CheckFileEntry("/d", c.size, "f", "/d/f"));
    EXPECT_EQ(r.hasLargeFile, c.large) << c.size;
    EXPECT_EQ(r.totalBlocks, c.blocks) << c.size;
  }
  r.scanMode = false;
  // In extraction mode the entry is accepted for writing and is not recorded, so hasBootmgr stays
  // false.
  EXPECT_TRUE(r.CheckFileEntry("", 1, "bootmgr", "/bootmgr")) << "an extraction writes every file";
  EXPECT_FALSE(r.hasBootmgr);
}

}  // namespace

namespace {

TEST(ImageReportOfCompressedImage, FirstSectorAfterDecompression) {
  TempDir dir;
  std::string disk(256 * 1024, '\0');
  // Bytes after the first sector get a varying pattern, so the compressed stream is more than a
  // run of zeros.
  for (size_t i = 512; i < disk.size(); ++i) disk[i] = static_cast<char>(i * 7);
  disk[510] = '\x55';
  disk[511] = '\xAA';
  std::string noMark = disk;
  // Clearing byte 510 removes the boot mark for the not-bootable cases.
  noMark[510] = 0;
  testsupport::WriteFileBytes(dir / "disk.img", disk);
  testsupport::WriteFileBytes(dir / "plain.img", noMark);
  struct Case {
    const char* name;
    std::string make;  // shell command run in the folder, leaving `name`
    bool bootable;
  } cases[] = {
      {"disk.img.gz", "gzip -c disk.img > disk.img.gz", true},
      {"plain.img.gz", "gzip -c plain.img > plain.img.gz", false},
      {"disk.img.Z", "compress -c disk.img > disk.img.Z", true},
      {"disk.zip", "zip -q disk.zip disk.img", true},
      {"disk.img.bz2", "bzip2 -c disk.img > disk.img.bz2", true},
      {"disk.img.xz", "xz -c disk.img > disk.img.xz", true},
      {"plain.img.xz", "xz -c plain.img > plain.img.xz", false},
      {"disk.img.lzma", "xz --format=lzma -c disk.img > disk.img.lzma", true},
      {"broken.xz", "head -c 60 disk.img.xz > broken.xz", false},
      // The suffix is compared with its case: .GZ is read as it stands, and its first sector is gzip's.
      {"disk.img.GZ", "gzip -c disk.img > disk.img.GZ", false},
      {"short.gz", "head -c 300 disk.img | gzip -c > short.gz", false},
      {"broken.gz", "head -c 40 disk.img.gz > broken.gz", false},
  };
  for (const auto& c : cases) {
    // Cases run in order and some read an earlier case's output: broken.xz needs disk.img.xz and
    // broken.gz needs disk.img.gz.
    Sh("cd " + ShellQuote(dir.path()) + " && " + c.make);
    // The preset shows that probing a compressed image, including a broken one, leaves the global
    // status alone.
    ErrorStatus = 0x0003BEEF;
    ImageReport r(Wide(dir / c.name).c_str());
    EXPECT_EQ(r.bootable, c.bootable) << c.name;
    // imageSize is the compressed file's size, not the size after decompression.
    EXPECT_EQ(r.imageSize, std::filesystem::file_size(dir / c.name)) << c.name;
    EXPECT_EQ(ErrorStatus.load(), 0x0003BEEFu) << "the probe leaves the running job's status alone: " << c.name;
  }
  ErrorStatus = 0;
}

}  // namespace
