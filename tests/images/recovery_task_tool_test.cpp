// The recovery task end to end on a loop-backed GPT disk with two NTFS partitions (the first plays
// the running system): a backup task writes the data archive at its source partition's root, puts
// the PE files on the system disk and adds the one-shot recovery entry to a BCD store made by the
// BCD tool; a file that is not a PE ISO ends the task without touching the disk.
#include "images/tqn_pe_wrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/payload_archive.h"
#include "boot/bcd_fixture.h"
#include "boot/kept_files.h"
#include "boot/local_pe_boot_entry.h"
#include "boot/pe_install.h"
#include "boot/tool_runners.h"
#include "disk/disk_model.h"
#include "images/data_archive.h"
#include "media/image_report.h"
#include "platform/block_devices.h"
#include "platform/files.h"
#include "platform/firmware.h"
#include "platform/memory_status.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/finish_sink.h"
#include "support/fuse_watch.h"
#include "support/log_capture.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// Every "BCD.bak" below the temporary folder (none may stay behind).
int ExportCopiesLeft() {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           platform::GetTempFolderHostPath(), std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "BCD.bak") ++count;
  }
  return count;
}

// The archive's password, from its comment deciphered with the run's archive key.
std::string ArchivePassword(const std::string& archive, const std::string& scratch) {
  const std::string comment = testsupport::Run("unzip -z -qq " + ShellQuote(archive)).output.substr(0, 28);
  WriteFileBytes(scratch, comment);
  std::string key;
  for (size_t i = 0; i < 32; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", ArchiveKey()[i]);
    key += hex;
  }
  return testsupport::Run("base64 -d " + ShellQuote(scratch) +
                          " | tail -c 16 | openssl enc -d -aria-256-ecb -nopad -K " + key + " | tr -d '\\0'")
      .output;
}

// The lines of `text`, each with its line end, that `keep` takes.
template <typename Keep>
std::string KeptLines(const std::string& text, Keep keep) {
  std::string kept;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (keep(line)) kept += line;
    if (end == std::string::npos) break;
  }
  return kept;
}

// A download cache that holds the driver package (resource 3) at one path.
class DriverCache : public CacheOps {
 public:
  explicit DriverCache(const WideString& path) : path_(path) {}
  const void* GetKey(int resourceId) override { return resourceId == 3 ? this : nullptr; }
  bool Lookup(const void* key, WideString* path) override {
    if (key != this) return false;
    *path = path_;
    return true;
  }
  void SetPath(int resourceId, const WideString& path) override {
    if (resourceId == 3) path_ = path;
  }
  void Keep(const void*) override {}
  const WideString& path() const { return path_; }

 private:
  WideString path_;
};

class RecoveryTaskTool : public ::testing::Test {
 protected:
  // sfdisk's input for the disk, and the indexes in its table of the system's partition and of a
  // second NTFS partition; partitions before them are left unformatted.
  virtual const char* TableScript() const {
    return "label: gpt\\nsize=64M, "
           "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\ntype=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n";
  }
  virtual size_t SystemIndex() const { return 0; }
  virtual uint64_t DiskBytes() const { return 160 << 20; }
  void SetUp() override {
    // The mounts the program makes (and fusefat's for FAT) are bounded as the test's own are.
    fuse_.Begin("work", 600);
    for (const char* tool : {"sfdisk", "mkntfs", "ntfs-3g", "xorriso", "hivexml", "unzip", "openssl"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    if (!IsRoot()) GTEST_SKIP() << "needs root";
    ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store_)).exitCode, 0);
    image_ = dir_ / "disk.img";
    ASSERT_TRUE(MakeSparseFile(image_, DiskBytes()));
    ASSERT_EQ(
        testsupport::Run("printf '" + std::string(TableScript()) + "' | sfdisk -q " + ShellQuote(image_)).exitCode, 0);
    DumpedTable table;
    ASSERT_TRUE(DumpTable(image_, &table));
    whole_ = std::make_unique<LoopDevice>(image_);
    ASSERT_TRUE(whole_->ok());
    ASSERT_GT(table.partitions.size(), SystemIndex() + 1);
    Mount(table.partitions[SystemIndex()], "sys");
    Mount(table.partitions[SystemIndex() + 1], "data");
    systemNumber_ = static_cast<uint32_t>(SystemIndex() + 1);

    // The PE ISO with its configuration: boot WIM, dependency and addition files.
    const std::string root = dir_ / "iso";
    wim_ = Pattern(300000, 4);
    std::filesystem::create_directories(root + "/sources");
    std::filesystem::create_directories(root + "/boot");
    std::filesystem::create_directories(root + "/tools");
    std::filesystem::create_directories(root + "/.config");
    WriteFileBytes(root + "/sources/boot.wim", wim_);
    WriteFileBytes(root + "/bootmgr", Pattern(3000, 1));
    WriteFileBytes(root + "/boot/bcd", Pattern(2000, 2));
    WriteFileBytes(root + "/tools/工具.exe", Pattern(777, 6));
    WriteFileBytes(root + "/.config/config.xml",
                   "<Config><BootImage>/sources/boot.wim</BootImage>"
                   "<Dependency><Include>/bootmgr</Include><Include>/boot/*</Include></Dependency>"
                   "<Addition><Include>/tools/*</Include></Addition></Config>");
    std::filesystem::create_directories(dir_ / "data/下载");
    std::filesystem::create_directories(dir_ / "data/Backup");
    ASSERT_EQ(testsupport::Run("LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J -o " +
                               ShellQuote(dir_ / "data/下载/PELite.iso") + " " + ShellQuote(root))
                  .exitCode,
              0);

