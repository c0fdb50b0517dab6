// Where layouts and pictures come from: a skin folder, a skin ZIP in memory, and the
// markup reader over them.
#include <gtest/gtest.h>

#include "support/zip_fixture.h"
#include "ui/ui_test_helpers.h"
#include "ui/zip_skin_source.h"

namespace ui {
namespace {

// Both Read and Exists accept a backslash as a separator. They refuse any path that climbs out of
// the skin folder, whether through ".." or as an absolute path. So the file beside the folder
// stays unreachable even though it exists on disk.
TEST(Skin, FolderSourceReadsOnlyBelowItsFolder) {
  testsupport::TempDir outer;
  std::filesystem::create_directories(outer / "skin/zh-CN");
  testsupport::WriteFileBytes(outer / "skin/zh-CN/main.xml", "<Window/>");
  testsupport::WriteFileBytes(outer / "secret.txt", "no");
  FolderSkinSource source(outer / "skin");
  std::string bytes;
  EXPECT_TRUE(source.Read("zh-CN/main.xml", &bytes));
  EXPECT_EQ(bytes, "<Window/>");
  EXPECT_TRUE(source.Exists("zh-CN\\main.xml"));
  EXPECT_FALSE(source.Exists("zh-CN"));  // a folder is no entry
  EXPECT_FALSE(source.Read("../secret.txt", &bytes));
  EXPECT_FALSE(source.Exists("zh-CN/../../secret.txt"));
  EXPECT_FALSE(source.Read((outer / "secret.txt").c_str(), &bytes));
}

TEST(Skin, ZipInMemoryServesLayoutsAndLanguageFile) {
  std::string zip = testsupport::MakeZip({
      {"zh-CN.xml", "<Language><StringMap><Item name=\"100\" value=\"重装系统\"/></StringMap></Language>"},
      {"zh-CN/main.xml",
       "<Window size=\"200,100\"><VerticalLayout name=\"root\"><Label name=\"l\"/></VerticalLayout></Window>", false},
      {"pic.png", std::string("\x89PNG\r\n\x1a\n", 8)},
  });
  // SetSkinZip installs the archive as the kit's skin source. From here on, SkinFileExists,
  // ReadSkinFile, CMarkup::LoadFromSkin and CDialogBuilder all read from it until another source
  // replaces it.
  ASSERT_TRUE(SetSkinZip(zip.data(), zip.size()));
  EXPECT_TRUE(SkinFileExists("zh-CN.xml"));
  EXPECT_TRUE(SkinFileExists("zh-CN\\main.xml"));
  EXPECT_FALSE(SkinFileExists("ZH-CN.XML"));  // entry names are exact
  EXPECT_FALSE(SkinFileExists("../zh-CN.xml"));
  std::string bytes;
  EXPECT_TRUE(ReadSkinFile("pic.png", &bytes));
  EXPECT_EQ(bytes.size(), 8u);
  EXPECT_FALSE(ReadSkinFile("missing.png", &bytes));

  // The language file through the kit's markup reader, names compared without case.
  CMarkup lang;
  ASSERT_TRUE(lang.LoadFromSkin("zh-CN.xml"));
  // The root is the Language element, and its first child is the StringMap.
  const MarkupNode* map = &lang.Root()->Children().at(0);
  EXPECT_EQ(map->Name(), u"StringMap");
  const MarkupNode& item = map->Children().at(0);
  // Entry names in the archive are matched exactly, but attribute lookup ignores case, so "NAME",
  // "name" and "Value" all find their attributes.
  ASSERT_NE(item.FindAttribute(u"NAME"), nullptr);
  EXPECT_EQ(*item.FindAttribute(u"name"), u"100");
  EXPECT_EQ(*item.FindAttribute(u"Value"), u"重装系统");

  // A layout built from the archive.
  CPaintManagerUI pm;
  CDialogBuilder builder;
  // The builder reads the layout through the installed skin source. The Window's size attribute
  // becomes the paint manager's initial size. The test deletes the returned root itself.
  CControlUI* root = builder.Create(u"zh-CN/main.xml", nullptr, &pm);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetName(), u"root");
  EXPECT_EQ(pm.GetInitSize().cx, 200);
  delete root;

  // Bytes that are no archive leave the skin as it was.
  std::string junk = "not a zip at all";
  // A failed SetSkinZip returns false and keeps the previous archive installed, as the check on
  // zh-CN.xml that follows shows.
  EXPECT_FALSE(SetSkinZip(junk.data(), junk.size()));
  EXPECT_FALSE(SetSkinZip(nullptr, 0));
  EXPECT_TRUE(SkinFileExists("zh-CN.xml"));
  // With no source installed, every lookup fails.
  SetSkinSource(nullptr);
  EXPECT_FALSE(SkinFileExists("zh-CN.xml"));
}

// The inputs are a declaration preceded by three prefix bytes, a comment before the root, an
// unclosed element, empty input, bare text, and an embedded NUL byte. For the NUL case the
// explicit length 18 keeps that byte in the std::string.
TEST(Skin, MarkupReaderTable) {
  struct Case {
    std::string xml;
    bool valid;
    const char16_t* root;
  } cases[] = {
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Window a=\"1\"/>", true, u"Window"},
      {"<!-- note --><Window><Label/></Window>", true, u"Window"},
      {"<Window><Label></Window>", false, nullptr},
      {"", false, nullptr},
      {"just text", false, nullptr},
      {std::string("<Window>\0</Window>", 18), false, nullptr},
  };
  for (const Case& c : cases) {
    CMarkup m;
    // Load's result and IsValid agree for every case.
    EXPECT_EQ(m.Load(c.xml), c.valid) << c.xml;
    EXPECT_EQ(m.IsValid(), c.valid);
    if (c.valid) {
      EXPECT_EQ(m.Root()->Name(), c.root);
    }
  }
  CMarkup m;
  // Leading and trailing whitespace is trimmed from element text, and the inner run of spaces and
  // a newline collapses to one space.
  ASSERT_TRUE(m.Load("<Root><Item name=\"a\">  some\n  words </Item></Root>"));
  const MarkupNode& item = m.Root()->Children().at(0);
  EXPECT_EQ(item.Text(), u"some words");
  ASSERT_NE(item.FindAttribute(u"name"), nullptr);
}

}  // namespace
}  // namespace ui
