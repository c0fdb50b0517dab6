// The local PE install's RAM-disk road on a loop-backed GPT disk with two NTFS partitions (the
// second plays the running system): dependencies at the system root, the boot WIM and the addition
// files on the first partition with room, boot.sdi on both, the ramdisk entry in the store. An ISO
// without its configuration finishes with -1 and leaves the disk alone. The boot.ini road on an MBR
// disk whose active first partition has no letter.
#include "boot/local_pe_boot_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "boot/bcd_fixture.h"
#include "boot/pe_install.h"
#include "boot/tool_runners.h"
#include "disk/disk_model.h"
#include "media/image_report.h"
#include "platform/memory_status.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "support/cache_recorder.h"
#include "support/disk_image_support.h"
#include "support/finish_sink.h"
#include "support/fuse_watch.h"
#include "support/kill_at_rename.h"
#include "support/log_capture.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// A PE ISO at `iso` (its folder made), built by xorriso from a tree at `root`: the boot WIM, a tool
// in tools, the `extra` files (path below the root, bytes) and, unless `config` is empty, the
// configuration.
CommandResult MakePeIso(const std::string& root, const std::string& iso, const std::string& wim,
                        const std::string& config, const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> files = extra;
  files["sources/boot.wim"] = wim;
  files["tools/pe_tool.exe"] = "tool";
  if (!config.empty()) files[".config/config.xml"] = config;
  for (const auto& [path, bytes] : files) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
    WriteFileBytes(root + "/" + path, bytes);
  }
  std::filesystem::create_directories(std::filesystem::path(iso).parent_path());
  return testsupport::Run("LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J -o " + ShellQuote(iso) + " " +
                          ShellQuote(root));
}

// The configuration of the letterless-boot-partition roads: the boot WIM and the tools as additions.
const char kToolsConfig[] =
    "<Config><BootImage>/sources/boot.wim</BootImage><Addition><Include>/tools/*</Include></Addition></Config>";

class LocalPeInstallGpt : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "xorriso", "hivexml"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    if (!IsRoot()) GTEST_SKIP() << "needs root";
    ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store_)).exitCode, 0);
    image_ = dir_ / "disk.img";
    ASSERT_TRUE(MakeSparseFile(image_, 128 << 20));
    ASSERT_EQ(testsupport::Run("printf 'label: gpt\\nsize=48M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
                               "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
                               ShellQuote(image_))
                  .exitCode,
              0);
    DumpedTable table;
    ASSERT_TRUE(DumpTable(image_, &table));
    whole_ = std::make_unique<LoopDevice>(image_);
    ASSERT_TRUE(whole_->ok());
    const char* names[] = {"first", "system"};
    for (int i = 0; i < 2; ++i) {
      const auto& p = table.partitions[i];
      loops_.push_back(std::make_unique<LoopDevice>(image_, p.start * 512, p.size * 512));
      ASSERT_TRUE(loops_.back()->ok());
      ASSERT_EQ(testsupport::Run("mkntfs -Q -q " + loops_.back()->device()).exitCode, 0);
      std::filesystem::create_directories(dir_ / names[i]);
      mounts_.push_back(std::make_unique<MountGuard>(
          "ntfs-3g " + loops_.back()->device() + " " + ShellQuote(dir_ / names[i]), dir_ / names[i]));
      ASSERT_TRUE(mounts_.back()->ok()) << mounts_.back()->output();
    }
    disk_ = RebuildWithSystemPartition(whole_->device(), 2);
    ASSERT_NE(disk_, nullptr);
    first_ = PartitionNumbered(disk_, 1);
    system_ = PartitionNumbered(disk_, 2);
    ASSERT_TRUE(first_ && !first_->drivePath.IsEmpty() && !system_->drivePath.IsEmpty());
  }
  void TearDown() override {
    LocalPEBootEntry::DestroyInstance();
    DiskList::Destroy();
    mounts_.clear();
    loops_.clear();
  }

  // An ISO in the system partition's download folder; with `config` its configuration.
  WideString MakeIso(const std::string& name, const std::string& config,
                     const std::map<std::string, std::string>& extra = {{"bootmgr", "bootmgr"}, {"boot/bcd", "bcd"}}) {
    const CommandResult made = MakePeIso(dir_ / ("iso-" + name), dir_ / ("system/下载/" + name), wim_, config, extra);
    EXPECT_EQ(made.exitCode, 0) << made.output;
    WideString path = system_->drivePath + u"\\下载\\";
    path += WideString::FromUtf8(name.c_str());
    return path;
  }

  // Mounts the system partition again, with ntfs-3g's `options` ("-o ro", say).
  void RemountSystem(const std::string& options) {
    mounts_[1].reset();
    mounts_[1] = std::make_unique<MountGuard>(
        "ntfs-3g " + options + " " + loops_[1]->device() + " " + ShellQuote(dir_ / "system"), dir_ / "system");
    ASSERT_TRUE(mounts_[1]->ok()) << mounts_[1]->output();
  }

  TempDir dir_;
  const std::string store_ = dir_ / "BCD";
  bcdtest::StoreSetting storeSetting_{store_};
  SettingsSandbox settings_;
  std::string image_;
  const std::string wim_ = std::string(200000, 'W');
  std::unique_ptr<LoopDevice> whole_;
  std::vector<std::unique_ptr<LoopDevice>> loops_;
  std::vector<std::unique_ptr<MountGuard>> mounts_;
  Disk* disk_ = nullptr;
  Partition* first_ = nullptr;
  Partition* system_ = nullptr;
};

// Every name below a folder with its size ("path size" lines, sorted).
std::string TreeOf(const std::string& root) {
  std::vector<std::string> lines;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    const std::string relative = std::filesystem::relative(it->path(), root);
    if (relative.rfind("System Volume Information", 0) == 0) continue;
    lines.push_back(relative + " " + (it->is_regular_file() ? std::to_string(it->file_size()) : "folder"));
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// Names below a folder that another name of the same folder repeats in another letter case ("" when
// none): Windows sees one name where ntfs-3g keeps two.
std::string DoubledNames(const std::string& root) {
  std::string doubled;
  std::map<std::string, std::string> seen;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    std::string key = std::filesystem::relative(it->path(), root);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = std::filesystem::relative(it->path(), root);
    if (!seen.emplace(key, name).second) doubled += seen[key] + " and " + name + "\n";
  }
  return doubled;
}

TEST_F(LocalPeInstallGpt, RamdiskRoad) {
  const WideString iso = MakeIso("PE.iso",
                                 "<Config><BootImage>/sources/boot.wim</BootImage>"
                                 "<Dependency><Include>/bootmgr</Include><Include>/boot/*</Include></Dependency>"
                                 "<Addition><Include>/tools/*</Include></Addition></Config>");
  // The user's own file in a folder the ISO also fills: it stays after the removal.
  std::filesystem::create_directories(dir_ / "first/tools");
  WriteFileBytes(dir_ / "first/tools/mine.txt", "mine");
  const std::string firstBefore = TreeOf(dir_ / "first"), systemBefore = TreeOf(dir_ / "system");
  const std::string storeBefore = bcdtest::Decode(store_).output;
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  FinishSink sink;
  ASSERT_TRUE(entry->StartInstall(u"澜岳装机 PE", 9, iso, nullptr, &sink));
  int result = -9;
  ASSERT_TRUE(sink.Wait(&result));
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(entry->installed);
  EXPECT_TRUE(WaitUntilClear(LocalPEInstallBusy));
  EXPECT_EQ(ReadFileBytes(dir_ / "system/bootmgr"), "bootmgr");
  EXPECT_EQ(ReadFileBytes(dir_ / "system/boot/bcd"), "bcd");
  EXPECT_EQ(ReadFileBytes(dir_ / "first/KEXOPE/KEXOBoot.wim"), wim_);
  EXPECT_EQ(ReadFileBytes(dir_ / "first/tools/pe_tool.exe"), "tool");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "first/bootmgr"));
  EXPECT_EQ(ReadFileBytes(dir_ / "first/BOOT/boot.sdi").substr(0, 8), "$SDI0001");
  // The ISO's "boot" folder is the one Windows sees as BOOT: the SDI file joins it, no second folder.
  EXPECT_EQ(ReadFileBytes(dir_ / "system/boot/boot.sdi").substr(0, 8), "$SDI0001");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "system/BOOT"));
  const std::string g = bcdtest::Ascii(entry->guidText, true);
  const std::string g1 = bcdtest::Ascii(GuidToString(NextGuid(entry->guid)), true);
  const char letter = static_cast<char>(first_->drivePath.GetText()[0]);
  auto d = bcdtest::Decode(store_);
  ASSERT_EQ(d.exitCode, 0) << d.output;
  for (const std::string& line : {"element " + g1 + " 11000001 ramdisk partition=" + std::string(1, letter) +
                                      ": path=\\KEXOPE\\KEXOBoot.wim options=" + g,
                                  "element " + g1 + " 12000004 澜岳装机 PE",
                                  std::string("element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 25000004 9")})
    EXPECT_TRUE(bcdtest::Has(d.output, line + "\n")) << line << "\n" << d.output;

  // The removal, as the window makes it in a later start, leaves the partitions and the store as
  // they were.
  LocalPEBootEntry::DestroyInstance();
  entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->installed);
  ASSERT_TRUE(entry->RemoveBCDEntry());
  entry->RemoveLoaderFiles();
  EXPECT_EQ(bcdtest::Decode(store_).output, storeBefore);
  EXPECT_EQ(TreeOf(dir_ / "first"), firstBefore);
  EXPECT_EQ(TreeOf(dir_ / "system"), systemBefore);
}

