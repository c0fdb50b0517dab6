/*
 * Tests the temporary-path register. Paths are registered without duplicates and later deleted by
 * CleanupAtExit. It first runs the SetTeardown steps in step order, then removes each path:
 * folders are emptied deepest first and symbolic links are unlinked, not followed. A volume
 * sandbox maps the Windows-form paths onto host paths. Each test starts and ends with an empty
 * register and no teardown steps.
 */
#include "base/temp_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

namespace fs = std::filesystem;

namespace {

// Converts to UTF-8 for comparisons. A null result becomes an empty string, and the converted
// block is freed here.
std::string Utf8(const char16_t* w) {
  char* u = WideToUtf8(w);
  std::string s = u ? u : "";
  std::free(u);
  return s;
}

class TempPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { CleanupAtExit(); }  // start from an empty register
  void TearDown() override {
    // Clears all four teardown steps, so callbacks that touch this file's globals cannot run
    // during a later test's cleanup.
    for (int i = 0; i < 4; ++i) SetTeardown(static_cast<TeardownStep>(i), nullptr);
    CleanupAtExit();
  }
  // Creates each file with its parent folders and uses the file's relative path as its contents.
  void Tree(const std::vector<std::string>& files) {
    for (const auto& f : files) {
      fs::create_directories(fs::path(vol_.Host(f)).parent_path());
      testsupport::WriteFileBytes(vol_.Host(f), f);
    }
  }
  testsupport::VolumeSandbox vol_;
};

}  // namespace

TEST_F(TempPathsTest, RegisterIgnoresDuplicatesAndMissingPaths) {
  fs::create_directory(vol_.Host("~Folder"));
  RegisterTempPath(vol_.Path(u"~Folder\\").c_str());
  EXPECT_EQ(RegisteredTempPathCount(), 1);
  RegisterTempPath(vol_.Path(u"~FOLDER\\").c_str());  // same path in another letter case
  EXPECT_EQ(RegisteredTempPathCount(), 1);
  // Paths that do not exist are not registered, and neither are null or empty ones.
  RegisterTempPath(vol_.Path(u"missing").c_str());
  EXPECT_EQ(RegisteredTempPathCount(), 1);
  RegisterTempPath(nullptr);
  RegisterTempPath(u"");
  EXPECT_EQ(RegisteredTempPathCount(), 1);
}

TEST_F(TempPathsTest, NestedFoldersAreRemovedDeepestFirstWithTheFolderItself) {
  // The tree mixes files at several depths with an empty leaf folder. Every folder must be emptied
  // before it can be removed.
  Tree({"~tool/vexedit.exe", "~tool/a/b/c/deep.bin", "~tool/a/x.txt", "~tool/a/b2/y.txt", "~tool/empty/.keep"});
  fs::create_directories(vol_.Host("~tool/a/b/empty-leaf"));
  testsupport::WriteFileBytes(vol_.Host("aria2c.exe"), "exe");
  RegisterTempPath(vol_.Path(u"~tool\\").c_str());
  RegisterTempPath(vol_.Path(u"aria2c.exe").c_str());
  EXPECT_EQ(RegisteredTempPathCount(), 2);
  CleanupAtExit();
  EXPECT_FALSE(fs::exists(vol_.Host("~tool")));
  EXPECT_FALSE(fs::exists(vol_.Host("aria2c.exe")));
  EXPECT_EQ(RegisteredTempPathCount(), 0);
}

TEST_F(TempPathsTest, FolderTreeListsParentsBeforeChildren) {
  Tree({"t/f1", "t/a/f2", "t/a/b/f3", "t/c/f4"});
  std::vector<WideString> folders;
  DeleteFolderTree(vol_.Path(u"t").c_str(), &folders);
  std::vector<std::string> names;
  for (const auto& f : folders) names.push_back(Utf8(f));
  ASSERT_EQ(names.size(), 3u);
  // pos gives the index of a name, or 3 (the list size) when the name is absent. So a result below
  // 3 proves that c is listed.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  std::string base = Utf8(vol_.Path(u"t\\").c_str());
  // A parent must come before its child, so walking the list from its end reaches each child
  // before its parent.
  EXPECT_LT(pos(base + "a"), pos(base + "a\\b"));
  EXPECT_LT(pos(base + "c"), 3);
  // Files are gone, folders stay for the caller to remove.
  EXPECT_FALSE(fs::exists(vol_.Host("t/a/b/f3")));
  EXPECT_TRUE(fs::is_directory(vol_.Host("t/a/b")));
}