    ASSERT_NO_FATAL_FAILURE(Relist());
    platform::SetFirmwareOverride(0);
  }

  // The disk list anew (its free-space figures too), the system partition marked.
  void Relist() {
    DiskList::Rebuild();
    DiskList* list = DiskList::Instance();
    uint32_t number = 99, part = 0;
    ASSERT_TRUE(platform::GetDeviceNumberOfPath(whole_->device(), &number, &part));
    disk_ = list->FindDisk(number);
    ASSERT_NE(disk_, nullptr);
    for (int d = 0; d < list->GetCount(); ++d) {
      Disk* disk = list->GetDisk(d);
      for (int i = 0; i < disk->partitions.GetCount(); ++i)
        static_cast<Partition*>(disk->partitions.Get(i))->isSystem = 0;
    }
    system_ = PartitionNumbered(disk_, systemNumber_);
    data_ = PartitionNumbered(disk_, systemNumber_ + 1);
    ASSERT_TRUE(system_ && data_ && !system_->drivePath.IsEmpty() && !data_->drivePath.IsEmpty());
    system_->isSystem = 1;
  }

  // Fills a mounted volume up to `leave` bytes or so.
  void Fill(const std::string& name, size_t leave) {
    const std::string mount = dir_ / name;
    WriteFileBytes(mount + "/reserve", std::string(leave, 'r'));
    testsupport::Run("dd if=/dev/zero of=" + ShellQuote(mount + "/filler") + " bs=64k 2>/dev/null; sync");
    std::filesystem::remove(mount + "/reserve");
  }

  // A restore task through the recovery PE onto the system partition; how it finished.
  int RunRestore(uint32_t flags, CacheOps* cache = nullptr, const char16_t* iso = u"\\下载\\PELite.iso") {
    RestoreParams request;
    request.targetPartition = system_;
    request.imagePath = data_->drivePath + u"\\Backup\\系统.wim";
    request.flags = flags;
    FinishSink sink;
    if (!TQNPEWrapper::Instance()->StartRestoreTask(data_->drivePath + iso, request, cache, nullptr, &sink)) return 153;
    int result = -9;
    if (!sink.Wait(&result)) return -9;
    EXPECT_TRUE(WaitUntilClear(RecoveryTaskBusy));
    return result;
  }

  // A restore task (as RunRestore) with the BCD tool failing, without running, every command that
  // matches the shell pattern `refused`.
  int RunRestoreRefusing(const std::string& refused) {
    const std::string wrapper = dir_ / "tool.sh";
    WriteFileBytes(wrapper, "#!/bin/sh\ncase \"$*\" in " + refused + ") exit 1;; esac\nexec " + ShellQuote(ZZ_VEXEDIT) +
                                " \"$@\"\n");
    if (chmod(wrapper.c_str(), 0755) != 0) return 153;
    BCDEditConfig::Instance();  // its first use sets the tool's path
    const WideString tool = BCDEditToolPath;
    BCDEditToolPath = WideString::FromUtf8(wrapper.c_str());
    const int result = RunRestore(RESTORE_INSTALL_OS);
    BCDEditToolPath = tool;
    return result;
  }

  // The local PE entry installed from the PE ISO on the data partition; how the install finished.
  int InstallLocalPe() {
    FinishSink sink;
    if (!LocalPEBootEntry::Instance()->StartInstall(u"澜岳装机 PE", 5, data_->drivePath + u"\\下载\\PELite.iso",
                                                    nullptr, &sink))
      return 153;
    int result = -9;
    if (!sink.Wait(&result)) return -9;
    EXPECT_TRUE(WaitUntilClear(LocalPEInstallBusy));
    return result;
  }

  // The objects of the store and their elements, as the decoder lists them.
  std::string Store() {
    auto d = bcdtest::Decode(store_);
    EXPECT_EQ(d.exitCode, 0) << d.output;
    return d.output;
  }

  void TearDown() override {
    platform::SetFirmwareOverride(-1);
    TQNPEWrapper::DestroyInstance();
    DiskList::Destroy();
    fuse_.Begin("unmount", 120);
    mounts_.clear();
    for (const std::string& device : fatMounted_) platform::UnmountDevice(device);
    loops_.clear();
    fuse_.Finish();
  }

  // The system partition as FAT32, mounted as the program mounts FAT (the kernel's driver where
  // there is one, else fusefat); NTFS through ntfs-3g otherwise.
  virtual bool FatSystem() const { return false; }

  void Mount(const DumpedPartition& p, const std::string& name) {
    auto loop = std::make_unique<LoopDevice>(image_, p.start * 512, p.size * 512);
    ASSERT_TRUE(loop->ok());
    std::filesystem::create_directories(dir_ / name);
    if (name == "sys" && FatSystem()) {
      ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -n SYSTEM " + loop->device()).exitCode, 0);
      ASSERT_TRUE(platform::MountDevice(loop->device(), dir_ / name));
      fatMounted_.push_back(loop->device());
      loops_.push_back(std::move(loop));
      return;
    }
    ASSERT_EQ(testsupport::Run("mkntfs -Q -q " + loop->device()).exitCode, 0);
    auto mount = std::make_unique<MountGuard>("ntfs-3g " + loop->device() + " " + ShellQuote(dir_ / name), dir_ / name);
    ASSERT_TRUE(mount->ok()) << mount->output();
    loops_.push_back(std::move(loop));
    mounts_.push_back(std::move(mount));
  }

  FuseWatch fuse_{"/", true};
  TempDir dir_;
  const std::string store_ = dir_ / "BCD";
  bcdtest::StoreSetting setting_{store_};
  SettingsSandbox settings_;
  std::string image_, wim_;
  std::unique_ptr<LoopDevice> whole_;
  std::vector<std::unique_ptr<LoopDevice>> loops_;
  std::vector<std::unique_ptr<MountGuard>> mounts_;
  std::vector<std::string> fatMounted_;
  Disk* disk_ = nullptr;
  Partition* system_ = nullptr;
  Partition* data_ = nullptr;
  uint32_t systemNumber_ = 1;
};

TEST_F(RecoveryTaskTool, BackupTaskLeavesArchivePeFilesAndAOneShotEntry) {
  TQNPEWrapper* wrapper = TQNPEWrapper::Instance();
  ASSERT_NE(wrapper, nullptr);
  ASSERT_TRUE(wrapper->bcdMode);
  BackupParams request;
  request.sourcePartition = data_;
  request.imagePath = data_->drivePath + u"\\Backup\\系统.wim";
  request.password = u"用户的密码";
  request.fileType = BACKUP_FILE_WIM;
  FinishSink sink, refused;
  LogCapture log;
  ASSERT_TRUE(wrapper->StartBackupTask(data_->drivePath + u"\\下载\\PELite.iso", request, nullptr, nullptr, &sink));
  // One task at a time: the second start is refused and its sink left alone.
  EXPECT_FALSE(wrapper->StartBackupTask(data_->drivePath + u"\\下载\\PELite.iso", request, nullptr, nullptr, &refused));
  int result = -9;
  ASSERT_TRUE(sink.Wait(&result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(refused.finished(), 0);
  EXPECT_TRUE(WaitUntilClear(RecoveryTaskBusy));

  // The archive at the source partition's root, its config.json readable with the comment's password.
  const std::string archive = dir_ / "data/~TqnData.dat";
  EXPECT_EQ(testsupport::Run("zipinfo -1 " + ShellQuote(archive)).output, "config.json\nboot/BCD\n");
  const std::string password = ArchivePassword(archive, dir_ / "c.b64");
  ASSERT_EQ(password.size(), 15u);
  const std::string config =
      testsupport::Run("unzip -p " + ShellQuote("-P" + password) + " " + ShellQuote(archive) + " config.json").output;
  EXPECT_NE(config.find("\"action\":\"b\""), std::string::npos) << config;
  EXPECT_NE(config.find("用户的密码"), std::string::npos);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("用户的密码"), std::string::npos) << line;
  EXPECT_EQ(ExportCopiesLeft(), 0);

  // PE files: dependencies at the system root, the WIM and the addition files on the first
  // partition with room (here the system partition), boot.sdi on it.
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/KEXOPE/KEXORecovery.wim"), wim_);
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/bootmgr"), Pattern(3000, 1));
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/boot/bcd"), Pattern(2000, 2));
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/tools/工具.exe"), Pattern(777, 6));
  // boot.sdi joins the ISO's "boot" folder: no "BOOT" beside it.
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/boot/boot.sdi").substr(0, 8), "$SDI0001");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/BOOT"));

  // The store: the recovery pair, BIOS loader, started once by the boot sequence; "SavedBCDGuid".
  const std::string g = bcdtest::Ascii(wrapper->guidText, true);
  const std::string g1 = bcdtest::Ascii(GuidToString(NextGuid(wrapper->guid)), true);
  const char letter = static_cast<char>(system_->drivePath.GetText()[0]);
  auto d = bcdtest::Decode(store_);
  ASSERT_EQ(d.exitCode, 0) << d.output;
  for (const std::string& line :
       {"element " + g1 + " 11000001 ramdisk partition=" + std::string(1, letter) +
            ": path=\\KEXOPE\\KEXORecovery.wim options=" + g,
        "element " + g1 + " 12000002 \\Windows\\system32\\boot\\winload.exe",
        "element " + g1 + " 12000004 TQN_PE_Recovery", "element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 24000002 " + g1})
    EXPECT_TRUE(bcdtest::Has(d.output, line + "\n")) << line << "\n" << d.output;
  EXPECT_FALSE(bcdtest::Has(d.output, "23000003")) << d.output;
  std::vector<uint8_t> saved;
  ASSERT_TRUE(platform::SettingsStore::ReadBinary(kBootEntryKey, u"SavedBCDGuid", &saved));
  ASSERT_EQ(saved.size(), 16u);
  EXPECT_EQ(std::memcmp(saved.data(), &wrapper->guid, 16), 0);
}