// The user's folders in another letter case than the ISO's ("Boot" on the system partition, "TOOLS"
// on the first): the ISO's files and boot.sdi join them, no second folder is made, and the removal
// takes only what the install added.
TEST_F(LocalPeInstallGpt, FoldersInAnotherLetterCaseAreJoinedNotDoubled) {
  const WideString iso = MakeIso("PE.iso",
                                 "<Config><BootImage>/sources/boot.wim</BootImage>"
                                 "<Dependency><Include>/bootmgr</Include><Include>/boot/*</Include></Dependency>"
                                 "<Addition><Include>/tools/*</Include></Addition></Config>");
  std::filesystem::create_directories(dir_ / "system/Boot/Fonts");
  WriteFileBytes(dir_ / "system/Boot/Fonts/wgl4_boot.ttf", "font");
  std::filesystem::create_directories(dir_ / "first/TOOLS");
  WriteFileBytes(dir_ / "first/TOOLS/mine.txt", "mine");
  std::filesystem::create_directories(dir_ / "first/kexope");
  const std::string firstBefore = TreeOf(dir_ / "first"), systemBefore = TreeOf(dir_ / "system");
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  FinishSink sink;
  ASSERT_TRUE(entry->StartInstall(u"PE", 9, iso, nullptr, &sink));
  int result = -9;
  ASSERT_TRUE(sink.Wait(&result));
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(WaitUntilClear(LocalPEInstallBusy));
  for (const char* part : {"first", "system"}) EXPECT_EQ(DoubledNames(dir_ / part), "") << part;
  EXPECT_EQ(ReadFileBytes(dir_ / "system/Boot/bcd"), "bcd");
  EXPECT_EQ(ReadFileBytes(dir_ / "system/Boot/boot.sdi").substr(0, 8), "$SDI0001");
  EXPECT_EQ(ReadFileBytes(dir_ / "first/TOOLS/pe_tool.exe"), "tool");
  EXPECT_EQ(ReadFileBytes(dir_ / "first/kexope/KEXOBoot.wim"), wim_);
  EXPECT_EQ(ReadFileBytes(dir_ / "first/BOOT/boot.sdi").substr(0, 8), "$SDI0001");

  LocalPEBootEntry::DestroyInstance();
  entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->RemoveBCDEntry());
  entry->RemoveLoaderFiles();
  EXPECT_EQ(TreeOf(dir_ / "first"), firstBefore);
  EXPECT_EQ(TreeOf(dir_ / "system"), systemBefore);
}

TEST_F(LocalPeInstallGpt, IsoWithoutConfigurationTouchesNothing) {
  const WideString iso = MakeIso("plain.iso", "");
  const std::string before = bcdtest::Decode(store_).output;
  FinishSink sink;
  ASSERT_TRUE(LocalPEBootEntry::Instance()->StartInstall(u"PE", 5, iso, nullptr, &sink));
  int result = 0;
  ASSERT_TRUE(sink.Wait(&result));
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(LocalPEBootEntry::Instance()->installed);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "system/BOOT"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "first/KEXOPE"));
  EXPECT_EQ(bcdtest::Decode(store_).output, before);
}

// An ISO already in place as "KEXOPE\QaPE.iso" on its drive of the system disk stays where it is,
// and the cache is not told.
TEST_F(LocalPeInstallGpt, IsoAlreadyInPlaceIsNeitherMovedNorReported) {
  MakeIso("PE.iso", "<Config><BootImage>/sources/boot.wim</BootImage></Config>");
  std::filesystem::create_directories(dir_ / "system/KEXOPE");
  std::filesystem::rename(dir_ / "system/下载/PE.iso", dir_ / "system/KEXOPE/QaPE.iso");
  const std::string before = ReadFileBytes(dir_ / "system/KEXOPE/QaPE.iso");
  ImageReport report(system_->drivePath + u"\\KEXOPE\\QaPE.iso");
  ASSERT_TRUE(report.IsOnSystemDisk());
  CacheRecorder cache;
  ASSERT_TRUE(LocalPEBootEntry::Instance()->CopyIsoToDrive(&report, disk_, &cache, nullptr));
  EXPECT_EQ(cache.id, 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "system/KEXOPE/QaPE.iso"), before);
  EXPECT_EQ(report.imagePath, system_->drivePath + u"\\KEXOPE\\QaPE.iso");
}

// The names at a volume's root (with `recursive`, below it too) with each entry's attributes and
// each file's bytes as ntfs-3g's own reader gives them ("name |attributes| bytes-digest" lines,
// sorted).
std::string NtfsTree(const std::string& device, const std::string& mnt, bool recursive) {
  std::string all;
  std::vector<std::string> lines;
  auto add = [&](const std::filesystem::directory_entry& e) {
    const std::string name = std::filesystem::relative(e.path(), mnt);
    const auto a =
        testsupport::Run("ntfsinfo -f -F " + ShellQuote("/" + name) + " " + device + " | grep 'File attributes'");
    std::string attributes = a.output;
    std::replace(attributes.begin(), attributes.end(), '\n', ' ');
    std::string line = name + " |" + attributes + "|";
    if (e.is_regular_file()) line += " " + std::to_string(std::hash<std::string>()(ReadFileBytes(e.path())));
    lines.push_back(line);
  };
  for (auto it = std::filesystem::recursive_directory_iterator(mnt); it != std::filesystem::end(it); ++it) {
    const std::string name = it->path().filename();
    if (name == "System Volume Information" || name == "$RECYCLE.BIN") {
      it.disable_recursion_pending();
      continue;
    }
    if (!recursive) it.disable_recursion_pending();
    add(*it);
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) all += l + "\n";
  return all;
}

std::string RootOf(const std::string& device, const std::string& mnt) { return NtfsTree(device, mnt, false); }

constexpr int kNeverEnded = -9;

// Installs the round-trip tests' entry from `iso` and waits until the install has ended: its result
// (kNeverEnded when it could not start or never ended), and the lines `log` caught in `lines`.
int InstallToTheEnd(LocalPEBootEntry* entry, const WideString& iso, LogCapture& log, std::string* lines) {
  FinishSink sink;
  int result = kNeverEnded;
  if (!entry->StartInstall(u"澜岳装机 PE", 7, iso, nullptr, &sink) || !sink.Wait(&result) ||
      !WaitUntilClear(LocalPEInstallBusy))
    result = kNeverEnded;
  for (const auto& line : log.lines()) *lines += line;
  return result;
}

// The install's worker run from `iso` on this thread, as the install's own thread runs it: for the
// cases that kill it part way.
void RunInstallWorker(LocalPEBootEntry* entry, const WideString& iso) {
  auto* context = new LocalPEInstallContext;
  context->title = u"PE";
  context->timeout = 7;
  context->isoPath = iso;
  context->entry = entry;
  LocalPEInstallBusy = true;
  LocalPEBootEntry::InstallWorker(context);
}

// The install from the download folder of the disk's second partition (the running system's, with a
// letter; the first has none), as the window makes it in one start of the program: it ends well, and
// the entry and the disk list go with the program's end.
void InstallFromTheSecondPartition(const std::string& wholeDevice, int bcdMode) {
  Disk* disk = RebuildWithSystemPartition(wholeDevice, 2);
  ASSERT_NE(disk, nullptr);
  Partition* system = PartitionNumbered(disk, 2);
  ASSERT_TRUE(system && !system->drivePath.IsEmpty() && PartitionNumbered(disk, 1)->drivePath.IsEmpty());
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  entry->bcdMode = bcdMode;
  LogCapture log;
  std::string lines;
  ASSERT_EQ(InstallToTheEnd(entry, system->drivePath + u"\\下载\\PE.iso", log, &lines), 0) << lines;
  LocalPEBootEntry::DestroyInstance();
  DiskList::Destroy();
}

