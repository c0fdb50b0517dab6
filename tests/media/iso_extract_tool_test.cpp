// ISO extraction against xorriso's own extraction of the same image (diff -r), whole and filtered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/error_status.h"
#include "media/image_report.h"
#include "media/iso_config.h"
#include "media/iso_fixture.h"
#include "platform/volume_namespace.h"
#include "support/hostile_names.h"
#include "support/log_capture.h"
#include "support/volume_sandbox.h"

using isotest::DiffTrees;
using isotest::MakeIso;
using isotest::MakeUdfIso;
using isotest::Pattern;
using isotest::PutFile;
using isotest::RecordingSink;
using isotest::Sh;
using isotest::Wide;
using isotest::XorrisoExtract;
using testsupport::ReadFileBytes;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::VolumeSandbox;

namespace fs = std::filesystem;

namespace {

const char kConfig[] =
    "<Config><BootImage>/sources/boot.wim</BootImage>"
    "<Dependency><Include>/bootmgr</Include><Include>/boot/*</Include><Exclude>/boot/fonts/*</Exclude></Dependency>"
    "<Addition><Include>/tools/*</Include></Addition></Config>";

// A tree of mixed shapes: nested and empty folders, empty and multi-run files, long and non-ASCII names.
void FillMixedTree(const std::string& src, bool udf) {
  PutFile(src, "bootmgr", Pattern(3000, 1));
  PutFile(src, "boot/bcd", Pattern(20000, 2));
  PutFile(src, "boot/fonts/a.ttf", Pattern(5000, 3));
  PutFile(src, "boot/fonts/b.ttf", "");
  PutFile(src, "sources/boot.wim", Pattern(1300000, 4));
  PutFile(src, "sources/install.swm", Pattern(2048 * 300, 5));
  PutFile(src, "tools/x.exe", Pattern(777, 6));
  PutFile(src, "deep/a/b/c/d/e/f.txt", "deep");
  PutFile(src, "Übergröße/naïve résumé.txt", "unicode");
  // genisoimage cuts UDF names to 64 characters; Rock Ridge keeps them whole.
  PutFile(src, std::string(udf ? 58 : 100, 'L') + ".long", "long name");
  PutFile(src, ".config/config.xml", kConfig);
  fs::create_directories(src + "/empty/folder");
}

struct Road {
  const char* name;
  bool udf;
};

class IsoExtraction : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    ErrorStatus = 0;
    SetIsoWriteRetryPause(0);
    src = dir / "src";
    iso = dir / "image.iso";
    out = dir / "out";
    ref = dir / "ref";
    fs::create_directories(out);
    FillMixedTree(src, GetParam().udf);
    if (GetParam().udf)
      MakeUdfIso(src, iso);
    else
      MakeIso(src, iso);
    XorrisoExtract(iso, ref);
  }
  void TearDown() override { ErrorStatus = 0; }
  TempDir dir;
  std::string src, iso, out, ref;
};

TEST_P(IsoExtraction, WholeImageEqualsXorriso) {
  ImageReport r(Wide(iso).c_str());
  ASSERT_TRUE(r.isIso);
  ASSERT_NE(r.config, nullptr);
  RecordingSink sink;
  ASSERT_TRUE(r.ExtractISO(Wide(out).c_str(), &sink)) << ErrorStatus.load();
  EXPECT_EQ(ErrorStatus.load(), 0u);
  EXPECT_FALSE(fs::exists(out + "/.config")) << "nothing below /.config is written";
  fs::remove_all(ref + "/.config");
  EXPECT_EQ(DiffTrees(ref, out), "");
  // The skipped config.xml still moves the bar to its end.
  EXPECT_EQ(r.doneBlocks, r.totalBlocks);
  ASSERT_FALSE(sink.percents.empty());
  EXPECT_LE(sink.percents.back(), 100);
  EXPECT_GE(sink.percents.back(), 90);
  EXPECT_EQ(sink.lastId, 113u);
  for (size_t i = 1; i < sink.percents.size(); ++i) EXPECT_LE(sink.percents[i - 1], sink.percents[i]);
}

// A target on another file system than the image: the file data cannot go from one file to the
// other inside the kernel there, and takes the buffer instead, for the whole tree and a single file.
TEST_P(IsoExtraction, OntoAnotherFileSystemEqualsXorriso) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
  ASSERT_EQ(testsupport::Run("mount -t tmpfs -o size=16m tmpfs " + ShellQuote(out)).exitCode, 0);
  struct Unmount {
    std::string path;
    ~Unmount() { testsupport::Run("umount " + ShellQuote(path)); }
  } unmount{out};
  ImageReport r(Wide(iso).c_str());
  RecordingSink sink;
  ASSERT_TRUE(r.ExtractISO(Wide(out).c_str(), &sink)) << ErrorStatus.load();
  fs::remove_all(ref + "/.config");
  EXPECT_EQ(DiffTrees(ref, out), "");
  EXPECT_EQ(r.doneBlocks, r.totalBlocks);
  EXPECT_EQ(r.ExtractFileQuiet("/sources/boot.wim", (out + "/single.wim").c_str()), 635 * 2048);
  EXPECT_EQ(ReadFileBytes(out + "/single.wim"), ReadFileBytes(ref + "/sources/boot.wim"));
}