TEST_F(RecoveryTaskTool, AFileThatIsNoPeIsoEndsTheTaskWithoutWriting) {
  WriteFileBytes(dir_ / "data/下载/broken.iso", Pattern(100000, 9));
  RestoreParams request;
  request.targetPartition = system_;
  request.imagePath = data_->drivePath + u"\\Backup\\系统.wim";
  request.flags = RESTORE_INSTALL_OS;
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  FinishSink sink;
  LogCapture log;
  ASSERT_TRUE(TQNPEWrapper::Instance()->StartRestoreTask(data_->drivePath + u"\\下载\\broken.iso", request, nullptr,
                                                         nullptr, &sink));
  int result = 0;
  ASSERT_TRUE(sink.Wait(&result));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(log.Count("Iso file may be corrupted!\n"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/~TqnData.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/KEXOPE"));
  EXPECT_FALSE(bcdtest::Has(bcdtest::Decode(store_).output, "TQN_PE_Recovery"));
}

// A local PE install that fails for want of room on the system partition (its files cannot be
// written there), then, with room freed, a recovery task in the same run: the task gets a real run
// and arms, whatever the failed install left behind.
TEST_F(RecoveryTaskTool, ATaskAfterAFailedInstallInTheSameRunStartsAfresh) {
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  SetIsoWriteRetryPause(0);
  struct PauseBack {
    ~PauseBack() { SetIsoWriteRetryPause(5000); }
  } pauseBack;
  Fill("sys", 0);
  {
    LogCapture log;
    EXPECT_EQ(InstallLocalPe(), -1);
    std::string lines;
    for (const auto& line : log.lines()) lines += line;
    EXPECT_NE(lines.find("Write error"), std::string::npos) << lines;
  }
  std::filesystem::remove(dir_ / "sys/filler");
  testsupport::Run("sync");
  ASSERT_NO_FATAL_FAILURE(Relist());
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
  EXPECT_TRUE(bcdtest::Has(Store(), "TQN_PE_Recovery"));
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/bootmgr"), Pattern(3000, 1));
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/KEXOPE/KEXORecovery.wim"), wim_);
}

// The recovery tool formats the target first: a restore onto the partition that holds its image is
// refused before anything is written, whatever path leads there.
TEST_F(RecoveryTaskTool, RestoreOntoItsOwnImagesPartitionIsRefusedBeforeAnythingIsWritten) {
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  char16_t spare = 0;
  for (char16_t l = u'Z'; l > u'D' && spare == 0; --l)
    if ((platform::VolumeNamespace::GetLetterMask() & (1u << (l - u'A'))) == 0) spare = l;
  ASSERT_NE(spare, 0);
  // A letter for a folder of the partition, as a folder mounted at a drive letter is.
  ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(spare, dir_ / "data/Backup"));
  struct LetterBack {
    char16_t letter;
    ~LetterBack() { platform::VolumeNamespace::SetMountPoint(letter, ""); }
  } back{spare};
  const char16_t letter = data_->drivePath.GetText()[0];
  WideString lower, other, host;
  lower.Format(u"%c:\\BACKUP\\系统.WIM", static_cast<char16_t>(letter | 0x20));
  other.Format(u"%c:\\系统.wim", spare);
  std::u16string hostPath = std::filesystem::path(dir_ / "data/Backup/../Backup/系统.wim").u16string();
  for (char16_t& c : hostPath)
    if (c == u'/') c = u'\\';
  host = (u"C:" + hostPath).c_str();
  std::vector<WideString> paths = {data_->drivePath + u"\\Backup\\系统.wim", lower, other};
  if (platform::VolumeNamespace::GetMountPoint(u'C') == "/") paths.push_back(host);

  testsupport::Run("sync");
  const std::string diskBefore = testsupport::Run("sha256sum < " + ShellQuote(image_)).output;
  const std::string storeBefore = ReadFileBytes(store_);
  const std::string settingsBefore = ReadFileBytes(settings_.file());
  for (const WideString& path : paths) {
    SCOPED_TRACE(bcdtest::Ascii(path));
    RestoreParams request;
    request.targetPartition = data_;
    request.imagePath = path;
    request.flags = RESTORE_INSTALL_OS;
    FinishSink sink;
    LogCapture log;
    const bool started = TQNPEWrapper::Instance()->StartRestoreTask(data_->drivePath + u"\\下载\\PELite.iso", request,
                                                                    nullptr, nullptr, &sink);
    EXPECT_FALSE(started);
    int result = 0;
    if (started) sink.Wait(&result);
    EXPECT_EQ(log.Count("Restore refused: the image lies on the partition it would restore"), 1);
    EXPECT_EQ(sink.finished(), 0);
    EXPECT_FALSE(RecoveryTaskBusy.load());
  }
  testsupport::Run("sync");
  EXPECT_EQ(testsupport::Run("sha256sum < " + ShellQuote(image_)).output, diskBefore);
  EXPECT_EQ(ReadFileBytes(store_), storeBefore);
  EXPECT_EQ(ReadFileBytes(settings_.file()), settingsBefore);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/~TqnData.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/KEXOPE"));
}

// The driver package asked for (flag 16) reaches the recovery tool in addition.json; one not asked
// for stays out, whatever the cache holds.
TEST_F(RecoveryTaskTool, TheDriverPackageAskedForTravelsInAdditionJson) {
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  WriteFileBytes(dir_ / "data/下载/DriverGenius.exe", "MZ driver");
  DriverCache cache(data_->drivePath + u"\\下载\\DriverGenius.exe");
  const struct {
    uint32_t flags;
    const char* entries;
  } cases[] = {
      {RESTORE_INSTALL_OS | RESTORE_LOAD_DRIVER, "config.json\naddition.json\nboot/BCD\n"},
      {RESTORE_INSTALL_OS, "config.json\nboot/BCD\n"},
  };
  const std::string archive = dir_ / "sys/~TqnData.dat";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(RunRestore(c.flags, &cache), 0);
    EXPECT_EQ(testsupport::Run("zipinfo -1 " + ShellQuote(archive)).output, c.entries);
    if ((c.flags & RESTORE_LOAD_DRIVER) == 0) continue;
    const std::string password = ArchivePassword(archive, dir_ / "c.b64");
    const std::string addition =
        testsupport::Run("unzip -p " + ShellQuote("-P" + password) + " " + ShellQuote(archive) + " addition.json")
            .output;
    EXPECT_NE(addition.find("\"drvgen\":{"), std::string::npos) << addition;
    EXPECT_NE(addition.find("\"path\":\"\\\\下载\\\\DriverGenius.exe\""), std::string::npos) << addition;
    EXPECT_NE(addition.find("\"partition\":2"), std::string::npos) << addition;
    EXPECT_EQ(addition.find("\"backup\""), std::string::npos) << addition;
  }
}

