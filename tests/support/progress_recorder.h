#pragma once
// A progress sink that keeps what a job reported: the text ids it asked for and the percents.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/progress.h"

namespace testsupport {

class ProgressRecorder : public Progress {
 public:
  const char16_t* GetText(unsigned id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(id);
    return u"Working";
  }
  void SetProgress(const char16_t*, int percent) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      percents_.push_back(percent);
    }
    if (onProgress) onProgress(percent);
  }
  void Finish(int) override {}
  std::vector<unsigned> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  std::vector<int> percents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return percents_;
  }
  // Called after each SetProgress (for example to fail the job while it runs).
  std::function<void(int percent)> onProgress;

 private:
  std::mutex mutex_;
  std::vector<unsigned> ids_;
  std::vector<int> percents_;
};

// A recorder that also keeps the finish codes, for jobs that end on a worker.
class FinishRecorder : public ProgressRecorder {
 public:
  void Finish(int result) override {
    std::lock_guard<std::mutex> lock(finishMutex_);
    results_.push_back(result);
    finished_.notify_all();
  }
  // The one finish code, waiting up to `seconds` for it; -12345 when none or more than one came.
  int WaitResult(int seconds = 20) {
    std::unique_lock<std::mutex> lock(finishMutex_);
    finished_.wait_for(lock, std::chrono::seconds(seconds), [&] { return !results_.empty(); });
    return results_.size() == 1 ? results_[0] : -12345;
  }

 private:
  std::mutex finishMutex_;
  std::condition_variable finished_;
  std::vector<int> results_;
};

}  // namespace testsupport
