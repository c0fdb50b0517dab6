/*
 * Tests PayloadArchive, a process-wide instance that opens the embedded ZIP blob and reads or
 * extracts its entries, together with the path helpers CreateParentFolders and IsSafeEntryPath.
 * Each test replaces the blob with a ZIP built here and releases the instance, so the next
 * Instance() call opens the new archive. Drive T: is mapped to a temporary folder, so every
 * extraction lands where the test can list it. Extraction reports false on any refused, damaged or
 * unwritable entry but keeps writing the others.
 */
#include "base/payload_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/embedded_blob.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

using testsupport::MakeZip;
using testsupport::ReadFileBytes;

namespace {

namespace fs = std::filesystem;

// The payload of a test: a ZIP made here stands in for the linked one, and drive T: is a
// private folder.
class PayloadTest : public ::testing::Test {
 protected:
  // The archive bytes are kept in zip_ for the whole test. The instance is released before the
  // override is installed, so the next Instance() call opens this blob instead of keeping the
  // archive already open.
  void Use(const std::vector<testsupport::ZipFixtureEntry>& entries) {
    zip_ = MakeZip(entries);
    PayloadArchive::ReleaseInstance();
    platform::SetEmbeddedBlobOverride("DADA", zip_.data(), zip_.size());
  }
  void SetUp() override { ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'T', tmp_.path())); }
  void TearDown() override {
    // The instance is released before the override is cleared and T: is unmapped, so no later test
    // keeps an archive opened from this test's blob.
    PayloadArchive::ReleaseInstance();
    platform::ClearEmbeddedBlobOverride("DADA");
    platform::VolumeNamespace::SetMountPoint(u'T', "");
  }
  std::string Host(const std::string& relative) const { return tmp_ / relative; }
  std::string Read(const char* name) {
    // 77 is a marker: a failed read must reset it to 0.
    uint32_t size = 77;
    void* block = PayloadArchive::Instance()->ReadFile(name, &size);
    if (block == nullptr) {
      EXPECT_EQ(size, 0u);
      return "<null>";
    }
    std::string s(static_cast<char*>(block), size);
    std::free(block);
    return s;
  }
  std::vector<std::string> Tree() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      // Paths are relative to the temporary folder, with folders marked by a trailing slash and
      // the list sorted, so trees compare as plain vectors.
      names.push_back(fs::relative(e.path(), tmp_.path()).string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir tmp_;
  std::string zip_;
};

// A payload with a top-level file, a bcd folder and a windows tree up to three levels deep, used
// by the lookup and extraction tests.
const std::vector<testsupport::ZipFixtureEntry> kPayload = {
    {"config.xml", "<Config/>"},
    {"bcd/", "", false},
    {"bcd/vexedit.exe", "MZ-bcd"},
    {"windows/bootsect.exe", "MZ-bootsect", false},
    {"windows/bootmgr/win7/bootmgr", "bm7"},
    {"windows/bootmgr/win8/bootmgr", "bm8"},
    {"windows/bootmgr/win10/bootmgr", "bm10"},
    {"windows/ntldr/ntldr", "nt"},
    {"windows/ntldr/boot.ini", "[boot loader]"},
};

TEST_F(PayloadTest, ReadFileFindsEntriesByExactName) {
  Use(kPayload);
  EXPECT_TRUE(PayloadArchive::Instance()->IsOpen());
  EXPECT_EQ(Read("config.xml"), "<Config/>");
  // Lookup is case-sensitive and matches names only with forward slashes, as they are stored.
  EXPECT_EQ(Read("Config.xml"), "<null>");
  EXPECT_EQ(Read("windows/ntldr/ntldr"), "nt");
  EXPECT_EQ(Read("windows\\ntldr\\ntldr"), "<null>");
  EXPECT_EQ(Read("missing"), "<null>");
  // A 256-character name fails like any missing one, with size reset to 0.
  EXPECT_EQ(Read(std::string(256, 'a').c_str()), "<null>");
}

