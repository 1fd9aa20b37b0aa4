/*
 * Checks the main loop's threading and stopping rules by posting work and driving loops on the
 * real clock. Posted work waits in the loop until run(), runUntil() or runUntilIdle() executes it
 * on the thread that calls them, and the first such thread becomes the main thread unless one was
 * bound before. The tests differ in what ends the run: an empty queue, a condition, a timeout or
 * stop().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/main_loop.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, TasksPostedFromManyThreadsAllRunOnTheMainThread) {
  MainLoop loop;
  loop.bindToCurrentThread();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  int ran = 0;  // touched on the main thread only
  std::atomic<int> offMain{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      EXPECT_FALSE(loop.isMainThread());
      for (int i = 0; i < kPerThread; ++i) {
        loop.post([&] {
          if (!loop.isMainThread()) ++offMain;
          ++ran;
        });
      }
    });
  }
  // Tasks and condition both run on this thread, so ran needs no lock; the wait ends at 8 * 200 =
  // 1600.
  EXPECT_TRUE(loop.runUntil([&] { return ran == kThreads * kPerThread; }));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(offMain.load(), 0);
  EXPECT_TRUE(loop.runsTasksOnCurrentThread());
}

TEST(MainLoop, RunUntilIdleRunsTasksPostedByTasksAndNeverRunsInline) {
  MainLoop loop;
  std::vector<int> order;
  loop.post([&] {
    order.push_back(1);
    loop.post([&] {
      order.push_back(3);
      loop.post([&] { order.push_back(4); });
    });
    order.push_back(2);
  });
  EXPECT_TRUE(order.empty());
  // Counts the outer task and the two nested ones; the outer one adds two entries, which makes
  // four numbers from three tasks.
  EXPECT_EQ(loop.runUntilIdle(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(loop.runUntilIdle(), 0u);
}

TEST(MainLoop, RunUntilGivesUpAfterItsTimeout) {
  MainLoop loop;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.runUntil([] { return false; }, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(MainLoop, RunUntilSeesConditionsSetOffTheLoop) {
  MainLoop loop;
  std::atomic<bool> done{false};
  std::thread worker([&] { done = true; });  // posts nothing
  EXPECT_TRUE(loop.runUntil([&] { return done.load(); }, 5s));
  worker.join();
}

TEST(MainLoop, StopFromAnotherThreadEndsRun) {
  MainLoop loop;
  bool ranBeforeStop = false;
  loop.post([&] {
    ranBeforeStop = true;
    std::thread([&] { loop.stop(); }).detach();
  });
  loop.run();  // returns only once stopped
  EXPECT_TRUE(ranBeforeStop);

  // The loop runs again after a stop, and a stop asked for before `run` holds.
  bool ranAgain = false;
  loop.post([&] { ranAgain = true; });
  loop.stop();
  loop.run();
  // The 1 is the task posted above: the earlier stop() made run() return before reaching it, and
  // it stayed queued.
  EXPECT_EQ(loop.runUntilIdle(), 1u);
  EXPECT_TRUE(ranAgain);
}

TEST(MainLoop, TheFirstThreadToRunItBecomesTheMainThread) {
  MainLoop loop;
  EXPECT_FALSE(loop.isMainThread());
  bool mainThere = false;
  std::thread([&] {
    loop.runUntilIdle();
    mainThere = loop.isMainThread();
  }).join();
  EXPECT_TRUE(mainThere);
  EXPECT_FALSE(loop.isMainThread());
  loop.bindToCurrentThread();
  EXPECT_TRUE(loop.isMainThread());
}

}  // namespace
}  // namespace rz::platform
