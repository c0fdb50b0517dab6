#pragma once
// A WebSocket server on 127.0.0.1 for tests, driven step by step from the test thread: accepts the
// client's connections, reads its upgrade request and frames, and writes whatever the test asks.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/loopback_listener.h"

class WsTestPeer {
 public:
  WsTestPeer() { listener_ = testsupport::ListenOnLoopback(0, &port_); }
  ~WsTestPeer() {
    CloseClient();
    if (listener_ >= 0) close(listener_);
  }
  WsTestPeer(const WsTestPeer&) = delete;
  WsTestPeer& operator=(const WsTestPeer&) = delete;

  int port() const { return port_; }

  // Waits for the next connection (the previous one is closed first).
  bool Accept(int ms = 5000) {
    CloseClient();
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }
  void CloseClient() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }

  // Reads exactly n bytes within the time limit.
  bool ReadExact(size_t n, std::string* out, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    out->clear();
    while (out->size() < n) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p{client_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) return false;
      char buf[4096];
      ssize_t got = read(client_, buf, std::min(sizeof buf, n - out->size()));
      if (got <= 0) return false;
      out->append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // The upgrade request through its empty line.
  bool ReadRequestHeader(std::string* header, int ms = 5000) {
    header->clear();
    std::string byte;
    while (header->size() < 65536) {
      if (!ReadExact(1, &byte, ms)) return false;
      *header += byte;
      if (header->size() >= 4 && header->compare(header->size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
  }

  // One header value of the request ("" when absent); names compared as written by the client.
  static std::string HeaderValue(const std::string& header, const std::string& name) {
    size_t at = header.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return header.substr(at, header.find("\r\n", at) - at);
  }

  struct Frame {
    bool fin = false;
    int opcode = -1;
    bool masked = false;
    std::string payload;  // unmasked
  };
  bool ReadFrame(Frame* f, int ms = 5000) {
    std::string h;
    if (!ReadExact(2, &h, ms)) return false;
    f->fin = (h[0] & 0x80) != 0;
    f->opcode = h[0] & 0x0F;
    f->masked = (h[1] & 0x80) != 0;
    uint64_t len = static_cast<uint8_t>(h[1]) & 0x7F;
    if (len >= 126) {
      std::string ext;
      if (!ReadExact(len == 126 ? 2 : 8, &ext, ms)) return false;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
    }
    std::string mask;
    if (f->masked && !ReadExact(4, &mask, ms)) return false;
    if (len > (1u << 24) || !ReadExact(static_cast<size_t>(len), &f->payload, ms)) return false;
    if (f->masked)
      for (size_t i = 0; i < f->payload.size(); ++i) f->payload[i] = static_cast<char>(f->payload[i] ^ mask[i % 4]);
    return true;
  }

  // An unmasked server frame.
  static std::string MakeFrame(int opcode, const std::string& payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
      f += static_cast<char>(126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    } else {
      f += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    return f + payload;
  }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // True when the stream from the client ends (or is reset) within the time; whatever comes before is
  // read and dropped.
  bool ReadsEndOfStream(int ms = 10000) { return ReadUntilClosed(ms, false); }

  // True when the client closed the connection (end of stream, or a close frame) within the time.
  bool ClientCloses(int ms = 5000) { return ReadUntilClosed(ms, true); }

 private:
  bool ReadUntilClosed(int ms, bool closeFrameEnds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p{client_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) return false;
      char buf[65536];
      ssize_t got = read(client_, buf, sizeof buf);
      if (got <= 0) return true;
      if (closeFrameEnds && (static_cast<uint8_t>(buf[0]) & 0x0F) == 0x8) return true;  // close frame
    }
  }

  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
};
