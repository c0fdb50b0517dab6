#pragma once
// A small HTTP/1.1 file server on 127.0.0.1 for download tests. It ignores ranges (every answer is the
// whole file with status 200) except below "/range/", which answers "bytes=N-" with 206. Paths below
// "/slow/" send their first 64 KiB and then hold the rest back until ReleaseSlow(); "/paced/" ones
// come out in pieces; "/trickle/" ones at 1 KiB/s; "/drop/" ones end the connection half-way;
// "/nolength/" ones come without a Content-Length; "/silent/" ones get no answer at all. Path prefixes
// combine ("/range/paced/..."). Below "/range/" an If-Range that is not the file's ETag or
// Last-Modified gets the whole file with 200, as servers do, except below "/ifrangeignored/". Files
// named to Dribble() go out a byte every 100 ms. A file may carry header lines of its own
// (SetHeaders: a validator) and a type (SetType); CutBodies() ends every body early, and a next
// version (SetNextVersion) replaces the file once a body was cut. Delay() holds answers back. Every
// wait ends when the server is destroyed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

class HttpTestServer {
 public:
  HttpTestServer() {
    listener_ = testsupport::ListenOnLoopback(0, &port_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~HttpTestServer() {
    stopping_ = true;
    ReleaseSlow();
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> g(lock_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
    close(listener_);
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  void AddFile(const std::string& name, const std::string& bytes) {
    std::lock_guard<std::mutex> g(lock_);
    files_[name] = bytes;
  }
  // Header lines sent with the file, each ended by "\r\n" ("ETag: \"v1\"\r\n").
  void SetHeaders(const std::string& name, const std::string& lines) {
    std::lock_guard<std::mutex> g(lock_);
    headers_[name] = lines;
  }
  void SetType(const std::string& name, const std::string& type) {
    std::lock_guard<std::mutex> g(lock_);
    types_[name] = type;
  }
  // Once a body of `name` was cut, the file becomes `bytes` with `headers` and bodies go whole again.
  void SetNextVersion(const std::string& name, const std::string& bytes, const std::string& headers) {
    std::lock_guard<std::mutex> g(lock_);
    next_[name] = {bytes, headers};
  }
  // The next HEAD answer waits `headMs`, the next other one `getMs`, before its first byte.
  void Delay(int headMs, int getMs) {
    headDelayMs_ = headMs;
    getDelayMs_ = getMs;
  }
  // GET requests for files so far, and HEAD requests (counted as they arrive, before any delay).
  int gets() const { return gets_; }
  int heads() const { return heads_; }
  // From now on every body ends (the connection closed) after this many bytes; 0: whole bodies again.
  void CutBodies(size_t bytes) { cutAt_ = bytes; }
  void Dribble(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    dribbled_.push_back(name);
  }
  // Connections accepted so far: whether anyone asked for anything.
  int connections() const { return connections_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Body bytes handed to the connections so far, over all requests (a client that closes early may
  // not have read them all).
  uint64_t BytesSent() const { return bytesSent_.load(); }
  // Where each request for a file began: its "bytes=N-" range (0 without one), in order.
  std::vector<uint64_t> RequestStarts() {
    std::lock_guard<std::mutex> g(lock_);
    return starts_;
  }
  void ReleaseSlow() {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
    releasedSignal_.notify_all();
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> g(lock_);
      workers_.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }

  // Waits `ms`, or less when the server is being destroyed.
  void Hold(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool SendAll(int fd, const char* data, size_t size, bool body = false) {
    while (size > 0) {
      // A client that stops reading must not hold the server's end.
      pollfd p{fd, POLLOUT, 0};
      if (stopping_) return false;
      if (poll(&p, 1, 100) != 1) continue;
      ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      if (body) bytesSent_ += static_cast<uint64_t>(n);
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static bool Has(const std::string& path, const char* prefix) { return path.find(prefix) != std::string::npos; }

  void Serve(int fd) {
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    std::string method = request.substr(0, sp1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string name = path.substr(path.rfind('/') + 1);
    std::string body;
    std::string extra;
    std::string type = "application/octet-stream";
    bool found;
    bool dribble;
    if (Has(path, "/silent/")) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = files_.find(name);
      found = it != files_.end();
      if (found) body = it->second;
      if (auto h = headers_.find(name); h != headers_.end()) extra = h->second;
      if (auto t = types_.find(name); t != types_.end()) type = t->second;
      dribble = std::find(dribbled_.begin(), dribbled_.end(), name) != dribbled_.end();
    }
    if (!found) {
      std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(fd, r.data(), r.size());
      return;
    }
    if (method == "HEAD") ++heads_;
    Hold(method == "HEAD" ? headDelayMs_.exchange(0) : getDelayMs_.exchange(0));
    if (method != "HEAD") ++gets_;
    std::string status = "200 OK";
    std::string range;
    const size_t total = body.size();
    static constexpr char kRange[] = "\r\nRange: bytes=";
    const size_t rangeAt = request.find(kRange);
    const size_t from = rangeAt == std::string::npos ? 0 : std::stoull(request.substr(rangeAt + sizeof kRange - 1));
    {
      std::lock_guard<std::mutex> g(lock_);
      starts_.push_back(from);
    }
    // A range of another version than the client's is never sent: the whole file instead.
    const std::string ifRange = HeaderOf(request, "If-Range");
    const bool sameVersion = ifRange.empty() || Has(path, "/ifrangeignored/") || ifRange == HeaderOf(extra, "ETag") ||
                             ifRange == HeaderOf(extra, "Last-Modified");
    if (Has(path, "/range/") && rangeAt != std::string::npos && sameVersion) {
      if (from < total) {
        body = body.substr(from);
        status = "206 Partial Content";
        range = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" +
                std::to_string(total) + "\r\n";
      }
    }
    // "/nolength/" answers without a Content-Length and ends the body by closing.
    std::string length = Has(path, "/nolength/") ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\n" +
                       (Has(path, "/range/") ? "Accept-Ranges: bytes\r\n" : "") + extra + range + length +
                       "Connection: close\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size()) || method == "HEAD") return;
    size_t sent = 0;
    if (Has(path, "/slow/")) {
      sent = std::min<size_t>(body.size(), 65536);
      if (!SendAll(fd, body.data(), sent, true)) return;
      std::unique_lock<std::mutex> g(lock_);
      releasedSignal_.wait(g, [this] { return released_; });
    }
    for (; dribble && sent < body.size() && !stopping_; ++sent) {
      if (!SendAll(fd, body.data() + sent, 1, true)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool paced = Has(path, "/paced/");
    const bool trickle = Has(path, "/trickle/");
    size_t end = Has(path, "/drop/") ? body.size() / 2 : body.size();
    const size_t cut = cutAt_.load();
    if (cut > 0) end = std::min(end, cut);
    while (sent < end && !stopping_) {
      size_t piece = std::min<size_t>(end - sent, trickle ? 512 : paced ? 65536 : end);
      if (!SendAll(fd, body.data() + sent, piece, true)) return;
      sent += piece;
      if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (cut > 0 && sent == cut) {
      // The file changes before the client can ask again.
      std::lock_guard<std::mutex> g(lock_);
      if (auto next = next_.find(name); next != next_.end()) {
        files_[name] = next->second.first;
        headers_[name] = next->second.second;
        next_.erase(next);
        cutAt_ = 0;
      }
    }
  }
  // The value of header `name` among `lines` (a request or SetHeaders lines); empty when it is not there.
  static std::string HeaderOf(const std::string& lines, const std::string& name) {
    const std::string key = name + ": ";
    size_t at = lines.find(key);
    if (at != 0) at = lines.find("\n" + key);
    if (at == std::string::npos) return "";
    at = lines.find(key, at) + key.size();
    return lines.substr(at, lines.find('\r', at) - at);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> bytesSent_{0};
  std::atomic<size_t> cutAt_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable releasedSignal_;
  bool released_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> headers_;
  std::map<std::string, std::string> types_;
  std::map<std::string, std::pair<std::string, std::string>> next_;
  std::atomic<int> headDelayMs_{0};
  std::atomic<int> getDelayMs_{0};
  std::atomic<int> gets_{0};
  std::atomic<int> heads_{0};
  std::vector<std::string> dribbled_;
  std::vector<uint64_t> starts_;
  std::vector<std::thread> workers_;
};
