/*
 * Checks how GlobalConfig reads config.xml and default.xml documents handed over as bytes: version
 * numbers, links, resources, edition lists, SHA-256 attributes and the name/value environment, and
 * then the free helpers ChooseDataFolderDrive and IsSafeFileName. Every test builds its own
 * GlobalConfig, and several load a second document into it to show which values keep their first
 * definition and which are replaced or appended. Edition lists are read back only through the
 * ForEach callbacks, which pass each item together with an opaque context pointer.
 */
#include "app/global_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "app/safe_file_name.h"
#include "support/test_support.h"

namespace {

// Null becomes "<null>" so that a failed expectation tells a missing string apart from an empty
// one.
std::u16string Str(const char16_t* s) { return s ? std::u16string(s) : u"<null>"; }

// The loaders take a byte pointer and a length, and return false on a document that does not
// parse, such as one whose root is never closed.
bool LoadDefault(GlobalConfig& c, const std::string& xml) { return c.LoadDefaultXml(xml.data(), xml.size()); }
bool LoadConfig(GlobalConfig& c, const std::string& xml) { return c.LoadConfigXml(xml.data(), xml.size()); }

// The non-capturing lambda converts to the callback's function type; the vector travels through
// the void* context.
std::vector<EditionItem*> Pure(GlobalConfig& c) {
  std::vector<EditionItem*> items;
  c.ForEachPureEdition(
      [](EditionItem* item, void* out) { static_cast<std::vector<EditionItem*>*>(out)->push_back(item); }, &items);
  return items;
}

// Builds a complete item with Icon 1 and two URL values made from the hint; extra is added inside
// the Item element.
std::string Edition(const std::string& name, const std::string& hint, const std::string& extra = "") {
  return "<Item><Icon>1</Icon><Name>" + name + "</Name><Description>d</Description><Hint>" + hint +
         "</Hint><URL><Value>http://a.example.net/" + hint + "</Value><Value>http://b.example.net/" + hint +
         "</Value></URL>" + extra + "</Item>";
}

// Element names are matched without regard to case and the root's name is not checked; the version
// text loses its surrounding spaces.
TEST(GlobalConfig, ConfigXmlSetsLanguageVersionAndLinks) {
  GlobalConfig c;
  EXPECT_EQ(Str(c.GetDefaultLanguage()), u"zh-CN");
  EXPECT_EQ(c.GetLocalVersion(), nullptr);
  ASSERT_TRUE(LoadConfig(c,
                         "<?xml version=\"1.0\"?><anything><defaultlanguage>en-US</defaultlanguage>"
                         "<VERSION> 1.2 </VERSION><Update url=\"http://u.example.com/x.zip\"/>"
                         "<Link><Software>s</Software><website>w</website><IMGroup>i</IMGroup>"
                         "<Video>v</Video><AboutMe>a</AboutMe><Other>o</Other></Link></anything>"));
  EXPECT_EQ(Str(c.GetDefaultLanguage()), u"en-US");
  EXPECT_EQ(Str(c.GetVersion()), u"1.2");
  ASSERT_NE(c.GetLocalVersion(), nullptr);
  const uint32_t expected[4] = {1, 2, 0, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.GetLocalVersion()->parts[i], expected[i]);
  // Ids 1 to 5 are Software, website, IMGroup, Video and AboutMe; Other has no id, and index 0 is
  // unused.
  const char16_t* links[] = {nullptr, u"s", u"w", u"i", u"v", u"a"};
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(Str(c.GetLink(id)), Str(links[id])) << id;
  EXPECT_EQ(c.GetLink(6), nullptr);
  // The local version is made from the first version read only; an empty element clears.
  ASSERT_TRUE(LoadConfig(c, "<c><Version>2.0.0.7</Version><DefaultLanguage/></c>"));
  EXPECT_EQ(Str(c.GetVersion()), u"2.0.0.7");
  // Still 1 from "1.2": the second Version changed the text but not the parsed number.
  EXPECT_EQ(c.GetLocalVersion()->parts[0], 1u);
  EXPECT_EQ(Str(c.GetDefaultLanguage()), u"");
  EXPECT_FALSE(LoadConfig(c, "<c><Version>3</Version>"));
}

// Up to four dot-separated parts are read. Missing or empty parts are 0, a fifth part is dropped,
// a part too large for 32 bits saturates at UINT32_MAX, and "2a" yields its leading 2.
TEST(GlobalConfig, VersionNumbers) {
  struct Case {
    const char16_t* text;
    uint32_t parts[4];
  } cases[] = {{u"1.2", {1, 2, 0, 0}},       {u"1.0.1.1", {1, 0, 1, 1}}, {u"", {0, 0, 0, 0}},
               {u"5.6.7.8.9", {5, 6, 7, 8}}, {u"10..3", {10, 0, 3, 0}},  {u"99999999999.1", {UINT32_MAX, 1, 0, 0}},
               {u"2a.3", {2, 3, 0, 0}}};
  for (const auto& c : cases) {
    VersionNumber v(c.text);
    // The message carries the text's length rather than the char16_t text itself.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v.parts[i], c.parts[i]) << Str(c.text).size() << " part " << i;
  }
}

TEST(GlobalConfig, ResourcesKeepTheirFirstDefinitionAndNeedASafeHint) {
  GlobalConfig c;
  // Both URL and Url entries count; the lower-case peboot comes second and does not replace the
  // first definition.
  ASSERT_TRUE(LoadDefault(
      c,
      "<Default>"
      "<PEBoot><URL>http://x.example.net/1</URL><Url>http://x.example.net/2</Url><Hint>ZRPE.iso</Hint></PEBoot>"
      "<peboot><URL>http://x.example.net/other</URL><Hint>Other.iso</Hint></peboot>"
      "<PELite><URL>http://x.example.net/lite</URL></PELite>"
      "<DriverGenius><URL>http://x.example.net/d</URL><Hint>..\\..\\evil.exe</Hint></DriverGenius>"
      "</Default>"));
  WideString hint;
  const UrlList* boot = c.GetResource(kResourcePEBoot, &hint);
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(Str(hint), u"ZRPE.iso");
  ASSERT_EQ(boot->size(), 2u);
  EXPECT_EQ(Str((*boot)[1]), u"http://x.example.net/2");
  EXPECT_EQ(c.GetResource(kResourcePELite), nullptr);        // no Hint: nothing stored
  EXPECT_EQ(c.GetResource(kResourceDriverGenius), nullptr);  // a hint that is no plain file name
  EXPECT_EQ(c.GetResource(9), nullptr);
  // A later document cannot replace a loaded resource, but can add a missing one; the key stays.
  ASSERT_TRUE(LoadDefault(c,
                          "<d><PEBoot><URL>u</URL><Hint>New.iso</Hint></PEBoot>"
                          "<PELite><URL>u</URL><Hint>ZRPELite.iso</Hint></PELite></d>"));
  // The same pointer comes back: the loaded object is kept, not rebuilt.
  EXPECT_EQ(c.GetResource(kResourcePEBoot, &hint), boot);
  EXPECT_EQ(Str(hint), u"ZRPE.iso");
  EXPECT_NE(c.GetResource(kResourcePELite), nullptr);
}

TEST(GlobalConfig, EditionListsGrowAndDropIncompleteItems) {
  GlobalConfig c;
  // Of the six pure items only Win10 and the last one survive. NoUrl has neither URL nor Icon, and
  // the empty name, ../x.wim and the device name CON.wim each drop their items.
  ASSERT_TRUE(
      LoadDefault(c, "<Default><PureEdition>" + Edition("Win10", "Win10.wim") +
                         "<Item><Name>NoUrl</Name><Description>d</Description><Hint>h.wim</Hint></Item>" +
                         Edition("", "NoName.wim") + Edition("Evil", "../x.wim") + Edition("Con", "CON.wim") +
                         "<Item><Icon>0</Icon><Name>n</Name><Description>d</Description><Hint>e.gho</Hint><URL/></Item>"
                         "</PureEdition><OriginalEdition>" +
                         Edition("Orig", "Orig.wim") + "</OriginalEdition></Default>"));
  auto items = Pure(c);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Str(items[0]->Name), u"Win10");
  EXPECT_EQ(items[0]->Icon, 1);
  ASSERT_EQ(items[0]->URL.size(), 2u);
  EXPECT_EQ(Str(items[0]->URL[0]), u"http://a.example.net/Win10.wim");
  EXPECT_TRUE(items[1]->URL.empty());  // an empty URL list still counts as a list
  int original = 0;
  c.ForEachOriginalEdition([](EditionItem*, void* n) { ++*static_cast<int*>(n); }, &original);
  EXPECT_EQ(original, 1);
  // A second document appends; the items already there keep their identity.
  EditionItem* first = items[0];
  ASSERT_TRUE(LoadDefault(c, "<d><pureedition>" + Edition("Win7", "Win7.gho") + "</pureedition></d>"));
  items = Pure(c);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], first);
  EXPECT_EQ(Str(items[2]->Name), u"Win7");
  c.ForEachPureEdition(nullptr, nullptr);  // no callback: nothing happens
  EXPECT_FALSE(LoadDefault(c, "<d><PureEdition>"));
}

