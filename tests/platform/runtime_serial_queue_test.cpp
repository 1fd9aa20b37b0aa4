#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksOneAtATimeInPostingOrderUnderConcurrentPosts) {
  SerialQueue queue("com.rirerezudu.test.ordering");
  EXPECT_EQ(queue.label(), "com.rirerezudu.test.ordering");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the queue only
  std::atomic<int> inFlight{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> offQueue{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue.post([&, t, i] {
          if (inFlight.fetch_add(1) != 0) ++overlaps;
          if (!queue.runsTasksOnCurrentThread()) ++offQueue;
          seen[t].push_back(i);
          inFlight.fetch_sub(1);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  queue.drain();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(offQueue.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
  EXPECT_FALSE(queue.runsTasksOnCurrentThread());
}

TEST(SerialQueue, SyncWaitsForEarlierTasksAndPassesErrorsBack) {
  SerialQueue queue("com.rirerezudu.test.sync");
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> earlier{0};
  queue.post([released] { released.wait_for(10s); });
  for (int i = 0; i < 50; ++i) queue.post([&] { ++earlier; });

  std::thread releaser([&] { release.set_value(); });
  int seenBySync = -1;
  queue.sync([&] { seenBySync = earlier.load(); });
  releaser.join();
  EXPECT_EQ(seenBySync, 50);

  EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The queue keeps working after a task failed.
  bool after = false;
  queue.sync([&] { after = true; });
  EXPECT_TRUE(after);
}

TEST(SerialQueue, ABlockedQueueHoldsOneThreadNotThePool) {
  SerialQueue blocked("com.rirerezudu.test.blocked");
  SerialQueue other("com.rirerezudu.test.other");
  std::promise<void> otherRan;
  auto otherRanFuture = otherRan.get_future();
  std::atomic<bool> unblockedInTime{false};
  blocked.post([&] { unblockedInTime = otherRanFuture.wait_for(10s) == std::future_status::ready; });
  other.post([&] { otherRan.set_value(); });
  blocked.drain();
  EXPECT_TRUE(unblockedInTime.load());
}

TEST(SerialQueue, TasksPostedBeforeTheQueueGoesAwayStillRun) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue("com.rirerezudu.test.shortlived");
    for (int i = 0; i < 10; ++i) queue.post([&] { ++ran; });
  }
  MainLoop loop;
  EXPECT_TRUE(loop.runUntil([&] { return ran.load() == 10; }, 10s));
}

TEST(BackgroundPool, DetachedTasksRunOffTheCallingThread) {
  MainLoop loop;
  auto caller = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> onCaller{false};
  for (int i = 0; i < 20; ++i) {
    BackgroundPool::detach([&] {
      if (std::this_thread::get_id() == caller) onCaller = true;
      ++ran;
    });
  }
  EXPECT_TRUE(loop.runUntil([&] { return ran.load() == 20; }, 10s));
  EXPECT_FALSE(onCaller.load());
  EXPECT_EQ(&BackgroundPool::shared(), &BackgroundPool::shared());
}

}  // namespace
}  // namespace rz::platform
