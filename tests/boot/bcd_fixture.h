#pragma once
// BCD stores for the boot tests: made by the real tool, read back by the test-side decoder
// (bcd_decode.py over hivexml).
#include <cstdlib>
#include <string>

#include "platform/command_line.h"
#include "platform/text_encoding.h"
#include "support/test_support.h"

namespace bcdtest {

// Runs the tool on the store with the arguments of a Windows-form command line (UTF-8), split as
// the Windows runtime splits it.
inline testsupport::CommandResult Tool(const std::string& store, const std::string& commandLine) {
  std::u16string wide;
  platform::MultiByteToUtf16(platform::kCodePageUtf8, commandLine.data(), commandLine.size(), &wide);
  std::string line = testsupport::ShellQuote(ZZ_VEXEDIT) + " /store " + testsupport::ShellQuote(store);
  const auto words = platform::SplitCommandLine(u" " + wide);
  for (size_t i = 1; i < words.size(); ++i) {
    std::string word;
    platform::Utf16ToMultiByte(platform::kCodePageUtf8, words[i].data(), words[i].size(), &word);
    line += " " + testsupport::ShellQuote(word);
  }
  return testsupport::Run(line);
}

// The decoder's listing; exitCode 1 when the store breaks the layout.
inline testsupport::CommandResult Decode(const std::string& store) {
  return testsupport::Run("python3 " + testsupport::ShellQuote(ZZ_BCD_DECODE) + " " + testsupport::ShellQuote(store));
}

// ASCII text of a UTF-16 text (GUIDs, paths), in lower case when asked.
inline std::string Ascii(const char16_t* text, bool lower = false) {
  std::string s;
  for (; text && *text; ++text) s += static_cast<char>(lower && *text >= u'A' && *text <= u'Z' ? *text + 32 : *text);
  return s;
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A store as Windows leaves it: one loader, shown and chosen, and a timeout of 30 seconds.
inline bool MakeUsersStore(const std::string& store) {
  const std::string loader = "{11111111-2222-4333-8444-555555555555}";
  for (const std::string& command :
       {"/create " + loader + " /d \"Windows 10\" /application OSLOADER",
        "/set " + loader + " path \\Windows\\system32\\winload.efi", "/displayorder " + loader + " /addlast",
        "/default " + loader, std::string("/timeout 30")})
    if (Tool(store, command).exitCode != 0) return false;
  return true;
}

// Points the tool at `store` for every run in this process (and its children) while alive.
class StoreSetting {
 public:
  explicit StoreSetting(const std::string& store) { setenv("ZZ_BCD_STORE", store.c_str(), 1); }
  ~StoreSetting() { unsetenv("ZZ_BCD_STORE"); }
};

}  // namespace bcdtest
