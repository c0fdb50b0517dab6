// FAT label fields in the ANSI code page, boot-sector layouts and free-cluster counts.
#include "formats/fat_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/little_endian.h"
#include "platform/text_encoding.h"

TEST(FatVolume, LabelFieldInTheAnsiCodePage) {
  struct Case {
    uint32_t codePage;
    const char16_t* label;
    bool set;
    const char* field;
  };
  const std::vector<Case> cases = {
      {936, u"Data", true, "DATA       "},
      {936, u"abcdefghijklmnop", true, "ABCDEFGHIJK"},
      {936, u"a.b*c?d", true, "A_B_C_D    "},
      // The default label: four GBK characters, eight bytes.
      {936, u"\u6f9c\u5cb3\u88c5\u673a", true, "\xc0\xbd\xd4\xc0\xd7\xb0\xbb\xfa   "},
      // A two-byte character that would reach past byte 11 is left out whole, and all after it.
      {936, u"AB\u6f9c\u5cb3\u88c5\u673a\u6570\u636e", true, "AB\xc0\xbd\xd4\xc0\xd7\xb0\xbb\xfa "},
      {936, u"ABC\u6f9c\u5cb3\u88c5\u673a", true, "ABC\xc0\xbd\xd4\xc0\xd7\xb0\xbb\xfa"},
      // GBK lacks the emoji and the accented letter: each stands as "_".
      {936, u"x\U0001F600y", true, "X_Y        "},
      {1252, u"caf\u00e9 1", true, "CAF\xe9 1     "},
      {1252, u"\u6f9c\u5cb3", true, "__         "},
      {936, u"", false, "NO NAME    "},
      {936, u"   ", false, "NO NAME    "},
      {936, nullptr, false, "NO NAME    "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::SetAnsiCodePage(c.codePage));
    char field[11];
    EXPECT_EQ(formats::MakeFatLabelField(c.label, field, platform::AnsiBytes), c.set);
    EXPECT_EQ(std::string(field, 11), c.field);
  }
  platform::SetAnsiCodePage(platform::kDefaultAnsiCodePage);
}

using formats::PutLe16;
using formats::PutLe32;

TEST(FatVolume, BootSectorsAndFreeClusters) {
  // A FAT16 volume of 20000 sectors, 4 sectors a cluster, 512 root entries, FATs of 20 sectors.
  std::vector<uint8_t> s(512, 0);
  PutLe16(&s[0x0B], 512);
  s[0x0D] = 4;
  PutLe16(&s[0x0E], 4);
  s[0x10] = 2;
  PutLe16(&s[0x11], 512);
  PutLe16(&s[0x13], 20000);
  PutLe16(&s[0x16], 20);
  s[0x26] = 0x29;
  formats::FatBootFields f;
  ASSERT_TRUE(formats::ReadFatBootSector(s.data(), &f));
  EXPECT_EQ(f.fatBits, 16);
  EXPECT_EQ(f.labelOffset, 0x2Bu);
  EXPECT_EQ(f.RootSector(), 44u);
  EXPECT_EQ(f.FirstDataSector(), 76u);
  EXPECT_EQ(f.clusterCount, (20000u - 76) / 4);
  std::vector<uint8_t> fat(20 * 512, 0);
  PutLe32(&fat[0], 0xFFFFFFF8);
  PutLe16(&fat[4], 0xFFFF);    // cluster 2 in use
  PutLe16(&fat[100], 0xFFF7);  // cluster 50 bad
  EXPECT_EQ(formats::CountFreeFatClusters(f, fat.data(), fat.size()), f.clusterCount - 2);

  // As FAT32 with the root in cluster 2: FATs too small for the clusters are refused.
  PutLe16(&s[0x0E], 8);
  PutLe16(&s[0x11], 0);
  PutLe16(&s[0x16], 0);
  PutLe32(&s[0x24], 20);
  PutLe32(&s[0x2C], 2);
  PutLe16(&s[0x30], 1);
  PutLe16(&s[0x32], 6);
  s[0x42] = 0x29;
  EXPECT_FALSE(formats::ReadFatBootSector(s.data(), &f));
  PutLe32(&s[0x24], 40);
  ASSERT_TRUE(formats::ReadFatBootSector(s.data(), &f));
  EXPECT_EQ(f.fatBits, 32);
  EXPECT_EQ(f.labelOffset, 0x47u);
  EXPECT_EQ(f.backupBootSector, 6u);
  std::vector<uint8_t> fat32(40 * 512, 0);
  PutLe32(&fat32[8], 0x0FFFFFFF);
  PutLe32(&fat32[12], 0xF0000000);  // the top four bits are not part of the entry: free
  EXPECT_EQ(formats::CountFreeFatClusters(f, fat32.data(), fat32.size()), f.clusterCount - 1);
  // In pieces: each entry counted once, in the piece that holds it.
  uint32_t pieces = 0;
  for (size_t at = 0; at < fat32.size(); at += 1024)
    pieces += formats::CountFreeFatClusters(f, fat32.data() + at, std::min<size_t>(1024, fat32.size() - at), at);
  EXPECT_EQ(pieces, f.clusterCount - 1);

  // Garbage is no FAT.
  std::vector<uint8_t> junk(512, 0xAB);
  EXPECT_FALSE(formats::ReadFatBootSector(junk.data(), &f));
}
