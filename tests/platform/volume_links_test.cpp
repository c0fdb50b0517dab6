// A volume is someone else's disk: its links name host files and folders, and its FIFOs wait for
// a writer that never comes. Whatever the program does with a path on it stays on it and returns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/raw_fd.h"
#include "platform/volume_namespace.h"
#include "support/hostile_names.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Every file and folder below `root`, with its bytes and mode.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    out[e.path()] =
        std::to_string(st.st_mode) + ":" + (e.is_regular_file() ? testsupport::ReadFileBytes(e.path()) : "");
  }
  return out;
}

// The whole of a file read through the program's own open; "" when it does not open.
std::string ReadWhole(const std::u16string& path) {
  auto f = File::Open(path.c_str(), kAccessRead, kShareRead, CreateDisposition::OpenExisting);
  if (!f) return "";
  std::string bytes(4096, '\0');
  size_t done = 0;
  f->Read(bytes.data(), bytes.size(), &done);
  bytes.resize(done);
  return bytes;
}

class VolumeLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host's files that the volume's links name.
    fs::create_directories(outside_ / "system32");
    fs::create_directories(outside_ / "empty");
    testsupport::WriteFileBytes(outside_ / "boot.ini", "host file");
    testsupport::WriteFileBytes(outside_ / "system32/kernel32.dll", "host file");
    fs::create_symlink(outside_ / "boot.ini", vol_.Host("boot.ini"));
    fs::create_symlink(outside_.path(), vol_.Host("Windows"));
    // Relative, climbing past the volume's root to the same host folder.
    fs::create_symlink("../../../../../../../../../.." + outside_.path(), vol_.Host("up"));
  }
  testsupport::VolumeSandbox vol_;
  testsupport::TempDir outside_;
  std::u16string P(const std::u16string& rel) const { return vol_.Path(rel); }
};

}  // namespace

