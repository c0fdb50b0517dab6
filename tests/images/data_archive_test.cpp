#include "images/data_archive.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The derived key is the default; the setting's text replaces it only when it is 64 hex digits.
TEST(ArchiveKey, SettingTextReplacesTheDerivedKeyOnlyWhenWellFormed) {
  DeriveArchiveKey();
  uint8_t derived[kArchiveKeySize];
  std::memcpy(derived, ArchiveKey(), sizeof derived);
  EXPECT_NE(std::memcmp(derived, std::string(32, '\0').data(), 32), 0);
  const char16_t* refused[] = {u"", u"00", u"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdeg",
                               u"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef00"};
  for (const char16_t* text : refused) {
    EXPECT_FALSE(SetArchiveKeyText(text));
    EXPECT_EQ(std::memcmp(ArchiveKey(), derived, sizeof derived), 0);
  }
  ASSERT_TRUE(SetArchiveKeyText(u"000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F"));
  for (size_t i = 0; i < kArchiveKeySize; ++i) EXPECT_EQ(ArchiveKey()[i], i);
  DeriveArchiveKey();
  EXPECT_EQ(std::memcmp(ArchiveKey(), derived, sizeof derived), 0);
}

// The comment: "Tqn " and one enciphered block, 28 Base64 characters; the same password under the
// same key gives the same comment, another password another.
TEST(ArchiveKey, CommentIsTwentyEightCharactersWithTheTag) {
  DeriveArchiveKey();
  char a[16], b[16];
  ASSERT_TRUE(DrawArchivePassword(a));
  ASSERT_TRUE(DrawArchivePassword(b));
  EXPECT_EQ(std::strlen(a), kArchivePasswordLength);
  EXPECT_STRNE(a, b);
  std::string ca, ca2, cb;
  ASSERT_TRUE(MakeArchiveComment(ArchiveKey(), a, &ca));
  ASSERT_TRUE(MakeArchiveComment(ArchiveKey(), a, &ca2));
  ASSERT_TRUE(MakeArchiveComment(ArchiveKey(), b, &cb));
  EXPECT_EQ(ca.size(), kArchiveCommentLength);
  EXPECT_EQ(ca, ca2);
  EXPECT_NE(ca, cb);
  EXPECT_EQ(ca.substr(0, 4), "VHFu");  // Base64 of "Tqn"
  EXPECT_EQ(cb.substr(0, 4), "VHFu");
}

}  // namespace