TEST_P(IsoExtraction, FilteredEqualsXorrisoOfTheIncludedPaths) {
  ImageReport r(Wide(iso).c_str());
  ASSERT_NE(r.config, nullptr);
  ASSERT_TRUE(r.ExtractFiltered(Wide(out).c_str(), SkipUnlessDependency, r.config, nullptr));
  // What the Dependency patterns include: /bootmgr and /boot/* without /boot/fonts/*.
  const std::string want = dir / "want";
  fs::create_directories(want + "/boot/fonts");  // the folder matches /boot/*, its files are excluded
  fs::copy_file(ref + "/bootmgr", want + "/bootmgr");
  fs::copy_file(ref + "/boot/bcd", want + "/boot/bcd");
  EXPECT_EQ(DiffTrees(want, out), "");

  const std::string out2 = dir / "out2";
  fs::create_directories(out2);
  ASSERT_TRUE(r.ExtractFiltered(Wide(out2).c_str(), SkipUnlessAddition, r.config, nullptr));
  const std::string want2 = dir / "want2";
  fs::create_directories(want2);
  fs::copy(ref + "/tools", want2 + "/tools");
  EXPECT_EQ(DiffTrees(want2, out2), "");
}

TEST_P(IsoExtraction, SingleFiles) {
  ImageReport r(Wide(iso).c_str());
  RecordingSink sink;
  const std::string wim = dir / "boot.wim";
  ASSERT_TRUE(r.ExtractFile("/sources/boot.wim", Wide(wim).c_str(), &sink));
  EXPECT_EQ(ReadFileBytes(wim), ReadFileBytes(ref + "/sources/boot.wim"));
  ASSERT_GE(sink.percents.size(), 2u);
  EXPECT_EQ(sink.percents.front(), 0);
  EXPECT_EQ(sink.percents.back(), 100);
  // Letter case of the path does not matter; the quiet copy answers in whole blocks.
  const std::string x = dir / "x.exe";
  EXPECT_EQ(r.ExtractFileQuiet("/TOOLS/X.EXE", x.c_str()), 2048);
  EXPECT_EQ(ReadFileBytes(x), Pattern(777, 6));
  EXPECT_EQ(r.ExtractFileQuiet("/no/such/file", (dir / "none").c_str()), 0);
  EXPECT_FALSE(r.ExtractFile("/no/such/file", Wide(dir / "none2").c_str(), nullptr));
}

INSTANTIATE_TEST_SUITE_P(Roads, IsoExtraction, ::testing::Values(Road{"Iso9660", false}, Road{"Udf", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsoExtractionRules, StatusAndMissingScan) {
  TempDir dir;
  PutFile(dir / "src", "a.txt", "a");
  const std::string iso = dir / "image.iso";
  MakeIso(dir / "src", iso);
  ImageReport r(Wide(iso).c_str());
  RecordingSink sink;
  // A status left by another step stops the run at once and stays.
  ErrorStatus = 0xC0030005;
  EXPECT_FALSE(r.ExtractISO(Wide(dir / "out").c_str(), &sink));
  EXPECT_EQ(ErrorStatus.load(), 0xC0030005u);
  // No data found by a scan: refused before the image is opened.
  ErrorStatus = 0;
  ImageReport none(Wide(dir / "missing.iso").c_str());
  EXPECT_FALSE(none.ExtractISO(Wide(dir / "out").c_str(), &sink));
  EXPECT_EQ(ErrorStatus.load(), kStatusIsoScanFailed);
  ErrorStatus = 0;
  EXPECT_FALSE(r.ExtractISO(nullptr, &sink));
}

// Rewrites the Rock Ridge name `from` to `to` (same length) everywhere in the image.
void PatchRockRidgeName(const std::string& iso, const std::string& from, const std::string& to) {
  std::string bytes = ReadFileBytes(iso);
  const std::string nm = std::string("NM") + static_cast<char>(5 + from.size()) + '\x01' + '\x00';
  size_t at = 0;
  int patched = 0;
  while ((at = bytes.find(nm + from, at)) != std::string::npos) {
    bytes.replace(at + nm.size(), from.size(), to);
    ++patched;
  }
  ASSERT_GT(patched, 0);
  testsupport::WriteFileBytes(iso, bytes);
}

TEST(IsoExtractionRules, HostileNamesNeverLeaveTheTarget) {
  TempDir dir;
  const std::string src = dir / "src";
  PutFile(src, "a\\..\\..\\evil.txt", "backslashes");
  PutFile(src, "C:\\evil2.txt", "drive");
  PutFile(src, "CON", "device");
  PutFile(src, "tab\there", "control");
  PutFile(src, "ok/a:b?.txt", "colon");
  const std::string iso = dir / "image.iso";
  MakeIso(src, iso, "", false);
  const std::string out = dir / "t/out";
  fs::create_directories(out);
  ImageReport r(Wide(iso).c_str());
  RecordingSink sink;
  ErrorStatus = 0;
  ASSERT_TRUE(r.ExtractISO(Wide(out).c_str(), &sink));
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir / "t")) names.insert(fs::relative(e.path(), dir / "t"));
  EXPECT_EQ(names, (std::set<std::string>{"out", "out/a_.._.._evil.txt", "out/C__evil2.txt", "out/_CON", "out/tab_here",
                                          "out/ok", "out/ok/a_b_.txt"}));

  // A Rock Ridge name ".." is refused: the run fails and writes nothing beside the target.
  PutFile(dir / "src2", "zz", "escape");
  PutFile(dir / "src2", "keep", "k");
  const std::string iso2 = dir / "dots.iso";
  MakeIso(dir / "src2", iso2, "", false);
  PatchRockRidgeName(iso2, "zz", "..");
  const std::string out2 = dir / "u/out";
  fs::create_directories(out2);
  ImageReport r2(Wide(iso2).c_str());
  ASSERT_TRUE(r2.isIso);
  EXPECT_TRUE(r2.unwritableNames);  // a USB job refuses it before the wipe
  EXPECT_FALSE(r2.ExtractISO(Wide(out2).c_str(), &sink));
  EXPECT_EQ(ErrorStatus.load(), kStatusIsoExtractFailed);
  ErrorStatus = 0;
  for (const auto& e : fs::directory_iterator(dir / "u")) EXPECT_EQ(e.path().filename(), "out");
  EXPECT_FALSE(fs::exists(dir / "u/out/.."
                                "/zz"));
}

