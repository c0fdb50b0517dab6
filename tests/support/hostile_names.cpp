#include "support/hostile_names.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <random>

namespace testsupport {

NameSwapper::NameSwapper(const std::string& a, const std::string& b) {
  thread_ = std::thread([this, a, b] {
    auto exchange = [&] {
      stamp_.fetch_add(1);
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return false;
      stamp_.fetch_add(1);
      swaps_.fetch_add(1);
      return true;
    };
    // Pauses of random length between swaps: each lookup may meet either name, and a run of the
    // program that is not hit at all happens too.
    std::minstd_rand random(static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.load()) {
      if (hold_) {
        if (swaps_.load() % 2 != 0 && !exchange()) break;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_ || stop_.load(); });
        held_ = false;
        continue;
      }
      lock.unlock();
      const bool exchanged = exchange();
      if (exchanged) std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
      lock.lock();
      if (!exchanged) break;
    }
    ended_ = true;
    changed_.notify_all();
  });
}

NameSwapper::~NameSwapper() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool NameSwapper::Hold() {
  std::unique_lock<std::mutex> lock(mutex_);
  hold_ = true;
  changed_.wait(lock, [&] { return held_ || ended_; });
  return held_;
}

void NameSwapper::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
  }
  changed_.notify_all();
}

bool ReturnsWithoutWaiting(const std::string& fifo, const std::function<void()>& call, int seconds) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) return true;
  // A writer held by the other end gets EPIPE once it is closed, not a signal that ends the suite.
  signal(SIGPIPE, SIG_IGN);
  for (int round = 0; round < 600; ++round) {
    const int other = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const bool done = result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
    if (other >= 0) close(other);
    if (done || result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  result.wait();
  return false;
}

}  // namespace testsupport
