// The boot.ini road: the profile writer read back by Python's configparser, the saved boot.ini
// written back, and the loader files' attributes seen by mattrib (FAT) and ntfs-3g (NTFS).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/payload_archive.h"
#include "boot/local_pe_boot_entry.h"
#include "boot/profile_file.h"
#include "disk/disk_model.h"
#include "platform/files.h"
#include "platform/mount_table.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/fuse_watch.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using platform::SettingsStore;
using testsupport::ShellQuote;

namespace {

// An XP boot.ini as Windows leaves it: CRLF lines, mixed-case section names, no line end at the end.
const std::string kBootIni =
    "[Boot Loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /noexecute=optin /fastdetect";

// configparser's view: "section|key|value" lines (keys in lower case, as it gives them).
std::string ConfigParser(const std::string& file) {
  const std::string script =
      "import configparser,sys\n"
      "c=configparser.RawConfigParser(strict=True,delimiters=('=',))\n"
      "c.read(sys.argv[1],encoding='gbk')\n"
      "for s in c.sections():\n"
      "  for k,v in c.items(s): print(s+'|'+k+'|'+v)\n";
  auto r = testsupport::Run("python3 -c " + ShellQuote(script) + " " + ShellQuote(file));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

TEST(BootIni, ProfileWritesReadBackInConfigParser) {
  if (!testsupport::HaveTool("python3")) GTEST_SKIP() << "python3 missing";
  testsupport::VolumeSandbox volume(u'S');
  testsupport::WriteFileBytes(volume.Host("boot.ini"), kBootIni);
  const std::u16string ini = volume.Path(u"boot.ini");
  ASSERT_TRUE(WriteProfileString(u"operating systems", u"C:\\VGLDR.mbr", u"澜岳装机 PE", ini.c_str()));
  ASSERT_TRUE(WriteProfileString(u"boot loader", u"TIMEOUT", u"0", ini.c_str()));
  ASSERT_TRUE(WriteProfileString(u"boot loader", u"default", u"C:\\VGLDR.mbr", ini.c_str()));
  ASSERT_TRUE(WriteProfileString(u"operating systems", u"c:\\vgldr.mbr", u"澜岳装机 PE 2", ini.c_str()));
  ASSERT_TRUE(WriteProfileString(u"new section", u"k", u"v", ini.c_str()));

  EXPECT_EQ(ConfigParser(volume.Host("boot.ini")),
            "Boot Loader|timeout|0\n"
            "Boot Loader|default|C:\\VGLDR.mbr\n"
            "operating systems|multi(0)disk(0)rdisk(0)partition(1)\\windows|\"Microsoft Windows XP Professional\" "
            "/noexecute=optin /fastdetect\n"
            "operating systems|c:\\vgldr.mbr|澜岳装机 PE 2\n"
            "new section|k|v\n");
  // Lines the writes did not touch keep their bytes; the title is in the ANSI code page (GBK).
  const std::string bytes = testsupport::ReadFileBytes(volume.Host("boot.ini"));
  EXPECT_NE(bytes.find("multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" "
                       "/noexecute=optin /fastdetect\r\nC:\\VGLDR.mbr="),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("\xC0\xBD\xD4\xC0"), std::string::npos);  // 澜岳 in GBK
  // Removing a key takes its line only.
  ASSERT_TRUE(WriteProfileString(u"new section", u"k", nullptr, ini.c_str()));
  EXPECT_EQ(ConfigParser(volume.Host("boot.ini")).find("new section|k"), std::string::npos);
}

// A fresh 16 MiB NTFS image and an empty folder to mount it at.
struct NtfsImage {
  NtfsImage() {
    std::filesystem::create_directory(mnt);
    made = testsupport::MakeSparseFile(image, 16u << 20) &&
           testsupport::Run("mkntfs -F -Q " + ShellQuote(image)).exitCode == 0;
  }
  testsupport::TempDir dir;
  const std::string mnt = dir / "mnt";
  const std::string image = dir / "ntfs.img";
  bool made = false;
};

// No boot.ini.~ file is left beside the target.
bool OnlyFiles(const std::string& folder, std::vector<std::string> names) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(folder)) found.push_back(e.path().filename());
  std::sort(found.begin(), found.end());
  std::sort(names.begin(), names.end());
  return found == names;
}

