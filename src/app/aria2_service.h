#pragma once
// The download-engine service: runs aria2c as a child of the program and the JSON-RPC client that drives
// it on a loop thread of its own; takes requests from any thread.
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/rpc_client.h"

namespace platform {
class ChildProcess;
class OwnFolderHold;
}  // namespace platform

// The request of Aria2Service::Shutdown: aria2.forceShutdown. Deletes itself on its result, after
// telling `answered` whether aria2c took the request.
class Aria2Exit final : public RpcClientCall {
 public:
  explicit Aria2Exit(std::string secret, std::function<void(bool)> answered = nullptr)
      : secret_(std::move(secret)), answered_(std::move(answered)) {}
  json_t* BuildRequest(int id) override;
  void OnResult(int code, json_t* response) override;

 private:
  std::string secret_;
  std::function<void(bool)> answered_;
};

class Aria2Service final : public RpcClientHost {
 public:
  // The range aria2c's RPC port is drawn from at each launch: [kFirstPort, kLastPort).
  static constexpr int kFirstPort = 5566;
  static constexpr int kLastPort = 65500;
  // Each start of aria2c gets a fresh RPC secret of this many random bytes (written as hex), so that
  // no secret an account learnt from an aria2c of its own drives a later one; an aria2c that runs as
  // this program's own account takes the string setting "RpcSecret" under the program's key instead,
  // when a user has set one.
  static constexpr size_t kRandomSecretBytes = 24;
  // How long a sent request waits for its answer before it ends with kRpcConnectionClosed.
  static constexpr int kRequestTimeoutMs = 30000;
  // The client's clock: each tick ends overdue requests and, while not connected, connects again.
  static constexpr int kTickMs = 1000;
  // How long the end of the program waits for aria2c to save its downloads' state and end.
  static constexpr int kEngineEndWaitMs = 10000;
  // A download whose connection stays at or below this speed (bytes per second) for aria2's start-up
  // time of ten seconds ends as failed, a stalled one too.
  static constexpr int kLowestSpeedBytesPerSecond = 4096;

  // For tests.
  struct Options {
    int peerPortForTesting = 0;  // connect to a peer listening here instead of starting aria2c
    int firstPort = kFirstPort;  // the port range
    int lastPort = kLastPort;
    int requestTimeoutMs = kRequestTimeoutMs;
    int tickMs = kTickMs;
  };
  static void SetOptions(const Options& options);

  // aria2c's folder for a download that names none: "downloads" in the program's state folder, which
  // nobody but this user can change. Every download of the program names the partial folder on its
  // data folder's volume instead. Program path with a trailing backslash, made when missing; empty
  // when it cannot be made.
  static std::u16string DownloadFolder();

  // Has aria2c run as the account `uid`:`gid` from the next download on: when the running one runs as
  // another, it is ended and the client's timer starts it again as this one. Waits up to `boundMs`
  // until aria2c answers; false when it does not. On a worker, never the service's own thread.
  static bool UseAccount(uint32_t uid, uint32_t gid, int boundMs = 15000);

  // The service; made and started on the first call. Null only when it cannot be allocated.
  static Aria2Service* Instance();
  // Queues aria2.forceShutdown and keeps aria2c from being started again; does not wait.
  static void Shutdown();
  // After Shutdown, while downloads run: waits up to `boundMs` for aria2c to take the request and end
  // by itself, which is when it writes each unfinished download's control file, so that the next run
  // continues it.
  static void AwaitEngineEnd(int boundMs = kEngineEndWaitMs);
  // The download sinks count the downloads aria2c has taken and not yet ended (+1, -1).
  static void CountRunningDownloads(int change);
  // Ends the service at exit: lets a shut-down aria2c end (AwaitEngineEnd), stops the loop, waits for
  // its thread up to `boundMs`, ends aria2c and frees the service. When the thread does not end in
  // time, the service is left allocated.
  static void DestroyInstance(int boundMs = 5000);

  // Queues a request from any thread; its OnResult runs on the loop thread (or, once the service
  // has stopped for good, at once with kRpcConnectionClosed). The call must live until then.
  void Submit(RpcClientCall* call);
  // Starts aria2c on a port freshly drawn from the range; true when a process runs afterwards.
  bool LaunchAria2c();
  // Whether our aria2c, and nobody else, answers at the port of the last launch. When another
  // program holds that port, aria2c is ended and launched again on another port.
  bool Aria2cListens();

  // Loop-thread side, for the client.
  bool stopping() const override { return stopping_.load(); }
  bool Aria2cRunning();
  int aria2cProcessId();  // 0 when none runs
  int port() const override { return port_.load(); }
  int requestTimeoutMs() const override;
  int tickMs() const override;
  bool Relaunch() override;
  // The secret of the aria2c started last.
  std::string rpcSecret() const override;
  uv_loop_t* loop() override { return &loop_; }
  std::list<RpcInFlight>& inFlight() override { return inFlight_; }

 private:
  struct Entry {
    int id;
    RpcClientCall* call;  // null: the stop entry
  };

  Aria2Service();
  ~Aria2Service();
  bool Start();
  bool AwaitAnswer(int boundMs);
  bool LaunchAs(uint32_t uid, uint32_t gid, const std::string& program, const std::vector<std::string>& args, int port);
  void Enqueue(RpcClientCall* call);
  void LoopThread();
  void OnExitAnswered(bool answered);
  void AwaitOwnEnd(int boundMs);
  void DrainQueue();
  static void OnWakeUp(uv_async_t* handle);

  std::atomic<bool> stopping_{true};
  std::thread thread_;
  std::mutex processLock_;
  std::unique_ptr<platform::ChildProcess> process_;
  std::atomic<uint32_t> counter_{0};
  RpcClient* client_ = nullptr;
  uv_loop_t loop_;
  uv_async_t wakeUp_;
  std::mutex queueLock_;
  std::list<Entry> queue_;
  bool wakeUpClosed_ = false;  // under queueLock_
  bool stopHandled_ = false;   // loop thread only
  std::list<RpcInFlight> inFlight_;
  // Program paths; the folder ends in a backslash.
  std::u16string tempFolder_;
  std::unique_ptr<platform::OwnFolderHold> folderHold_;
  std::u16string confPath_;
  bool confWritten_ = false;   // under processLock_
  std::u16string aria2cPath_;  // empty when aria2c could not be extracted
  bool extracted_ = false;
  mutable std::mutex secretLock_;
  std::string secret_;  // under secretLock_
  std::atomic<int> port_{0};
  // The account aria2c runs as: uid in the high half, gid in the low.
  std::atomic<uint64_t> account_{0};
  // Timer ticks a new aria2c may take to listen before it is started again.
  static constexpr int kListenChecks = 5;
  std::atomic<int> listenChecks_{0};
  std::atomic<bool> listened_{false};  // the running aria2c was seen listening
  bool launchFailing_ = false;         // loop thread only
  std::mutex doneLock_;
  std::condition_variable doneSignal_;
  bool loopDone_ = false;
  enum class ExitState { kNotAsked, kAsked, kAnswered, kUnanswered };
  ExitState exitState_ = ExitState::kNotAsked;  // under doneLock_
};
