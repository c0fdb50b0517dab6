/*
 * Runs queued work items either on a detached thread of their own, for long items, or on a shared
 * pool of up to four detached workers that take items from one mutex-guarded queue. Post starts a
 * worker only when none is idle, and fails only if no worker exists and none can be started.
 */
#include "platform/thread_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/last_error.h"

namespace platform {

namespace {

// Short items share a few worker threads that stay for the life of the process.
class SharedPool {
 public:
  bool Post(WorkItemFunction function, void* context) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.emplace_back(function, context);
    // When a worker is idle, the item only wakes it. A failed start is ignored while some worker
    // exists, because that worker will drain the queue.
    if (idle_ == 0 && threads_ < kMaxThreads) {
      try {
        std::thread(&SharedPool::Run, this).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) {
          queue_.pop_back();
          return false;
        }
      }
    }
    wake_.notify_one();
    return true;
  }

 private:
  static constexpr int kMaxThreads = 4;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      // idle_ counts the workers waiting here, which is what Post reads to decide whether to start
      // another.
      wake_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      auto [function, context] = queue_.front();
      queue_.pop_front();
      // The lock is dropped while the item runs so that Post and the other workers are not
      // blocked.
      lock.unlock();
      function(context);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<WorkItemFunction, void*>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

SharedPool& Pool() {
  // Never destroyed: detached workers may still wait on it while the process exits.
  static SharedPool* pool = new SharedPool;
  return *pool;
}

}  // namespace

bool QueueWorkItem(WorkItemFunction function, void* context, uint32_t flags) {
  if (!function) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (flags & kWorkItemLongFunction) {
    try {
      std::thread([function, context] { function(context); }).detach();
      return true;
    } catch (const std::system_error&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
  }
  if (!Pool().Post(function, context)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

}  // namespace platform