// A volume that fills up while boot.ini is rewritten keeps the old boot.ini whole; once there is
// room the same change lands. The file is grown past a page so that an in-place rewrite would need
// room the volume does not have.
TEST(BootIni, FullVolumeKeepsTheOldFile) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
  testsupport::TempDir dir;
  const std::string mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  testsupport::MountGuard mount("mount -t tmpfs -o size=64k zz-bootini " + ShellQuote(mnt), mnt);
  ASSERT_TRUE(mount.ok()) << mount.output();
  std::string old = kBootIni;
  while (old.size() < 4000) old += "\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows\" /fastdetect";
  testsupport::WriteFileBytes(mnt + "/boot.ini", old);
  ASSERT_LT(old.size(), 4096u);
  // Fill the volume to its last byte.
  testsupport::Run("dd if=/dev/zero of=" + ShellQuote(mnt + "/fill") + " bs=4k");
  ASSERT_NE(testsupport::Run("printf x >>" + ShellQuote(mnt + "/fill")).exitCode, 0) << "the tmpfs is not full";
  platform::VolumeNamespace::SetMountPoint(u'S', mnt);
  const std::u16string ini = u"S:\\boot.ini";
  const std::u16string title(200, u'P');
  EXPECT_FALSE(WriteProfileString(u"boot loader", u"default", title.c_str(), ini.c_str()));
  EXPECT_EQ(testsupport::ReadFileBytes(mnt + "/boot.ini"), old);
  EXPECT_TRUE(OnlyFiles(mnt, {"boot.ini", "fill"}));

  std::filesystem::remove(mnt + "/fill");
  EXPECT_TRUE(WriteProfileString(u"boot loader", u"default", title.c_str(), ini.c_str()));
  EXPECT_EQ(testsupport::ReadFileBytes(mnt + "/boot.ini"),
            SetProfileString(old, u"boot loader", u"default", title.c_str()));
  EXPECT_TRUE(OnlyFiles(mnt, {"boot.ini"}));
  platform::VolumeNamespace::Reset();
}

