#include "boot/kept_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/debug_log.h"
#include "base/error_text.h"
#include "boot/pe_install.h"
#include "disk/disk_model.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/path_case.h"
#include "platform/settings_store.h"

using platform::SettingsStore;

namespace {

// "<entries>|<partition number>|<path below the root>", the entries a bit each (BootEntryKind).
constexpr const char16_t* kKeptFiles = u"KeptFiles";

unsigned Bit(BootEntryKind kind) { return kind == BootEntryKind::BootMenu ? 1u : 2u; }

std::string Utf8(const std::u16string& text) {
  char* utf8 = WideToUtf8(text.c_str());
  std::string out = utf8 ? utf8 : "";
  std::free(utf8);
  return out;
}

std::u16string Lower(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return text;
}

struct Line {
  unsigned entries = 0;
  uint32_t partition = 0;
  std::u16string relative;
};

bool Parse(const std::u16string& text, Line* line) {
  const size_t a = text.find(u'|');
  const size_t b = a == std::u16string::npos ? a : text.find(u'|', a + 1);
  if (b == std::u16string::npos || b + 1 >= text.size()) return false;
  line->entries = static_cast<unsigned>(std::strtoul(Utf8(text.substr(0, a)).c_str(), nullptr, 10));
  line->partition = static_cast<uint32_t>(std::strtoul(Utf8(text.substr(a + 1, b - a - 1)).c_str(), nullptr, 10));
  line->relative = text.substr(b + 1);
  // Only a path below the root names one of the program's copies.
  return line->relative[0] != u'\\' && line->relative.find(u"..") == std::u16string::npos &&
         line->relative.find(u':') == std::u16string::npos;
}

std::u16string Format(const Line& line) {
  char head[32];
  std::snprintf(head, sizeof head, "%u|%u|", line.entries, line.partition);
  return std::u16string(head, head + std::strlen(head)) + line.relative;
}

std::vector<Line> ReadLines() {
  std::vector<std::u16string> texts;
  std::vector<Line> lines;
  if (!SettingsStore::ReadMultiString(kBootEntryKey, kKeptFiles, &texts)) return lines;
  for (const auto& text : texts) {
    Line line;
    if (Parse(text, &line)) lines.push_back(line);
  }
  return lines;
}

bool WriteLines(const std::vector<Line>& lines) {
  if (lines.empty()) {
    SettingsStore::DeleteValue(kBootEntryKey, kKeptFiles);
    return true;
  }
  std::vector<std::u16string> texts;
  for (const Line& line : lines) texts.push_back(Format(line));
  return SettingsStore::CreateKey(kBootEntryKey) && SettingsStore::WriteMultiString(kBootEntryKey, kKeptFiles, texts);
}

std::u16string Root(const Partition* partition) { return PathOnPartition(partition, u"").GetText(); }

std::u16string KeptCopy(const Partition* partition, const std::u16string& relative) {
  return platform::SpellAsOnVolume((Root(partition) + kKeptFolder + u"\\" + relative).c_str());
}

// The folders of the copies below kKeptFolder, and the folder itself, go once empty.
void DropEmptyKeptFolders(const Partition* partition, std::u16string relative) {
  for (size_t cut = relative.rfind(u'\\'); cut != std::u16string::npos; cut = relative.rfind(u'\\')) {
    relative.resize(cut);
    if (!platform::RemoveFolder(KeptCopy(partition, relative).c_str())) return;
  }
  platform::RemoveFolder(platform::SpellAsOnVolume((Root(partition) + kKeptFolder).c_str()).c_str());
}

Partition* SystemDiskPartition(uint32_t number) {
  Partition* system = nullptr;
  Disk* disk = FindSystemDiskAndPartition(&system);
  for (int i = 0; disk != nullptr && i < disk->partitions.GetCount(); ++i) {
    auto* p = static_cast<Partition*>(disk->partitions.Get(i));
    if (p->partitionNumber == number) return p;
  }
  return nullptr;
}

}  // namespace

bool IsUsersBootStore(const Partition* partition, const std::u16string& relative) {
  if (partition == nullptr || partition->drivePath.IsEmpty()) return false;
  const std::u16string lower = Lower(relative);
  for (const std::u16string folder : {u"boot\\", u"efi\\microsoft\\boot\\"}) {
    if (lower.compare(0, folder.size(), folder) != 0) continue;
    const std::u16string name = lower.substr(folder.size());
    if (name != u"bcd" && name.compare(0, 7, u"bcd.log") != 0) continue;
    // The logs belong to the store: the image's must not be replayed into the user's.
    std::u16string found;
    const std::u16string store = Root(partition) + relative.substr(0, folder.size()) + u"BCD";
    return platform::FindPathIgnoringCase(store.c_str(), &found);
  }
  return false;
}

