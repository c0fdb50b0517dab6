#pragma once
// Notices of disks and volumes coming, going or changing medium, collapsed into one call once the
// devices have been quiet for a while (1000 ms unless told otherwise).
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// The collapsing rule alone: a notice (re)starts the quiet period; the call is due once it has passed.
class NoticeDebouncer {
 public:
  explicit NoticeDebouncer(uint64_t quietMs) : quietMs_(quietMs) {}
  void Notice(uint64_t nowMs) {
    pending_ = true;
    deadline_ = nowMs + quietMs_;
  }
  // True once per burst, when the quiet period has passed.
  bool TakeDue(uint64_t nowMs) {
    if (!pending_ || nowMs < deadline_) return false;
    pending_ = false;
    return true;
  }
  bool Pending() const { return pending_; }

 private:
  uint64_t quietMs_;
  uint64_t deadline_ = 0;
  bool pending_ = false;
};

class DeviceChangeMonitor {
 public:
  // `settled` runs on the monitor's own thread after each burst of notices.
  explicit DeviceChangeMonitor(std::function<void()> settled, uint32_t quietMs = 1000);
  ~DeviceChangeMonitor();
  DeviceChangeMonitor(const DeviceChangeMonitor&) = delete;
  DeviceChangeMonitor& operator=(const DeviceChangeMonitor&) = delete;

  // Starts listening to the system's block-device notices; false when they cannot be had (the
  // collapsing of Notify calls works all the same).
  bool Start();
  // A notice from elsewhere, such as a medium change seen by the shell.
  void Notify();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
