// WIM and ESD images through the payload's library on loop-backed volumes, with wimlib-imagex,
// diff -r and ntfs-3g's extended attributes (alternate streams, security descriptors) as referees.
#include "images/wim_image_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_model.h"
#include "images/backup_restore_params.h"
#include "images/disk_image_file.h"
#include "images/ghost_image_ops.h"
#include "images/image_test_helpers.h"
#include "images/native_wrapper.h"
#include "platform/mount_table.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/finish_sink.h"
#include "support/format_fixture.h"
#include "support/log_capture.h"
#include "support/progress_recorder.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace testsupport;
using imagetest::ProgramPath;
using imagetest::Sh;

namespace {

bool Ready() {
  for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "mkfs.fat", "fusefat", "wimlib-imagex", "python3", "diff"})
    if (!HaveTool(tool)) return false;
  return IsRoot();
}

// An extended attribute of a file on an ntfs-3g mount, in hex ("" when absent).
std::string Xattr(const std::string& file, const std::string& name) {
  return testsupport::Run(
             "python3 -c 'import os,sys\ntry: print(os.getxattr(sys.argv[1], sys.argv[2]).hex())\n"
             "except OSError: print()' " +
             ShellQuote(file) + " " + ShellQuote(name))
      .output;
}

// A tree as users have them: localised names, nested folders, empty and larger files.
void MakeTree(const std::string& root, bool asciiOnly) {
  const std::string a = asciiOnly ? "Program Files" : "澜岳装机";
  const std::string b = asciiOnly ? "readme.txt" : "系统说明.txt";
  std::filesystem::create_directories(root + "/" + a + "/deep/er");
  std::filesystem::create_directories(root + "/Windows/System32");
  WriteFileBytes(root + "/" + a + "/" + b, "澜岳装机 test\r\n");
  WriteFileBytes(root + "/" + a + "/deep/er/empty.dat", "");
  WriteFileBytes(root + "/Windows/System32/config.sys", std::string(3000, 'c'));
  Sh("head -c 2500000 /dev/urandom > " + ShellQuote(root + "/Windows/System32/big.bin"));
  Sh("head -c 1500000 /dev/zero > " + ShellQuote(root + "/Windows/zeros.bin"));
}

// A loop disk with one partition, formatted and mounted in a private folder.
class TestVolume {
 public:
  TestVolume(bool ntfs, uint64_t bytes = 48ull << 20) : loop_(bytes) {
    if (!loop_.ok()) return;
    const std::string dev = ShellQuote(loop_.volumeDevice());
    if (testsupport::Run(ntfs ? "mkntfs -Q -q -L Data " + dev : "mkfs.fat -F 32 -n DATA " + dev).exitCode != 0) return;
    // Mounted the way the program mounts volumes, so the volume gets a drive letter.
    ok_ = platform::MountDevice(loop_.volumeDevice(), root());
  }
  ~TestVolume() {
    if (loop_.ok()) platform::UnmountDevice(loop_.volumeDevice());
  }
  bool ok() const { return ok_; }
  std::string root() const { return dir_ / "mnt"; }
  const PartitionedLoopDisk& loop() const { return loop_; }
  std::string Checksum() const { return Sh("sha256sum < " + ShellQuote(loop_.volumeDevice())); }
  // The partition in a fresh disk list (pointers of an earlier list are gone).
  Partition* Find() const {
    Disk* disk = DiskList::Instance()->FindDisk(loop_.number());
    return disk && disk->partitions.GetCount() ? static_cast<Partition*>(disk->partitions.Get(0)) : nullptr;
  }

 private:
  PartitionedLoopDisk loop_;
  TempDir dir_;
  bool ok_ = false;
};

std::string Info(const std::string& wim) { return Sh("wimlib-imagex info " + ShellQuote(wim)); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every value of "Key:   value" lines of the tool's report, in order.
std::vector<std::string> Values(const std::string& info, const std::string& key) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = info.find("\n" + key + ":", at)) != std::string::npos) {
    size_t start = info.find_first_not_of(' ', at + key.size() + 2);
    size_t end = info.find('\n', start);
    out.push_back(info.substr(start, end - start));
    at = end;
  }
  return out;
}
std::string Value(const std::string& info, const std::string& key) {
  auto values = Values(info, key);
  return values.empty() ? "" : values.front();
}

