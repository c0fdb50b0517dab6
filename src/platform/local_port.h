#pragma once
// Search for a free TCP port on the loopback address 127.0.0.1.

namespace platform {

// The first port in [first, limit) that one TCP socket can bind on 127.0.0.1 (the socket is closed
// again); `limit` itself, untested, when none binds; -1 when no socket can be made.
int ProbeLocalTcpPort(int first, int limit);

}  // namespace platform

namespace platform {

// Makes a write to a connection the peer has closed fail with an error instead of ending the program.
void KeepRunningOnBrokenConnections();

}  // namespace platform
