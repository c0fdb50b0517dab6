#include "boot/local_pe_boot_entry.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/environment.h"
#include "base/error_text.h"
#include "base/payload_archive.h"
#include "base/system_version.h"
#include "base/temp_paths.h"
#include "boot/kept_files.h"
#include "boot/ntldr_files.h"
#include "boot/pe_install.h"
#include "boot/profile_file.h"
#include "boot/tool_runners.h"
#include "boot/volume_letter.h"
#include "disk/disk_model.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/path_case.h"
#include "platform/settings_store.h"

using platform::SettingsStore;

namespace {

LocalPEBootEntry* g_instance = nullptr;

std::string Utf8(const char16_t* text) {
  char* s = WideToUtf8(text);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// A title goes into "\"%s\"": a double quote would end it and add options, a control character
// could end the line. A trailing backslash is doubled so that it does not escape the closing quote.
bool QuotableTitle(const char16_t* title, WideString* out) {
  std::u16string t = title ? title : u"";
  for (char16_t c : t)
    if (c == u'"' || c < 0x20 || c == 0x7F) return false;
  size_t slashes = 0;
  while (slashes < t.size() && t[t.size() - 1 - slashes] == u'\\') ++slashes;
  t.append(slashes, u'\\');
  *out = t.c_str();
  return true;
}

struct Step {
  WideString command;
  bool mustSucceed;
  int creates;  // 0 nothing, 1 creates G, 2 creates G+1
};

void AddStep(std::vector<Step>* steps, bool mustSucceed, int creates, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  WideString command;
  command.FormatV(format, args);
  va_end(args);
  steps->push_back({command, mustSucceed, creates});
}

std::vector<Step> RamdiskSteps(const WideString& g, const WideString& g1, const BcdEntryPlan& plan,
                               const WideString& title) {
  const bool recovery = plan.kind == BootEntryKind::Recovery;
  const char16_t* wim = recovery ? u"KEXORecovery.wim" : u"KEXOBoot.wim";
  const char16_t L = plan.imageLetter;
  std::vector<Step> s;
  auto add = [&s](bool must, int creates, const char16_t* format, auto... args) {
    AddStep(&s, must, creates, format, args...);
  };
  add(true, 1, u" /create %s /d \"%s\" /device", g.GetText(), title.GetText());
  add(true, 0, u" /set %s ramdisksdidevice partition=%c:", g.GetText(), L);
  add(true, 0, u" /set %s ramdisksdipath \\boot\\boot.sdi", g.GetText());
  add(true, 2, u" /create %s /d \"%s\" /application OSLOADER", g1.GetText(), title.GetText());
  add(true, 0, u" /set %s device ramdisk=[%c:]\\KEXOPE\\%s,%s", g1.GetText(), L, wim, g.GetText());
  add(false, 0, u" /set %s device=%s", g1.GetText(), g.GetText());
  if (recovery && !plan.uefi)
    add(true, 0, u" /set %s path \\Windows\\system32\\boot\\winload.exe", g1.GetText());
  else
    add(true, 0, u" /set %s path \\Windows\\system32\\boot\\winload.efi", g1.GetText());
  add(true, 0, u" /set %s osdevice ramdisk=[%c:]\\KEXOPE\\%s,%s", g1.GetText(), L, wim, g.GetText());
  add(true, 0, u" /set %s systemroot \\Windows", g1.GetText());
  add(true, 0, u" /set %s detecthal yes", g1.GetText());
  add(true, 0, u" /set %s winpe yes", g1.GetText());
  add(false, 0, u" /set %s locale \"%s\"", g1.GetText(), GetUILanguageName());
  add(true, 0, u" /set %s bootmenupolicy Legacy", g1.GetText());
  add(true, 0, u" /displayorder %s /addlast", g1.GetText());
  add(true, 0, u" /set %s testsigning on", g.GetText());
  // The recovery entry starts once, at the next boot only: the default and the timeout stay, so a
  // recovery PE that cannot start leaves the machine booting as before.
  if (recovery)
    add(true, 0, u" /bootsequence %s", g1.GetText());
  else
    add(true, 0, u" /timeout %u", plan.timeout);
  return s;
}

std::vector<Step> BootSectorSteps(const WideString& g, const BcdEntryPlan& plan, const WideString& title) {
  std::vector<Step> s;
  auto add = [&s](bool must, int creates, const char16_t* format, auto... args) {
    AddStep(&s, must, creates, format, args...);
  };
  add(true, 1, u" /create %s /d \"%s\" /application bootsector", g.GetText(), title.GetText());
  add(true, 0, u" /set %s path \\VGLDR.mbr", g.GetText());
  add(false, 0, u" /set %s locale \"%s\"", g.GetText(), GetUILanguageName());
  add(true, 0, u" /displayorder %s /addlast", g.GetText());
  add(true, 0, u" /timeout %u", plan.timeout);
  add(true, 0, u" /set %s device boot", g.GetText());
  return s;
}

bool FileExists(const WideString& path) {
  platform::PathInfo info;
  return platform::GetPathInfo(path, &info);
}

// True when the file is not there (any more).
bool DeleteIfPresent(const WideString& path) {
  if (!FileExists(path)) return true;
  // The loaders are hidden and system, read-only on some volumes.
  const uint32_t attributes = platform::GetPathAttributes(path);
  platform::SetPathAttributes(path, FILE_ATTRIBUTE_NORMAL);
  if (platform::RemoveFile(path)) return true;
  DebugLog("Could not delete %s: %s\n", Utf8(path).c_str(), LastErrorText());
  if (attributes != INVALID_FILE_ATTRIBUTES) platform::SetPathAttributes(path, attributes);
  return false;
}

bool ReadWholeFile(const WideString& path, std::vector<uint8_t>* bytes) {
  auto file = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                   platform::CreateDisposition::OpenExisting);
  if (!file) return false;
  uint8_t buffer[4096];
  size_t done = 0;
  do {
    if (!file->Read(buffer, sizeof buffer, &done)) return false;
    bytes->insert(bytes->end(), buffer, buffer + done);
  } while (done > 0);
  return true;
}

// The boot manager's timeout before the entry changed it: 4 bytes, or none when the store had none.
constexpr const char16_t* kSavedTimeout = u"BCDTimeout";
// The timeout the entry set, 4 bytes: the one before is given back only while the store holds this.
constexpr const char16_t* kSetTimeout = u"BCDTimeoutSet";
// The boot manager's default before the entry: 16 bytes, or none when the store had none.
constexpr const char16_t* kSavedDefault = u"BCDDefault";
// What the boot.ini road changed among the NT loader's files (UndoNtldrFiles).
constexpr const char16_t* kSavedBootFiles = u"BootFiles";
// boot.ini's attributes when its bytes were kept ("BootIni"), 4 bytes: they go back with them.
constexpr const char16_t* kSavedBootIniAttributes = u"BootIniAttributes";
// What the RAM-disk road made: "<partition number>|<path below the root>", a folder's ending in "\\".
constexpr const char16_t* kMadeFiles = u"PEFiles";

// Keeps the store's timeout and default unless an earlier, unfinished install kept them already
// (those are the user's), and the timeout this install sets. False when the store cannot be listed.
bool SaveBootManager(BCDEditConfig* tool, uint32_t setSeconds) {
  if (!SettingsStore::CreateKey(kBootEntryKey)) return false;
  std::vector<uint8_t> kept;
  if (!SettingsStore::ReadBinary(kBootEntryKey, kSavedTimeout, &kept)) {
    bool present = false;
    uint32_t seconds = 0;
    if (!tool->ReadTimeout(&present, &seconds)) {
      DebugLog("Could not read the boot manager's timeout\n");
      return false;
    }
    if (!SettingsStore::WriteBinary(kBootEntryKey, kSavedTimeout, &seconds, present ? sizeof seconds : 0)) return false;
  }
  if (!SettingsStore::ReadBinary(kBootEntryKey, kSavedDefault, &kept)) {
    bool present = false;
    Guid entry{};
    if (!tool->ReadDefault(&present, &entry)) {
      DebugLog("Could not read the boot manager's default\n");
      return false;
    }
    if (!SettingsStore::WriteBinary(kBootEntryKey, kSavedDefault, &entry, present ? sizeof entry : 0)) return false;
  }
  return SettingsStore::WriteBinary(kBootEntryKey, kSetTimeout, &setSeconds, sizeof setSeconds);
}

// Puts the saved timeout back while the store holds the one the install set (one the user chose
// since stays theirs); true when there is none saved or nothing is left to do.
bool RestoreTimeout(BCDEditConfig* tool) {
  std::vector<uint8_t> kept, set;
  if (!SettingsStore::ReadBinary(kBootEntryKey, kSavedTimeout, &kept)) return true;
  uint32_t seconds = 0;
  const bool present = kept.size() == sizeof seconds;
  if (present) std::memcpy(&seconds, kept.data(), sizeof seconds);
  bool nowPresent = false;
  uint32_t now = 0;
  if (!tool->ReadTimeout(&nowPresent, &now)) {
    DebugLog("Could not give the boot manager its timeout back\n");
    return false;
  }
  if (nowPresent == present && (!present || now == seconds)) return true;
  // A record of an older install has no timeout it set: it gives its saved one back as before.
  uint32_t installSet = 0;
  if (SettingsStore::ReadBinary(kBootEntryKey, kSetTimeout, &set) && set.size() == sizeof installSet) {
    std::memcpy(&installSet, set.data(), sizeof installSet);
    if (!nowPresent || now != installSet) return true;
  }
  WideString command;
  if (present)
    command.Format(u" /timeout %u", seconds);
  else
    command = u" /deletevalue {9dea862c-5cdd-4e70-acc1-f32b344d4795} timeout";
  tool->RunCommand(command);
  if (!tool->ReadTimeout(&nowPresent, &now) || nowPresent != present || (present && now != seconds)) {
    DebugLog("Could not give the boot manager its timeout back\n");
    return false;
  }
  return true;
}

// When the entry G is the default (the user made it so), the entry that was the default before the
// install is made the default again, while the store still holds it. True when that is done or
// nothing is to be done.
bool RestoreDefault(BCDEditConfig* tool, const Guid& g) {
  std::vector<uint8_t> kept;
  if (!SettingsStore::ReadBinary(kBootEntryKey, kSavedDefault, &kept) || kept.size() != sizeof(Guid)) return true;
  Guid before;
  std::memcpy(&before, kept.data(), sizeof before);
  bool present = false;
  Guid now{};
  std::vector<Guid> held;
  if (!tool->ReadDefault(&present, &now) || !tool->EnumerateGuids(&held)) {
    DebugLog("Could not read the boot manager's default\n");
    return false;
  }
  if (!present || (now != g && now != NextGuid(g))) return true;
  if (std::find(held.begin(), held.end(), before) == held.end()) return true;  // the user's entry is gone
  WideString command;
  command.Format(u" /default %s", GuidToString(before).GetText());
  tool->RunCommand(command);
  if (!tool->ReadDefault(&present, &now) || !present || now != before) {
    DebugLog("Could not give the boot manager its default back\n");
    return false;
  }
  return true;
}

// Drops the boot-menu entry's record of what the boot manager had.
void ForgetBootManager() {
  for (const char16_t* value : {kSavedTimeout, kSetTimeout, kSavedDefault})
    SettingsStore::DeleteValue(kBootEntryKey, value);
}

// An entry of ours recorded under `valueName` (an install that failed half way or was killed, or one
// made again) goes before a new one is made: the record is all that finds its objects. False, the
// record kept, when the store still holds them.
bool RemoveRecordedEntry(const char16_t* valueName) {
  std::vector<uint8_t> value;
  if (!SettingsStore::ReadBinary(kBootEntryKey, valueName, &value) || value.size() != sizeof(Guid)) return true;
  Guid earlier;
  std::memcpy(&earlier, value.data(), sizeof earlier);
  if (DeleteBcdPair(earlier)) return true;
  DebugLog("Could not remove the earlier boot entry %s; it stays recorded\n", Utf8(GuidToString(earlier)).c_str());
  return false;
}

// Whether a recovery task's entry is armed (its record is there until the entry is taken away).
bool RecoveryTaskArmed() {
  std::vector<uint8_t> value;
  return SettingsStore::ReadBinary(kBootEntryKey, u"SavedBCDGuid", &value) ||
         SettingsStore::ReadBinary(kBootEntryKey, u"SavedBootIni", &value);
}

// The boot-menu PE's own image and ISO, which no recovery entry starts from.
bool MenuEntrysOwnFile(const std::u16string& relative) {
  return WideCompareNoCase(relative.c_str(), u"KEXOPE\\KEXOBoot.wim") == 0 ||
         WideCompareNoCase(relative.c_str(), u"KEXOPE\\QaPE.iso") == 0;
}

// Deletes what the PE install recorded it made on the system disk, the last made first, so each
// folder is empty when its turn comes; a folder that holds something else stays. With `keepForTask`
// all but the boot-menu PE's own image stays recorded, for the armed task's entry.
bool RemoveRecordedPeFiles(Disk* disk, bool keepForTask) {
  std::vector<std::u16string> made, kept;
  if (!SettingsStore::ReadMultiString(kBootEntryKey, kMadeFiles, &made)) return true;
  bool all = true;
  for (auto line = made.rbegin(); line != made.rend(); ++line) {
    const size_t bar = line->find(u'|');
    if (bar == std::u16string::npos || bar + 1 >= line->size()) continue;
    const uint32_t number =
        static_cast<uint32_t>(std::strtoul(std::string(line->begin(), line->begin() + bar).c_str(), nullptr, 10));
    std::u16string relative = line->substr(bar + 1);
    if (relative.find(u"..") != std::u16string::npos || relative[0] == u'\\') continue;
    if (keepForTask && !MenuEntrysOwnFile(relative)) {
      kept.insert(kept.begin(), *line);
      continue;
    }
    Partition* partition = nullptr;
    for (int i = 0; i < disk->partitions.GetCount(); ++i) {
      auto* p = static_cast<Partition*>(disk->partitions.Get(i));
      if (p->partitionNumber == number) partition = p;
    }
    // What cannot be taken away now stays recorded for the next removal.
    bool gone = partition && !partition->GetDrivePath().IsEmpty();
    if (gone) {
      const bool folder = relative.back() == u'\\';
      if (folder) relative.pop_back();
      const std::u16string path =
          platform::SpellAsOnVolume((partition->GetDrivePath() + u"\\" + relative.c_str()).GetText());
      if (!folder) {
        gone = DeleteIfPresent(path.c_str());
      } else if (!platform::RemoveFolder(path.c_str())) {
        // A folder that holds the user's files stays theirs.
        const uint32_t error = platform::GetLastError();
        gone = error == ERROR_DIR_NOT_EMPTY || !platform::FolderExists(path.c_str());
      }
    }
    if (!gone) {
      kept.insert(kept.begin(), *line);
      all = false;
    }
  }
  if (kept.empty())
    SettingsStore::DeleteValue(kBootEntryKey, kMadeFiles);
  else
    SettingsStore::WriteMultiString(kBootEntryKey, kMadeFiles, kept);
  return all;
}

// Deletes "VGLDR.mbr" and "VGLDR" at `root` where they hold the program's loader: a file of those
// names that the program did not write is the user's.
void RemoveProgramsLoaderAt(const WideString& root) {
  for (const char16_t* name : {u"VGLDR.mbr", u"VGLDR"}) {
    const std::u16string path = platform::SpellAsOnVolume((root + u"\\" + name).GetText());
    if (HoldsProgramsLoader(path, name, true))
      DeleteIfPresent(path.c_str());
    else if (FileExists(path.c_str()))
      DebugLog("%s is not the program's loader: it stays\n", Utf8(path.c_str()).c_str());
  }
}

// The boot volume of the system disk, reached by a letter (its own or one for the while).
std::unique_ptr<VolumeLetter> SystemBootVolume() {
  int index = 0;
  Disk* disk = DiskList::Instance()->FindSystemDisk(&index);
  if (!disk) return nullptr;
  Partition* boot = nullptr;
  char16_t* volume = disk->FindBootPartition(&boot);
  if (!volume) return nullptr;
  auto letter = std::make_unique<VolumeLetter>(boot, volume);
  std::free(volume);
  return letter->letter() ? std::move(letter) : nullptr;
}

}  // namespace

