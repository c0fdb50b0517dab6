// Directory records with Rock Ridge entries as the image gives them, hostile ones included.
#include <gtest/gtest.h>

#include <map>

#include "media/iso_directory_records.h"

namespace {

std::string Le32Be32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

std::string Entry(const char* sig, const std::string& body) {
  return std::string(sig, 2) + static_cast<char>(4 + body.size()) + '\x01' + body;
}

std::string Ce(uint32_t lsn, uint32_t offset, uint32_t length) {
  return Entry("CE", Le32Be32(lsn) + Le32Be32(offset) + Le32Be32(length));
}

// A directory record with the ISO name and system use area given.
std::string Record(const std::string& isoName, const std::string& systemUse, bool dir = false) {
  std::string r(33, '\0');
  r += isoName;
  if (isoName.size() % 2 == 0) r += '\0';
  r += systemUse;
  r[0] = static_cast<char>(r.size());
  r.replace(2, 8, Le32Be32(40));
  r.replace(10, 8, Le32Be32(1234));
  r[25] = dir ? 2 : 0;
  r[32] = static_cast<char>(isoName.size());
  return r;
}

std::string Block(const std::string& records) { return records + std::string(2048 - records.size(), '\0'); }

}  // namespace

TEST(IsoDirectoryRecords, NamesLinksAndHostileContinuations) {
  const std::string px = Entry("PX", Le32Be32(0120777) + Le32Be32(1) + Le32Be32(0) + Le32Be32(0));
  // SL components: root, "a", parent, "b" continued by "c" in a second SL entry.
  const std::string sl1 = Entry("SL", std::string("\x00\x08\x00\x00\x01"
                                                  "a\x04\x00\x01\x01"
                                                  "b",
                                                  12));
  const std::string sl2 = Entry("SL", std::string("\x00\x00\x01"
                                                  "c",
                                                  4));
  std::map<uint32_t, std::string> blocks;
  // Block 50: the rest of a long name; block 51: a continuation area that points at itself.
  blocks[50] = Block(Entry("NM", std::string("\x00", 1) + std::string(100, 'y') + ".wim"));
  blocks[51] = Block(Entry("NM", std::string("\x01", 1) + "z") + Ce(51, 0, 40));
  const IsoBlockRead read = [&](uint32_t lsn, std::string* block) {
    auto it = blocks.find(lsn);
    if (it == blocks.end()) return false;
    *block = it->second;
    return true;
  };
  const std::string dir =
      Block(Record(std::string(1, '\0'), "") + Record(std::string(1, '\1'), "") +
            Record("LONG.WIM;1", Entry("NM", std::string("\x01", 1) + std::string(90, 'x')) + Ce(50, 0, 110)) +
            Record("LINK.;1", px + Entry("NM", std::string("\x00", 1) + "link") + sl1 + sl2) +
            Record("LOOP.;1", Entry("NM", std::string("\x01", 1) + "loop") + Ce(51, 0, 40)) +
            Record("GONE.;1", Entry("NM", std::string("\x01", 1) + "gone") + Ce(77, 0, 40)) +
            Record("PLAIN.TXT;1", "") + Record("SUB", Entry("NM", std::string("\x00", 1) + "sub"), true));
  std::vector<IsoDirRecord> records;
  ASSERT_TRUE(ParseIsoDirectory(dir, 0, read, &records));
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].name, std::string(90, 'x') + std::string(100, 'y') + ".wim");
  EXPECT_TRUE(records[1].isLink);
  EXPECT_EQ(records[1].name, "link");
  EXPECT_EQ(records[1].linkTarget, "/a/../bc");
  // A continuation area that leads back to itself is read a bounded number of times.
  EXPECT_EQ(records[2].name, "loop" + std::string(16, 'z'));
  // One that cannot be read leaves the name as read so far.
  EXPECT_EQ(records[3].name, "gone");
  EXPECT_FALSE(records[4].rockRidge);
  EXPECT_EQ(records[4].name, "PLAIN.TXT;1");
  EXPECT_TRUE(records[5].isDir);
  EXPECT_EQ(records[5].lsn, 40u);
  EXPECT_EQ(records[5].size, 1234u);

  // A record that runs past its block is refused.
  std::string crossing;
  for (int i = 0; i < 8; ++i) crossing += Record("X.;1", std::string(255 - 38, '\0'));
  crossing += Record("Y.;1", "");
  crossing += std::string(4096 - crossing.size(), '\0');
  EXPECT_FALSE(ParseIsoDirectory(crossing, 0, read, &records));
}