// A copy of `from` with the byte at `offset` inverted.
void Damage(const std::string& from, const std::string& to, uint64_t offset) {
  std::string bytes = ReadFileBytes(from);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] = static_cast<char>(~bytes[offset]);
  WriteFileBytes(to, bytes);
}

// Offset of the middle of the image's metadata resource (its directory tree), from the tool's report.
uint64_t MetadataMiddle(const std::string& wim) {
  const std::string blobs = Sh("wimlib-imagex info " + ShellQuote(wim) + " --blobs");
  const size_t flag = blobs.find("WIM_RESHDR_FLAG_METADATA");
  const size_t start = blobs.rfind("Hash", flag);
  if (flag == std::string::npos || start == std::string::npos) return 0;
  const std::string block = "\n" + blobs.substr(start, flag - start);
  auto number = [&](const std::string& key) {
    const size_t at = block.find("\n" + key);
    return at == std::string::npos ? 0 : std::stoull(block.substr(block.find('=', at) + 1));
  };
  return number("Offset in WIM") + number("Compressed size") / 2;
}

void ExpectSameTree(const std::string& a, const std::string& b) {
  CommandResult diff = testsupport::Run("diff -r " + ShellQuote(a) + " " + ShellQuote(b));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
}

}  // namespace

TEST(WimImageOps, LoadsTheLibraryFromThePayload) {
  WimImageOps* ops = WimImageOps::Instance();
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(WimImageOps::Instance(), ops);
}

