#pragma once
// A listening TCP socket on 127.0.0.1 for tests that play a server.

namespace testsupport {

// Listens on 127.0.0.1 at `port` (0: any free port); the descriptor, or -1 when the port is taken.
// The port actually bound goes to `boundPort` when given.
int ListenOnLoopback(int port, int* boundPort = nullptr);

}  // namespace testsupport
