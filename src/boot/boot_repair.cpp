#include "boot/boot_repair.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/debug_log.h"
#include "base/environment.h"
#include "base/error_text.h"
#include "base/payload_archive.h"
#include "base/wide_string.h"
#include "boot/ntldr_files.h"
#include "boot/pe_version.h"
#include "boot/tool_runners.h"
#include "boot/volume_letter.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "platform/device_names.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/path_case.h"
#include "platform/shared_library.h"

namespace {

std::string Utf8(const WideString& w) { return Utf8Of(w.GetText()); }

// The file of a path spelled as Windows spells it, found whatever the volume's letter case.
bool FindFile(const WideString& path, WideString* found) {
  std::u16string spelled;
  if (!platform::FindPathIgnoringCase(path, &spelled)) return false;
  const uint32_t attributes = platform::GetPathAttributes(spelled.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  *found = spelled.c_str();
  return true;
}

bool FileExists(const WideString& path) {
  const uint32_t attributes = platform::GetPathAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Puts a file in place whole: written under a fresh name beside the target and renamed over it, so
// a file already there is replaced in one step (some FAT drivers refuse to write an existing file
// again) and a failed write leaves it as it was.
bool ReplaceWhole(const WideString& target, const std::function<bool(platform::File&)>& fill) {
  auto replacement = platform::FileReplacement::Create(target);
  if (!replacement || !fill(replacement->file())) return false;
  if (FileExists(target)) platform::SetPathAttributes(target, FILE_ATTRIBUTE_NORMAL);
  return replacement->Commit();
}

bool CopyWholeFile(const WideString& from, const WideString& to) {
  auto in = platform::File::Open(from, platform::kAccessRead, platform::kShareRead,
                                 platform::CreateDisposition::OpenExisting);
  if (!in) return false;
  return ReplaceWhole(to, [&in](platform::File& out) {
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
      size_t got = 0, put = 0;
      if (!in->Read(buffer.data(), buffer.size(), &got)) return false;
      if (!got) return true;
      if (!out.Write(buffer.data(), got, &put)) return false;
    }
  });
}

bool ExtractWholeFile(const char* entry, const WideString& to) {
  uint32_t size = 0;
  void* data = PayloadArchive::Instance()->ReadFile(entry, &size);
  if (!data) return false;
  const bool ok = ReplaceWhole(to, [data, size](platform::File& out) {
    size_t put = 0;
    return out.Write(data, size, &put) && put == size;
  });
  std::free(data);
  return ok;
}

// Runs bcdboot for the Windows on W with the boot volume at letter S. The old store stays in place
// while bcdboot runs (a kill or a power cut then leaves it, not an empty disk); its copy "BCD.bak"
// is put back only when bcdboot fails.
bool RunBcdBoot(char16_t w, char16_t s, bool uefi) {
  BCDBootFixup* tool = BCDBootFixup::Instance();
  if (!tool) return false;
  WideString given;
  given.Format(uefi ? u"%c:\\EFI\\Microsoft\\boot\\BCD" : u"%c:\\boot\\BCD", s);
  const WideString store = platform::SpellAsOnVolume(given).c_str();
  const WideString saved = store + u".bak";
  bool copied = false;
  if (FileExists(store)) {
    platform::SetPathAttributes(store, FILE_ATTRIBUTE_NORMAL);
    // A copy of the bytes: a bcdboot that rewrites the store in place would change a second name too.
    copied = platform::CopyFileBeside(store, saved, false);
    if (!copied) {
      DebugLog("Could not copy the store %s: %s\n", Utf8(store).c_str(), LastErrorText());
      return false;
    }
  }
  WideString command;
  command.Format(uefi ? u" %c:\\WINDOWS /s %c: /f uefi /l %s" : u" %c:\\WINDOWS /s %c: /l %s", w, s,
                 GetUILanguageName());
  const uint32_t result = tool->RunCommand(command);
  DebugLog("RunCommand err: %d => %s\n", static_cast<int>(result), Utf8(command).c_str());
  WideString written;
  if (result == 0 && FindFile(given, &written)) return true;
  // Whatever a failed run left in its place is replaced by the old store in one step.
  if (copied && !platform::MovePath(saved, store, platform::kMoveReplaceExisting))
    DebugLog("Could not put the store %s back: %s\n", Utf8(store).c_str(), LastErrorText());
  return false;
}

bool RunBootSect(const char16_t* format, char16_t letter) {
  BootSectFixup* tool = BootSectFixup::Instance();
  if (!tool) return false;
  WideString command;
  command.Format(format, letter);
  const uint32_t result = tool->RunCommand(command);
  DebugLog("RunCommand err: %d => %s\n", static_cast<int>(result), Utf8(command).c_str());
  return result == 0;
}

// Puts a boot file on the boot volume: the Windows tree's own copy when it carries one, else the
// payload's.
bool PlaceBootFile(Partition* windows, const char16_t* ownCopy, const char* entry, const WideString& target) {
  if (FileExists(target)) {
    platform::SetPathAttributes(target, FILE_ATTRIBUTE_NORMAL);
    DebugLog("File overwrite ??\n");
  }
  WideString own;
  bool ok;
  if (FindFile(windows->MakePath(ownCopy), &own)) {
    DebugLog("Copy %s to %s\n", Utf8(own).c_str(), Utf8(target).c_str());
    ok = CopyWholeFile(own, target);
  } else {
    DebugLog("Extract %s to %s\n", entry, Utf8(target).c_str());
    ok = ExtractWholeFile(entry, target);
  }
  if (ok) platform::SetPathAttributes(target, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  return ok;
}

bool UefiRepair(char16_t w, Partition* boot, const char16_t* bootVolume) {
  VolumeLetter e(boot, bootVolume);
  if (!e.letter()) return false;
  return RunBcdBoot(w, e.letter(), true);
}

bool NtLoaderRepair(Partition* windows, int version, char16_t b) {
  WideString root;
  root.Format(u"%c:", b);
  const WideString ntldr = platform::SpellAsOnVolume(root + u"\\NTLDR").c_str();
  // A loader already there stays: the payload's is a stand-in.
  if (!FileExists(ntldr)) {
    if (!PayloadArchive::Instance()->ExtractFile("windows/ntldr/ntldr", ntldr)) return false;
    platform::SetPathAttributes(ntldr, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  }
  uint32_t size = 0;
  char* raw = PayloadArchive::Instance()->IsOpen()
                  ? static_cast<char*>(PayloadArchive::Instance()->ReadFile("windows/ntldr/boot.ini", &size))
                  : nullptr;
  if (!raw) return false;
  std::string text(raw, size);
  std::free(raw);
  char key[128];
  std::snprintf(key, sizeof key, "multi(0)disk(0)rdisk(0)partition(%d)\\WINDOWS",
                static_cast<int>(windows->partitionNumber));
  ReplaceAll(&text, "{key}", key);
  ReplaceAll(&text, "{name}", version == 1 ? "Microsoft Windows XP Professional" : "Windows Server 2003");
  const bool ok = ReplaceWhole(platform::SpellAsOnVolume(root + u"\\boot.ini").c_str(), [&text](platform::File& out) {
    size_t done = 0;
    return out.Write(text.data(), text.size(), &done) && done == text.size();
  });
  return ok && InstallNtldrFiles(root);
}

bool BootManagerRepair(Partition* windows, int version, char16_t w, char16_t b) {
  const char* entry = version <= 4   ? "windows/bootmgr/win7/bootmgr"
                      : version <= 6 ? "windows/bootmgr/win8/bootmgr"
                                     : "windows/bootmgr/win10/bootmgr";
  WideString given;
  // Upper case, as the boot record looks it up: some FAT drivers give a lower-case name a generated
  // short name that boot code cannot find. A "bootmgr" that is there is the same file to Windows and
  // is replaced under its own name.
  given.Format(u"%c:\\BOOTMGR", b);
  const WideString target = platform::SpellAsOnVolume(given).c_str();
  if (!PlaceBootFile(windows, u"\\Windows\\Boot\\PCAT\\bootmgr", entry, target)) return false;
  return RunBcdBoot(w, b, false);
}

}  // namespace

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  if (!text || from.empty()) return;
  size_t at = 0;
  while ((at = text->find(from, at)) != std::string::npos) {
    text->replace(at, from.size(), to);
    at += to.size();
  }
}

bool FixupWindowsBoot(Partition* windows) {
  if (!windows || !windows->disk) return false;
  int version = 0;
  WideString kernel32;
  if (FindFile(windows->MakePath(u"\\Windows\\system32\\kernel32.dll"), &kernel32))
    version = WindowsVersionOf(GetPeFileVersion(kernel32, nullptr, kVersionBufferSize));

  Disk* disk = windows->disk;
  Partition* boot = nullptr;
  char16_t* volume = disk->FindBootPartition(&boot);
  if (!volume) return false;
  const WideString bootVolume(volume);
  std::free(volume);
  const char16_t w = windows->GetDrivePath().IsEmpty() ? 0 : windows->GetDrivePath().GetText()[0];

  if (disk->layout.style == formats::LayoutStyle::Gpt) return w && UefiRepair(w, boot, bootVolume);
  if (disk->layout.style != formats::LayoutStyle::Mbr) return false;

  bool ret = false;
  bool sameVolume = boot == windows;
  if (!sameVolume && version && (w || version <= 2)) {
    // Every step below needs the boot volume by letter: its own or a temporary one.
    VolumeLetter b(boot, bootVolume);
    if (b.letter()) {
      if (version <= 2)
        ret = NtLoaderRepair(windows, version, b.letter());
      else
        ret = BootManagerRepair(windows, version, w, b.letter());
    }
    DebugLog("WindowsVersion %d, ret = %d\n", version, ret ? 1 : 0);
    if (!ret) return false;
    if (version <= 2) return RunBootSect(u" /nt52 %c: /mbr", b.letter());
    // The MBR code starts the active partition's boot record, so that partition gets the boot code
    // that loads bootmgr too, not only the Windows partition.
    const bool windowsDone = RunBootSect(u" /nt60 %c: /mbr", w);
    return RunBootSect(u" /nt60 %c:", b.letter()) && windowsDone;
  }
  if (!w && version >= 3) DebugLog("drive_name invalid!\n");
  DebugLog("WindowsVersion %d, ret = %d\n", version, 0);
  return false;
}

void RunTQNAddon(Partition* partition) {
  if (!partition || partition->GetDrivePath().IsEmpty()) return;
  // Only the add-on beside the program: a library found on a search path could be anyone's.
  std::u16string path = platform::GetExecutablePath();
  const size_t slash = path.find_last_of(u"\\/");
  if (path.empty() || slash == std::u16string::npos) return;
  path = path.substr(0, slash + 1) + u"TQNAddon.dll";
  auto library = platform::SharedLibrary::Load(path.c_str());
  if (!library) return;
  using Entry = int (*)(const char16_t*);
  auto entry = reinterpret_cast<Entry>(library->Find("TQNAddon"));
  if (!entry) return;
  const WideString drive = partition->GetDrivePath();
  try {
    entry(drive.GetText());
  } catch (...) {
  }
}