// GPT as Windows lays it out: ESP, MSR, Windows, and a data partition.
class RecoveryTaskUserGpt : public RecoveryTaskTool {
 protected:
  void SetUp() override {
    RecoveryTaskTool::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HaveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat missing";
    // The ESP is FAT32 without a letter, as Windows leaves it.
    DumpedTable table;
    ASSERT_TRUE(DumpTable(image_, &table));
    LoopDevice esp(image_, table.partitions[0].start * 512, table.partitions[0].size * 512);
    ASSERT_TRUE(esp.ok());
    ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -s 1 -n SYSTEM " + esp.device()).exitCode, 0);
  }
  uint64_t DiskBytes() const override { return 260 << 20; }
  const char* TableScript() const override {
    return "label: gpt\\nsize=100M, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
           "size=16M, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\n"
           "size=56M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\ntype=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n";
  }
  size_t SystemIndex() const override { return 2; }

  std::string Listing(const std::string& name) {
    return testsupport::Run("ls -A " + ShellQuote(dir_ / name) + " | sort").output;
  }
};

// A reinstall that fails leaves no task armed: what it wrote is taken back, and an earlier task it
// replaced is gone with its boot entry, so the store is as before the first task.
TEST_F(RecoveryTaskUserGpt, AReinstallThatFailsLeavesNoTaskArmed) {
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  const std::string storeBefore = Store();
  std::vector<uint8_t> saved;

  // The first task fails for want of room after its archive and the system files were written.
  Fill("sys", 150 << 10);
  Fill("data", 0);
  ASSERT_NO_FATAL_FAILURE(Relist());
  const std::string sysBefore = Listing("sys"), dataBefore = Listing("data");
  {
    LogCapture log;
    EXPECT_EQ(RunRestore(RESTORE_INSTALL_OS), -1);
    EXPECT_EQ(log.Count("Recovery task failed: what it wrote is taken back"), 1);
  }
  EXPECT_EQ(Listing("sys"), sysBefore);
  EXPECT_EQ(Listing("data"), dataBefore);
  EXPECT_EQ(Store(), storeBefore);
  EXPECT_FALSE(platform::SettingsStore::ReadBinary(kBootEntryKey, u"SavedBCDGuid", &saved));

  // With room, a task is armed; a second that fails takes it back with its own.
  std::filesystem::remove(dir_ / "sys/filler");
  std::filesystem::remove(dir_ / "data/filler");
  ASSERT_NO_FATAL_FAILURE(Relist());
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
  ASSERT_TRUE(bcdtest::Has(Store(), "TQN_PE_Recovery"));
  ASSERT_TRUE(std::filesystem::exists(dir_ / "sys/KEXOPE/KEXORecovery.wim"));
  Fill("sys", 150 << 10);
  Fill("data", 0);
  ASSERT_NO_FATAL_FAILURE(Relist());
  EXPECT_EQ(RunRestore(RESTORE_INSTALL_OS), -1);
  EXPECT_EQ(Store(), storeBefore);
  EXPECT_FALSE(platform::SettingsStore::ReadBinary(kBootEntryKey, u"SavedBCDGuid", &saved));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/~TqnData.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/KEXOPE/KEXORecovery.wim"));
}

// A new task replaces the armed one, in the same run and in a later one (a new wrapper, new GUIDs):
// one recovery entry, the new one, started once.
TEST_F(RecoveryTaskUserGpt, RepeatedTasksLeaveOneRecoveryEntry) {
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  for (const bool laterRun : {false, true}) {
    SCOPED_TRACE(laterRun);
    ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
    if (laterRun) TQNPEWrapper::DestroyInstance();
    ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
    TQNPEWrapper* wrapper = TQNPEWrapper::Instance();
    const std::string store = Store();
    size_t titles = 0;
    for (size_t at = store.find(" 12000004 TQN_PE_Recovery\n"); at != std::string::npos;
         at = store.find(" 12000004 TQN_PE_Recovery\n", at + 1))
      ++titles;
    EXPECT_EQ(titles, 2u) << store;  // G and G+1
    const std::string g1 = bcdtest::Ascii(GuidToString(NextGuid(wrapper->guid)), true);
    EXPECT_TRUE(bcdtest::Has(store, "element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 24000002 " + g1 + "\n")) << store;
    std::vector<uint8_t> saved;
    ASSERT_TRUE(platform::SettingsStore::ReadBinary(kBootEntryKey, u"SavedBCDGuid", &saved));
    ASSERT_EQ(saved.size(), 16u);
    EXPECT_EQ(std::memcmp(saved.data(), &wrapper->guid, 16), 0);
  }
}

// The recovery tool formats the target before it loads the drivers: a driver package cached on the
// target goes to another partition first and addition.json names the copy; with no room elsewhere
// the task fails before it writes anything.
TEST_F(RecoveryTaskUserGpt, ADriverPackageOnTheTargetIsKeptWhereThePeStillReadsIt) {
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  const std::string package = Pattern(200000, 5);
  std::filesystem::create_directories(dir_ / "sys/Users/用户/Downloads");
  WriteFileBytes(dir_ / "sys/Users/用户/Downloads/DriverGenius.exe", package);
  // Only this disk's partitions may take the copy (the machine's other disks are none of the test's).
  auto onlyThisDisk = [this] {
    DiskList* list = DiskList::Instance();
    for (int d = 0; d < list->GetCount(); ++d) {
      Disk* disk = list->GetDisk(d);
      for (int i = 0; disk != disk_ && i < disk->partitions.GetCount(); ++i)
        static_cast<Partition*>(disk->partitions.Get(i))->freeBytes = 0;
    }
  };
  const std::string archive = dir_ / "sys/~TqnData.dat";
  {
    SCOPED_TRACE("no room elsewhere: refused before anything is written");
    Fill("data", 0);
    ASSERT_NO_FATAL_FAILURE(Relist());
    onlyThisDisk();
    DriverCache cache(system_->drivePath + u"\\Users\\用户\\Downloads\\DriverGenius.exe");
    const std::string sysBefore = Listing("sys"), dataBefore = Listing("data"), storeBefore = Store();
    LogCapture log;
    EXPECT_EQ(RunRestore(RESTORE_INSTALL_OS | RESTORE_LOAD_DRIVER, &cache), -1);
    EXPECT_EQ(log.Count("Restore refused: the driver package lies on the partition it would restore"), 1);
    EXPECT_EQ(Listing("sys"), sysBefore);
    EXPECT_EQ(Listing("data"), dataBefore);
    EXPECT_EQ(Store(), storeBefore);
    std::filesystem::remove(dir_ / "data/filler");
  }
  {
    SCOPED_TRACE("copied to the data partition");
    ASSERT_NO_FATAL_FAILURE(Relist());
    onlyThisDisk();
    // Named in another letter case, as Windows would find it.
    DriverCache cache(system_->drivePath + u"\\USERS\\用户\\downloads\\DriverGenius.exe");
    std::filesystem::create_directories(dir_ / "data/kexodata");
    ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS | RESTORE_LOAD_DRIVER, &cache), 0);
    EXPECT_EQ(ReadFileBytes(dir_ / "data/kexodata/DriverGenius.exe"), package);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/KEXOData"));
    EXPECT_EQ(std::u16string(cache.path().GetText()),
              std::u16string((data_->drivePath + u"\\kexodata\\DriverGenius.exe").GetText()));
    const std::string password = ArchivePassword(archive, dir_ / "c.b64");
    const std::string addition =
        testsupport::Run("unzip -p " + ShellQuote("-P" + password) + " " + ShellQuote(archive) + " addition.json")
            .output;
    EXPECT_NE(addition.find("\"drvgen\":{"), std::string::npos) << addition;
    EXPECT_NE(addition.find("\"path\":\"\\\\kexodata\\\\DriverGenius.exe\""), std::string::npos) << addition;
    EXPECT_NE(addition.find("\"partition\":4"), std::string::npos) << addition;
  }
}