TEST_F(PayloadTest, ExtractFolderWritesTheTreeBelowThePrefix) {
  Use(kPayload);
  EXPECT_TRUE(PayloadArchive::Instance()->ExtractFolder("bcd/", u"T:\\bcd"));
  // A target with or without a trailing backslash gives the same layout.
  EXPECT_TRUE(PayloadArchive::Instance()->ExtractFolder("windows/", u"T:\\w\\"));
  // Each name loses its prefix and lands under the target, with the folders in between made as
  // needed; windows/bootmgr/win7/bootmgr becomes w/bootmgr/win7/bootmgr.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"bcd/", "bcd/vexedit.exe", "w/", "w/bootmgr/", "w/bootmgr/win10/",
                                              "w/bootmgr/win10/bootmgr", "w/bootmgr/win7/", "w/bootmgr/win7/bootmgr",
                                              "w/bootmgr/win8/", "w/bootmgr/win8/bootmgr", "w/bootsect.exe", "w/ntldr/",
                                              "w/ntldr/boot.ini", "w/ntldr/ntldr"}));
  EXPECT_EQ(ReadFileBytes(Host("bcd/vexedit.exe")), "MZ-bcd");
  EXPECT_EQ(ReadFileBytes(Host("w/bootmgr/win10/bootmgr")), "bm10");
}

TEST_F(PayloadTest, ExtractFolderFailsWhenNothingMatchesOrThereIsNoPayload) {
  Use(kPayload);
  EXPECT_FALSE(PayloadArchive::Instance()->ExtractFolder("ghost/", u"T:\\g"));
  EXPECT_FALSE(PayloadArchive::Instance()->ExtractFolder("BCD/", u"T:\\g"));  // prefixes are exact
  EXPECT_TRUE(Tree().empty());
  Use({{"only/", "", false}, {"only/sub/", "", false}});  // folder entries alone: no file to give
  EXPECT_FALSE(PayloadArchive::Instance()->ExtractFolder("only/", u"T:\\o"));

  PayloadArchive::ReleaseInstance();
  // With a null, empty blob the instance stays closed, and every read and extraction fails.
  platform::SetEmbeddedBlobOverride("DADA", nullptr, 0);
  PayloadArchive* p = PayloadArchive::Instance();
  EXPECT_FALSE(p->IsOpen());
  EXPECT_EQ(Read("config.xml"), "<null>");
  EXPECT_FALSE(p->ExtractFile("config.xml", u"T:\\c.xml"));
  EXPECT_FALSE(p->ExtractFolder("bcd/", u"T:\\bcd"));
  std::string notZip = "this is no archive";
  PayloadArchive::ReleaseInstance();
  // Bytes that are not a ZIP also leave the instance closed.
  platform::SetEmbeddedBlobOverride("DADA", notZip.data(), notZip.size());
  EXPECT_FALSE(PayloadArchive::Instance()->IsOpen());
  EXPECT_EQ(Read("config.xml"), "<null>");
}

TEST_F(PayloadTest, EntriesThatWouldLeaveTheFolderAreRefused) {
  ASSERT_TRUE(fs::create_directory(Host("out")));
  Use({{"tools/good.exe", "good"},
       {"tools/../evil1.txt", "x"},
       {"tools/sub/../../evil2.txt", "x"},
       {"tools/..\\evil3.txt", "x"},
       {"tools//abs.txt", "x"},
       {"tools/\\abs2.txt", "x"},
       {"tools/C:evil4.txt", "x"},
       {"tools/./dot.txt", "x"},
       {"tools/also-good.txt", "fine"}});
  // The target folder in is made under the existing out, and the call reports false because some
  // names are refused.
  EXPECT_FALSE(PayloadArchive::Instance()->ExtractFolder("tools/", u"T:\\out\\in"));
  // The safe entries are still written; nothing lands outside the target.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"out/", "out/in/", "out/in/also-good.txt", "out/in/good.exe"}));
}

TEST_F(PayloadTest, DamagedOrUnwritableEntriesMakeTheResultFalse) {
  // t/bad.bin is built damaged, so reading it fails just as a missing name does.
  Use({{"t/a.bin", "aaaa"}, {"t/bad.bin", std::string(3000, 'b'), true, 0xBADC0DEu}, {"t/z.bin", "zz"}});
  EXPECT_EQ(Read("t/bad.bin"), "<null>");
  EXPECT_FALSE(PayloadArchive::Instance()->ExtractFile("t/bad.bin", u"T:\\bad.bin"));
  EXPECT_FALSE(fs::exists(Host("bad.bin")));
  // Extraction goes on past the damaged entry: the files before and after it are written and no
  // partial bad.bin is left, yet the result is false.
  EXPECT_FALSE(PayloadArchive::Instance()->ExtractFolder("t/", u"T:\\t"));
  EXPECT_EQ(ReadFileBytes(Host("t/a.bin")), "aaaa");
  EXPECT_EQ(ReadFileBytes(Host("t/z.bin")), "zz");
  EXPECT_FALSE(fs::exists(Host("t/bad.bin")));

  // A file where a folder has to go.
  Use({{"k/sub/f.bin", "f"}, {"k/g.bin", "g"}});
  testsupport::WriteFileBytes(Host("sub"), "in the way");
  // The file sub stops k/sub/f.bin from getting its folder, which makes the result false, while
  // g.bin is still written at the drive root.
  EXPECT_FALSE(PayloadArchive::Instance()->ExtractFolder("k/", u"T:\\"));
  EXPECT_EQ(ReadFileBytes(Host("g.bin")), "g");
}

