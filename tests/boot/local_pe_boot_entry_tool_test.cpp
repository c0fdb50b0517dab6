// The boot-entry store's BCD sequences against the real BCD tool on fixture stores.
#include "boot/local_pe_boot_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot/bcd_fixture.h"
#include "boot/tool_runners.h"
#include "disk/disk_model.h"
#include "platform/mount_table.h"
#include "platform/settings_store.h"
#include "support/disk_image_support.h"
#include "support/fuse_watch.h"
#include "support/log_capture.h"
#include "support/settings_sandbox.h"

using bcdtest::Decode;
using bcdtest::Has;
using platform::SettingsStore;
using testsupport::ShellQuote;

namespace {

std::string Lower(const WideString& w) { return bcdtest::Ascii(w, true); }

class BootEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveTool("hivexml")) GTEST_SKIP() << "libhivex-bin missing";
    ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store_)).exitCode, 0);
    disk_.partitionStyle = kPartitionStyleGpt;
    image_.drivePath = u"C:";
  }
  void TearDown() override { LocalPEBootEntry::DestroyInstance(); }

  bool Recorded(Guid* g) {
    std::vector<uint8_t> v;
    if (!SettingsStore::ReadBinary(kBootEntryKey, u"BCDGuid", &v) || v.size() != 16) return false;
    std::memcpy(g, v.data(), 16);
    return true;
  }
  // A tool call outside the program (a store that another program changed).
  int Tool(const std::string& commandLine) { return bcdtest::Tool(store_, commandLine).exitCode; }

  // Installs the entry (GPT, timeout 9) through the shell script `script` as the BCD tool; with
  // `killed`, in a child process that the script kills. The tool is the real one again afterwards.
  void InstallThrough(const std::string& script, bool killed) {
    const std::string wrapper = dir_ / "tool.sh";
    testsupport::WriteFileBytes(wrapper, script);
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
    const WideString saved = BCDEditToolPath;
    BCDEditToolPath = WideString::FromUtf8(wrapper.c_str());
    if (!killed) {
      EXPECT_FALSE(entry->CreateBCDEntry(&disk_, &image_, u"PE", 9));
      BCDEditToolPath = saved;
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      entry->CreateBCDEntry(&disk_, &image_, u"PE", 9);
      _exit(0);
    }
    int status = 0;
    const pid_t waited = waitpid(child, &status, 0);
    BCDEditToolPath = saved;
    ASSERT_EQ(waited, child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  testsupport::TempDir dir_;
  const std::string store_ = dir_ / "BCD";
  bcdtest::StoreSetting setting_{store_};
  testsupport::SettingsSandbox settings_;
  Disk disk_{63};
  Partition image_{u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", 1, &disk_};
};

TEST_F(BootEntryTest, RamdiskEntryOnGptIsInstalledAndRemoved) {
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->bcdMode);
  EXPECT_FALSE(entry->installed);
  const std::string g = Lower(entry->guidText), g1 = Lower(GuidToString(NextGuid(entry->guid)));
  testsupport::LogCapture log;
  ASSERT_TRUE(entry->CreateBCDEntry(&disk_, &image_, u"澜岳装机 PE", 7));
  Guid recorded;
  ASSERT_TRUE(Recorded(&recorded));
  EXPECT_EQ(recorded, entry->guid);
  EXPECT_EQ(log.Count("Execute cmd"), 0);  // step 6 is refused by the tool and ignored

  auto d = Decode(store_);
  ASSERT_EQ(d.exitCode, 0) << d.output;
  for (const std::string& line :
       {"object " + g + " type 30000000", "object " + g1 + " type 10200003", "element " + g + " 12000004 澜岳装机 PE",
        "element " + g + " 16000049 1",
        "element " + g1 + " 11000001 ramdisk partition=C: path=\\KEXOPE\\KEXOBoot.wim options=" + g,
        "element " + g1 + " 12000002 \\Windows\\system32\\boot\\winload.efi", "element " + g1 + " 12000005 zh-CN",
        "element " + g1 + " 26000022 1", "element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 24000001 " + g1,
        std::string("element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 25000004 7")})
    EXPECT_TRUE(Has(d.output, line + "\n")) << line << "\n" << d.output;

  ASSERT_TRUE(entry->RemoveBCDEntry());
  EXPECT_FALSE(Recorded(&recorded));
  d = Decode(store_);
  EXPECT_EQ(d.exitCode, 0) << d.output;
  EXPECT_FALSE(Has(d.output, g)) << d.output;
  EXPECT_FALSE(Has(d.output, g1)) << d.output;
}

// A store as Windows has it: a loader entry shown in the menu, the default, a timeout of 30.
// Install then remove gives the store back as it was, every object and the timeout, on both roads.
TEST_F(BootEntryTest, RemovalGivesTheStoreBackAsItWas) {
  ASSERT_TRUE(bcdtest::MakeUsersStore(store_));
  const std::string before = Decode(store_).output;
  ASSERT_TRUE(Has(before, "25000004 30\n")) << before;
  for (int style : {kPartitionStyleGpt, kPartitionStyleMbr}) {
    disk_.partitionStyle = style;
    LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
    ASSERT_TRUE(entry->CreateBCDEntry(&disk_, &image_, u"澜岳装机 PE", 9));
    ASSERT_TRUE(Has(Decode(store_).output, "25000004 9\n"));
    // The removal runs in a later start of the program.
    LocalPEBootEntry::DestroyInstance();
    entry = LocalPEBootEntry::Instance();
    ASSERT_TRUE(entry->installed);
    EXPECT_TRUE(entry->RemoveBCDEntry());
    EXPECT_EQ(Decode(store_).output, before) << style;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names.size(), 1u) << names.size();  // the store alone: no copy of it left beside it
    Guid recorded;
    EXPECT_FALSE(Recorded(&recorded));
    std::vector<uint8_t> kept;
    EXPECT_FALSE(SettingsStore::ReadBinary(kBootEntryKey, u"BCDTimeout", &kept));
    LocalPEBootEntry::DestroyInstance();
  }
}