// boot.ini is hidden, system and read-only on the boot volume: the rewritten file is too, as
// ntfs-3g's own reader sees it.
TEST(BootIni, RewriteKeepsTheFileAttributes) {
  if (!testsupport::IsRoot() || !testsupport::HaveTool("ntfs-3g") || !testsupport::HaveTool("ntfsinfo"))
    GTEST_SKIP() << "needs root and ntfs-3g";
  NtfsImage volume;
  ASSERT_TRUE(volume.made);
  const std::string &mnt = volume.mnt, &ntfs = volume.image;
  {
    testsupport::MountGuard mount("ntfs-3g " + ShellQuote(ntfs) + " " + ShellQuote(mnt), mnt);
    ASSERT_TRUE(mount.ok()) << mount.output();
    testsupport::WriteFileBytes(mnt + "/boot.ini", kBootIni);
    platform::VolumeNamespace::SetMountPoint(u'S', mnt);
    ASSERT_TRUE(platform::SetPathAttributes(u"S:\\boot.ini",
                                            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    EXPECT_TRUE(WriteProfileString(u"boot loader", u"timeout", u"0", u"S:\\boot.ini"));
    platform::VolumeNamespace::Reset();
    EXPECT_EQ(testsupport::ReadFileBytes(mnt + "/boot.ini"),
              SetProfileString(kBootIni, u"boot loader", u"timeout", u"0"));
  }
  auto a = testsupport::Run("ntfsinfo -F /boot.ini " + ShellQuote(ntfs));
  EXPECT_NE(a.output.find("File attributes:\t READONLY HIDDEN SYSTEM "), std::string::npos) << a.output;
}

class BootIniStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFileBytes(volume_.Host("boot.ini"), kBootIni);
    system_.drivePath = u"S:";
    ASSERT_TRUE(GuidFromString(u"{12345678-9ABC-4DEF-8123-456789ABCDEF}", &g_));
  }
  testsupport::SettingsSandbox settings_;
  testsupport::VolumeSandbox volume_{u'S'};
  Disk disk_{63};
  Partition system_{u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", 1, &disk_};
  Guid g_;
};

TEST_F(BootIniStoreTest, SavedBootIniIsWrittenBackAndTheRecordsGo) {
  const bool haveLoader = PayloadArchive::Instance()->ReadFile("boot/vgldr/VGLDR") != nullptr;
  const bool installed = InstallBootIniEntry(u"S:", &system_, u"澜岳装机 PE", 5, BootEntryKind::BootMenu, g_);
  EXPECT_EQ(installed, haveLoader);
  std::vector<uint8_t> saved, guid;
  ASSERT_TRUE(SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &saved));
  EXPECT_EQ(std::string(saved.begin(), saved.end()), kBootIni);
  ASSERT_TRUE(SettingsStore::ReadBinary(kBootEntryKey, u"BCDGuid", &guid));
  ASSERT_EQ(guid.size(), 16u);
  EXPECT_EQ(std::memcmp(guid.data(), &g_, 16), 0);
  if (installed) {
    const std::string ini = ConfigParser(volume_.Host("boot.ini"));
    EXPECT_NE(ini.find("operating systems|s:\\vgldr.mbr|澜岳装机 PE\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Boot Loader|timeout|5\n"), std::string::npos) << ini;
  }

  // Whatever boot.ini became, the removal writes the saved bytes back and forgets the entry.
  testsupport::WriteFileBytes(volume_.Host("boot.ini"), "[operating systems]\r\nbroken");
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  EXPECT_TRUE(entry->RestoreBootIniAt(u"S:"));
  EXPECT_EQ(testsupport::ReadFileBytes(volume_.Host("boot.ini")), kBootIni);
  EXPECT_FALSE(SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &saved));
  EXPECT_FALSE(SettingsStore::ReadBinary(kBootEntryKey, u"BCDGuid", &guid));
  // Without a saved file nothing is written, and the answer is still true.
  testsupport::WriteFileBytes(volume_.Host("boot.ini"), "mine");
  SettingsStore::WriteBinary(kBootEntryKey, u"BCDGuid", &g_, 16);
  EXPECT_TRUE(entry->RestoreBootIniAt(u"S:"));
  EXPECT_EQ(testsupport::ReadFileBytes(volume_.Host("boot.ini")), "mine");
  EXPECT_FALSE(SettingsStore::ReadBinary(kBootEntryKey, u"BCDGuid", &guid));
  LocalPEBootEntry::DestroyInstance();
}

// boot.ini that cannot be written: the removal says so and keeps the saved bytes, the only copy of
// the user's file, until a later removal writes them back.
TEST(BootIni, RestoreThatCannotWriteKeepsTheSavedCopy) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
  testsupport::TempDir dir;
  const std::string mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  testsupport::MountGuard mount("mount -t tmpfs -o size=64k zz-bootini " + ShellQuote(mnt), mnt);
  ASSERT_TRUE(mount.ok()) << mount.output();
  testsupport::SettingsSandbox settings;
  const std::string changed = kBootIni + "\r\nS:\\VGLDR.mbr=PE";
  testsupport::WriteFileBytes(mnt + "/BOOT.INI", changed);
  ASSERT_TRUE(SettingsStore::WriteBinary(kBootEntryKey, u"BootIni", kBootIni.data(), kBootIni.size()));
  platform::VolumeNamespace::SetMountPoint(u'S', mnt);
  ASSERT_EQ(testsupport::Run("mount -o remount,ro " + ShellQuote(mnt)).exitCode, 0);
  LocalPEBootEntry* entry = LocalPEBootEntry::Instance();
  EXPECT_FALSE(entry->RestoreBootIniAt(u"S:"));
  std::vector<uint8_t> saved;
  ASSERT_TRUE(SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &saved));
  EXPECT_EQ(std::string(saved.begin(), saved.end()), kBootIni);
  EXPECT_EQ(testsupport::ReadFileBytes(mnt + "/BOOT.INI"), changed);
  ASSERT_EQ(testsupport::Run("mount -o remount,rw " + ShellQuote(mnt)).exitCode, 0);
  // Written back under the name the volume holds, whatever its letter case.
  EXPECT_TRUE(entry->RestoreBootIniAt(u"S:"));
  EXPECT_EQ(testsupport::ReadFileBytes(mnt + "/BOOT.INI"), kBootIni);
  EXPECT_TRUE(OnlyFiles(mnt, {"BOOT.INI"}));
  EXPECT_FALSE(SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &saved));
  LocalPEBootEntry::DestroyInstance();
  platform::VolumeNamespace::Reset();
}

