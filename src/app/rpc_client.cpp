/*
 * Runs a WebSocket JSON-RPC client to the local aria2c on the download engine's libuv loop. Each
 * timer tick ends overdue requests and, while the connection is closed, reconnects once the host
 * confirms its aria2c. OnConnected sends an HTTP upgrade that carries the secret and a random key,
 * ParseUpgradeAnswer checks the 101 status and the accept key, and frames then go through wslay:
 * WsRecv takes bytes from buffer_, and WsSend queues chunks that are written one uv_write at a
 * time. A request waits in the host's in-flight list with a deadline and leaves it through a
 * matching answer, its expiry or the connection closing, and each of these calls its OnResult.
 */
#include "app/rpc_client.h"

#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>

#include "base/debug_log.h"
#include "platform/random.h"

namespace {

// The fixed GUID of the WebSocket handshake, appended to the client key before hashing in
// AcceptKeyFor.
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The least free space AllocCallback offers each read.
constexpr size_t kReadBlock = 4096;

std::string Base64(const uint8_t* data, size_t size) {
  // Base64 of n bytes takes 4*ceil(n/3) characters, plus one for the NUL mbedtls writes, which the
  // resize drops. Example: the 16-byte nonce gives 4*6 = 24 characters in a 25-byte buffer.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  size_t written = 0;
  // An empty result on failure; an empty accept key makes ParseUpgradeAnswer refuse.
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written, data, size) != 0)
    return {};
  out.resize(written);
  return out;
}

// RFC 3986 percent-encoding: everything but the unreserved characters.
std::string PercentEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Example: ':' becomes "%3A" and '$' becomes "%24", each byte as two uppercase hex digits,
    // high nibble first.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Compares a length-bounded span with a NUL-terminated name, ignoring ASCII case; lengths must
// match first, so a longer header name never matches.
bool EqualsNoCase(const char* a, size_t aLen, const char* b) {
  size_t bLen = std::strlen(b);
  if (aLen != bLen) return false;
  for (size_t i = 0; i < aLen; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// Only for the debug log; codes not listed get a generic text.
const char* RpcResultText(int code) {
  switch (code) {
    case kRpcAnswered:
      return "answered";
    case kRpcConnectionClosed:
      return "connection closed before the answer";
    case kRpcNotConnected:
      return "not connected";
    case kRpcNotSerialisable:
      return "request cannot be serialised";
    default:
      return "unknown result";
  }
}

// The timer is only initialised here; StartTimer starts it. data = this lets the static
// trampolines find the object.
RpcClient::RpcClient(RpcClientHost* service) : service_(service) {
  uv_timer_init(service_->loop(), &timer_);
  timer_.data = this;
}

RpcClient::~RpcClient() {
  if (ws_) wslay_event_context_free(ws_);
}

void RpcClient::StartTimer() {
  // The first tick comes after one interval, then one every interval.
  const uint64_t tick = static_cast<uint64_t>(service_->tickMs());
  uv_timer_start(&timer_, TimerCallback, tick, tick);
}

// Stops the ticks, closes the connection (its close answers every in-flight request) and then
// closes the timer handle, whose callback drops a reference.
void RpcClient::Stop() {
  uv_timer_stop(&timer_);
  CloseConnection("the download engine stops");
  uv_close(reinterpret_cast<uv_handle_t*>(&timer_), TimerClosedCallback);
}

void RpcClient::Release() {
  // The last reference deletes the object, so it outlives libuv close callbacks still pending on
  // its handles.
  if (refs_.fetch_sub(1) == 1) delete this;
}

// ---- connection ----

void RpcClient::OnTimer() {
  // Runs on every tick, connected or not, so deadlines expire even on an open connection.
  EndOverdueRequests();
  // Reconnects only from kClosed, never while connecting or closing, and not once the service is
  // stopping.
  if (state_ != kClosed || service_->stopping()) return;
  // The secret goes out only to a listener that is our aria2c.
  if (!service_->Relaunch()) return;
  Connect();
}

// A peer that never answers (or answers with other ids) must not keep a request waiting for ever.
void RpcClient::EndOverdueRequests() {
  // The loop's cached millisecond clock, the same one SendRequest uses for deadlines.
  const uint64_t now = uv_now(service_->loop());
  std::list<RpcInFlight>& inFlight = service_->inFlight();
  std::list<RpcInFlight> overdue;
  for (auto it = inFlight.begin(); it != inFlight.end();) {
    auto next = std::next(it);
    // Overdue entries are moved out before any OnResult runs, so a callback that touches the
    // in-flight list cannot break this iteration.
    if (it->deadline <= now) overdue.splice(overdue.end(), inFlight, it);
    it = next;
  }
  for (const RpcInFlight& e : overdue) {
    DebugLog("aria2c RPC request %d got no answer within %d ms\n", e.id, service_->requestTimeoutMs());
    e.call->OnResult(kRpcConnectionClosed, nullptr);
  }
}

// What the WebSocket layer holds back only grows while the peer does not read.
bool RpcClient::HoldsTooMuch() {
  // A backlog above either limit means the peer stopped reading; callers then close the
  // connection.
  return ws_ && (wslay_event_get_queued_msg_count(ws_) > kMaxHeldMessages ||
                 wslay_event_get_queued_msg_length(ws_) > kMaxHeldBytes);
}

void RpcClient::Connect() {
  // A second call while connecting or open does nothing.
  if (state_ != kClosed) return;
  uv_tcp_init(service_->loop(), &tcp_);
  tcp_.data = this;
  state_ = kConnecting;
  // The connection's reference, dropped in OnTcpClosed.
  refs_.fetch_add(1);
  int port = service_->port();
  sockaddr_in addr;
  // A port of zero or less means no aria2c port is known; connections go to loopback only.
  if (port <= 0 || uv_ip4_addr("127.0.0.1", port, &addr) != 0 ||
      uv_tcp_connect(&connectReq_, &tcp_, reinterpret_cast<const sockaddr*>(&addr), ConnectCallback) != 0) {
    // Closing the freshly initialised handle sends even an immediate failure through OnTcpClosed,
    // which restores kClosed and drops the reference.
    uv_close(reinterpret_cast<uv_handle_t*>(&tcp_), TcpClosedCallback);
  }
}

void RpcClient::CloseConnection(const std::string& why) {
  // Makes repeated calls harmless: a handle already closing is not closed or logged again.
  if (state_ != kClosed && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&tcp_))) {
    DebugLog("aria2c RPC connection on port %d closed: %s\n", service_->port(), why.c_str());
    uv_close(reinterpret_cast<uv_handle_t*>(&tcp_), TcpClosedCallback);
  }
}

