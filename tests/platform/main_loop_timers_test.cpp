#include "platform/main_loop_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/main_loop.h"
#include "support/held_runner.h"
#include "support/test_world.h"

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

// A due task runs in the handler its descriptor woke, not posted behind it:
// an idle helper's heartbeat is then one turn of the loop and one poll. Every
// task due at the wake runs in that turn, and a cancelled one never.
TEST_F(MainLoopTimersTest, TasksDueAtAWakeRunInThatOneTurnOfTheLoop) {
  struct Case {
    const char* name;
    TimerClock clock;
    int timers;
    bool cancelLast;
  };
  for (const Case& c : {Case{"one", TimerClock::continuous, 1, false}, Case{"uptime", TimerClock::uptime, 1, false},
                        Case{"three at once", TimerClock::continuous, 3, false},
                        Case{"one of two cancelled", TimerClock::uptime, 2, true}}) {
    SCOPED_TRACE(c.name);
    int ran = 0;
    std::vector<TimerHandle> handles;
    for (int i = 0; i < c.timers; ++i) handles.push_back(timers_.schedule(20ms, loop_, [&] { ++ran; }, c.clock));
    if (c.cancelLast) handles.back().cancel();
    loop_.runUntilIdle();  // anything posted (the first wait) is done; only the wake is left
    ASSERT_EQ(ran, 0);
    std::this_thread::sleep_for(30ms);  // all of them are due by the time the loop looks

    ASSERT_EQ(loop_.context().run_one_for(5s), 1u);
    EXPECT_EQ(ran, c.cancelLast ? c.timers - 1 : c.timers);
    EXPECT_EQ(loop_.runUntilIdle(), 0u);
    EXPECT_EQ(ran, c.cancelLast ? c.timers - 1 : c.timers);
  }
}

TEST_F(MainLoopTimersTest, InstalledVirtualTimeAndOtherRunnersGoToTheirOwnSchedulers) {
  test::TestWorld world;
  int onMain = 0;
  test::HeldRunner queue;
  int onQueue = 0;
  timers_.schedule(100ms, loop_, [&] { ++onMain; });
  timers_.schedule(100ms, queue, [&] { ++onQueue; });
  EXPECT_EQ(world.scheduler().pendingTimers(), 2u);

  world.scheduler().advance(100ms);
  world.drain();
  queue.runAll();
  EXPECT_EQ(onMain, 1);
  EXPECT_EQ(onQueue, 1);
}

}  // namespace
}  // namespace rz::platform