// A store that cannot be written: the removal fails and keeps what it needs to try again.
TEST_F(BootEntryTest, RemovalThatCannotWriteTheStoreFailsAndKeepsTheRecord) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
  const std::string folder = dir_ / "ro";
  std::filesystem::create_directory(folder);
  testsupport::MountGuard mount("mount -t tmpfs -o size=4m zz-bcd " + ShellQuote(folder), folder);
  ASSERT_TRUE(mount.ok()) << mount.output();
  const std::string store = folder + "/BCD";
  ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(store)).exitCode, 0);
  ASSERT_TRUE(bcdtest::MakeUsersStore(store));
  const std::string before = Decode(store).output;
  bcdtest::StoreSetting setting(store);
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->CreateBCDEntry(&disk_, &image_, u"PE", 5));
  const std::string installed = Decode(store).output;
  ASSERT_EQ(testsupport::Run("mount -o remount,ro " + ShellQuote(folder)).exitCode, 0);
  testsupport::LogCapture log;
  EXPECT_FALSE(entry->RemoveBCDEntry());
  EXPECT_EQ(log.Count("Could not remove the boot entry"), 1);
  Guid recorded;
  ASSERT_TRUE(Recorded(&recorded));
  EXPECT_EQ(recorded, entry->guid);
  EXPECT_EQ(Decode(store).output, installed);
  ASSERT_EQ(testsupport::Run("mount -o remount,rw " + ShellQuote(folder)).exitCode, 0);
  EXPECT_TRUE(entry->RemoveBCDEntry());
  EXPECT_FALSE(Recorded(&recorded));
  EXPECT_EQ(Decode(store).output, before);
}