void RpcClient::OnConnected(int status) {
  if (status < 0) {
    CloseConnection(std::string("connect failed: ") + uv_strerror(status));
    return;
  }
  state_ = kUpgradeSent;
  // A fresh key per connection; the answer must prove it was read.
  uint8_t nonce[16];
  if (!platform::RandomBytes(nonce, sizeof nonce)) {
    CloseConnection("no random bytes for the handshake key");
    return;
  }
  // 16 random bytes give a 24-character key.
  key_ = Base64(nonce, sizeof nonce);
  // Kept in a member because uv_write reads the buffer until UpgradeWriteCallback runs.
  upgradeRequest_ = FormatUpgradeRequest(service_->port(), service_->rpcSecret(), key_);
  uv_buf_t buf = uv_buf_init(upgradeRequest_.data(), static_cast<unsigned>(upgradeRequest_.size()));
  if (uv_write(&writeReq_, reinterpret_cast<uv_stream_t*>(&tcp_), &buf, 1, UpgradeWriteCallback) != 0) {
    CloseConnection("the upgrade request cannot be written");
    return;
  }
  // writeReq_ is busy until the write callback clears this.
  writing_ = true;
}

void RpcClient::OnUpgradeWritten(int status) {
  writing_ = false;
  // The answer is read only after the whole upgrade request has gone out.
  if (status < 0 || uv_read_start(reinterpret_cast<uv_stream_t*>(&tcp_), AllocCallback, HandshakeReadCallback) != 0) {
    CloseConnection(status < 0 ? std::string("upgrade request not sent: ") + uv_strerror(status)
                               : std::string("cannot read the upgrade answer"));
  }
}

