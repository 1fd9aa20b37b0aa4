#include "platform/main_loop_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "support/held_runner.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

// Real time: these timers are waited for by the main loop's own poll, which
// virtual time does not drive. Each test waits for what must happen, bounded.
class MainLoopTimersTest : public testing::Test {
 protected:
  void SetUp() override { loop_.bindToCurrentThread(); }
  void TearDown() override { loop_.runUntilIdle(); }

  MainLoop& loop_ = MainLoop::shared();
  Scheduler& timers_ = mainLoopScheduler();
};

TEST_F(MainLoopTimersTest, DueTasksRunOnTheMainThreadInDueOrderAcrossBothClocksAndCancelledOnesNever) {
  std::vector<std::string> ran;  // main thread only
  bool offMain = false;
  auto record = [&](std::string name) {
    return [&, name] {
      if (!loop_.isMainThread()) offMain = true;
      ran.push_back(name);
    };
  };
  timers_.schedule(60ms, loop_, record("third"), TimerClock::uptime);
  timers_.schedule(20ms, loop_, record("first"), TimerClock::continuous);
  const TimerHandle cancelled = timers_.schedule(10ms, loop_, record("cancelled"), TimerClock::uptime);
  timers_.schedule(40ms, loop_, record("second"), TimerClock::uptime);
  cancelled.cancel();

  ASSERT_TRUE(loop_.runUntil([&] { return ran.size() >= 3; }, 5s));
  // Everything due before the last one has run by then.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(offMain);
}

TEST_F(MainLoopTimersTest, ASoonerTimerScheduledFromAnotherThreadFiresWithoutWaitingForTheArmedOne) {
  std::atomic<bool> later{false};
  std::atomic<bool> sooner{false};
  const TimerHandle far = timers_.schedule(30s, loop_, [&] { later = true; }, TimerClock::continuous);
  loop_.runUntilIdle();  // the loop now waits for the far one
  std::thread([&] { timers_.schedule(10ms, loop_, [&] { sooner = true; }, TimerClock::continuous); }).join();

  EXPECT_TRUE(loop_.runUntil([&] { return sooner.load(); }, 5s));
  EXPECT_FALSE(later.load());
  far.cancel();
}

TEST_F(MainLoopTimersTest, InstalledVirtualTimeAndOtherRunnersGoToTheirOwnSchedulers) {
  ScopedVirtualTime time;
  int onMain = 0;
  test::HeldRunner queue;
  int onQueue = 0;
  timers_.schedule(100ms, loop_, [&] { ++onMain; });
  timers_.schedule(100ms, queue, [&] { ++onQueue; });
  EXPECT_EQ(time->pendingTimers(), 2u);

  time->advance(100ms);
  loop_.runUntilIdle();
  queue.runAll();
  EXPECT_EQ(onMain, 1);
  EXPECT_EQ(onQueue, 1);
}

}  // namespace
}  // namespace rz::platform
