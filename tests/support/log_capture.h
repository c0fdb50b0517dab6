#pragma once
// Collects the debug log's lines while alive (and restores the writer that was installed).
#include <mutex>
#include <string>
#include <vector>

#include "base/debug_log.h"

namespace testsupport {

class LogCapture : public LoggingWriter {
 public:
  LogCapture() : previous_(GetLoggingWriter()) { SetLoggingWriter(this); }
  ~LogCapture() override { SetLoggingWriter(previous_); }
  int Write(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text);
    return static_cast<int>(lines_.back().size());
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Number of lines that begin with `prefix`.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  LoggingWriter* previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