// The user's boot manager on the Windows partition ("BOOTMGR", read-only, hidden and system) and a
// read-only tool named as the ISO's addition: the install writes the ISO's over them, and the
// removal gives both back, bytes and attributes, with the store as it was.
TEST_F(LocalPeInstallGpt, FilesTheInstallReplacedComeBackWithTheirAttributes) {
  const WideString iso = MakeIso("PE.iso",
                                 "<Config><BootImage>/sources/boot.wim</BootImage>"
                                 "<Dependency><Include>/bootmgr</Include><Include>/boot/*</Include></Dependency>"
                                 "<Addition><Include>/tools/*</Include></Addition></Config>");
  WriteFileBytes(dir_ / "system/BOOTMGR", "the user's boot manager");
  ASSERT_TRUE(SetNtfsAttributes(dir_ / "system/BOOTMGR", 0x27));
  std::filesystem::create_directories(dir_ / "first/tools");
  WriteFileBytes(dir_ / "first/tools/pe_tool.exe", "the user's tool");
  ASSERT_TRUE(SetNtfsAttributes(dir_ / "first/tools/pe_tool.exe", 0x21));
  const std::string firstBefore = NtfsFilesWithAttributes(dir_ / "first");
  const std::string systemBefore = NtfsFilesWithAttributes(dir_ / "system");
  const std::string storeBefore = bcdtest::Decode(store_).output;
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  LogCapture log;
  std::string lines;
  ASSERT_EQ(InstallToTheEnd(entry, iso, log, &lines), 0) << lines;
  EXPECT_EQ(ReadFileBytes(dir_ / "system/BOOTMGR"), "bootmgr");
  EXPECT_EQ(ReadFileBytes(dir_ / "first/tools/pe_tool.exe"), "tool");

  // The removal, as the window makes it in a later start.
  LocalPEBootEntry::DestroyInstance();
  entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->RemoveBCDEntry());
  entry->RemoveLoaderFiles();
  EXPECT_EQ(bcdtest::Decode(store_).output, storeBefore);
  EXPECT_EQ(NtfsFilesWithAttributes(dir_ / "system"), systemBefore);
  EXPECT_EQ(NtfsFilesWithAttributes(dir_ / "first"), firstBefore);
}

// An install that fails after it wrote the ISO's dependencies (the BCD tool refuses to create the
// entry; the ISO lacks the boot WIM its configuration names) takes back what it made: the
// partitions are as before and nothing stays recorded.
TEST_F(LocalPeInstallGpt, AFailedInstallTakesBackWhatItMade) {
  const std::string dependencies = "<Dependency><Include>/bootmgr</Include><Include>/boot/*</Include></Dependency>";
  const struct {
    const char* name;
    std::string config;
    bool refuseCreate;
  } cases[] = {
      {"the BCD tool refuses /create", "<Config><BootImage>/sources/boot.wim</BootImage>" + dependencies + "</Config>",
       true},
      {"no boot WIM", "<Config><BootImage>/sources/missing.wim</BootImage>" + dependencies + "</Config>", false},
  };
  const std::string firstBefore = TreeOf(dir_ / "first"), systemBefore = TreeOf(dir_ / "system");
  const std::string storeBefore = bcdtest::Decode(store_).output;
  BCDEditConfig::Instance();  // its first use sets the tool's path
  const WideString tool = BCDEditToolPath;
  const std::string wrapper = dir_ / "tool.sh";
  WriteFileBytes(wrapper,
                 "#!/bin/sh\ncase \"$*\" in */create*) exit 1;; esac\nexec " + ShellQuote(ZZ_VEXEDIT) + " \"$@\"\n");
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WideString iso = MakeIso("PE.iso", c.config);
    const std::string isoTree = TreeOf(dir_ / "system");
    if (c.refuseCreate) BCDEditToolPath = WideString::FromUtf8(wrapper.c_str());
    LogCapture log;
    std::string lines;
    EXPECT_EQ(InstallToTheEnd(LocalPEBootEntry::Instance(), iso, log, &lines), -1) << lines;
    BCDEditToolPath = tool;
    EXPECT_FALSE(LocalPEBootEntry::Instance()->installed);
    EXPECT_EQ(TreeOf(dir_ / "system"), isoTree) << lines;
    EXPECT_EQ(TreeOf(dir_ / "first"), firstBefore) << lines;
    EXPECT_EQ(bcdtest::Decode(store_).output, storeBefore);
    std::vector<std::u16string> made;
    EXPECT_FALSE(platform::SettingsStore::ReadMultiString(kBootEntryKey, u"PEFiles", &made));
    std::filesystem::remove_all(dir_ / "system/下载");
    EXPECT_EQ(TreeOf(dir_ / "system"), systemBefore);
    LocalPEBootEntry::DestroyInstance();
  }
}

// What the program records of the files it kept ("KeptFiles" lines), empty when nothing is kept.
std::vector<std::u16string> KeptRecord() {
  std::vector<std::u16string> lines;
  platform::SettingsStore::ReadMultiString(kBootEntryKey, u"KeptFiles", &lines);
  return lines;
}

// A system update writes a newer boot manager over the one the install put there: the removal
// leaves the newer file (bytes and attributes) and drops the older kept copy, and says so.
TEST_F(LocalPeInstallGpt, AFileChangedSinceTheInstallStaysAndItsOlderCopyGoes) {
  const WideString iso = MakeIso("PE.iso",
                                 "<Config><BootImage>/sources/boot.wim</BootImage>"
                                 "<Dependency><Include>/bootmgr</Include><Include>/boot/*</Include></Dependency>"
                                 "<Addition><Include>/tools/*</Include></Addition></Config>");
  WriteFileBytes(dir_ / "system/bootmgr", "the user's boot manager");
  ASSERT_TRUE(SetNtfsAttributes(dir_ / "system/bootmgr", 0x27));
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  LogCapture log;
  std::string lines;
  ASSERT_EQ(InstallToTheEnd(entry, iso, log, &lines), 0) << lines;
  ASSERT_EQ(ReadFileBytes(dir_ / "system/bootmgr"), "bootmgr");
  // The update replaces the file whole, as Windows' servicing does, and of the same length.
  ASSERT_TRUE(SetNtfsAttributes(dir_ / "system/bootmgr", 0x20));
  std::filesystem::remove(dir_ / "system/bootmgr");
  WriteFileBytes(dir_ / "system/bootmgr", "BOOTMGR");
  ASSERT_TRUE(SetNtfsAttributes(dir_ / "system/bootmgr", 0x27));
  const std::string updated = NtfsFilesWithAttributes(dir_ / "system");

  LocalPEBootEntry::DestroyInstance();
  entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->RemoveBCDEntry());
  entry->RemoveLoaderFiles();
  EXPECT_EQ(ReadFileBytes(dir_ / "system/bootmgr"), "BOOTMGR");
  const std::string after = NtfsFilesWithAttributes(dir_ / "system");
  EXPECT_NE(after.find("bootmgr 00000027 "), std::string::npos) << after;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "system/KEXOKept"));
  EXPECT_TRUE(KeptRecord().empty());
  EXPECT_EQ(log.Count("Not put back over a newer file: "), 1);
}

// An install killed once it has recorded the copy it keeps of the user's boot manager, before the
// ISO's takes its place, and an install whose record is of the older kind (no length or digest of what it
// wrote); then a system update writes a newer boot manager. The removal leaves the update and says
// so; where the record could not tell whose the file is, the older copy stays beside it.
TEST_F(LocalPeInstallGpt, AnUpdateAfterARecordWithoutDigestOrAKilledInstallStays) {
  const WideString iso = MakeIso("PE.iso",
                                 "<Config><BootImage>/sources/boot.wim</BootImage>"
                                 "<Dependency><Include>/bootmgr</Include></Dependency></Config>",
                                 {{"bootmgr", std::string(5000, 'B')}});
  const std::string users(6000, 'u'), update(7000, 'N');
  auto removal = [&](LogCapture& log, const char* said) {
    LocalPEBootEntry::DestroyInstance();
    LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
    ASSERT_TRUE(entry->installed);
    ASSERT_TRUE(entry->RemoveBCDEntry());
    std::string lines;
    const bool removed = entry->RemoveLoaderFiles();
    for (const auto& line : log.lines()) lines += line;
    EXPECT_TRUE(removed) << lines;
    EXPECT_EQ(ReadFileBytes(dir_ / "system/bootmgr"), update);
    EXPECT_TRUE(KeptRecord().empty());
    EXPECT_EQ(log.Count(said), 1);
    LocalPEBootEntry::DestroyInstance();
  };
  auto theUpdate = [&] {
    std::filesystem::remove(dir_ / "system/bootmgr");
    WriteFileBytes(dir_ / "system/bootmgr", update);
  };
  {
    SCOPED_TRACE("killed");
    WriteFileBytes(dir_ / "system/bootmgr", users);
    // Killed as it enters its first rename after the copy of the user's file is recorded: the ISO's
    // boot manager has not taken its place yet, or has just taken it.
    for (int n = 1; n < 40 && KeptRecord().empty(); ++n) {
      const KillResult killed = KillAtRename(
          n, [&] { RunInstallWorker(LocalPEBootEntry::Instance(), iso); }, 60);
      if (killed == KillResult::Unsupported) GTEST_SKIP() << "the install cannot be traced here";
      ASSERT_EQ(killed, KillResult::Killed);
    }
    const std::vector<std::u16string> record = KeptRecord();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(std::count(record[0].begin(), record[0].end(), u'|'), 4) << WideString(record[0].c_str()).ToUtf8();
    theUpdate();
    LogCapture log;
    removal(log, "Not put back over a newer file: ");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "system/KEXOKept"));
  }
  {
    SCOPED_TRACE("older record");
    platform::SettingsStore::DeleteKey(kBootEntryKey);
    std::filesystem::remove_all(dir_ / "system/KEXOPE");
    std::filesystem::remove(dir_ / "system/bootmgr");
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "system"))
      if (e.path().filename().string().rfind("bootmgr.~", 0) == 0) std::filesystem::remove(e.path());
    WriteFileBytes(dir_ / "system/bootmgr", users);
    LogCapture installLog;
    std::string lines;
    std::filesystem::create_directories(dir_ / "system/下载");
    ASSERT_EQ(InstallToTheEnd(LocalPEBootEntry::Instance(),
                              MakeIso("PE2.iso",
                                      "<Config><BootImage>/sources/boot.wim</BootImage>"
                                      "<Dependency><Include>/bootmgr</Include>"
                                      "</Dependency></Config>",
                                      {{"bootmgr", std::string(5000, 'B')}}),
                              installLog, &lines),
              0)
        << lines;
    // The record as an older version wrote it: entries, partition and path alone.
    std::vector<std::u16string> record = KeptRecord();
    ASSERT_EQ(record.size(), 1u);
    size_t bars = 0, cut = 0;
    for (; cut < record[0].size() && bars < 3; ++cut) bars += record[0][cut] == u'|';
    record[0].resize(cut - 1);
    ASSERT_TRUE(platform::SettingsStore::WriteMultiString(kBootEntryKey, u"KeptFiles", record));
    theUpdate();
    LogCapture log;
    removal(log, "Not put back over ");
    // Both stay: the update in place, the user's older file where it was kept.
    EXPECT_EQ(ReadFileBytes(dir_ / "system/KEXOKept/bootmgr"), users);
  }
}

