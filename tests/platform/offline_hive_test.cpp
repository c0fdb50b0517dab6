// Hives from users' disks: values with types the registry never names, and damaged cells that the
// hive library would free blindly.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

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

// The offset of the cell holding the record in use with this id ("nk", "vk") and name.
size_t FindRecord(const std::string& bytes, const char* id, const std::string& name) {
  const bool key = id[0] == 'n';
  const size_t nameAt = key ? 76 : 20, lengthAt = key ? 72 : 2;
  for (size_t at = bytes.find(id); at != std::string::npos; at = bytes.find(id, at + 1)) {
    if (at < 4 || at + nameAt + name.size() > bytes.size()) continue;
    int32_t cell;
    uint16_t nameLength;
    std::memcpy(&cell, &bytes[at - 4], 4);
    std::memcpy(&nameLength, &bytes[at + lengthAt], 2);
    if (cell < 0 && nameLength == name.size() && bytes.compare(at + nameAt, name.size(), name) == 0) return at - 4;
  }
  ADD_FAILURE() << "no " << id << " " << name;
  return 0;
}

uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, &bytes[at], 4);
  return v;
}
void Put32(std::string* bytes, size_t at, uint32_t v) { std::memcpy(&(*bytes)[at], &v, 4); }

// A hive whose cells are damaged where a delete or a rewrite of values would free them: every such
// edit ends with an error and the process lives on, the file is never touched by it, and keys whose
// cells are sound can still be edited and written back.
TEST(OfflineHiveDamage, EditsThatWouldFreeDamagedCellsAreRefused) {
  struct Case {
    const char* damage;
    std::function<void(std::string*)> patch;
    std::vector<std::function<bool(OfflineHive&)>> refused;
  };
  const auto deleteA = [](OfflineHive& h) { return h.DeleteKey(u"A"); };
  const auto deleteB = [](OfflineHive& h) { return h.DeleteKey(u"A\\B"); };
  const auto writeA = [](OfflineHive& h) { return h.WriteDword(u"A", u"y", 7); };
  const auto dropValueA = [](OfflineHive& h) { return h.DeleteValue(u"A", u"y"); };
  const auto addUnderRoot = [](OfflineHive& h) { return h.CreateKey(u"New"); };
  const Case cases[] = {
      {"a class name that is no cell",
       [](std::string* b) { Put32(b, FindRecord(*b, "nk", "B") + 52, 0x7FFFFFF0); },
       {deleteA, deleteB}},
      {"two values sharing their data",
       [](std::string* b) { Put32(b, FindRecord(*b, "vk", "x2") + 12, Get32(*b, FindRecord(*b, "vk", "x") + 12)); },
       {deleteA, writeA, dropValueA}},
      {"value data that is no cell",
       [](std::string* b) { Put32(b, FindRecord(*b, "vk", "x") + 12, 0x00FFFFF0); },
       {deleteA, writeA, dropValueA}},
      {"a value list that points into a key record",
       [](std::string* b) {
         const size_t a = FindRecord(*b, "nk", "A");
         Put32(b, a + 44, static_cast<uint32_t>(FindRecord(*b, "nk", "B") - 0x1000));
       },
       {deleteA, writeA, dropValueA}},
      {"a key listed twice",
       [](std::string* b) {
         // The root's list names A and C: make both entries A.
         const uint32_t a = static_cast<uint32_t>(FindRecord(*b, "nk", "A") - 0x1000);
         const uint32_t c = static_cast<uint32_t>(FindRecord(*b, "nk", "C") - 0x1000);
         for (size_t at = 0x1000; at + 4 <= b->size(); at += 4)
           if (Get32(*b, at) == c) Put32(b, at, a);
       },
       {deleteA, addUnderRoot}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    testsupport::TempDir dir;
    const std::string file = dir / "SOFTWARE";
    {
      auto hive = OfflineHive::Create(U16(file).c_str(), u"ROOT");
      ASSERT_TRUE(hive);
      ASSERT_TRUE(hive->WriteString(u"A", u"x", u"a value long enough to have its own cell"));
      ASSERT_TRUE(hive->WriteString(u"A", u"x2", u"another value with a cell of its own"));
      ASSERT_TRUE(hive->WriteDword(u"A", u"y", 1));
      ASSERT_TRUE(hive->WriteDword(u"A\\B", u"z", 2));
      ASSERT_TRUE(hive->WriteDword(u"C", u"w", 3));
      ASSERT_TRUE(hive->Commit());
    }
    std::string bytes = testsupport::ReadFileBytes(file);
    c.patch(&bytes);
    testsupport::WriteFileBytes(file, bytes);

    auto hive = OfflineHive::Open(U16(file).c_str(), true);
    ASSERT_TRUE(hive) << platform::GetLastError();
    for (size_t i = 0; i < c.refused.size(); ++i) {
      EXPECT_FALSE(c.refused[i](*hive)) << "edit " << i;
      EXPECT_EQ(platform::GetLastError(), ERROR_BADDB) << "edit " << i;
    }
    EXPECT_EQ(testsupport::ReadFileBytes(file), bytes);
    // A key whose cells are sound is still edited, and the hive written back.
    EXPECT_TRUE(hive->WriteDword(u"", u"Sound", 4));
    EXPECT_TRUE(hive->Commit()) << platform::GetLastError();
  }
}

// The input on which the fuzzer found the library aborting in a key delete (a class name offset
// that is no cell), run through the harness's own edits.
TEST(OfflineHiveDamage, TheFuzzersAbortInputEndsWithAnError) {
  testsupport::TempDir dir;
  const std::string file = dir / "BCD";
  const std::string input = testsupport::ReadFileBytes(
      std::string(ZZ_SOURCE_DIR) + "/tests/platform/fuzz/regressions/offline_hive_deletekey_abort.bin");
  ASSERT_FALSE(input.empty());
  testsupport::WriteFileBytes(file, input);
  auto hive = OfflineHive::Open(U16(file).c_str(), true);
  ASSERT_TRUE(hive);
  std::vector<std::u16string> names;
  ASSERT_TRUE(hive->ListSubKeys(u"", &names));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), u"Description");
  EXPECT_FALSE(hive->DeleteKey(names.front().c_str()));
  EXPECT_EQ(platform::GetLastError(), ERROR_BADDB);
  EXPECT_TRUE(hive->KeyExists(u"Description"));
  EXPECT_EQ(testsupport::ReadFileBytes(file), input);
}

}  // namespace
