#include "app/global_disk_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/global_config.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"

namespace {

std::u16string Str(const WideString& s) { return s.GetText(); }

// A data folder "T:\KEXOData" on a test volume, holding the files a test names.
class CacheVolume {
 public:
  explicit CacheVolume(std::initializer_list<const char*> files = {}) {
    EXPECT_TRUE(platform::VolumeNamespace::SetMountPoint(u'T', tmp.path()));
    std::filesystem::create_directories(tmp / "KEXOData");
    for (const char* f : files) Write(f, "downloaded bytes");
  }
  ~CacheVolume() { platform::VolumeNamespace::SetMountPoint(u'T', ""); }
  void Write(const std::string& name, const std::string& bytes) { testsupport::WriteFileBytes(Host(name), bytes); }
  std::string Host(const std::string& name) { return tmp / ("KEXOData/" + name); }
  testsupport::TempDir tmp;
};

TEST(GlobalDiskCache, KeysKeepTheirFirstPathAndMarks) {
  CacheVolume volume({"one.iso", "two.iso", "b.wim"});
  GlobalDiskCache cache;
  int a = 0, b = 0;
  WideString path;
  EXPECT_FALSE(cache.Lookup(&a, &path));
  EXPECT_FALSE(cache.Lookup(nullptr, &path));
  cache.Add(&a, u"T:\\KEXOData\\one.iso");
  cache.Add(&a, u"T:\\KEXOData\\two.iso");
  ASSERT_TRUE(cache.Lookup(&a, &path));
  EXPECT_EQ(Str(path), u"T:\\KEXOData\\one.iso");
  cache.Add(nullptr, u"T:\\x");  // no key, nothing cached
  EXPECT_FALSE(cache.Lookup(nullptr, &path));

  cache.Add(&b, u"T:\\KEXOData\\b.wim");
  cache.Keep(&b);
  cache.Keep(&path);  // unknown key: nothing
  std::vector<std::u16string> deleted;
  cache.DeleteTemporaryFiles(u"T:\\KEXOData", [&](const char16_t* p) {
    deleted.push_back(p);
    return true;
  });
  EXPECT_EQ(deleted, (std::vector<std::u16string>{u"T:\\KEXOData\\one.iso"}));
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

  CacheVolume volume({"ZRPE.iso"});
  cache.SetPath(kResourcePEBoot, u"C:\\PE\\ZRPE.iso");  // not cached yet: not added
  WideString path;
  EXPECT_FALSE(cache.Lookup(key, &path));
  cache.Add(key, u"T:\\KEXOData\\ZRPE.iso");
  // The installer moves the ISO into its PE folder; the cache finds it there.
  std::filesystem::create_directories(volume.Host("PE"));
  std::filesystem::rename(volume.Host("ZRPE.iso"), volume.Host("PE/ZRPE.iso"));
  cache.SetPath(kResourcePEBoot, u"T:\\KEXOData\\PE\\ZRPE.iso");
  ASSERT_TRUE(cache.Lookup(key, &path));
  EXPECT_EQ(Str(path), u"T:\\KEXOData\\PE\\ZRPE.iso");
  int deleted = 0;
  cache.DeleteTemporaryFiles(u"T:\\KEXOData", [&](const char16_t*) { return ++deleted, true; });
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
  cache.DeleteTemporaryFiles(u"T:\\KEXOData");
  EXPECT_FALSE(std::filesystem::exists(tmp / "KEXOData/gone.iso"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "KEXOData/kept.wim"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "outside.iso"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "KEXOData/sub"));
  platform::VolumeNamespace::SetMountPoint(u'T', "");
}

// A cached file that is gone, cut or otherwise not what was downloaded is forgotten, so the
// wizard downloads it again rather than handing the job a file it cannot use.
TEST(GlobalDiskCache, AFileThatIsGoneOrCutIsForgotten) {
  const std::string bytes(4096, 'i');
  struct Case {
    const char* name;
    std::function<void(CacheVolume&, const std::string&)> change;
    bool found;
  } cases[] = {
      {"untouched", [](CacheVolume&, const std::string&) {}, true},
      {"rewritten with the same length",
       [&](CacheVolume& v, const std::string& f) { v.Write(f, std::string(4096, 'j')); }, true},
      {"deleted by hand", [](CacheVolume& v, const std::string& f) { std::filesystem::remove(v.Host(f)); }, false},
      {"cut to 1,000 bytes",
       [](CacheVolume& v, const std::string& f) { std::filesystem::resize_file(v.Host(f), 1000); }, false},
      {"emptied", [](CacheVolume& v, const std::string& f) { v.Write(f, ""); }, false},
      {"grown", [&](CacheVolume& v, const std::string& f) { v.Write(f, bytes + "more"); }, false},
      {"a folder in its place",
       [](CacheVolume& v, const std::string& f) {
         std::filesystem::remove(v.Host(f));
         std::filesystem::create_directory(v.Host(f));
       },
       false},
      {"a link in its place to a file of that length",
       [&](CacheVolume& v, const std::string& f) {
         v.Write("elsewhere.bin", bytes);
         std::filesystem::remove(v.Host(f));
         std::filesystem::create_symlink(v.Host("elsewhere.bin"), v.Host(f));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheVolume volume;
    volume.Write("系统 镜像.ISO", bytes);
    GlobalDiskCache cache;
    int key = 0;
    cache.Add(&key, u"T:\\KEXOData\\系统 镜像.ISO");
    c.change(volume, "系统 镜像.ISO");
    WideString path;
    EXPECT_EQ(cache.Lookup(&key, &path), c.found);
    // Forgotten for good: a file that comes back is the next download's to record.
    if (!c.found) {
      std::filesystem::remove_all(volume.Host("系统 镜像.ISO"));
      volume.Write("系统 镜像.ISO", bytes);
      EXPECT_FALSE(cache.Lookup(&key, &path));
    }
  }
}

// The configuration's first definition of a resource stays for the whole process, so every test here
// that loads the one with a digest loads this one, and no test loads that resource otherwise (the one
// without a digest is PEBoot, which SetPathMovesAConfiguredResourceAndKeepsIt loads).
const char kDigestImage[] = "PE image bytes";
// Loads PELite with the digest of kDigestImage, as the configuration may write it, in capitals
// (sha256sum of those bytes); the driver package carries none.
void LoadDigestConfig() {
  const std::string upper = "00006B12D5400141233682BDC739CB8596F2F23A5A2CD5BC4E661B60E011A9A4";
  std::string xml = "<d><PELite sha256=\"" + upper +
                    "\"><URL>http://x.example.net/pe.iso</URL><Hint>ZRPE.iso</Hint></PELite>"
                    "<DriverGenius><URL>http://x.example.net/d.exe</URL><Hint>Drivers.exe</Hint></DriverGenius></d>";
  ASSERT_TRUE(GlobalConfig::Instance().LoadDefaultXml(xml.data(), xml.size()));
  GlobalConfig& config = GlobalConfig::Instance();
  ASSERT_EQ(config.GetSha256(config.GetResource(kResourcePELite)),
            "00006b12d5400141233682bdc739cb8596f2f23a5a2cd5bc4e661b60e011a9a4");
  ASSERT_EQ(config.GetSha256(config.GetResource(kResourceDriverGenius)), "");
}

TEST(GlobalDiskCache, ACachedFileThatNoLongerHasItsConfiguredSha256IsRemovedNotUsed) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'T', tmp.path()));
  std::filesystem::create_directories(tmp / "KEXOData");
  const std::string image = kDigestImage;
  ASSERT_NO_FATAL_FAILURE(LoadDigestConfig());
  GlobalDiskCache cache;
  const void* pe = cache.GetKey(kResourcePELite);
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

