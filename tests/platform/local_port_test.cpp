#include "platform/local_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "support/loopback_listener.h"

namespace {

int Listen(int port) { return testsupport::ListenOnLoopback(port); }

// Three consecutive free ports held by this test, or an empty list.
std::vector<int> HoldThreePorts(int& first) {
  for (int base = 41000; base < 49000; base += 7) {
    std::vector<int> fds;
    for (int p = base; p < base + 3; ++p) {
      int fd = Listen(p);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (fds.size() == 3) {
      first = base;
      return fds;
    }
    for (int fd : fds) close(fd);
  }
  return {};
}

TEST(PickLocalTcpPort, SkipsTakenPortsAndDrawsItsStart) {
  int first = 0;
  std::vector<int> held = HoldThreePorts(first);
  ASSERT_EQ(held.size(), 3u);
  // Wherever the draw starts, the one free port of the range is found; the probe's own socket is
  // closed so the port it names is free again.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(platform::PickLocalTcpPort(first, first + 4), first + 3);
  int again = Listen(first + 3);
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
  // All taken: a port of the range comes back untested.
  for (int i = 0; i < 8; ++i) {
    int port = platform::PickLocalTcpPort(first, first + 3);
    EXPECT_GE(port, first);
    EXPECT_LT(port, first + 3);
  }
  for (int fd : held) close(fd);
  // The start is drawn: a wide range does not give the same port every time.
  std::set<int> seen;
  for (int i = 0; i < 16; ++i) {
    int port = platform::PickLocalTcpPort(50000, 60000);
    EXPECT_GE(port, 50000);
    EXPECT_LT(port, 60000);
    seen.insert(port);
  }
  EXPECT_GT(seen.size(), 1u);
}

int ListenOn(int family, const char* address, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage s{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port's listeners are told apart by the sockets the process holds: the parent of this test plays
// the other process.
TEST(FindLocalTcpPortListener, TellsTheProcessFromOthers) {
  int port = 0;
  int probe = testsupport::ListenOnLoopback(0, &port);
  ASSERT_GE(probe, 0);
  close(probe);
  using L = platform::LocalPortListener;
  EXPECT_EQ(platform::FindLocalTcpPortListener(port, getpid()), L::kNobody);
  struct Case {
    const char* name;
    std::vector<std::pair<int, const char*>> listeners;
    L forThisProcess;
    L forAnother;
  } cases[] = {
      {"127.0.0.1", {{AF_INET, "127.0.0.1"}}, L::kProcess, L::kOther},
      {"0.0.0.0", {{AF_INET, "0.0.0.0"}}, L::kProcess, L::kOther},
      {"::1 only: no answer on 127.0.0.1", {{AF_INET6, "::1"}}, L::kNobody, L::kNobody},
      {"::1 and 127.0.0.1", {{AF_INET6, "::1"}, {AF_INET, "127.0.0.1"}}, L::kProcess, L::kOther},
      {"::ffff:127.0.0.1", {{AF_INET6, "::ffff:127.0.0.1"}}, L::kProcess, L::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> fds;
    for (const auto& [family, address] : c.listeners) {
      int fd = ListenOn(family, address, port);
      if (fd < 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback";
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    EXPECT_EQ(platform::FindLocalTcpPortListener(port, getpid()), c.forThisProcess);
    EXPECT_EQ(platform::FindLocalTcpPortListener(port, getppid()), c.forAnother);
    for (int fd : fds) close(fd);
  }
}

}  // namespace