bool DeleteBcdPair(const Guid& g, bool withG, bool withG1) {
  BCDEditConfig* tool = BCDEditConfig::Instance();
  const Guid g1 = NextGuid(g);
  WideString del;
  for (const auto& [id, asked] : {std::pair{g1, withG1}, std::pair{g, withG}}) {
    if (!asked) continue;
    del.Format(u" /delete %s", GuidToString(id).GetText());
    tool->RunCommand(del);  // an object already gone is no failure: the listing decides
  }
  std::vector<Guid> held;
  if (!tool->EnumerateGuids(&held)) return false;
  auto holds = [&held](const Guid& x) { return std::find(held.begin(), held.end(), x) != held.end(); };
  return !(withG && holds(g)) && !(withG1 && holds(g1));
}

bool WriteBootIniBack(const char16_t* path, const std::vector<uint8_t>& saved, uint32_t attributes) {
  const WideString ini = platform::SpellAsOnVolume(path).c_str();
  const uint32_t now = platform::GetPathAttributes(ini);
  if (attributes == INVALID_FILE_ATTRIBUTES) attributes = now;
  // Copies a killed writer left beside it go; a file that holds the bytes already is left alone
  // (a full volume could not take a copy).
  platform::RemoveLeftoverFreshNames(ini);
  constexpr uint32_t kKept =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  std::vector<uint8_t> bytes;
  if (now != INVALID_FILE_ATTRIBUTES && (now & kKept) == (attributes & kKept) && ReadWholeFile(ini, &bytes) &&
      bytes == saved)
    return true;
  return ReplaceFileWhole(ini, std::string(saved.begin(), saved.end()),
                          attributes == INVALID_FILE_ATTRIBUTES ? attributes : attributes & ~FILE_ATTRIBUTE_DIRECTORY);
}

