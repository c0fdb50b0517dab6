#pragma once
// A progress sink that records how a job finished and lets a test wait for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/progress.h"

namespace testsupport {

class FinishSink : public Progress {
 public:
  const char16_t* GetText(unsigned) override { return u"Working"; }
  void SetProgress(const char16_t*, int) override {}
  void Finish(int result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    ++finished_;
    done_.notify_all();
  }
  // Waits for Finish (two minutes unless told otherwise); false when it did not come.
  bool Wait(int* result, int seconds = 120) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return finished_ > 0; })) return false;
    *result = result_;
    return true;
  }
  int finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int result_ = 0;
  int finished_ = 0;
};

// A job's busy flag is cleared by its worker after Finish, as its very last step: waits (up to ten
// seconds) for that. True once clear.
inline bool WaitUntilClear(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !flag.load();
}

}  // namespace testsupport
