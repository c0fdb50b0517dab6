/*
 * Tests SettingsStore, a store of typed values under key paths matched regardless of letter case,
 * kept in one JSON file. It covers round trips, missing and damaged data, and nested deletes. It
 * also covers whether a rewrite is atomic for a reader in another process, whether concurrent
 * writers keep each other's values, how the file path is chosen, and refusal of folders another
 * user could change. The fixture tests run in a SettingsSandbox whose file() is the store's file.
 */
#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"

using platform::SettingsStore;
using platform::SettingType;

namespace {

// The key path used throughout. Some calls respell it in another letter case to test matching.
constexpr const char16_t* kKey = u"Software\\YRV";

class SettingsStoreTest : public ::testing::Test {
 protected:
  testsupport::SettingsSandbox sandbox_;
};

}  // namespace

TEST_F(SettingsStoreTest, TypedValuesRoundTripThroughTheFile) {
  // The string mixes a backslash, CJK characters, quotes and a newline, all of which must be
  // escaped in the file and restored exactly.
  const std::u16string text = u"D:\\\u6570\u636e \"quoted\"\n";
  // The empty entry in the middle must survive, so the list reads back as three entries, not two.
  const std::vector<std::u16string> multi = {u"one", u"", u"\u4e09"};
  const uint8_t guid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  ASSERT_TRUE(SettingsStore::WriteDword(kKey, u"AutoUpdate", 0xFFFFFFFFu));
  ASSERT_TRUE(SettingsStore::WriteString(kKey, u"AppDataDir", text));
  ASSERT_TRUE(SettingsStore::WriteMultiString(kKey, u"List", multi));
  ASSERT_TRUE(SettingsStore::WriteBinary(kKey, u"BCDGuid", guid, sizeof guid));
  // A zero-length binary given a null pointer is still stored, and reads back as an empty vector.
  ASSERT_TRUE(SettingsStore::WriteBinary(kKey, u"BootIni", nullptr, 0));
  // The first write creates the store file.
  ASSERT_TRUE(std::filesystem::exists(sandbox_.file()));

  uint32_t d = 0;
  std::u16string s;
  std::vector<std::u16string> m;
  std::vector<uint8_t> b;
  // Key paths and value names ignore letter case.
  ASSERT_TRUE(SettingsStore::ReadDword(u"SOFTWARE\\yrv", u"autoupdate", &d));
  EXPECT_EQ(d, 0xFFFFFFFFu);
  ASSERT_TRUE(SettingsStore::ReadString(kKey, u"AppDataDir", &s));
  EXPECT_EQ(s, text);
  ASSERT_TRUE(SettingsStore::ReadMultiString(kKey, u"List", &m));
  EXPECT_EQ(m, multi);
  ASSERT_TRUE(SettingsStore::ReadBinary(kKey, u"BCDGuid", &b));
  EXPECT_EQ(b, std::vector<uint8_t>(guid, guid + 16));
  ASSERT_TRUE(SettingsStore::ReadBinary(kKey, u"BootIni", &b));
  EXPECT_TRUE(b.empty());
  SettingType t;
  ASSERT_TRUE(SettingsStore::GetValueType(kKey, u"List", &t));
  EXPECT_EQ(t, SettingType::MultiString);

  // A value of another type is not read as this one; rewriting changes its type.
  EXPECT_FALSE(SettingsStore::ReadDword(kKey, u"AppDataDir", &d));
  EXPECT_EQ(platform::GetLastError(), ERROR_UNSUPPORTED_TYPE);
  // Reading a string as a dword fails with ERROR_UNSUPPORTED_TYPE. Writing a dword under the
  // upper-case name replaces the string and changes its type.
  ASSERT_TRUE(SettingsStore::WriteDword(kKey, u"APPDATADIR", 7));
  ASSERT_TRUE(SettingsStore::ReadDword(kKey, u"AppDataDir", &d));
  EXPECT_EQ(d, 7u);
  std::vector<std::u16string> names;
  ASSERT_TRUE(SettingsStore::ListValues(kKey, &names));
  // Replacing AppDataDir added no second entry. It keeps its first spelling and position, after
  // AutoUpdate and before List.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"AutoUpdate", u"AppDataDir", u"List", u"BCDGuid", u"BootIni"}));
}