// A store the tool cannot change any more: the next task cannot take the armed one away, fails, and
// the log says so.
TEST_F(RecoveryTaskUserGpt, ATaskThatCannotTakeTheEarlierEntryAwaySaysWhy) {
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
  const std::string armed = Store();
  LogCapture log;
  EXPECT_EQ(RunRestoreRefusing("*/delete*"), -1);
  EXPECT_EQ(log.Count("Could not delete the earlier recovery entry"), 1);
  EXPECT_EQ(log.Count("Recovery task failed: the earlier task's boot entry could not be taken away"), 1);
  EXPECT_EQ(Store(), armed);
}

// The local PE entry removed while a recovery task is armed: the boot manager, the ISO's boot files
// and the SDI file of the RAM disk that both entries start from stay, as does the task's entry; only
// the PE entry's own image goes. They go with the task's entry when it is taken away.
TEST_F(RecoveryTaskUserGpt, RemovingTheLocalPeEntryLeavesAnArmedTaskWhatItStartsFrom) {
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  auto files = [this] {
    return testsupport::Run("cd " + ShellQuote(dir_.path()) + " && find sys data -type f | sort").output;
  };
  const std::string before = files();
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  ASSERT_EQ(InstallLocalPe(), 0);
  ASSERT_NO_FATAL_FAILURE(Relist());
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
  const std::string armedFiles = files(), armedStore = Store();
  ASSERT_NE(armedFiles.find("/KEXOBoot.wim\n"), std::string::npos) << armedFiles;
  ASSERT_NE(armedFiles.find("/boot.sdi\n"), std::string::npos) << armedFiles;
  ASSERT_NE(armedFiles.find("sys/bootmgr\n"), std::string::npos) << armedFiles;

  // The removal, as the window makes it in a later start.
  LocalPEBootEntry::DestroyInstance();
  entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->RemoveBCDEntry());
  entry->RemoveLoaderFiles();
  const std::string expected =
      KeptLines(armedFiles, [](const std::string& line) { return line.find("/KEXOBoot.wim") == std::string::npos; });
  EXPECT_EQ(files(), expected);
  const std::string store = Store();
  EXPECT_FALSE(bcdtest::Has(store, bcdtest::Ascii(entry->guidText, true))) << store;
  const std::string g1 = bcdtest::Ascii(GuidToString(NextGuid(TQNPEWrapper::Instance()->guid)), true);
  EXPECT_TRUE(bcdtest::Has(store, "element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 24000002 " + g1 + "\n")) << store;

  // The task's entry taken away: what the PE entry made goes with it; the task's archive and image
  // stay as they always did, and so do the copies the task kept of files it wrote over (they go
  // back when the next task starts).
  EXPECT_TRUE(TQNPEWrapper::Instance()->DisarmRecoveryTask());
  const std::string left = KeptLines(files(), [&before](const std::string& line) {
    return before.find(line) == std::string::npos && line.find("~TqnData.dat") == std::string::npos &&
           line.find("KEXORecovery.wim") == std::string::npos && line.find("/KEXOKept/") == std::string::npos;
  });
  EXPECT_EQ(left, "");
  std::vector<std::u16string> made;
  EXPECT_FALSE(platform::SettingsStore::ReadMultiString(kBootEntryKey, u"PEFiles", &made));
  LocalPEBootEntry::DestroyInstance();
}

// A task after the local PE entry writes the entry's boot manager, boot files and tool over again:
// they are the program's, not files of the user's to keep, and nothing of either stays once both
// are taken away.
TEST_F(RecoveryTaskUserGpt, ATaskKeepsNoneOfThePeEntrysFilesAsTheUsers) {
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  auto files = [this] {
    return testsupport::Run("cd " + ShellQuote(dir_.path()) + " && find sys data -type f | sort").output;
  };
  const std::string before = files();
  ASSERT_EQ(InstallLocalPe(), 0);
  ASSERT_NO_FATAL_FAILURE(Relist());
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
  EXPECT_EQ(files().find("/KEXOKept/"), std::string::npos) << files();

  LocalPEBootEntry::DestroyInstance();
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->RemoveBCDEntry());
  EXPECT_TRUE(entry->RemoveLoaderFiles());
  EXPECT_TRUE(TQNPEWrapper::Instance()->DisarmRecoveryTask());
  EXPECT_TRUE(PutBackUserFiles(BootEntryKind::Recovery));
  const std::string left = KeptLines(files(), [&before](const std::string& line) {
    return before.find(line) == std::string::npos && line.find("~TqnData.dat") == std::string::npos &&
           line.find("KEXORecovery.wim") == std::string::npos;
  });
  EXPECT_EQ(left, "");
  std::vector<std::u16string> record;
  EXPECT_FALSE(platform::SettingsStore::ReadMultiString(kBootEntryKey, u"KeptFiles", &record));
  LocalPEBootEntry::DestroyInstance();
}