  // Without a configured digest a file of its length is used as it is.
  testsupport::WriteFileBytes(tmp / "KEXOData/Drivers.exe", "changed!");
  EXPECT_TRUE(cache.Lookup(driver, &path));
  platform::VolumeNamespace::SetMountPoint(u'T', "");
}

// The data folder's owner may put a link in its place, or in place of a folder on its way, at any time
// (here after the download was recorded): neither the removal at exit nor the removal of a file that
// lost its digest goes through it, and root's file of the download's name where it leads stays.
TEST(GlobalDiskCache, NothingIsRemovedThroughALinkTheDataFolderOwnerPutOnItsWay) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs another account's link";
  ASSERT_NO_FATAL_FAILURE(LoadDigestConfig());
  const void* pe = GlobalConfig::Instance().GetResource(kResourcePELite);
  std::string victimBytes = kDigestImage;  // the download's length, other bytes
  victimBytes.back() ^= 1;
  struct Case {
    const char* name;
    const char* dataFolder;  // below the account's home
    const char* swapped;     // what becomes a link
    const char* target;      // where it leads, below the root-only folder's parent
  } cases[] = {
      {"the data folder", "KEXOData", "KEXOData", "root/KEXOData"},
      {"a folder on its way", "on/KEXOData", "on", "root"},
  };
  for (const Case& c : cases) {
    for (const bool atExit : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (atExit ? ", at exit" : ", on a digest mismatch"));
      testsupport::TempDir top;
      ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
      const std::string root = top / "root", home = top / "home";
      ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
      ASSERT_EQ(mkdir((root + "/KEXOData").c_str(), 0700), 0);
      const std::string victim = root + "/KEXOData/ZRPE.iso";
      testsupport::WriteFileBytes(victim, victimBytes);
      ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
      ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
      const std::string data = home + "/" + c.dataFolder;
      std::filesystem::create_directories(data);
      for (const std::string& folder : {home, data, home + "/on"})
        if (std::filesystem::exists(folder)) {
          ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        }
      testsupport::WriteFileBytes(data + "/ZRPE.iso", kDigestImage);
      std::u16string dataFolder, download;
      ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(data, &dataFolder));
      download = dataFolder + u"\\ZRPE.iso";

      GlobalDiskCache cache;
      cache.Add(pe, download.c_str());
      // The account moves its folder aside and puts the link in its place.
      const std::string swapped = home + "/" + c.swapped;
      std::filesystem::rename(swapped, swapped + ".aside");
      ASSERT_EQ(symlink((top / c.target).c_str(), swapped.c_str()), 0);
      ASSERT_EQ(lchown(swapped.c_str(), 65534, 65534), 0);
      WideString path;
      if (atExit)
        cache.DeleteTemporaryFiles(dataFolder.c_str());
      else
        EXPECT_FALSE(cache.Lookup(pe, &path));
      EXPECT_EQ(testsupport::ReadFileBytes(victim), victimBytes);
    }
  }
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
