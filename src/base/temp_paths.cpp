/*
 * Keeps a mutex-guarded global register of temporary paths and teardown routines; its destructor
 * runs CleanupAtExit during static destruction. The cleanup copies the routines under the lock and
 * runs them outside it. It then takes every path out under the lock and deletes each tree outside
 * it, removing links without following them. Temporary folder names come from system random bytes
 * and are created privately, with retries on collision.
 */
#include "base/temp_paths.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/debug_log.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/random.h"

namespace {

constexpr int kTeardownSteps = 4;

// The register. Registrations may come from several worker threads, so it is guarded.
class TempPathRegistry {
 public:
  ~TempPathRegistry() { CleanupAtExit(); }
  std::mutex mutex;
  PtrArray paths;  // malloc'd NUL-terminated UTF-16 copies
  // Indexed by TeardownStep values; a null slot is skipped.
  void (*teardown[kTeardownSteps])() = {};
};

TempPathRegistry gRegistry;

char16_t* CopyPath(const char16_t* path) {
  size_t n = WideLength(path);
  // n + 1 units so the terminator is copied too; on allocation failure null is returned and
  // nothing gets registered.
  auto* copy = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
  if (copy) std::memcpy(copy, path, (n + 1) * sizeof(char16_t));
  return copy;
}

WideString Join(const char16_t* folder, const char16_t* name) {
  WideString path(folder);
  int n = path.GetLength();
  // A separator is added only when the folder lacks one: "C:\T" and "a" give "C:\T\a", and so does
  // "C:\T\".
  if (n == 0 || (path.GetText()[n - 1] != u'\\' && path.GetText()[n - 1] != u'/')) path.Append(u"\\");
  path.Append(name);
  return path;
}

void AnnounceDelete(const char16_t* path) {
  char* ansi = WideToAnsi(path);
  DebugPrint("DeleteFileW => %s\n", ansi ? ansi : "");
  std::free(ansi);
}

// Removes a symbolic link itself, whatever it points to.
void RemoveLink(const char16_t* path, uint32_t attributes) {
  // A directory link is removed as a folder, any other as a file, so the target's contents are
  // never touched.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    platform::RemoveFolder(path);
  else
    platform::RemoveFile(path);
}

char RandomNameChar(const uint8_t** cursor, const uint8_t* end) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz";
  // Drop bytes above the largest multiple of 62 so every character is equally likely.
  while (*cursor < end) {
    uint8_t b = *(*cursor)++;
    // 248 is 4 × 62, so bytes 0-247 map four to each character and 248-255 are dropped. For
    // example, 250 is skipped and 70 gives kChars[8], 'I'.
    if (b < 248) return kChars[b % 62];
  }
  // Returns 0 when the bytes run out; the caller treats that as failure.
  return 0;
}

}  // namespace

void DeletePathTree(const char16_t* path) {
  platform::PathInfo info;
  if (!platform::GetPathInfo(path, &info)) return;  // vanished during the run
  // The link test comes before the folder test, so a linked folder is never entered.
  if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    RemoveLink(path, info.attributes);
    return;
  }
  if (!(info.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    platform::RemoveFile(path);
    return;
  }
  std::vector<WideString> folders;
  DeleteFolderTree(path, &folders);
  // Deepest first, so each folder is empty at its turn; then the folder itself.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) platform::RemoveFolder(it->GetText());
  platform::RemoveFolder(path);
}

void RegisterTempPath(const char16_t* path) {
  if (!path || !*path) return;
  // The path lookup below may set the last error; the caller's value is put back.
  const uint32_t saved = platform::GetLastError();
  std::lock_guard<std::mutex> lock(gRegistry.mutex);
  for (int i = 0; i < gRegistry.paths.GetCount(); ++i) {
    // The duplicate test and the Add run under one lock, so two threads cannot register the same
    // path twice.
    if (WideCompareNoCase(static_cast<const char16_t*>(gRegistry.paths.Get(i)), path) == 0) return;
  }
  platform::PathInfo info;
  bool exists = platform::GetPathInfo(path, &info);
  platform::SetLastError(saved);
  if (!exists) return;
  char16_t* copy = CopyPath(path);
  // A copy that cannot be added is freed.
  if (copy && !gRegistry.paths.Add(copy)) std::free(copy);
}

void SetTeardown(TeardownStep step, void (*teardown)()) {
  int i = static_cast<int>(step);
  // Out-of-range step values are ignored.
  if (i < 0 || i >= kTeardownSteps) return;
  std::lock_guard<std::mutex> lock(gRegistry.mutex);
  gRegistry.teardown[i] = teardown;
}

int RegisteredTempPathCount() {
  std::lock_guard<std::mutex> lock(gRegistry.mutex);
  return gRegistry.paths.GetCount();
}

void CleanupAtExit() {
  void (*steps[kTeardownSteps])();
  {
    std::lock_guard<std::mutex> lock(gRegistry.mutex);
    // The routines run outside the lock, so a step that registers a path or sets a teardown does
    // not block on the mutex held here.
    std::copy(std::begin(gRegistry.teardown), std::end(gRegistry.teardown), steps);
  }
  for (auto* step : steps) {
    if (step) step();
  }
  DeleteRegisteredPaths();
}

void DeleteRegisteredPaths() {
  std::vector<char16_t*> paths;
  {
    std::lock_guard<std::mutex> lock(gRegistry.mutex);
    for (int i = 0; i < gRegistry.paths.GetCount(); ++i)
      paths.push_back(static_cast<char16_t*>(gRegistry.paths.Get(i)));
    // The register is emptied under the lock and the deletions run after it. This function now
    // owns the strings and frees each one; paths registered meanwhile go into the emptied
    // register.
    gRegistry.paths.Clear();
  }
  for (char16_t* p : paths) {
    DeletePathTree(p);
    std::free(p);
  }
}

void DeleteFolderTree(const char16_t* folder, std::vector<WideString>* folders) {
  std::vector<platform::FolderEntry> entries;
  // A folder that cannot be listed is skipped with its contents.
  if (!platform::ListFolder(folder, &entries)) return;
  for (const platform::FolderEntry& e : entries) {
    WideString path = Join(folder, e.name.c_str());
    uint32_t a = e.info.attributes;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
      AnnounceDelete(path);
      RemoveLink(path, a);
    } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
      // Each folder is appended before its contents are walked, so parents precede children and
      // reverse order removes children first.
      folders->push_back(path);
      DeleteFolderTree(path, folders);
    } else {
      AnnounceDelete(path);
      platform::RemoveFile(path);
    }
  }
}

WideString NewTempFolderName() {
  std::u16string temp = platform::GetTempFolder();
  if (temp.empty()) return WideString();
  uint8_t random[64];
  if (!platform::RandomBytes(random, sizeof random)) return WideString();
  const uint8_t* cursor = random;
  // name[0] is '~', slots 1-10 take the random characters, and name[11] stays zero as the
  // terminator.
  char16_t name[12] = {u'~'};
  for (int i = 1; i <= 10; ++i) {
    char c = RandomNameChar(&cursor, random + sizeof random);
    if (!c) return WideString();
    name[i] = static_cast<char16_t>(c);
  }
  WideString folder(temp.c_str());
  folder.Append(name);
  folder.Append(u"\\");
  return folder;
}

bool CreateTempFolder(WideString* folder) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    WideString name = NewTempFolderName();
    if (name.IsEmpty()) return false;
    if (platform::CreatePrivateFolder(name)) {
      *folder = name;
      return true;
    }
    // Only a name collision leads to another attempt; any other error ends at once, and eight
    // collisions in a row give false.
    if (platform::GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}