TEST_F(SettingsStoreTest, MissingKeysAndValues) {
  uint32_t d;
  // Before anything is written, key and value lookups both fail with ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(SettingsStore::KeyExists(kKey));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(SettingsStore::ReadDword(kKey, u"DebugOutput", &d));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(SettingsStore::CreateKey(kKey));
  // CreateKey makes every parent, so "Software" exists and is found in lower case.
  EXPECT_TRUE(SettingsStore::KeyExists(u"software"));  // parents come with the key
  EXPECT_FALSE(SettingsStore::ReadDword(kKey, u"DebugOutput", &d));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(SettingsStore::DeleteValue(kKey, u"DebugOutput"));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(SettingsStore::WriteString(kKey, u"PendingFileRenameOperations", u"C:\\x.exe.bak"));
  ASSERT_TRUE(SettingsStore::DeleteValue(kKey, u"PendingFileRenameOperations"));
  std::u16string s;
  EXPECT_FALSE(SettingsStore::ReadString(kKey, u"PendingFileRenameOperations", &s));
  // An empty key path fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(SettingsStore::WriteDword(u"", u"x", 1));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  // A path with an empty component, from a doubled backslash, is refused as well.
  EXPECT_FALSE(SettingsStore::WriteDword(u"a\\\\b", u"x", 1));
}

TEST_F(SettingsStoreTest, KeysNestAndDeleteWithTheirSubKeys) {
  // NativeRegistryTwin starts with the letters of NativeRegistry but is a separate key. Deleting
  // NativeRegistry must leave it in place.
  ASSERT_TRUE(SettingsStore::WriteDword(u"NativeRegistry\\Microsoft\\Windows\\CurrentVersion\\RunOnce", u"x", 1));
  ASSERT_TRUE(SettingsStore::WriteDword(u"NativeRegistry\\Other", u"y", 2));
  ASSERT_TRUE(SettingsStore::WriteDword(u"NativeRegistryTwin", u"z", 3));
  std::vector<std::u16string> sub;
  ASSERT_TRUE(SettingsStore::ListSubKeys(u"NativeRegistry", &sub));
  // Only direct children are listed; Windows, below Microsoft, is not.
  EXPECT_EQ(sub, (std::vector<std::u16string>{u"Microsoft", u"Other"}));
  ASSERT_TRUE(SettingsStore::DeleteKey(u"nativeregistry"));
  EXPECT_FALSE(SettingsStore::KeyExists(u"NativeRegistry\\Microsoft\\Windows"));
  EXPECT_FALSE(SettingsStore::KeyExists(u"NativeRegistry\\Other"));
  EXPECT_TRUE(SettingsStore::KeyExists(u"NativeRegistryTwin"));
  // A second delete of the same key fails with ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(SettingsStore::DeleteKey(u"NativeRegistry"));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SettingsStoreTest, DamagedFileIsReportedAndNotOverwritten) {
  std::filesystem::create_directories(std::filesystem::path(sandbox_.file()).parent_path());
  // Truncated JSON makes reads and writes fail with ERROR_BADDB. The failed write must not replace
  // the damaged file with a fresh store, so the bytes stay identical.
  testsupport::WriteFileBytes(sandbox_.file(), "{\"keys\": {\"Software\\\\YRV\": {\"A\": ");
  uint32_t d;
  EXPECT_FALSE(SettingsStore::ReadDword(kKey, u"A", &d));
  EXPECT_EQ(platform::GetLastError(), ERROR_BADDB);
  EXPECT_FALSE(SettingsStore::WriteDword(kKey, u"A", 1));
  EXPECT_EQ(platform::GetLastError(), ERROR_BADDB);
  EXPECT_EQ(testsupport::ReadFileBytes(sandbox_.file()), "{\"keys\": {\"Software\\\\YRV\": {\"A\": ");
  // The file is well-formed JSON, but a dword stored as -1 is outside the unsigned 32-bit range
  // and is still reported as ERROR_BADDB.
  testsupport::WriteFileBytes(sandbox_.file(), "{\"keys\": {\"K\": {\"A\": {\"type\": \"dword\", \"data\": -1}}}}");
  EXPECT_FALSE(SettingsStore::ReadDword(u"K", u"A", &d));
  EXPECT_EQ(platform::GetLastError(), ERROR_BADDB);
}

