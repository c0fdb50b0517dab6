// Hives written through OfflineHive, read back by hivexget and hivexml (libhivex-bin).
#include "platform/offline_hive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "formats/hive_template.h"
#include "platform/last_error.h"
#include "support/test_support.h"

using platform::HiveValueType;
using platform::OfflineHive;
using testsupport::ShellQuote;

namespace {

// Each byte becomes one UTF-16 unit, so only ASCII paths convert correctly.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Runs hivexget with the key path and value name quoted for the shell, and returns its output
// text. A nonzero exit is recorded as a failure, but the output is still returned so the caller's
// check shows it.
std::string HivexGet(const std::string& file, const std::string& key, const std::string& value) {
  auto r = testsupport::Run("hivexget " + ShellQuote(file) + " " + ShellQuote(key) + " " + ShellQuote(value));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

class OfflineHiveTest : public ::testing::Test {
 protected:
  // Every test here needs both hivex command-line tools. Without them the test is skipped rather
  // than failed.
  void SetUp() override {
    if (!testsupport::HaveTool("hivexget") || !testsupport::HaveTool("hivexml")) GTEST_SKIP() << "libhivex-bin missing";
  }
  testsupport::TempDir dir_;
};

TEST_F(OfflineHiveTest, EmptyTemplateIsAHiveTheReferenceReaderAccepts) {
  const std::string file = dir_ / "empty";
  // The image from MakeEmptyHive is written byte for byte. hivexml must then parse it and report
  // the given name as the root node.
  testsupport::WriteFileBytes(file, [] {
    auto image = formats::MakeEmptyHive(u"NewStoreRoot");
    return std::string(image.begin(), image.end());
  }());
  auto r = testsupport::Run("hivexml " + ShellQuote(file));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("<node name=\"NewStoreRoot\" root=\"1\""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("<hive"), std::string::npos);
  // Names that cannot be stored in the compact form are refused rather than mangled.
  EXPECT_TRUE(formats::MakeEmptyHive(u"澜岳").empty());
  // A name with characters outside the compact form, or one of 256 characters, gives an empty
  // image instead of a truncated or altered one.
  EXPECT_TRUE(formats::MakeEmptyHive(std::u16string(256, u'x')).empty());
}

TEST_F(OfflineHiveTest, EveryValueKindReadsBackInTheReferenceTools) {
  const std::string file = dir_ / "BCD";
  {
    auto hive = OfflineHive::Create(U16(file).c_str(), u"NewStoreRoot");
    ASSERT_TRUE(hive) << platform::GetLastError();
    // None of these key levels exist yet; WriteString makes every missing one, and hivexget finds
    // the value under the full path.
    const char16_t* key = u"Objects\\{9DEA862C-5CDD-4E70-ACC1-F32B344D4795}\\Elements\\12000004";
    ASSERT_TRUE(hive->WriteString(key, u"Element", u"澜岳装机 PE"));
    ASSERT_TRUE(hive->WriteMultiString(u"Objects\\X", u"List", {u"{a}", u"第二"}));
    ASSERT_TRUE(hive->WriteDword(u"Objects\\X", u"Type", 0x10100002));
    ASSERT_TRUE(hive->WriteQword(u"Objects\\X", u"Timeout", 30));
    const uint8_t bytes[] = {1, 0, 0xFF, 7};
    ASSERT_TRUE(hive->WriteBinary(u"Objects\\X", u"Blob", bytes, sizeof bytes));
    // An empty key path and an empty value name address the root key's default value.
    ASSERT_TRUE(hive->WriteString(u"", u"", u"root default"));
    ASSERT_TRUE(hive->Commit());
  }
  EXPECT_EQ(HivexGet(file, "\\Objects\\{9DEA862C-5CDD-4E70-ACC1-F32B344D4795}\\Elements\\12000004", "Element"),
            "澜岳装机 PE\n");
  // hivexget prints a dword in decimal: 0x10100002 is 269484034.
  EXPECT_EQ(HivexGet(file, "\\Objects\\X", "Type"), "269484034\n");
  auto all = testsupport::Run("hivexml " + ShellQuote(file));
  ASSERT_EQ(all.exitCode, 0) << all.output;
  // hivexml shows the multi-string's closing empty entry as a trailing empty string element.
  // ReadMultiString below still returns only the two real strings.
  for (const char* part : {"<value type=\"int32\" key=\"Type\" value=\"269484034\">",
                           "<value type=\"int64\" key=\"Timeout\" value=\"30\">",
                           "key=\"List\"><string>{a}</string><string>第二</string><string></string>",
                           "<value type=\"binary\" encoding=\"base64\" key=\"Blob\" value=\"AQD/Bw==\">"})
    EXPECT_NE(all.output.find(part), std::string::npos) << part << "\n" << all.output;

  // Reopened: every kind reads back through the service itself, names regardless of case.
  auto hive = OfflineHive::Open(U16(file).c_str(), false);
  ASSERT_TRUE(hive);
  std::vector<std::u16string> list;
  // Different letter case in both the key path and the value name still finds the value.
  ASSERT_TRUE(hive->ReadMultiString(u"objects\\x", u"LIST", &list));
  EXPECT_EQ(list, (std::vector<std::u16string>{u"{a}", u"第二"}));
  uint64_t q = 0;
  ASSERT_TRUE(hive->ReadQword(u"Objects\\X", u"Timeout", &q));
  EXPECT_EQ(q, 30u);
  uint32_t d = 0;
  // A qword is not read as a dword and fails with ERROR_UNSUPPORTED_TYPE. A missing key fails with
  // ERROR_FILE_NOT_FOUND instead.
  EXPECT_FALSE(hive->ReadDword(u"Objects\\X", u"Timeout", &d));
  EXPECT_EQ(platform::GetLastError(), ERROR_UNSUPPORTED_TYPE);
  std::u16string s;
  EXPECT_FALSE(hive->ReadString(u"Objects\\Missing", u"x", &s));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(hive->ReadString(u"", u"", &s));
  EXPECT_EQ(s, u"root default");
  // The hive was opened with false, which the call treats as read-only, so writes are refused.
  EXPECT_FALSE(hive->WriteDword(u"Objects\\X", u"Type", 1));  // opened read-only
}

TEST_F(OfflineHiveTest, DeletesKeepTheRestAndCommitReplacesTheFileWhole) {
  const std::string file = dir_ / "SOFTWARE";
  auto hive = OfflineHive::Create(U16(file).c_str(), u"ROOT");
  ASSERT_TRUE(hive);
  ASSERT_TRUE(hive->WriteDword(u"A", u"one", 1));
  ASSERT_TRUE(hive->WriteDword(u"A", u"two", 2));
  ASSERT_TRUE(hive->WriteDword(u"A", u"three", 3));
  ASSERT_TRUE(hive->CreateKey(u"A\\B\\C"));
  ASSERT_TRUE(hive->CreateKey(u"A\\D"));
  // Value names match regardless of case: "TWO" removes "two", and a second delete finds nothing.
  ASSERT_TRUE(hive->DeleteValue(u"A", u"TWO"));
  EXPECT_FALSE(hive->DeleteValue(u"A", u"two"));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  // Deleting A\B takes its subkey C with it, while D stays. The root key, given as an empty path,
  // cannot be deleted.
  ASSERT_TRUE(hive->DeleteKey(u"A\\B"));
  EXPECT_FALSE(hive->DeleteKey(u""));
  ASSERT_TRUE(hive->Commit());
  // Writes after Commit stay in memory only. hivexml reads the file, which holds just what the
  // last Commit wrote.
  ASSERT_TRUE(hive->WriteDword(u"A", u"four", 4));  // not committed: the file keeps the old hive

  auto xml = testsupport::Run("hivexml " + ShellQuote(file));
  ASSERT_EQ(xml.exitCode, 0) << xml.output;
  EXPECT_NE(xml.output.find("key=\"one\""), std::string::npos);
  EXPECT_NE(xml.output.find("key=\"three\""), std::string::npos);
  EXPECT_EQ(xml.output.find("key=\"two\""), std::string::npos);
  EXPECT_EQ(xml.output.find("key=\"four\""), std::string::npos);
  EXPECT_EQ(xml.output.find("name=\"B\""), std::string::npos);
  EXPECT_NE(xml.output.find("name=\"D\""), std::string::npos);
  // Nothing is left beside the hive by the commits.
  auto ls = testsupport::Run("ls -A " + ShellQuote(dir_.path()));
  // ls -A also lists hidden entries, so any temporary or lock file left by the commits would
  // appear here.
  EXPECT_EQ(ls.output, "SOFTWARE\n");
}

TEST_F(OfflineHiveTest, CreateNeverReusesOrFollowsWhatIsThere) {
  // The link's target has content of its own, so the test can show it was neither reused nor
  // written through.
  const std::string target = dir_ / "victim";
  testsupport::WriteFileBytes(target, "keep");
  const std::string link = dir_ / "BCD";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(OfflineHive::Create(U16(link).c_str(), u"R"));
  EXPECT_FALSE(OfflineHive::Create(U16(target).c_str(), u"R"));
  // The plain-file attempt must fail with ERROR_FILE_EXISTS, and the link attempt must not have
  // changed the target either.
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(testsupport::ReadFileBytes(target), "keep");
  // A file that is no hive does not open.
  EXPECT_FALSE(OfflineHive::Open(U16(target).c_str(), true));
}

}  // namespace