// Captures read back by the tool (names, description, compression, appended images), and the
// NTFS round trip: alternate streams and security descriptors survive capture and apply.
TEST(WimImageOps, CaptureAndApplyOnNtfs) {
  if (!Ready()) GTEST_SKIP() << "needs root, sfdisk, ntfs-3g, dosfstools, fusefat, wimtools, python3";
  WimImageOps* ops = WimImageOps::Instance();
  ASSERT_NE(ops, nullptr);
  TestVolume source(true), target(true);
  ASSERT_TRUE(source.ok() && target.ok());
  MakeTree(source.root(), false);
  WriteFileBytes(target.root() + "/old.txt", "replaced by the image");
  const std::string tagged = source.root() + "/澜岳装机/系统说明.txt";
  // A security descriptor of its own: the Everyone entry of the default one narrowed to reading.
  Sh("python3 -c 'import os,sys; p=sys.argv[1]; v=os.getxattr(p, \"system.ntfs_acl\"); "
     "os.setxattr(p, \"system.ntfs_acl\", v.replace(bytes.fromhex(\"ff011f00\"), bytes.fromhex(\"a9001200\")))' " +
     ShellQuote(tagged));
  Sh("python3 -c 'import os,sys; os.setxattr(sys.argv[1], \"user.Zone.Identifier\", b\"[ZoneTransfer]\")' " +
     ShellQuote(tagged));
  const std::string acl = Xattr(tagged, "system.ntfs_acl");
  ASSERT_NE(acl.find("a9001200"), std::string::npos) << acl;
  TempDir out;
  DiskList::Rebuild();
  Partition* src = source.Find();
  ASSERT_NE(src, nullptr);
  ASSERT_FALSE(src->drivePath.IsEmpty());
  const std::string letter = std::string(1, static_cast<char>(src->drivePath.GetText()[0])) + ":";

  struct Case {
    const char* what;
    int rate;
    const char* file;
    const char* vol;
    const char* compression;  // in "wimlib-imagex info"
    const char* version;
  };
  const std::vector<Case> cases = {
      {"fast: no compression, named", 0, "fast.wim", "澜岳装机", "None", "68864"},
      {"high: LZX", 1, "high.wim", "", "LZX", "68864"},
      {"other rates: LZX", 7, "other.wim", "", "LZX", "68864"},
      {"maximum: solid LZMS", 2, "max.esd", "系统备份", "LZMS", "3584"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BackupParams request;
    request.sourcePartition = src;
    request.compressionRate = c.rate;
    request.vol = WideString::FromUtf8(c.vol);
    request.imagePath = ProgramPath(out / c.file).c_str();
    ProgressRecorder progress;
    ASSERT_TRUE(ops->Capture(&request, &progress));
    EXPECT_EQ(progress.percents().back(), 100);
    EXPECT_EQ(progress.ids().back(), 201u);
    const std::string info = Info(out / c.file);
    EXPECT_EQ(Value(info, "Compression"), c.compression) << info;
    EXPECT_EQ(Value(info, "Version"), c.version) << info;
    EXPECT_EQ(Value(info, "Name"), c.vol[0] ? c.vol : letter) << info;
    EXPECT_EQ(Value(info, "Description"), c.vol) << info;
    Sh("wimlib-imagex verify " + ShellQuote(out / c.file));
    const std::string dir = Sh("wimlib-imagex dir " + ShellQuote(out / c.file) + " 1");
    EXPECT_TRUE(Contains(dir, "/澜岳装机/系统说明.txt")) << dir;
  }
  // The volume came back at its letter after each capture.
  EXPECT_TRUE(std::filesystem::exists(tagged));

  // Appending with a derived name: "X:", then "X: (1)", "X: (2)".
  BackupParams append;
  append.sourcePartition = src;
  append.compressionRate = 1;
  append.imagePath = ProgramPath(out / "high.wim").c_str();
  ASSERT_TRUE(ops->Capture(&append, nullptr));
  ASSERT_TRUE(ops->Capture(&append, nullptr));
  const std::string appended = Info(out / "high.wim");
  EXPECT_EQ(Value(appended, "Image Count"), "3") << appended;
  EXPECT_EQ(Values(appended, "Name"), (std::vector<std::string>{letter, letter + " (1)", letter + " (2)"})) << appended;
  // A given name already in use is not made unique: the add fails, and so does the capture.
  append.vol = u"澜岳装机";
  append.imagePath = ProgramPath(out / "fast.wim").c_str();
  EXPECT_FALSE(ops->Capture(&append, nullptr));
  EXPECT_EQ(Value(Info(out / "fast.wim"), "Image Count"), "1");

  // Apply: the target is formatted as NTFS and holds the image alone, streams and ACL included.
  DiskList::Rebuild();
  Partition* dst = target.Find();
  ASSERT_NE(dst, nullptr);
  std::unique_ptr<DiskImageFile> image(OpenDiskImageFile(ProgramPath(out / "fast.wim").c_str()));
  ASSERT_NE(image, nullptr);
  RestoreParams restore;
  restore.targetPartition = dst;
  restore.flags = RESTORE_INSTALL_OS;
  ProgressRecorder progress;
  ASSERT_TRUE(ops->Apply(image.get(), &restore, &progress));
  ExpectSameTree(source.root(), target.root());
  const std::string applied = target.root() + "/澜岳装机/系统说明.txt";
  EXPECT_EQ(Xattr(applied, "user.Zone.Identifier"), Xattr(tagged, "user.Zone.Identifier"));
  EXPECT_EQ(Xattr(applied, "system.ntfs_acl"), acl);
  const auto ids = progress.ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 204u), ids.end());
  EXPECT_EQ(ids.back(), 202u);
  EXPECT_EQ(progress.percents().back(), 100);
  Sh("sync");
}

