// Every text id the code asks for exists in the shipped language file, and every text that is
// used as a format carries exactly the conversions its callers pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace {

std::map<unsigned, std::string> ShippedTexts() {
  std::string xml = testsupport::ReadFileBytes(ZZ_SOURCE_DIR "/resources/skin/zh-CN.xml");
  std::map<unsigned, std::string> texts;
  std::regex item(R"re(<Item name="(\d+)" value="([^"]*)")re");
  for (std::sregex_iterator it(xml.begin(), xml.end(), item), end; it != end; ++it) {
    texts.emplace(std::stoul((*it)[1]), (*it)[2]);
  }
  return texts;
}

std::string Conversions(const std::string& text) {
  std::string out;
  std::regex spec(R"(%[-+ #0]*[0-9]*(\.[0-9]+)?(hh|h|ll|l|I64|z)?[a-zA-Z%])");
  for (std::sregex_iterator it(text.begin(), text.end(), spec), end; it != end; ++it) out += it->str();
  return out;
}

TEST(TextIds, EveryIdTheCodeUsesIsShipped) {
  auto texts = ShippedTexts();
  ASSERT_GE(texts.size(), 40u);
  std::set<unsigned> used;
  std::regex call(R"((GetLocalizedText|GetLocalizedTextOr|HasLocalizedText)\(\s*(\d+))");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ZZ_SOURCE_DIR "/src")) {
    if (!entry.is_regular_file()) continue;
    std::string code = testsupport::ReadFileBytes(entry.path().string());
    for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it) {
      used.insert(std::stoul((*it)[2]));
    }
  }
  for (unsigned id : used) EXPECT_TRUE(texts.count(id)) << "text " << id << " is used but not shipped";
  // The ids the windows and jobs show, whether or not their code has landed yet.
  for (unsigned id :
       {10u,  11u,  50u,  51u,  52u,  100u, 101u, 102u, 103u, 104u, 105u, 106u, 107u, 108u, 109u, 110u, 113u, 115u,
        119u, 121u, 122u, 123u, 124u, 125u, 126u, 127u, 128u, 129u, 130u, 131u, 132u, 200u, 201u, 202u, 203u, 204u}) {
    EXPECT_TRUE(texts.count(id)) << "text " << id;
  }
}

TEST(TextIds, FormatTextsTakeExactlyTheirCallersArguments) {
  // The texts that are formatted, with the conversions their callers supply.
  const std::map<unsigned, std::string> formats = {
      {104, "%d"},   {109, "%s"},   {131, "%s"},   {134, "%s"},       {135, "%s"},    {136, "%s%s"}, {137, "%s"},
      {144, "%s"},   {180, "%s%s"}, {182, "%s"},   {183, "%s%s%s%s"}, {184, "%s"},    {185, "%s%s"}, {186, "%s%s%s"},
      {187, "%s%s"}, {188, "%s"},   {193, "%s%s"}, {194, "%s"},       {195, "%s%s%s"}};
  for (const auto& [id, text] : ShippedTexts()) {
    auto it = formats.find(id);
    EXPECT_EQ(Conversions(text), it == formats.end() ? "" : it->second) << "text " << id << ": " << text;
  }
}

}  // namespace