std::string RpcClient::FormatUpgradeRequest(int port, const std::string& secret, const std::string& key) {
  // Example: secret "ab" becomes "token%3A%24%24ab%24%24", which is then base64-encoded into the
  // Authorization header with no scheme.
  std::string token = PercentEncode("token:$$" + secret + "$$");
  std::string request = "GET /jsonrpc HTTP/1.1\r\n";
  request += "Host: localhost:" + std::to_string(port) + "\r\n";
  request += "Authorization: " + Base64(reinterpret_cast<const uint8_t*>(token.data()), token.size()) + "\r\n";
  request += "Connection: upgrade\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Sec-Websocket-Key: " + key + "\r\n";
  request += "Sec-Websocket-Version: 13\r\n\r\n";
  return request;
}

// Base64 of the 20-byte SHA-1 of key plus GUID: a 28-character value.
std::string RpcClient::AcceptKeyFor(const std::string& key) {
  std::string text = key + kWebSocketGuid;
  unsigned char digest[20];
  if (mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest) != 0) return {};
  return Base64(digest, sizeof digest);
}

RpcClient::HandshakeResult RpcClient::ParseUpgradeAnswer(const uint8_t* data, size_t size, const std::string& key) {
  static const uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  // Only the first kMaxHandshakeBytes are searched; once that many bytes have come without a blank
  // line the answer is refused rather than buffered further.
  size_t window = std::min(size, kMaxHandshakeBytes);
  const uint8_t* end = std::search(data, data + window, kEnd, kEnd + 4);
  if (end == data + window) {
    if (size >= kMaxHandshakeBytes) return {HandshakeResult::kRefused, 0};
    return {HandshakeResult::kIncomplete, 0};
  }
  // Includes the blank line, so the bytes after it are the first WebSocket bytes.
  size_t headerLength = static_cast<size_t>(end - data) + 4;
  // Status line: "HTTP/1.<d> <ddd>" then a blank or the line end.
  static const char kPrefix[] = "HTTP/1.";
  const size_t p = sizeof kPrefix - 1;
  // p = 7. Example "HTTP/1.1 101 Switching Protocols": data[7] = '1', data[8] = ' ', data[9..11] =
  // "101", data[12] = ' '.
  if (headerLength < p + 7 || std::memcmp(data, kPrefix, p) != 0 || !IsDigit(data[p]) || data[p + 1] != ' ' ||
      !IsDigit(data[p + 2]) || !IsDigit(data[p + 3]) || !IsDigit(data[p + 4]) ||
      (data[p + 5] != ' ' && data[p + 5] != '\r')) {
    return {HandshakeResult::kRefused, 0};
  }
  int status = (data[p + 2] - '0') * 100 + (data[p + 3] - '0') * 10 + (data[p + 4] - '0');
  if (status != 101) return {HandshakeResult::kRefused, 0};

  const std::string expected = AcceptKeyFor(key);
  const char* text = reinterpret_cast<const char*>(data);
  // Starts after the status line; each pass takes one header line.
  size_t line = static_cast<size_t>(std::find(text, text + headerLength, '\n') - text) + 1;
  while (line < headerLength) {
    size_t lineEnd = static_cast<size_t>(std::find(text + line, text + headerLength, '\n') - text);
    size_t contentEnd = lineEnd;
    // Both CRLF and bare LF line ends are accepted.
    if (contentEnd > line && text[contentEnd - 1] == '\r') --contentEnd;
    const char* colon = std::find(text + line, text + contentEnd, ':');
    if (colon != text + contentEnd) {
      size_t nameLength = static_cast<size_t>(colon - (text + line));
      // The first Sec-WebSocket-Accept header decides, whether it matches or not.
      if (EqualsNoCase(text + line, nameLength, "Sec-WebSocket-Accept")) {
        const char* v = colon + 1;
        const char* vEnd = text + contentEnd;
        while (v < vEnd && (*v == ' ' || *v == '\t')) ++v;
        while (vEnd > v && (vEnd[-1] == ' ' || vEnd[-1] == '\t')) --vEnd;
        // An empty expected value never matches, so a failed hash cannot accept a blank header.
        if (!expected.empty() && std::string(v, vEnd) == expected) return {HandshakeResult::kAccepted, headerLength};
        return {HandshakeResult::kRefused, 0};
      }
    }
    line = lineEnd + 1;
  }
  return {HandshakeResult::kRefused, 0};  // no accept key
}