bool RecordBootIniEntry(const char16_t* bootVolume, const Guid& g) {
  if (!bootVolume || !*bootVolume || !SettingsStore::CreateKey(kBootEntryKey)) return false;
  WideString ini;
  ini.Format(u"%s\\boot.ini", bootVolume);
  ini = platform::SpellAsOnVolume(ini).c_str();
  if (!SettingsStore::WriteBinary(kBootEntryKey, u"BCDGuid", &g, sizeof g)) return false;
  std::vector<uint8_t> bytes;
  // A copy an earlier install kept and never wrote back is the user's file; this one may hold its
  // line. Its attributes go first: a record of the bytes alone would give them back without them.
  if (!SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &bytes)) {
    const uint32_t attributes = platform::GetPathAttributes(ini);
    if (!ReadWholeFile(ini, &bytes) || attributes == INVALID_FILE_ATTRIBUTES ||
        !SettingsStore::WriteBinary(kBootEntryKey, kSavedBootIniAttributes, &attributes, sizeof attributes) ||
        !SettingsStore::WriteBinary(kBootEntryKey, u"BootIni", bytes.data(), bytes.size()))
      return false;
  }
  // An earlier install that did not finish recorded what the user's files were like.
  std::vector<std::u16string> changes;
  if (SettingsStore::ReadMultiString(kBootEntryKey, kSavedBootFiles, &changes)) return true;
  changes = PlanNtldrFiles(bootVolume);
  return changes.empty() || SettingsStore::WriteMultiString(kBootEntryKey, kSavedBootFiles, changes);
}

