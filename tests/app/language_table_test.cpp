/*
 * Builds skin archives in memory with MakeZip and constructs a LanguageTable from their bytes, a
 * UI language and a fallback, then checks the language it settles on and the text it finds by id.
 * Further tests check the process-wide text lookups against the shipped skin, the single buffer
 * LayoutPath reuses, the LCID-to-name table and its error reporting, and the filter that decides
 * which language names may be used.
 */
#include "app/language_table.h"

#include <gtest/gtest.h>

#include <string>

#include "app/locale_names.h"
#include "platform/last_error.h"
#include "support/zip_fixture.h"

using testsupport::MakeZip;

namespace {

std::string LanguageFile(const std::string& items) {
  // The empty FileMap sits before StringMap, so these files also check that the table finds
  // StringMap among its siblings.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Language><FileMap/><StringMap>" + items +
         "</StringMap></Language>";
}

// A null result becomes a visible marker, so EXPECT_EQ can compare and print lookups that may
// return null.
std::u16string Str(const char16_t* s) { return s ? std::u16string(s) : u"<null>"; }

TEST(LanguageTable, PicksTheLanguageThroughTheFallbackChain) {
  std::string skin = MakeZip({{"zh-CN.xml", LanguageFile("<Item name=\"10\" value=\"zh\"/>")},
                              {"en-US.xml", LanguageFile("<Item name=\"10\" value=\"en\"/>")},
                              {"de-DE.xml", ""},  // exists, but holds nothing
                              {"zh-CN/main.xml", "<Window/>"}});
  // Rows trace the choice: "fr-FR" has no file and yields zh-CN even with a usable fallback, while
  // an empty or unsafe UI name yields the fallback, and an unsafe fallback as well gives zh-CN.
  struct Case {
    const char16_t* ui;
    const char16_t* fallback;
    const char16_t* language;
    const char16_t* text10;
  } cases[] = {
      {u"en-US", u"zh-CN", u"en-US", u"en"},
      {u"fr-FR", u"en-US", u"zh-CN", u"zh"},  // no file for the UI language: the shipped one
      {u"", u"en-US", u"en-US", u"en"},       // no UI language: the settings' default
      {u"", u"", u"zh-CN", u"zh"},
      {u"de-DE", u"en-US", u"zh-CN", u"zh"},             // an empty file counts as missing
      {u"../../etc/passwd", u"en-US", u"en-US", u"en"},  // unsafe names never reach a path
      {u"en US", u"..\\x", u"zh-CN", u"zh"},
  };
  for (const auto& c : cases) {
    LanguageTable table(skin.data(), skin.size(), c.ui, c.fallback);
    // Streams only the UI name's length, enough to tell which row failed without printing UTF-16
    // text.
    EXPECT_EQ(Str(table.GetLanguageName()), Str(c.language)) << Str(c.ui).size();
    EXPECT_EQ(Str(table.Find(10)), Str(c.text10));
  }
}

// Element and attribute names match in any case, items lacking a name or a value are skipped,
// entities are decoded, a second StringMap is read too, and items outside StringMap are not.
TEST(LanguageTable, ReadsItemsCaseInsensitivelyAndKeepsTheFirstDefinition) {
  std::string skin = MakeZip({{"zh-CN.xml",
                               "<Language><stringmap>"
                               "<Item name=\"1\" value=\"first\"/><ITEM NAME=\"1\" VALUE=\"second\"/>"
                               "<Item name=\"2\"/><Item value=\"no name\"/>"
                               "<Item name=\"3\" value=\"%d files &amp; more\"/>"
                               "<Item name=\"04\" value=\"leading zero\"/>"
                               "</stringmap><StringMap><Item name=\"5\" value=\"second map\"/></StringMap>"
                               "<Other><Item name=\"6\" value=\"not read\"/></Other></Language>"}});
  LanguageTable table(skin.data(), skin.size(), u"zh-CN", u"zh-CN");
  EXPECT_EQ(Str(table.Find(1)), u"first");
  EXPECT_EQ(table.Find(2), nullptr);
  EXPECT_EQ(Str(table.Find(3)), u"%d files & more");
  EXPECT_EQ(table.Find(4), nullptr);  // ids are looked up as "%u"
  EXPECT_EQ(Str(table.Find(5)), u"second map");
  EXPECT_EQ(table.Find(6), nullptr);
}

// Whether the archive holds broken XML, has no language file or is not a zip, the table is empty
// yet still reports the requested language.
TEST(LanguageTable, MissingOrBrokenSkinLeavesAnEmptyTable) {
  std::string broken = MakeZip({{"zh-CN.xml", "<Language><StringMap><Item name=\"1\""}});
  std::string none = MakeZip({{"other.xml", "<x/>"}});
  std::string garbage = "not a zip";
  for (const std::string* skin : {&broken, &none, &garbage}) {
    LanguageTable table(skin->data(), skin->size(), u"zh-CN", u"zh-CN");
    EXPECT_EQ(table.Find(1), nullptr);
    EXPECT_EQ(Str(table.GetLanguageName()), u"zh-CN");
  }
  // Null data with size 0 also yields an empty table.
  LanguageTable empty(nullptr, 0, u"en-US", u"zh-CN");
  EXPECT_EQ(empty.Find(10), nullptr);
}

// A missing id gives an empty string rather than null; the Or variant gives its default instead.
TEST(LocalizedText, MissingIdsGiveEmptyOrFallbackTextNeverNull) {
  ASSERT_NE(GetLocalizedText(99999), nullptr);
  EXPECT_EQ(Str(GetLocalizedText(99999)), u"");
  EXPECT_EQ(Str(GetLocalizedTextOr(99999, u"REZIDaverurad")), u"REZIDaverurad");
  EXPECT_FALSE(HasLocalizedText(99999));
  // The shipped skin's texts.
  EXPECT_TRUE(HasLocalizedText(10));
  EXPECT_EQ(Str(GetLocalizedText(10)), u"澜岳装机");
  EXPECT_EQ(Str(GetLocalizedText(100)), u"重装系统");
  EXPECT_EQ(Str(GetLocalizedTextOr(10, u"fallback")), u"澜岳装机");
}

// Both calls return the same pointer, so the second call overwrites the text the first one showed;
// callers must copy before calling again.
TEST(LocalizedText, LayoutPathSharesOneBuffer) {
  const char16_t* first = LanguageTable::LayoutPath(u"main.xml");
  std::u16string language = LanguageTable::Instance().GetLanguageName();
  EXPECT_EQ(Str(first), language + u"/main.xml");
  const char16_t* second = LanguageTable::LayoutPath(u"menu.xml");
  EXPECT_EQ(first, second);
  EXPECT_EQ(Str(first), language + u"/menu.xml");
}

TEST(LocaleNames, TableAnswersAndFailsLikeTheSystemFunction) {
  char16_t buffer[kLocaleNameUnits];
  struct Case {
    uint32_t lcid;
    const char16_t* name;
  } cases[] = {{0x0001, u"ar"},    {0x0004, u"zh-CHS"}, {0x0009, u"en"},    {0x0404, u"zh-TW"},  {0x0409, u"en-US"},
               {0x0804, u"zh-CN"}, {0x0809, u"en-GB"},  {0x0C04, u"zh-HK"}, {0x7C04, u"zh-CHT"}, {0x7C1A, u"sr"}};
  for (const auto& c : cases) {
    // The return value counts the terminating null: "zh-CN" is 5 units, so 6.
    int n = LcidToLocaleName(c.lcid, buffer);
    EXPECT_EQ(Str(buffer), Str(c.name)) << std::hex << c.lcid;
    EXPECT_EQ(n, static_cast<int>(std::u16string(c.name).size() + 1));
  }
  EXPECT_EQ(LcidToLocaleName(0x0804, buffer), 6);
  for (uint32_t bad : {0u, 0x0017u, 0x9999u, 0x10000u}) {
    // Cleared first so the check below sees an error code set by this call, not an earlier one.
    platform::SetLastError(0);
    EXPECT_EQ(LcidToLocaleName(bad, buffer), 0) << bad;
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(LcidToLocaleName(0x0804, nullptr), 0);
  // Every row is reachable by the halving search, which needs the table sorted.
  size_t found = 0;
  // Two rows sharing an id would also make the count fall short, since each id is counted once.
  for (uint32_t id = 0; id <= 0xFFFF; ++id) found += FindLocaleName(id) != nullptr;
  EXPECT_EQ(found, LocaleTableSize());
}

TEST(LocaleNames, LanguageNamesAreLettersDigitsAndHyphens) {
  // Underscores are refused, and the two length checks put the limit at 84 units.
  for (const char16_t* ok : {u"zh-CN", u"en-US", u"sr-Latn-CS", u"en-029", u"x"}) EXPECT_TRUE(IsSafeLanguageName(ok));
  for (const char16_t* bad : {u"", u"..", u"zh/CN", u"zh\\CN", u"C:", u"en US", u"en\"US", u"a;b", u"es-ES_tradnl"}) {
    EXPECT_FALSE(IsSafeLanguageName(bad)) << Str(bad).size();
  }
  EXPECT_FALSE(IsSafeLanguageName(nullptr));
  EXPECT_FALSE(IsSafeLanguageName(std::u16string(85, u'a').c_str()));
  EXPECT_TRUE(IsSafeLanguageName(std::u16string(84, u'a').c_str()));
}

}  // namespace