void RpcClient::OnHandshakeData() {
  if (unread_ < 5) return;
  HandshakeResult r = ParseUpgradeAnswer(buffer_.data() + readPos_, unread_, key_);
  if (r.kind == HandshakeResult::kIncomplete) return;
  if (r.kind == HandshakeResult::kRefused) {
    CloseConnection("the WebSocket upgrade was refused");
    return;
  }
  // Consumes the header; any bytes after it stay in buffer_ for wslay.
  readPos_ += r.headerLength;
  unread_ -= r.headerLength;
  state_ = kOpen;
  DebugLog("aria2c RPC connection on port %d open\n", service_->port());
  writing_ = false;
  // Receive, send, mask and whole-message callbacks; frame-level callbacks are unused.
  static const wslay_event_callbacks callbacks = {WsRecv, WsSend, GenMask, nullptr, nullptr, nullptr, WsOnMessage};
  if (wslay_event_context_client_init(&ws_, &callbacks, this) != 0) {
    ws_ = nullptr;
    CloseConnection("no WebSocket context");
    return;
  }
  wslay_event_config_set_max_recv_msg_length(ws_, kMaxMessageBytes);
  uv_stream_t* stream = reinterpret_cast<uv_stream_t*>(&tcp_);
  // The read callback is switched so later bytes go to wslay instead of the handshake parser.
  uv_read_stop(stream);
  if (uv_read_start(stream, AllocCallback, FrameReadCallback) != 0) {
    CloseConnection("cannot read frames");
    return;
  }
  // WebSocket bytes that came with the header are not left waiting for the next read.
  if (unread_ > 0) OnFrameData(0);
}

void RpcClient::OnFrameData(ssize_t nread) {
  if (nread < 0) {
    wslay_event_set_error(ws_, WSLAY_ERR_CALLBACK_FAILURE);
    CloseConnection(std::string("read failed: ") + uv_strerror(static_cast<int>(nread)));
    return;
  }
  // AllocCallback placed the nread new bytes right after the unread ones. A call with 0 only
  // processes bytes already held.
  unread_ += static_cast<size_t>(nread);
  if (unread_ == 0) return;
  // wslay pulls bytes through WsRecv until it would block, calling WsOnMessage for each complete
  // message.
  if (wslay_event_recv(ws_) != 0) {
    CloseConnection("bad WebSocket data");
    return;
  }
  // Sends anything queued meanwhile, such as wslay's own control-frame replies.
  PumpWebSocket();
  if (HoldsTooMuch()) CloseConnection("the peer does not read its messages");
}

// Lets the WebSocket layer send what it holds; closes once both sides have closed.
void RpcClient::PumpWebSocket() {
  if (state_ != kOpen || !ws_ || uv_is_closing(reinterpret_cast<uv_handle_t*>(&tcp_))) return;
  if (wslay_event_send(ws_) != 0) {
    CloseConnection("WebSocket send failed");
    return;
  }
  // Neither side wanting more means the closing handshake is complete in both directions.
  if (!wslay_event_want_read(ws_) && !wslay_event_want_write(ws_)) CloseConnection("the WebSocket was closed");
}

// ---- read buffer ----

void RpcClient::AllocCallback(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  RpcClient* self = static_cast<RpcClient*>(handle->data);
  std::vector<uint8_t>& b = self->buffer_;
  // An emptied buffer (see WsRecv and OnTcpClosed) restarts at kReadBlock bytes.
  if (b.empty()) {
    b.resize(kReadBlock);
    self->unread_ = 0;
    self->readPos_ = 0;
  }
  // Example: size 4096, readPos_ 1000, unread_ 3000 leaves 96 free. Since 4096 < 2*3000 + 8192,
  // capacity doubles to 8192 (5192 free) and the unread bytes move to the start.
  if (b.size() - (self->readPos_ + self->unread_) < kReadBlock) {
    if (b.size() < 2 * self->unread_ + 8192) {
      size_t capacity = b.size();
      do capacity *= 2;
      while (capacity - self->unread_ < kReadBlock);
      std::vector<uint8_t> bigger(capacity);
      std::memcpy(bigger.data(), b.data() + self->readPos_, self->unread_);
      b.swap(bigger);
    } else {
      // Otherwise the unread bytes slide to the front; the ranges may overlap, hence memmove.
      std::memmove(b.data(), b.data() + self->readPos_, self->unread_);
    }
    self->readPos_ = 0;
  }
  size_t start = self->readPos_ + self->unread_;
  *buf = uv_buf_init(reinterpret_cast<char*>(b.data() + start), static_cast<unsigned>(b.size() - start));
}