// Paths are counted as Windows counts them below the target a job gives (a drive letter), in UTF-16
// units: a path of 259 units is written whole, whatever bytes it takes on the host and however long
// the host folder behind the letter is; one of 260 units ends the run, naming it, and no name is
// ever cut to fit.
TEST(IsoExtractionRules, LongPathsAreWholeOrRefusedNeverCut) {
  TempDir dir;
  std::string cjk;
  for (int i = 0; i < 20; ++i)
    cjk += "\xe7\xa8\x8b\xe5\xba\x8f\xe6\x96\x87\xe4\xbb\xb6";  // 程序文件: 80 units, 240 bytes
  // "Q:" and "/" and the folder and "/" take 84 units; the names take the rest.
  const std::string under = cjk + "/" + std::string(175, 'u');
  const std::string over = cjk + "/" + std::string(176, 'o') + ".txt";
  struct Case {
    const char* what;
    std::string path;
    bool whole;
  };
  for (const Case& c : {Case{"259 units", under, true}, Case{"264 units", over, false}}) {
    for (const bool udf : {false, true}) {
      if (udf && c.whole) continue;  // genisoimage cuts UDF names to 64 characters
      SCOPED_TRACE(std::string(c.what) + (udf ? ", UDF" : ", Rock Ridge"));
      const std::string src = dir / "src";
      fs::remove_all(src);
      PutFile(src, c.path, "the whole name");
      PutFile(src, "a.txt", "before");
      const std::string iso = dir / "image.iso";
      fs::remove(iso);
      if (udf) {
        // Names of 60 characters in four folders (genisoimage cuts UDF names to 64): 275 units.
        fs::remove_all(src);
        const std::string folder(60, 'f');
        PutFile(src, folder + "/" + folder + "/" + folder + "/" + folder + "/" + std::string(30, 'o'),
                "the whole name");
        PutFile(src, "a.txt", "before");
        MakeUdfIso(src, iso);
      } else {
        MakeIso(src, iso);
      }
      for (size_t hostLength : {1u, 200u}) {
        VolumeSandbox volume(u'Q');
        const std::string host = volume.Host(std::string(hostLength, 'h'));
        fs::create_directories(host);
        ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'Q', host));
        testsupport::LogCapture log;
        ImageReport r(Wide(iso).c_str());
        ASSERT_TRUE(r.isIso);
        RecordingSink sink;
        ErrorStatus = 0;
        EXPECT_EQ(r.ExtractISO(u"Q:", &sink), c.whole) << ErrorStatus.load();
        ErrorStatus = 0;
        if (c.whole) {
          EXPECT_EQ(ReadFileBytes(host + "/" + c.path), "the whole name");
          continue;
        }
        EXPECT_EQ(log.Count("Path too long: /"), 1);
        // Nothing is written under another name.
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(host))
          if (e.is_regular_file()) files.push_back(fs::relative(e.path(), host));
        EXPECT_LE(files.size(), 1u);
        for (const auto& f : files) EXPECT_EQ(f, "a.txt");
      }
    }
  }
}

