/*
 * Keeps the count in a process-wide atomic and the listener with its poster under one mutex.
 * Release lowers the count by compare-and-swap, so it never goes below zero. Only the release that
 * reaches zero posts the listener.
 */
#include "disk/operation_counter.h"

#include <mutex>

namespace {
std::atomic<int32_t> g_count{0};
std::mutex g_listenerMutex;
HotPlugNotify* g_listener = nullptr;
OperationCounter::Poster g_poster;
}  // namespace

OperationCounter* OperationCounter::Instance() {
  static OperationCounter* token = new OperationCounter;
  return token;
}

void OperationCounter::Acquire() { g_count.fetch_add(1); }

int OperationCounter::Release() {
  int32_t current = g_count.load();
  do {
    if (current <= 0) return 0;
  } while (!g_count.compare_exchange_weak(current, current - 1));
  const int32_t now = current - 1;
  if (now == 0) {
    HotPlugNotify* listener;
    Poster poster;
    {
      std::lock_guard<std::mutex> lock(g_listenerMutex);
      listener = g_listener;
      poster = g_poster;
    }
    // The pair is copied under the lock and called outside it, so the poster never runs with the
    // mutex held.
    if (listener && poster) poster(listener);
  }
  return now;
}

int OperationCounter::Count() { return g_count.load(); }

void OperationCounter::SetListener(HotPlugNotify* listener, Poster poster) {
  std::lock_guard<std::mutex> lock(g_listenerMutex);
  g_listener = listener;
  g_poster = listener ? std::move(poster) : Poster{};
}
