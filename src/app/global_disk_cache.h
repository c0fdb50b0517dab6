#pragma once
// Which configured download is already on disk, and where, for this run. Downloads are deleted
// at exit unless a job still needs them after a reboot.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/environment.h"
#include "base/wide_string.h"

class GlobalDiskCache : public CacheOps {
 public:
  // The cache, made on first use.
  static GlobalDiskCache* Instance();
  // Exit handler: deletes the downloads still marked (nothing when the cache was never made), and
  // waits for that at most kExitRemovalBoundMs: a data folder whose volume stopped answering must not
  // hold the program's end. What was not removed by then stays, and is logged. The cache itself stays
  // for the rest of the process: a volume question's thread may still be inside Lookup on it.
  static void DestroyInstance();
  static constexpr unsigned kExitRemovalBoundMs = 5000;

  GlobalDiskCache() = default;
  ~GlobalDiskCache() override = default;

  // Records a finished download; a key already cached keeps its first path and mark.
  void Add(const void* key, const WideString& path);

  const void* GetKey(int resourceId) override;
  // Found only while the file is there with the length it had when it was added (and the SHA-256
  // the configuration names for it, if any); otherwise forgotten (a file without its digest is also
  // removed), so that it is downloaded again.
  bool Lookup(const void* key, WideString* path) override;
  // The path recorded for the key, without looking at the file (no volume is asked); false when none.
  bool RecordedPath(const void* key, WideString* path);
  void SetPath(int resourceId, const WideString& path) override;
  void Keep(const void* key) override;

  // Deletes every file still marked for deletion that exists and lies inside the AppData
  // directory `dataFolder`; a path elsewhere is left alone and logged. `deleteFile` is the
  // deletion (by default DeleteDownloadedFile's: never through a link another account may change).
  void DeleteTemporaryFiles(const WideString& dataFolder,
                            const std::function<bool(const char16_t*)>& deleteFile = nullptr);

 private:
  // The paths DeleteTemporaryFiles removes, in its order.
  std::vector<WideString> PathsToDelete(const WideString& dataFolder);

  std::mutex lock_;
  std::map<const void*, bool> deleteAtExit_;
  std::map<const void*, WideString> paths_;
  std::map<const void*, uint64_t> lengths_;  // at Add; none when the file could not be read then
};

struct OpenDownload;

// Whether the open downloaded file may be used for the cache key: true when the configuration names no
// SHA-256 for it or the file has that one; otherwise the file is removed by its name in its held folder
// (logged) and false.
bool DownloadHasConfiguredSha256(const void* key, OpenDownload& download);

// true when `path` names something below `folder` (both "X:\..." paths): compared without
// regard to letter case, on a component boundary, with no "." or ".." component in the path.
bool IsPathInsideFolder(const char16_t* path, const char16_t* folder);