// The user's boot manager (1 MB, read-only, hidden and system) on a Windows partition with 1.6 MB
// free, the ISO's 3 MB: the install fails for want of room and the user's file is there whole with
// its attributes; nothing stays kept or recorded. With room freed, the install run again in the same
// run installs.
TEST_F(LocalPeInstallGpt, AnInstallOutOfRoomLeavesTheUsersFileWhole) {
  SetIsoWriteRetryPause(0);
  struct PauseBack {
    ~PauseBack() { SetIsoWriteRetryPause(5000); }
  } pauseBack;
  const CommandResult made = MakePeIso(dir_ / "iso-big", dir_ / "first/PE.iso", wim_,
                                       "<Config><BootImage>/sources/boot.wim</BootImage>"
                                       "<Dependency><Include>/bootmgr</Include></Dependency></Config>",
                                       {{"bootmgr", std::string(3 << 20, 'I')}});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::string users(1 << 20, 'U');
  for (size_t i = 0; i < users.size(); i += 4096) users[i] = static_cast<char>(i / 4096);
  WriteFileBytes(dir_ / "system/bootmgr", users);
  ASSERT_TRUE(SetNtfsAttributes(dir_ / "system/bootmgr", 0x27));
  WriteFileBytes(dir_ / "system/reserve", std::string(1600 << 10, 'r'));
  testsupport::Run("dd if=/dev/zero of=" + ShellQuote(dir_ / "system/filler") + " bs=64k 2>/dev/null; sync");
  std::filesystem::remove(dir_ / "system/reserve");
  const std::string before = NtfsFilesWithAttributes(dir_ / "system");
  ASSERT_NE(before.find("bootmgr 00000027 "), std::string::npos) << before;

  LogCapture log;
  std::string lines;
  EXPECT_NE(InstallToTheEnd(LocalPEBootEntry::Instance(), first_->drivePath + u"\\PE.iso", log, &lines), 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "system/bootmgr"), users);
  EXPECT_EQ(NtfsFilesWithAttributes(dir_ / "system"), before) << lines;
  EXPECT_TRUE(KeptRecord().empty());

  // The user frees room and installs again in the same run: a real second attempt that installs.
  std::filesystem::remove(dir_ / "system/filler");
  testsupport::Run("sync");
  lines.clear();
  ASSERT_EQ(InstallToTheEnd(LocalPEBootEntry::Instance(), first_->drivePath + u"\\PE.iso", log, &lines), 0) << lines;
  EXPECT_EQ(ReadFileBytes(dir_ / "system/bootmgr"), std::string(3 << 20, 'I'));
}

// The Windows partition is read-only for the removal: the removal says it failed, keeps its record
// and is offered again; run again on the writable partition it gives everything back.
TEST_F(LocalPeInstallGpt, ARemovalThatCannotPutTheUsersFileBackFailsAndCanBeRunAgain) {
  const WideString iso = MakeIso("PE.iso",
                                 "<Config><BootImage>/sources/boot.wim</BootImage>"
                                 "<Dependency><Include>/bootmgr</Include><Include>/boot/*</Include></Dependency>"
                                 "<Addition><Include>/tools/*</Include></Addition></Config>");
  WriteFileBytes(dir_ / "system/bootmgr", "the user's boot manager");
  ASSERT_TRUE(SetNtfsAttributes(dir_ / "system/bootmgr", 0x27));
  const std::string before = NtfsFilesWithAttributes(dir_ / "system");
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  LogCapture log;
  std::string lines;
  ASSERT_EQ(InstallToTheEnd(entry, iso, log, &lines), 0) << lines;
  ASSERT_NO_FATAL_FAILURE(RemountSystem("-o ro"));
  LocalPEBootEntry::DestroyInstance();
  entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->RemoveBCDEntry());
  EXPECT_FALSE(entry->RemoveLoaderFiles());
  EXPECT_EQ(ReadFileBytes(dir_ / "system/bootmgr"), "bootmgr");
  EXPECT_FALSE(KeptRecord().empty());
  std::vector<std::u16string> made;
  EXPECT_TRUE(platform::SettingsStore::ReadMultiString(kBootEntryKey, u"PEFiles", &made));
  LocalPEBootEntry::DestroyInstance();
  EXPECT_TRUE(LocalPEBootEntry::Instance()->installed);

  ASSERT_NO_FATAL_FAILURE(RemountSystem(""));
  LocalPEBootEntry::DestroyInstance();
  entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->RemoveBCDEntry());
  EXPECT_TRUE(entry->RemoveLoaderFiles());
  EXPECT_EQ(NtfsFilesWithAttributes(dir_ / "system"), before);
  EXPECT_TRUE(KeptRecord().empty());
  LocalPEBootEntry::DestroyInstance();
  EXPECT_FALSE(LocalPEBootEntry::Instance()->installed);
}

// The user's boot manager and 30 files in "Boot" replaced by the ISO's; the removal is killed as it
// renames three of the files back and as it renames the boot manager: each time the window offers
// the removal again and no file is cut, and the removal run through to its end gives every file
// back and takes away a fresh copy that a killed writer recorded and left. Files of the user's
// named as such copies ("bootmgr.~20240101") are no writer's: they stay through it all.
TEST_F(LocalPeInstallGpt, ARemovalKilledWhilePuttingFilesBackIsFinishedFromTheWindow) {
  std::map<std::string, std::string> isoFiles = {{"bootmgr", std::string(5000, 'B')}};
  std::filesystem::create_directories(dir_ / "system/Boot");
  WriteFileBytes(dir_ / "system/bootmgr", std::string(6000, 'b'));
  ASSERT_TRUE(SetNtfsAttributes(dir_ / "system/bootmgr", 0x27));
  for (int i = 0; i < 30; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.ttf", i);
    isoFiles[std::string("boot/") + name] = std::string(3000 + i, 'I');
    WriteFileBytes(dir_ / (std::string("system/Boot/") + name), std::string(2000 + i, static_cast<char>('a' + i % 26)));
  }
  const WideString iso = MakeIso("PE.iso",
                                 "<Config><BootImage>/sources/boot.wim</BootImage>"
                                 "<Dependency><Include>/bootmgr</Include><Include>/boot/*</Include></Dependency>"
                                 "</Config>",
                                 isoFiles);
  WriteFileBytes(dir_ / "system/bootmgr.~20240101", "the user's older boot manager");
  WriteFileBytes(dir_ / "system/Boot/f07.ttf.~20240101", "the user's older font");
  const std::string before = NtfsFilesWithAttributes(dir_ / "system");
  LogCapture log;
  std::string lines;
  ASSERT_EQ(InstallToTheEnd(LocalPEBootEntry::Instance(), iso, log, &lines), 0) << lines;
  ASSERT_EQ(KeptRecord().size(), 31u);
  LocalPEBootEntry::DestroyInstance();
  ASSERT_TRUE(LocalPEBootEntry::Instance()->RemoveBCDEntry());
  // The files go back in the ISO's order, the 30 in "Boot" first, the boot manager last; each run
  // starts where the killed one stopped: killed at its first rename, its second, 14 files on and at
  // the boot manager's rename.
  const struct { int n, fontsBack; } kills[] = {{1, 0}, {2, 1}, {15, 15}, {16, 30}};
  for (const auto& kill : kills) {
    SCOPED_TRACE(kill.n);
    const KillResult killed = KillAtRename(
        kill.n, [] { LocalPEBootEntry::Instance()->RemoveLoaderFiles(); }, 60);
    if (killed == KillResult::Unsupported) GTEST_SKIP() << "the removal cannot be traced here";
    ASSERT_EQ(killed, KillResult::Killed);
    LocalPEBootEntry::DestroyInstance();
    EXPECT_TRUE(LocalPEBootEntry::Instance()->installed);
    // Every file is whole, the user's or the ISO's.
    EXPECT_EQ(ReadFileBytes(dir_ / "system/bootmgr"), std::string(5000, 'B'));
    int back = 0;
    for (int i = 0; i < 30; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "system/Boot/f%02d.ttf", i);
      const std::string bytes = ReadFileBytes(dir_ / name);
      EXPECT_TRUE(bytes == std::string(2000 + i, static_cast<char>('a' + i % 26)) ||
                  bytes == std::string(3000 + i, 'I'))
          << name;
      back += bytes.size() == 2000u + i;
    }
    EXPECT_EQ(back, kill.fontsBack);
  }
  WriteFileBytes(dir_ / "system/Boot/f07.ttf.~BmOuSOa3", std::string(1000, 'x'));
  ASSERT_TRUE(platform::SettingsStore::EditMultiString(
      u"Software\\YRV", u"FreshNames", [this](std::vector<std::u16string>* names) {
        names->push_back((system_->drivePath + u"\\Boot\\f07.ttf.~BmOuSOa3").GetText());
      }));
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->RemoveBCDEntry());
  EXPECT_TRUE(entry->RemoveLoaderFiles());
  EXPECT_EQ(NtfsFilesWithAttributes(dir_ / "system"), before);
  EXPECT_TRUE(KeptRecord().empty());
  LocalPEBootEntry::DestroyInstance();
  EXPECT_FALSE(LocalPEBootEntry::Instance()->installed);
}

