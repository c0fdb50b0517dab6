// GlobalConfig::Load over a private settings file, a fake partition list and drives mapped to
// private folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/global_config.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::SettingsStore;
// Settings key that Load reads and the writers store into; KeyExists on it shows whether anything
// was written.
constexpr const char16_t* kKey = u"Software\\YRV";
// Decimal gigabytes, while the data folder walk measures against 1 GiB (1,073,741,824 bytes), so 2
// * GB is above that mark and GB / 2 is below it.
constexpr uint64_t GB = 1000ull * 1000 * 1000;

std::u16string Str(const WideString& s) { return s.GetText(); }

// Each test runs against its own settings store and a temporary folder in which D:, E: and F: are
// mapped to subfolders, so the data folder that Load picks can be seen on the host.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char16_t letter : {u'D', u'E', u'F'}) {
      std::string dir = tmp_ / std::string(1, static_cast<char>(letter));
      fs::create_directory(dir);
      ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(letter, dir));
    }
  }
  void TearDown() override {
    // An empty host path removes each mapping before tmp_ is deleted, so no later test sees these
    // drives.
    for (char16_t letter : {u'D', u'E', u'F'}) platform::VolumeNamespace::SetMountPoint(letter, "");
  }
  // Replaces the disk list with a fixed one; the lambda holds its own copy of the list and always
  // reports success.
  void Partitions(GlobalConfig& c, std::vector<DataFolderCandidate> list) {
    c.SetDataFolderCandidatesProvider([list](std::vector<DataFolderCandidate>* out) {
      *out = list;
      return true;
    });
  }
  // Host side of a mapped drive: "E/KEXOData" is the folder that E:\KEXOData names.
  bool HostDir(const std::string& rel) { return fs::is_directory(tmp_ / rel); }

  testsupport::SettingsSandbox settings_;
  testsupport::TempDir tmp_;
};

TEST_F(LoadTest, DefaultsWithoutStoredSettingsAndTheShippedConfig) {
  GlobalConfig c;
  // D: has 2,000,000,000 bytes free and E: has 5,000,000,000, both above 1 GiB; F: has
  // 500,000,000, which is below it.
  Partitions(c, {{u'D', 2 * GB}, {u'E', 5 * GB}, {u'F', GB / 2}});
  c.Load();
  EXPECT_TRUE(c.AutoUpdate());
  EXPECT_TRUE(c.RebootAfterDone());
  EXPECT_FALSE(c.DebugOutput());
  EXPECT_EQ(Str(c.GetVersion()), u"1.0.1.1");  // from the payload's config.xml
  EXPECT_NE(c.GetLink(kLinkWebsite), nullptr);
  // No KEXOData anywhere: the walk stops at the small partition, the folder goes on E:.
  EXPECT_EQ(Str(c.GetAppDataDir()), u"E:\\KEXOData");
  EXPECT_TRUE(HostDir("E/KEXOData"));
  EXPECT_FALSE(HostDir("D/KEXOData"));
  EXPECT_FALSE(SettingsStore::KeyExists(kKey));  // the choice is not written back
}

TEST_F(LoadTest, StoredValuesCountOnlyWithTheirTypes) {
  ASSERT_TRUE(SettingsStore::WriteDword(kKey, u"AutoUpdate", 0));
  ASSERT_TRUE(SettingsStore::WriteString(kKey, u"RebootAfterDone", u"0"));  // wrong type: ignored
  // Four bytes holding 1, but stored as binary rather than as a DWORD, so DebugOutput keeps its
  // default of false.
  ASSERT_TRUE(SettingsStore::WriteBinary(kKey, u"DebugOutput", "\1\0\0\0", 4));
  GlobalConfig c;
  Partitions(c, {{u'D', 5 * GB}});
  c.Load();
  EXPECT_FALSE(c.AutoUpdate());
  EXPECT_TRUE(c.RebootAfterDone());
  EXPECT_FALSE(c.DebugOutput());
}

