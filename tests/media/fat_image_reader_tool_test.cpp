// The FAT reader against images made by mkfs.fat and filled by mtools: it lists what mdir lists.
#include "media/fat_image_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/test_support.h"

using testsupport::ReadFileBytes;

using testsupport::ShellQuote;
using testsupport::TempDir;

namespace {

struct FileImage {
  std::string bytes;
};

// Serves a sector only when all 512 of its bytes lie inside the image, so a partial last sector is
// refused.
uint32_t ReadFromString(void* user, uint8_t* buffer, uint32_t size, uint64_t sector) {
  const std::string& b = static_cast<FileImage*>(user)->bytes;
  if (size != 512 || (sector + 1) * 512 > b.size()) return 0;
  std::copy_n(b.data() + sector * 512, 512, buffer);
  return 512;
}

// Converts UTF-16 to UTF-8, combining a high surrogate with a following low one first; for example
// ü (0x00FC) becomes C3 BC.
std::string ToUtf8(const char16_t* s) {
  std::string out;
  while (*s) {
    uint32_t c = *s++;
    // The pair's value is 0x10000 plus 10 bits from each half.
    if (c >= 0xD800 && c < 0xDC00 && *s >= 0xDC00 && *s < 0xE000) c = 0x10000 + ((c - 0xD800) << 10) + (*s++ - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Reads a file's bytes by following its cluster chain.
bool ReadChain(FatVolume* v, uint32_t cluster, uint32_t size, const FileImage& img, std::string& out) {
  out.clear();
  // Empty files stop here, since they have no cluster to follow.
  if (size == 0) return true;
  int64_t sector = FatClusterToSector(v, cluster);
  // Takes up to 512 bytes per sector, so a 3000-byte file uses five full sectors and 440 bytes of
  // a sixth. A chain that ends (0) or fails before size is reached returns false.
  while (out.size() < size) {
    if (sector <= 0) return false;
    out.append(img.bytes, static_cast<size_t>(sector) * 512, std::min<size_t>(512, size - out.size()));
    sector = FatNextSector(v, sector);
  }
  return true;
}

// Every path below a folder in mdir's bare form ("::/dir/", "::/dir/file"), with file contents.
bool Walk(FatVolume* v, uint32_t cluster, const std::string& prefix, const FileImage& img, std::set<std::string>& paths,
          std::map<std::string, std::string>& contents) {
  // FatListDir returns -2 at the end of the folder and another negative on failure; otherwise it
  // returns the entry's first cluster, which both branches pass on.
  FatDirIterator it{cluster};
  FatDirEntry e;
  for (;;) {
    const int64_t r = FatListDir(v, &it, &e);
    if (r == -2) return true;
    if (r < 0) return false;
    const std::string path = prefix + ToUtf8(e.name);
    if (e.attributes & kFatAttrDirectory) {
      paths.insert(path + "/");
      // Recursion depth follows folder nesting; folders are recorded with a trailing slash, as
      // mdir prints them.
      if (!Walk(v, static_cast<uint32_t>(r), path + "/", img, paths, contents)) return false;
    } else {
      paths.insert(path);
      if (!ReadChain(v, static_cast<uint32_t>(r), e.size, img, contents[path])) return false;
    }
  }
}

// Holds mkfs.fat's -F argument, the image size in 512-byte sectors, and the cluster count and type
// the reader must report.
struct Boundary {
  const char* fatBits;
  unsigned sectors;
  unsigned clusters;
  FatType type;
};

// Parameterised by Boundary; each instance builds its own image in its own temporary folder.
class FatReaderVsMtools : public ::testing::TestWithParam<Boundary> {};

TEST_P(FatReaderVsMtools, ListsWhatMdirLists) {
  const Boundary b = GetParam();
  TempDir dir;
  const std::string img = dir / "efi.img";
  const std::string src = dir / "src";
  // C.UTF-8 makes mtools print non-ASCII names as UTF-8, and MTOOLS_SKIP_CHECK=1 stops mtools from
  // refusing the image over its consistency checks.
  const std::string env = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 ";
  auto sh = [&](const std::string& cmd) {
    auto r = testsupport::Run(cmd);
    ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
  };
  sh("truncate -s " + std::to_string(b.sectors * 512ull) + " " + ShellQuote(img));
  // -s 1 gives one sector per cluster, so the cluster count follows the image size.
  sh(std::string("mkfs.fat -a -s 1 -F ") + b.fatBits + " " + ShellQuote(img));
  // Files of many shapes: 8.3 names in lower case, long names, non-ASCII, a 255-character name, empty and
  // multi-cluster files, nested folders, a label and a deleted file that must not be listed.
  sh("mkdir -p " + ShellQuote(src + "/EFI/BOOT") + " " + ShellQuote(src + "/deep/er/still deeper"));
  sh("head -c 3000 /dev/urandom > " + ShellQuote(src + "/EFI/BOOT/bootx64.efi"));
  sh("echo ia32 > " + ShellQuote(src + "/EFI/BOOT/BOOTIA32.EFI"));
  sh("head -c 70000 /dev/urandom > " + ShellQuote(src + "/deep/er/still deeper/A long file name that is long.bin"));
  sh(": > " + ShellQuote(src + "/deep/empty"));
  sh("echo grüße > " + ShellQuote(src + "/Übergröße.txt"));
  sh("echo long > " + ShellQuote(src + "/" + std::string(200, 'n') + ".txt"));
  // deleted.txt is copied in and then removed, so the root holds a deleted entry the reader must
  // skip.
  sh("echo gone > " + ShellQuote(src + "/deleted.txt"));
  for (const char* top : {"EFI", "deep", "Übergröße.txt", "deleted.txt"})
    sh(env + "mcopy -s -i " + ShellQuote(img) + " " + ShellQuote(src + "/" + top) + " ::/");
  sh(env + "mcopy -i " + ShellQuote(img) + " " + ShellQuote(src + "/" + std::string(200, 'n') + ".txt") + " ::/");
  sh(env + "mdel -i " + ShellQuote(img) + " ::/deleted.txt");
  // The label shares the root with the files and must never be listed or found.
  sh(env + "mlabel -i " + ShellQuote(img) + " ::ZZLABEL");
  // fsck.fat -n only checks, so the image is known to be consistent before it is read.
  sh("fsck.fat -n " + ShellQuote(img));

  // -/ recurses and -b prints bare paths, one per line.
  auto listed = testsupport::Run(env + "mdir -/ -b -i " + ShellQuote(img) + " ::/");
  ASSERT_EQ(listed.exitCode, 0) << listed.output;
  std::set<std::string> expected;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) expected.insert(line);

  FileImage image{ReadFileBytes(img)};
  FatVolume* v = FatOpen(ReadFromString, &image);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(FatGetType(v), b.type);
  EXPECT_EQ(FatClusterCount(v), b.clusters);
  std::set<std::string> paths;
  std::map<std::string, std::string> contents;
  ASSERT_TRUE(Walk(v, 0, "::/", image, paths, contents));
  EXPECT_EQ(paths, expected);
  for (const auto& [path, bytes] : contents) {
    // Strips the "::/" prefix to find the source file.
    const std::string rel = path.substr(3);
    std::string want = ReadFileBytes(src + "/" + rel);
    EXPECT_EQ(bytes, want) << path;
  }

  FatDirRecord rec{};
  // The label's name is not found. EFI, a folder, gives 0 and its record. BOOTX64.EFI, a file,
  // gives its nonzero first cluster when looked up by its upper-case 8.3 form.
  EXPECT_EQ(FatSearchDir(v, 0, "ZZLABEL    ", nullptr), -2);
  ASSERT_EQ(FatSearchDir(v, 0, "EFI        ", &rec), 0);
  const uint32_t efi = FatEntryFirstCluster(rec.entry);
  ASSERT_EQ(FatSearchDir(v, efi, "BOOT       ", &rec), 0);
  EXPECT_GT(FatSearchDir(v, FatEntryFirstCluster(rec.entry), "BOOTX64 EFI", nullptr), 0);
  FatClose(v);
}

// Sector counts chosen so that mkfs.fat -a makes these cluster counts (it keeps clear of the exact FAT16
// limits itself; the exact counts 4085 and 65524 are covered by the unit tests).
INSTANTIATE_TEST_SUITE_P(TypeBoundaries, FatReaderVsMtools,
                         ::testing::Values(Boundary{"12", 4141, 4084, FatType::Fat12},
                                           Boundary{"16", 4152, 4087, FatType::Fat16},
                                           Boundary{"16", 66040, 65495, FatType::Fat16},
                                           Boundary{"32", 66581, 65525, FatType::Fat32}),
                         [](const auto& info) { return "Clusters" + std::to_string(info.param.clusters); });

}  // namespace
