#pragma once
// The search for system images on every drive: up to four pool workers, each walking one drive at a
// time breadth-first to a folder depth, keep the *.gho, *.wim and *.esd files whose header shows a
// Ghost or WIM image, and the last worker tells the owner once the search has ended. A drive whose
// volume stops answering for 10 s is skipped (and logged); its images are not kept, and a later search
// skips it at once while it stays silent. A drive's images join the results when its walk ends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/wide_string.h"

class DiskImageFile;
class ImageFileSearch;

// Told when a search ends without being stopped, on the last worker's thread.
class ImageFileSearchComplete {
 public:
  virtual void OnSearchComplete(intptr_t value) = 0;

 protected:
  virtual ~ImageFileSearchComplete() = default;
};

// A manual-reset event.
class SearchIdleEvent {
 public:
  void Set();
  void Reset();
  bool IsSet();
  // True when set within the time.
  bool Wait(uint32_t timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = true;
};

struct ImageFileSearchContext {
  uint8_t done = 0;                       // the last search ran to its end
  intptr_t value = 0;                     // the caller's value, passed back on completion
  std::atomic<int32_t> activeWorkers{0};  // workers queued or running
  SearchIdleEvent idleEvent;              // set while no search runs
  int32_t depthLimit = 2;                 // folders at this depth or deeper are not listed
  uint32_t driveMask = 0;                 // drives still to be taken (bit 0 = A:)
  uint32_t nextDrive = 0;                 // the drive the next bit of driveMask stands for
  std::mutex lock;                        // guards driveMask, nextDrive and the results
  std::atomic<uint8_t> stop{0};           // workers end at their next check
  ImageFileSearch* owner = nullptr;
};

class ImageFileSearch {
 public:
  ImageFileSearch();
  // Stops a running search and waits for it.
  ~ImageFileSearch();
  ImageFileSearch(const ImageFileSearch&) = delete;
  ImageFileSearch& operator=(const ImageFileSearch&) = delete;

  // Starts a search of every drive; false while one runs. With no drive the search completes at once.
  bool Start(intptr_t value);
  // Asks a running search to stop and waits until its workers have ended.
  void Stop();
  // For each result whose path ends with one of the suffixes (letter case ignored; `suffixes` ends
  // with null), in the order found, calls `callback` once.
  void ForEachWithSuffix(void (*callback)(DiskImageFile* image, void* user), const char16_t* const* suffixes,
                         void* user);

  ImageFileSearchContext* context = nullptr;
  ImageFileSearchComplete* completion = nullptr;
  PtrArray results;  // of DiskImageFile, one reference each; ClearResults releases them

  // Tests: where the drives come from (default: the letters in use) and how workers are queued
  // (default: the thread pool). Null restores the default.
  static void SetDriveMaskSource(std::function<uint32_t()> source);
  static void SetQueueHook(std::function<bool(uint32_t (*worker)(void*), void* context)> hook);

 private:
  static uint32_t Worker(void* context);
  // A worker's end: lowers the count; the one that brings it to zero ends the search.
  static void EndWorker(ImageFileSearchContext* context);
  void ClearResults();
};