TEST(GlobalConfig, DownloadsCarryTheirSha256AndABadOneDropsTheItem) {
  GlobalConfig c;
  const std::string hex = "00006b12d5400141233682bdc739cb8596f2f23a5a2cd5bc4e661b60e011a9a4";
  std::string upper = hex;
  // A capitalised copy, to show that the stored digest comes back in lower case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto item = [](const std::string& name, const std::string& attribute) {
    return "<Item " + attribute + "><Name>" + name + "</Name><Description>d</Description><Hint>" + name +
           ".wim</Hint><URL><Value>http://a.example.net/x</Value></URL></Item>";
  };
  // The case of the attribute name does not matter, spaces around the digits are trimmed and
  // capitals fold to lower case. An empty value, 66 digits, or a space or line break inside the
  // digits drops the item, while an item with no attribute at all is kept with an empty digest.
  ASSERT_TRUE(LoadDefault(c, "<d><PEBoot SHA256=\" " + upper +
                                 " \"><URL>u</URL><Hint>ZRPE.iso</Hint></PEBoot>"
                                 "<PELite sha256=\"" +
                                 hex.substr(1) +
                                 "\"><URL>u</URL><Hint>L.iso</Hint></PELite>"
                                 "<DriverGenius><URL>u</URL><Hint>Drivers.exe</Hint></DriverGenius><PureEdition>" +
                                 item("Signed", "sha256=\"" + hex + "\"") + item("Plain", "") +
                                 item("Bad", "sha256=\"" + hex + "00\"") + item("Empty", "sha256=\"\"") +
                                 item("Grouped", "sha256=\"" + hex.substr(0, 32) + " " + hex.substr(32) + "\"") +
                                 item("Lined", "sha256=\"" + hex.substr(0, 60) + "\n" + hex.substr(60) + "\"") +
                                 "</PureEdition></d>"));
  EXPECT_EQ(c.GetSha256(c.GetResource(kResourcePEBoot)), hex);
  EXPECT_EQ(c.GetResource(kResourcePELite), nullptr) << "63 digits name no digest: the resource is dropped";
  ASSERT_NE(c.GetResource(kResourceDriverGenius), nullptr);
  EXPECT_EQ(c.GetSha256(c.GetResource(kResourceDriverGenius)), "");
  auto items = Pure(c);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Str(items[0]->Name), u"Signed");
  EXPECT_EQ(c.GetSha256(items[0]), hex);
  EXPECT_EQ(c.GetSha256(items[1]), "");
  int other = 0;
  // A pointer that is neither a resource nor an edition item, or a null pointer, has no digest.
  EXPECT_EQ(c.GetSha256(&other), "");
  EXPECT_EQ(c.GetSha256(nullptr), "");
}

