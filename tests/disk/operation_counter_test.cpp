// The operation count, its refused underflow, and the deferred refresh handed to the listener's side.
#include "disk/operation_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Listener : HotPlugNotify {
  PendingRefresh pending;
  int rebuilds = 0;
  void OnHotPlug() override {
    if (pending.Take()) ++rebuilds;
  }
};

}  // namespace

TEST(OperationCounter, LastReleasePostsTheRefreshOnce) {
  Listener l;
  std::vector<HotPlugNotify*> posted;  // stands for the UI queue
  OperationCounter::SetListener(&l, [&](HotPlugNotify* who) { posted.push_back(who); });
  ASSERT_NE(OperationCounter::Instance(), nullptr);
  EXPECT_EQ(OperationCounter::Instance(), OperationCounter::Instance());
  OperationCounter::Acquire();
  OperationCounter::Acquire();
  l.pending.Mark();
  EXPECT_EQ(OperationCounter::Release(), 1);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(OperationCounter::Release(), 0);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(l.rebuilds, 0);  // nothing ran on the releasing thread
  posted[0]->OnHotPlug();    // the UI side runs it
  EXPECT_EQ(l.rebuilds, 1);
  posted[0]->OnHotPlug();  // nothing pending any more
  EXPECT_EQ(l.rebuilds, 1);

  // A release with no token out is refused.
  EXPECT_EQ(OperationCounter::Release(), 0);
  EXPECT_EQ(OperationCounter::Count(), 0);
  EXPECT_EQ(posted.size(), 1u);
  OperationCounter::SetListener(nullptr, nullptr);
  OperationCounter::Acquire();
  EXPECT_EQ(OperationCounter::Release(), 0);  // no listener: only the count moves
}

TEST(OperationCounter, ExactlyOneReleaseSeesZero) {
  std::atomic<int> zeros{0};
  Listener l;
  OperationCounter::SetListener(&l, [&](HotPlugNotify*) { ++zeros; });
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 8; ++i) OperationCounter::Acquire();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { OperationCounter::Release(); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(zeros.load(), 50);
  EXPECT_EQ(OperationCounter::Count(), 0);
  OperationCounter::SetListener(nullptr, nullptr);
}

TEST(PendingRefresh, TakenByOneCallerOnly) {
  PendingRefresh p;
  p.Mark();
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { taken += p.Take(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
}
