// Letters and the data folder on machines shaped like a default Linux install: "/" and an ESP (by
// its GPT or MBR type, wherever it is mounted), /boot, read-only and squashfs mounts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/global_config.h"
#include "disk/disk_model.h"
#include "platform/device_names.h"
#include "platform/program_folders.h"
#include "platform/volume_namespace.h"
#include "support/settings_sandbox.h"
#include "support/sysfs_fixture.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

constexpr const char* kEspGuid = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

std::u16string Str(const WideString& s) { return s.GetText(); }

FixtureDisk InternalDisk(const char* name, const char* label) {
  FixtureDisk d;
  d.name = name;
  d.size = 1ull << 30;
  d.vendor = "ATA";
  d.model = name;
  d.label = label;
  return d;
}

}  // namespace

TEST(DataFolderOnTheMachine, RootAndEspNeverYieldTheEsp) {
  if (!IsRoot() || !HaveTool("mkfs.fat") || !HaveTool("sfdisk")) GTEST_SKIP() << "needs root, mkfs.fat and sfdisk";
  struct Case {
    const char* what;
    const char* table;
    const char* type;
    const char* espMount;
    bool dataDisk;  // a further internal data volume besides the root
  } cases[] = {
      {"GPT ESP at /boot/efi", "gpt", kEspGuid, "/boot/efi", false},
      {"GPT ESP at /efi", "gpt", kEspGuid, "/efi", false},
      {"MBR ESP at /efi", "dos", "ef", "/efi", false},
      {"GPT ESP at /efi beside a data volume", "gpt", kEspGuid, "/efi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    SettingsSandbox settings;
    {
      SysfsFixture fx(dir);
      FixtureDisk root = InternalDisk("sda", "ROOT");
      root.mountedAtRoot = true;
      ASSERT_TRUE(fx.Add(root));
      // The 512 MiB ESP has more room than anything else here.
      FixtureDisk esp = InternalDisk("sdb", "ESP");
      esp.partitionSize = 512ull << 20;
      esp.table = c.table;
      esp.partitionType = c.type;
      esp.mountPoint = c.espMount;
      ASSERT_TRUE(fx.Add(esp));
      FixtureDisk boot = InternalDisk("sdc", "BOOT");
      boot.mountPoint = "/boot";
      ASSERT_TRUE(fx.Add(boot));
      FixtureDisk readOnly = InternalDisk("sdd", "MEDIA");
      readOnly.mountOptions = "ro,relatime";
      ASSERT_TRUE(fx.Add(readOnly));
      FixtureDisk squash = InternalDisk("sde", "SNAP");
      squash.fsType = "squashfs";
      ASSERT_TRUE(fx.Add(squash));
      if (c.dataDisk) {
        ASSERT_TRUE(fx.Add(InternalDisk("sdf", "DATA")));
      }
      fx.Install();

      char16_t dataLetter = 0;
      for (const auto& d : platform::ListDriveLetters()) {
        EXPECT_NE(d.mountPoint, c.espMount);
        EXPECT_NE(d.mountPoint, "/boot");
        EXPECT_EQ(d.devicePath.find("/sdd1"), std::string::npos) << "read-only";
        EXPECT_EQ(d.devicePath.find("/sde1"), std::string::npos) << "squashfs";
        if (d.devicePath.find("/sdf1") != std::string::npos) dataLetter = d.letter;
      }
      EXPECT_EQ(dataLetter != 0, c.dataDisk);

      DiskList::Rebuild();
      GlobalConfig config;
      config.Load();
      std::u16string want;
      if (c.dataDisk) {
        want = std::u16string{dataLetter, u':', u'\\'} + u"KEXOData";
      } else {
        // Only the root is left: a folder of the program's own state, not "C:\KEXOData".
        ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(platform::GetStateFolderHostPath() + "/KEXOData", &want));
        EXPECT_TRUE(std::filesystem::is_directory(platform::GetStateFolderHostPath() + "/KEXOData"));
      }
      EXPECT_EQ(Str(config.GetAppDataDir()), want);
    }
    DiskList::Rebuild();
  }
  // The folder the configuration made in this process's state folder, which is then left empty.
  std::error_code ec;
  std::filesystem::remove(platform::GetStateFolderHostPath() + "/KEXOData", ec);
}
