#include "app/global_disk_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/global_config.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"

namespace {

std::u16string Str(const WideString& s) { return s.GetText(); }

TEST(GlobalDiskCache, KeysKeepTheirFirstPathAndMarks) {
  GlobalDiskCache cache;
  int a = 0, b = 0;
  WideString path;
  EXPECT_FALSE(cache.Lookup(&a, &path));
  EXPECT_FALSE(cache.Lookup(nullptr, &path));
  cache.Add(&a, u"D:\\KEXOData\\one.iso");
  cache.Add(&a, u"D:\\KEXOData\\two.iso");
  ASSERT_TRUE(cache.Lookup(&a, &path));
  EXPECT_EQ(Str(path), u"D:\\KEXOData\\one.iso");
  cache.Add(nullptr, u"D:\\x");  // no key, nothing cached
  EXPECT_FALSE(cache.Lookup(nullptr, &path));

  cache.Add(&b, u"D:\\KEXOData\\b.wim");
  cache.Keep(&b);
  cache.Keep(&path);  // unknown key: nothing
  std::vector<std::u16string> deleted;
  cache.DeleteTemporaryFiles(u"D:\\KEXOData", [&](const char16_t* p) {
    deleted.push_back(p);
    return true;
  });
  EXPECT_EQ(deleted, (std::vector<std::u16string>{u"D:\\KEXOData\\one.iso"}));
}

TEST(GlobalDiskCache, OnlyFilesInsideTheDataFolderAreDeleted) {
  GlobalDiskCache cache;
  int keys[6];
  const char16_t* paths[] = {u"D:\\KEXOData\\in.iso",         u"d:\\kexodata\\sub\\in2.iso",
                             u"C:\\Windows\\System32\\x.dll", u"D:\\KEXOData\\..\\escape.iso",
                             u"D:\\KEXODataX\\near.iso",      u"D:\\KEXOData"};
  for (int i = 0; i < 6; ++i) cache.Add(&keys[i], paths[i]);
  std::vector<std::u16string> deleted;
  auto record = [&](const char16_t* p) {
    deleted.push_back(p);
    return true;
  };
  cache.DeleteTemporaryFiles(u"D:\\KEXOData\\", record);
  EXPECT_EQ(deleted, (std::vector<std::u16string>{u"D:\\KEXOData\\in.iso", u"d:\\kexodata\\sub\\in2.iso"}));
  deleted.clear();
  cache.DeleteTemporaryFiles(u"", record);  // no data folder: nothing is deleted
  EXPECT_TRUE(deleted.empty());
}

TEST(GlobalDiskCache, SetPathMovesAConfiguredResourceAndKeepsIt) {
  GlobalConfig& config = GlobalConfig::Instance();
  std::string xml = "<d><PEBoot><URL>http://x.example.net/pe.iso</URL><Hint>ZRPE.iso</Hint></PEBoot></d>";
  ASSERT_TRUE(config.LoadDefaultXml(xml.data(), xml.size()));
  GlobalDiskCache cache;
  const void* key = cache.GetKey(kResourcePEBoot);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key, config.GetResource(kResourcePEBoot));
  EXPECT_EQ(cache.GetKey(7), nullptr);

  cache.SetPath(kResourcePEBoot, u"C:\\PE\\ZRPE.iso");  // not cached yet: not added
  WideString path;
  EXPECT_FALSE(cache.Lookup(key, &path));
  cache.Add(key, u"D:\\KEXOData\\ZRPE.iso");
  cache.SetPath(kResourcePEBoot, u"D:\\KEXOData\\PE\\ZRPE.iso");
  ASSERT_TRUE(cache.Lookup(key, &path));
  EXPECT_EQ(Str(path), u"D:\\KEXOData\\PE\\ZRPE.iso");
  int deleted = 0;
  cache.DeleteTemporaryFiles(u"D:\\KEXOData", [&](const char16_t*) { return ++deleted, true; });
  EXPECT_EQ(deleted, 0);  // the installer's copy stays
}

