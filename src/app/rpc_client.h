#pragma once
// The JSON-RPC client of the download engine: one WebSocket connection to aria2c on 127.0.0.1, run
// entirely on the download-engine loop thread.
#include <jansson.h>
#include <uv.h>
#include <wslay/wslay.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

// Result codes of RpcClientCall::OnResult.
enum RpcResultCode : int {
  kRpcAnswered = 0,
  kRpcConnectionClosed = -2,  // the connection closed (or the service stopped) before the answer
  kRpcNotConnected = -3,      // no open connection when the request was taken from the queue
  kRpcNotSerialisable = -4,   // the request object was missing or could not be serialised
};
// What a result code means, for the debug log.
const char* RpcResultText(int code);

// One JSON-RPC request to aria2c. Every call submitted gets exactly one OnResult.
class RpcClientCall {
 public:
  // A new JSON object (or array) of the request with this id, owned by the caller; null for none.
  virtual json_t* BuildRequest(int id) = 0;
  // On the download-engine thread: `code` is one of RpcResultCode; `response` is the parsed answer
  // for kRpcAnswered (valid during the call only), else null.
  virtual void OnResult(int code, json_t* response) = 0;

 protected:
  ~RpcClientCall() = default;
};

// A request that has been sent and waits for the answer carrying its id.
struct RpcInFlight {
  int id;
  RpcClientCall* call;
  uint64_t deadline;  // loop time (ms) at which it stops waiting
};

// What the client needs from the service that owns it, handed down so the client does not know
// the service. Called on the loop thread.
class RpcClientHost {
 public:
  virtual uv_loop_t* loop() = 0;
  virtual std::list<RpcInFlight>& inFlight() = 0;
  virtual bool stopping() const = 0;
  virtual int port() const = 0;
  virtual std::string rpcSecret() const = 0;
  virtual int requestTimeoutMs() const = 0;
  virtual int tickMs() const = 0;
  // Before each connect: starts aria2c again when it is not running, and is true only when our
  // aria2c, and nobody else, listens at port().
  virtual bool Relaunch() = 0;

 protected:
  ~RpcClientHost() = default;
};

class RpcClient {
 public:
  enum State { kClosed = 0, kConnecting = 1, kUpgradeSent = 2, kOpen = 3 };

  // Largest upgrade answer header and largest message accepted from the peer.
  static constexpr size_t kMaxHandshakeBytes = 16 * 1024;
  static constexpr uint64_t kMaxMessageBytes = 16 * 1024 * 1024;
  // More queued chunks than this make the WebSocket layer hold its frames back.
  static constexpr size_t kMaxQueuedChunks = 8;
  // Messages the WebSocket layer may hold back (answers to the peer's pings among them); a peer
  // that makes it hold more is not reading and the connection is closed.
  static constexpr size_t kMaxHeldMessages = 1024;
  static constexpr size_t kMaxHeldBytes = 1 << 20;

  // Initialises the timer on the host's loop; the host starts it. The client deletes itself
  // once its timer and its last connection have closed.
  explicit RpcClient(RpcClientHost* service);
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  void StartTimer();
  // Stops and closes the timer and closes the connection: the loop ends once they are closed.
  void Stop();
  int state() const { return state_; }

  // Sends one request taken from the service's queue (loop thread).
  void SendRequest(int id, RpcClientCall* call);

  // The upgrade request for a port, secret and key (exposed for tests).
  static std::string FormatUpgradeRequest(int port, const std::string& secret, const std::string& key);
  // Sec-WebSocket-Accept for a key (exposed for tests).
  static std::string AcceptKeyFor(const std::string& key);
  // Outcome of reading an upgrade answer: need more bytes, accepted with the header's length, or refused.
  struct HandshakeResult {
    enum Kind { kIncomplete, kAccepted, kRefused } kind;
    size_t headerLength;
  };
  static HandshakeResult ParseUpgradeAnswer(const uint8_t* data, size_t size, const std::string& key);

 private:
  ~RpcClient();

  void Connect();
  void CloseConnection(const std::string& why);
  void Release();
  void OnTimer();
  void EndOverdueRequests();
  bool HoldsTooMuch();
  void OnConnected(int status);
  void OnUpgradeWritten(int status);
  void OnHandshakeData();
  void OnFrameData(ssize_t nread);
  void OnWriteDone(int status);
  void OnMessage(const uint8_t* data, size_t size);
  void OnTcpClosed();
  void WriteHeadChunk();
  void PumpWebSocket();

  static void TimerCallback(uv_timer_t* timer);
  static void ConnectCallback(uv_connect_t* req, int status);
  static void UpgradeWriteCallback(uv_write_t* req, int status);
  static void WriteCallback(uv_write_t* req, int status);
  static void AllocCallback(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void HandshakeReadCallback(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void FrameReadCallback(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void TcpClosedCallback(uv_handle_t* handle);
  static void TimerClosedCallback(uv_handle_t* handle);
  static ssize_t WsRecv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int flags, void* self);
  static ssize_t WsSend(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int flags, void* self);
  static int GenMask(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, void* self);
  static void WsOnMessage(wslay_event_context_ptr ctx, const wslay_event_on_msg_recv_arg* arg, void* self);

  bool writing_ = false;
  int state_ = kClosed;
  std::atomic<int> refs_{1};
  std::string upgradeRequest_;
  std::string key_;
  wslay_event_context_ptr ws_ = nullptr;
  uv_tcp_t tcp_;
  uv_timer_t timer_;
  uv_connect_t connectReq_;
  uv_write_t writeReq_;
  RpcClientHost* service_;
  // Read buffer: unread bytes are buffer_[readPos_, readPos_ + unread_).
  std::vector<uint8_t> buffer_;
  size_t unread_ = 0;
  size_t readPos_ = 0;
  // Framed bytes waiting to be written; the head chunk is the one being written.
  std::mutex sendLock_;
  std::deque<std::vector<uint8_t>> sendQueue_;
};
