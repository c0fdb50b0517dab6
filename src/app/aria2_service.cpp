#include "app/aria2_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "app/aria2_rpc_requests.h"
#include "app/global_config.h"
#include "base/debug_log.h"
#include "base/payload_archive.h"
#include "base/temp_paths.h"
#include "base/wide_string.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/local_port.h"
#include "platform/own_leftovers.h"
#include "platform/program_folders.h"
#include "platform/random.h"
#include "platform/settings_store.h"
#include "platform/system_messages.h"
#include "platform/volume_namespace.h"

namespace {

std::mutex g_instanceLock;
Aria2Service* g_instance = nullptr;
std::atomic<int> g_runningDownloads{0};
std::mutex g_optionsLock;
Aria2Service::Options g_options;

Aria2Service::Options CurrentOptions() {
  std::lock_guard<std::mutex> g(g_optionsLock);
  return g_options;
}

// A secret for one start of aria2c, from the system's random source; when `mayUseSetting` (aria2c runs as
// this program's own account), the setting instead when a user has set one. Empty when the source
// fails: aria2c is then not started.
std::string NewRpcSecret(bool mayUseSetting) {
  std::u16string value;
  if (mayUseSetting && platform::SettingsStore::ReadString(u"Software\\YRV", u"RpcSecret", &value) && !value.empty()) {
    char* utf8 = WideToUtf8(value.c_str());
    std::string secret = utf8 ? utf8 : "";
    std::free(utf8);
    if (!secret.empty()) return secret;
  }
  uint8_t random[Aria2Service::kRandomSecretBytes];
  if (!platform::RandomBytes(random, sizeof random)) return std::string();
  static const char hex[] = "0123456789abcdef";
  std::string secret;
  for (uint8_t b : random) {
    secret += hex[b >> 4];
    secret += hex[b & 15];
  }
  return secret;
}

// A folder path without a trailing separator, so no quoting of the argument can swallow it.
std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\') && path[path.size() - 2] != ':')
    path.pop_back();
  return path;
}

// A new file that only this account may read.
bool WriteNewFile(const std::u16string& path, const std::string& bytes) {
  auto file = platform::File::CreatePrivate(path.c_str());
  size_t done = 0;
  if (file && file->Write(bytes.data(), bytes.size(), &done) && done == bytes.size()) return true;
  file.reset();
  platform::RemoveFile(path.c_str());
  return false;
}

// Host form of a program path; empty when it has none.
std::string HostPath(const char16_t* programPath) {
  std::string host;
  return platform::VolumeNamespace::ToHostPath(programPath, &host) ? host : std::string();
}

uint64_t AccountOf(uint32_t uid, uint32_t gid) { return (static_cast<uint64_t>(uid) << 32) | gid; }

// A status question whose answer only tells that aria2c answers; deletes itself on its result.
class Aria2Probe final : public RpcClientCall {
 public:
  struct Outcome {
    std::mutex lock;
    std::condition_variable signal;
    int code = -1;
  };
  Aria2Probe(const Aria2Service* service, std::shared_ptr<Outcome> outcome)
      : service_(service), outcome_(std::move(outcome)) {}
  // The secret of the aria2c that runs when the request goes out.
  json_t* BuildRequest(int id) override {
    return BuildTellStatusRequest(id, service_->rpcSecret(), "0000000000000001");
  }
  void OnResult(int code, json_t*) override {
    {
      std::lock_guard<std::mutex> g(outcome_->lock);
      outcome_->code = code;
    }
    outcome_->signal.notify_all();
    delete this;
  }