TEST_F(PayloadTest, ExtractFileReplacesTheTargetAndKeepsEmptyEntries) {
  Use({{"config.xml", "<new/>"}, {"k/empty.txt", ""}, {"k/full.txt", "1"}});
  testsupport::WriteFileBytes(Host("c.xml"), std::string(5000, 'o'));
  EXPECT_TRUE(PayloadArchive::Instance()->ExtractFile("config.xml", u"T:\\c.xml"));
  // None of the old 5000 bytes remain; the file holds exactly the entry's six bytes.
  EXPECT_EQ(ReadFileBytes(Host("c.xml")), "<new/>");
  EXPECT_FALSE(PayloadArchive::Instance()->ExtractFile("nope", u"T:\\nope"));
  EXPECT_FALSE(fs::exists(Host("nope")));
  // ExtractFile fails when the target's folders do not exist, whereas ExtractFolder made out\in
  // itself.
  EXPECT_FALSE(PayloadArchive::Instance()->ExtractFile("config.xml", u"T:\\no\\such\\folder\\c.xml"));
  EXPECT_TRUE(PayloadArchive::Instance()->ExtractFolder("k/", u"T:\\k"));
  EXPECT_TRUE(fs::exists(Host("k/empty.txt")));
  EXPECT_EQ(fs::file_size(Host("k/empty.txt")), 0u);
}

TEST_F(PayloadTest, RequestsFromManyThreadsAreSerialised) {
  std::vector<testsupport::ZipFixtureEntry> entries;
  // The eight entries are 20000 + i bytes of one letter, so a block can be checked by its size and
  // last byte. Each thread reads entry (t + round) % 8, so thread 3 in round 6 reads f1.
  for (int i = 0; i < 8; ++i) entries.push_back({"f" + std::to_string(i), std::string(20000 + i, char('a' + i))});
  Use(entries);
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        int i = (t + round) % 8;
        uint32_t size = 0;
        void* b = PayloadArchive::Instance()->ReadFile(("f" + std::to_string(i)).c_str(), &size);
        if (b && size == 20000u + i && static_cast<char*>(b)[size - 1] == char('a' + i)) ++good[t];
        std::free(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 40 reads in each thread must come back with the right size and content.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 40) << t;
}

TEST_F(PayloadTest, CreateParentFoldersMakesEachLevelButNeverTheDrive) {
  // Makes T:\one and T:\one\two but not file.txt, since the last component is taken as the file.
  EXPECT_TRUE(CreateParentFolders(u"T:\\one\\two\\file.txt"));
  EXPECT_TRUE(fs::is_directory(Host("one/two")));
  EXPECT_FALSE(fs::exists(Host("one/two/file.txt")));
  EXPECT_TRUE(CreateParentFolders(u"T:\\file.txt"));  // nothing to make
  EXPECT_TRUE(CreateParentFolders(u"file.txt"));
  EXPECT_TRUE(CreateParentFolders(u"T:\\one\\two\\again.txt"));  // existing folders are fine
  testsupport::WriteFileBytes(Host("blocker"), "x");
  EXPECT_FALSE(CreateParentFolders(u"T:\\blocker\\sub\\f"));
  EXPECT_FALSE(CreateParentFolders(u"Q:\\unmapped\\f"));  // Q: holds no volume
  // The failed call leaves no blocker\sub behind.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"blocker", "one/", "one/two/"}));
}

TEST(PayloadEntryNames, OnlyRelativeNamesThatStayInsidePass) {
  // Dots may appear inside a component, as in a..b or ..., because only a whole component of . or
  // .. is refused.
  for (const char* ok : {"a", "a/b/c.exe", "bootmgr", "a..b/c", "...", "x/.hidden"})
    EXPECT_TRUE(IsSafeEntryPath(ok)) << ok;
  // Refused are an empty name, a leading slash or backslash, . or .. as a component with either
  // separator, and a colon anywhere.
  for (const char* bad : {"", "/a", "\\a", "../a", "a/../b", "a/..", "..", ".", "a/./b", "C:a", "a/b:c", "a\\..\\b"}) {
    EXPECT_FALSE(IsSafeEntryPath(bad)) << bad;
  }
  EXPECT_FALSE(IsSafeEntryPath(nullptr));
}

}  // namespace
