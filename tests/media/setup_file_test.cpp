/*
 * Tests the parts that read and edit a setup information file held as bytes: finding a token's
 * value on one line, reading the first OsLoadOptions value whatever the byte order mark, inserting
 * a line below each [SetupData] header, replacing the file on disk as a whole, and swapping
 * characters a path cannot hold. Helpers build UTF-16LE bytes and turn wide results back into
 * narrow text so the failures print readably.
 */
#include "media/setup_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "media/program_file.h"
#include "media/utf8_file.h"
#include "support/test_support.h"

namespace {

// Writes each code unit low byte first, after an optional FF FE mark, so u"A" becomes the bytes 41
// 00.
std::string Utf16Le(const std::u16string& s, bool bom = true) {
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Keeps only the low byte of each code unit, which is enough for the ASCII test text; a null
// pointer gives an empty string.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// Token matching ignores case and surrounding blanks, accepts '=' or an XML-style tag, strips
// quotes, and gives null for a longer name, an empty quoted value or any other separator.
TEST(ParseTokenLine, ValueForms) {
  struct Case {
    const char16_t* line;
    const char* value;  // null: no value
  } cases[] = {
      {u"OsLoadOptions = \"/minint /fastdetect\"", "/minint /fastdetect"},
      {u"   OSLOADOPTIONS=/noguiboot\r\n", "/noguiboot"},
      {u"\tOsLoadOptions\t=\t/a /b", "/a /b"},
      {u"OsLoadOptionsX = /minint", nullptr},
      {u"<OsLoadOptions>value</OsLoadOptions>", "value"},
      {u"< OsLoadOptions > \"quoted<x\" <", "quoted"},
      {u"OsLoadOptions = \"\"", nullptr},
      {u"OsLoadOptions : /minint", nullptr},
      {u"Other = 1", nullptr},
      {u"", nullptr},
  };
  for (const auto& c : cases) {
    std::u16string line = c.line;
    const char16_t* v = ParseTokenLine(u"OsLoadOptions", line.data());
    if (c.value) {
      ASSERT_NE(v, nullptr) << Narrow(c.line);
      EXPECT_EQ(Narrow(v), c.value) << Narrow(c.line);
    } else {
      EXPECT_EQ(v, nullptr) << Narrow(c.line);
    }
  }
  // Either pointer being null yields null rather than a crash.
  std::u16string line = u"x";
  EXPECT_EQ(ParseTokenLine(nullptr, line.data()), nullptr);
  EXPECT_EQ(ParseTokenLine(u"x", nullptr), nullptr);
}

// When the key appears twice, only the first value is returned, with its quotes removed and its
// case kept; the result is heap memory that the caller frees.
TEST(ReadTxtsetupOsLoadOptions, EncodingsByByteOrderMark) {
  const std::u16string text = u"[SetupData]\r\nOsLoadOptions = \"/MININT /fastdetect\"\r\nOsLoadOptions = /second\r\n";
  std::string ascii;
  for (char16_t c : text) ascii.push_back(static_cast<char>(c));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"UTF-16LE", Utf16Le(text)},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + ascii},
      {"ANSI", ascii},
  };
  for (const auto& c : cases) {
    char* v = ReadTxtsetupOsLoadOptions(c.bytes);
    ASSERT_NE(v, nullptr) << c.what;
    EXPECT_STREQ(v, "/MININT /fastdetect") << c.what;
    std::free(v);
  }
  EXPECT_EQ(ReadTxtsetupOsLoadOptions("[SetupData]\nNothing = 1\n"), nullptr);
  EXPECT_EQ(ReadTxtsetupOsLoadOptions(""), nullptr);
}

