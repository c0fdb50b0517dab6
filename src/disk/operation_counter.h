#pragma once
// The count of running operations that may hold Disk and Partition pointers. While it is above zero
// the disk list is not rebuilt; the release that brings it to zero hands the deferred device refresh
// to the listener's own thread.
#include <atomic>
#include <cstdint>
#include <functional>

// The main window's side of the deferred refresh.
class HotPlugNotify {
 public:
  virtual ~HotPlugNotify() = default;
  // Runs on the listener's thread: rebuilds the list when a refresh is pending.
  virtual void OnHotPlug() = 0;
};

class OperationCounter {
 public:
  // The token object, made on first use. Taking a token is Instance and then Acquire.
  static OperationCounter* Instance();
  static void Acquire();
  // Gives a token back; returns the new count. A release with no token out is refused (the count
  // stays 0 and nobody is called).
  static int Release();
  static int Count();

  // Hands `listener->OnHotPlug` to the listener's thread (the UI side posts it to its queue).
  using Poster = std::function<void(HotPlugNotify* listener)>;
  // Set when the main window is up, cleared (null) when it goes. Without a poster nothing is called:
  // the refresh never runs on the releasing worker.
  static void SetListener(HotPlugNotify* listener, Poster poster);

 private:
  OperationCounter() = default;
};

// The pending mark of a deferred refresh: set when device changes settle, taken by exactly one
// caller, so two threads never rebuild the list for one mark.
class PendingRefresh {
 public:
  void Mark() { pending_.store(true); }
  bool Take() { return pending_.exchange(false); }
  bool IsPending() const { return pending_.load(); }

 private:
  std::atomic<bool> pending_{false};
};
