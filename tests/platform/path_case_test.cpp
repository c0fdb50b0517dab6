// Names found and folders made in any letter case on a volume that keeps case (as ntfs-3g does).
#include "platform/path_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/volume_sandbox.h"

namespace {

TEST(PathCase, FoldersAreMadeOnceWhateverTheLetterCase) {
  testsupport::VolumeSandbox volume(u'K');
  std::filesystem::create_directories(volume.Host("Boot/Fonts"));
  testsupport::WriteFileBytes(volume.Host("tools"), "a file");
  struct Case {
    const char16_t* path;
    bool ok;
    const char16_t* spelled;  // as the volume spells it afterwards
  } cases[] = {
      {u"K:\\BOOT", true, u"K:\\Boot"},
      {u"K:\\boot\\FONTS\\", true, u"K:\\Boot\\Fonts"},
      {u"K:\\BOOT\\zh-CN\\x", true, u"K:\\Boot\\zh-CN\\x"},
      {u"K:\\boot\\ZH-cn", true, u"K:\\Boot\\zh-CN"},
      {u"K:\\KEXOPE\\Sub", true, u"K:\\KEXOPE\\Sub"},
      {u"K:\\TOOLS\\x", false, nullptr},  // a file holds the name
  };
  for (const Case& c : cases) {
    std::u16string spelled;
    EXPECT_EQ(platform::CreateFoldersAsOnVolume(c.path, &spelled), c.ok);
    if (c.ok) {
      EXPECT_EQ(spelled, c.spelled);
    }
  }
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(volume.root())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"Boot", "KEXOPE", "tools"}));
  std::vector<std::string> below;
  for (const auto& e : std::filesystem::directory_iterator(volume.Host("Boot"))) below.push_back(e.path().filename());
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<std::string>{"Fonts", "zh-CN"}));
  // A new file below them goes into the folders that are there.
  EXPECT_EQ(platform::SpellAsOnVolume(u"K:\\BOOT\\ZH-CN\\bootmgr.efi.mui"), u"K:\\Boot\\zh-CN\\bootmgr.efi.mui");
}

}  // namespace