// RootOf with the file attributes that the folder's entry repeats left out of `name`'s line: a file
// put back by a rename keeps its own (the first ones) but ntfs-3g leaves the entry's copy as the
// rename found it.
std::string RootOfPutBack(const std::string& device, const std::string& mnt, const std::string& name) {
  std::string tree = RootOf(device, mnt);
  const size_t at = tree.find(name + " |");
  if (at == std::string::npos) return tree;
  const size_t second = tree.find("\tFile attributes:", tree.find("File attributes:", at) + 1);
  const size_t bar = tree.find('|', second);
  if (second != std::string::npos && bar != std::string::npos) tree.erase(second, bar - second);
  return tree;
}

// The boot.ini road on an XP-style disk: boot.ini, the user's "ntldr" and NTDETECT.COM on the
// active first partition, which has no letter. The install reaches it through a letter for the
// while, doubles no name, and its removal (in a later start) gives back boot.ini byte for byte and
// the partition's files as they were, a file of the user's named as the loader's among them; so is
// the user's "vgldr.mbr" on the Windows partition, which the loader replaces there for the while.
// With no room for the loader the install fails and leaves both partitions as they were.
TEST(LocalPeInstallBootIni, RoundTripOnALetterlessBootVolume) {
  for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "ntfsinfo", "xorriso"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "no room" : "room");
    TempDir dir;
    SettingsSandbox settings;
    const std::string image = dir / "disk.img";
    ASSERT_TRUE(MakeSparseFile(image, 128 << 20));
    ASSERT_EQ(testsupport::Run("printf 'label: dos\\n,48M,7,*\\n,,7\\n' | sfdisk -q " + ShellQuote(image)).exitCode, 0);
    DumpedTable table;
    ASSERT_TRUE(DumpTable(image, &table));
    LoopDevice whole(image);
    ASSERT_TRUE(whole.ok());
    LoopDevice boot(image, table.partitions[0].start * 512, table.partitions[0].size * 512);
    LoopDevice systemLoop(image, table.partitions[1].start * 512, table.partitions[1].size * 512);
    ASSERT_TRUE(boot.ok() && systemLoop.ok());
    const std::string ini =
        "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
        "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Microsoft Windows XP Professional\" "
        "/fastdetect\r\n";
    for (const LoopDevice* loop : {&boot, &systemLoop})
      ASSERT_EQ(testsupport::Run("mkntfs -Q -q " + loop->device()).exitCode, 0);
    std::filesystem::create_directories(dir / "boot");
    std::filesystem::create_directories(dir / "system");
    std::string before;
    {
      MountGuard m("ntfs-3g " + boot.device() + " " + ShellQuote(dir / "boot"), dir / "boot");
      ASSERT_TRUE(m.ok()) << m.output();
      WriteFileBytes(dir / "boot/boot.ini", ini);
      WriteFileBytes(dir / "boot/ntldr", "the user's NT loader");
      WriteFileBytes(dir / "boot/NTDETECT.COM", "the user's NTDETECT");
      // A file of the user's named as the loader's boot sector, in another letter case.
      WriteFileBytes(dir / "boot/vgldr.mbr", "user mbr");
      ASSERT_TRUE(SetNtfsAttributes(dir / "boot/vgldr.mbr", 0x21));
      if (full) {
        testsupport::Run("dd if=/dev/zero of=" + ShellQuote(dir / "boot/fill") + " bs=1M 2>/dev/null");
        ASSERT_EQ(testsupport::Run("truncate -s -150K " + ShellQuote(dir / "boot/fill")).exitCode, 0);
      }
    }
    {
      MountGuard m("ntfs-3g -o ro " + boot.device() + " " + ShellQuote(dir / "boot"), dir / "boot");
      ASSERT_TRUE(m.ok()) << m.output();
      before = RootOfPutBack(boot.device(), dir / "boot", "vgldr.mbr");
    }
    MountGuard systemMount("ntfs-3g " + systemLoop.device() + " " + ShellQuote(dir / "system"), dir / "system");
    ASSERT_TRUE(systemMount.ok()) << systemMount.output();
    const CommandResult made = MakePeIso(dir / "iso", dir / "system/下载/PE.iso", std::string(4096, 'w'), kToolsConfig);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string iso = ReadFileBytes(dir / "system/下载/PE.iso");
    WriteFileBytes(dir / "system/vgldr.mbr", "user mbr");
    ASSERT_TRUE(SetNtfsAttributes(dir / "system/vgldr.mbr", 0x21));
    // Its line among the partition's files: name, attributes, digest.
    auto mbrLine = [&] {
      const std::string files = NtfsFilesWithAttributes(dir / "system");
      const size_t at = files.find("vgldr.mbr ");
      return at == std::string::npos ? std::string() : files.substr(at, files.find('\n', at) - at);
    };
    const std::string usersMbr = mbrLine();
    ASSERT_NE(usersMbr.find(" 00000021 "), std::string::npos) << usersMbr;

    Disk* disk = RebuildWithSystemPartition(whole.device(), 2);
    ASSERT_NE(disk, nullptr);
    Partition* first = PartitionNumbered(disk, 1);
    Partition* system = PartitionNumbered(disk, 2);
    ASSERT_TRUE(first && first->drivePath.IsEmpty() && !system->drivePath.IsEmpty());
    const uint32_t letters = platform::VolumeNamespace::GetLetterMask();

    LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
    entry->bcdMode = 0;
    LogCapture log;
    std::string lines;
    const int result = InstallToTheEnd(entry, system->drivePath + u"\\下载\\PE.iso", log, &lines);
    ASSERT_NE(result, kNeverEnded) << lines;
    EXPECT_EQ(result, full ? -1 : 0) << lines;
    EXPECT_EQ(entry->installed, !full);
    // The letter was given back and the partition's mount went with it.
    EXPECT_EQ(platform::VolumeNamespace::GetLetterMask(), letters);
    EXPECT_NE(testsupport::Run("grep -q '^" + boot.device() + " ' /proc/mounts").exitCode, 0);
    const char systemLetter = static_cast<char>(system->drivePath.GetText()[0]);
    LocalPEBootEntry::DestroyInstance();
    DiskList::Destroy();

    if (full) {
      EXPECT_EQ(log.Count("No room for the loader"), 1) << lines;
      MountGuard m("ntfs-3g -o ro " + boot.device() + " " + ShellQuote(dir / "boot"), dir / "boot");
      ASSERT_TRUE(m.ok()) << m.output();
      EXPECT_EQ(RootOfPutBack(boot.device(), dir / "boot", "vgldr.mbr"), before);
      EXPECT_EQ(mbrLine(), usersMbr);
      continue;
    }
    EXPECT_NE(ReadFileBytes(dir / "system/vgldr.mbr"), "user mbr");
    EXPECT_EQ(log.Count("Install complete ...\n"), 1);
    EXPECT_EQ(ReadFileBytes(dir / "system/KEXOPE/QaPE.iso"), iso);
    std::string written, loader;
    {
      MountGuard m("ntfs-3g -o ro " + boot.device() + " " + ShellQuote(dir / "boot"), dir / "boot");
      ASSERT_TRUE(m.ok()) << m.output();
      written = ReadFileBytes(dir / "boot/boot.ini");
      loader = ReadFileBytes(dir / "boot/VGLDR");
      // The user's loader is Windows' NTLDR: no second name beside it.
      EXPECT_FALSE(std::filesystem::exists(dir / "boot/NTLDR"));
      EXPECT_EQ(ReadFileBytes(dir / "boot/ntldr"), "the user's NT loader");
    }
    for (const char* name : {"/VGLDR", "/vgldr.mbr"}) {
      auto a = testsupport::Run(std::string("ntfsinfo -F ") + name + " " + boot.device());
      EXPECT_NE(a.output.find("File attributes:\t HIDDEN SYSTEM"), std::string::npos) << name << a.output;
    }
    EXPECT_NE(written.find(std::string(1, systemLetter) + ":\\VGLDR.mbr="), std::string::npos) << written;
    EXPECT_NE(written.find("timeout=7"), std::string::npos) << written;
    const std::string menu = FormatGrubMenu("/KEXOPE/QaPE.iso", platform::GetTotalPhysicalMemory());
    ASSERT_GT(loader.size(), menu.size());
    EXPECT_EQ(loader.substr(loader.size() - menu.size()), menu);

    // The removal, as the window makes it in a later start.
    disk = RebuildWithSystemPartition(whole.device(), 2);
    ASSERT_NE(disk, nullptr);
    entry = LocalPEBootEntry::Instance();
    entry->bcdMode = 0;
    EXPECT_TRUE(entry->RestoreBootIni()) << lines;
    entry->RemoveLoaderFiles();
    EXPECT_EQ(platform::VolumeNamespace::GetLetterMask(), letters);
    std::vector<uint8_t> saved;
    EXPECT_FALSE(platform::SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &saved));
    LocalPEBootEntry::DestroyInstance();
    DiskList::Destroy();
    MountGuard m("ntfs-3g -o ro " + boot.device() + " " + ShellQuote(dir / "boot"), dir / "boot");
    ASSERT_TRUE(m.ok()) << m.output();
    EXPECT_EQ(ReadFileBytes(dir / "boot/boot.ini"), ini);
    EXPECT_EQ(RootOfPutBack(boot.device(), dir / "boot", "vgldr.mbr"), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "system/VGLDR"));
    EXPECT_EQ(ReadFileBytes(dir / "system/vgldr.mbr"), "user mbr");
    EXPECT_EQ(mbrLine(), usersMbr);
  }
}