TEST_F(BootIniStoreTest, NothingChangesWithoutABootIniOrASafeTitle) {
  std::filesystem::remove(volume_.Host("boot.ini"));
  EXPECT_FALSE(InstallBootIniEntry(u"S:", &system_, u"PE", 5, BootEntryKind::BootMenu, g_));
  std::vector<uint8_t> saved;
  EXPECT_FALSE(SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &saved));
  EXPECT_FALSE(std::filesystem::exists(volume_.Host("VGLDR")));
  EXPECT_FALSE(InstallBootIniEntry(u"", &system_, u"PE", 5, BootEntryKind::BootMenu, g_));
  // A line break in the title would add lines to boot.ini.
  testsupport::WriteFileBytes(volume_.Host("boot.ini"), kBootIni);
  EXPECT_FALSE(InstallBootIniEntry(u"S:", &system_, u"PE\r\n[operating systems]", 5, BootEntryKind::BootMenu, g_));
  EXPECT_EQ(testsupport::ReadFileBytes(volume_.Host("boot.ini")), kBootIni);
  EXPECT_FALSE(SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &saved));
}

TEST_F(BootIniStoreTest, RecoveryVariantSavesItsOwnCopyAndClearsOldLoaderFiles) {
  testsupport::WriteFileBytes(volume_.Host("VGLDR"), "old loader");
  testsupport::WriteFileBytes(volume_.Host("VGLDR.mbr"), "old sector");
  const bool haveLoader = PayloadArchive::Instance()->ReadFile("boot/vgldr/VGLDR") != nullptr;
  EXPECT_EQ(InstallBootIniEntry(u"S:", &system_, u"一键恢复", 5, BootEntryKind::Recovery, g_), haveLoader);
  std::vector<uint8_t> saved;
  ASSERT_TRUE(SettingsStore::ReadBinary(kBootEntryKey, u"SavedBootIni", &saved));
  EXPECT_EQ(std::string(saved.begin(), saved.end()), kBootIni);
  EXPECT_FALSE(SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &saved));
  EXPECT_FALSE(SettingsStore::ReadBinary(kBootEntryKey, u"BCDGuid", &saved));
  if (haveLoader) {
    const std::string ini = ConfigParser(volume_.Host("boot.ini"));
    EXPECT_NE(ini.find("Boot Loader|timeout|0\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Boot Loader|default|S:\\VGLDR.mbr\n"), std::string::npos) << ini;
  } else {
    EXPECT_FALSE(std::filesystem::exists(volume_.Host("VGLDR")));
    EXPECT_FALSE(std::filesystem::exists(volume_.Host("VGLDR.mbr")));
  }
}

// The payload's loader file `name`.
std::string PayloadLoader(const char* name) {
  uint32_t size = 0;
  void* data = PayloadArchive::Instance()->ReadFile((std::string("boot/vgldr/") + name).c_str(), &size);
  const std::string bytes = data ? std::string(static_cast<const char*>(data), size) : std::string();
  std::free(data);
  return bytes;
}