// Images the tool made (LZX WIM, solid ESD, split SWM) applied onto NTFS; a bad image leaves the
// target as it was.
// A FAT32 volume written by mtools with known names, letter case and times (and a label that is
// no file): its image holds the files as written, or, where the volume can only be read through a
// driver that shows other names and times, no image is made and the capture fails.
TEST(WimImageOps, FatCaptureHoldsTheVolumeAsWrittenOrIsRefused) {
  if (!Ready() || !HaveTool("mcopy")) GTEST_SKIP() << "needs root, sfdisk, dosfstools, fusefat, mtools, wimtools";
  WimImageOps* ops = WimImageOps::Instance();
  ASSERT_NE(ops, nullptr);
  TempDir work;
  const std::string tree = work / "tree";
  std::filesystem::create_directories(tree + "/Data/Sub");
  WriteFileBytes(tree + "/big.bin", std::string(70000, 'b'));
  WriteFileBytes(tree + "/Readme.TXT", "readme");
  WriteFileBytes(tree + "/Data/Sub/notes.txt", "notes");
  Sh("find " + ShellQuote(tree) + " -exec touch -d '2026-12-14 10:20:30' {} +");
  PartitionedLoopDisk loop(48ull << 20);
  ASSERT_TRUE(loop.ok());
  const std::string dev = ShellQuote(loop.volumeDevice());
  ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -n DATA " + dev).exitCode, 0);
  ASSERT_EQ(testsupport::Run("cd " + ShellQuote(tree) + " && MTOOLS_SKIP_CHECK=1 mcopy -s -m -i " + dev +
                             " big.bin Readme.TXT Data ::/")
                .exitCode,
            0);
  const std::string root = work / "mnt";
  ASSERT_TRUE(platform::MountDevice(loop.volumeDevice(), root));
  DiskList::Rebuild();
  Disk* disk = DiskList::Instance()->FindDisk(loop.number());
  ASSERT_TRUE(disk && disk->partitions.GetCount());
  BackupParams request;
  request.sourcePartition = static_cast<Partition*>(disk->partitions.Get(0));
  request.compressionRate = 1;
  const std::string wim = work / "fat.wim";
  request.imagePath = ProgramPath(wim).c_str();
  const bool captured = ops->Capture(&request, nullptr);
  platform::UnmountDevice(loop.volumeDevice());
  DiskList::Destroy();
  if (testsupport::Run("grep -qw vfat /proc/filesystems").exitCode != 0) {
    // Only the user-space driver here: it upper-cases names, shows the label as a file and shifts times.
    EXPECT_FALSE(captured);
    EXPECT_FALSE(std::filesystem::exists(wim));
    return;
  }
  ASSERT_TRUE(captured);
  const std::string listing = Sh("wimlib-imagex dir " + ShellQuote(wim) + " 1");
  for (const char* name : {"/big.bin\n", "/Readme.TXT\n", "/Data/Sub/notes.txt\n"})
    EXPECT_TRUE(Contains(listing, name)) << name << listing;
  EXPECT_FALSE(Contains(listing, "/DATA\n")) << listing;
  const std::string applied = work / "applied";
  Sh("wimlib-imagex apply " + ShellQuote(wim) + " 1 " + ShellQuote(applied));
  ExpectSameTree(tree, applied);
  auto times = [](const std::string& at) {
    return Sh("cd " + ShellQuote(at) + " && find . -type f -printf '%P %TY-%Tm-%Td %TH:%TM:%.2TS\\n' | sort");
  };
  EXPECT_EQ(times(applied), times(tree));
}