Guid NextGuid(const Guid& g) {
  Guid next = g;
  next.data1 = g.data1 + 1u;
  return next;
}

void ApplyGuidPairRule(Guid* g, WideString* text) {
  std::vector<Guid>& taken = BCDEditConfig::Instance()->storeGuids;
  auto held = [&taken](const Guid& x) { return std::find(taken.begin(), taken.end(), x) != taken.end(); };
  while (held(*g) || held(NextGuid(*g))) *text = NewGuidString(g);
  taken.push_back(*g);
  taken.push_back(NextGuid(*g));
}

bool RunBcdEntrySequence(const Guid& g, const BcdEntryPlan& plan, const char16_t* valueName) {
  BCDEditConfig* tool = BCDEditConfig::Instance();
  const WideString gText = GuidToString(g);
  const WideString g1Text = GuidToString(NextGuid(g));
  WideString title;
  if (!QuotableTitle(plan.title, &title)) {
    DebugLog("Refused boot entry title %s: it holds a double quote or a control character\n", Utf8(plan.title).c_str());
    return false;
  }
  const bool menu = plan.kind == BootEntryKind::BootMenu;
  if (!RemoveRecordedEntry(valueName)) return false;
  // The entry is recorded before the store changes (the boot-menu entry with the timeout and
  // default it replaces), so that a run killed half way leaves objects that the removal, or the next
  // recovery task, finds and takes back.
  if (menu && !SaveBootManager(tool, plan.timeout)) DebugLog("The boot manager's timeout stays as the entry sets it\n");
  if (!SettingsStore::WriteBinary(kBootEntryKey, valueName, &g, sizeof g)) {
    DebugLog("Could not record the boot entry: %s\n", LastErrorText());
    return false;
  }
  const std::vector<Step> steps =
      plan.ramdisk ? RamdiskSteps(gText, g1Text, plan, title) : BootSectorSteps(gText, plan, title);
  bool createdG = false, createdG1 = false;
  WideString last;
  uint32_t code = 0;
  bool failed = false;
  for (const Step& step : steps) {
    last = step.command;
    code = tool->RunCommand(step.command);
    if (code == 0 && step.creates == 1) createdG = true;
    if (code == 0 && step.creates == 2) createdG1 = true;
    if (code != 0 && step.mustSucceed) {
      failed = true;
      break;
    }
  }
  if (!failed) return true;
  DebugLog("Execute cmd %s with %d returned\n", Utf8(last).c_str(), static_cast<int>(code));
  // Only what this run created is taken back: an object that already existed belongs to someone else.
  // The record goes only with the last of what it names: else the removal still finds the entry.
  const bool gone = (!createdG && !createdG1) || DeleteBcdPair(g, createdG, createdG1);
  const bool timeoutBack = !menu || RestoreTimeout(tool);
  if (timeoutBack && gone) {
    SettingsStore::DeleteValue(kBootEntryKey, valueName);
    if (menu) ForgetBootManager();
  } else {
    DebugLog("The boot entry %s could not be taken back whole; it stays recorded for its removal\n",
             Utf8(gText).c_str());
  }
  return false;
}