// A disk of two partitions as sfdisk's `layout` lays them out: the first, which gets no letter, left
// for the case to format; the second Windows' NTFS, labelled "Windows", which ntfs-3g mounts where
// the case says. Attached whole and as each partition; members end in reverse, the mount before the
// devices.
struct LetterlessBootDisk {
  DumpedTable table;
  std::unique_ptr<LoopDevice> whole, boot, windows;
  std::unique_ptr<MountGuard> windowsMount;

  void Make(const std::string& image, int mib, const std::string& layout) {
    ASSERT_TRUE(MakeSparseFile(image, static_cast<uint64_t>(mib) << 20));
    ASSERT_EQ(testsupport::Run("printf '" + layout + "' | sfdisk -q " + ShellQuote(image)).exitCode, 0);
    ASSERT_TRUE(DumpTable(image, &table));
    whole = std::make_unique<LoopDevice>(image);
    boot = std::make_unique<LoopDevice>(image, table.partitions[0].start * 512, table.partitions[0].size * 512);
    windows = std::make_unique<LoopDevice>(image, table.partitions[1].start * 512, table.partitions[1].size * 512);
    ASSERT_TRUE(whole->ok() && boot->ok() && windows->ok());
    ASSERT_EQ(testsupport::Run("mkntfs -Q -q -L Windows " + windows->device()).exitCode, 0);
  }

  void MountWindows(const std::string& mnt) {
    std::filesystem::create_directories(mnt);
    windowsMount = std::make_unique<MountGuard>("ntfs-3g " + windows->device() + " " + ShellQuote(mnt), mnt);
    ASSERT_TRUE(windowsMount->ok()) << windowsMount->output();
  }
};

// The MBR road on a disk as Windows lays it out: a letterless 100 MB "System Reserved" NTFS holding
// bootmgr and the Boot folder, and the Windows NTFS holding the downloaded ISO. The install reaches
// the first partition through a letter for the while; install then removal (in a later start) gives
// back the store (every object and the timeout), the boot sectors and both partitions' trees with
// their attributes, apart from the download, which moved into KEXOPE for the cache. The second row
// has the user's names in other letter cases and a file "vgldr" that no record names as the
// program's: nothing is doubled, and that file is kept while the loader replaces it and comes back.
TEST(LocalPeInstallMbr, RoundTripOnALetterlessSystemReserved) {
  for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "ntfsinfo", "xorriso", "hivexml"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  struct Row {
    const char* name;
    std::vector<const char*> bootFolders, bootFiles, windowsFolders, windowsFiles;
    const char* staleLoader;  // "" for none
  };
  const Row rows[] = {
      {"as Windows made it",
       {"Boot"},
       {"bootmgr", "Boot/BCD", "Boot/bootstat.dat"},
       {"Windows"},
       {"Windows/win.ini"},
       ""},
      {"names in other cases",
       {"boot"},
       {"BOOTMGR", "boot/BCD"},
       {"Windows", "TOOLS", "Kexope"},
       {"Windows/win.ini", "TOOLS/mine.txt"},
       "vgldr"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    SettingsSandbox settings;
    const std::string store = dir / "BCD";
    bcdtest::StoreSetting storeSetting(store);
    ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store)).exitCode, 0);
    ASSERT_TRUE(bcdtest::MakeUsersStore(store));
    const std::string storeBefore = bcdtest::Decode(store).output;
    const std::string image = dir / "disk.img";
    LetterlessBootDisk loops;
    ASSERT_NO_FATAL_FAILURE(loops.Make(image, 200, "label: dos\\n,100M,7,*\\n,,7\\n"));
    const DumpedTable& table = loops.table;
    const LoopDevice& whole = *loops.whole;
    const LoopDevice& boot = *loops.boot;
    const LoopDevice& windows = *loops.windows;
    ASSERT_EQ(testsupport::Run("mkntfs -Q -q -L 'System Reserved' " + boot.device()).exitCode, 0);
    std::filesystem::create_directories(dir / "boot");
    std::filesystem::create_directories(dir / "system");
    {
      MountGuard m("ntfs-3g " + boot.device() + " " + ShellQuote(dir / "boot"), dir / "boot");
      ASSERT_TRUE(m.ok()) << m.output();
      for (const char* folder : row.bootFolders)
        std::filesystem::create_directories(dir / ("boot/" + std::string(folder)));
      for (const char* file : row.bootFiles)
        WriteFileBytes(dir / ("boot/" + std::string(file)), std::string("the user's ") + file);
      if (*row.staleLoader) WriteFileBytes(dir / ("boot/" + std::string(row.staleLoader)), "an older loader");
      // Windows' boot manager is read-only, hidden and system.
      ASSERT_EQ(testsupport::Run("python3 -c \"import os,sys; os.setxattr(sys.argv[1], 'system.ntfs_attrib_be', "
                                 "(0x27).to_bytes(4, 'big'))\" " +
                                 ShellQuote(dir / ("boot/" + std::string(row.bootFiles[0]))))
                    .exitCode,
                0);
    }
    ASSERT_NO_FATAL_FAILURE(loops.MountWindows(dir / "system"));
    for (const char* folder : row.windowsFolders)
      std::filesystem::create_directories(dir / ("system/" + std::string(folder)));
    for (const char* file : row.windowsFiles)
      WriteFileBytes(dir / ("system/" + std::string(file)), std::string("the user's ") + file);
    const CommandResult made = MakePeIso(dir / "iso", dir / "system/下载/PE.iso", std::string(4096, 'w'), kToolsConfig);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string iso = ReadFileBytes(dir / "system/下载/PE.iso");
    auto sectors = [&] {
      const std::string bytes = ReadFileBytes(image);
      return bytes.substr(0, 512) + bytes.substr(table.partitions[0].start * 512, 512) +
             bytes.substr(table.partitions[1].start * 512, 512);
    };
    std::string bootBefore, windowsBefore;
    {
      MountGuard m("ntfs-3g -o ro " + boot.device() + " " + ShellQuote(dir / "boot"), dir / "boot");
      ASSERT_TRUE(m.ok()) << m.output();
      bootBefore = NtfsTree(boot.device(), dir / "boot", true);
    }
    windowsBefore = NtfsTree(windows.device(), dir / "system", true);
    const std::string sectorsBefore = sectors();

    Disk* disk = RebuildWithSystemPartition(whole.device(), 2);
    ASSERT_NE(disk, nullptr);
    Partition* system = PartitionNumbered(disk, 2);
    ASSERT_TRUE(PartitionNumbered(disk, 1)->drivePath.IsEmpty() && !system->drivePath.IsEmpty());
    const uint32_t letters = platform::VolumeNamespace::GetLetterMask();
    LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
    entry->bcdMode = 1;
    LogCapture log;
    std::string lines;
    const int result = InstallToTheEnd(entry, system->drivePath + u"\\下载\\PE.iso", log, &lines);
    ASSERT_NE(result, kNeverEnded) << lines;
    ASSERT_EQ(result, 0) << lines;
    EXPECT_EQ(platform::VolumeNamespace::GetLetterMask(), letters);
    const std::string g = bcdtest::Ascii(entry->guidText, true);
    const auto installed = bcdtest::Decode(store);
    EXPECT_TRUE(bcdtest::Has(installed.output, "element " + g + " 12000002 \\VGLDR.mbr\n")) << installed.output;
    EXPECT_TRUE(bcdtest::Has(installed.output, "25000004 7\n")) << installed.output;
    LocalPEBootEntry::DestroyInstance();
    DiskList::Destroy();
    EXPECT_EQ(DoubledNames(dir / "system"), "");
    {
      MountGuard m("ntfs-3g -o ro " + boot.device() + " " + ShellQuote(dir / "boot"), dir / "boot");
      ASSERT_TRUE(m.ok()) << m.output();
      EXPECT_EQ(DoubledNames(dir / "boot"), "");
      const std::string loader =
          ReadFileBytes(dir / ("boot/" + std::string(*row.staleLoader ? row.staleLoader : "VGLDR")));
      const std::string menu = FormatGrubMenu("/KEXOPE/QaPE.iso", platform::GetTotalPhysicalMemory());
      ASSERT_GT(loader.size(), menu.size());
      EXPECT_EQ(loader.substr(loader.size() - menu.size()), menu);
    }

    // The removal, as the window makes it in a later start.
    ASSERT_NE(RebuildWithSystemPartition(whole.device(), 2), nullptr);
    entry = LocalPEBootEntry::Instance();
    entry->bcdMode = 1;
    ASSERT_TRUE(entry->installed);
    EXPECT_TRUE(entry->RemoveBCDEntry());
    entry->RemoveLoaderFiles();
    EXPECT_EQ(platform::VolumeNamespace::GetLetterMask(), letters);
    LocalPEBootEntry::DestroyInstance();
    DiskList::Destroy();
    EXPECT_EQ(bcdtest::Decode(store).output, storeBefore);
    // The download stays the cache's, in KEXOPE; put back where it was, the tree is as before.
    const std::string kexo = *row.staleLoader ? "Kexope" : "KEXOPE";
    EXPECT_EQ(ReadFileBytes(dir / ("system/" + kexo + "/QaPE.iso")), iso);
    std::filesystem::rename(dir / ("system/" + kexo + "/QaPE.iso"), dir / "system/下载/PE.iso");
    if (!*row.staleLoader) {
      EXPECT_TRUE(std::filesystem::remove(dir / ("system/" + kexo)));
    }
    EXPECT_EQ(NtfsTree(windows.device(), dir / "system", true), windowsBefore);
    {
      MountGuard m("ntfs-3g -o ro " + boot.device() + " " + ShellQuote(dir / "boot"), dir / "boot");
      ASSERT_TRUE(m.ok()) << m.output();
      EXPECT_EQ(NtfsTree(boot.device(), dir / "boot", true), bootBefore);
    }
    EXPECT_TRUE(sectors() == sectorsBefore);
  }
}

