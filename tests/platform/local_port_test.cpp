#include "platform/local_port.h"

#include <unistd.h>

#include <gtest/gtest.h>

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

TEST(ProbeLocalTcpPort, SkipsTakenPortsAndGivesTheLimitWhenAllAreTaken) {
  int first = 0;
  std::vector<int> held = HoldThreePorts(first);
  ASSERT_EQ(held.size(), 3u);
  // Taken ports are skipped; the probe's own socket is closed so the port it names is free again.
  int port = platform::ProbeLocalTcpPort(first, first + 100);
  EXPECT_GE(port, first + 3);
  EXPECT_LT(port, first + 100);
  int again = Listen(port);
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
  // All taken: the limit comes back untested.
  EXPECT_EQ(platform::ProbeLocalTcpPort(first, first + 3), first + 3);
  EXPECT_EQ(platform::ProbeLocalTcpPort(first + 1, first + 1), first + 1);
  for (int fd : held) close(fd);
  EXPECT_EQ(platform::ProbeLocalTcpPort(first, first + 3), first);
}

}  // namespace