// A reader in another process never sees a half-written file while the store is rewritten.
TEST_F(SettingsStoreTest, WritesAreAtomic) {
  // 3000 characters make a partly written file likely to show up as a failed or short read.
  const std::u16string big(3000, u'a');
  ASSERT_TRUE(SettingsStore::WriteString(kKey, u"Big", big));
  const std::string stopFile = sandbox_.dir() / "stop";
  // The child reads in a loop until the stop file appears, counting every failed read or wrong
  // length. Its exit status carries the result back.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int bad = 0;
    while (!std::filesystem::exists(stopFile)) {
      std::u16string s;
      if (!SettingsStore::ReadString(kKey, u"Big", &s) || s.size() != 3000) ++bad;
    }
    _exit(bad > 0 ? 1 : 0);
  }
  for (int i = 0; i < 150; ++i) {
    // Each round rewrites Big with the next letter and also writes Counter, so the file is
    // rewritten 300 times while the child reads.
    ASSERT_TRUE(SettingsStore::WriteString(kKey, u"Big", std::u16string(3000, static_cast<char16_t>(u'a' + i % 26))));
    ASSERT_TRUE(SettingsStore::WriteDword(kKey, u"Counter", static_cast<uint32_t>(i)));
  }
  testsupport::WriteFileBytes(stopFile, "");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader saw a partial store";
  // No .tmp file is left beside the store once the writes end.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.file() + ".tmp"));
}

// Processes writing at the same time lose none of each other's values.
TEST_F(SettingsStoreTest, ProcessesDoNotLoseEachOthersWrites) {
  std::vector<pid_t> children;
  // Each of three processes writes 20 names of the form "v", a letter for the process and a letter
  // for the index: w=1, i=2 gives "vbC". Reaching 60 names means no rewrite dropped values another
  // process added in between.
  for (int w = 0; w < 3; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 20; ++i) {
        std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'a' + w)) +
                              std::u16string(1, static_cast<char16_t>(u'A' + i));
        ok = SettingsStore::WriteDword(kKey, name.c_str(), static_cast<uint32_t>(i)) && ok;
      }
      // _exit ends the child without running the parent's gtest teardown or exit handlers.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::u16string> names;
  ASSERT_TRUE(SettingsStore::ListValues(kKey, &names));
  EXPECT_EQ(names.size(), 60u);
}

// With the setter cleared, ZZ_SETTINGS_FILE decides the path. A non-empty SetFilePath overrides
// it. Clearing both gives a path other than the one from the environment.
TEST(SettingsStoreLocation, RedirectedByEnvironmentAndSetter) {
  testsupport::TempDir dir;
  SettingsStore::SetFilePath("");
  ASSERT_EQ(setenv("ZZ_SETTINGS_FILE", (dir / "env.json").c_str(), 1), 0);
  EXPECT_EQ(SettingsStore::GetFilePath(), dir / "env.json");
  ASSERT_TRUE(SettingsStore::WriteDword(kKey, u"A", 1));
  EXPECT_TRUE(std::filesystem::exists(dir / "env.json"));
  SettingsStore::SetFilePath(dir / "set.json");
  // set.json was never written, so the key is missing there, which shows the setter took
  // precedence over the environment.
  EXPECT_FALSE(SettingsStore::KeyExists(kKey));
  SettingsStore::SetFilePath("");
  unsetenv("ZZ_SETTINGS_FILE");
  EXPECT_NE(SettingsStore::GetFilePath(), dir / "env.json");
}