void RpcClient::HandshakeReadCallback(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  RpcClient* self = static_cast<RpcClient*>(stream->data);
  if (nread < 0) {
    self->CloseConnection(std::string("read failed: ") + uv_strerror(static_cast<int>(nread)));
    return;
  }
  // Nothing arrived; wait for the next read.
  if (nread == 0) return;
  self->unread_ += static_cast<size_t>(nread);
  self->OnHandshakeData();
}

void RpcClient::FrameReadCallback(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  static_cast<RpcClient*>(stream->data)->OnFrameData(nread);
}

ssize_t RpcClient::WsRecv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user) {
  RpcClient* self = static_cast<RpcClient*>(user);
  if (self->unread_ == 0) {
    // Tells wslay that no more bytes are available this round.
    wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
    return -1;
  }
  size_t n = std::min(len, self->unread_);
  std::memcpy(buf, self->buffer_.data() + self->readPos_, n);
  self->readPos_ += n;
  self->unread_ -= n;
  // The buffer is freed once consumed, so an idle connection holds no read memory.
  if (self->unread_ == 0) {
    std::vector<uint8_t>().swap(self->buffer_);
    self->readPos_ = 0;
  }
  return static_cast<ssize_t>(n);
}

// ---- sending ----

ssize_t RpcClient::WsSend(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int, void* user) {
  RpcClient* self = static_cast<RpcClient*>(user);
  {
    std::lock_guard<std::mutex> g(self->sendLock_);
    // While the queue is over its limit, would-block makes wslay keep the frame; OnWriteDone pumps
    // it out later.
    if (self->sendQueue_.size() > kMaxQueuedChunks) {
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    self->sendQueue_.emplace_back(data, data + len);
  }
  // One uv_write at a time shares writeReq_; chunks queued meanwhile go out from OnWriteDone.
  if (!self->writing_) self->WriteHeadChunk();
  return static_cast<ssize_t>(len);
}

void RpcClient::WriteHeadChunk() {
  uv_buf_t buf;
  {
    std::lock_guard<std::mutex> g(sendLock_);
    if (sendQueue_.empty()) return;
    std::vector<uint8_t>& head = sendQueue_.front();
    // Points into the queue's front chunk, which stays until OnWriteDone pops it.
    buf = uv_buf_init(reinterpret_cast<char*>(head.data()), static_cast<unsigned>(head.size()));
  }
  if (uv_write(&writeReq_, reinterpret_cast<uv_stream_t*>(&tcp_), &buf, 1, WriteCallback) != 0) {
    CloseConnection("a frame cannot be written");
    return;
  }
  writing_ = true;
}

void RpcClient::OnWriteDone(int status) {
  bool more;
  {
    std::lock_guard<std::mutex> g(sendLock_);
    // Pops the chunk whose write just completed.
    if (!sendQueue_.empty()) sendQueue_.pop_front();
    more = !sendQueue_.empty();
  }
  writing_ = false;
  if (status < 0) {
    CloseConnection(std::string("write failed: ") + uv_strerror(status));
    return;
  }
  if (more) WriteHeadChunk();
  // Frames the WebSocket layer held back while the queue was full go out now, not with the next request.
  if (ws_ && wslay_event_want_write(ws_)) PumpWebSocket();
}

int RpcClient::GenMask(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, void*) {
  // Client frames are masked with random bytes; without them, wslay's send fails.
  if (platform::RandomBytes(buf, len)) return 0;
  wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
  return -1;
}

// ---- answers ----

void RpcClient::WsOnMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user) {
  // Control frames and empty messages are ignored.
  if ((arg->opcode == WSLAY_TEXT_FRAME || arg->opcode == WSLAY_BINARY_FRAME) && arg->msg_length > 0)
    static_cast<RpcClient*>(user)->OnMessage(arg->msg, arg->msg_length);
}