// Marks the loader files (the payload's, the loader with a menu) through the volume mounted at
// `mnt` as U:.
void MarkLoaderFiles(const std::string& mnt) {
  platform::VolumeNamespace::SetMountPoint(u'U', mnt);
  ASSERT_FALSE(PayloadLoader("VGLDR.mbr").empty());
  testsupport::WriteFileBytes(mnt + "/VGLDR.mbr", PayloadLoader("VGLDR.mbr"));
  testsupport::WriteFileBytes(mnt + "/VGLDR", PayloadLoader("VGLDR") + "find --set-root --ignore-floppies /a.iso\n");
  testsupport::WriteFileBytes(mnt + "/KEEP", "keep");
  ASSERT_TRUE(SetFileAttributesNt(u"U:\\VGLDR.mbr", 6));
  ASSERT_TRUE(SetFileAttributesNt(u"U:\\KEEP", 0));
  EXPECT_FALSE(SetFileAttributesNt(u"U:\\MISSING", 6));
  ASSERT_TRUE(platform::SetPathAttributes(u"U:\\VGLDR", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  platform::VolumeNamespace::Reset();
}

TEST(LoaderFiles, HiddenAndSystemOnFatAndNtfsAndRemovedFromTheirPartition) {
  if (!testsupport::IsRoot() || !testsupport::HaveTool("mattrib") || !testsupport::HaveTool("ntfs-3g") ||
      !testsupport::HaveTool("fusefat"))
    GTEST_SKIP() << "needs root, mtools, ntfs-3g and fusefat";
  NtfsImage volume;
  ASSERT_TRUE(volume.made);
  const testsupport::TempDir& dir = volume.dir;
  const std::string &mnt = volume.mnt, &ntfs = volume.image;
  {
    testsupport::MountGuard mount("ntfs-3g " + ShellQuote(ntfs) + " " + ShellQuote(mnt), mnt);
    ASSERT_TRUE(mount.ok()) << mount.output();
    MarkLoaderFiles(mnt);
  }
  // ntfs-3g's own reader of the volume.
  auto a = testsupport::Run("ntfsinfo -F /VGLDR.mbr " + ShellQuote(ntfs));
  EXPECT_NE(a.output.find("File attributes:\t HIDDEN SYSTEM (0x00000006)"), std::string::npos) << a.output;
  a = testsupport::Run("ntfsinfo -F /VGLDR " + ShellQuote(ntfs));
  EXPECT_NE(a.output.find("File attributes:\t HIDDEN SYSTEM (0x00000006)"), std::string::npos) << a.output;
  {
    testsupport::MountGuard mount("ntfs-3g " + ShellQuote(ntfs) + " " + ShellQuote(mnt), mnt);
    ASSERT_TRUE(mount.ok()) << mount.output();
    // The removal takes the two loader files from the partition's root and nothing else.
    platform::VolumeNamespace::SetMountPoint(u'U', mnt);
    Disk disk(63);
    Partition part(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", 1, &disk);
    part.drivePath = u"U:";
    RemoveLoaderFilesFromPartition(&part);
    RemoveLoaderFilesFromPartition(nullptr);
    platform::VolumeNamespace::Reset();
    EXPECT_FALSE(std::filesystem::exists(mnt + "/VGLDR.mbr"));
    EXPECT_FALSE(std::filesystem::exists(mnt + "/VGLDR"));
    EXPECT_TRUE(std::filesystem::exists(mnt + "/KEEP"));
    // Files of those names that are not the program's loader are the user's: they stay.
    testsupport::WriteFileBytes(mnt + "/vgldr.mbr", "user mbr");
    testsupport::WriteFileBytes(mnt + "/VGLDR", PayloadLoader("VGLDR").substr(0, 100) + "the user's own");
    platform::VolumeNamespace::SetMountPoint(u'U', mnt);
    RemoveLoaderFilesFromPartition(&part);
    platform::VolumeNamespace::Reset();
    EXPECT_EQ(testsupport::ReadFileBytes(mnt + "/vgldr.mbr"), "user mbr");
    EXPECT_TRUE(std::filesystem::exists(mnt + "/VGLDR"));
  }

  // FAT through the program's own mount: the kernel's driver where there is one, else the
  // user-space driver, which keeps no attributes itself.
  const std::string fat = dir / "fat.img";
  ASSERT_TRUE(testsupport::MakeSparseFile(fat, 40u << 20));
  ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 " + ShellQuote(fat)).exitCode, 0);
  {
    testsupport::LoopDevice loop(fat);
    ASSERT_TRUE(loop.ok());
    ASSERT_TRUE(platform::MountDevice(loop.device(), mnt));
    MarkLoaderFiles(mnt);
    ASSERT_TRUE(platform::UnmountDevice(loop.device()));
  }
  auto r = testsupport::Run("MTOOLS_SKIP_CHECK=1 mattrib -i " + ShellQuote(fat) + " ::/VGLDR.mbr ::/VGLDR ::/KEEP");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("  SH      ::/VGLDR.mbr"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  SH      ::/VGLDR\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("          ::/KEEP"), std::string::npos) << r.output;
}

// The user-space FAT driver can take a write and keep less: a loader with its menu appended reads
// back as the 1,024 bytes the volume holds, which the read-back sees; written whole into a file
// made anew, over an older one, the loader is on the volume as its own tools read it.
TEST(ReadBack, SeesWhatTheFatVolumeHolds) {
  using testsupport::Run;
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root";
  for (const char* tool : {"fusefat", "mkfs.fat", "mcopy"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  testsupport::TempDir dir;
  const std::string image = dir / "fat.img";
  ASSERT_EQ(Run("truncate -s 64M " + ShellQuote(image) + " && mkfs.fat -F 32 " + ShellQuote(image)).exitCode, 0);
  testsupport::VolumeSandbox volume(u'T');
  auto mount =
      std::make_unique<testsupport::MountGuard>("fusefat -o rw+ " + ShellQuote(image) + " " + ShellQuote(volume.root()),
                                                volume.root(), testsupport::MountBounds{30, 30, 30});
  ASSERT_TRUE(mount->ok()) << mount->output();
  for (pid_t driver : testsupport::FuseDriversAt(volume.root(), false))
    ASSERT_TRUE(testsupport::KillLaterWhateverHappens(driver, 60));
  std::string loader(262144, '\0');
  for (size_t i = 0; i < loader.size(); ++i) loader[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string menu = "find --set-root --ignore-floppies /KEXOPE/QaPE.iso\nchainloader (hd32)\nboot\n";

  testsupport::WriteFileBytes(volume.Host("APPENDED"), loader);
  {
    auto file = platform::File::Open(volume.Path(u"APPENDED").c_str(), platform::kAccessRead | platform::kAccessWrite,
                                     0, platform::CreateDisposition::OpenExisting);
    ASSERT_TRUE(file);
    size_t done = 0;
    ASSERT_TRUE(file->Seek(0, platform::SeekOrigin::End) && file->Write(menu.data(), menu.size(), &done));
  }
  EXPECT_FALSE(HoldsExactly(volume.Path(u"APPENDED").c_str(), loader + menu));

  testsupport::WriteFileBytes(volume.Host("VGLDR"), std::string(300000, 'o'));
  EXPECT_TRUE(WriteNewFileWhole(volume.Path(u"VGLDR").c_str(), loader + menu));
  EXPECT_TRUE(HoldsExactly(volume.Path(u"VGLDR").c_str(), loader + menu));
  mount.reset();
  const std::string copy = dir / "VGLDR";
  ASSERT_EQ(Run("mcopy -n -i " + ShellQuote(image) + " ::/VGLDR " + ShellQuote(copy)).exitCode, 0);
  EXPECT_TRUE(testsupport::ReadFileBytes(copy) == loader + menu);
}

}  // namespace
