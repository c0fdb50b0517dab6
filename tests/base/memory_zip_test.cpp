/*
 * Tests MemoryZip, which opens a ZIP held in a memory block and finds entries by UTF-16 or UTF-8
 * name. It returns each entry as a block the caller releases with std::free. Each case builds its
 * archive with MakeZip, so it controls the empty entries, folder entries and non-ASCII names. A
 * slot that is closed, or that failed to open, gives null and false. Separate objects keep
 * separate archives.
 */
#include "base/memory_zip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/zip_fixture.h"

using testsupport::MakeZip;

namespace {

// Size is taken by reference because the call sites pass the result of ReadEntry and size in one
// argument list; read by value, size could be taken before ReadEntry writes it.
std::string Take(void* block, const uint32_t& size) {
  if (block == nullptr) return "<null>";
  std::string s(static_cast<const char*>(block), size);
  std::free(block);
  return s;
}

TEST(MemoryZip, ContainsNeedsANonEmptyEntry) {
  std::string zip = MakeZip(
      {{"empty.bin", ""}, {"full.bin", "x"}, {"folder/", "", false}, {"\xE4\xB8\xAD\xE6\x96\x87.xml", "<zh/>"}});
  MemoryZip z;
  ASSERT_TRUE(z.Open(zip.data(), zip.size()));
  EXPECT_FALSE(z.Contains(u"empty.bin"));  // exists, but holds nothing
  EXPECT_FALSE(z.Contains(u"folder/"));
  EXPECT_FALSE(z.Contains(u"missing"));
  EXPECT_FALSE(z.Contains(nullptr));
  EXPECT_TRUE(z.Contains(u"full.bin"));
  EXPECT_TRUE(z.Contains(u"中文.xml"));  // UTF-16 name matched through UTF-8
}

TEST(MemoryZip, ReadsByUtf16AndUtf8Names) {
  std::string zip = MakeZip({{"\xE4\xB8\xAD\xE6\x96\x87.xml", "<zh/>"}, {"empty", ""}});
  MemoryZip z;
  ASSERT_TRUE(z.Open(zip.data(), zip.size()));
  // Size starts at 99 so the checks show that ReadEntry overwrites it: 0 for an empty entry, whose
  // block is still non-null, and 0 for a missing name.
  uint32_t size = 99;
  EXPECT_EQ(Take(z.ReadEntry(u"中文.xml", &size), size), "<zh/>");
  EXPECT_EQ(Take(z.ReadEntryUtf8("\xE4\xB8\xAD\xE6\x96\x87.xml", &size), size), "<zh/>");
  void* empty = z.ReadEntry(u"empty", &size);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(size, 0u);
  std::free(empty);
  EXPECT_EQ(z.ReadEntry(u"none", &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(z.ReadEntry(nullptr, &size), nullptr);
}

TEST(MemoryZip, ClosedSlotGivesNothing) {
  MemoryZip z;
  EXPECT_FALSE(z.IsOpen());
  EXPECT_EQ(z.ReadEntry(u"a"), nullptr);
  EXPECT_FALSE(z.Contains(u"a"));
  z.Close();  // closing a closed slot does nothing
  std::string garbage(1000, 'z');
  // A block that is not a ZIP fails to open and leaves the slot closed.
  EXPECT_FALSE(z.Open(garbage.data(), garbage.size()));
  EXPECT_FALSE(z.IsOpen());
  std::string zip = MakeZip({{"a", "1"}});
  ASSERT_TRUE(z.Open(zip.data(), zip.size()));
  z.Close();
  EXPECT_FALSE(z.IsOpen());
  EXPECT_EQ(z.ReadEntry(u"a"), nullptr);
}

TEST(MemoryZip, ArchivesOpenTogetherKeepTheirOwnState) {
  std::string one = MakeZip({{"name", "one"}});
  std::string two = MakeZip({{"name", "two"}});
  MemoryZip a, b;
  ASSERT_TRUE(a.Open(one.data(), one.size()));
  ASSERT_TRUE(b.Open(two.data(), two.size()));
  uint32_t size = 0;
  EXPECT_EQ(Take(b.ReadEntry(u"name", &size), size), "two");
  EXPECT_EQ(Take(a.ReadEntry(u"name", &size), size), "one");
  // Reopening one slot on another block leaves the other alone.
  ASSERT_TRUE(a.Open(two.data(), two.size()));
  EXPECT_EQ(Take(a.ReadEntry(u"name", &size), size), "two");
  EXPECT_EQ(Take(b.ReadEntry(u"name", &size), size), "two");
}

}  // namespace
