#include "platform/local_port.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform {

int ProbeLocalTcpPort(int first, int limit) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int port = first;
  for (; port < limit; ++port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
  }
  close(fd);
  return port;
}

}  // namespace platform

namespace platform {

void KeepRunningOnBrokenConnections() { signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