TEST_F(TempPathsTest, SymbolicLinksAreRemovedNotFollowed) {
  testsupport::TempDir outside;
  testsupport::WriteFileBytes(outside / "precious.txt", "keep");
  fs::create_directory(outside / "sub");
  testsupport::WriteFileBytes(outside / "sub/also.txt", "keep");
  Tree({"~x/own.txt"});
  fs::create_directories(vol_.Host("~x/nested"));
  // Links inside ~x and at the root of a registered path point outside the sandbox. Cleanup must
  // remove the links and leave their targets' contents in place.
  fs::create_directory_symlink(outside.path(), vol_.Host("~x/nested/dirlink"));
  fs::create_symlink(outside / "precious.txt", vol_.Host("~x/filelink"));
  fs::create_directory_symlink(outside / "sub", vol_.Host("linked-root"));
  RegisterTempPath(vol_.Path(u"~x").c_str());
  RegisterTempPath(vol_.Path(u"linked-root").c_str());
  CleanupAtExit();
  // symlink_status looks at the path itself, so a leftover dangling link would still count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(vol_.Host("~x"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(vol_.Host("linked-root"))));
  EXPECT_EQ(testsupport::ReadFileBytes(outside / "precious.txt"), "keep");
  EXPECT_EQ(testsupport::ReadFileBytes(outside / "sub/also.txt"), "keep");
}

namespace {
std::vector<int> gOrder;
std::string gWatched;
bool gWatchedExisted = false;
}  // namespace

TEST_F(TempPathsTest, TeardownStepsRunInOrderBeforeThePathsGo) {
  Tree({"~w/file"});
  gWatched = vol_.Host("~w/file");
  gOrder.clear();
  RegisterTempPath(vol_.Path(u"~w").c_str());
  // Steps are set out of order, to show they run by step and not by the order they were set.
  SetTeardown(TeardownStep::RecoveryWrapper, [] { gOrder.push_back(3); });
  SetTeardown(TeardownStep::DiskList, [] {
    gOrder.push_back(0);
    // Records whether the registered file still exists when the first step runs. This proves the
    // steps run before any path is deleted.
    gWatchedExisted = fs::exists(gWatched);
  });
  SetTeardown(TeardownStep::LocalPEBootEntry, [] { gOrder.push_back(2); });
  SetTeardown(TeardownStep::UsbWriterJob, [] { gOrder.push_back(1); });
  CleanupAtExit();
  EXPECT_EQ(gOrder, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(gWatchedExisted);
  EXPECT_FALSE(fs::exists(gWatched));
}

TEST_F(TempPathsTest, VanishedPathsAreSkipped) {
  Tree({"gone.txt", "stays/x"});
  RegisterTempPath(vol_.Path(u"gone.txt").c_str());
  // The file vanishes after registration. Cleanup must skip it and still empty the register.
  fs::remove(vol_.Host("gone.txt"));
  CleanupAtExit();
  EXPECT_TRUE(fs::exists(vol_.Host("stays/x")));
  EXPECT_EQ(RegisteredTempPathCount(), 0);
}

TEST_F(TempPathsTest, PrivateTempFoldersWithRandomNames) {
  ASSERT_EQ(setenv("TMPDIR", vol_.root().c_str(), 1), 0);
  // With TMPDIR at the sandbox root, each name must be T:\, then ~, then ten letters or digits,
  // then a closing backslash.
  std::regex form(R"(T:\\~[A-Za-z0-9]{10}\\)");
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    std::string n = Utf8(NewTempFolderName());
    EXPECT_TRUE(std::regex_match(n, form)) << n;
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 200u);
  WideString a, b;
  ASSERT_TRUE(CreateTempFolder(&a));
  ASSERT_TRUE(CreateTempFolder(&b));
  EXPECT_NE(a, b);
  std::string host;
  ASSERT_TRUE(platform::VolumeNamespace::ToHostPath(a, &host));
  struct stat st;
  ASSERT_EQ(lstat(host.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The created folder must be open to its owner only (mode 0700).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  RegisterTempPath(a);
  RegisterTempPath(b);
  CleanupAtExit();
  EXPECT_FALSE(fs::exists(host));
  unsetenv("TMPDIR");
}

// The register's own destruction at process exit deletes what was registered.
TEST_F(TempPathsTest, ProcessExitDeletesRegisteredPaths) {
  Tree({"~exit/a/b.txt"});
  // The child exits through std::exit, which runs static destructors. So the register's own
  // destruction must delete the folder before the parent checks it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RegisterTempPath(vol_.Path(u"~exit\\").c_str());
    std::exit(RegisteredTempPathCount() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(vol_.Host("~exit")));
}
