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
#include "base/payload_archive.h"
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

// "<entries>|<partition number>|<path below the root>" and, for each content the install may leave
// there, "|<length>|<SHA-256>"; the entries a bit each (BootEntryKind), and kMade where nothing of
// the user's was there (no copy: the removal takes the file away). The contents are recorded before
// the first write; records of older versions name one, written after it, or none.
constexpr const char16_t* kKeptFiles = u"KeptFiles";
constexpr unsigned kMade = 0x10;
// What the RAM-disk road recorded it made ("<partition number>|<path below the root>").
constexpr const char16_t* kMadeFiles = u"PEFiles";

unsigned Bit(BootEntryKind kind) { return kind == BootEntryKind::BootMenu ? 1u : 2u; }
constexpr unsigned kEntryBits = 3u;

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
  std::vector<WrittenContent> written;  // empty: what the install wrote is not known
};

bool Parse(const std::u16string& text, Line* line) {
  const size_t a = text.find(u'|');
  const size_t b = a == std::u16string::npos ? a : text.find(u'|', a + 1);
  if (b == std::u16string::npos || b + 1 >= text.size()) return false;
  line->entries = static_cast<unsigned>(std::strtoul(Utf8(text.substr(0, a)).c_str(), nullptr, 10));
  line->partition = static_cast<uint32_t>(std::strtoul(Utf8(text.substr(a + 1, b - a - 1)).c_str(), nullptr, 10));
  line->relative = text.substr(b + 1);
  // Windows names hold no "|": one after the path starts the written contents' lengths and digests.
  const size_t c = line->relative.find(u'|');
  if (c != std::u16string::npos) {
    std::u16string written = line->relative.substr(c + 1);
    line->relative.resize(c);
    for (;;) {
      const size_t d = written.find(u'|');
      if (d == std::u16string::npos) break;
      const size_t e = written.find(u'|', d + 1);
      WrittenContent content;
      content.length = std::strtoull(Utf8(written.substr(0, d)).c_str(), nullptr, 10);
      content.sha256 = NormalisedSha256(Utf8(written.substr(d + 1, e == std::u16string::npos ? e : e - d - 1)));
      if (!content.sha256.empty()) line->written.push_back(content);
      if (e == std::u16string::npos) break;
      written = written.substr(e + 1);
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
  for (const WrittenContent& content : line.written) {
    std::snprintf(head, sizeof head, "|%llu|", static_cast<unsigned long long>(content.length));
    text +=
        std::u16string(head, head + std::strlen(head)) + std::u16string(content.sha256.begin(), content.sha256.end());
  }
  return text;
}

// Adds the contents of `more` that `line` does not name yet.
void AddWritten(Line* line, const std::vector<WrittenContent>& more) {
  for (const WrittenContent& content : more)
    if (std::none_of(line->written.begin(), line->written.end(),
                     [&](const WrittenContent& w) { return w.length == content.length && w.sha256 == content.sha256; }))
      line->written.push_back(content);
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

enum class Holds { Absent, Written, Other, Unknown, Unreadable };

// Whether the file at `path` holds one of the contents `line` recorded as written there; Unknown
// when the line names none and the file is not provably the program's own loader.
Holds HoldsWritten(const std::u16string& path, const Line& line) {
  platform::PathInfo info;
  if (!platform::GetPathInfo(path.c_str(), &info)) return Holds::Absent;
  if (line.written.empty()) {
    const size_t cut = line.relative.find_last_of(u'\\');
    const std::u16string name = line.relative.substr(cut == std::u16string::npos ? 0 : cut + 1);
    for (const char16_t* loader : {u"VGLDR", u"VGLDR.mbr"})
      if (line.relative.find(u'\\') == std::u16string::npos && Lower(name) == Lower(loader) &&
          HoldsProgramsLoader(path, loader))
        return Holds::Written;
    return Holds::Unknown;
  }
  if (std::none_of(line.written.begin(), line.written.end(),
                   [&](const WrittenContent& w) { return w.length == info.size; }))
    return Holds::Other;
  const std::string sha256 = FileSha256Hex(path.c_str());
  if (sha256.empty()) return Holds::Unreadable;
  return std::any_of(line.written.begin(), line.written.end(),
                     [&](const WrittenContent& w) { return w.length == info.size && w.sha256 == sha256; })
             ? Holds::Written
             : Holds::Other;
}

// Whether the RAM-disk road recorded, before it made it, the file at `relative` on partition `number`.
bool RecordedAsMade(uint32_t number, const std::u16string& relative) {
  std::vector<std::u16string> made;
  if (!SettingsStore::ReadMultiString(kBootEntryKey, kMadeFiles, &made)) return false;
  char head[16];
  std::snprintf(head, sizeof head, "%u|", number);
  const std::u16string line = Lower(std::u16string(head, head + std::strlen(head)) + relative);
  return std::any_of(made.begin(), made.end(), [&](const std::u16string& m) { return Lower(m) == line; });
}

// Takes the file at `path` away (it may be hidden, system and read-only, as the loader is).
bool TakeAway(const std::u16string& path) {
  const uint32_t attributes = platform::GetPathAttributes(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  platform::SetPathAttributes(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (platform::RemoveFile(path.c_str())) return true;
  DebugLog("Could not delete %s: %s\n", Utf8(path).c_str(), LastErrorText());
  platform::SetPathAttributes(path.c_str(), attributes);
  return false;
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

WrittenContent ContentOf(const std::string& bytes) { return {bytes.size(), Sha256Hex(bytes.data(), bytes.size())}; }

bool HoldsProgramsLoader(const std::u16string& path, const char16_t* name, bool cutToo) {
  const bool withMenu = Lower(name) == u"vgldr";
  const char* entry = withMenu ? "boot/vgldr/VGLDR" : "boot/vgldr/VGLDR.mbr";
  platform::PathInfo info;
  if (!platform::GetPathInfo(path.c_str(), &info) || (info.attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  uint32_t size = 0;
  void* data = PayloadArchive::Instance()->ReadFile(entry, &size);
  if (data == nullptr) return false;
  const std::string loader(static_cast<const char*>(data), size);
  std::free(data);
  // The menu the install appends to the loader is one short text of its own.
  constexpr uint64_t kMenuAtMost = 4096;
  if (info.size > loader.size() + (withMenu ? kMenuAtMost : 0) || (!cutToo && info.size < loader.size()) ||
      info.size == 0)
    return false;
  auto file = platform::File::Open(path.c_str(), platform::kAccessRead, platform::kShareRead,
                                   platform::CreateDisposition::OpenExisting);
  if (!file) return false;
  std::string bytes(static_cast<size_t>(info.size), '\0');
  size_t done = 0, at = 0;
  while (at < bytes.size() && file->Read(bytes.data() + at, bytes.size() - at, &done) && done > 0) at += done;
  if (at != bytes.size()) return false;
  const size_t common = std::min(bytes.size(), loader.size());
  if (bytes.compare(0, common, loader, 0, common) != 0) return false;
  return bytes.size() <= loader.size() || bytes.compare(loader.size(), 14, "find --set-roo") == 0;
}

bool KeepUserFile(const Partition* partition, const std::u16string& relative, BootEntryKind kind,
                  const std::vector<WrittenContent>& next, bool recordNew) {
  if (partition == nullptr || partition->drivePath.IsEmpty()) return true;
  const std::u16string root = Root(partition);
  bool whole = false;
  const std::u16string target = platform::SpellAsOnVolume((root + relative).c_str(), &whole);
  platform::PathInfo info;
  const bool there = whole && platform::GetPathInfo(target.c_str(), &info);
  if (there && (info.attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  const std::u16string spelled = there ? target.substr(root.size()) : relative;
  std::vector<Line> lines = ReadLines();
  const std::u16string copy = KeptCopy(partition, spelled);
  auto same = [&](const Line& l) {
    return l.partition == partition->partitionNumber && Lower(l.relative) == Lower(spelled);
  };
  auto line = std::find_if(lines.begin(), lines.end(), same);
  if (!there) {
    // Nothing of the user's to keep: a copy kept earlier stays kept, and what this install writes
    // is recorded as its own.
    std::u16string found;
    if (line != lines.end() && !(line->entries & kMade) && !platform::FindPathIgnoringCase(copy.c_str(), &found)) {
      // Its copy is gone as well: what is written now is the program's alone.
      *line = {Bit(kind) | kMade, partition->partitionNumber, spelled, next};
    } else if (line != lines.end()) {
      line->entries |= Bit(kind);
      AddWritten(&*line, next);
    } else if (recordNew) {
      lines.push_back({Bit(kind) | kMade, partition->partitionNumber, spelled, next});
    } else {
      return true;
    }
    if (WriteLines(lines)) return true;
    DebugLog("Could not record %s before it is written: %s\n", Utf8(target).c_str(), LastErrorText());
    return false;
  }
  // A fresh copy a killed run left beside either is no one's.
  platform::RemoveLeftoverFreshNames(target.c_str());
  platform::RemoveLeftoverFreshNames(copy.c_str());
  std::u16string found;
  if (line != lines.end() && ((line->entries & kMade) || platform::FindPathIgnoringCase(copy.c_str(), &found))) {
    const Holds holds = HoldsWritten(target, *line);
    if (holds == Holds::Unreadable) {
      DebugLog("Could not read %s to tell whether it changed: %s\n", Utf8(target).c_str(), LastErrorText());
      return false;
    }
    if (holds == Holds::Unknown) {
      // An older record, or an install killed before it recorded what it wrote: the file there may
      // be a newer one of the user's, and only one copy can be kept.
      DebugLog("%s may have changed since it was replaced; remove the PE before it is replaced again\n",
               Utf8(target).c_str());
      return false;
    }
    if (holds == Holds::Written) {
      line->entries |= Bit(kind);
      AddWritten(&*line, next);
      if (WriteLines(lines)) return true;
      DebugLog("Could not record %s before it is written: %s\n", Utf8(target).c_str(), LastErrorText());
      return false;
    }
    // Written since the install replaced or made it (a system update): that file is the user's now.
    DebugLog("%s changed since it was replaced: it is kept in place of the older copy\n", Utf8(target).c_str());
    if (!found.empty()) platform::SetPathAttributes(found.c_str(), FILE_ATTRIBUTE_NORMAL);
  } else if (line == lines.end() && RecordedAsMade(partition->partitionNumber, spelled)) {
    // A file the PE install recorded it made (its addition, its boot manager) is the program's: the
    // PE entry's removal takes it away.
    return true;
  } else if (line == lines.end() && ((spelled.find(u'\\') == std::u16string::npos &&
                                      (Lower(spelled) == u"vgldr" || Lower(spelled) == u"vgldr.mbr") &&
                                      HoldsProgramsLoader(target, spelled.c_str())))) {
    // The other entry's loader, of a version that recorded none: the program's, not the user's.
    lines.push_back({Bit(kind) | kMade, partition->partitionNumber, spelled, next});
    if (WriteLines(lines)) return true;
    DebugLog("Could not record %s before it is written: %s\n", Utf8(target).c_str(), LastErrorText());
    return false;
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
  std::erase_if(lines, same);
  lines.push_back({Bit(kind), partition->partitionNumber, spelled, next});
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
    if ((line.entries & kEntryBits & ~Bit(kind)) != 0) {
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
    const Holds holds = HoldsWritten(target, line);
    if (holds == Holds::Unreadable) {
      DebugLog("Could not read %s to put it back: %s\n", Utf8(target).c_str(), LastErrorText());
      left.push_back(line);
      all = false;
      continue;
    }
    if (line.entries & kMade) {
      // Nothing of the user's was there: the file goes when it is what the install wrote.
      if (holds == Holds::Written && !TakeAway(target)) {
        left.push_back(line);
        all = false;
      } else if (holds == Holds::Other || holds == Holds::Unknown) {
        DebugLog("Not taken away, changed since it was written: %s\n", Utf8(target).c_str());
      }
      continue;
    }
    const std::u16string copy = KeptCopy(partition, line.relative);
    std::u16string found;
    if (!platform::FindPathIgnoringCase(copy.c_str(), &found)) {
      // Nothing to put back: a removal killed half-way put it back already, the volume was
      // formatted or the copy taken away.
      DebugLog("The kept copy of %s is gone\n", Utf8(line.relative).c_str());
      continue;
    }
    if (holds == Holds::Unknown) {
      // Nothing tells whether the file there is the install's or a newer one of the user's: both stay.
      DebugLog("Not put back over %s, which may be newer: the older copy stays as %s\n", Utf8(target).c_str(),
               Utf8(found).c_str());
      continue;
    }
    if (holds == Holds::Other) {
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
    if (!line.written.empty() ||
        std::none_of(relatives.begin(), relatives.end(), [&](const auto& r) { return Lower(r) == lower; }))
      continue;
    const std::u16string target = platform::SpellAsOnVolume((Root(partition) + line.relative).c_str());
    platform::PathInfo info;
    if (!platform::GetPathInfo(target.c_str(), &info)) continue;
    const std::string sha256 = FileSha256Hex(target.c_str());
    if (sha256.empty()) continue;
    line.written.push_back({info.size, sha256});
    changed = true;
  }
  if (changed && !WriteLines(lines)) DebugLog("Could not record the files written: %s\n", LastErrorText());
}

bool UserFilesKept(BootEntryKind kind) {
  const std::vector<Line> lines = ReadLines();
  return std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return (l.entries & Bit(kind)) != 0; });
}

bool LoaderRecorded(BootEntryKind kind) {
  const std::vector<Line> lines = ReadLines();
  return std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
    return (l.entries & Bit(kind)) != 0 && (Lower(l.relative) == u"vgldr" || Lower(l.relative) == u"vgldr.mbr");
  });
}