TEST(WimImageOps, ToolImagesAndBadImages) {
  if (!Ready()) GTEST_SKIP() << "needs root, sfdisk, ntfs-3g, dosfstools, fusefat, wimtools, python3";
  WimImageOps* ops = WimImageOps::Instance();
  ASSERT_NE(ops, nullptr);
  TempDir work;
  const std::string tree = work / "tree";
  const std::string ascii = work / "ascii";
  MakeTree(tree, false);
  MakeTree(ascii, true);
  Sh("wimlib-imagex capture " + ShellQuote(tree) + " " + ShellQuote(work / "lzx.wim") + " one --compress=LZX");
  Sh("wimlib-imagex capture " + ShellQuote(tree) + " " + ShellQuote(work / "solid.esd") + " one --solid");
  Sh("wimlib-imagex capture " + ShellQuote(tree) + " " + ShellQuote(work / "none.wim") + " one --compress=none");
  Sh("wimlib-imagex capture " + ShellQuote(ascii) + " " + ShellQuote(work / "ascii.wim") + " one");
  Sh("mkdir " + ShellQuote(work / "split") + " && wimlib-imagex split " + ShellQuote(work / "lzx.wim") + " " +
     ShellQuote(work / "split/install.swm") + " 1");
  ASSERT_TRUE(std::filesystem::exists(work / "split/install3.swm"));
  Sh("cp " + ShellQuote(work / "lzx.wim") + " " + ShellQuote(work / "two.wim") + " && wimlib-imagex append " +
     ShellQuote(ascii) + " " + ShellQuote(work / "two.wim") + " second");
  Sh("head -c 40000 " + ShellQuote(work / "lzx.wim") + " > " + ShellQuote(work / "cut.wim"));
  Sh("mkdir " + ShellQuote(work / "gap") + " && cp " + ShellQuote(work / "split/install.swm") + " " +
     ShellQuote(work / "split/install3.swm") + " " + ShellQuote(work / "gap/"));
  // Damage that only reading the data shows: one byte inside a file's data (an uncompressed WIM at
  // 1,000,000, the middle of an LZX WIM and of a solid ESD) or inside the directory tree.
  Damage(work / "none.wim", work / "data.wim", 1000000);
  Damage(work / "lzx.wim", work / "lzxdata.wim", std::filesystem::file_size(work / "lzx.wim") / 2);
  Damage(work / "solid.esd", work / "soliddata.esd", std::filesystem::file_size(work / "solid.esd") / 2);
  const uint64_t metadata = MetadataMiddle(work / "none.wim");
  ASSERT_GT(metadata, 0u);
  Damage(work / "none.wim", work / "metadata.wim", metadata);
  for (const char* damaged : {"data.wim", "lzxdata.wim", "soliddata.esd", "metadata.wim"})
    EXPECT_NE(testsupport::Run("wimlib-imagex verify " + ShellQuote(work / damaged)).exitCode, 0) << damaged;
  // Files that cannot fit the 48 MiB volume.
  std::filesystem::create_directories(work / "large/Users");
  Sh("head -c 52000000 /dev/urandom > " + ShellQuote(work / "large/Users/video.mp4"));
  Sh("wimlib-imagex capture " + ShellQuote(work / "large") + " " + ShellQuote(work / "large.wim") +
     " one --compress=none");

  TestVolume ntfs(true);
  ASSERT_TRUE(ntfs.ok());
  WriteFileBytes(ntfs.root() + "/keep.txt", "the user's data");
  Sh("sync");
  DiskList::Rebuild();

  // Bad images first: the target must come out byte for byte as it went in, on the restore's road
  // and on the install's, with the reason in the log.
  const std::string before = ntfs.Checksum();
  struct Case {
    const char* file;
    bool good;
    uint32_t flags;
    const char* logged;  // start of the log line that gives the reason, or null
  };
  const std::vector<Case> cases = {
      {"cut.wim", false, 0, nullptr},
      {"two.wim", false, RESTORE_INSTALL_OS, "The image file holds 2 images"},
      {"gap/install.swm", false, 0, "Split image part 2 of 3 is missing"},
      {"split/install2.swm", false, 0, nullptr},
      {"data.wim", false, 0, "The image is damaged"},
      {"lzxdata.wim", false, RESTORE_INSTALL_OS, "The image is damaged"},
      {"soliddata.esd", false, RESTORE_INSTALL_OS, "The image is damaged"},
      {"metadata.wim", false, 0, "The image is damaged"},
      {"large.wim", false, RESTORE_INSTALL_OS, "The image needs at least"},
      {"lzx.wim", true, 0, nullptr},
      {"solid.esd", true, RESTORE_INSTALL_OS, nullptr},
      {"split/install.swm", true, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MicrosoftImageFile image(ProgramPath(work / c.file).c_str());
    RestoreParams restore;
    restore.targetPartition = ntfs.Find();
    restore.flags = c.flags;
    ProgressRecorder progress;
    LogCapture log;
    ASSERT_EQ(ops->Apply(&image, &restore, &progress), c.good) << testing::PrintToString(log.lines());
    const unsigned stage = c.flags ? 202u : 200u;
    EXPECT_EQ(progress.ids().back(), stage);
    if (c.good) {
      ExpectSameTree(tree, ntfs.root());
      continue;
    }
    // Nothing past the check: the stage shows only its closing 100 percent, never the 0 after a format.
    const auto ids = progress.ids();
    const auto percents = progress.percents();
    ASSERT_EQ(ids.size(), percents.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(ids[i] == 204u || (ids[i] == stage && percents[i] == 100)) << ids[i] << " " << percents[i];
    }
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1) << testing::PrintToString(log.lines());
    }
    EXPECT_EQ(ntfs.Checksum(), before);
  }

  // The window's road: the restore job ends with its failure code and the partition is untouched.
  ExpectSameTree(tree, ntfs.root());
  const std::string applied = ntfs.Checksum();
  RestoreParams request;
  request.targetPartition = ntfs.Find();
  request.flags = RESTORE_INSTALL_OS;
  const std::u16string damaged = ProgramPath(work / "soliddata.esd");
  request.imagePath = damaged.c_str();
  FinishSink sink;
  LogCapture log;
  ASSERT_TRUE(NativeWrapper::Instance()->Restore(&request, &sink));
  int result = 0;
  ASSERT_TRUE(sink.Wait(&result));
  EXPECT_EQ(result, kDirectImageJobFailed);
  EXPECT_EQ(log.Count("The image is damaged"), 1) << testing::PrintToString(log.lines());
  EXPECT_EQ(ntfs.Checksum(), applied);
}

