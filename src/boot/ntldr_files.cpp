/*
 * Puts NTDETECT.COM, BOOTFONT.BIN and NTLDR at a volume root from the payload archive and marks
 * them read-only, hidden and system. Each change is recorded as a "name|new" or "name|old
 * attributes" line. PlanNtldrFiles lists the changes without touching the volume.
 * InstallNtldrFiles fills the same list before it changes anything, and UndoNtldrFiles reads the
 * lines back. The plan has to be taken before installing, because afterwards every file exists
 * with the wanted attributes and the plan would be empty.
 */
#include "boot/ntldr_files.h"

#include <cstdio>
#include <cstdlib>

#include "base/payload_archive.h"
#include "base/wide_string.h"
#include "platform/files.h"
#include "platform/path_case.h"

namespace {

// A change line: the name as the volume spells it, "|", then "new" or the attributes it had.
std::u16string ChangeLine(const std::u16string& name, bool made, uint32_t attributes) {
  char text[16];
  // Eight upper-case hex digits, for example 0x27 gives "00000027". UndoNtldrFiles accepts nothing
  // but exactly eight digits.
  std::snprintf(text, sizeof text, "%08X", attributes);
  return name + u"|" + (made ? std::u16string(u"new") : std::u16string(text, text + 8));
}

const struct {
  const char16_t* name;
  const char* entry;
} kFiles[] = {
    {u"NTDETECT.COM", "windows/ntldr/NTDETECT.COM"},
    {u"BOOTFONT.BIN", "windows/ntldr/BOOTFONT.BIN"},
    {u"NTLDR", "windows/ntldr/ntldr"},
};
constexpr uint32_t kWanted = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The user's "ntldr" is the loader Windows sees as NTLDR: a second name in another case would make
// the volume hold two.
std::u16string PathAt(const std::u16string& root, const char16_t* name) {
  return platform::SpellAsOnVolume((root + u"\\" + name).c_str());
}

bool Missing(uint32_t attributes) {
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::vector<std::u16string> PlanNtldrFiles(const char16_t* root) {
  std::vector<std::u16string> changes;
  const std::u16string rootText(root);
  for (const auto& f : kFiles) {
    const std::u16string path = PathAt(rootText, f.name);
    const uint32_t attributes = platform::GetPathAttributes(path.c_str());
    const bool made = Missing(attributes);
    // A file is listed when it is absent or is a directory, or when its read-only, hidden, system
    // and archive bits are not exactly the first three. For example, 0x27 is listed because
    // archive is set, while 0x07 is not.
    if (made || (attributes & (kWanted | FILE_ATTRIBUTE_ARCHIVE)) != kWanted)
      changes.push_back(ChangeLine(path.substr(rootText.size() + 1), made, attributes));
  }
  return changes;
}

bool InstallNtldrFiles(const char16_t* root, std::vector<std::u16string>* changes) {
  if (changes) *changes = PlanNtldrFiles(root);
  const std::u16string rootText(root);
  for (const auto& f : kFiles) {
    const std::u16string path = PathAt(rootText, f.name);
    // An existing user file is kept and only its attributes change. A failed extraction stops
    // here, leaving the files made before it in place.
    if (Missing(platform::GetPathAttributes(path.c_str())) &&
        !PayloadArchive::Instance()->ExtractFile(f.entry, path.c_str()))
      return false;
    platform::SetPathAttributes(path.c_str(), kWanted);
  }
  return true;
}

bool UndoNtldrFiles(const char16_t* root, const std::vector<std::u16string>& changes) {
  bool ok = true;
  for (const std::u16string& line : changes) {
    const size_t bar = line.rfind(u'|');
    // Skips lines with no bar, an empty name or any path separator, so a line can only name a file
    // directly under the root.
    if (bar == std::u16string::npos || bar == 0 || line.find_first_of(u"\\/") != std::u16string::npos) continue;
    const std::u16string path = std::u16string(root) + u"\\" + line.substr(0, bar);
    const std::u16string what = line.substr(bar + 1);
    const uint32_t attributes = platform::GetPathAttributes(path.c_str());
    // A file that is already gone, or is now a directory, counts as done.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (what == u"new") {
      platform::SetPathAttributes(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      // `&& ok` sits on the right so that every line is still tried after a failure.
      ok = platform::RemoveFile(path.c_str()) && ok;
    } else {
      const std::string hex(what.begin(), what.end());
      char* end = nullptr;
      const unsigned long old = std::strtoul(hex.c_str(), &end, 16);
      // Skips attribute text that is not exactly eight hex digits. A stored zero is restored as
      // FILE_ATTRIBUTE_NORMAL.
      if (hex.size() != 8 || !end || *end) continue;
      ok = platform::SetPathAttributes(path.c_str(), old ? static_cast<uint32_t>(old) : FILE_ATTRIBUTE_NORMAL) && ok;
    }
  }
  return ok;
}