TEST(IsoExtractionRules, FileOfSeveralExtentsIsWhole) {
  TempDir dir;
  const std::string big = Pattern(6144 + 100, 9);
  PutFile(dir / "src", "big.bin", big);
  PutFile(dir / "src", "zz.txt", "after");
  const std::string iso = dir / "image.iso";
  MakeIso(dir / "src", iso, "", false);
  // Split big.bin's directory record in two, as a writer does for files of 4 GiB or more: the first
  // extent of 4096 bytes marked as continued, the second with the rest.
  std::string bytes = ReadFileBytes(iso);
  auto le32 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  const uint32_t rootLsn = le32(&bytes[16 * 2048 + 156 + 2]);
  size_t at = static_cast<size_t>(rootLsn) * 2048;
  size_t rec = 0;
  for (size_t p = at; p < at + 2048 && bytes[p];) {
    const size_t len = static_cast<unsigned char>(bytes[p]);
    if (bytes.compare(p + 33, 7, "BIG.BIN") == 0) rec = p;
    p += len;
  }
  ASSERT_NE(rec, 0u);
  const size_t len = static_cast<unsigned char>(bytes[rec]);
  std::string first = bytes.substr(rec, len), second = first;
  auto put733 = [](std::string& r, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      r[off + i] = static_cast<char>(v >> (8 * i));
      r[off + 7 - i] = static_cast<char>(v >> (8 * i));
    }
  };
  const uint32_t lsn = le32(&first[2]);
  put733(first, 10, 4096);
  first[25] = static_cast<char>(first[25] | 0x80);
  put733(second, 2, lsn + 2);
  put733(second, 10, static_cast<uint32_t>(big.size() - 4096));
  std::string sector = bytes.substr(at, 2048);
  const size_t off = rec - at;
  sector.insert(off + len, second);
  sector.replace(off, len, first);
  ASSERT_EQ(sector.find_last_not_of('\0') < 2048, true);
  sector.resize(2048);
  bytes.replace(at, 2048, sector);
  testsupport::WriteFileBytes(iso, bytes);

  const std::string ref = dir / "ref";
  XorrisoExtract(iso, ref);
  ASSERT_EQ(ReadFileBytes(ref + "/big.bin"), big) << "the referee reads the split file whole";
  ImageReport r(Wide(iso).c_str());
  EXPECT_EQ(r.totalBlocks, 4u + 1u);
  const std::string out = dir / "out";
  fs::create_directories(out);
  RecordingSink sink;
  ErrorStatus = 0;
  ASSERT_TRUE(r.ExtractISO(Wide(out).c_str(), &sink));
  EXPECT_EQ(DiffTrees(ref, out), "");
  EXPECT_EQ(r.ExtractFileQuiet("/big.bin", (dir / "single").c_str()), 4 * 2048);
  EXPECT_EQ(ReadFileBytes(dir / "single"), big);
}

}  // namespace

namespace {

void MakeEfiImgWithLoader(const std::string& img, const std::string& loader, int kib = 2880) {
  fs::create_directories(fs::path(img).parent_path());
  Sh("mkfs.fat -C " + ShellQuote(img) + " " + std::to_string(kib) + " >/dev/null");
  const std::string tmp = img + ".loader";
  testsupport::WriteFileBytes(tmp, loader);
  Sh("MTOOLS_SKIP_CHECK=1 mmd -i " + ShellQuote(img) + " ::/EFI ::/EFI/BOOT ::/EFI/tools");
  Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + ShellQuote(img) + " " + ShellQuote(tmp) + " ::/EFI/BOOT/BOOTX64.EFI");
  Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + ShellQuote(img) + " " + ShellQuote(tmp) + " \"::/EFI/tools/A long name.efi\"");
  fs::remove(tmp);
}

TEST(IsoExtractionRules, EfiTreeOfEfiImgWhenTheImageHasNone) {
  TempDir dir;
  const std::string loader = Pattern(70000, 11);
  MakeEfiImgWithLoader(dir / "src/boot/efi.img", loader);
  PutFile(dir / "src", "readme.txt", "r");
  const std::string iso = dir / "image.iso";
  MakeIso(dir / "src", iso, "-e boot/efi.img -no-emul-boot");
  ImageReport r(Wide(iso).c_str());
  ASSERT_EQ(r.efiBits, 0x80);
  const std::string out = dir / "out";
  fs::create_directories(out);
  RecordingSink sink;
  ErrorStatus = 0;
  ASSERT_TRUE(r.ExtractISO(Wide(out).c_str(), &sink));
  EXPECT_EQ(ReadFileBytes(out + "/EFI/BOOT/BOOTX64.EFI"), loader);
  EXPECT_EQ(ReadFileBytes(out + "/EFI/tools/A long name.efi"), loader);
  EXPECT_EQ(ReadFileBytes(out + "/boot/efi.img"), ReadFileBytes(dir / "src/boot/efi.img"));
  // Names are one name in any letter case, as on the volumes written for Windows: the image's "boot"
  // joins a "BOOT" that is there, and efi.img's "EFI" tree joins the image's own "efi" folder.
  PutFile(dir / "src", "efi/microsoft/boot/efisys.bin", "e");
  const std::string iso2 = dir / "image2.iso";
  MakeIso(dir / "src", iso2, "-e boot/efi.img -no-emul-boot");
  ImageReport r2(Wide(iso2).c_str());
  ASSERT_EQ(r2.efiBits, 0x80);
  const std::string cased = dir / "cased";
  fs::create_directories(cased + "/BOOT");
  ASSERT_TRUE(r2.ExtractISO(Wide(cased).c_str(), &sink));
  EXPECT_EQ(ReadFileBytes(cased + "/BOOT/efi.img"), ReadFileBytes(dir / "src/boot/efi.img"));
  EXPECT_EQ(ReadFileBytes(cased + "/efi/BOOT/BOOTX64.EFI"), loader);
  EXPECT_EQ(ReadFileBytes(cased + "/efi/microsoft/boot/efisys.bin"), "e");
  EXPECT_FALSE(fs::exists(cased + "/boot"));
  EXPECT_FALSE(fs::exists(cased + "/EFI"));
  // A filtered run copies only what its filter passes; the loader tree is not added.
  const std::string out2 = dir / "out2";
  fs::create_directories(out2);
  ASSERT_TRUE(r.ExtractFiltered(Wide(out2).c_str(), SkipUnlessDependency, nullptr, nullptr));
  EXPECT_TRUE(fs::is_empty(out2));
}