WideString BootVolumeOf(Disk* disk) {
  if (!disk) return WideString();
  Partition* boot = nullptr;
  char16_t* volume = disk->FindBootPartition(&boot);
  if (!volume) return WideString();
  WideString path = boot && !boot->GetDrivePath().IsEmpty() ? boot->GetDrivePath() : WideString(volume);
  std::free(volume);
  while (path.GetLength() > 0 && path.GetText()[path.GetLength() - 1] == u'\\') path = path.Left(path.GetLength() - 1);
  return path;
}

bool InstallBootIniEntry(const char16_t* bootVolume, Partition* systemPartition, const char16_t* title,
                         uint32_t timeout, BootEntryKind kind, const Guid& g) {
  const bool menu = kind == BootEntryKind::BootMenu;
  if (!bootVolume || !*bootVolume) return false;
  // The title becomes one line of boot.ini.
  for (const char16_t* c = title ? title : u""; *c; ++c)
    if (*c < 0x20 || *c == 0x7F) return false;
  WideString ini;
  ini.Format(u"%s\\boot.ini", bootVolume);
  ini = platform::SpellAsOnVolume(ini).c_str();

  if (menu) {
    if (!RecordBootIniEntry(bootVolume, g)) return false;
  } else {
    std::vector<uint8_t> bytes;
    if (SettingsStore::CreateKey(kBootEntryKey) && ReadWholeFile(ini, &bytes))
      SettingsStore::WriteBinary(kBootEntryKey, u"SavedBootIni", bytes.data(), bytes.size());
  }
  if (!menu) RemoveLoaderFilesFromPartition(systemPartition);
  if (!systemPartition || systemPartition->GetDrivePath().IsEmpty()) return false;
  const WideString drive = systemPartition->GetDrivePath();
  DebugLog("Extract grub bootloader to %s\n", Utf8(drive).c_str());
  // The user's files of the loader's names there are kept, and the loader recorded, before it is written.
  if (!KeepUsersLoader(systemPartition, drive, kind, nullptr)) return false;
  if (menu) InstallNtldrFiles(bootVolume);
  PayloadArchive* payload = PayloadArchive::Instance();
  if (!payload->IsOpen() || !payload->ExtractFolder("boot/vgldr/", drive)) return false;

  const uint32_t iniAttributes = platform::GetPathAttributes(ini);
  const WideString mbr = platform::SpellAsOnVolume(drive + u"\\VGLDR.mbr").c_str();
  const WideString loader = platform::SpellAsOnVolume(drive + u"\\VGLDR").c_str();
  const uint32_t hiddenSystem = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN;
  if (menu ? !SetFileAttributesNt(mbr, 6) : !platform::SetPathAttributes(mbr, hiddenSystem)) return false;
  if (!platform::SetPathAttributes(loader, hiddenSystem)) return false;
  if (!platform::SetPathAttributes(ini, FILE_ATTRIBUTE_NORMAL)) {
    DebugLog("Could not set boot.ini attributes: %s\n", LastErrorText());
    return false;
  }
  WideString menuKey;
  menuKey.Format(u"%c:\\VGLDR.mbr", drive.GetText()[0]);
  if (!WriteProfileString(u"operating systems", menuKey, title, ini)) {
    DebugLog("Could not write boot.ini string: %s\n", LastErrorText());
    return false;
  }
  WideString value;
  if (menu)
    value.Format(u"%u", timeout);
  else
    value = u"0";
  if (!WriteProfileString(u"boot loader", u"timeout", value, ini)) {
    DebugLog("Could not write boot.ini string: %s\n", LastErrorText());
    return false;
  }
  if (!menu && !WriteProfileString(u"boot loader", u"default", menuKey, ini)) return false;
  if (iniAttributes != INVALID_FILE_ATTRIBUTES) {
    if (menu)
      SetFileAttributesNt(ini, iniAttributes & ~FILE_ATTRIBUTE_DIRECTORY);
    else
      platform::SetPathAttributes(ini, iniAttributes & ~FILE_ATTRIBUTE_DIRECTORY);
  }
  return true;
}

