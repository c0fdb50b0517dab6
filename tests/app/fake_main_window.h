#pragma once
// Test stand-ins around the progress sinks: a main window that records what the sinks ask of it and
// keeps a filter list the way the real window does, a wizard that records the ends of its steps, and
// a download engine that holds the requests until the test answers them.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/base_wizards.h"
#include "app/progress_host.h"
#include "app/progress_sinks.h"
#include "app/window_messages.h"
#include "base/wide_string.h"

inline std::string Utf8Of(const char16_t* text) {
  char* utf8 = WideToUtf8(text);
  std::string s = utf8 ? utf8 : "<not convertible>";
  std::free(utf8);
  return s;
}

// What FakeMainWindow records, the text the sinks show while preparing, and the line of a sink's end.
using Events = std::vector<std::string>;
inline const std::string kPreparing = "text:准备下载镜像文件 ...";
inline std::string Done(int code, MessageNotify* sink) {
  return "done:" + std::to_string(code) + ":" + std::to_string(sink->GetId());
}

// Records every request of the sinks as a line ("text:...", "value:N", "filter:ID", "timer:ID:MS",
// "kill:ID", "done:CODE:ID"). Additions to the filter list and posted messages wait for Pump(),
// which plays the UI thread: it takes the additions into the list and handles the posted messages
// (WM_PROGRESS_DONE removes and releases the sink it names) before offering them to the filters.
class FakeMainWindow final : public ProgressHost {
 public:
  explicit FakeMainWindow(std::set<std::u16string> controls = {u"notification", u"progress"})
      : controls_(std::move(controls)) {}
  ~FakeMainWindow() { StopUiThread(); }

  bool IsWindowAlive() override { return alive_; }
  void PostMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (message == WM_PROGRESS_DONE) {
        auto* sink = reinterpret_cast<MessageNotify*>(lParam);
        events_.push_back("done:" + std::to_string(static_cast<int>(static_cast<ui::LParam>(wParam))) + ":" +
                          std::to_string(sink->GetId()));
      }
      posted_.push_back({message, wParam, lParam});
      hook = afterPost_;
    }
    changed_.notify_all();
    if (hook) hook();
  }
  void AddMessageFilter(MessageNotify* filter) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      events_.push_back("filter:" + std::to_string(filter->GetId()));
      pendingFilters_.push_back(filter);
    }
    changed_.notify_all();
  }
  void SetTimer(uintptr_t id, unsigned periodMs) override {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back("timer:" + std::to_string(id) + ":" + std::to_string(periodMs));
    timers_.insert(id);
  }
  void KillTimer(uintptr_t id) override {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back("kill:" + std::to_string(id));
    timers_.erase(id);
  }
  bool HasControl(const char16_t* name) override { return controls_.count(name) != 0; }
  void SetControlText(const char16_t* name, const char16_t* text) override {
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_TRUE(controls_.count(name)) << Utf8Of(name);
    EXPECT_EQ(std::u16string(name), u"notification");
    events_.push_back("text:" + Utf8Of(text));
  }
  void SetControlValue(const char16_t* name, int value) override {
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_TRUE(controls_.count(name)) << Utf8Of(name);
    EXPECT_EQ(std::u16string(name), u"progress");
    events_.push_back("value:" + std::to_string(value));
  }

  // Plays the UI thread's part once: returns how many posted messages it handled.
  int Pump() {
    std::vector<MessageNotify*> added;
    std::deque<Posted> posted;
    {
      std::lock_guard<std::mutex> g(lock_);
      added.swap(pendingFilters_);
      posted.swap(posted_);
    }
    filters_.insert(filters_.end(), added.begin(), added.end());
    for (const Posted& p : posted) Dispatch(p.message, p.wParam, p.lParam);
    return static_cast<int>(posted.size());
  }
  // A message as the window's own dispatch hands it on (UI thread).
  void Dispatch(uint32_t message, ui::WParam wParam, ui::LParam lParam) {
    if (message == WM_PROGRESS_DONE && lParam != 0) {
      // Matched by address, so a post for a sink that is no longer listed is noticed, never used.
      auto* sink = reinterpret_cast<MessageNotify*>(lParam);
      auto it = std::find(filters_.begin(), filters_.end(), sink);
      if (it == filters_.end()) {
        std::lock_guard<std::mutex> g(lock_);
        ++strayDone_;
      } else {
        filters_.erase(it);
        sink->Release();
      }
    }
    std::vector<MessageNotify*> filters = filters_;
    for (MessageNotify* f : filters) f->OnMessage(message, wParam, lParam);
  }
  void Tick() { Dispatch(ui::WM_TIMER, ARIA2_STATUS_TIMER_ID, 0); }

  // A thread that plays the UI thread: pumps and delivers the ticks of the running timers.
  void StartUiThread() {
    ui_ = std::thread([this] {
      auto nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAria2StatusTimerPeriodMs);
      std::unique_lock<std::mutex> g(lock_);
      while (!stopUi_) {
        changed_.wait_until(g, nextTick);
        bool tick = std::chrono::steady_clock::now() >= nextTick;
        std::set<uintptr_t> timers = timers_;
        g.unlock();
        Pump();
        if (tick) {
          if (!ticksHeld_)
            for (uintptr_t id : timers) Dispatch(ui::WM_TIMER, id, 0);
          nextTick = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAria2StatusTimerPeriodMs);
        }
        g.lock();
      }
    });
  }
  void StopUiThread() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stopUi_ = true;
    }
    changed_.notify_all();
    if (ui_.joinable()) ui_.join();
  }

  std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> events;
    events.swap(events_);
    return events;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  size_t FilterCount() const { return filters_.size(); }
  int StrayDone() {
    std::lock_guard<std::mutex> g(lock_);
    return strayDone_;
  }
  bool TimerRunning(uintptr_t id) {
    std::lock_guard<std::mutex> g(lock_);
    return timers_.count(id) != 0;
  }
  void SetAlive(bool alive) { alive_ = alive; }
  // While held, the UI thread delivers no timer ticks, as one busy elsewhere would not.
  void HoldTicks(bool held) { ticksHeld_ = held; }
  // Runs after every post, on the posting thread.
  void SetAfterPost(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(lock_);
    afterPost_ = std::move(hook);
  }
  // Records a line from outside (the wizard) into the same log.
  void Note(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(line);
  }

 private:
  struct Posted {
    uint32_t message;
    ui::WParam wParam;
    ui::LParam lParam;
  };

  std::set<std::u16string> controls_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> ticksHeld_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<MessageNotify*> pendingFilters_;
  std::deque<Posted> posted_;
  std::set<uintptr_t> timers_;
  std::function<void()> afterPost_;
  int strayDone_ = 0;
  std::vector<MessageNotify*> filters_;  // the UI thread's
  std::thread ui_;
  bool stopUi_ = false;
};