// A volume of another file system keeps it: the image goes onto its root at the letter ("X:\\",
// not the drive-relative "X:"); without a letter there is nowhere to put it. (The kernel here has no
// FAT driver and the user-space one cannot take the library's timestamps, so the volume is a folder.)
TEST(WimImageOps, ExtractOntoAMountedRoot) {
  if (!HaveTool("wimlib-imagex") || !HaveTool("diff")) GTEST_SKIP() << "needs wimtools";
  WimImageOps* ops = WimImageOps::Instance();
  ASSERT_NE(ops, nullptr);
  TempDir work;
  MakeTree(work / "tree", false);
  Sh("wimlib-imagex capture " + ShellQuote(work / "tree") + " " + ShellQuote(work / "a.wim") + " one");
  Sh("cp " + ShellQuote(work / "a.wim") + " " + ShellQuote(work / "two.wim") + " && wimlib-imagex append " +
     ShellQuote(work / "tree") + " " + ShellQuote(work / "two.wim") + " second");
  VolumeSandbox volume(u'T');
  Disk disk(63);
  Partition partition(u"", 1, &disk);
  partition.fileSystem = u"FAT32";
  MicrosoftImageFile image(ProgramPath(work / "a.wim").c_str());
  EXPECT_FALSE(ops->ExtractImage(200, &partition, nullptr, &image, nullptr));  // no letter
  partition.drivePath = u"T:";
  ProgressRecorder progress;
  ASSERT_TRUE(ops->ExtractImage(200, &partition, nullptr, &image, &progress));
  ExpectSameTree(work / "tree", volume.root());
  EXPECT_EQ(progress.ids().back(), 200u);
  EXPECT_EQ(progress.percents().back(), 100);
  // Several images: the empty name fails, a name picks one, an unknown name fails.
  MicrosoftImageFile two(ProgramPath(work / "two.wim").c_str());
  EXPECT_FALSE(ops->ExtractImage(200, &partition, nullptr, &two, nullptr));
  EXPECT_FALSE(ops->ExtractImage(200, &partition, u"third", &two, nullptr));
  EXPECT_TRUE(ops->ExtractImage(200, &partition, u"second", &two, nullptr));

  // A user folder's backup: one solid LZX image "SysBackup" of the folder.
  ProgressRecorder backup;
  const std::string sys = work / "desktop.wim";
  ASSERT_TRUE(ops->CaptureSysBackup(121, ProgramPath(work / "tree").c_str(), ProgramPath(sys).c_str(), &backup));
  const std::string info = Info(sys);
  EXPECT_EQ(Value(info, "Name"), "SysBackup") << info;
  EXPECT_EQ(Value(info, "Compression"), "LZX") << info;
  EXPECT_EQ(Value(info, "Version"), "3584") << info;  // solid
  EXPECT_EQ(backup.ids().back(), 121u);
  Sh("wimlib-imagex verify " + ShellQuote(sys));
  Sh("wimlib-imagex apply " + ShellQuote(sys) + " 1 " + ShellQuote(work / "restored"));
  ExpectSameTree(work / "tree", work / "restored");
}

// The image tools come from the payload into folders of their own, which go with them when the
// program ends: none is left in the temporary folder, run after run.
TEST(ImageTools, TheirFoldersGoAtTheEnd) {
  struct Case {
    const char* name;
    std::function<void()> load;
  } cases[] = {
      {"image library", [] { WimImageOps::Instance(); }},
      {"imaging tool", [] { GhostImageOps::Instance(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    EXPECT_EXIT(
        {
          setenv("TMPDIR", temp.path().c_str(), 1);
          c.load();
          std::exit(std::filesystem::is_empty(temp.path()) ? 3 : 0);  // then the register is emptied
        },
        ::testing::ExitedWithCode(0), "");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(temp.path())) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
  }
}
