/*
 * Checks the private-file helpers. CreatePrivateTempFolder makes an owner-only folder under TMPDIR
 * and fails if the name exists. WritePrivateFile creates a 0600 file once, refusing existing files
 * and symlinks. RemoveFolderTree deletes a link inside the tree without touching its target.
 */
#include "platform/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace {

// lstat reports a link's own mode rather than its target's. A missing path gives 0, which marks
// the folder as gone.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrivateFiles, OwnerOnlyFolderAndFileThatAreNeverReplaced) {
  testsupport::TempDir base;
  testsupport::TempDir outside;
  const char* oldTmp = std::getenv("TMPDIR");
  std::string saved = oldTmp ? oldTmp : "";
  setenv("TMPDIR", base.path().c_str(), 1);
  std::string folder = platform::CreatePrivateTempFolder("~Abc0123xyz");
  EXPECT_EQ(platform::CreatePrivateTempFolder("~Abc0123xyz"), "");  // exists already
  // TMPDIR is restored before any assertion can stop the test, so a failure does not leak the
  // change into other tests.
  if (oldTmp) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_EQ(folder, base / "~Abc0123xyz");
  EXPECT_EQ(ModeOf(folder), 0700u);

  std::string file = folder + "/aria2.conf";
  ASSERT_TRUE(platform::WritePrivateFile(file, "rpc-secret=x\n"));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(testsupport::ReadFileBytes(file), "rpc-secret=x\n");
  // A second write to an existing file fails and keeps the first contents.
  EXPECT_FALSE(platform::WritePrivateFile(file, "other"));
  EXPECT_EQ(testsupport::ReadFileBytes(file), "rpc-secret=x\n");
  // A planted link is not written through.
  testsupport::WriteFileBytes(outside / "target", "keep");
  ASSERT_EQ(symlink((outside / "target").c_str(), (folder + "/link").c_str()), 0);
  EXPECT_FALSE(platform::WritePrivateFile(folder + "/link", "x"));
  EXPECT_EQ(testsupport::ReadFileBytes(outside / "target"), "keep");

  // Removing the tree removes the link, not what it points to.
  platform::RemoveFolderTree(folder);
  // A mode of 0 means lstat found nothing, so the whole folder is gone.
  EXPECT_EQ(ModeOf(folder), 0u);
  EXPECT_EQ(testsupport::ReadFileBytes(outside / "target"), "keep");
}

}  // namespace