// The ends of the steps a wizard was told of.
class RecordingWizard final : public BaseWizards {
 public:
  struct Step {
    const void* key;
    bool ok;
    std::u16string path;
    bool hasPath;
  };
  explicit RecordingWizard(FakeMainWindow* log = nullptr) : log_(log) {}

  void OnStepDone(const void* key, bool ok, const char16_t* path) override {
    if (log_) log_->Note(ok ? "wizard:ok" : "wizard:failed");
    // Signalled under the lock: the waiter may destroy this wizard as soon as it wakes.
    std::lock_guard<std::mutex> g(lock_);
    steps_.push_back({key, ok, path ? path : u"", path != nullptr});
    done_.notify_all();
  }
  std::vector<Step> Steps() {
    std::lock_guard<std::mutex> g(lock_);
    return steps_;
  }
  bool WaitForStep(int ms = 30000) {
    std::unique_lock<std::mutex> g(lock_);
    return done_.wait_for(g, std::chrono::milliseconds(ms), [this] { return !steps_.empty(); });
  }

 private:
  FakeMainWindow* log_;
  std::mutex lock_;
  std::condition_variable done_;
  std::vector<Step> steps_;
};

// Holds the submitted requests until the test builds and answers them.
class HeldRequests final : public Aria2RequestQueue {
 public:
  void Submit(RpcClientCall* call) override { calls_.push_back(call); }
  std::string RpcSecret() override { return "held-secret"; }
  int RequestTimeoutMs() override { return 30000; }

  size_t Count() const { return calls_.size(); }
  // The oldest request still held.
  RpcClientCall* Take() {
    if (calls_.empty()) return nullptr;
    RpcClientCall* call = calls_.front();
    calls_.pop_front();
    return call;
  }

 private:
  std::deque<RpcClientCall*> calls_;
};

// Parses JSON text for a reply (the caller releases it).
inline json_t* ParseJson(const std::string& text) {
  json_error_t error;
  return json_loads(text.c_str(), 0, &error);
}

inline std::string JsonText(json_t* value) {
  if (!value) return "null";
  char* text = json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
  std::string s = text ? text : "";
  std::free(text);
  return s;
}
