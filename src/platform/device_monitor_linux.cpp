/*
 * Watches block-device change events from the netlink source and runs the settled callback only
 * after the debouncer reports that notices have gone quiet. A listener thread polls the udev
 * monitor and a stop pipe, and feeds each received device into the mutex-guarded debouncer. A
 * timer thread waits on the condition variable for that debouncer. The constructor starts the
 * timer thread. Start opens the udev context, the monitor and the pipe, then starts the listener.
 * Notify feeds the debouncer the same way from outside. The destructor sets stop and wakes both
 * threads, joins them, and only then releases the udev objects and closes the pipe.
 */
#include "platform/device_monitor.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

namespace {
// Uses the steady clock, so changes to the wall clock cannot shorten or stretch the quiet period.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace

struct DeviceChangeMonitor::State {
  std::function<void()> settled;
  std::mutex mutex;
  std::condition_variable wake;
  NoticeDebouncer debouncer;
  bool stop = false;
  std::thread timer;
  std::thread listener;
  std::atomic<bool> listening{false};
  int stopPipe[2] = {-1, -1};
  struct udev* udev = nullptr;
  struct udev_monitor* monitor = nullptr;

  State(std::function<void()> cb, uint32_t quiet) : settled(std::move(cb)), debouncer(quiet) {}

  void Notice() {
    std::lock_guard<std::mutex> lock(mutex);
    debouncer.Notice(NowMs());
    wake.notify_all();
  }

  void TimerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      if (debouncer.TakeDue(NowMs())) {
        // The lock is dropped around the callback, so settled may call Notify, which takes the
        // same mutex, without deadlocking, and listener notices are not held up meanwhile.
        lock.unlock();
        settled();
        lock.lock();
        continue;
      }
      // While a notice is pending, the loop wakes every 20 ms to ask TakeDue again; otherwise it
      // sleeps until Notice or the destructor signals.
      if (debouncer.Pending())
        wake.wait_for(lock, std::chrono::milliseconds(20));
      else
        wake.wait(lock);
    }
  }

  void ListenLoop() {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) continue;
      // Any event on the stop pipe ends the loop, and it is checked before the monitor, so
      // shutdown wins over a pending device event.
      if (fds[1].revents) break;
      if (fds[0].revents & POLLIN) {
        if (struct udev_device* d = udev_monitor_receive_device(monitor)) {
          // The device's details are not used; only the fact that something changed reaches the
          // debouncer.
          udev_device_unref(d);
          Notice();
        }
      }
    }
  }
};

DeviceChangeMonitor::DeviceChangeMonitor(std::function<void()> settled, uint32_t quietMs)
    : state_(std::make_unique<State>(std::move(settled), quietMs)) {
  state_->timer = std::thread([s = state_.get()] { s->TimerLoop(); });
}

DeviceChangeMonitor::~DeviceChangeMonitor() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_all();
  }
  if (state_->listener.joinable()) {
    char c = 0;
    (void)!::write(state_->stopPipe[1], &c, 1);
    state_->listener.join();
  }
  state_->timer.join();
  if (state_->monitor) udev_monitor_unref(state_->monitor);
  if (state_->udev) udev_unref(state_->udev);
  for (int fd : state_->stopPipe)
    if (fd >= 0) ::close(fd);
}

bool DeviceChangeMonitor::Start() {
  State* s = state_.get();
  // After one successful Start, later calls return true without opening a second monitor.
  if (s->listening) return true;
  s->udev = udev_new();
  if (!s->udev) return false;
  // Without the device manager running only the kernel's own notices are there.
  const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
  s->monitor = udev_monitor_new_from_netlink(s->udev, source);
  if (!s->monitor || udev_monitor_filter_add_match_subsystem_devtype(s->monitor, "block", nullptr) < 0 ||
      udev_monitor_enable_receiving(s->monitor) < 0 || ::pipe2(s->stopPipe, O_CLOEXEC) != 0)
    return false;
  s->listening = true;
  s->listener = std::thread([s] { s->ListenLoop(); });
  return true;
}

void DeviceChangeMonitor::Notify() { state_->Notice(); }

}  // namespace platform