TEST_F(VolumeLinksTest, NothingOutsideTheVolumeIsReadOrChanged) {
  const struct {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      {"read through a link in the last part", [&] { EXPECT_NE(ReadWhole(P(u"boot.ini")), "host file"); }},
      {"read through a link in a middle part",
       [&] { EXPECT_NE(ReadWhole(P(u"Windows\\system32\\kernel32.dll")), "host file"); }},
      {"read through a relative link climbing out",
       [&] { EXPECT_NE(ReadWhole(P(u"up\\system32\\kernel32.dll")), "host file"); }},
      {"low-level read through a middle link",
       [&] {
         const int fd = RawFdOpenRead(P(u"Windows\\boot.ini").c_str());
         char b[16] = {};
         const int n = fd >= 0 ? RawFdRead(fd, b, sizeof b) : 0;
         EXPECT_NE(std::string(b, n > 0 ? n : 0), "host file");
         RawFdClose(fd);
       }},
      {"rewrite through a link in the last part",
       [&] {
         auto f = File::Open(P(u"boot.ini").c_str(), kAccessWrite, 0, CreateDisposition::CreateAlways);
         if (f) f->Write("volume", 6, nullptr);
       }},
      {"rewrite through a middle link",
       [&] {
         auto f = File::Open(P(u"Windows\\system32\\kernel32.dll").c_str(), kAccessRead | kAccessWrite, 0,
                             CreateDisposition::OpenExisting);
         if (f) f->Write("volume", 6, nullptr);
       }},
      {"create through a middle link",
       [&] { File::Open(P(u"up\\new.txt").c_str(), kAccessWrite, 0, CreateDisposition::CreateNew); }},
      {"write beside through a middle link",
       [&] {
         std::u16string written;
         WriteFileBeside(P(u"Windows\\boot.ini").c_str(), "x", 1, false, &written);
       }},
      {"remove through a middle link", [&] { RemoveFile(P(u"Windows\\system32\\kernel32.dll").c_str()); }},
      {"rename through a middle link",
       [&] { MovePath(P(u"Windows\\boot.ini").c_str(), P(u"moved.ini").c_str(), kMoveReplaceExisting); }},
      {"rename onto a middle link",
       [&] {
         testsupport::WriteFileBytes(vol_.Host("mine.ini"), "volume");
         MovePath(P(u"mine.ini").c_str(), P(u"Windows\\boot.ini").c_str(), kMoveReplaceExisting);
       }},
      {"folder made through a middle link", [&] { CreateFolder(P(u"Windows\\made").c_str()); }},
      {"folder removed through a middle link", [&] { RemoveFolder(P(u"up\\system32").c_str()); }},
      {"attributes set through a middle link",
       [&] { SetPathAttributes(P(u"Windows\\boot.ini").c_str(), FILE_ATTRIBUTE_READONLY); }},
      {"folder listed through a link",
       [&] {
         std::vector<FolderEntry> entries;
         ListFolder(P(u"Windows\\system32").c_str(), &entries);
         for (const auto& e : entries) EXPECT_NE(e.name, u"kernel32.dll");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot(outside_.path());
    c.act();
    EXPECT_EQ(Snapshot(outside_.path()), before);
  }
}

TEST_F(VolumeLinksTest, LinksWithinTheVolumeStillLeadWhereTheyPoint) {
  fs::create_directories(vol_.Host("real/sub"));
  testsupport::WriteFileBytes(vol_.Host("real/sub/file.txt"), "volume file");
  // Absolute targets are taken from the volume's root, as on the disk the volume came from.
  fs::create_symlink("/real", vol_.Host("absolute"));
  fs::create_symlink("real/sub/../sub", vol_.Host("relative"));
  fs::create_symlink("/real/sub/file.txt", vol_.Host("file-link"));
  EXPECT_EQ(ReadWhole(P(u"absolute\\sub\\file.txt")), "volume file");
  EXPECT_EQ(ReadWhole(P(u"relative\\file.txt")), "volume file");
  EXPECT_EQ(ReadWhole(P(u"file-link")), "volume file");
  EXPECT_TRUE(FolderExists(P(u"absolute\\sub").c_str()));
  // A link that leads out of the volume lands on the volume's own names.
  fs::create_directories(vol_.Host(outside_.path().substr(1)));
  testsupport::WriteFileBytes(vol_.Host(outside_.path().substr(1) + "/boot.ini"), "volume's boot.ini");
  EXPECT_EQ(ReadWhole(P(u"boot.ini")), "volume's boot.ini");
}

// Kernels without openat2 (or sandboxes that refuse it): the lookup walks the path itself and
// follows no link at all. Played in a child whose openat2 fails as on such a kernel.
TEST_F(VolumeLinksTest, WithoutOpenat2NoLinkIsFollowed) {
  testsupport::WriteFileBytes(vol_.Host("plain.txt"), "volume file");
  fs::create_directories(vol_.Host("real"));
  fs::create_symlink("real", vol_.Host("inside"));
  const auto before = Snapshot(outside_.path());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(100);
    int failures = 0;
    if (ReadWhole(P(u"plain.txt")) != "volume file") failures |= 1;
    if (ReadWhole(P(u"boot.ini")) == "host file") failures |= 2;
    if (ReadWhole(P(u"Windows\\system32\\kernel32.dll")) == "host file") failures |= 4;
    if (auto f = File::Open(P(u"up\\boot.ini").c_str(), kAccessWrite, 0, CreateDisposition::CreateAlways))
      f->Write("volume", 6, nullptr);
    if (CreateFolder(P(u"inside\\made").c_str())) failures |= 8;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "the kernel takes no seccomp filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Snapshot(outside_.path()), before);
  EXPECT_FALSE(fs::exists(vol_.Host("real/made")));
}

// A FIFO where a file is looked for would hold the program for ever, on a volume or on the host's
// root: every open of one returns at once, refused. Should one hang all the same, the test opens the
// other end itself and fails.
TEST_F(VolumeLinksTest, FifosAreRefusedWithoutWaiting) {
  std::u16string onRoot;
  ASSERT_TRUE(VolumeNamespace::FromHostPath(outside_ / "kernel32.dll", &onRoot));
  const struct {
    const char* name;
    std::string fifo;
    std::u16string path;
  } places[] = {
      {"on a volume", vol_.Host("kernel32.dll"), P(u"kernel32.dll")},
      {"on the host's root", outside_ / "kernel32.dll", onRoot},
  };
  for (const auto& place : places) {
    ASSERT_EQ(mkfifo(place.fifo.c_str(), 0666), 0);
    const std::u16string& path = place.path;
    const struct {
      const char* name;
      std::function<bool()> opens;
    } cases[] = {
        {"read", [&] { return ReadWhole(path) != "" || GetLastError() != ERROR_ACCESS_DENIED; }},
        {"write",
         [&] { return File::Open(path.c_str(), kAccessWrite, 0, CreateDisposition::OpenExisting) != nullptr; }},
        {"create always",
         [&] { return File::Open(path.c_str(), kAccessWrite, 0, CreateDisposition::CreateAlways) != nullptr; }},
        {"low-level read",
         [&] {
           const int fd = RawFdOpenRead(path.c_str());
           RawFdClose(fd);
           return fd >= 0;
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + place.name);
      bool opened = false;
      EXPECT_TRUE(testsupport::ReturnsWithoutWaiting(place.fifo, [&] { opened = c.opens(); })) << "it waited";
      EXPECT_FALSE(opened);
    }
  }
}

// Libraries that open files by name get a path only when it leads where the layer's own opens lead.
TEST_F(VolumeLinksTest, LibraryPathsNeverLeadOutOfTheVolume) {
  fs::create_directories(vol_.Host("sources"));
  testsupport::WriteFileBytes(vol_.Host("sources/boot.wim"), "volume file");
  ASSERT_EQ(mkfifo(vol_.Host("sources/fifo.wim").c_str(), 0666), 0);
  fs::create_symlink("sources", vol_.Host("relative"));
  // Found beneath the volume at /sources, but the host would take the link's target from its own root.
  fs::create_symlink("/sources", vol_.Host("absolute"));
  const struct {
    const char16_t* path;
    uint32_t error;  // ERROR_SUCCESS: the path is given
  } cases[] = {
      {u"sources\\boot.wim", ERROR_SUCCESS},
      {u"sources\\new.wim", ERROR_SUCCESS},
      {u"sources", ERROR_SUCCESS},
      {u"", ERROR_SUCCESS},
      {u"relative\\boot.wim", ERROR_SUCCESS},
      {u"absolute\\boot.wim", ERROR_ACCESS_DENIED},
      {u"boot.ini", ERROR_ACCESS_DENIED},
      {u"sources\\fifo.wim", ERROR_ACCESS_DENIED},
      {u"Windows\\boot.ini", ERROR_PATH_NOT_FOUND},
      {u"up\\system32\\new", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    const std::u16string rel(c.path);
    SCOPED_TRACE(std::string(rel.begin(), rel.end()));
    std::string host;
    EXPECT_EQ(GetLibraryPath(P(rel).c_str(), &host), c.error == ERROR_SUCCESS);
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(host.rfind(vol_.root(), 0), 0u) << host;
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}
