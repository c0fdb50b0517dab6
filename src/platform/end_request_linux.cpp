#include "platform/end_request.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace platform {

namespace {

int g_pipe[2] = {-1, -1};
void (*g_endInOrder)() = nullptr;

// Only what is safe in a signal handler: hand the signal's number to the watching thread.
void OnEndRequest(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  ssize_t ignored = write(g_pipe[1], &number, 1);
  (void)ignored;
  errno = saved;
}

void Watch() {
  unsigned char number = 0;
  while (read(g_pipe[0], &number, 1) != 1) {
    if (errno != EINTR) return;
  }
  g_endInOrder();
  // End as the request asked: by its signal, with the default action.
  const int signal = number;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace

bool WatchEndRequests(void (*endInOrder)()) {
  if (!endInOrder || g_endInOrder) return false;
  if (pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  g_endInOrder = endInOrder;
  try {
    std::thread(Watch).detach();
  } catch (...) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnEndRequest;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  sigaddset(&action.sa_mask, SIGINT);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGHUP, &action, nullptr) == 0 &&
         sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace platform
