// The empty hive as a hive reader walks it: a base block whose checksum holds, a bin whose cells
// fill it exactly, the root key named as asked, and a security cell every key can share.
#include "formats/hive_template.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats/little_endian.h"

namespace {

using formats::GetLe16;
using formats::GetLe32;

TEST(EmptyHive, IsAHiveAReaderCanWalk) {
  for (const std::u16string& name : {std::u16string(u"NewStoreRoot"), std::u16string(u"R"),
                                     std::u16string(u"Wörter\u00FF"), std::u16string(255, u'k')}) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    const std::vector<uint8_t> h = formats::MakeEmptyHive(name);
    ASSERT_EQ(h.size(), 8192u);
    const uint8_t* base = h.data();
    EXPECT_EQ(std::memcmp(base, "regf", 4), 0);
    EXPECT_EQ(GetLe32(base + 4), GetLe32(base + 8)) << "sequences differ: a reader would replay a log";
    uint32_t sum = 0;
    for (size_t i = 0; i < 508; i += 4) sum ^= GetLe32(base + i);
    EXPECT_EQ(GetLe32(base + 508), sum);
    EXPECT_EQ(GetLe32(base + 40), 4096u);  // the bins' length

    const uint8_t* bin = base + 4096;
    ASSERT_EQ(std::memcmp(bin, "hbin", 4), 0);
    EXPECT_EQ(GetLe32(bin + 8), 4096u);
    // Cells from the end of the bin header to the end of the bin, none overlapping, none left over.
    uint32_t at = 32;
    int used = 0;
    while (at < 4096) {
      const int32_t size = static_cast<int32_t>(GetLe32(bin + at));
      const uint32_t length = static_cast<uint32_t>(size < 0 ? -size : size);
      ASSERT_GE(length, 8u) << "cell at " << at;
      ASSERT_EQ(length % 8, 0u) << "cell at " << at;
      if (size < 0) ++used;
      at += length;
    }
    EXPECT_EQ(at, 4096u);
    EXPECT_EQ(used, 2);  // the root key and its security cell

    const uint32_t root = GetLe32(base + 36);
    const uint8_t* nk = bin + root + 4;
    ASSERT_EQ(std::memcmp(nk, "nk", 2), 0);
    EXPECT_EQ(GetLe16(nk + 2) & 0x20, 0x20u);  // the name is stored one byte a character
    ASSERT_EQ(GetLe16(nk + 72), name.size());
    for (size_t i = 0; i < name.size(); ++i) EXPECT_EQ(nk[76 + i], name[i]) << i;
    const uint32_t sk = GetLe32(nk + 44);
    const uint8_t* skCell = bin + sk + 4;
    ASSERT_EQ(std::memcmp(skCell, "sk", 2), 0);
    EXPECT_EQ(GetLe32(skCell + 4), sk);  // a list of one, pointing at itself both ways
    EXPECT_EQ(GetLe32(skCell + 8), sk);
    EXPECT_EQ(GetLe32(skCell + 12), 1u);
  }
}

TEST(EmptyHive, NamesThatDoNotFitTheCompactFormGiveNothing) {
  EXPECT_TRUE(formats::MakeEmptyHive(u"澜岳").empty());
  EXPECT_TRUE(formats::MakeEmptyHive(std::u16string(256, u'x')).empty());
  EXPECT_TRUE(formats::MakeEmptyHive(std::u16string(u"a\0b", 3)).empty());
}

}  // namespace