// A small tmpfs that fills up: every road that writes must fail the run, never skip a file.
class SmallVolume {
 public:
  explicit SmallVolume(const std::string& path) : path_(path) {
    fs::create_directories(path);
    mounted_ = testsupport::Run("mount -t tmpfs -o size=256k tmpfs " + ShellQuote(path)).exitCode == 0;
  }
  ~SmallVolume() {
    if (mounted_) testsupport::Run("umount " + ShellQuote(path_));
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(IsoExtractionRules, AFileThatCannotBeWrittenFailsTheRun) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
  SetIsoWriteRetryPause(0);
  TempDir dir;
  struct Road {
    const char* name;
    std::function<void(const std::string& src, const std::string& iso)> make;
  } roads[] = {
      {"ISO 9660",
       [](const std::string& src, const std::string& iso) {
         PutFile(src, "big.bin", Pattern(600000, 1));
         MakeIso(src, iso);
       }},
      {"UDF",
       [](const std::string& src, const std::string& iso) {
         PutFile(src, "big.bin", Pattern(600000, 2));
         MakeUdfIso(src, iso);
       }},
      {"EFI image",
       [&](const std::string& src, const std::string& iso) {
         // The image itself fits on the volume; its loader tree beside it does not.
         MakeEfiImgWithLoader(src + "/efi.img", Pattern(60000, 3), 200);
         MakeIso(src, iso);
       }},
  };
  int n = 0;
  for (const auto& road : roads) {
    const std::string src = dir / ("src" + std::to_string(n));
    const std::string iso = dir / ("i" + std::to_string(n) + ".iso");
    const std::string target = dir / ("t" + std::to_string(n++));
    fs::create_directories(src);
    road.make(src, iso);
    SmallVolume volume(target);
    ASSERT_TRUE(volume.mounted());
    ImageReport r(Wide(iso).c_str());
    RecordingSink sink;
    ErrorStatus = 0;
    EXPECT_FALSE(r.ExtractISO(Wide(target).c_str(), &sink)) << road.name;
    if (std::string(road.name) == "EFI image") {
      EXPECT_EQ(r.efiBits, 0x80);
      EXPECT_EQ(fs::file_size(target + "/efi.img"), 200u * 1024) << "the image's own walk succeeded";
    }
    EXPECT_EQ(ErrorStatus.load(), kStatusIsoExtractFailed) << road.name;
    ErrorStatus = 0;
  }
}

// A target folder with a short path, so that long names stay within the local path limit.
struct ShortTarget {
  ShortTarget() {
    char tmpl[] = "/tmp/rr.XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~ShortTarget() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

TEST(IsoExtractionRules, LongRockRidgeNamesEqualXorriso) {
  // Names past the ~111 bytes a directory record holds go on in a continuation area.
  TempDir dir;
  const std::string src = dir / "src";
  std::vector<std::string> names;
  for (size_t bytes : {60u, 100u, 110u, 111u, 112u, 113u, 150u, 200u, 236u})
    names.push_back(std::string(bytes - 4, static_cast<char>('a' + bytes % 26)) + ".txt");
  std::string cjk;
  for (int i = 0; i < 40; ++i) cjk += "\xE6\xBE\x9C\xE5\xB2\xB3";  // "澜岳", 80 characters in 240 bytes
  names.push_back(cjk);
  std::string accented;
  for (int i = 0; i < 55; ++i) accented += "\xC3\xA9";  // two-byte characters across the record's end
  names.push_back("r" + accented + ".wim");
  int n = 0;
  for (const auto& name : names) PutFile(src, name, Pattern(100 + n * 700, n)), ++n;
  PutFile(src, std::string(180, 'F') + "/" + cjk.substr(0, 60) + ".cfg", "in a long-named folder");
  const std::string iso = dir / "image.iso";
  MakeIso(src, iso);
  const std::string ref = dir / "ref";
  XorrisoExtract(iso, ref);
  ShortTarget out;
  ASSERT_FALSE(out.path.empty());
  ImageReport r(Wide(iso).c_str());
  RecordingSink sink;
  ErrorStatus = 0;
  ASSERT_TRUE(r.ExtractISO(Wide(out.path).c_str(), &sink)) << ErrorStatus.load();
  EXPECT_EQ(DiffTrees(ref, out.path), "");
  for (const auto& name : names) EXPECT_TRUE(fs::exists(out.path + "/" + name)) << name.size() << " bytes";
  // Single files are found by their whole names too.
  const std::string one = dir / "one";
  ASSERT_TRUE(r.ExtractFile(("/" + cjk).c_str(), Wide(one).c_str(), nullptr));
  EXPECT_EQ(ReadFileBytes(one), ReadFileBytes(ref + "/" + cjk));
}

TEST(IsoExtractionRules, SymbolicLinksBecomeCopiesOrAreLeftOut) {
  TempDir dir;
  const std::string src = dir / "src";
  const std::string wim = Pattern(5000, 4);
  PutFile(src, "sources/boot.wim", wim);
  PutFile(src, "boot/grub/grub.cfg", "menuentry");
  fs::create_symlink("sources/boot.wim", src + "/relative.wim");
  fs::create_symlink("/sources/boot.wim", src + "/boot/absolute.wim");
  fs::create_symlink("../relative.wim", src + "/boot/chained.wim");
  fs::create_symlink("grub/grub.cfg", src + "/boot/grub.cfg");
  fs::create_symlink("nothing", src + "/dangling");
  fs::create_symlink("../../../etc/hostname", src + "/boot/outside");
  fs::create_symlink("sources", src + "/folder-link");
  fs::create_symlink("loop-b", src + "/loop-a");
  fs::create_symlink("loop-a", src + "/loop-b");
  const std::string iso = dir / "image.iso";
  MakeIso(src, iso);
  testsupport::LogCapture log;
  ImageReport r(Wide(iso).c_str());
  RecordingSink sink;
  ErrorStatus = 0;
  const std::string out = dir / "out";
  fs::create_directories(out);
  ASSERT_TRUE(r.ExtractISO(Wide(out).c_str(), &sink)) << ErrorStatus.load();
  for (const char* copy : {"relative.wim", "boot/absolute.wim", "boot/chained.wim"}) {
    EXPECT_FALSE(fs::is_symlink(out + "/" + copy)) << copy;
    EXPECT_EQ(ReadFileBytes(out + "/" + copy), wim) << copy;
  }
  EXPECT_EQ(ReadFileBytes(out + "/boot/grub.cfg"), "menuentry");
  for (const char* left : {"dangling", "boot/outside", "folder-link", "loop-a", "loop-b"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/" + left))) << left;
  EXPECT_EQ(log.Count("Skipped symbolic link: "), 5);
  EXPECT_EQ(log.Count("Skipped symbolic link: /dangling -> nothing"), 1);
  // The copies count in the totals the progress bar runs against.
  EXPECT_EQ(r.doneBlocks, r.totalBlocks);
  const std::string single = dir / "single.wim";
  EXPECT_TRUE(r.ExtractFile("/boot/chained.wim", Wide(single).c_str(), nullptr));
  EXPECT_EQ(ReadFileBytes(single), wim);
}

// The user's folder already holds the image's names: a file (with a second name of its own), a name
// in another letter case, links into and out of the volume, a dangling link and a FIFO each give way
// to a whole file of the image, never written through or in place, and nothing they lead to changes;
// a folder, or a link to one, is not written over and fails the extraction.
TEST(IsoExtractionRules, NamesAlreadyTakenOnTheTarget) {
  TempDir dir, outside;
  const std::string src = dir / "src";
  const char* kNames[] = {"file.bin", "Case.bin", "inside.bin", "outside.bin", "dangling.bin", "fifo.bin"};
  for (unsigned i = 0; i < 6; ++i) PutFile(src, std::string("boot/") + kNames[i], Pattern(3000 + i, 20 + i));
  const std::string iso = dir / "image.iso";
  MakeIso(src, iso);
  VolumeSandbox volume(u'Q');
  ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'Q', volume.root()));
  const std::string boot = volume.Host("boot");
  PutFile(boot, "file.bin", "the user's file");
  fs::create_hard_link(boot + "/file.bin", volume.Host("kept.bin"));
  PutFile(boot, "case.bin", "the user's file in another case");
  PutFile(volume.root(), "victim.txt", "on the volume");
  fs::create_symlink("../victim.txt", boot + "/inside.bin");
  PutFile(outside.path(), "host.txt", "on the host");
  fs::create_symlink(outside / "host.txt", boot + "/outside.bin");
  fs::create_symlink("nothing", boot + "/dangling.bin");
  ASSERT_EQ(mkfifo((boot + "/fifo.bin").c_str(), 0666), 0);

  ImageReport r(Wide(iso).c_str());
  RecordingSink sink;
  ErrorStatus = 0;
  bool extracted = false;
  EXPECT_TRUE(testsupport::ReturnsWithoutWaiting(boot + "/fifo.bin", [&] { extracted = r.ExtractISO(u"Q:", &sink); }));
  EXPECT_TRUE(extracted) << ErrorStatus.load();
  for (unsigned i = 0; i < 6; ++i) {
    const std::string name = i == 1 ? "case.bin" : kNames[i];
    // Read only once it is a file: a FIFO left there would hold the test.
    const bool file = fs::is_regular_file(fs::symlink_status(boot + "/" + name));
    EXPECT_TRUE(file) << name;
    EXPECT_TRUE(file && ReadFileBytes(boot + "/" + name) == Pattern(3000 + i, 20 + i)) << name;
  }
  EXPECT_FALSE(fs::exists(boot + "/Case.bin") && !fs::equivalent(boot + "/Case.bin", boot + "/case.bin"));
  EXPECT_EQ(ReadFileBytes(volume.Host("kept.bin")), "the user's file");
  EXPECT_EQ(ReadFileBytes(volume.Host("victim.txt")), "on the volume");
  EXPECT_EQ(ReadFileBytes(outside / "host.txt"), "on the host");
  EXPECT_FALSE(fs::exists(fs::symlink_status(boot + "/nothing")));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(boot)) names.insert(e.path().filename());
  EXPECT_EQ(names.size(), 6u) << "no fresh name is left beside the files";

  for (const bool viaLink : {false, true}) {
    SCOPED_TRACE(viaLink ? "a link to a folder" : "a folder");
    VolumeSandbox folders(u'R');
    ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'R', folders.root()));
    PutFile(folders.root(), "elsewhere/inside.txt", "the user's");
    fs::create_directories(folders.Host("boot"));
    if (viaLink)
      fs::create_directory_symlink("../elsewhere", folders.Host("boot/file.bin"));
    else
      PutFile(folders.Host("boot/file.bin"), "inside.txt", "the user's");
    testsupport::LogCapture log;
    ErrorStatus = 0;
    EXPECT_FALSE(r.ExtractISO(u"R:", &sink));
    ErrorStatus = 0;
    EXPECT_EQ(log.Count("Could not create file: R:/boot/file.bin"), 1);
    EXPECT_EQ(ReadFileBytes(folders.Host("boot/file.bin/inside.txt")), "the user's");
    EXPECT_EQ(ReadFileBytes(folders.Host("elsewhere/inside.txt")), "the user's");
  }
}