// The program killed between two of the BCD tool's runs, in the earlier entry's removal or in the
// new entry's sequence: the entry was recorded before the store first changed, so the next run's
// task finds the half-made pair and removes it. One pair is left, the new one; a copy of the store
// that a killed tool left beside it goes too.
TEST_F(RecoveryTaskUserGpt, ATaskKilledHalfWayLeavesNothingTheNextTaskCannotRemove) {
  WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
  const std::string storeBefore = Store();
  const std::string wrapper = dir_ / "tool.sh";
  const std::string stale = store_ + ".0123456789ab~";
  BCDEditConfig::Instance();  // its first use sets the tool's path
  for (const char* killAfter : {"/device", "OSLOADER", "/delete", "/displayorder", "/bootsequence"}) {
    SCOPED_TRACE(killAfter);
    WriteFileBytes(wrapper, "#!/bin/sh\n" + ShellQuote(ZZ_VEXEDIT) + " \"$@\"\nrc=$?\ncase \"$*\" in *" + killAfter +
                                "*) kill -9 $PPID;; esac\nexit $rc\n");
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    // A new run: a new wrapper with GUIDs of its own.
    TQNPEWrapper::DestroyInstance();
    const WideString tool = BCDEditToolPath;
    BCDEditToolPath = WideString::FromUtf8(wrapper.c_str());
    const pid_t child = fork();
    if (child == 0) {
      RestoreParams request;
      request.targetPartition = system_;
      request.imagePath = data_->drivePath + u"\\Backup\\系统.wim";
      request.flags = RESTORE_INSTALL_OS;
      FinishSink sink;
      int result = 0;
      if (TQNPEWrapper::Instance()->StartRestoreTask(data_->drivePath + u"\\下载\\PELite.iso", request, nullptr,
                                                     nullptr, &sink))
        sink.Wait(&result);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    BCDEditToolPath = tool;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    WriteFileBytes(stale, std::string(100000, 'x'));

    // The next run arms one task: its own pair, started once.
    TQNPEWrapper::DestroyInstance();
    ASSERT_NO_FATAL_FAILURE(Relist());
    ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
    TQNPEWrapper* next = TQNPEWrapper::Instance();
    const std::string store = Store();
    size_t titles = 0;
    for (size_t at = store.find(" 12000004 TQN_PE_Recovery\n"); at != std::string::npos;
         at = store.find(" 12000004 TQN_PE_Recovery\n", at + 1))
      ++titles;
    EXPECT_EQ(titles, 2u) << store;
    const std::string g1 = bcdtest::Ascii(GuidToString(NextGuid(next->guid)), true);
    EXPECT_TRUE(bcdtest::Has(store, "element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 24000002 " + g1 + "\n")) << store;
    std::vector<uint8_t> saved;
    ASSERT_TRUE(platform::SettingsStore::ReadBinary(kBootEntryKey, u"SavedBCDGuid", &saved));
    ASSERT_EQ(saved.size(), 16u);
    EXPECT_EQ(std::memcmp(saved.data(), &next->guid, 16), 0);
    EXPECT_FALSE(std::filesystem::exists(stale));
  }
  // Taken back, the store is the user's again.
  EXPECT_TRUE(TQNPEWrapper::Instance()->DisarmRecoveryTask());
  EXPECT_EQ(Store(), storeBefore);
}

// The lines of `before` that `after` lacks ("" when it holds them all).
std::string Missing(const std::string& before, const std::string& after) {
  std::set<std::string> have;
  std::istringstream in(after);
  for (std::string line; std::getline(in, line);) have.insert(line);
  std::string missing;
  std::istringstream was(before);
  for (std::string line; std::getline(was, line);)
    if (!line.empty() && have.count(line) == 0) missing += line + "\n";
  return missing;
}

// Windows on the one active NTFS partition of an MBR disk, no System Reserved: its boot manager
// (read-only, hidden, system), its store "Boot\BCD" (the one the machine starts from) and the boot
// fonts are there. The PE ISO brings its own boot manager, a valid store of its own and a font, in
// a "boot" folder of another letter case.
class RecoveryTaskOnePartitionMbr : public RecoveryTaskTool {
 protected:
  const char* TableScript() const override { return "label: dos\\n,64M,7,*\\n,,7\\n"; }
  void SetUp() override {
    RecoveryTaskTool::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(dir_ / "sys/Boot/Fonts");
    std::filesystem::create_directories(dir_ / "sys/Windows/System32");
    ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(userStore_)).exitCode, 0);
    ASSERT_TRUE(bcdtest::MakeUsersStore(userStore_));
    setenv("ZZ_BCD_STORE", userStore_.c_str(), 1);
    WriteFileBytes(dir_ / "sys/bootmgr", Pattern(5000, 8));
    WriteFileBytes(dir_ / "sys/Boot/Fonts/wgl4_boot.ttf", Pattern(4000, 9));
    WriteFileBytes(dir_ / "sys/Windows/System32/winload.exe", Pattern(2000, 10));
    ASSERT_TRUE(SetNtfsAttributes(dir_ / "sys/bootmgr", 0x27));
    ASSERT_TRUE(SetNtfsAttributes(userStore_, 0x26));

    const std::string root = dir_ / "iso";
    const std::string isoStore = root + "/boot/bcd";
    std::filesystem::remove(isoStore);
    ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(isoStore)).exitCode, 0);
    for (const char* command : {"/create {aaaaaaaa-0000-4000-8000-000000000001} /d \"ISO PE\" /application OSLOADER",
                                "/displayorder {aaaaaaaa-0000-4000-8000-000000000001} /addlast",
                                "/default {aaaaaaaa-0000-4000-8000-000000000001}"})
      ASSERT_EQ(bcdtest::Tool(isoStore, command).exitCode, 0) << command;
    std::filesystem::create_directories(root + "/boot/fonts");
    WriteFileBytes(root + "/boot/fonts/wgl4_boot.ttf", Pattern(4100, 11));
    const std::string iso = dir_ / "data/下载/PELite.iso";
    std::filesystem::remove(iso);
    ASSERT_EQ(testsupport::Run("LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J -o " + ShellQuote(iso) + " " +
                               ShellQuote(root))
                  .exitCode,
              0);
    WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
    ASSERT_NO_FATAL_FAILURE(Relist());
  }

  // The machine's store, decoded.
  std::string UserStore() {
    auto d = bcdtest::Decode(userStore_);
    EXPECT_EQ(d.exitCode, 0) << d.output;
    return d.output;
  }
  // The system partition's files with attributes and digests (the store's compared decoded), less
  // the test's own filler.
  std::string SystemFiles() {
    std::string all = NtfsFilesWithAttributes(dir_ / "sys", {"Boot/BCD"}), out;
    for (size_t at = 0, end; at < all.size(); at = end + 1) {
      end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(at, end - at);
      if (line.rfind("filler ", 0) != 0) out += line + "\n";
    }
    return out;
  }
  // A task that fails for want of room after it wrote the system files, and says all is taken back.
  void RunTaskOutOfRoom() {
    Fill("sys", 150 << 10);
    Fill("data", 0);
    ASSERT_NO_FATAL_FAILURE(Relist());
    LogCapture log;
    EXPECT_EQ(RunRestore(RESTORE_INSTALL_OS), -1);
    EXPECT_EQ(log.Count("Recovery task failed: what it wrote is taken back"), 1);
  }
  void Unfill() {
    std::filesystem::remove(dir_ / "sys/filler");
    std::filesystem::remove(dir_ / "data/filler");
    ASSERT_NO_FATAL_FAILURE(Relist());
  }

  const std::string userStore_ = dir_ / "sys/Boot/BCD";
};

// A task that fails leaves every file of the user's as it was; one that succeeds puts its entry into
// the user's store (the Windows entry and every other object stay) and keeps what it replaced; a
// later task that fails gives back both tasks' replacements.
TEST_F(RecoveryTaskOnePartitionMbr, TheUsersBootManagerAndStoreStayTheirs) {
  const std::string storeBefore = UserStore();
  const std::string filesBefore = SystemFiles();
  ASSERT_NE(filesBefore.find("bootmgr 00000027 "), std::string::npos) << filesBefore;
  ASSERT_NE(filesBefore.find("Boot/BCD 00000026 "), std::string::npos) << filesBefore;
  // A task that fails for want of room after it wrote the system files: it says that all is taken
  // back, and the user's files and store are as before.
  auto failingTask = [&] {
    ASSERT_NO_FATAL_FAILURE(RunTaskOutOfRoom());
    EXPECT_EQ(Missing(filesBefore, SystemFiles()), "") << SystemFiles();
    EXPECT_EQ(SystemFiles().find("KEXOKept"), std::string::npos);
    EXPECT_EQ(UserStore(), storeBefore);
  };
  {
    SCOPED_TRACE("a task that fails");
    failingTask();
    EXPECT_EQ(SystemFiles(), filesBefore);
    ASSERT_NO_FATAL_FAILURE(Unfill());
  }
  {
    SCOPED_TRACE("a task that succeeds");
    ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
    const std::string store = UserStore();
    // Every object and element of the user's is there; the display order gained the PE's loader.
    const std::string order = "element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 24000001 ";
    std::istringstream was(storeBefore);
    for (std::string line; std::getline(was, line);)
      EXPECT_TRUE(bcdtest::Has(store, line + (line.rfind(order, 0) == 0 ? "," : "\n"))) << line << "\n" << store;
    EXPECT_TRUE(bcdtest::Has(store, " 12000004 TQN_PE_Recovery\n")) << store;
    EXPECT_FALSE(bcdtest::Has(store, "ISO PE")) << store;
    const auto name = testsupport::Run("hivexget " + ShellQuote(userStore_) +
                                       " '\\Objects\\{11111111-2222-4333-8444-555555555555}\\Elements\\12000004' "
                                       "Element");
    EXPECT_EQ(name.output, "Windows 10\n");
    // The PE's boot manager starts it; the user's is kept.
    EXPECT_EQ(ReadFileBytes(dir_ / "sys/bootmgr"), Pattern(3000, 1));
  }
  {
    SCOPED_TRACE("a later task that fails takes back the earlier one's too");
    failingTask();
  }
}

