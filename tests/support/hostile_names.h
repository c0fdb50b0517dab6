#pragma once
// The other local user of a volume: names swapped for links while the program works, and FIFOs
// where it expects files.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// Swaps two names of the same file system back and forth (one atomic exchange at a time, a pause
// of up to 0.4 ms between) on its own thread until destroyed: a folder and a link to a host folder
// trade places under the program. It can be held still, each name on what it was given.
class NameSwapper {
 public:
  NameSwapper(const std::string& a, const std::string& b);
  ~NameSwapper();
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;
  // Exchanges made so far (0 when the file system cannot exchange names).
  long swaps() const { return swaps_.load(); }
  // Moves on as each exchange starts and again as it ends, and stays odd once one failed. Two reads
  // around a piece of work that give the same stamp, a multiple of 4, show each name kept what it was
  // given all along.
  long stamp() const { return stamp_.load(); }
  static bool InPlaceThroughout(long before, long after) { return before == after && before % 4 == 0; }
  // Stops the exchanges with each name back on what it was given, until Release(): work done in
  // between finds the names in place whatever the machine's load. False when the swapper has ended.
  bool Hold();
  void Release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;   // asked for by Hold()
  bool held_ = false;   // the names are back in place and stay so
  bool ended_ = false;  // an exchange failed; the thread has ended
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::atomic<long> stamp_{0};
  std::thread thread_;
};

// Runs `call` on its own thread. Should it still run after `seconds`, waiting on the FIFO at `fifo`,
// the FIFO's other end is opened and closed until it returns, and the answer is false: the call
// waited. True when it returned by itself.
bool ReturnsWithoutWaiting(const std::string& fifo, const std::function<void()>& call, int seconds = 20);

}  // namespace testsupport