 private:
  const Aria2Service* service_;
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace

// ---- Aria2Exit ----

json_t* Aria2Exit::BuildRequest(int id) { return BuildForceShutdownRequest(id, secret_); }

void Aria2Exit::OnResult(int code, json_t* response) {
  // A connection that closes on the request is most likely aria2c ending on it.
  if (answered_)
    answered_((code == kRpcAnswered && json_object_get(response, "result") != nullptr) || code == kRpcConnectionClosed);
  delete this;
}

// ---- lifecycle ----

void Aria2Service::SetOptions(const Options& options) {
  std::lock_guard<std::mutex> g(g_optionsLock);
  g_options = options;
}

std::u16string Aria2Service::DownloadFolder() {
  std::string host;
  std::u16string folder;
  if (!platform::MakeStateSubfolder("downloads", &host) || !platform::VolumeNamespace::FromHostPath(host, &folder))
    return std::u16string();
  return folder + u"\\";
}

Aria2Service* Aria2Service::Instance() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  if (!g_instance) {
    g_instance = new (std::nothrow) Aria2Service();
    if (g_instance) g_instance->Start();
  }
  return g_instance;
}

Aria2Service::Aria2Service() {
  uint32_t uid = 0, gid = 0;
  platform::CurrentAccount(&uid, &gid);
  account_ = AccountOf(uid, gid);
  // A private folder of its own keeps the configuration file (which carries the secret) to this user.
  // It is held from its making on: a run that removes a killed run's engine folders at its start
  // leaves a held one alone, and one removed before the hold was taken is made again.
  for (int attempt = 0; attempt < 4 && !folderHold_; ++attempt) {
    WideString folder;
    if (!CreateTempFolder(&folder)) break;
    folderHold_ = platform::OwnFolderHold::Take(folder.GetText());
    if (folderHold_) tempFolder_ = folder.GetText();
  }
  if (tempFolder_.empty()) return;
  // Should the program end without this object's teardown, the register still removes the folder.
  RegisterTempPath(tempFolder_.substr(0, tempFolder_.size() - 1).c_str());
  // The secret and the port reach aria2c through its configuration file, never its command line
  // (which every user can read); the file is written at each launch.
  confPath_ = tempFolder_ + u"aria2.conf";
  // aria2c itself comes from the payload into the same folder.
  std::u16string program = tempFolder_ + u"aria2c.exe";
  if (PayloadArchive::Instance()->ExtractFile("aria2c/aria2c.exe", program.c_str())) {
    extracted_ = true;
    RegisterTempPath(program.c_str());
    if (platform::MakeProgramRunnable(program.c_str())) aria2cPath_ = program;
  }
}

Aria2Service::~Aria2Service() {
  if (tempFolder_.empty()) return;
  if (confWritten_) platform::RemoveFile(confPath_.c_str());
  if (extracted_) platform::RemoveFile((tempFolder_ + u"aria2c.exe").c_str());
  platform::RemoveFolder(tempFolder_.substr(0, tempFolder_.size() - 1).c_str());
}

bool Aria2Service::Start() {
  // Until the loop thread runs, requests are answered at once.
  wakeUpClosed_ = true;
  // aria2c may go away while a frame is being written to it.
  platform::KeepRunningOnBrokenConnections();
  if (uv_loop_init(&loop_) != 0) return false;
  if (uv_async_init(&loop_, &wakeUp_, OnWakeUp) != 0) {
    uv_loop_close(&loop_);
    return false;
  }
  wakeUp_.data = this;
  try {
    thread_ = std::thread(&Aria2Service::LoopThread, this);
  } catch (const std::system_error&) {
    uv_close(reinterpret_cast<uv_handle_t*>(&wakeUp_), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(queueLock_);
    wakeUpClosed_ = false;
  }
  stopping_ = false;
  LaunchAria2c();  // a failed launch is retried by the client's timer
  return true;
}

void Aria2Service::LoopThread() {
  client_ = new RpcClient(this);
  client_->StartTimer();
  uv_run(&loop_, UV_RUN_DEFAULT);
  // Every handle has closed: the client has deleted itself.
  client_ = nullptr;
  uv_loop_close(&loop_);
  std::lock_guard<std::mutex> g(doneLock_);
  loopDone_ = true;
  doneSignal_.notify_all();
}

void Aria2Service::Shutdown() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  if (!g_instance) return;
  Aria2Service* service = g_instance;
  service->stopping_ = true;
  {
    std::lock_guard<std::mutex> d(service->doneLock_);
    if (service->exitState_ == ExitState::kNotAsked) service->exitState_ = ExitState::kAsked;
  }
  // Without an Aria2Exit the entry carries no request and stops the loop instead.
  auto* exit = new (std::nothrow)
      Aria2Exit(service->rpcSecret(), [service](bool answered) { service->OnExitAnswered(answered); });
  if (!exit) service->OnExitAnswered(false);
  service->Enqueue(exit);
}