void RpcClient::OnMessage(const uint8_t* data, size_t size) {
  json_error_t error;
  // An unparsable message is dropped; its request ends by deadline or by the close.
  json_t* root = json_loadb(reinterpret_cast<const char*>(data), size, 0, &error);
  if (!root) return;
  json_t* id = json_object_get(root, "id");
  // Messages without an integer id, and ids no longer in flight (already expired), are ignored.
  if (json_is_integer(id)) {
    std::list<RpcInFlight>& inFlight = service_->inFlight();
    json_int_t want = json_integer_value(id);
    auto it = std::find_if(inFlight.begin(), inFlight.end(), [want](const RpcInFlight& e) { return e.id == want; });
    if (it != inFlight.end()) {
      RpcClientCall* call = it->call;
      // Erased before OnResult runs; root is still freed here afterwards, so OnResult must take
      // its own reference to keep any of it.
      inFlight.erase(it);
      call->OnResult(kRpcAnswered, root);
    }
  }
  json_decref(root);
}

void RpcClient::SendRequest(int id, RpcClientCall* call) {
  if (state_ != kOpen || !ws_) {
    DebugLog("aria2c RPC request %d failed: %s\n", id, RpcResultText(kRpcNotConnected));
    call->OnResult(kRpcNotConnected, nullptr);
    return;
  }
  json_t* request = call->BuildRequest(id);
  char* text = nullptr;
  // Only an object or an array is sent; any other value, null included, ends as not serialisable.
  if (json_is_object(request) || json_is_array(request)) text = json_dumps(request, JSON_COMPACT);
  json_decref(request);
  if (!text) {
    DebugLog("aria2c RPC request %d failed: %s\n", id, RpcResultText(kRpcNotSerialisable));
    call->OnResult(kRpcNotSerialisable, nullptr);
    return;
  }
  // Example: uv_now 10000 and a 5000 ms timeout make the request overdue on the first tick at or
  // after 15000.
  service_->inFlight().push_back(
      {id, call, uv_now(service_->loop()) + static_cast<uint64_t>(service_->requestTimeoutMs())});
  wslay_event_msg msg = {WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(text), std::strlen(text)};
  int rc = wslay_event_queue_msg(ws_, &msg);
  std::free(text);
  if (rc != 0) {
    CloseConnection("a request cannot be queued");  // the request is in flight: the close answers it
    return;
  }
  PumpWebSocket();
  if (HoldsTooMuch()) CloseConnection("the peer does not read its messages");
}

// ---- closing ----

void RpcClient::OnTcpClosed() {
  // The list is swapped out first, so callbacks see it empty and anything they add to it stays
  // there.
  std::list<RpcInFlight> inFlight;
  inFlight.swap(service_->inFlight());
  for (const RpcInFlight& e : inFlight) {
    DebugLog("aria2c RPC request %d failed: %s\n", e.id, RpcResultText(kRpcConnectionClosed));
    e.call->OnResult(kRpcConnectionClosed, nullptr);
  }
  if (ws_) {
    wslay_event_context_free(ws_);
    ws_ = nullptr;
  }
  state_ = kClosed;
  writing_ = false;
  std::vector<uint8_t>().swap(buffer_);
  unread_ = 0;
  readPos_ = 0;
  {
    std::lock_guard<std::mutex> g(sendLock_);
    sendQueue_.clear();
  }
  // Drops the reference Connect took; this may delete the object, so nothing may follow.
  Release();
}

// ---- libuv trampolines ----

void RpcClient::TimerCallback(uv_timer_t* timer) { static_cast<RpcClient*>(timer->data)->OnTimer(); }
void RpcClient::ConnectCallback(uv_connect_t* req, int status) {
  static_cast<RpcClient*>(req->handle->data)->OnConnected(status);
}
void RpcClient::UpgradeWriteCallback(uv_write_t* req, int status) {
  static_cast<RpcClient*>(req->handle->data)->OnUpgradeWritten(status);
}
void RpcClient::WriteCallback(uv_write_t* req, int status) {
  static_cast<RpcClient*>(req->handle->data)->OnWriteDone(status);
}
void RpcClient::TcpClosedCallback(uv_handle_t* handle) { static_cast<RpcClient*>(handle->data)->OnTcpClosed(); }
void RpcClient::TimerClosedCallback(uv_handle_t* handle) { static_cast<RpcClient*>(handle->data)->Release(); }
