#include "boot/kept_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/debug_log.h"
#include "base/error_text.h"
#include "base/sha256_hex.h"
#include "boot/pe_install.h"
#include "boot/volume_letter.h"
#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/path_case.h"
#include "platform/settings_store.h"

using platform::SettingsStore;

namespace {

// "<entries>|<partition number>|<path below the root>|<length>|<SHA-256>", the entries a bit each
// (BootEntryKind), the length and digest those of the file the install wrote there (none in records
// of older versions, or while it is being written).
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
  uint64_t length = 0;
  std::string sha256;  // empty: what the install wrote is not known
};

bool Parse(const std::u16string& text, Line* line) {
  const size_t a = text.find(u'|');
  const size_t b = a == std::u16string::npos ? a : text.find(u'|', a + 1);
  if (b == std::u16string::npos || b + 1 >= text.size()) return false;
  line->entries = static_cast<unsigned>(std::strtoul(Utf8(text.substr(0, a)).c_str(), nullptr, 10));
  line->partition = static_cast<uint32_t>(std::strtoul(Utf8(text.substr(a + 1, b - a - 1)).c_str(), nullptr, 10));
  line->relative = text.substr(b + 1);
  // Windows names hold no "|": one after the path starts the written file's length and digest.
  const size_t c = line->relative.find(u'|');
  if (c != std::u16string::npos) {
    const std::u16string written = line->relative.substr(c + 1);
    line->relative.resize(c);
    const size_t d = written.find(u'|');
    if (d != std::u16string::npos) {
      line->length = std::strtoull(Utf8(written.substr(0, d)).c_str(), nullptr, 10);
      line->sha256 = NormalisedSha256(Utf8(written.substr(d + 1)));
    }
  }
  if (line->relative.empty()) return false;
  // Only a path below the root names one of the program's copies.
  return line->relative[0] != u'\\' && line->relative.find(u"..") == std::u16string::npos &&
         line->relative.find(u':') == std::u16string::npos;
}

