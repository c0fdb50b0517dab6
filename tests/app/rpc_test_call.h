#pragma once
// A JSON-RPC call for tests: builds a given request and records the one result it gets.
#include <jansson.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "app/aria2_service.h"

class RecordingCall final : public RpcClientCall {
 public:
  using Builder = std::function<json_t*(int id)>;
  explicit RecordingCall(Builder build) : build_(std::move(build)) {}
  ~RecordingCall() { json_decref(response_); }

  json_t* BuildRequest(int id) override {
    id_ = id;
    return build_ ? build_(id) : nullptr;
  }
  void OnResult(int code, json_t* response) override {
    std::function<void()> after;
    {
      std::lock_guard<std::mutex> g(lock_);
      code_ = code;
      ++results_;
      json_decref(response_);
      response_ = json_incref(response);
      after = after_;
    }
    if (after) after();
    done_.notify_all();
  }

  // Runs on the loop thread right after the result is recorded.
  void SetAfterResult(std::function<void()> after) { after_ = std::move(after); }

  // Waits (bounded) for the result; false when none came.
  bool Wait(int ms = 15000) {
    std::unique_lock<std::mutex> g(lock_);
    return done_.wait_for(g, std::chrono::milliseconds(ms), [this] { return results_ > 0; });
  }
  int code() {
    std::lock_guard<std::mutex> g(lock_);
    return code_;
  }
  int results() {
    std::lock_guard<std::mutex> g(lock_);
    return results_;
  }
  int id() const { return id_; }
  json_t* response() { return response_; }
  std::string ResponseText() {
    if (!response_) return "";
    char* text = json_dumps(response_, JSON_COMPACT | JSON_SORT_KEYS);
    std::string s = text ? text : "";
    free(text);
    return s;
  }

 private:
  Builder build_;
  std::function<void()> after_;
  std::mutex lock_;
  std::condition_variable done_;
  int code_ = 1;
  int results_ = 0;
  int id_ = 0;
  json_t* response_ = nullptr;
};

// Submits and waits; the result code, or 1 when no result came in time.
inline int SubmitAndWait(RecordingCall& call, int ms = 15000) {
  Aria2Service::Instance()->Submit(&call);
  return call.Wait(ms) ? call.code() : 1;
}