TEST(GlobalConfig, ShippedDocumentsLoad) {
  GlobalConfig c;
  // Reads the documents the program ships from the source tree, so this test follows their
  // content.
  std::string config = testsupport::ReadFileBytes(ZZ_SOURCE_DIR "/resources/config.xml");
  std::string defaults = testsupport::ReadFileBytes(ZZ_SOURCE_DIR "/resources/default.xml");
  ASSERT_TRUE(LoadConfig(c, config));
  ASSERT_TRUE(LoadDefault(c, defaults));
  EXPECT_EQ(Str(c.GetDefaultLanguage()), u"zh-CN");
  EXPECT_EQ(Str(c.GetVersion()), u"1.0.1.1");
  for (int id = 1; id <= 5; ++id) EXPECT_NE(c.GetLink(id), nullptr) << id;
  // The hints of ids 1 to 3 in order; index 0 is unused.
  const char16_t* hints[] = {nullptr, u"ZRPE.iso", u"ZRPELite.iso", u"Drivers.exe"};
  for (int id = 1; id <= 3; ++id) {
    WideString hint;
    ASSERT_NE(c.GetResource(id, &hint), nullptr);
    EXPECT_EQ(Str(hint), Str(hints[id]));
  }
  EXPECT_EQ(Pure(c).size(), 9u);
  // The row picture follows the edition: 1 (the Windows 10 picture) for Windows 10, 0 (the
  // Windows 7 picture) for the older ones.
  std::vector<EditionItem*> pure = Pure(c);
  for (size_t i = 0; i < pure.size(); ++i) {
    bool win10 = Str(pure[i]->Name).starts_with(u"Windows 10 ");
    EXPECT_EQ(pure[i]->Icon, win10 ? 1 : 0) << "edition " << i;
  }
  int original = 0;
  c.ForEachOriginalEdition([](EditionItem*, void* n) { ++*static_cast<int*>(n); }, &original);
  // The shipped default.xml defines no original editions.
  EXPECT_EQ(original, 0);
}

