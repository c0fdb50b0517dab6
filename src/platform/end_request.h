#pragma once
// Requests from the system that the program end: here SIGTERM, SIGHUP and SIGINT (a shutdown, a closed
// terminal, a service manager, Ctrl-C in the terminal); the same role as a console-close or session-end
// notice elsewhere.

namespace platform {

// From now on such a request no longer ends the process at once: `endInOrder` runs, once, on a thread
// of its own, and the process then ends as the request would have ended it. Later requests while it
// runs are folded into the first. False when the watch cannot be set up (requests then end the process
// at once, as before).
bool WatchEndRequests(void (*endInOrder)());

}  // namespace platform