TEST_F(LoadTest, StoredAppDataDirIsUsedWhileItExists) {
  fs::create_directories(tmp_ / "D/Mine");
  ASSERT_TRUE(SettingsStore::WriteString(kKey, u"AppDataDir", u"D:\\Mine\\"));
  GlobalConfig c;
  Partitions(c, {{u'E', 5 * GB}});
  c.Load();
  EXPECT_EQ(Str(c.GetAppDataDir()), u"D:\\Mine");  // one trailing "\" removed
  EXPECT_FALSE(HostDir("E/KEXOData"));

  // A stored text with a NUL inside counts up to the NUL.
  ASSERT_TRUE(SettingsStore::WriteString(kKey, u"AppDataDir", std::u16string(u"D:\\Mine\0junk", 12)));
  // No disk list is installed for c2; the expected folder comes from the stored text.
  GlobalConfig c2;
  c2.Load();
  EXPECT_EQ(Str(c2.GetAppDataDir()), u"D:\\Mine");
}

TEST_F(LoadTest, VanishedAppDataDirIsReplacedAndTheStoreKeepsIt) {
  ASSERT_TRUE(SettingsStore::WriteString(kKey, u"AppDataDir", u"D:\\Gone"));
  fs::create_directories(tmp_ / "F/KEXOData");
  GlobalConfig c;
  // The existing folder on the smaller F: is still taken: every partition before it has more
  // than 1 GiB free.
  Partitions(c, {{u'D', 9 * GB}, {u'E', 5 * GB}, {u'F', 2 * GB}});
  c.Load();
  EXPECT_EQ(Str(c.GetAppDataDir()), u"F:\\KEXOData");
  // The replacement stays in memory only; the store keeps the vanished path.
  std::u16string stored;
  ASSERT_TRUE(SettingsStore::ReadString(kKey, u"AppDataDir", &stored));
  EXPECT_EQ(stored, u"D:\\Gone");
}

TEST_F(LoadTest, NoDiskListLeavesTheDirectoryEmpty) {
  GlobalConfig c;
  c.SetDataFolderCandidatesProvider([](std::vector<DataFolderCandidate>*) { return false; });
  c.Load();
  EXPECT_TRUE(c.GetAppDataDir().IsEmpty());
}

TEST_F(LoadTest, WritersStoreTheirValues) {
  GlobalConfig c;
  ASSERT_TRUE(c.SetAutoUpdate(false));
  EXPECT_FALSE(c.AutoUpdate());
  // Seeded with 7 so that the read below has to overwrite it.
  uint32_t v = 7;
  ASSERT_TRUE(SettingsStore::ReadDword(kKey, u"AutoUpdate", &v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(c.WriteRegistryFlag(u"DebugOutput", true));
  ASSERT_TRUE(SettingsStore::ReadDword(kKey, u"DebugOutput", &v));
  EXPECT_EQ(v, 1u);
  // A null value name is refused and nothing is stored.
  EXPECT_FALSE(c.WriteRegistryFlag(nullptr, true));
  ASSERT_TRUE(c.SetAppDataDir(u"E:\\Data"));
  EXPECT_EQ(Str(c.GetAppDataDir()), u"E:\\Data");
  std::u16string stored;
  ASSERT_TRUE(SettingsStore::ReadString(kKey, u"AppDataDir", &stored));
  EXPECT_EQ(stored, u"E:\\Data");
}

TEST_F(LoadTest, WinPENeverWritesTheUpdateSetting) {
  // Start options naming MININT mark the run as WinPE; SetAutoUpdate then reports success, yet
  // neither the value in memory nor the store changes.
  ASSERT_TRUE(
      SettingsStore::WriteString(u"SYSTEM\\CurrentControlSet\\Control", u"SystemStartOptions", u" NOEXECUTE  MININT"));
  GlobalConfig c;
  EXPECT_TRUE(c.SetAutoUpdate(false));
  EXPECT_TRUE(c.AutoUpdate());
  EXPECT_FALSE(SettingsStore::KeyExists(kKey));
}

}  // namespace
