// Bursts of device notices collapse into one call after the quiet period.
#include "platform/device_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using platform::NoticeDebouncer;

TEST(NoticeDebouncer, OneCallPerBurst) {
  NoticeDebouncer d(1000);
  EXPECT_FALSE(d.TakeDue(5000));  // nothing noticed
  d.Notice(0);
  d.Notice(400);
  d.Notice(900);
  EXPECT_FALSE(d.TakeDue(1899));  // each notice starts the wait again
  EXPECT_TRUE(d.TakeDue(1900));
  EXPECT_FALSE(d.TakeDue(5000));
  d.Notice(6000);
  EXPECT_TRUE(d.TakeDue(7000));
}

TEST(DeviceChangeMonitor, NotifiesCollapseOnItsThread) {
  std::atomic<int> calls{0};
  {
    platform::DeviceChangeMonitor m([&] { ++calls; }, 30);
    for (int i = 0; i < 20; ++i) m.Notify();
    for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls.load(), 1);
  }
  EXPECT_EQ(calls.load(), 1);  // nothing runs after destruction
}
