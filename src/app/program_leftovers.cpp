#include "app/program_leftovers.h"

#include <memory>
#include <string>
#include <vector>

#include "app/global_config.h"
#include "base/debug_log.h"
#include "platform/file_placement.h"
#include "platform/files.h"
#include "platform/own_leftovers.h"

namespace {

bool IsNameLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

// `prefix` followed by exactly `count` letters of the random names.
bool IsRandomName(const std::u16string& name, const std::u16string& prefix, size_t count) {
  if (name.size() != prefix.size() + count || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (!IsNameLetter(name[i])) return false;
  return true;
}

void RemoveEngineFolders() {
  const std::u16string temp = platform::GetTempFolder();
  std::vector<platform::FolderEntry> entries;
  if (temp.empty() || !platform::ListFolder(temp.c_str(), &entries)) return;
  for (const platform::FolderEntry& e : entries) {
    if ((e.info.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !IsRandomName(e.name, u"~", 10))
      continue;
    if (platform::RemoveOwnPrivateFolder((temp + e.name).c_str(), {u"aria2c.exe", u"aria2.conf"}))
      DebugLog("Removed a download engine folder an earlier run left\n");
  }
}

void RemoveInstallLeftovers(const std::u16string& target) {
  const size_t slash = target.rfind(u'\\');
  if (slash == std::u16string::npos || slash + 1 >= target.size()) return;
  const std::u16string folder = target.substr(0, slash + 1);
  const std::u16string base = target.substr(slash + 1);
  // A "….bak" is left alone: one a restart record names is the restarted run's to delete, and one no
  // record names cannot be told from a user's own file of that name.
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(folder.c_str(), &entries)) return;
  for (const platform::FolderEntry& e : entries) {
    const bool fresh = IsRandomName(e.name, base + u".~", 8) || IsRandomName(e.name, base + u".bak.~", 8);
    if (fresh && platform::RemoveOwnFile((folder + e.name).c_str()))
      DebugLog("Removed a file the new-version install of an earlier run left\n");
  }
}

}  // namespace

void RemoveHalfCopiedDownloads(const WideString& dataFolder) {
  std::u16string folder = dataFolder.GetText();
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  if (folder.empty()) return;
  // The data folder's owner may put a link in its place or on its way at any time: only a folder
  // reached through no link another account may change is looked in, held open from that check on.
  std::u16string resolved;
  bool onlyRoot = false;
  if (!platform::ResolveFolderWithoutForeignLinks(folder.c_str(), &resolved, &onlyRoot)) return;
  const std::unique_ptr<platform::HeldFolder> held = platform::HeldFolder::Open(resolved.c_str());
  if (!held) return;
  // An earlier version copied a finished download in under a fresh name, "<name>.~" and eight letters,
  // and an end in the middle left it there for good.
  for (const std::u16string& name : held->Names()) {
    const size_t tilde = name.size() >= 11 ? name.size() - 10 : std::u16string::npos;
    if (tilde == std::u16string::npos || !IsRandomName(name.substr(tilde), u".~", 8)) continue;
    if (held->RemoveOwnFile(name.c_str()))
      DebugLog("Removed a half copy of a download an earlier run left in the data folder\n");
  }
}

void RemoveProgramLeftovers(const WideString& updateTarget) {
  RemoveEngineFolders();
  RemoveInstallLeftovers(updateTarget.GetText());
}
