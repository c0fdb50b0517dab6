// Hives from users' disks whose values carry types the registry never names.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/last_error.h"
#include "platform/offline_hive.h"
#include "support/test_support.h"

using platform::HiveValueType;
using platform::OfflineHive;

namespace {

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

constexpr uint32_t kOddType = 268435459;  // 0x10000003

// Rewrites the type field of the value records named `name` in the hive file (a commit may leave an
// earlier copy in a free cell).
void PatchValueType(const std::string& file, const std::string& name, uint32_t type) {
  std::string bytes = testsupport::ReadFileBytes(file);
  size_t patched = 0;
  for (size_t at = bytes.find("vk"); at != std::string::npos; at = bytes.find("vk", at + 1)) {
    if (at + 20 + name.size() > bytes.size()) break;
    uint16_t nameLength;
    std::memcpy(&nameLength, &bytes[at + 2], 2);
    if (nameLength != name.size() || bytes.compare(at + 20, name.size(), name) != 0) continue;
    std::memcpy(&bytes[at + 12], &type, 4);
    ++patched;
  }
  testsupport::WriteFileBytes(file, bytes);
  EXPECT_GE(patched, 1u);
}

TEST(OfflineHiveTypes, ATypeOutsideTheRegistrysOwnIsReadKeptAndRefusedAsANumber) {
  testsupport::TempDir dir;
  const std::string file = dir / "SYSTEM";
  {
    auto hive = OfflineHive::Create(U16(file).c_str(), u"ROOT");
    ASSERT_TRUE(hive) << platform::GetLastError();
    ASSERT_TRUE(hive->WriteDword(u"Select", u"Odd", 0x01020304));
    ASSERT_TRUE(hive->WriteDword(u"Select", u"Current", 1));
    ASSERT_TRUE(hive->Commit());
  }
  PatchValueType(file, "Odd", kOddType);

  auto hive = OfflineHive::Open(U16(file).c_str(), true);
  ASSERT_TRUE(hive);
  HiveValueType type = HiveValueType::None;
  ASSERT_TRUE(hive->GetValueType(u"Select", u"Odd", &type));
  EXPECT_EQ(static_cast<uint32_t>(type), kOddType);
  std::vector<uint8_t> raw;
  type = HiveValueType::None;
  ASSERT_TRUE(hive->ReadBinary(u"Select", u"Odd", &raw, &type));
  EXPECT_EQ(static_cast<uint32_t>(type), kOddType);
  EXPECT_EQ(raw, (std::vector<uint8_t>{4, 3, 2, 1}));
  uint32_t number = 0;
  EXPECT_FALSE(hive->ReadDword(u"Select", u"Odd", &number));
  EXPECT_EQ(platform::GetLastError(), ERROR_UNSUPPORTED_TYPE);
  std::u16string text;
  EXPECT_FALSE(hive->ReadString(u"Select", u"Odd", &text));

  // Deleting a neighbour rewrites the key's values: the odd type survives it, and a written one too.
  ASSERT_TRUE(hive->DeleteValue(u"Select", u"Current"));
  const uint8_t blob[] = {9};
  ASSERT_TRUE(hive->WriteBinary(u"Select", u"Written", blob, 1, static_cast<HiveValueType>(kOddType + 1)));
  ASSERT_TRUE(hive->Commit());
  hive = OfflineHive::Open(U16(file).c_str(), false);
  ASSERT_TRUE(hive);
  ASSERT_TRUE(hive->GetValueType(u"Select", u"Odd", &type));
  EXPECT_EQ(static_cast<uint32_t>(type), kOddType);
  ASSERT_TRUE(hive->GetValueType(u"Select", u"Written", &type));
  EXPECT_EQ(static_cast<uint32_t>(type), kOddType + 1);
  EXPECT_FALSE(hive->GetValueType(u"Select", u"Current", &type));
}

}  // namespace