LocalPEBootEntry* LocalPEBootEntry::Instance() {
  if (!g_instance) {
    g_instance = new LocalPEBootEntry;
    SetTeardown(TeardownStep::LocalPEBootEntry, &LocalPEBootEntry::DestroyInstance);
  }
  return g_instance;
}

void LocalPEBootEntry::DestroyInstance() {
  delete g_instance;
  g_instance = nullptr;
}

LocalPEBootEntry::LocalPEBootEntry() {
  bcdMode = GetNtVersionNumbers().major > 5;
  if (SettingsStore::KeyExists(kBootEntryKey)) {
    std::vector<uint8_t> value;
    if (bcdMode) {
      if (SettingsStore::ReadBinary(kBootEntryKey, u"BCDGuid", &value) && value.size() == sizeof(Guid)) {
        std::memcpy(&guid, value.data(), sizeof guid);
        guidText = GuidToString(guid);
        installed = 1;
        return;
      }
    } else if (SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &value)) {
      installed = 1;
    }
    // A removal that stopped half-way (killed, or a file it could not put back) is offered again
    // while it left a kept file of the user's, or files of the entry's that no armed task needs.
    std::vector<std::u16string> made;
    if (UserFilesKept(BootEntryKind::BootMenu) ||
        (SettingsStore::ReadMultiString(kBootEntryKey, kMadeFiles, &made) && !RecoveryTaskArmed()))
      installed = 1;
  }
  guidText = NewGuidString(&guid);
  if (!bcdMode) return;
  ApplyGuidPairRule(&guid, &guidText);
}