// Images as the tools users' images come from make them, each extracted whole and equal to
// xorriso's extraction: UDF with 16-bit (CJK, Cyrillic) and 8-bit (accented) names, Joliet alone,
// Rock Ridge trees deeper than eight levels (folders moved to "rr_moved"), zisofs files.
TEST(IsoExtractionRules, ImagesAsUsersBringThemEqualXorriso) {
  struct Case {
    const char* what;
    bool deep;         // only Rock Ridge keeps folders deeper than eight levels
    std::string make;  // shell command; SRC, ISO and WORK stand for the paths
  };
  const std::vector<Case> cases = {
      {"UDF", false, "genisoimage -quiet -input-charset utf-8 -udf -J -o ISO SRC"},
      {"Joliet alone", false, "genisoimage -quiet -input-charset utf-8 -J -o ISO SRC"},
      {"Rock Ridge, deep", true, "genisoimage -quiet -input-charset utf-8 -R -J -o ISO SRC"},
      {"zisofs by xorriso", true,
       "LC_ALL=C.UTF-8 xorriso -outdev ISO -map SRC / -set_filter_r --zisofs / -- -commit >/dev/null 2>&1"},
      {"zisofs by mkzftree", true,
       "mkzftree SRC WORK/z && genisoimage -quiet -input-charset utf-8 -R -z -o ISO WORK/z"},
  };
  const std::string cjkFolder = "\xe5\xad\x90\xe7\x9b\xae\xe5\xbd\x95";  // 子目录, cut by libiso9660
  const std::string cjkFile = cjkFolder + "/\xe6\xb7\xb1\xe5\xb1\x82/\xe6\x95\xb0\xe6\x8d\xae.bin";  // 深层/数据.bin
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string src = dir / "src";
    PutFile(src, cjkFolder + "/\xe6\x96\x87\xe4\xbb\xb6.txt", Pattern(5000, 1));  // 文件.txt
    PutFile(src, cjkFile, Pattern(70000, 2));
    PutFile(src, "\xd0\x9a\xd0\xb0\xd1\x82\xd0\xb0\xd0\xbb\xd0\xbe\xd0\xb3/\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt",
            "cyrillic");  // Каталог/файл.txt
    PutFile(src, "caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt", "accented");
    PutFile(src, "sources/boot.wim", Pattern(300000, 3));
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a text that compresses\n";
    PutFile(src, "docs/readme.txt", text);
    PutFile(src, "zeros.bin", std::string(300000, '\0'));
    if (c.deep) {
      std::string path;
      for (int level = 0; level < 11; ++level) {
        path += (level == 9 ? cjkFolder : std::string(1, static_cast<char>('a' + level))) + "/";
        PutFile(src, path + "at" + std::to_string(level) + ".txt", Pattern(100 + level, level));
      }
      fs::create_directories(src + "/" + path + "empty");
    }
    std::string make = c.make;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"SRC", src}, {"ISO", dir / "image.iso"}, {"WORK", dir.path()}}) {
      for (size_t at; (at = make.find(from)) != std::string::npos;) make.replace(at, from.size(), ShellQuote(to));
    }
    Sh(make);
    const std::string iso = dir / "image.iso";
    const std::string ref = dir / "ref";
    XorrisoExtract(iso, ref);
    // The folder the moved folders were put in is no folder of the source tree.
    fs::remove(ref + "/rr_moved");
    ASSERT_EQ(DiffTrees(src, ref), "") << "the referee reads the image as it was made";
    ShortTarget out;
    ASSERT_FALSE(out.path.empty());
    ImageReport r(Wide(iso).c_str());
    ASSERT_TRUE(r.isIso);
    RecordingSink sink;
    ErrorStatus = 0;
    EXPECT_TRUE(r.ExtractISO(Wide(out.path).c_str(), &sink)) << ErrorStatus.load();
    EXPECT_EQ(DiffTrees(ref, out.path), "");
    EXPECT_EQ(r.doneBlocks, r.totalBlocks);
    // A single file is found by its path through the same names.
    const std::string one = dir / "one";
    EXPECT_TRUE(r.ExtractFile(("/" + cjkFile).c_str(), Wide(one).c_str(), nullptr));
    EXPECT_EQ(ReadFileBytes(one), Pattern(70000, 2));
    ErrorStatus = 0;
  }
}