TEST(GlobalConfig, EnvironmentKeepsTheFirstValue) {
  GlobalConfig c;
  // A null name or value is refused. A second SetValue for a name reports success but keeps the
  // first value until RemoveValue, which returns true only when the name was present.
  EXPECT_FALSE(c.SetValue(nullptr, u"x"));
  EXPECT_FALSE(c.SetValue(u"x", nullptr));
  EXPECT_TRUE(c.SetValue(u"BackupDir", u"D:\\one"));
  EXPECT_TRUE(c.SetValue(u"BackupDir", u"D:\\two"));
  EXPECT_EQ(Str(c.GetValue(u"BackupDir")), u"D:\\one");
  EXPECT_EQ(c.GetValue(u"backupdir"), nullptr);  // names are exact
  EXPECT_EQ(c.GetValue(nullptr), nullptr);
  EXPECT_TRUE(c.RemoveValue(u"BackupDir"));
  EXPECT_FALSE(c.RemoveValue(u"BackupDir"));
  EXPECT_EQ(c.GetValue(u"BackupDir"), nullptr);
  EXPECT_TRUE(c.SetValue(u"BackupDir", u"D:\\two"));
  EXPECT_EQ(Str(c.GetValue(u"BackupDir")), u"D:\\two");
}

TEST(DataFolderWalk, ChoosesLikeThePartsWalkAndAvoidsRiskyDrives) {
  // Decimal gigabytes; the walk's limit is 1 GiB, and 0x3FFFFFFF is one byte below it.
  const uint64_t GB = 1000ull * 1000 * 1000;
  using C = DataFolderCandidate;
  // After the drive letter and the free bytes, the three flags mark a removable drive, a job
  // target and an existing data folder, as the case names show.
  struct Case {
    const char* what;
    std::vector<C> partitions;
    char16_t drive;
    bool existing;
  } cases[] = {
      {"no folder anywhere: most free", {{u'C', 2 * GB}, {u'D', 5 * GB}, {u'E', GB / 2}}, u'D', false},
      {"folder on a smaller drive reached", {{u'C', 5 * GB}, {u'D', 2 * GB, false, false, true}}, u'D', true},
      {"walk stops below 1 GiB", {{u'C', 5 * GB}, {u'D', 0x3FFFFFFF}, {u'E', 100, false, false, true}}, u'C', false},
      {"walk stops at exactly 0x3FFFFFFF", {{u'C', 0x3FFFFFFF}, {u'D', 10, false, false, true}}, u'C', false},
      {"folder on the largest", {{u'C', 9 * GB, false, false, true}, {u'D', 5 * GB, false, false, true}}, u'C', true},
      {"removable passed over", {{u'E', 50 * GB, true}, {u'C', 5 * GB}}, u'C', false},
      {"job target passed over", {{u'C', 50 * GB, false, true, true}, {u'D', 5 * GB}}, u'D', false},
      {"only risky drives left: none", {{u'E', 5 * GB, true}, {u'C', 9 * GB, false, true, true}}, 0, false},
      {"nothing", {}, 0, false},
  };
  // In the third case, C: with 5,000,000,000 bytes is passed and D: at 1,073,741,823 ends the
  // walk. E:'s folder is therefore never reached, and C:, the most free, is chosen with no
  // existing folder. Risky drives are skipped even when they are the largest, and 0 means no
  // drive.
  for (const auto& c : cases) {
    // Seeded opposite to the expected flag so that the call has to set it.
    bool existing = !c.existing;
    EXPECT_EQ(ChooseDataFolderDrive(c.partitions, &existing), c.drive) << c.what;
    EXPECT_EQ(existing, c.existing) << c.what;
  }
}

TEST(SafeFileName, OnlyPlainNamesPass) {
  // Non-ASCII letters and spaces inside a name are allowed.
  for (const char16_t* ok : {u"ZRPE.iso", u"Win10 x64.wim", u"中文.gho", u"a..b", u"CONSOLE.txt", u"COM0", u"LPT10"}) {
    EXPECT_TRUE(IsSafeFileName(ok)) << Str(ok).size();
  }
  // Reserved device names fail in any case and with any extension, even as "PRN .x", yet COM0,
  // LPT10 and CONSOLE pass, as do inner dots. A trailing dot or space, path separators, drive or
  // stream colons, wildcards, quotes, angle brackets, pipes and control characters all fail.
  for (const char16_t* bad : {u"",        u".",   u"..",      u"../x", u"a\\b",     u"a/b",    u"C:x",      u"x:stream",
                              u"a*b",     u"a?b", u"a|b",     u"a\"b", u"a<b",      u"tail.",  u"tail ",    u"CON",
                              u"con.txt", u"Nul", u"AUX.iso", u"COM1", u"lpt9.log", u"PRN .x", u"tab\tname"}) {
    EXPECT_FALSE(IsSafeFileName(bad)) << Str(bad).size();
  }
  EXPECT_FALSE(IsSafeFileName(nullptr));
}

}  // namespace
