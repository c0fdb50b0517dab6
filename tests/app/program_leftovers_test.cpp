#include "app/program_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/global_config.h"
#include "platform/own_leftovers.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

std::u16string ProgramPath(const std::string& host) {
  std::u16string path;
  EXPECT_TRUE(platform::VolumeNamespace::FromHostPath(host, &path));
  return path;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A killed run's leftovers beside the things that merely look like them.
class ProgramLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    if (previous) savedTemp_ = previous;
    hadTemp_ = previous != nullptr;
    setenv("TMPDIR", temp.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadTemp_)
      setenv("TMPDIR", savedTemp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  // A folder of the temporary folder with `mode` and files of these names.
  std::string Folder(const std::string& name, mode_t mode, std::initializer_list<const char*> files) {
    std::string path = temp / name;
    fs::create_directory(path);
    for (const char* f : files) WriteFileBytes(path + "/" + f, "x");
    chmod(path.c_str(), mode);
    return path;
  }

  testsupport::SettingsSandbox settings;
  TempDir temp;
  TempDir program;
  TempDir elsewhere;
  std::string savedTemp_;
  bool hadTemp_ = false;
};

TEST_F(ProgramLeftovers, EngineFoldersOfAKilledRunGoAndNothingElse) {
  const std::string left = Folder("~Ab3dEf9hZ0", 0700, {"aria2c.exe", "aria2.conf"});
  const std::string empty = Folder("~QWERTYUIOP", 0700, {});
  const std::string more = Folder("~Zz0Zz0Zz0Z", 0700, {"aria2c.exe", "notes.txt"});
  const std::string open = Folder("~openopen12", 0755, {"aria2c.exe"});
  const std::string shortName = Folder("~short", 0700, {"aria2c.exe"});
  const std::string otherName = Folder("Xaria2c0123", 0700, {"aria2c.exe"});
  // The engine's names, but a folder where it writes a file.
  const std::string subFolder = Folder("~SubFolder1", 0700, {"aria2.conf"});
  fs::create_directory(subFolder + "/aria2c.exe");
  // Another user's folder of the same naming, and a link of that naming to a folder elsewhere.
  const std::string foreign = Folder("~foreign123", 0700, {"aria2c.exe"});
  const bool root = testsupport::IsRoot();
  if (root) {
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  WriteFileBytes(elsewhere / "aria2c.exe", "theirs");
  fs::create_directory_symlink(elsewhere.path(), temp / "~linklink12");

  // The folder of a run that is still working (another instance, a run with another lock folder)
  // is held and stays, as does an empty one, which may be another run's that is just being made.
  const std::string live = Folder("~LiveLive12", 0700, {"aria2c.exe", "aria2.conf"});
  std::unique_ptr<platform::OwnFolderHold> hold = platform::OwnFolderHold::Take(ProgramPath(live).c_str());
  ASSERT_NE(hold, nullptr);

  const WideString target(ProgramPath(program / "Zizorozav.exe").c_str());
  RemoveProgramLeftovers(target);
  EXPECT_FALSE(Exists(left));
  EXPECT_TRUE(Exists(empty));
  EXPECT_TRUE(Exists(live + "/aria2.conf"));
  for (const std::string& kept : {more, open, shortName, otherName}) EXPECT_TRUE(Exists(kept + "/aria2c.exe")) << kept;
  EXPECT_TRUE(Exists(subFolder + "/aria2.conf"));
  if (root) {
    EXPECT_TRUE(Exists(foreign + "/aria2c.exe"));
  }
  EXPECT_TRUE(Exists(temp / "~linklink12"));
  EXPECT_EQ(testsupport::ReadFileBytes(elsewhere / "aria2c.exe"), "theirs");

  // Once its run has ended, the next start removes it.
  hold.reset();
  RemoveProgramLeftovers(target);
  EXPECT_FALSE(Exists(live));
  const std::u16string livePath = ProgramPath(live);
  EXPECT_EQ(platform::OwnFolderHold::Take(livePath.c_str()), nullptr);
}

TEST_F(ProgramLeftovers, InstallLeftoversGoAndARecordedBackupStays) {
  const std::string target = program / "Zizorozav.exe";
  WriteFileBytes(target, "program");
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {"Zizorozav.exe.~Ab3dEf9h", true},      // the new program, written beside the old one
      {"Zizorozav.exe.bak.~Zz09aB12", true},  // the backup's fresh name
      {"Zizorozav.exe.bak", false},           // a user's own file of that name, as no restart record names it
      {"Zizorozav.exe.~Ab3dEf9", false},      // other names are not the program's
      {"Zizorozav.exe.~Ab3dEf9h0", false},    //
      {"Zizorozav.exe.~Ab3d-f9h", false},     //
      {"Other.exe.~Ab3dEf9h", false},         //
      {"zizorozav.exe.bak", false},           //
  };
  for (const Case& c : cases) WriteFileBytes(program / c.name, "left");
  // A link of the program's naming is left, and what it names too.
  WriteFileBytes(elsewhere / "victim", "theirs");
  fs::create_symlink(elsewhere / "victim", program / "Zizorozav.exe.~LinkLink");

  const WideString targetPath(ProgramPath(target).c_str());
  RemoveProgramLeftovers(targetPath);
  for (const Case& c : cases) EXPECT_EQ(Exists(program / c.name), !c.removed) << c.name;
  EXPECT_TRUE(Exists(target));
  EXPECT_TRUE(Exists(program / "Zizorozav.exe.~LinkLink"));
  EXPECT_EQ(testsupport::ReadFileBytes(elsewhere / "victim"), "theirs");

  // With the restart record naming it, the backup is the restarted run's to delete.
  WriteFileBytes(program / "Zizorozav.exe.bak", "old program");
  ASSERT_TRUE(platform::SettingsStore::WriteString(GlobalConfig::kRegistryKey, u"PendingFileRenameOperations",
                                                   ProgramPath(program / "Zizorozav.exe.bak")));
  RemoveProgramLeftovers(targetPath);
  EXPECT_TRUE(Exists(program / "Zizorozav.exe.bak"));
  if (testsupport::IsRoot()) {
    // Another user's file of the program's naming stays.
    WriteFileBytes(program / "Zizorozav.exe.~Ab3dEf9h", "left");
    ASSERT_EQ(chown((program / "Zizorozav.exe.~Ab3dEf9h").c_str(), 65534, 65534), 0);
    RemoveProgramLeftovers(targetPath);
    EXPECT_TRUE(Exists(program / "Zizorozav.exe.~Ab3dEf9h"));
  }
}

// An end in the middle of copying a finished download into the data folder left it there under a
// fresh name; the next start removes it, and nothing that merely looks like it.
TEST_F(ProgramLeftovers, AHalfCopiedDownloadInTheDataFolderGoes) {
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {"a.iso.~grbmgcjd", true},   {"系统 镜像.iso.~Abcdefgh", true}, {"a.iso", false},      {"a.iso.~grbmgcj", false},
      {"a.iso.~grbmgcjdx", false}, {"a.iso.~grb-gcjd", false},        {".~grbmgcjd", false},
  };
  for (const auto& c : cases) WriteFileBytes(program / c.name, "half");
  // A link of that naming stays, and what it names; so does a folder.
  WriteFileBytes(elsewhere / "victim", "theirs");
  fs::create_symlink(elsewhere / "victim", program / "b.iso.~linklink");
  fs::create_directory(program / "c.iso.~folderab");
  RemoveHalfCopiedDownloads(WideString(ProgramPath(program.path()).c_str()));
  for (const auto& c : cases) EXPECT_EQ(Exists(program / c.name), !c.removed) << c.name;
  EXPECT_TRUE(Exists(program / "b.iso.~linklink"));
  EXPECT_EQ(testsupport::ReadFileBytes(elsewhere / "victim"), "theirs");
  EXPECT_TRUE(Exists(program / "c.iso.~folderab"));
  if (testsupport::IsRoot()) {
    // Another user's file of that naming stays.
    WriteFileBytes(program / "d.iso.~Abcdefgh", "theirs");
    ASSERT_EQ(chown((program / "d.iso.~Abcdefgh").c_str(), 65534, 65534), 0);
    RemoveHalfCopiedDownloads(WideString(ProgramPath(program.path()).c_str()));
    EXPECT_TRUE(Exists(program / "d.iso.~Abcdefgh"));
  }
}

// The data folder's owner may put a link in its place, or in place of a folder on its way, at any time:
// half copies are looked for and removed only in the folder itself, never through a link that account
// may change. Root's file of that naming (a dated dump) where such a link leads stays.
TEST_F(ProgramLeftovers, HalfCopiesAreNeverLookedForThroughALinkAnotherAccountMayChange) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs another account's link";
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  const std::string rootOnly = top / "root-only", home = top / "home", victim = rootOnly + "/db.dump.~20261216";
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  const std::string data = home + "/data", through = home + "/through";
  ASSERT_EQ(symlink(rootOnly.c_str(), data.c_str()), 0);
  ASSERT_EQ(lchown(data.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(top.path().c_str(), through.c_str()), 0);
  ASSERT_EQ(lchown(through.c_str(), 65534, 65534), 0);
  for (const std::string& dataFolder : {data, through + "/root-only"}) {
    SCOPED_TRACE(dataFolder);
    WriteFileBytes(victim, "root's dump");
    RemoveHalfCopiedDownloads(WideString(ProgramPath(dataFolder).c_str()));
    EXPECT_EQ(testsupport::ReadFileBytes(victim), "root's dump");
  }
}

}  // namespace