bool LocalPEBootEntry::CreateBCDEntry(Disk* disk, Partition* imagePartition, const char16_t* title, uint32_t timeout) {
  BCDEditConfig::Instance();
  BcdEntryPlan plan;
  plan.kind = BootEntryKind::BootMenu;
  plan.ramdisk = disk && disk->partitionStyle == kPartitionStyleGpt;
  const WideString drive = imagePartition ? imagePartition->GetDrivePath() : WideString();
  plan.imageLetter = drive.IsEmpty() ? u'\0' : drive.GetText()[0];
  plan.title = title;
  plan.timeout = timeout;
  return RunBcdEntrySequence(guid, plan, u"BCDGuid");
}

bool LocalPEBootEntry::RemoveBCDEntry() {
  std::vector<uint8_t> recorded;
  // A removal that stopped after its entry went is finished without it: nothing of it is in the store.
  if (!SettingsStore::ReadBinary(kBootEntryKey, u"BCDGuid", &recorded)) return true;
  BCDEditConfig* tool = BCDEditConfig::Instance();
  // The record goes only once the store no longer holds the entry and has its timeout back:
  // otherwise a later install would pick new GUIDs and this entry could never be removed. The
  // default goes back first, while the store still shows whether the entry is it.
  const bool deleted = RestoreDefault(tool, guid) && DeleteBcdPair(guid);
  const bool timeout = deleted && RestoreTimeout(tool);
  if (!deleted || !timeout) {
    DebugLog("Could not remove the boot entry %s from the store\n", Utf8(guidText).c_str());
    return false;
  }
  if (SettingsStore::KeyExists(kBootEntryKey)) {
    SettingsStore::DeleteValue(kBootEntryKey, u"BCDGuid");
    ForgetBootManager();
  }
  return true;
}

bool LocalPEBootEntry::InstallBootIni(Disk* disk, Partition* systemPartition, const char16_t* title, uint32_t timeout) {
  return InstallBootIniEntry(BootVolumeOf(disk), systemPartition, title, timeout, BootEntryKind::BootMenu, guid);
}

bool LocalPEBootEntry::RestoreBootIni() {
  int index = 0;
  Disk* disk = DiskList::Instance()->FindSystemDisk(&index);
  if (!disk) return false;
  char16_t fileSystem[128] = {};
  if (!disk->GetPartitionData(fileSystem, 128)) return false;
  // boot.ini lives on the boot volume, which may have no letter of its own (as at the install).
  std::unique_ptr<VolumeLetter> boot = SystemBootVolume();
  if (!boot) {
    DebugLog("Could not reach the boot volume to write boot.ini back\n");
    return false;
  }
  return RestoreBootIniAt(boot->drivePath());
}

bool LocalPEBootEntry::RestoreBootIniAt(const char16_t* bootVolume) {
  WideString ini;
  ini.Format(u"%s\\boot.ini", bootVolume);
  if (!SettingsStore::KeyExists(kBootEntryKey)) return false;
  std::vector<uint8_t> saved, kept;
  uint32_t attributes = INVALID_FILE_ATTRIBUTES;
  if (SettingsStore::ReadBinary(kBootEntryKey, kSavedBootIniAttributes, &kept) && kept.size() == sizeof attributes)
    std::memcpy(&attributes, kept.data(), sizeof attributes);
  if (SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &saved)) {
    // The saved bytes are the only copy of the user's boot.ini: they go from the settings only once
    // the file holds them again, or, while a recovery task is armed (its line took the entry's key),
    // once they are what the task writes back when it is taken away.
    std::vector<uint8_t> armed;
    if (SettingsStore::ReadBinary(kBootEntryKey, u"SavedBootIni", &armed)) {
      if (!SettingsStore::WriteBinary(kBootEntryKey, u"SavedBootIni", saved.data(), saved.size())) {
        DebugLog("Could not keep boot.ini for the armed recovery task: %s\n", LastErrorText());
        return false;
      }
    } else if (!WriteBootIniBack(ini, saved, attributes)) {
      DebugLog("Could not open boot.ini file: %s\n", LastErrorText());
      return false;
    }
    std::vector<std::u16string> changes;
    if (SettingsStore::ReadMultiString(kBootEntryKey, kSavedBootFiles, &changes) &&
        !UndoNtldrFiles(bootVolume, changes)) {
      DebugLog("Could not give the NT loader files back: %s\n", LastErrorText());
      return false;
    }
  }
  SettingsStore::DeleteValue(kBootEntryKey, kSavedBootFiles);
  SettingsStore::DeleteValue(kBootEntryKey, u"BootIni");
  SettingsStore::DeleteValue(kBootEntryKey, kSavedBootIniAttributes);
  SettingsStore::DeleteValue(kBootEntryKey, u"BCDGuid");
  return true;
}

