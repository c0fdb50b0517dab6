#pragma once
// TCP ports on the loopback address 127.0.0.1: picking a free one, and who listens on one.

namespace platform {

// A port in [first, limit) that one TCP socket can bind on 127.0.0.1 (the socket is closed again).
// The search starts at a port drawn from the system's random source and wraps around the range;
// when none binds, the drawn port comes back untested. -1 when no socket can be made or nothing can
// be drawn.
int PickLocalTcpPort(int first, int limit);

// Who would answer a TCP connection to 127.0.0.1:port.
enum class LocalPortListener {
  kNobody,   // nothing listens there
  kProcess,  // only sockets of the given process listen there
  kOther,    // a socket of another process listens there (perhaps beside the process's own)
};
LocalPortListener FindLocalTcpPortListener(int port, int processId);

}  // namespace platform

namespace platform {

// Makes a write to a connection the peer has closed fail with an error instead of ending the program.
void KeepRunningOnBrokenConnections();

}  // namespace platform