// The program killed between two of the tool's runs: the entry is recorded from before the store
// first changed, so the next start shows it installed and its removal gives the store back. A copy
// of the store that a killed tool left beside it goes with the next change.
TEST_F(BootEntryTest, AnInstallKilledHalfWayIsFoundAndRemoved) {
  ASSERT_TRUE(bcdtest::MakeUsersStore(store_));
  const std::string before = Decode(store_).output;
  for (const char* killAfter : {"/device", "ramdisksdipath", "/displayorder", "testsigning"}) {
    SCOPED_TRACE(killAfter);
    testsupport::WriteFileBytes(store_ + ".0123456789ab~", std::string(100000, 'x'));
    ASSERT_NO_FATAL_FAILURE(InstallThrough("#!/bin/sh\n" + ShellQuote(ZZ_VEXEDIT) + " \"$@\"\nrc=$?\ncase \"$*\" in *" +
                                               killAfter + "*) kill -9 $PPID;; esac\nexit $rc\n",
                                           true));
    EXPECT_NE(Decode(store_).output, before);
    LocalPEBootEntry::DestroyInstance();
    LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
    ASSERT_TRUE(entry->installed);
    EXPECT_TRUE(entry->RemoveBCDEntry());
    EXPECT_EQ(Decode(store_).output, before);
    EXPECT_FALSE(std::filesystem::exists(store_ + ".0123456789ab~"));
    LocalPEBootEntry::DestroyInstance();
  }
}