bool LocalPEBootEntry::RemoveLoaderFiles() {
  int index = 0;
  Disk* disk = DiskList::Instance()->FindSystemDisk(&index);
  if (!disk) return false;
  // The loader is recorded before it is written, as every file the install writes over the user's,
  // and goes with them. An install of an older version recorded none: its loader is looked for where
  // its road put it, on the boot volume of an MBR disk (through a letter given for the while where
  // it has none) and, before Vista, on the system partition, and goes only where it is the
  // program's. A recovery task armed meanwhile starts from what the PE entry left: before Vista the
  // loader (the task wrote its own over it), else the boot manager, its store and its RAM disk's SDI file.
  const bool taskArmed = RecoveryTaskArmed();
  bool reached = true;
  if (disk->layout.style != formats::LayoutStyle::Gpt && !LoaderRecorded(BootEntryKind::BootMenu)) {
    if (bcdMode || !taskArmed) {
      if (std::unique_ptr<VolumeLetter> boot = SystemBootVolume()) {
        RemoveProgramsLoaderAt(boot->drivePath());
      } else {
        DebugLog("Could not reach the boot volume to take the loader away\n");
        reached = false;
      }
    }
    if (!bcdMode && !taskArmed) RemoveLoaderFilesFromPartition(static_cast<Partition*>(disk->partitions.Get(index)));
  }
  // The user's files the install wrote over go back before the folders it made are taken away.
  const bool back = PutBackUserFiles(BootEntryKind::BootMenu);
  if (!back) DebugLog("Could not put back every file the PE replaced\n");
  return RemoveRecordedPeFiles(disk, taskArmed) && back && reached;
}

namespace {

// Deletes what the PE install recorded it made unless the PE entry's record is there (its removal
// takes them); with `keepForTask` what an armed task starts from stays.
void RemovePeFilesOfNoEntry(bool keepForTask) {
  std::vector<uint8_t> value;
  if (SettingsStore::ReadBinary(kBootEntryKey, u"BCDGuid", &value) ||
      SettingsStore::ReadBinary(kBootEntryKey, u"BootIni", &value))
    return;
  std::vector<std::u16string> made;
  if (!SettingsStore::ReadMultiString(kBootEntryKey, kMadeFiles, &made)) return;
  int index = 0;
  if (Disk* disk = DiskList::Instance()->FindSystemDisk(&index)) RemoveRecordedPeFiles(disk, keepForTask);
}

}  // namespace

void ReleasePeFilesKeptForTask() {
  if (RecoveryTaskArmed() || LocalPEInstallBusy) return;
  RemovePeFilesOfNoEntry(false);
}

void TakeBackFailedInstall() {
  // The user's files it wrote over go back before the folders it made are taken away.
  PutBackUserFiles(BootEntryKind::BootMenu);
  RemovePeFilesOfNoEntry(RecoveryTaskArmed());
}

void RecordPeFileMade(uint32_t partitionNumber, const std::u16string& relative) {
  std::vector<std::u16string> made;
  SettingsStore::ReadMultiString(kBootEntryKey, kMadeFiles, &made);
  char number[16];
  std::snprintf(number, sizeof number, "%u|", partitionNumber);
  const std::u16string line = std::u16string(number, number + std::strlen(number)) + relative;
  if (std::find(made.begin(), made.end(), line) != made.end()) return;
  made.push_back(line);
  if (SettingsStore::CreateKey(kBootEntryKey)) SettingsStore::WriteMultiString(kBootEntryKey, kMadeFiles, made);
}

void RemoveLoaderFilesFromPartition(Partition* partition) {
  if (!partition || partition->GetDrivePath().IsEmpty()) return;
  RemoveProgramsLoaderAt(partition->GetDrivePath());
}

bool SetFileAttributesNt(const char16_t* path, uint32_t attributes) {
  // Opened for writing without sharing first, as the system call needs: a file in use fails.
  auto file = platform::File::Open(path, platform::kAccessWrite, 0, platform::CreateDisposition::OpenExisting);
  if (!file) return false;
  file.reset();
  // FILE_ATTRIBUTE_NORMAL counts only alone.
  const uint32_t value = attributes & ~FILE_ATTRIBUTE_NORMAL;
  return platform::SetPathAttributes(path, value ? value : FILE_ATTRIBUTE_NORMAL);
}
