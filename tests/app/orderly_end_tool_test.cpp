// The system asks the program to end (SIGTERM, SIGHUP, or Ctrl-C's SIGINT) while a USB job writes to the stick it
// mounted: the job is stopped and finishes its file, the stick is unmounted with everything on it, the temporary
// register's folder is gone, and the process ends by the signal it was sent.
#include "app/orderly_end.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/error_status.h"
#include "base/temp_paths.h"
#include "disk/drive_access.h"
#include "disk/volume_ops.h"
#include "media/pe_iso_writer.h"
#include "platform/device_names.h"
#include "platform/fuse_driver.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "platform/volume_namespace.h"
#include "support/format_fixture.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

bool MountedAt(const std::string& folder) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string id, parent, dev, root, point;
    if (in >> id >> parent >> dev >> root >> point && point == folder) return true;
  }
  return false;
}

// Plays the USB job's copy loop: writes the stick until the status asks it to stop, then ends its
// file and clears the busy flag as the worker's last step.
void FakeJob(std::string path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  const std::string chunk(64 << 10, 'J');
  for (int i = 0; f && ErrorStatus.load() == 0; ++i) {
    if (i < 160) std::fwrite(chunk.data(), 1, chunk.size(), f);
    usleep(2000);
  }
  if (f) {
    std::fputs("END", f);
    std::fclose(f);
  }
  PEIsoWriterBusy = false;
}

// The program's side, in the forked child: mounts the stick at a letter, keeps a private folder in the
// temporary register, runs the job and has the system ask it to end.
[[noreturn]] void RunJobAndAskToEnd(char16_t letter, const char16_t* name, const std::string& folder, int signal) {
  if (!InstallOrderlyEnd()) _exit(2);
  char16_t point[4] = {letter, u':', u'\\', 0};
  if (!MountVolume(point, name, nullptr)) _exit(3);
  WideString privateFolder;
  std::string hostFolder;
  if (!CreateTempFolder(&privateFolder) || !platform::VolumeNamespace::ToHostPath(privateFolder.GetText(), &hostFolder))
    _exit(4);
  WriteFileBytes(hostFolder + "/aria2.conf", "rpc-secret=x\n");
  RegisterTempPath(privateFolder.GetText());
  ErrorStatus = 0;
  PEIsoWriterBusy = true;
  std::thread(FakeJob, folder + "/job.bin").detach();
  usleep(300000);
  kill(getpid(), signal);
  for (;;) pause();
}

TEST(OrderlyEnd, TerminationMidJobUnmountsAndCleansUp) {
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mtype", "sfdisk"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is missing";
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  GTEST_FLAG_SET(death_test_style, "fast");  // the child shares this process's mounts
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    PartitionedLoopDisk loop(64ull << 20);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -n ZZSTICK " + ShellQuote(loop.volumeDevice())).exitCode, 0);
    char16_t* name = GetLogicalVolumeName(loop.number(), loop.partitionOffset(), false);
    ASSERT_NE(name, nullptr);
    const char16_t letter = GetUnusedDriveLetter();
    ASSERT_NE(letter, 0);
    TempDir state, temp;
    const std::string previousState = platform::GetStateFolderHostPath();
    platform::SetStateFolderHostPath(state.path());
    const char* previousTemp = getenv("TMPDIR");
    const std::string savedTemp = previousTemp ? previousTemp : "";
    setenv("TMPDIR", temp.path().c_str(), 1);
    const std::string folder = state / (std::string("volumes/") + static_cast<char>(letter));

    EXPECT_EXIT(RunJobAndAskToEnd(letter, name, folder, signal), ::testing::KilledBySignal(signal), "");

    EXPECT_FALSE(MountedAt(folder)) << "the stick stayed mounted";
    EXPECT_TRUE(platform::FuseDriversHolding(loop.volumeDevice()).empty()) << "its driver still runs";
    EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "the temporary register's folder stayed";
    // The job ended its file before the unmount, and the volume is whole.
    CommandResult check = testsupport::Run("fsck.fat -n " + ShellQuote(loop.volumeDevice()));
    EXPECT_EQ(check.exitCode, 0) << check.output;
    CommandResult job = testsupport::Run("mtype -i " + ShellQuote(loop.volumeDevice()) + " ::job.bin | tail -c 3");
    EXPECT_EQ(job.output, "END");

    if (MountedAt(folder)) umount2(folder.c_str(), MNT_DETACH);
    if (savedTemp.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", savedTemp.c_str(), 1);
    platform::SetStateFolderHostPath(previousState);
    platform::ReleaseDriveLetter(letter);
    std::free(name);
  }
}

}  // namespace
