/*
 * Tests ZipMemoryReader on archives that MakeZip builds in memory. It covers lookups by exact name
 * and refusal of entries whose headers disagree with their data. It also covers Open failing on
 * blocks that are not archives, several readers at once, and the walk over entries. Read returns
 * an entry's bytes, sets found, and frees the block that ReadEntry hands back.
 */
#include "base/zip_memory_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/zip_fixture.h"

using testsupport::MakeZip;
using testsupport::ZipFixtureEntry;

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<void, FreeDeleter>;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Deterministic bytes that vary along the block; for example, i = 13 gives 91 + 1 = 92.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 13) & 0xFF);
  return s;
}

std::string Read(ZipMemoryReader& zip, const char* name, bool* found) {
  // The size starts non-zero, so a failed read can be seen to reset it to 0.
  uint32_t size = 12345;
  Block b(zip.ReadEntry(name, &size));
  *found = b != nullptr;
  if (!b) {
    EXPECT_EQ(size, 0u) << name;
    return {};
  }
  return std::string(static_cast<char*>(b.get()), size);
}

TEST(ZipMemoryReader, ReadsStoredDeflatedAndEmptyEntriesByExactName) {
  const std::string big = Pattern(300000);
  std::string zip = MakeZip(
      {{"config.xml", "<c/>", false}, {"dir/big.bin", big, true}, {"empty.txt", "", true}, {"dir/", "", false}});
  ZipMemoryReader r;
  ASSERT_TRUE(r.Open(zip.data(), zip.size()));
  struct Case {
    const char* name;
    bool found;
    std::string data;
  } cases[] = {
      {"config.xml", true, "<c/>"}, {"dir/big.bin", true, big}, {"empty.txt", true, ""}, {"Config.xml", false, ""},
      {"config.XML", false, ""},    {"dir/big", false, ""},     {"missing", false, ""},
  };
  // Names match only whole and in exact letter case. Config.xml, config.XML and the prefix dir/big
  // are not found.
  for (const auto& c : cases) {
    bool found = false;
    std::string got = Read(r, c.name, &found);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(got, c.data) << c.name;
  }
}

TEST(ZipMemoryReader, NamesOf256BytesOrMoreAreNeverFound) {
  std::string n255(255, 'a'), n256(256, 'b');
  std::string zip = MakeZip({{n255, "x"}, {n256, "y"}});
  ZipMemoryReader r;
  ASSERT_TRUE(r.Open(zip.data(), zip.size()));
  bool found = false;
  EXPECT_EQ(Read(r, n255.c_str(), &found), "x");
  EXPECT_TRUE(found);
  Read(r, n256.c_str(), &found);
  EXPECT_FALSE(found);
}

TEST(ZipMemoryReader, RefusesEntriesWhoseHeadersLie) {
  const std::string data = Pattern(5000);
  const uint32_t realCrcFlipped = 0x12345678;
  std::string zip = MakeZip({
      {"badcrc-deflated", data, true, realCrcFlipped},
      {"badcrc-stored", data, false, realCrcFlipped},
      {"huge-declared", data, true, std::nullopt, 0xFFFFFFF0ull},
      {"zip64-declared", data, true, std::nullopt, 0x100000000ull},
      {"beyond-ratio", data, true, std::nullopt, 200ull * 1024 * 1024},
      {"stored-size-mismatch", data, false, std::nullopt, data.size() + 10},
      {"declared-too-long", data, true, std::nullopt, data.size() + 100},
      {"declared-too-short", data, true, std::nullopt, data.size() - 100},
      {"encrypted", data, true, std::nullopt, std::nullopt, "secret"},
      {"good", data, true},
  });
  ZipMemoryReader r;
  ASSERT_TRUE(r.Open(zip.data(), zip.size()));
  // Each of these entries has one fault: a wrong CRC, an oversized or ZIP64-sized declared size, a
  // size past a ratio, a stored size mismatch, a length off by 100, or encryption.
  for (const char* name : {"badcrc-deflated", "badcrc-stored", "huge-declared", "zip64-declared", "beyond-ratio",
                           "stored-size-mismatch", "declared-too-long", "declared-too-short", "encrypted"}) {
    bool found = true;
    Read(r, name, &found);
    EXPECT_FALSE(found) << name;
  }
  // The archive stays usable after every refusal.
  bool found = false;
  // After all nine refusals, the good entry still reads in full.
  EXPECT_EQ(Read(r, "good", &found), data);
  EXPECT_TRUE(found);
}

TEST(ZipMemoryReader, OpenFailsOnBlocksThatAreNoArchive) {
  std::string zip = MakeZip({{"a", Pattern(1000)}});
  std::string garbage = Pattern(4096);
  ZipMemoryReader r;
  // Null data, a zero size, random bytes and an archive cut in half all make Open fail, and the
  // reader stays closed.
  EXPECT_FALSE(r.Open(nullptr, 10));
  EXPECT_FALSE(r.Open(zip.data(), 0));
  EXPECT_FALSE(r.Open(garbage.data(), garbage.size()));
  EXPECT_FALSE(r.Open(zip.data(), zip.size() / 2));  // end record cut off
  EXPECT_FALSE(r.IsOpen());
  bool found = true;
  Read(r, "a", &found);
  EXPECT_FALSE(found);
}

TEST(ZipMemoryReader, SurvivesCorruptedEntryData) {
  const std::string data = Pattern(20000);
  std::string zip = MakeZip({{"a", data, true}, {"b", data, false}});
  // Overwrite the middle of the first entry's compressed data; the directory stays intact.
  for (size_t i = 200; i < 400; ++i) zip[i] = static_cast<char>(0xA5);
  ZipMemoryReader r;
  ASSERT_TRUE(r.Open(zip.data(), zip.size()));
  bool found = true;
  // The damaged data makes the read of a fail, but b still reads.
  Read(r, "a", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(Read(r, "b", &found), data);
}

TEST(ZipMemoryReader, SeveralArchivesOpenAtOnce) {
  std::string one = MakeZip({{"x", "first"}});
  std::string two = MakeZip({{"x", "second"}});
  ZipMemoryReader a, b;
  ASSERT_TRUE(a.Open(one.data(), one.size()));
  ASSERT_TRUE(b.Open(two.data(), two.size()));
  bool found = false;
  EXPECT_EQ(Read(a, "x", &found), "first");
  EXPECT_EQ(Read(b, "x", &found), "second");
  EXPECT_EQ(Read(a, "x", &found), "first");
  // Closing one reader does not disturb the other.
  b.Close();
  EXPECT_EQ(Read(a, "x", &found), "first");
}

TEST(ZipMemoryReader, WalksEntriesInDirectoryOrder) {
  std::string zip = MakeZip({{"b/1", "1"}, {"a/", ""}, {"a/2", "22"}});
  ZipMemoryReader r;
  ASSERT_TRUE(r.Open(zip.data(), zip.size()));
  std::string names;
  ZipMemoryReader::EntryInfo info;
  for (bool ok = r.GoToFirst(); ok; ok = r.GoToNext()) {
    ASSERT_TRUE(r.CurrentInfo(&info));
    names += info.name + "=" + std::to_string(info.uncompressedSize) + ";";
  }
  // Entries come in the order they were added, not sorted, and the folder entry a/ is listed with
  // size 0.
  EXPECT_EQ(names, "b/1=1;a/=0;a/2=2;");
}

}  // namespace
