#pragma once
// A progress sink that keeps what a job reported: the text ids it asked for and the percents.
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

}  // namespace testsupport