// A system update writes a newer boot manager while a task is armed; the next task, which fails,
// leaves the update there: the first task's copy of the older file is not put over it.
TEST_F(RecoveryTaskOnePartitionMbr, ABootManagerUpdatedBetweenTwoTasksStaysTheUsers) {
  // The boot manager's line of a file list.
  auto bootmgr = [](const std::string& files) {
    size_t at = files.rfind("bootmgr ", 0) == 0 ? 0 : files.find("\nbootmgr ");
    if (at == std::string::npos) return std::string();
    at += files[at] == '\n';
    return files.substr(at, files.find('\n', at) + 1 - at);
  };
  std::string expected = SystemFiles();
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
  ASSERT_EQ(ReadFileBytes(dir_ / "sys/bootmgr"), Pattern(3000, 1));
  ASSERT_TRUE(SetNtfsAttributes(dir_ / "sys/bootmgr", 0x20));
  std::filesystem::remove(dir_ / "sys/bootmgr");
  WriteFileBytes(dir_ / "sys/bootmgr", Pattern(3000, 12));
  ASSERT_TRUE(SetNtfsAttributes(dir_ / "sys/bootmgr", 0x27));
  const std::string updated = bootmgr(SystemFiles());
  ASSERT_NE(updated, "");
  expected.replace(expected.find(bootmgr(expected)), bootmgr(expected).size(), updated);
  ASSERT_NO_FATAL_FAILURE(RunTaskOutOfRoom());
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/bootmgr"), Pattern(3000, 12));
  EXPECT_EQ(Missing(expected, SystemFiles()), "") << SystemFiles();
  EXPECT_EQ(SystemFiles().find("KEXOKept"), std::string::npos);
}

// A task whose entry cannot be taken out of the store again (the tool fails every deletion) does not
// say that what it wrote is taken back; the user's files it replaced come back all the same.
TEST_F(RecoveryTaskOnePartitionMbr, ATaskThatCannotTakeItsEntryBackSaysSo) {
  const std::string filesBefore = SystemFiles();
  LogCapture log;
  EXPECT_EQ(RunRestoreRefusing("*bootsequence*|*/delete*"), -1);
  EXPECT_EQ(log.Count("Recovery task failed: what it wrote is taken back"), 0);
  EXPECT_EQ(log.Count("Recovery task failed: what it wrote could not all be taken back"), 1);
  EXPECT_EQ(Missing(filesBefore, SystemFiles()), "") << SystemFiles();
}

// The boot.ini of a machine with XP alone.
const char kXpBootIni[] =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n";

// Before Vista: boot.ini. The system partition is the active first partition of an MBR disk.
class RecoveryTaskBootIni : public RecoveryTaskTool {
 protected:
  const char* TableScript() const override { return "label: dos\\n,64M,7,*\\n,,7\\n"; }

  // The system before Vista with the user's boot.ini. The Windows version is read once per process:
  // only a case in a process of its own can call this.
  TQNPEWrapper* AsXpWith(const std::string& bootIni) {
    platform::SettingsStore::WriteDword(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                        u"CurrentMajorVersionNumber", 5);
    WriteFileBytes(dir_ / "sys/boot.ini", bootIni);
    WriteFileBytes(dir_ / "data/Backup/系统.wim", "MSWIM");
    TQNPEWrapper* wrapper = TQNPEWrapper::Instance();
    EXPECT_FALSE(wrapper->bcdMode);
    return wrapper;
  }
};

TEST_F(RecoveryTaskBootIni, RestoreTaskWritesBootIniAndTheLoadersOnTheSystemPartition) {
  if (!InProcessOfItsOwn()) return;
  const std::string bootIni = kXpBootIni;
  // Loader files of an earlier install are replaced.
  WriteFileBytes(dir_ / "sys/VGLDR", "old loader");
  TQNPEWrapper* wrapper = AsXpWith(bootIni);
  ASSERT_FALSE(wrapper->bcdMode);
  RestoreParams request;
  request.targetPartition = system_;
  request.imagePath = data_->drivePath + u"\\Backup\\系统.wim";
  request.flags = RESTORE_INSTALL_OS;
  FinishSink sink;
  ASSERT_TRUE(wrapper->StartRestoreTask(data_->drivePath + u"\\下载\\PELite.iso", request, nullptr, nullptr, &sink));
  int result = -9;
  ASSERT_TRUE(sink.Wait(&result));
  ASSERT_EQ(result, 0);
  EXPECT_TRUE(WaitUntilClear(RecoveryTaskBusy));

  // The archive at the restore target's root carries boot.ini as it was before the entry.
  const std::string archive = dir_ / "sys/~TqnData.dat";
  EXPECT_EQ(testsupport::Run("zipinfo -1 " + ShellQuote(archive)).output, "config.json\nboot/boot.ini\n");
  EXPECT_EQ(testsupport::Run("unzip -p " + ShellQuote(archive) + " boot/boot.ini").output, bootIni);
  // The ISO moved into KEXOPE of its own drive; the loaders at the system root with the menu.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data/KEXOPE/QaPELite.iso"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/下载/PELite.iso"));
  const std::string loader = ReadFileBytes(dir_ / "sys/VGLDR");
  EXPECT_NE(loader.substr(0, 10), "old loader");
  EXPECT_NE(loader.find("find --set-root --ignore-floppies /KEXOPE/QaPELite.iso\n"), std::string::npos);
  for (const char16_t* name : {u"\\VGLDR", u"\\VGLDR.mbr"}) {
    const uint32_t attributes = platform::GetPathAttributes(system_->drivePath + name);
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  }
  // boot.ini: the new line is the default with no waiting (boot.ini has no one-shot entry).
  const std::string ini = ReadFileBytes(dir_ / "sys/boot.ini");
  const std::string key = std::string(1, static_cast<char>(system_->drivePath.GetText()[0])) + ":\\VGLDR.mbr";
  EXPECT_NE(ini.find("timeout=0"), std::string::npos) << ini;
  EXPECT_NE(ini.find("default=" + key), std::string::npos) << ini;
  EXPECT_NE(ini.find(key + "=TQN_PE_Recovery"), std::string::npos) << ini;
  std::vector<uint8_t> saved;
  ASSERT_TRUE(platform::SettingsStore::ReadBinary(kBootEntryKey, u"SavedBootIni", &saved));
  EXPECT_EQ(std::string(saved.begin(), saved.end()), bootIni);

  // A second task replaces the first: boot.ini as the user had it is what it saves, and its line
  // the one default.
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS, nullptr, u"\\KEXOPE\\QaPELite.iso"), 0);
  ASSERT_TRUE(platform::SettingsStore::ReadBinary(kBootEntryKey, u"SavedBootIni", &saved));
  EXPECT_EQ(std::string(saved.begin(), saved.end()), bootIni);
  const std::string again = ReadFileBytes(dir_ / "sys/boot.ini");
  EXPECT_EQ(again, ini);
  EXPECT_EQ(testsupport::Run("unzip -p " + ShellQuote(archive) + " boot/boot.ini").output, bootIni);

  // The armed task's boot.ini gone (the user deleted it): the next task cannot take the earlier
  // entry away, fails, and the log says why.
  std::filesystem::remove(dir_ / "sys/boot.ini");
  LogCapture log;
  EXPECT_EQ(RunRestore(RESTORE_INSTALL_OS, nullptr, u"\\KEXOPE\\QaPELite.iso"), -1);
  EXPECT_EQ(log.Count("Could not take the earlier recovery entry out of boot.ini: boot.ini could not be read"), 1);
  EXPECT_EQ(log.Count("Recovery task failed: the earlier task's boot entry could not be taken away"), 1);
}