// An install that finds a record of its own entry: one whose store write failed half way and whose
// roll-back could not write either, or one killed after its first object. The install removes the
// earlier objects first and succeeds; one pair is in the store, and the removal gives the store back.
TEST_F(BootEntryTest, AnInstallThatFindsItsEarlierRecordRemovesThatEntryFirst) {
  ASSERT_TRUE(bcdtest::MakeUsersStore(store_));
  const std::string before = Decode(store_).output;
  const std::string tool = ShellQuote(ZZ_VEXEDIT);
  struct Case {
    const char* name;
    std::string script;  // the tool as the first install meets it
    bool killed;
  } cases[] = {
      {"failed, its roll-back refused",
       "#!/bin/sh\ncase \"$*\" in *testsigning*|*/delete*) exit 1;; esac\nexec " + tool + " \"$@\"\n", false},
      {"killed after its first object",
       "#!/bin/sh\n" + tool + " \"$@\"\nrc=$?\ncase \"$*\" in */device*) kill -9 $PPID;; esac\nexit $rc\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(InstallThrough(c.script, c.killed));
    if (c.killed) LocalPEBootEntry::DestroyInstance();  // the next start of the program
    LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
    Guid recorded;
    ASSERT_TRUE(Recorded(&recorded));
    ASSERT_TRUE(Has(Decode(store_).output, Lower(GuidToString(recorded))));

    // The retry: the earlier objects go, the new pair is made and recorded.
    ASSERT_TRUE(entry->CreateBCDEntry(&disk_, &image_, u"PE", 9));
    ASSERT_TRUE(Recorded(&recorded));
    EXPECT_EQ(recorded, entry->guid);
    const std::string installed = Decode(store_).output;
    size_t titles = 0;
    for (size_t at = installed.find(" 12000004 PE\n"); at != std::string::npos;
         at = installed.find(" 12000004 PE\n", at + 1))
      ++titles;
    EXPECT_EQ(titles, 2u) << installed;  // G and G+1, once
    EXPECT_TRUE(entry->RemoveBCDEntry());
    EXPECT_EQ(Decode(store_).output, before);
    EXPECT_FALSE(Recorded(&recorded));
    LocalPEBootEntry::DestroyInstance();
  }
}

// What the user changed in the boot manager while the entry was installed: a timeout of their own
// stays; with the PE entry made the default, the entry that was the default before gets it back.
TEST_F(BootEntryTest, RemovalKeepsTheUsersOwnTimeoutAndGivesTheDefaultBack) {
  ASSERT_TRUE(bcdtest::MakeUsersStore(store_));
  const std::string before = Decode(store_).output;
  const std::string mgr = "element {9dea862c-5cdd-4e70-acc1-f32b344d4795} ";
  const std::string users = "{11111111-2222-4333-8444-555555555555}";
  ASSERT_TRUE(Has(before, mgr + "23000003 " + users + "\n")) << before;
  for (int style : {kPartitionStyleGpt, kPartitionStyleMbr}) {
    SCOPED_TRACE(style);
    disk_.partitionStyle = style;
    LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
    ASSERT_TRUE(entry->CreateBCDEntry(&disk_, &image_, u"PE", 9));
    // The entry the menu shows: the loader G+1 on the RAM-disk road, G itself as a boot sector.
    const Guid shown = style == kPartitionStyleGpt ? NextGuid(entry->guid) : entry->guid;
    ASSERT_EQ(Tool("/default " + Lower(GuidToString(shown))), 0);
    ASSERT_EQ(Tool("/timeout 3"), 0);
    LocalPEBootEntry::DestroyInstance();
    entry = LocalPEBootEntry::Instance();
    ASSERT_TRUE(entry->RemoveBCDEntry());
    const std::string after = Decode(store_).output;
    EXPECT_TRUE(Has(after, mgr + "25000004 3\n")) << after;
    EXPECT_TRUE(Has(after, mgr + "23000003 " + users + "\n")) << after;
    ASSERT_EQ(Tool("/timeout 30"), 0);
    EXPECT_EQ(Decode(store_).output, before);
    LocalPEBootEntry::DestroyInstance();
  }
  // A default the user moved to another entry of theirs stays theirs.
  const std::string other = "{66666666-2222-4333-8444-555555555555}";
  ASSERT_EQ(Tool("/create " + other + " /d \"Windows 11\" /application OSLOADER"), 0);
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  ASSERT_TRUE(entry->CreateBCDEntry(&disk_, &image_, u"PE", 9));
  ASSERT_EQ(Tool("/default " + other), 0);
  ASSERT_TRUE(entry->RemoveBCDEntry());
  const std::string after = Decode(store_).output;
  EXPECT_TRUE(Has(after, mgr + "23000003 " + other + "\n")) << after;
  EXPECT_TRUE(Has(after, mgr + "25000004 30\n")) << after;
}

TEST_F(BootEntryTest, BootSectorEntryOnMbrAddressesOnlyG) {
  disk_.partitionStyle = kPartitionStyleMbr;
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  const std::string g = Lower(entry->guidText), g1 = Lower(GuidToString(NextGuid(entry->guid)));
  ASSERT_TRUE(entry->CreateBCDEntry(&disk_, &image_, u"澜岳装机 PE", 0));
  auto d = Decode(store_);
  ASSERT_EQ(d.exitCode, 0) << d.output;
  for (const std::string& line : {"object " + g + " type 10400008", "element " + g + " 12000002 \\VGLDR.mbr",
                                  "element " + g + " 11000001 boot partition= path=",
                                  "element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 24000001 " + g,
                                  std::string("element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 25000004 0")})
    EXPECT_TRUE(Has(d.output, line + "\n")) << line << "\n" << d.output;
  EXPECT_FALSE(Has(d.output, g1));

  // An entry made in an earlier run is read back as installed with its GUID.
  const Guid made = entry->guid;
  LocalPEBootEntry::DestroyInstance();
  entry = LocalPEBootEntry::Instance();
  EXPECT_TRUE(entry->installed);
  EXPECT_EQ(entry->guid, made);
}

TEST_F(BootEntryTest, FailedSequenceLeavesNoRecordAndNoForeignObjectDeleted) {
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  const WideString g1 = GuidToString(NextGuid(entry->guid));
  // Another program made G+1 after the store was read: step 4 fails.
  ASSERT_EQ(Tool("/create " + Lower(g1) + " /d \"另一个\" /application OSLOADER"), 0);
  testsupport::LogCapture log;
  EXPECT_FALSE(entry->CreateBCDEntry(&disk_, &image_, u"PE", 5));
  Guid recorded;
  EXPECT_FALSE(Recorded(&recorded));
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  std::string expected = "Execute cmd  /create ";
  for (const char16_t* p = g1.GetText(); *p; ++p) expected += static_cast<char>(*p);
  expected += " /d \"PE\" /application OSLOADER with 1 returned\n";
  EXPECT_EQ(lines.back(), expected);
  auto d = Decode(store_);
  EXPECT_EQ(d.exitCode, 0) << d.output;
  EXPECT_TRUE(Has(d.output, "element " + Lower(g1) + " 12000004 另一个\n")) << d.output;  // still there
  EXPECT_FALSE(Has(d.output, Lower(entry->guidText))) << d.output;                        // ours rolled back

  // The same when G itself was taken: nothing of ours is made and nothing is deleted.
  ASSERT_EQ(Tool("/delete " + Lower(g1)), 0);
  ASSERT_EQ(Tool("/create " + Lower(entry->guidText) + " /d \"别人的\" /device"), 0);
  EXPECT_FALSE(entry->CreateBCDEntry(&disk_, &image_, u"PE", 5));
  d = Decode(store_);
  EXPECT_TRUE(Has(d.output, "element " + Lower(entry->guidText) + " 12000004 别人的\n")) << d.output;
  EXPECT_FALSE(Recorded(&recorded));
}

TEST_F(BootEntryTest, ToolThatCannotStartFailsTheEntry) {
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  const WideString saved = BCDEditToolPath;
  BCDEditToolPath = u"";
  testsupport::LogCapture log;
  EXPECT_FALSE(entry->CreateBCDEntry(&disk_, &image_, u"PE", 5));
  BCDEditToolPath = saved;
  Guid recorded;
  EXPECT_FALSE(Recorded(&recorded));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_TRUE(Has(log.lines().back(), "/device with 2 returned")) << log.lines().back();
}

TEST_F(BootEntryTest, TitlesCannotAddOptionsOrSwallowTheirQuote) {
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  const std::string before = testsupport::ReadFileBytes(store_);
  for (const char16_t* title : {u"PE\" /application bootsector", u"PE\n", u"\tPE"}) {
    EXPECT_FALSE(entry->CreateBCDEntry(&disk_, &image_, title, 5));
    EXPECT_EQ(testsupport::ReadFileBytes(store_), before);
  }
  // A trailing backslash stays in the title and the options after it stay options.
  ASSERT_TRUE(entry->CreateBCDEntry(&disk_, &image_, u"C:\\PE\\", 5));
  auto d = Decode(store_);
  EXPECT_TRUE(Has(d.output, "element " + Lower(entry->guidText) + " 12000004 C:\\PE\\\n")) << d.output;
  EXPECT_TRUE(Has(d.output, "object " + Lower(entry->guidText) + " type 30000000\n")) << d.output;
}

TEST_F(BootEntryTest, RecoveryVariantOnBiosFirmware) {
  Guid g;
  WideString text = NewGuidString(&g);
  ApplyGuidPairRule(&g, &text);
  BcdEntryPlan plan;
  plan.kind = BootEntryKind::Recovery;
  plan.imageLetter = u'C';
  plan.title = u"一键恢复";
  plan.timeout = 30;  // the recovery entry always waits 0 seconds
  plan.uefi = false;
  ASSERT_TRUE(RunBcdEntrySequence(g, plan, u"SavedBCDGuid"));
  std::vector<uint8_t> v;
  ASSERT_TRUE(SettingsStore::ReadBinary(kBootEntryKey, u"SavedBCDGuid", &v));
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(std::memcmp(v.data(), &g, 16), 0);
  Guid none;
  EXPECT_FALSE(Recorded(&none));
  const std::string g0 = Lower(text), g1 = Lower(GuidToString(NextGuid(g)));
  auto d = Decode(store_);
  ASSERT_EQ(d.exitCode, 0) << d.output;
  for (const std::string& line :
       {"element " + g1 + " 11000001 ramdisk partition=C: path=\\KEXOPE\\KEXORecovery.wim options=" + g0,
        "element " + g1 + " 12000002 \\Windows\\system32\\boot\\winload.exe",
        "element {9dea862c-5cdd-4e70-acc1-f32b344d4795} 24000002 " + g1})
    EXPECT_TRUE(Has(d.output, line + "\n")) << line << "\n" << d.output;
  // One-shot: neither the default nor the timeout is touched.
  EXPECT_FALSE(Has(d.output, "23000003 " + g1)) << d.output;
  EXPECT_FALSE(Has(d.output, "25000004 0\n")) << d.output;
}

// A FAT volume mounted as the program mounts it (the kernel's driver, else fusefat), unmounted when
// the guard goes.
class FatMount {
 public:
  FatMount(const std::string& device, const std::string& mnt) : device_(device) {
    ok_ = platform::MountDevice(device, mnt);
  }
  ~FatMount() {
    if (ok_) platform::UnmountDevice(device_);
  }
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string device_;
  bool ok_ = false;
};

// Windows' store on the ESP is hidden and system, which FAT keeps in the directory entry that each
// rewrite of the store replaces: after the install and after the removal it is so still, and the
// volume is sound. The ESP mounted as the program mounts it, and through fusefat by another process
// (its mount list entry names the driver, not the device).
TEST(BootEntryOnEsp, TheStoreKeepsItsFatAttributes) {
  testsupport::TestMountsWatch mounts;  // the case's and the program's
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mattrib", "mcopy", "hivexml"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root";
  testsupport::TempDir dir;
  testsupport::SettingsSandbox settings;
  const std::string image = dir / "esp.img", mnt = dir / "esp", users = dir / "BCD";
  ASSERT_TRUE(testsupport::MakeSparseFile(image, 64u << 20));
  ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -n SYSTEM " + ShellQuote(image)).exitCode, 0);
  ASSERT_EQ(testsupport::Run(ShellQuote(ZZ_VEXEDIT) + " /createstore " + ShellQuote(users)).exitCode, 0);
  ASSERT_TRUE(bcdtest::MakeUsersStore(users));
  const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
  const std::string i = " -i " + ShellQuote(image) + " ";
  auto r = testsupport::Run(mtools + "mmd" + i + "::/EFI ::/EFI/Microsoft ::/EFI/Microsoft/Boot && " + mtools +
                            "mcopy" + i + ShellQuote(users) + " ::/EFI/Microsoft/Boot/BCD && " + mtools + "mattrib" +
                            i + "+s +h ::/EFI/Microsoft/Boot/BCD");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto attributes = [&] { return testsupport::Run(mtools + "mattrib" + i + "::/EFI/Microsoft/Boot/BCD").output; };
  const std::string before = attributes();
  ASSERT_EQ(before, "  A  SH      ::/EFI/Microsoft/Boot/BCD\n");
  std::filesystem::create_directories(mnt);
  testsupport::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  Disk disk{63};
  disk.partitionStyle = kPartitionStyleGpt;
  Partition part{u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", 1, &disk};
  part.drivePath = u"C:";
  const bool fusefat = testsupport::HaveTool("fusefat");
  const struct {
    const char* name;
    bool install, another;
  } steps[] = {{"install", true, false},
               {"removal", false, false},
               {"install through another's fusefat", true, true},
               {"removal through another's fusefat", false, true}};
  for (const auto& [step, install, another] : steps) {
    SCOPED_TRACE(step);
    if (another && !fusefat) continue;
    {
      std::unique_ptr<FatMount> mount;
      std::unique_ptr<testsupport::MountGuard> theirs;
      if (another) {
        theirs =
            std::make_unique<testsupport::MountGuard>("fusefat -o rw+ " + loop.device() + " " + ShellQuote(mnt), mnt);
        ASSERT_TRUE(theirs->ok()) << theirs->output();
      } else {
        mount = std::make_unique<FatMount>(loop.device(), mnt);
        ASSERT_TRUE(mount->ok());
      }
      bcdtest::StoreSetting setting(mnt + "/EFI/Microsoft/Boot/BCD");
      LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
      if (install)
        EXPECT_TRUE(entry->CreateBCDEntry(&disk, &part, u"PE", 9));
      else
        EXPECT_TRUE(entry->installed && entry->RemoveBCDEntry());
      LocalPEBootEntry::DestroyInstance();
    }
    EXPECT_EQ(attributes(), before);
    r = testsupport::Run("fsck.fat -n " + ShellQuote(image));
    EXPECT_EQ(testsupport::FatCheckFindings(r.output), "") << r.output;
  }
}

// The Windows version is read once per process, and the cases before this one have read it.
TEST_F(BootEntryTest, BeforeVistaTheSavedBootIniMeansInstalled) {
  if (!testsupport::InProcessOfItsOwn()) return;
  SettingsStore::WriteDword(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentMajorVersionNumber", 5);
  SettingsStore::WriteBinary(kBootEntryKey, u"BootIni", "[boot loader]", 13);
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  EXPECT_FALSE(entry->bcdMode);
  EXPECT_TRUE(entry->installed);
  EXPECT_EQ(entry->guidText.GetLength(), 38);
}

}  // namespace