std::u16string Format(const Line& line) {
  char head[32];
  std::snprintf(head, sizeof head, "%u|%u|", line.entries, line.partition);
  std::u16string text = std::u16string(head, head + std::strlen(head)) + line.relative;
  if (line.sha256.empty()) return text;
  std::snprintf(head, sizeof head, "|%llu|", static_cast<unsigned long long>(line.length));
  return text + std::u16string(head, head + std::strlen(head)) + std::u16string(line.sha256.begin(), line.sha256.end());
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

// Whether the file at `path` is the one `line` recorded as written there: 1 yes, 0 no (another file
// is there now), -1 when it cannot be read. A line that recorded nothing matches any file.
int HoldsWritten(const std::u16string& path, const Line& line) {
  if (line.sha256.empty()) return 1;
  platform::PathInfo info;
  if (!platform::GetPathInfo(path.c_str(), &info)) return 1;  // nothing there to lose
  if (info.size != line.length) return 0;
  const std::string sha256 = FileSha256Hex(path.c_str());
  return sha256.empty() ? -1 : sha256 == line.sha256 ? 1 : 0;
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

// Partitions without a letter (the first of a Windows disk, where the loader lies) reached
// through a letter for the while, their drive path that letter's as long as this lives.
class Reached {
 public:
  ~Reached() {
    for (auto& [partition, letter] : given_) partition->drivePath.Empty();
  }
  bool Reach(Partition* partition) {
    if (partition == nullptr) return false;
    if (!partition->drivePath.IsEmpty()) return true;
    char16_t* name = GetVolumeNameOfDevicePath(partition->devicePath, false);
    if (name == nullptr) return false;
    auto letter = std::make_unique<VolumeLetter>(partition, name);
    std::free(name);
    if (letter->letter() == 0) return false;
    partition->drivePath = letter->drivePath();
    given_.emplace_back(partition, std::move(letter));
    return true;
  }

 private:
  std::vector<std::pair<Partition*, std::unique_ptr<VolumeLetter>>> given_;
};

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

bool KeepUserFile(const Partition* partition, const std::u16string& relative, BootEntryKind kind, bool joinOnly) {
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
  // A fresh copy a killed run left beside either is no one's.
  platform::RemoveLeftoverFreshNames(target.c_str());
  platform::RemoveLeftoverFreshNames(copy.c_str());
  for (Line& line : lines) {
    if (line.partition != partition->partitionNumber || Lower(line.relative) != Lower(spelled)) continue;
    std::u16string found;
    if (!platform::FindPathIgnoringCase(copy.c_str(), &found)) break;  // the copy was lost: made anew
    const int holds = HoldsWritten(target, line);
    if (holds < 0) {
      DebugLog("Could not read %s to tell whether it changed: %s\n", Utf8(target).c_str(), LastErrorText());
      return false;
    }
    if (holds == 0) {
      // Written since the install replaced it (a system update): that file is the user's now.
      DebugLog("%s changed since it was replaced: it is kept in place of the older copy\n", Utf8(target).c_str());
      platform::SetPathAttributes(found.c_str(), FILE_ATTRIBUTE_NORMAL);
      break;
    }
    line.entries |= Bit(kind);
    return WriteLines(lines);
  }
  if (joinOnly) return true;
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
  Reached reached;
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
    if (!reached.Reach(partition)) {
      DebugLog("Could not reach partition %u to put %s back\n", line.partition, Utf8(line.relative).c_str());
      left.push_back(line);
      all = false;
      continue;
    }
    const std::u16string target = platform::SpellAsOnVolume((Root(partition) + line.relative).c_str());
    platform::RemoveLeftoverFreshNames(target.c_str());
    const std::u16string copy = KeptCopy(partition, line.relative);
    std::u16string found;
    if (!platform::FindPathIgnoringCase(copy.c_str(), &found)) {
      // Nothing to put back: a removal killed half-way put it back already, the volume was
      // formatted or the copy taken away.
      DebugLog("The kept copy of %s is gone\n", Utf8(line.relative).c_str());
      continue;
    }
    const int holds = HoldsWritten(target, line);
    if (holds < 0) {
      DebugLog("Could not read %s to put it back: %s\n", Utf8(target).c_str(), LastErrorText());
      left.push_back(line);
      all = false;
      continue;
    }
    if (holds == 0) {
      // The file there changed since the install wrote it: it is the user's, newer than the copy.
      DebugLog("Not put back over a newer file: %s\n", Utf8(target).c_str());
    } else {
      // A rename needs no room on a full volume. The file there may be read-only, as the user's
      // boot manager is.
      const uint32_t attributes = platform::GetPathAttributes(target.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) platform::SetPathAttributes(target.c_str(), FILE_ATTRIBUTE_NORMAL);
      const uint32_t kept = platform::GetPathAttributes(found.c_str());
      if (!platform::MovePath(found.c_str(), target.c_str(), platform::kMoveReplaceExisting)) {
        DebugLog("Could not put %s back: %s\n", Utf8(target).c_str(), LastErrorText());
        if (attributes != INVALID_FILE_ATTRIBUTES) platform::SetPathAttributes(target.c_str(), attributes);
        left.push_back(line);
        all = false;
        continue;
      }
      // Set anew under the name it has now: NTFS keeps a copy of them in the folder's entry, which
      // a rename does not bring up to date.
      if (kept != INVALID_FILE_ATTRIBUTES && kept != FILE_ATTRIBUTE_NORMAL) {
        platform::SetPathAttributes(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        platform::SetPathAttributes(target.c_str(), kept);
      }
      DropEmptyKeptFolders(partition, line.relative);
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

void RecordWrittenFiles(const Partition* partition, const std::vector<std::u16string>& relatives) {
  if (partition == nullptr || partition->drivePath.IsEmpty() || relatives.empty()) return;
  std::vector<Line> lines = ReadLines();
  bool changed = false;
  for (Line& line : lines) {
    if (line.partition != partition->partitionNumber) continue;
    const std::u16string lower = Lower(line.relative);
    if (std::none_of(relatives.begin(), relatives.end(), [&](const auto& r) { return Lower(r) == lower; })) continue;
    const std::u16string target = platform::SpellAsOnVolume((Root(partition) + line.relative).c_str());
    platform::PathInfo info;
    if (!platform::GetPathInfo(target.c_str(), &info)) continue;
    const std::string sha256 = FileSha256Hex(target.c_str());
    if (sha256.empty()) continue;
    line.length = info.size;
    line.sha256 = sha256;
    changed = true;
  }
  if (changed && !WriteLines(lines)) DebugLog("Could not record the files written: %s\n", LastErrorText());
}

bool UserFilesKept(BootEntryKind kind) {
  const std::vector<Line> lines = ReadLines();
  return std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return (l.entries & Bit(kind)) != 0; });
}
