#include "app/global_disk_cache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "app/downloaded_file.h"
#include "app/global_config.h"
#include "base/debug_log.h"
#include "base/sha256_hex.h"
#include "platform/files.h"

namespace {

std::mutex& InstanceLock() {
  static std::mutex lock;
  return lock;
}
GlobalDiskCache* g_cache = nullptr;

char16_t Fold(char16_t c) {
  if (c == u'/') return u'\\';
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

}  // namespace

bool DownloadHasConfiguredSha256(const void* key, OpenDownload& download) {
  const std::string expected = GlobalConfig::Instance().GetSha256(key);
  if (expected.empty()) return true;
  if (FileSha256Hex(*download.file) == expected) return true;
  DebugLog("download: the file's SHA-256 is not the configured one, removed\n");
  download.folder->RemoveOwnFile(download.name.c_str());
  return false;
}

bool IsPathInsideFolder(const char16_t* path, const char16_t* folder) {
  if (path == nullptr || folder == nullptr || folder[0] == u'\0') return false;
  size_t f = 0;
  while (folder[f] != u'\0') ++f;
  while (f > 0 && Fold(folder[f - 1]) == u'\\') --f;  // "D:\KEXOData\" and "D:\KEXOData" alike
  if (f == 0) return false;
  for (size_t i = 0; i < f; ++i) {
    if (path[i] == u'\0' || Fold(path[i]) != Fold(folder[i])) return false;
  }
  if (Fold(path[f]) != u'\\') return false;
  // Something must follow, and no component may climb back out.
  const char16_t* rest = path + f + 1;
  if (*rest == u'\0') return false;
  for (const char16_t* p = rest; *p != u'\0';) {
    const char16_t* end = p;
    while (*end != u'\0' && Fold(*end) != u'\\') ++end;
    size_t n = static_cast<size_t>(end - p);
    if (n == 0 || (n == 1 && p[0] == u'.') || (n == 2 && p[0] == u'.' && p[1] == u'.')) return false;
    p = *end ? end + 1 : end;
  }
  return true;
}

GlobalDiskCache* GlobalDiskCache::Instance() {
  std::lock_guard<std::mutex> hold(InstanceLock());
  if (g_cache == nullptr) g_cache = new GlobalDiskCache();
  return g_cache;
}

void GlobalDiskCache::DestroyInstance() {
  // The cache stays for the rest of the process: a volume question's thread, waiting on a silent
  // volume, may still be inside Lookup on it (or call Instance()) while the process ends.
  GlobalDiskCache* cache;
  {
    std::lock_guard<std::mutex> hold(InstanceLock());
    cache = g_cache;
  }
  if (cache == nullptr) return;
  // The removal runs on a thread of its own that nobody joins: it may wait in the kernel for as long as
  // the volume stays silent. It owns what it reads, and whatever it has not removed when the wait ends
  // stays where it is.
  struct Removal {
    std::mutex lock;
    std::condition_variable done;
    std::vector<WideString> paths;
    size_t removed = 0;
  };
  auto removal = std::make_shared<Removal>();
  removal->paths = cache->PathsToDelete(GlobalConfig::Instance().GetAppDataDir());
  if (removal->paths.empty()) return;
  try {
    std::thread([removal] {
      for (size_t i = 0; i < removal->paths.size(); ++i) {
        DeleteDownloadedFile(removal->paths[i]);
        std::lock_guard<std::mutex> hold(removal->lock);
        removal->removed = i + 1;
      }
      removal->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    DebugLog("download cache: no thread to remove the downloads at exit, they stay\n");
    return;
  }
  std::unique_lock<std::mutex> hold(removal->lock);
  if (removal->done.wait_for(hold, std::chrono::milliseconds(kExitRemovalBoundMs),
                             [&] { return removal->removed == removal->paths.size(); }))
    return;
  DebugLog(
      "download cache: the removal of the downloads at exit did not end within %u ms (a volume does not "
      "answer); these stay:\n",
      kExitRemovalBoundMs);
  for (size_t i = removal->removed; i < removal->paths.size(); ++i) {
    char* utf8 = WideToUtf8(removal->paths[i]);
    DebugLog("download cache: stays: %s\n", utf8 ? utf8 : "?");
    std::free(utf8);
  }
}

void GlobalDiskCache::Add(const void* key, const WideString& path) {
  if (key == nullptr) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (paths_.count(key)) return;
  paths_.emplace(key, path);
  deleteAtExit_[key] = true;
  uint64_t length = 0;
  if (DownloadedFileLength(path, &length)) lengths_[key] = length;
}

const void* GlobalDiskCache::GetKey(int resourceId) { return GlobalConfig::Instance().GetResource(resourceId); }

bool GlobalDiskCache::Lookup(const void* key, WideString* path) {
  if (key == nullptr) return false;
  WideString found;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = paths_.find(key);
    if (it == paths_.end()) return false;
    found = it->second;
  }
  // The file may have gone or changed on disk since it was downloaded and checked: it is then
  // forgotten, so the wizard downloads it again instead of handing the job a file it cannot use.
  // What is measured, hashed and on a mismatch removed is the one file opened through its held folder.
  OpenDownload download;
  uint64_t length = 0;
  bool sound = OpenDownloadedFile(found, &download) && download.file->GetSize(&length);
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto recorded = lengths_.find(key);
    sound = sound && (recorded == lengths_.end() || recorded->second == length);
  }
  if (!sound) DebugLog("download cache: a cached file is gone or no longer its recorded length, forgotten\n");
  if (!sound || !DownloadHasConfiguredSha256(key, download)) {
    std::lock_guard<std::mutex> hold(lock_);
    paths_.erase(key);
    deleteAtExit_.erase(key);
    lengths_.erase(key);
    return false;
  }
  if (path) *path = found;
  return true;
}

bool GlobalDiskCache::RecordedPath(const void* key, WideString* path) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = paths_.find(key);
  if (it == paths_.end()) return false;
  if (path) *path = it->second;
  return true;
}

void GlobalDiskCache::SetPath(int resourceId, const WideString& path) {
  const void* key = GetKey(resourceId);
  if (key == nullptr) return;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = paths_.find(key);
  if (it != paths_.end()) it->second = path;
  auto mark = deleteAtExit_.find(key);
  if (mark != deleteAtExit_.end()) mark->second = false;
}

void GlobalDiskCache::Keep(const void* key) {
  std::lock_guard<std::mutex> hold(lock_);
  auto mark = deleteAtExit_.find(key);
  if (mark != deleteAtExit_.end()) mark->second = false;
}

std::vector<WideString> GlobalDiskCache::PathsToDelete(const WideString& dataFolder) {
  std::vector<WideString> paths;
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [key, path] : paths_) {
    auto mark = deleteAtExit_.find(key);
    if (mark == deleteAtExit_.end() || !mark->second) continue;
    // Only what the program downloaded into its own folder is removed.
    if (!IsPathInsideFolder(path, dataFolder)) {
      DebugLog("download cache: kept a file outside the data folder\n");
      continue;
    }
    paths.push_back(path);
  }
  return paths;
}

void GlobalDiskCache::DeleteTemporaryFiles(const WideString& dataFolder,
                                           const std::function<bool(const char16_t*)>& deleteFile) {
  for (const WideString& path : PathsToDelete(dataFolder)) {
    if (deleteFile)
      deleteFile(path);
    else
      DeleteDownloadedFile(path);
  }
}