void Aria2Service::OnExitAnswered(bool answered) {
  std::lock_guard<std::mutex> g(doneLock_);
  if (exitState_ == ExitState::kAsked) exitState_ = answered ? ExitState::kAnswered : ExitState::kUnanswered;
  doneSignal_.notify_all();
}

void Aria2Service::AwaitEngineEnd(int boundMs) {
  std::lock_guard<std::mutex> g(g_instanceLock);
  if (g_instance) g_instance->AwaitOwnEnd(boundMs);
}

void Aria2Service::CountRunningDownloads(int change) { g_runningDownloads += change; }

void Aria2Service::AwaitOwnEnd(int boundMs) {
  // Without a running download aria2c has nothing to keep: its end is not waited for.
  if (g_runningDownloads.load() <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  {
    std::unique_lock<std::mutex> g(doneLock_);
    if (exitState_ == ExitState::kNotAsked) return;
    doneSignal_.wait_until(g, deadline, [this] { return exitState_ != ExitState::kAsked || loopDone_; });
    if (exitState_ != ExitState::kAnswered) return;  // aria2c never took it: nothing to wait for
  }
  // aria2c answers first and then stops its downloads, writing their control files.
  while (Aria2cRunning() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (Aria2cRunning()) DebugLog("Aria2Service: aria2c did not end within %d ms of its shutdown\n", boundMs);
}

bool Aria2Service::UseAccount(uint32_t uid, uint32_t gid, int boundMs) {
  Aria2Service* service = Instance();
  if (!service) return false;
  if (service->account_.exchange(AccountOf(uid, gid)) != AccountOf(uid, gid)) {
    DebugLog("Aria2Service: aria2c is started again as user %u\n", uid);
    std::lock_guard<std::mutex> g(service->processLock_);
    if (service->process_) service->process_->Terminate();
  }
  return service->AwaitAnswer(boundMs);
}

bool Aria2Service::AwaitAnswer(int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!stopping_.load() && std::chrono::steady_clock::now() < deadline) {
    auto outcome = std::make_shared<Aria2Probe::Outcome>();
    auto* probe = new (std::nothrow) Aria2Probe(this, outcome);
    if (!probe) return false;
    Submit(probe);
    std::unique_lock<std::mutex> g(outcome->lock);
    outcome->signal.wait_until(g, deadline, [&] { return outcome->code != -1; });
    if (outcome->code == kRpcAnswered) return true;
    g.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Aria2Service::DestroyInstance(int boundMs) {
  Aria2Service* service;
  {
    std::lock_guard<std::mutex> g(g_instanceLock);
    service = g_instance;
    g_instance = nullptr;
  }
  if (!service) return;
  service->AwaitOwnEnd(kEngineEndWaitMs);
  service->stopping_ = true;
  if (service->thread_.joinable()) {
    service->Enqueue(nullptr);
    std::unique_lock<std::mutex> g(service->doneLock_);
    if (!service->doneSignal_.wait_for(g, std::chrono::milliseconds(boundMs),
                                       [service] { return service->loopDone_; })) {
      // The thread still uses the service: leave both alone; aria2c still ends with the program.
      g.unlock();
      service->thread_.detach();
      return;
    }
    g.unlock();
    service->thread_.join();
  }
  {
    std::lock_guard<std::mutex> g(service->processLock_);
    if (service->process_) service->process_->Terminate();
  }
  delete service;
}

// ---- requests ----

void Aria2Service::Submit(RpcClientCall* call) {
  if (call) Enqueue(call);
}

void Aria2Service::Enqueue(RpcClientCall* call) {
  int id = static_cast<int>(counter_.fetch_add(1) + 1);
  bool closed;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    closed = wakeUpClosed_;
    if (!closed) {
      queue_.push_back({id, call});
      uv_async_send(&wakeUp_);
    }
  }
  // Nobody drains the queue any more: answer at once rather than never.
  if (closed && call) call->OnResult(kRpcConnectionClosed, nullptr);
}

void Aria2Service::OnWakeUp(uv_async_t* handle) { static_cast<Aria2Service*>(handle->data)->DrainQueue(); }

void Aria2Service::DrainQueue() {
  for (;;) {
    Entry entry;
    {
      std::lock_guard<std::mutex> g(queueLock_);
      if (queue_.empty()) return;
      entry = queue_.front();
      queue_.pop_front();
    }
    if (entry.call) {
      if (stopHandled_)
        entry.call->OnResult(kRpcConnectionClosed, nullptr);
      else
        client_->SendRequest(entry.id, entry.call);
    } else if (!stopHandled_) {
      stopHandled_ = true;
      {
        std::lock_guard<std::mutex> g(queueLock_);
        wakeUpClosed_ = true;
      }
      uv_close(reinterpret_cast<uv_handle_t*>(&wakeUp_), nullptr);
      client_->Stop();
    }
  }
}

// ---- aria2c ----

bool Aria2Service::Aria2cRunning() {
  std::lock_guard<std::mutex> g(processLock_);
  return process_ && !process_->HasEnded();
}

int Aria2Service::aria2cProcessId() {
  std::lock_guard<std::mutex> g(processLock_);
  return process_ && !process_->HasEnded() ? process_->Id() : 0;
}

std::string Aria2Service::rpcSecret() const {
  std::lock_guard<std::mutex> g(secretLock_);
  return secret_;
}

int Aria2Service::requestTimeoutMs() const { return CurrentOptions().requestTimeoutMs; }

int Aria2Service::tickMs() const { return CurrentOptions().tickMs; }

bool Aria2Service::Relaunch() {
  if (!Aria2cRunning()) {
    std::string trouble;
    {
      std::lock_guard<std::mutex> g(processLock_);
      // One that ended before it ever listened cannot run here (its program gone or broken).
      if (process_ && !listened_) trouble = "aria2c ended at once (exit code " + std::to_string(process_->Wait()) + ")";
    }
    platform::SetLastError(0);
    const bool launched = LaunchAria2c();
    if (!launched) {
      char message[256];
      const uint32_t error = platform::GetLastError();
      if (error == 0 || platform::SystemErrorMessage(error, message, sizeof message) == 0)
        std::snprintf(message, sizeof message, "no reason known");
      trouble = "aria2c cannot be started (" + std::string(message) + ")";
    }
    // Said once until an aria2c listens again: the timer retries every tick.
    if (!trouble.empty() && !launchFailing_) DebugLog("Aria2Service: %s; trying again each tick\n", trouble.c_str());
    if (!trouble.empty()) launchFailing_ = true;
    if (!launched) return false;
  }
  if (!Aria2cListens()) return false;
  launchFailing_ = false;
  return true;
}

bool Aria2Service::LaunchAria2c() {
  Options options = CurrentOptions();
  if (options.peerPortForTesting > 0) {
    // The peer stands for one aria2c that is never started again.
    std::lock_guard<std::mutex> g(secretLock_);
    if (secret_.empty()) secret_ = NewRpcSecret(true);
    port_ = options.peerPortForTesting;
    return true;
  }
  if (!GetEnvironment()) return false;  // the settings are not published yet
  std::string program = HostPath(aria2cPath_.c_str());
  std::string conf = HostPath(confPath_.c_str());
  const std::u16string downloads = DownloadFolder();
  std::string dir = downloads.empty() ? std::string() : WithoutTrailingSeparator(HostPath(downloads.c_str()));
  if (aria2cPath_.empty() || confPath_.empty() || program.empty() || conf.empty() || dir.empty()) return false;
  int port = platform::PickLocalTcpPort(options.firstPort, options.lastPort);
  if (port < 0) return false;
  const uint64_t account = account_.load();
  const auto uid = static_cast<uint32_t>(account >> 32), gid = static_cast<uint32_t>(account);
  uint32_t ownUid = 0, ownGid = 0;
  platform::CurrentAccount(&ownUid, &ownGid);
  // A fresh secret for each start: whoever read the one of an aria2c that ran as another account (any
  // process of that account can) learns nothing of this one's.
  const std::string secret = NewRpcSecret(uid == ownUid);
  if (secret.empty() || secret.find_first_of("\r\n") != std::string::npos) return false;
  {
    std::lock_guard<std::mutex> g(secretLock_);
    secret_ = secret;
  }
  if (uid != ownUid)
    return LaunchAs(uid, gid, program,
                    {"--enable-rpc=true", std::string("--conf-path=") + platform::ChildProcess::kPrivateTextPath, "-x",
                     "2", "--always-resume=false", "--max-resume-failure-tries=0",
                     "--lowest-speed-limit=" + std::to_string(kLowestSpeedBytesPerSecond), "--disk-cache=0"},
                    port);
  // A partial that a server without ranges cannot continue is fetched again from its start; a
  // connection slower than the lowest speed over aria2's start-up time of ten seconds ends the download.
  // aria2c's write cache aborts the whole process ("duplicate cache entry") when a stopped or kept
  // partial is fetched again from its start, so it writes straight to the file.
  std::vector<std::string> args = {
      "--enable-rpc=true",
      "--conf-path=" + conf,
      "--dir=" + dir,
      "-x",
      "2",
      "--always-resume=false",
      "--max-resume-failure-tries=0",
      "--lowest-speed-limit=" + std::to_string(kLowestSpeedBytesPerSecond),
      "--disk-cache=0",
  };
  std::lock_guard<std::mutex> g(processLock_);
  process_.reset();
  // A new file in the private folder each time: the old one goes first.
  if (confWritten_) platform::RemoveFile(confPath_.c_str());
  confWritten_ = WriteNewFile(confPath_, "rpc-secret=" + secret + "\nrpc-listen-port=" + std::to_string(port) + "\n");
  if (!confWritten_) return false;
  RegisterTempPath(confPath_.c_str());
  process_ = platform::ChildProcess::Start(program, args);
  if (!process_) return false;
  port_ = port;
  listenChecks_ = 0;
  listened_ = false;
  return true;
}

bool Aria2Service::LaunchAs(uint32_t uid, uint32_t gid, const std::string& program,
                            const std::vector<std::string>& args, int port) {
  // Another account cannot reach the program's private folder, nor should it read a file there: aria2c
  // gets its program as an open file, and its secret and port in memory only that account may read.
  std::lock_guard<std::mutex> g(processLock_);
  process_.reset();
  process_ = platform::ChildProcess::StartAs(
      program, args, uid, gid, "rpc-secret=" + rpcSecret() + "\nrpc-listen-port=" + std::to_string(port) + "\n");
  if (!process_) return false;
  port_ = port;
  listenChecks_ = 0;
  listened_ = false;
  return true;
}

bool Aria2Service::Aria2cListens() {
  if (CurrentOptions().peerPortForTesting > 0) return true;
  int pid = aria2cProcessId();
  if (pid == 0) return false;
  switch (platform::FindLocalTcpPortListener(port_, pid)) {
    case platform::LocalPortListener::kProcess:
      listened_ = true;
      return true;
    case platform::LocalPortListener::kNobody:
      // Not listening yet; or, when the address was taken at its start, listening elsewhere only.
      if (++listenChecks_ < kListenChecks) return false;
      DebugLog("Aria2Service: aria2c does not listen on port %d, restarting it\n", port_.load());
      break;
    case platform::LocalPortListener::kOther:
      // Whoever holds the port would be sent the secret.
      DebugLog("Aria2Service: port %d is held by another program, restarting aria2c\n", port_.load());
      break;
  }
  {
    std::lock_guard<std::mutex> g(processLock_);
    if (process_) process_->Terminate();
  }
  LaunchAria2c();
  return false;
}
