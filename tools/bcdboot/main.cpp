// bcdboot: makes a volume start a Windows: "W:\Windows /s S: [/f UEFI|BIOS] [/l xx-XX]". It writes a
// new BCD store through the BCD tool's commands, with the boot manager and one loader entry for that
// Windows, and copies the boot files that the Windows tree itself carries (Windows\Boot\PCAT\bootmgr
// for BIOS firmware; Windows\Boot\EFI\bootmgfw.efi, also as \EFI\Boot\bootx64.efi, for UEFI). It
// has no boot files of its own. Exit code 0 on success, 1 on any failure (message on stderr).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/payload_archive.h"
#include "base/wide_string.h"
#include "bcd_store.h"
#include "commands.h"
#include "disk/disk_text.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/naming_snapshot.h"
#include "platform/path_case.h"

namespace {

std::string Utf8(const std::u16string& s) { return Utf8Of(s.c_str()); }

std::u16string Wide(const char* s) { return WideString::FromUtf8(s).GetText(); }

bool Is(const char* arg, const char16_t* option) { return WideCompareNoCase(Wide(arg).c_str(), option) == 0; }

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// The file as the volume spells it, whatever the letter case of `path`.
bool IsFile(std::u16string* path) {
  std::u16string found;
  if (!platform::FindPathIgnoringCase(path->c_str(), &found)) return false;
  const uint32_t a = platform::GetPathAttributes(found.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return false;
  *path = found;
  return true;
}

bool IsFile(const std::u16string& path) {
  const uint32_t a = platform::GetPathAttributes(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Puts a copy of `from` at `to`: written whole under a fresh name beside it and renamed over it, so
// a boot manager already there is replaced in one step (some FAT drivers refuse to write an existing
// file again) and a failed copy leaves it as it was.
bool CopyWhole(const std::u16string& from, const std::u16string& to) {
  auto in = platform::File::Open(from.c_str(), platform::kAccessRead, platform::kShareRead,
                                 platform::CreateDisposition::OpenExisting);
  if (!in || !CreateParentFolders(to.c_str())) return false;
  std::u16string fresh;
  auto out = platform::CreateFileBeside(to.c_str(), &fresh);
  if (!out) return false;
  std::vector<uint8_t> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    size_t got = 0, put = 0;
    if (!in->Read(buffer.data(), buffer.size(), &got) || (got && !out->Write(buffer.data(), got, &put))) {
      ok = false;
      break;
    }
    if (!got) break;
  }
  ok = out->Close() && ok;
  if (ok && IsFile(to)) platform::SetPathAttributes(to.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (ok && platform::MovePath(fresh.c_str(), to.c_str(), platform::kMoveReplaceExisting)) return true;
  platform::RemoveFile(fresh.c_str());
  return false;
}

// One BCD tool command on the store; false with its message already on stderr.
bool Bcd(const std::u16string& store, std::vector<std::u16string> words) {
  words.insert(words.begin(), {u"vexedit", u"/store", store});
  std::vector<std::string> utf8;
  for (const auto& w : words) utf8.push_back(Utf8(w));
  std::vector<char*> argv;
  for (auto& s : utf8) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The BCD tool reports success on stdout; only its failures matter here.
  std::fflush(stdout);
  return VexeditMain(static_cast<int>(utf8.size()), argv.data()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::LoadNamingSnapshot();
  std::u16string windows, system, locale = u"en-US";
  bool uefi = false;
  for (int i = 1; i < argc; ++i) {
    if (Is(argv[i], u"/s") && i + 1 < argc) {
      system = Wide(argv[++i]);
    } else if (Is(argv[i], u"/f") && i + 1 < argc) {
      ++i;
      if (Is(argv[i], u"UEFI"))
        uefi = true;
      else if (!Is(argv[i], u"BIOS"))
        return Fail("The firmware type " + std::string(argv[i]) + " is not known.");
    } else if (Is(argv[i], u"/l") && i + 1 < argc) {
      locale = Wide(argv[++i]);
    } else if (argv[i][0] != '/' && windows.empty()) {
      windows = Wide(argv[i]);
    } else {
      return Fail("The parameter is incorrect.");
    }
  }
  while (!windows.empty() && windows.back() == u'\\') windows.pop_back();
  if (windows.size() < 3 || windows[1] != u':' || windows[2] != u'\\' || system.size() != 2 || system[1] != u':')
    return Fail("Usage: bcdboot W:\\Windows /s S: [/f UEFI|BIOS] [/l xx-XX]");
  std::u16string found;
  if (!platform::FindPathIgnoringCase(windows.c_str(), &found) || !platform::FolderExists(found.c_str()))
    return Fail("The Windows folder " + Utf8(windows) + " was not found.");
  windows = found;
  if (!platform::FolderExists((system + u"\\").c_str()))
    return Fail("The volume " + Utf8(system) + " cannot be reached.");
  const std::u16string drive = windows.substr(0, 2), root = windows.substr(2);

  // Boot files of the Windows tree.
  std::u16string store, loaderPath;
  if (uefi) {
    std::u16string manager = windows + u"\\Boot\\EFI\\bootmgfw.efi";
    if (IsFile(&manager) &&
        (!CopyWhole(manager, platform::SpellAsOnVolume((system + u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi").c_str())) ||
         !CopyWhole(manager, platform::SpellAsOnVolume((system + u"\\EFI\\Boot\\bootx64.efi").c_str()))))
      return Fail("The boot files could not be copied to " + Utf8(system) + ".");
    store = system + u"\\EFI\\Microsoft\\Boot\\BCD";
    loaderPath = root + u"\\system32\\winload.efi";
  } else {
    std::u16string manager = windows + u"\\Boot\\PCAT\\bootmgr";
    // The short name itself, which the boot record looks up.
    if (IsFile(&manager) && !CopyWhole(manager, platform::SpellAsOnVolume((system + u"\\BOOTMGR").c_str())))
      return Fail("The boot files could not be copied to " + Utf8(system) + ".");
    store = system + u"\\Boot\\BCD";
    loaderPath = root + u"\\system32\\winload.exe";
  }

  // A new store, written beside the old one and put in its place when it is complete; folders that
  // exist in another letter case are used as they are.
  store = platform::SpellAsOnVolume(store.c_str());
  if (!CreateParentFolders(store.c_str())) return Fail("The folder of " + Utf8(store) + " could not be made.");
  const std::u16string fresh = store + u".new";
  if (IsFile(fresh)) platform::RemoveFile(fresh.c_str());
  Guid g;
  const std::u16string loader = NewGuidString(&g).GetText();
  const std::u16string manager = bcd::kBootManagerId;
  const bool ok =
      Bcd(fresh, {u"/createstore", fresh}) &&
      Bcd(fresh, {u"/create", loader, u"/d", u"Windows", u"/application", u"osloader"}) &&
      Bcd(fresh, {u"/set", loader, u"device", u"partition=" + drive}) &&
      Bcd(fresh, {u"/set", loader, u"osdevice", u"partition=" + drive}) &&
      Bcd(fresh, {u"/set", loader, u"path", loaderPath}) && Bcd(fresh, {u"/set", loader, u"systemroot", root}) &&
      Bcd(fresh, {u"/set", loader, u"locale", locale}) &&
      Bcd(fresh, {u"/set", manager, u"device", u"partition=" + system}) &&
      Bcd(fresh, {u"/set", manager, u"locale", locale}) && Bcd(fresh, {u"/set", manager, u"default", loader}) &&
      Bcd(fresh, {u"/set", manager, u"displayorder", loader}) && Bcd(fresh, {u"/set", manager, u"timeout", u"30"}) &&
      (!uefi || Bcd(fresh, {u"/set", manager, u"path", u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}));
  if (!ok || !platform::MovePath(fresh.c_str(), store.c_str(), platform::kMoveReplaceExisting)) {
    platform::RemoveFile(fresh.c_str());
    return Fail("The boot configuration data store " + Utf8(store) + " could not be written.");
  }
  std::printf("Boot files successfully created.\n");
  return 0;
}