// A zisofs file whose data does not decode to what its header says fails the extraction; a ZF entry
// of a compression other than zlib refuses the image at the scan, before a job wipes a stick.
TEST(IsoExtractionRules, DamagedOrUnknownZisofsIsNeverWrittenAsData) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a text that compresses\n";
  PutFile(dir / "src", "docs/readme.txt", text);
  const std::string iso = dir / "image.iso";
  Sh("LC_ALL=C.UTF-8 xorriso -outdev " + ShellQuote(iso) + " -map " + ShellQuote(dir / "src") +
     " / -set_filter_r --zisofs / -- -commit >/dev/null 2>&1");
  const std::string seed = ReadFileBytes(iso);
  const size_t data = seed.find("\x37\xE4\x53\x96\xC9\xDB\xD6\x07");
  const size_t zf = seed.find("ZF\x10\x01pz");
  ASSERT_NE(data, std::string::npos);
  ASSERT_NE(zf, std::string::npos);
  struct Case {
    const char* what;
    size_t at;  // the byte changed
    char to;
    bool scans;
  };
  // The first block's zlib stream starts after the 16-byte header and the block pointers.
  const size_t firstBlock = data + static_cast<unsigned char>(seed[data + 16]);
  for (const Case& c : {Case{"a damaged zlib block", firstBlock + 20, '\x55', true},
                        Case{"a block size the header does not say", data + 13, 16, true},
                        Case{"another compression", zf + 4, 'x', false}}) {
    SCOPED_TRACE(c.what);
    std::string bytes = seed;
    bytes[c.at] = static_cast<char>(bytes[c.at] ^ c.to);
    const std::string host = dir / "hostile.iso";
    testsupport::WriteFileBytes(host, bytes);
    const std::string out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    ErrorStatus = 0;
    ImageReport r(Wide(host).c_str());
    EXPECT_EQ(r.isIso, c.scans);
    r.totalBlocks = std::max<uint64_t>(r.totalBlocks, 1);
    RecordingSink sink;
    EXPECT_FALSE(r.ExtractISO(Wide(out).c_str(), &sink));
    EXPECT_EQ(ErrorStatus.load(), kStatusIsoExtractFailed);
    ErrorStatus = 0;
    EXPECT_NE(ReadFileBytes(out + "/docs/readme.txt"), text);
  }
  // xorriso's second zisofs format, in a ZF entry of version 2 or in a Z2 entry: refused at the scan.
  for (const char* format : {"version_2=on:susp_z2=off", "version_2=on:susp_z2=on"}) {
    SCOPED_TRACE(format);
    const std::string v2 = dir / "v2.iso";
    fs::remove(v2);
    Sh("LC_ALL=C.UTF-8 xorriso -outdev " + ShellQuote(v2) + " -zisofs " + format + " -map " + ShellQuote(dir / "src") +
       " / -set_filter_r --zisofs / -- -commit >/dev/null 2>&1");
    ImageReport r(Wide(v2).c_str());
    EXPECT_FALSE(r.isIso);
  }
}

}  // namespace