TEST(GlobalDiskCache, ExitDeletesMarkedFilesThatStillExist) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'T', tmp.path()));
  std::filesystem::create_directories(tmp / "KEXOData/sub");
  for (const char* f : {"KEXOData/gone.iso", "KEXOData/kept.wim", "outside.iso"})
    testsupport::WriteFileBytes(tmp / f, "x");
  GlobalDiskCache cache;
  int keys[5];
  cache.Add(&keys[0], u"T:\\KEXOData\\gone.iso");
  cache.Add(&keys[1], u"T:\\KEXOData\\kept.wim");
  cache.Add(&keys[2], u"T:\\KEXOData\\deleted-by-hand.iso");  // no longer there: skipped
  cache.Add(&keys[3], u"T:\\outside.iso");
  cache.Add(&keys[4], u"T:\\KEXOData\\sub");  // a folder is never removed
  cache.Keep(&keys[1]);
  WideString path;
  EXPECT_TRUE(cache.Lookup(&keys[2], &path));  // the cache does not look at the disk
  cache.DeleteTemporaryFiles(u"T:\\KEXOData");
  EXPECT_FALSE(std::filesystem::exists(tmp / "KEXOData/gone.iso"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "KEXOData/kept.wim"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "outside.iso"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "KEXOData/sub"));
  platform::VolumeNamespace::SetMountPoint(u'T', "");
}

TEST(GlobalDiskCache, ACachedFileThatNoLongerHasItsConfiguredSha256IsRemovedNotUsed) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'T', tmp.path()));
  std::filesystem::create_directories(tmp / "KEXOData");
  const std::string image = "PE image bytes";
  // The digest as the configuration may write it, in capitals (sha256sum of the bytes above); the
  // driver package carries none.
  const std::string upper = "00006B12D5400141233682BDC739CB8596F2F23A5A2CD5BC4E661B60E011A9A4";
  std::string xml = "<d><PEBoot sha256=\"" + upper +
                    "\"><URL>http://x.example.net/pe.iso</URL><Hint>ZRPE.iso</Hint></PEBoot>"
                    "<DriverGenius><URL>http://x.example.net/d.exe</URL><Hint>Drivers.exe</Hint></DriverGenius></d>";
  ASSERT_TRUE(GlobalConfig::Instance().LoadDefaultXml(xml.data(), xml.size()));
  GlobalDiskCache cache;
  const void* pe = cache.GetKey(kResourcePEBoot);
  const void* driver = cache.GetKey(kResourceDriverGenius);
  ASSERT_NE(pe, nullptr);
  ASSERT_NE(driver, nullptr);
  testsupport::WriteFileBytes(tmp / "KEXOData/ZRPE.iso", image);
  testsupport::WriteFileBytes(tmp / "KEXOData/Drivers.exe", "anything");
  cache.Add(pe, u"T:\\KEXOData\\ZRPE.iso");
  cache.Add(driver, u"T:\\KEXOData\\Drivers.exe");
  WideString path;
  EXPECT_TRUE(cache.Lookup(pe, &path));
  EXPECT_EQ(Str(path), u"T:\\KEXOData\\ZRPE.iso");

  // Another local user swaps the bytes, keeping the size.
  std::string tampered = image;
  tampered[0] ^= 1;
  testsupport::WriteFileBytes(tmp / "KEXOData/ZRPE.iso", tampered);
  EXPECT_FALSE(cache.Lookup(pe, &path));
  EXPECT_FALSE(std::filesystem::exists(tmp / "KEXOData/ZRPE.iso"));
  EXPECT_FALSE(cache.Lookup(pe, &path)) << "forgotten, so downloaded afresh";

  // Without a configured digest the file is used as it is.
  testsupport::WriteFileBytes(tmp / "KEXOData/Drivers.exe", "changed");
  EXPECT_TRUE(cache.Lookup(driver, &path));
  platform::VolumeNamespace::SetMountPoint(u'T', "");
}

TEST(PathInsideFolder, ComponentBoundariesAndClimbing) {
  struct Case {
    const char16_t* path;
    const char16_t* folder;
    bool inside;
  } cases[] = {
      {u"D:\\A\\f", u"D:\\A", true},      {u"d:\\a\\f", u"D:\\A\\", true},   {u"D:/A/f", u"D:\\A", true},
      {u"D:\\A", u"D:\\A", false},        {u"D:\\A\\", u"D:\\A", false},     {u"D:\\AB\\f", u"D:\\A", false},
      {u"D:\\A\\..\\f", u"D:\\A", false}, {u"D:\\A\\.\\f", u"D:\\A", false}, {u"D:\\A\\\\f", u"D:\\A", false},
      {u"D:\\A\\b\\..", u"D:\\A", false}, {u"D:\\A\\f", u"", false},         {u"D:\\A\\f", u"\\", false},
  };
  int row = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(IsPathInsideFolder(c.path, c.folder), c.inside) << "row " << row;
    ++row;
  }
  EXPECT_FALSE(IsPathInsideFolder(nullptr, u"D:\\A"));
}

}  // namespace