// GPT as Windows lays it out: a FAT32 ESP without a letter that holds files of the user's named as
// the loader's (another boot manager's), and the Windows NTFS. The RAM-disk road writes no loader
// there, so its removal leaves those files as they are, and the ESP sound.
TEST(LocalPeInstallEsp, TheUsersLoaderNamedFilesOnTheEspStay) {
  testsupport::TestMountsWatch mounts;  // the case's ntfs-3g and any mount of the program's
  for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "xorriso", "mkfs.fat", "fsck.fat", "mcopy"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  SettingsSandbox settings;
  const std::string store = dir / "BCD";
  bcdtest::StoreSetting storeSetting(store);
  ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store)).exitCode, 0);
  LetterlessBootDisk loops;
  ASSERT_NO_FATAL_FAILURE(loops.Make(dir / "disk.img", 160,
                                     "label: gpt\\nsize=64M, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                                     "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"));
  const LoopDevice& whole = *loops.whole;
  const LoopDevice& esp = *loops.boot;
  ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -n SYSTEM " + esp.device()).exitCode, 0);
  WriteFileBytes(dir / "VGLDR", "another boot manager's loader");
  WriteFileBytes(dir / "VGLDR.mbr", "its mbr");
  const std::string i = " -i " + esp.device() + " ";
  ASSERT_EQ(testsupport::Run("MTOOLS_SKIP_CHECK=1 mcopy" + i + ShellQuote(dir / "VGLDR") + " " +
                             ShellQuote(dir / "VGLDR.mbr") + " ::/")
                .exitCode,
            0);
  ASSERT_NO_FATAL_FAILURE(loops.MountWindows(dir / "system"));
  const CommandResult made = MakePeIso(dir / "iso", dir / "system/下载/PE.iso", std::string(4096, 'w'), kToolsConfig);
  ASSERT_EQ(made.exitCode, 0) << made.output;

  ASSERT_NO_FATAL_FAILURE(InstallFromTheSecondPartition(whole.device(), 1));

  // The removal, as the window makes it in a later start.
  ASSERT_NE(RebuildWithSystemPartition(whole.device(), 2), nullptr);
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  entry->bcdMode = 1;
  ASSERT_TRUE(entry->installed);
  EXPECT_TRUE(entry->RemoveBCDEntry());
  EXPECT_TRUE(entry->RemoveLoaderFiles());
  LocalPEBootEntry::DestroyInstance();
  DiskList::Destroy();
  for (const char* name : {"VGLDR", "VGLDR.mbr"}) {
    const std::string back = dir / (std::string("back-") + name);
    EXPECT_EQ(testsupport::Run("MTOOLS_SKIP_CHECK=1 mcopy -n" + i + "::/" + name + " " + ShellQuote(back)).exitCode, 0)
        << name;
    EXPECT_EQ(ReadFileBytes(back), ReadFileBytes(dir / name)) << name;
  }
  const CommandResult fsck = testsupport::Run("fsck.fat -n " + esp.device());
  EXPECT_EQ(testsupport::FatCheckFindings(fsck.output), "") << fsck.output;
}

// The MBR road's loader on a letterless System Reserved, and every drive letter taken when the
// removal runs (another process's mounts took the last ones): the removal cannot reach the loader,
// says it failed and is offered again; with a letter free again it takes the loader away.
TEST(LocalPeInstallMbr, ARemovalWithNoLetterFreeFailsAndIsOfferedAgain) {
  for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "xorriso", "hivexml"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  SettingsSandbox settings;
  const std::string store = dir / "BCD";
  bcdtest::StoreSetting storeSetting(store);
  ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store)).exitCode, 0);
  LetterlessBootDisk loops;
  ASSERT_NO_FATAL_FAILURE(loops.Make(dir / "disk.img", 160, "label: dos\\n,64M,7,*\\n,,7\\n"));
  const LoopDevice& whole = *loops.whole;
  const LoopDevice& boot = *loops.boot;
  ASSERT_EQ(testsupport::Run("mkntfs -Q -q -L 'System Reserved' " + boot.device()).exitCode, 0);
  std::filesystem::create_directories(dir / "boot");
  std::filesystem::create_directories(dir / "taken");
  ASSERT_NO_FATAL_FAILURE(loops.MountWindows(dir / "system"));
  const CommandResult made = MakePeIso(dir / "iso", dir / "system/下载/PE.iso", std::string(4096, 'w'), kToolsConfig);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  auto loaderThere = [&] {
    MountGuard m("ntfs-3g -o ro " + boot.device() + " " + ShellQuote(dir / "boot"), dir / "boot");
    EXPECT_TRUE(m.ok()) << m.output();
    return std::filesystem::exists(dir / "boot/VGLDR") || std::filesystem::exists(dir / "boot/VGLDR.mbr");
  };

  ASSERT_NO_FATAL_FAILURE(InstallFromTheSecondPartition(whole.device(), 1));
  ASSERT_TRUE(loaderThere());

  // The removal, as the window makes it in a later start, with no letter free.
  ASSERT_NE(RebuildWithSystemPartition(whole.device(), 2), nullptr);
  std::vector<char16_t> taken;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    if (platform::VolumeNamespace::GetLetterMask() & (1u << (letter - u'A'))) continue;
    ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(letter, dir / "taken"));
    taken.push_back(letter);
  }
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  entry->bcdMode = 1;
  ASSERT_TRUE(entry->installed);
  EXPECT_TRUE(entry->RemoveBCDEntry());
  EXPECT_FALSE(entry->RemoveLoaderFiles());
  LocalPEBootEntry::DestroyInstance();
  EXPECT_TRUE(LocalPEBootEntry::Instance()->installed);
  LocalPEBootEntry::DestroyInstance();
  for (char16_t letter : taken) platform::VolumeNamespace::SetMountPoint(letter, "");
  DiskList::Destroy();
  ASSERT_TRUE(loaderThere());

  ASSERT_NE(RebuildWithSystemPartition(whole.device(), 2), nullptr);
  entry = LocalPEBootEntry::Instance();
  entry->bcdMode = 1;
  EXPECT_TRUE(entry->RemoveLoaderFiles());
  LocalPEBootEntry::DestroyInstance();
  EXPECT_FALSE(LocalPEBootEntry::Instance()->installed);
  LocalPEBootEntry::DestroyInstance();
  DiskList::Destroy();
  EXPECT_FALSE(loaderThere());
}

// An MBR disk of one active NTFS partition, as Windows alone or XP lays it out: attached whole and as
// its partition, which ntfs-3g mounts at `mnt`. Members end in reverse: the mount before the devices.
struct OneNtfsPartitionDisk {
  std::unique_ptr<LoopDevice> whole, partition;
  std::unique_ptr<MountGuard> mount;