// The store's folder plays the one a user's HOME gives root under "sudo -E": whoever may change it
// plants links where the store writes. Only a folder private to this user is written or read; in one,
// a leftover link is replaced, never followed.
TEST(SettingsStoreFolder, OnlyAPrivateFolderIsUsed) {
  // This is just a uid other than the test's own. Giving a file to it needs root, so those cases
  // are skipped for other users.
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    mode_t parentMode;
    bool parentForeign;
    mode_t folderMode;
    bool folderForeign;
    bool used;
  } cases[] = {
      {"folder of another user", 0755, false, 0755, true, false},
      {"folder others may write", 0755, false, 0777, false, false},
      {"folder its group may write", 0755, false, 0770, false, false},
      {"below a folder of another user", 0755, true, 0700, false, false},
      {"below a folder others may write", 0777, false, 0700, false, false},
      {"private folder with a leftover link", 0755, false, 0700, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need a foreign owner run only as root; the rest run as any user.
    if ((c.parentForeign || c.folderForeign) && geteuid() != 0) continue;  // needs another owner
    testsupport::TempDir root;
    const std::string parent = root / "home", folder = parent + "/state", victim = root / "victim";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    testsupport::WriteFileBytes(victim, "precious");
    testsupport::WriteFileBytes(
        folder + "/settings.json",
        "{\"keys\":{\"Software\\\\YRV\":{\"RpcSecret\":{\"type\":\"string\",\"data\":\"planted\"}}}}");
    // A symlink sits at the temporary file's name and points at victim. A store that wrote through
    // it would overwrite "precious".
    ASSERT_EQ(symlink(victim.c_str(), (folder + "/settings.json.tmp").c_str()), 0);
    // In refused cases the lock file's name is a link to a path that does not exist. Opening it
    // with create would make that path appear.
    if (!c.used) {
      ASSERT_EQ(symlink((root / "made-by-root").c_str(), (folder + "/settings.json.lock").c_str()), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.parentMode), 0);
    if (c.folderForeign) {
      ASSERT_EQ(lchown(folder.c_str(), nobody, nobody), 0);
    }
    if (c.parentForeign) {
      ASSERT_EQ(lchown(parent.c_str(), nobody, nobody), 0);
    }
    SettingsStore::SetFilePath(folder + "/settings.json");

    std::u16string secret;
    // Refused folders block reads as well as writes, so even the planted secret is not returned,
    // and both calls fail with ERROR_ACCESS_DENIED.
    EXPECT_EQ(SettingsStore::ReadString(kKey, u"RpcSecret", &secret), c.used);
    EXPECT_EQ(SettingsStore::WriteDword(kKey, u"AutoUpdate", 0), c.used);
    if (!c.used) {
      EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(testsupport::ReadFileBytes(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(root / "made-by-root"));
    if (c.used) {
      EXPECT_EQ(secret, u"planted");
      // In the private folder the store leaves settings.json as a regular file and removes the
      // stale .tmp link instead of writing through it.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder + "/settings.json")));
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/settings.json.tmp")));
      uint32_t d = 1;
      EXPECT_TRUE(SettingsStore::ReadDword(kKey, u"AutoUpdate", &d));
      EXPECT_EQ(d, 0u);
    }
    SettingsStore::SetFilePath("");
    chmod(parent.c_str(), 0700);
  }
}

// Root run with a user's HOME ("sudo -E"): the state folder below it is refused before anything is
// made, so no root-owned folder is left in the user's HOME or in a folder of theirs inside it.
TEST(SettingsStoreFolder, NothingIsMadeInAForeignHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the HOME another owner";
  const uid_t user = 65534;
  // Three starting layouts for HOME: nothing in it, .local, or .local/state, each folder owned by
  // another user. The empty row holds only null pointers, which the loop skips.
  const char* existing[][3] = {{}, {".local"}, {".local", ".local/state"}};
  for (const auto& folders : existing) {
    testsupport::TempDir root;
    const std::string home = root / "home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    for (const char* folder : folders) {
      if (!folder) continue;
      ASSERT_EQ(mkdir((home + "/" + folder).c_str(), 0755), 0);
      ASSERT_EQ(lchown((home + "/" + folder).c_str(), user, user), 0);
    }
    ASSERT_EQ(lchown(home.c_str(), user, user), 0);
    SCOPED_TRACE(folders[0] ? folders[0] : "nothing in the HOME");
    // A sorted, recursive listing of HOME, taken before and after, shows the refused write made
    // nothing at any depth.
    auto listing = [&] {
      std::vector<std::string> paths;
      for (const auto& e : std::filesystem::recursive_directory_iterator(home)) paths.push_back(e.path());
      std::sort(paths.begin(), paths.end());
      return paths;
    };
    const auto before = listing();
    // The file lies several levels below HOME, in folders that do not all exist. The store must
    // refuse before making any of them.
    SettingsStore::SetFilePath(home + "/.local/state/zizorozav/settings.json");
    EXPECT_FALSE(SettingsStore::WriteDword(kKey, u"AutoUpdate", 0));
    EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(listing(), before);
    SettingsStore::SetFilePath("");
  }
}