// A second task writes its loader over the first one's: that loader is the program's, kept as no
// file of the user's, and once the task is taken away neither loader nor record stays.
TEST_F(RecoveryTaskBootIni, ASecondTaskKeepsNoneOfTheFirstTasksLoader) {
  if (!InProcessOfItsOwn()) return;
  const std::string bootIni = kXpBootIni;
  TQNPEWrapper* wrapper = AsXpWith(bootIni);
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "sys/VGLDR"));
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS, nullptr, u"\\KEXOPE\\QaPELite.iso"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/KEXOKept"));

  LogCapture log;
  ASSERT_TRUE(wrapper->DisarmRecoveryTask());
  EXPECT_TRUE(PutBackUserFiles(BootEntryKind::Recovery));
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/boot.ini"), bootIni);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/VGLDR"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/VGLDR.mbr"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/KEXOKept"));
  std::vector<std::u16string> record;
  EXPECT_FALSE(platform::SettingsStore::ReadMultiString(kBootEntryKey, u"KeptFiles", &record));
}

// Before Vista the task's line takes the PE entry's key: removing the PE entry while the task is
// armed leaves boot.ini and the loader as the task set them, and taking the task away gives the
// user's boot.ini back.
TEST_F(RecoveryTaskBootIni, RemovingTheLocalPeEntryLeavesTheArmedTasksLine) {
  if (!InProcessOfItsOwn()) return;
  const std::string bootIni = kXpBootIni;
  TQNPEWrapper* wrapper = AsXpWith(bootIni);
  std::filesystem::copy_file(dir_ / "data/下载/PELite.iso", dir_ / "data/下载/Task.iso");
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  ASSERT_FALSE(entry->bcdMode);
  ASSERT_EQ(InstallLocalPe(), 0);
  ASSERT_NO_FATAL_FAILURE(Relist());
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS, nullptr, u"\\下载\\Task.iso"), 0);
  const std::string armed = ReadFileBytes(dir_ / "sys/boot.ini"), loader = ReadFileBytes(dir_ / "sys/VGLDR");
  ASSERT_NE(armed.find("VGLDR.mbr=TQN_PE_Recovery\r\n"), std::string::npos) << armed;
  // The loader the task wrote over is the PE entry's, not a file of the user's to keep.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/KEXOKept/VGLDR"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sys/KEXOKept/VGLDR.mbr"));

  ASSERT_TRUE(entry->RestoreBootIni());
  entry->RemoveLoaderFiles();
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/boot.ini"), armed);
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/VGLDR"), loader);
  EXPECT_TRUE(wrapper->DisarmRecoveryTask());
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/boot.ini"), bootIni);
  LocalPEBootEntry::DestroyInstance();
}

// The same on a FAT32 system partition, whose driver may not rewrite a file in place: taking the
// armed task away gives boot.ini back byte for byte, no longer than the user's file.
class RecoveryTaskBootIniFat : public RecoveryTaskBootIni {
 protected:
  void SetUp() override {
    if (!HaveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat missing";
    RecoveryTaskBootIni::SetUp();
  }
  const char* TableScript() const override { return "label: dos\\n,64M,c,*\\n,,7\\n"; }
  bool FatSystem() const override { return true; }
};

TEST_F(RecoveryTaskBootIniFat, TakingTheTaskAwayGivesBootIniBackWhole) {
  if (!InProcessOfItsOwn()) return;
  // A machine that starts the older system beside XP by default.
  const std::string bootIni =
      "[boot loader]\r\ntimeout=30\r\ndefault=C:\\\r\n[operating systems]\r\n"
      "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\nC:\\=\"Windows 98\"\r\n";
  TQNPEWrapper* wrapper = AsXpWith(bootIni);
  ASSERT_FALSE(wrapper->bcdMode);
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
  const std::string armed = ReadFileBytes(dir_ / "sys/boot.ini");
  ASSERT_NE(armed.find("TQN_PE_Recovery"), std::string::npos) << armed;
  ASSERT_GT(armed.size(), bootIni.size());

  EXPECT_TRUE(wrapper->DisarmRecoveryTask());
  EXPECT_EQ(ReadFileBytes(dir_ / "sys/boot.ini"), bootIni);
  std::vector<uint8_t> saved;
  EXPECT_FALSE(platform::SettingsStore::ReadBinary(kBootEntryKey, u"SavedBootIni", &saved));
}

// The user-space FAT driver loses the chain of a file appended to or written over: the loader a
// task writes, with its menu, is on the volume whole, as the volume's own tools read it, and the
// volume stays sound. An earlier task's loader is there to be written over.
TEST_F(RecoveryTaskBootIniFat, TheLoaderIsOnTheVolumeWhole) {
  if (!HaveTool("mcopy") || !HaveTool("fsck.fat")) GTEST_SKIP() << "needs mtools and dosfstools";
  if (!InProcessOfItsOwn()) return;
  const std::string bootIni = kXpBootIni;
  WriteFileBytes(dir_ / "sys/VGLDR", std::string(300000, 'o'));
  WriteFileBytes(dir_ / "sys/VGLDR.mbr", std::string(9000, 'o'));
  AsXpWith(bootIni);
  ASSERT_EQ(RunRestore(RESTORE_INSTALL_OS), 0);
  std::map<std::string, std::string> expected;
  for (const char* name : {"VGLDR", "VGLDR.mbr"}) {
    uint32_t size = 0;
    void* data = PayloadArchive::Instance()->ReadFile((std::string("boot/vgldr/") + name).c_str(), &size);
    ASSERT_NE(data, nullptr) << name;
    expected[name] = std::string(static_cast<const char*>(data), size);
    std::free(data);
  }
  expected["VGLDR"] += FormatGrubMenu("/KEXOPE/QaPELite.iso", platform::GetTotalPhysicalMemory());
  expected["boot.ini"] = ReadFileBytes(dir_ / "sys/boot.ini");
  ASSERT_NE(expected["boot.ini"].find("=TQN_PE_Recovery"), std::string::npos);
  ASSERT_EQ(fatMounted_.size(), 1u);
  const std::string device = fatMounted_[0];
  DiskList::Destroy();
  ASSERT_TRUE(platform::UnmountDevice(device));
  fatMounted_.clear();
  CommandResult fsck = testsupport::Run("fsck.fat -n " + ShellQuote(device));
  EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  for (const auto& [name, bytes] : expected) {
    const std::string copy = dir_ / ("back-" + name);
    ASSERT_EQ(testsupport::Run("mcopy -n -i " + ShellQuote(device) + " ::/" + name + " " + ShellQuote(copy)).exitCode,
              0);
    const std::string back = ReadFileBytes(copy);
    EXPECT_TRUE(back == bytes) << name << " " << back.size() << " bytes of " << bytes.size();
  }
}

}  // namespace