  void Make(const std::string& image, int mib, const std::string& mkntfsOptions, const std::string& mnt) {
    ASSERT_TRUE(MakeSparseFile(image, static_cast<uint64_t>(mib) << 20));
    ASSERT_EQ(testsupport::Run("printf 'label: dos\\n,,7,*\\n' | sfdisk -q " + ShellQuote(image)).exitCode, 0);
    DumpedTable table;
    ASSERT_TRUE(DumpTable(image, &table));
    whole = std::make_unique<LoopDevice>(image);
    partition = std::make_unique<LoopDevice>(image, table.partitions[0].start * 512, table.partitions[0].size * 512);
    ASSERT_TRUE(whole->ok() && partition->ok());
    ASSERT_EQ(testsupport::Run("mkntfs -Q -q " + mkntfsOptions + partition->device()).exitCode, 0);
    std::filesystem::create_directories(mnt);
    mount = std::make_unique<MountGuard>("ntfs-3g " + partition->device() + " " + ShellQuote(mnt), mnt);
    ASSERT_TRUE(mount->ok()) << mount->output();
  }
};

// Windows alone on the active NTFS partition of an MBR disk (no System Reserved): the boot manager
// (read-only, hidden, system), the store "Boot\BCD" the machine starts from (hidden, system), and a
// tool of the user's named as the ISO's addition. The loader and the bootsector entry go there; the
// removal gives back the user's files, bytes and attributes (the store's too, though the BCD tool
// wrote it anew each time), and the store object for object.
TEST(LocalPeInstallMbr, RoundTripOnWindowsOwnPartition) {
  for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "xorriso", "hivexml"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  SettingsSandbox settings;
  OneNtfsPartitionDisk mbrDisk;
  ASSERT_NO_FATAL_FAILURE(mbrDisk.Make(dir / "disk.img", 96, "-L Windows ", dir / "system"));
  const LoopDevice& whole = *mbrDisk.whole;
  for (const char* folder : {"Boot", "Windows", "tools"})
    std::filesystem::create_directories(dir / ("system/" + std::string(folder)));
  const std::string store = dir / "system/Boot/BCD";
  ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store)).exitCode, 0);
  ASSERT_TRUE(bcdtest::MakeUsersStore(store));
  ASSERT_TRUE(SetNtfsAttributes(store, 0x26));
  bcdtest::StoreSetting storeSetting(store);
  WriteFileBytes(dir / "system/bootmgr", "the user's boot manager");
  ASSERT_TRUE(SetNtfsAttributes(dir / "system/bootmgr", 0x27));
  WriteFileBytes(dir / "system/Windows/win.ini", "the user's win.ini");
  WriteFileBytes(dir / "system/tools/pe_tool.exe", "the user's tool");
  ASSERT_TRUE(SetNtfsAttributes(dir / "system/tools/pe_tool.exe", 0x21));
  const CommandResult made = MakePeIso(dir / "iso", dir / "system/下载/PE.iso", std::string(4096, 'w'), kToolsConfig);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string storeBefore = bcdtest::Decode(store).output;
  const std::string filesBefore = NtfsFilesWithAttributes(dir / "system", {"Boot/BCD"});

  Disk* disk = RebuildWithSystemPartition(whole.device(), 1);
  ASSERT_NE(disk, nullptr);
  Partition* system = PartitionNumbered(disk, 1);
  ASSERT_TRUE(system && !system->drivePath.IsEmpty());
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  entry->bcdMode = 1;
  LogCapture log;
  std::string lines;
  ASSERT_EQ(InstallToTheEnd(entry, system->drivePath + u"\\下载\\PE.iso", log, &lines), 0) << lines;
  EXPECT_EQ(ReadFileBytes(dir / "system/tools/pe_tool.exe"), "tool");
  const std::string g = bcdtest::Ascii(entry->guidText, true);
  EXPECT_TRUE(bcdtest::Has(bcdtest::Decode(store).output, "element " + g + " 12000002 \\VGLDR.mbr\n"));
  LocalPEBootEntry::DestroyInstance();
  DiskList::Destroy();

  // The removal, as the window makes it in a later start.
  ASSERT_NE(RebuildWithSystemPartition(whole.device(), 1), nullptr);
  entry = LocalPEBootEntry::Instance();
  entry->bcdMode = 1;
  EXPECT_TRUE(entry->RemoveBCDEntry());
  entry->RemoveLoaderFiles();
  LocalPEBootEntry::DestroyInstance();
  DiskList::Destroy();
  EXPECT_EQ(bcdtest::Decode(store).output, storeBefore);
  // The download stays the cache's, in KEXOPE; put back where it was, the files are as before.
  std::filesystem::rename(dir / "system/KEXOPE/QaPE.iso", dir / "system/下载/PE.iso");
  EXPECT_TRUE(std::filesystem::remove(dir / "system/KEXOPE"));
  EXPECT_EQ(NtfsFilesWithAttributes(dir / "system", {"Boot/BCD"}), filesBefore);
}

// XP on one active NTFS partition (boot.ini, the user's NT loader files, all read-only, hidden and
// system; no BOOTFONT.BIN): the install killed as it enters each of its renames in turn (every
// record and every file it replaces is one), then the removal as the window makes it in a later
// start when the entry shows installed. boot.ini is back byte for byte with its attributes, no
// fresh copy of it stays, and no loader or NT loader file of the install is left. The last run
// ends and is removed the same way.
TEST(LocalPeInstallBootIni, AnInstallKilledAtEachRenameIsTakenBackWhole) {
  testsupport::TestMountsWatch mounts;  // the case's ntfs-3g
  for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "xorriso"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  SettingsSandbox settings;
  const std::string mnt = dir / "c";
  OneNtfsPartitionDisk mbrDisk;
  ASSERT_NO_FATAL_FAILURE(mbrDisk.Make(dir / "disk.img", 64, "", mnt));
  const LoopDevice& whole = *mbrDisk.whole;
  const std::string ini =
      "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
      "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" "
      "/fastdetect\r\n";
  WriteFileBytes(mnt + "/boot.ini", ini);
  WriteFileBytes(mnt + "/ntldr", "the user's NT loader");
  WriteFileBytes(mnt + "/NTDETECT.COM", "the user's NTDETECT");
  for (const char* name : {"/boot.ini", "/ntldr", "/NTDETECT.COM"}) ASSERT_TRUE(SetNtfsAttributes(mnt + name, 0x27));
  const CommandResult made = MakePeIso(dir / "iso", mnt + "/下载/PE.iso", std::string(4096, 'w'), kToolsConfig);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // The user's files below the root with their NTFS attributes and bytes; the ISO, which the
  // install moves into its folder, is put back after each run.
  auto usersFiles = [&] {
    std::vector<std::string> lines;
    for (auto it = std::filesystem::recursive_directory_iterator(mnt); it != std::filesystem::end(it); ++it) {
      const std::string name = std::filesystem::relative(it->path(), mnt);
      if (name == "下载" || name == "KEXOPE" || name == "System Volume Information" || name == "$RECYCLE.BIN") {
        it.disable_recursion_pending();
        continue;
      }
      uint8_t a[4] = {};
      getxattr(it->path().c_str(), "system.ntfs_attrib_be", a, sizeof a);
      char attributes[16];
      std::snprintf(attributes, sizeof attributes, "%02x%02x%02x%02x", a[0], a[1], a[2], a[3]);
      std::string line = name + " " + attributes;
      if (it->is_regular_file()) line += " " + std::to_string(std::hash<std::string>()(ReadFileBytes(it->path())));
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  };
  const std::string before = usersFiles();
  ASSERT_NE(before.find("boot.ini 00000027 "), std::string::npos) << before;
  int kills = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 100);
    SCOPED_TRACE("killed at rename " + std::to_string(n));
    Disk* disk = RebuildWithSystemPartition(whole.device(), 1);
    ASSERT_NE(disk, nullptr);
    Partition* c = PartitionNumbered(disk, 1);
    ASSERT_TRUE(c && !c->drivePath.IsEmpty());
    LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
    entry->bcdMode = 0;
    const WideString iso = c->drivePath + u"\\下载\\PE.iso";
    const testsupport::KillResult r = testsupport::KillAtRename(
        n, [&] { RunInstallWorker(entry, iso); }, 60);
    LocalPEBootEntry::DestroyInstance();
    DiskList::Destroy();
    if (r == testsupport::KillResult::Unsupported) GTEST_SKIP() << "the install cannot be traced here";
    ASSERT_NE(r, testsupport::KillResult::TimedOut);

    ASSERT_NE(RebuildWithSystemPartition(whole.device(), 1), nullptr);
    entry = LocalPEBootEntry::Instance();
    entry->bcdMode = 0;
    if (entry->installed) {
      EXPECT_TRUE(entry->RestoreBootIni());
      entry->RemoveLoaderFiles();
    }
    LocalPEBootEntry::DestroyInstance();
    DiskList::Destroy();
    EXPECT_EQ(usersFiles(), before);
    EXPECT_EQ(ReadFileBytes(mnt + "/boot.ini"), ini);
    if (std::filesystem::exists(mnt + "/KEXOPE/QaPE.iso"))
      std::filesystem::rename(mnt + "/KEXOPE/QaPE.iso", mnt + "/下载/PE.iso");
    std::filesystem::remove_all(mnt + "/KEXOPE");
    platform::SettingsStore::DeleteKey(kBootEntryKey);
    if (r == testsupport::KillResult::Ended) break;
    ++kills;
    // A run that left the volume otherwise is not followed by others, which would only repeat it.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GE(kills, 5);
}

}  // namespace