bool KeepUserFile(const Partition* partition, const std::u16string& relative, BootEntryKind kind) {
  if (partition == nullptr || partition->drivePath.IsEmpty()) return true;
  const std::u16string root = Root(partition);
  bool whole = false;
  const std::u16string target = platform::SpellAsOnVolume((root + relative).c_str(), &whole);
  platform::PathInfo info;
  if (!whole || !platform::GetPathInfo(target.c_str(), &info) || (info.attributes & FILE_ATTRIBUTE_DIRECTORY))
    return true;
  const std::u16string spelled = target.substr(root.size());
  std::vector<Line> lines = ReadLines();
  const std::u16string copy = KeptCopy(partition, spelled);
  for (Line& line : lines) {
    if (line.partition != partition->partitionNumber || Lower(line.relative) != Lower(spelled)) continue;
    std::u16string found;
    if (!platform::FindPathIgnoringCase(copy.c_str(), &found)) break;  // the copy was lost: made anew
    line.entries |= Bit(kind);
    return WriteLines(lines);
  }
  // The copy first, then its record: a run killed between the two leaves a copy the next keep
  // replaces, never a record of a copy that is not there.
  const size_t cut = spelled.rfind(u'\\');
  std::u16string folder = root + kKeptFolder;
  if (cut != std::u16string::npos) folder += u"\\" + spelled.substr(0, cut);
  if (!platform::CreateFoldersAsOnVolume(folder.c_str()) ||
      !platform::CopyFileBeside(target.c_str(), copy.c_str(), false)) {
    DebugLog("Could not keep a copy of %s before it is replaced: %s\n", Utf8(target).c_str(), LastErrorText());
    DropEmptyKeptFolders(partition, spelled);
    return false;
  }
  std::erase_if(lines, [&](const Line& l) {
    return l.partition == partition->partitionNumber && Lower(l.relative) == Lower(spelled);
  });
  lines.push_back({Bit(kind), partition->partitionNumber, spelled});
  if (WriteLines(lines)) return true;
  DebugLog("Could not record the copy of %s: %s\n", Utf8(target).c_str(), LastErrorText());
  platform::RemoveFile(copy.c_str());
  DropEmptyKeptFolders(partition, spelled);
  return false;
}

bool PutBackUserFiles(BootEntryKind kind) {
  std::vector<Line> lines = ReadLines();
  std::vector<Line> left;
  bool all = true;
  for (Line line : lines) {
    if ((line.entries & Bit(kind)) == 0) {
      left.push_back(line);
      continue;
    }
    if ((line.entries & ~Bit(kind)) != 0) {
      line.entries &= ~Bit(kind);
      left.push_back(line);
      continue;
    }
    Partition* partition = SystemDiskPartition(line.partition);
    if (partition == nullptr || partition->drivePath.IsEmpty()) {
      DebugLog("Could not reach partition %u to put %s back\n", line.partition, Utf8(line.relative).c_str());
      left.push_back(line);
      all = false;
      continue;
    }
    const std::u16string copy = KeptCopy(partition, line.relative);
    std::u16string found;
    if (!platform::FindPathIgnoringCase(copy.c_str(), &found)) {
      // Nothing to put back: the volume was formatted or the copy taken away.
      DebugLog("The kept copy of %s is gone\n", Utf8(line.relative).c_str());
      continue;
    }
    const std::u16string target = platform::SpellAsOnVolume((Root(partition) + line.relative).c_str());
    // The file there may be read-only, as the user's boot manager is.
    platform::SetPathAttributes(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!platform::CopyFileBeside(found.c_str(), target.c_str(), false)) {
      DebugLog("Could not put %s back: %s\n", Utf8(target).c_str(), LastErrorText());
      left.push_back(line);
      all = false;
      continue;
    }
    platform::SetPathAttributes(found.c_str(), FILE_ATTRIBUTE_NORMAL);
    platform::RemoveFile(found.c_str());
    DropEmptyKeptFolders(partition, line.relative);
  }
  if (!WriteLines(left)) {
    DebugLog("Could not record the files still kept: %s\n", LastErrorText());
    return false;
  }
  return all;
}