// Every matching header gets the line, whatever its case or indentation, and the new line takes
// the line end the file already uses: "\r\n" in the first case, "\n" in the second.
TEST(InsertLineAfterSection, KeepsEncodingAndLineEnds) {
  const char* line = "SetupSourceDevice = \"\\device\\harddisk0\\partition1\"";
  struct Case {
    const char* what;
    std::string before;
    bool inserted;
    std::string after;
  } cases[] = {
      {"one section, CR LF", "[Version]\r\n[SetupData]\r\nx=1\r\n", true,
       std::string("[Version]\r\n[SetupData]\r\n") + line + "\r\nx=1\r\n"},
      {"two sections, LF, indented, other case", "[setupdata]\n  [SETUPDATA]\n", true,
       std::string("[setupdata]\n") + line + "\n  [SETUPDATA]\n" + line + "\n"},
      {"header on the last line without line end", "[SetupData]", true, std::string("[SetupData]\n") + line + "\n"},
      {"no section", "[Version]\r\nx=1\r\n", false, "[Version]\r\nx=1\r\n"},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[SetupData]\n", true, "\xEF\xBB\xBF[SetupData]\n" + std::string(line) + "\n"},
      {"UTF-16LE", Utf16Le(u"[SetupData]\r\n"), true,
       Utf16Le(u"[SetupData]\r\nSetupSourceDevice = \"\\device\\harddisk0\\partition1\"\r\n")},
  };
  for (const auto& c : cases) {
    std::string bytes = c.before;
    EXPECT_EQ(InsertLineAfterSectionInBytes(bytes, line), c.inserted) << c.what;
    EXPECT_EQ(bytes, c.after) << c.what;
  }
  // An empty or null line changes nothing and reports false.
  std::string bytes = "[SetupData]\n";
  EXPECT_FALSE(InsertLineAfterSectionInBytes(bytes, ""));
  EXPECT_FALSE(InsertLineAfterSectionInBytes(bytes, nullptr));
}

// On success the call returns the line it inserted and leaves no "~" work file behind; a file
// without the section, an empty file or a missing file gives null and keeps its bytes.
TEST(InsertLineAfterSection, ReplacesTheFileWholeOrNotAtAll) {
  testsupport::TempDir dir;
  const std::string path = dir / "txtsetup.sif";
  std::u16string wide(path.begin(), path.end());
  testsupport::WriteFileBytes(path, "[SetupData]\r\nA=1\r\n");
  EXPECT_STREQ(InsertLineAfterSection(wide.c_str(), "B=2"), "B=2");
  EXPECT_EQ(testsupport::ReadFileBytes(path), "[SetupData]\r\nB=2\r\nA=1\r\n");
  EXPECT_FALSE(ProgramPathExists((wide + u"~").c_str())) << "no work file is left behind";

  testsupport::WriteFileBytes(path, "[Other]\r\n");
  EXPECT_EQ(InsertLineAfterSection(wide.c_str(), "B=2"), nullptr);
  EXPECT_EQ(testsupport::ReadFileBytes(path), "[Other]\r\n");
  testsupport::WriteFileBytes(path, "");
  EXPECT_EQ(InsertLineAfterSection(wide.c_str(), "B=2"), nullptr);
  const std::u16string missing = wide + u".missing";
  EXPECT_EQ(InsertLineAfterSection(missing.c_str(), "B=2"), nullptr);
}

// Only the colon of the leading drive prefix survives; any later ':', '*', '?', '<', '>' or '|'
// becomes '_', and the flag is 1 only when nothing was replaced.
TEST(ReplaceInvalidPathChars, KeepsTheDrivePrefix) {
  struct Case {
    const char* in;
    const char* out;
    int unchanged;
  } cases[] = {{"X:/a:b", "X:/a_b", 0}, {"X:/ab", "X:/ab", 1}, {"X:/a*b?<c>|d", "X:/a_b__c__d", 0}, {"", "", 1}};
  for (const auto& c : cases) {
    int unchanged = -1;
    char* r = ReplaceInvalidPathChars(c.in, &unchanged);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, c.out);
    EXPECT_EQ(unchanged, c.unchanged) << c.in;
    std::free(r);
  }
  EXPECT_EQ(ReplaceInvalidPathChars(nullptr, nullptr), nullptr);
}

}  // namespace
