#include "platform/local_port.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/random.h"

namespace platform {

namespace {

bool Binds(int fd, int port) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The kernel prints each 32-bit word of an address as a number in the host's byte order; stored back
// into memory the words give the address's bytes in network order.
bool ParseAddress(const std::string& hex, uint8_t* bytes, size_t size) {
  if (hex.size() != size * 2) return false;
  for (size_t word = 0; word < size / 4; ++word) {
    char* end = nullptr;
    std::string part = hex.substr(word * 8, 8);
    uint32_t v = static_cast<uint32_t>(std::strtoul(part.c_str(), &end, 16));
    if (*end) return false;
    std::memcpy(bytes + word * 4, &v, 4);
  }
  return true;
}

// Whether a listener bound to this address takes connections made to 127.0.0.1.
bool TakesLoopbackV4(const uint8_t* a) {
  static const uint8_t loopback[4] = {127, 0, 0, 1}, any[4] = {0, 0, 0, 0};
  return std::memcmp(a, loopback, 4) == 0 || std::memcmp(a, any, 4) == 0;
}
bool TakesLoopbackV6(const uint8_t* a) {
  static const uint8_t any[16] = {};
  static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // "::" takes IPv4 connections unless the socket is IPv6-only, which the table does not tell.
  return std::memcmp(a, any, 16) == 0 || (std::memcmp(a, mappedPrefix, 12) == 0 && TakesLoopbackV4(a + 12));
}

// Inodes of the listening sockets in one of the kernel's TCP tables that take 127.0.0.1:port.
void ListenersOnPort(const char* table, size_t addressSize, int port, std::set<unsigned long>* inodes) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // the heading
  while (std::getline(f, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // TCP_LISTEN
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    uint8_t address[16];
    if (!ParseAddress(local.substr(0, colon), address, addressSize)) continue;
    if (addressSize == 4 ? TakesLoopbackV4(address) : TakesLoopbackV6(address)) inodes->insert(inode);
  }
}

// Inodes of the sockets the process has open.
std::set<unsigned long> SocketsOfProcess(int processId) {
  std::set<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(processId) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (!fds) return out;
  char target[64];
  while (dirent* e = readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  closedir(fds);
  return out;
}

}  // namespace

int PickLocalTcpPort(int first, int limit) {
  if (limit <= first) return limit;
  uint32_t draw = 0;
  if (!RandomBytes(&draw, sizeof draw)) return -1;
  const int span = limit - first;
  const int start = first + static_cast<int>(draw % static_cast<uint32_t>(span));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int port = start;
  for (int i = 0; i < span; ++i) {
    int candidate = first + (start - first + i) % span;
    if (Binds(fd, candidate)) {
      port = candidate;
      break;
    }
  }
  close(fd);
  return port;
}

LocalPortListener FindLocalTcpPortListener(int port, int processId) {
  std::set<unsigned long> listeners;
  ListenersOnPort("/proc/net/tcp", 4, port, &listeners);
  ListenersOnPort("/proc/net/tcp6", 16, port, &listeners);
  if (listeners.empty()) return LocalPortListener::kNobody;
  const std::set<unsigned long> own = SocketsOfProcess(processId);
  for (unsigned long inode : listeners)
    if (!own.count(inode)) return LocalPortListener::kOther;
  return LocalPortListener::kProcess;
}

}  // namespace platform

namespace platform {

void KeepRunningOnBrokenConnections() { signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
