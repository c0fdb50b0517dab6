// Where and how the program mounts a stick's volume at a letter: below its state folder only when that
// folder is private to it, and never with set-user-id programs, device nodes or programs run from it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "disk/drive_access.h"
#include "disk/volume_ops.h"
#include "platform/device_names.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "support/format_fixture.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// The options of the mount at a folder, as the kernel reports them; empty when nothing is mounted there.
std::string MountOptionsAt(const std::string& folder) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string id, parent, dev, root, point, options;
    if (in >> id >> parent >> dev >> root >> point >> options && point == folder) return "," + options + ",";
  }
  return "";
}

// A file system the kernel mounts itself, FAT32 where it can, with the command that makes it; empty
// when it has none of them (sticks then go through user-space drivers).
std::pair<std::string, std::string> KernelFileSystem() {
  std::ifstream f("/proc/filesystems");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::pair<const char*, const char*> kinds[] = {
      {"\tvfat\n", "mkfs.fat -F 32 -n 澜岳装机"}, {"\texfat\n", "mkfs.exfat"}, {"\text4\n", "mkfs.ext4 -q"}};
  for (const auto& [name, command] : kinds)
    if (all.find(name) != std::string::npos) return {name, command};
  return {};
}

class StickMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot() || !HaveTool("sfdisk")) GTEST_SKIP() << "needs root and sfdisk";
    ASSERT_TRUE(loop.ok());
    const std::string make = KernelFileSystem().second;
    if (make.empty()) GTEST_SKIP() << "the kernel mounts none of vfat, exfat, ext4";
    ASSERT_EQ(testsupport::Run(make + " " + ShellQuote(loop.volumeDevice())).exitCode, 0);
    name = GetLogicalVolumeName(loop.number(), loop.partitionOffset(), false);
    ASSERT_NE(name, nullptr);
    letter = GetUnusedDriveLetter();
    ASSERT_NE(letter, 0);
    previousState = platform::GetStateFolderHostPath();
  }
  void TearDown() override {
    platform::UnmountDevice(loop.volumeDevice());
    if (letter) platform::ReleaseDriveLetter(letter);
    platform::SetStateFolderHostPath(previousState);
    std::free(name);
  }

  PartitionedLoopDisk loop{64ull << 20};
  char16_t* name = nullptr;
  char16_t letter = 0;
  std::string previousState;
};

TEST_F(StickMount, KernelMountRunsNothingFromTheStick) {
  TempDir state;
  platform::SetStateFolderHostPath(state.path());
  char16_t point[4] = {letter, u':', u'\\', 0};
  ASSERT_TRUE(MountVolume(point, name, nullptr));
  const std::string folder = state / (std::string("volumes/") + static_cast<char>(letter));
  const std::string options = MountOptionsAt(folder);
  ASSERT_FALSE(options.empty()) << "not mounted at " << folder;
  for (const char* option : {",nosuid,", ",nodev,", ",noexec,", ",rw,"})
    EXPECT_NE(options.find(option), std::string::npos) << option << " missing from " << options;
  // Unmounted while the state folder is still there, so that it can go.
  platform::UnmountDevice(loop.volumeDevice());
}

// A state folder another user owns (a user's HOME under "sudo -E") with its "volumes" folder turned
// into a link to a folder of the system: nothing is mounted there, or anywhere.
TEST_F(StickMount, ForeignStateFolderIsRefused) {
  TempDir root;
  const std::string state = root / "state", victim = root / "system";
  ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  ASSERT_EQ(symlink(victim.c_str(), (state + "/volumes").c_str()), 0);
  ASSERT_EQ(lchown(state.c_str(), 65534, 65534), 0);
  platform::SetStateFolderHostPath(state);
  char16_t point[4] = {letter, u':', u'\\', 0};
  EXPECT_FALSE(MountVolume(point, name, nullptr));
  EXPECT_TRUE(platform::MountsOfDevice(loop.volumeDevice()).empty());
  EXPECT_EQ(MountOptionsAt(victim + "/" + static_cast<char>(letter)), "");
  EXPECT_TRUE(std::filesystem::is_empty(victim));
}

}  // namespace
