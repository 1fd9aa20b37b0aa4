#include "platform/main_loop_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include "platform/main_loop.h"
#include "support/held_runner.h"
#include "support/test_world.h"
#include "support/thread_switches.h"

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

// Due tasks run from the loop itself, not posted behind its other work: an
// idle helper's heartbeat is then one wait of the loop, ended by its own
// time-out. Every task due at a wake runs in that one turn, and a cancelled
// one never.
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
    EXPECT_EQ(loop_.runUntilIdle(), 0u);  // nothing is posted for them
    ASSERT_EQ(ran, 0);
    std::this_thread::sleep_for(30ms);  // all of them are due by the time the loop looks

    const std::size_t expected = c.cancelLast ? c.timers - 1 : c.timers;
    EXPECT_EQ(loop_.runUntilIdle(), expected);
    EXPECT_EQ(ran, static_cast<int>(expected));
    EXPECT_EQ(loop_.runUntilIdle(), 0u);
  }
}

// Timers due at one wake whose first task waits on the loop itself: the
// nested wait fires its own timer, and the others of that wake still run
// once each, in due order, after the first task ends, whichever clock they
// are on.
TEST_F(MainLoopTimersTest, TimersDueTogetherRunOnceInOrderWhenTheFirstWaitsOnTheLoop) {
  for (TimerClock clock : {TimerClock::uptime, TimerClock::continuous}) {
    SCOPED_TRACE(clock == TimerClock::uptime ? "uptime" : "continuous");
    const TimerClock other = clock == TimerClock::uptime ? TimerClock::continuous : TimerClock::uptime;
    std::vector<std::string> ran;  // main thread only
    auto record = [&](std::string name) { return [&, name] { ran.push_back(name); }; };
    timers_.schedule(1ms, loop_, [&] {
      ran.push_back("first");
      bool inner = false;
      timers_.schedule(5ms, loop_, [&] {
        inner = true;
        ran.push_back("inner");
      }, other);
      EXPECT_TRUE(loop_.runUntil([&] { return inner; }, 2s));
    }, clock);
    timers_.schedule(2ms, loop_, record("second"), other);
    timers_.schedule(3ms, loop_, record("third"), clock);
    std::this_thread::sleep_for(10ms);  // all three are due when the loop looks

    loop_.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "inner", "second", "third"}));
    EXPECT_FALSE(loop_.runUntil([&] { return ran.size() > 4; }, 30ms));
  }
}

// `run` itself: due timers run between the tasks other threads post, on
// time and in order, a timer from another thread wakes a loop that sleeps
// with nothing due (or something due far later), and a stop from a due task
// ends the run.
TEST_F(MainLoopTimersTest, RunWakesForTimersFromAnyThreadBetweenPostedTasksAndStops) {
  enum class Pending { nothing, farTimer };
  struct Case {
    const char* name;
    Pending pending;
    bool posts;
  };
  for (const Case& c : {Case{"nothing pending", Pending::nothing, false},
                        Case{"a far timer pending", Pending::farTimer, false},
                        Case{"tasks posted all along", Pending::nothing, true}}) {
    SCOPED_TRACE(c.name);
    const Pending pending = c.pending;
    TimerHandle far;
    if (pending == Pending::farTimer) far = timers_.schedule(30s, loop_, [] {}, TimerClock::continuous);
    std::vector<int> turns;  // main thread only
    std::atomic<int> posted{0};
    std::atomic<bool> stopPosting{false};
    bool early = false;
    // Tasks from another thread all along: the timers still run between them.
    std::thread poster([&] {
      while (c.posts && !stopPosting.load()) {
        loop_.post([&] { ++posted; });
        std::this_thread::sleep_for(1ms);
      }
    });
    std::function<void(int)> turn = [&](int index) {
      turns.push_back(index);
      if (index == 4) {
        loop_.stop();
        return;
      }
      const auto due = std::chrono::steady_clock::now() + 3ms;
      timers_.schedule(3ms, loop_, [&, index, due] {
        if (std::chrono::steady_clock::now() < due) early = true;
        turn(index + 1);
      }, index % 2 ? TimerClock::continuous : TimerClock::uptime);
    };
    // Scheduled from another thread once the loop sleeps.
    std::thread starter([&] {
      std::this_thread::sleep_for(20ms);
      timers_.schedule(5ms, loop_, [&] { turn(0); });
    });
    // Bounds the test should the loop never wake.
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 500 && !ended.load(); ++i) std::this_thread::sleep_for(10ms);
      if (!ended.load()) loop_.stop();
    });
    const auto start = std::chrono::steady_clock::now();
    loop_.run();
    const auto took = std::chrono::steady_clock::now() - start;
    ended = true;
    stopPosting = true;
    starter.join();
    poster.join();
    watchdog.join();
    far.cancel();
    EXPECT_EQ(turns, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(early);
    EXPECT_GE(took, 5ms + 4 * 3ms);
    EXPECT_LT(took, 3s);
    if (c.posts) {
      EXPECT_GT(posted.load(), 0);
    }
    loop_.runUntilIdle();
  }
}

// A task that may wait for the loop's next wake: queued from another thread
// while the loop sleeps for a timer, it runs with that timer's wake when the
// timer is due within its bound, and wakes the loop itself when not.
TEST_F(MainLoopTimersTest, ALazyTaskRidesTheNextWakeWithinItsBoundAndWakesTheLoopBeyondIt) {
  struct Case {
    const char* name;
    Duration within;
    bool ridesTheTimer;
  };
  for (const Case& c : {Case{"the timer's wake is within its bound", 5s, true},
                        Case{"the timer is beyond its bound", 5ms, false}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> timerRan{false};
    std::optional<bool> timerBefore;  // main thread only
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration ranAt{};
    const TimerHandle timer = timers_.schedule(600ms, loop_, [&] { timerRan = true; });
    std::thread poster([&] {
      std::this_thread::sleep_for(20ms);
      loop_.postLazily([&] {
        timerBefore = timerRan.load();
        ranAt = std::chrono::steady_clock::now() - start;
        loop_.stop();
      }, c.within);
    });
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 300 && !ended.load(); ++i) std::this_thread::sleep_for(10ms);
      if (!ended.load()) loop_.stop();
    });
    loop_.run();
    ended = true;
    poster.join();
    watchdog.join();
    timer.cancel();
    ASSERT_TRUE(timerBefore.has_value());
    EXPECT_EQ(*timerBefore, c.ridesTheTimer);
    if (c.ridesTheTimer) {
      EXPECT_GE(ranAt, 600ms);
    } else {
      EXPECT_LT(ranAt, 500ms);
    }
    loop_.runUntilIdle();
  }
}

// Lazy tasks keep their place among the tasks one thread posts, whoever
// wakes the loop, and a loop run by a test runs them as it runs the others.
TEST_F(MainLoopTimersTest, LazyTasksKeepTheirPlaceAmongPostedOnes) {
  std::vector<std::string> ran;  // main thread only
  std::thread([&] {
    loop_.postLazily([&] { ran.push_back("lazy 1"); }, 1s);
    loop_.post([&] { ran.push_back("posted 2"); });
    loop_.postLazily([&] { ran.push_back("lazy 3"); }, 1s);
    loop_.postLazily([&] { ran.push_back("lazy 4"); }, 1s);
    loop_.post([&] { ran.push_back("posted 5"); });
    loop_.postLazily([&] { ran.push_back("lazy 6"); }, 1s);
  }).join();
  loop_.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"lazy 1", "posted 2", "lazy 3", "lazy 4", "posted 5", "lazy 6"}));
}

// The same while the loop sleeps: a lazy task that cannot wait wakes it,
// and each thread's lazy tasks still run in their place among what that
// thread posts, with another thread doing the same beside it.
TEST_F(MainLoopTimersTest, LazyTasksThatWakeTheLoopKeepTheirPlace) {
  const std::vector<std::string> order = {"lazy 1", "lazy 2", "posted 3", "lazy 4", "posted 5"};
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> ran[2];  // main thread only
    std::vector<std::thread> posters;
    for (auto& log : ran) {
      posters.emplace_back([&] {
        std::this_thread::sleep_for(2ms);
        loop_.postLazily([&] { log.push_back("lazy 1"); }, 1ms);
        loop_.postLazily([&] { log.push_back("lazy 2"); }, 1ms);
        loop_.post([&] { log.push_back("posted 3"); });
        loop_.postLazily([&] { log.push_back("lazy 4"); }, 1ms);
        loop_.post([&] { log.push_back("posted 5"); });
      });
    }
    loop_.runUntil([&] { return ran[0].size() == order.size() && ran[1].size() == order.size(); }, 3s);
    for (auto& poster : posters) poster.join();
    loop_.runUntilIdle();
    EXPECT_EQ(ran[0], order);
    EXPECT_EQ(ran[1], order);
  }
}

// A timer far enough away is waited for by a descriptor rather than by the
// loop's time-out: it still fires once, on time, whether the loop sleeps in
// `run` or in shorter waits, and leaves nothing behind that wakes the loop
// again.
TEST_F(MainLoopTimersTest, AFarTimerFiresOnceOnTime) {
  for (TimerClock clock : {TimerClock::continuous, TimerClock::uptime}) {
    for (bool run : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (clock == TimerClock::uptime ? "uptime" : "continuous")
                                        << (run ? ", run" : ", runUntil"));
      int fired = 0;
      const auto start = std::chrono::steady_clock::now();
      std::chrono::steady_clock::duration at{};
      timers_.schedule(1200ms, loop_, [&] {
        ++fired;
        at = std::chrono::steady_clock::now() - start;
        if (run) loop_.stop();
      }, clock);
      if (run) {
        std::atomic<bool> ended{false};
        std::thread watchdog([&] {
          for (int i = 0; i < 500 && !ended.load(); ++i) std::this_thread::sleep_for(10ms);
          if (!ended.load()) loop_.stop();
        });
        loop_.run();
        ended = true;
        watchdog.join();
      } else {
        ASSERT_TRUE(loop_.runUntil([&] { return fired > 0; }, 5s));
      }
      EXPECT_EQ(fired, 1);
      EXPECT_GE(at, 1200ms);
      EXPECT_LT(at, 3s);
      EXPECT_FALSE(loop_.runUntil([&] { return fired > 1; }, 50ms));
      EXPECT_EQ(fired, 1);
    }
  }
}

// Timers for the process's main loop go to the loop's own poll whichever
// scheduler they were handed to: one queue, in due order across both entry
// points, never early, cancellable, and the timer thread sleeps through them.
TEST_F(MainLoopTimersTest, SystemSchedulerTimersForTheMainLoopAreTheLoopsOwn) {
  Scheduler& system = systemScheduler();
  std::vector<std::string> ran;  // main thread only
  bool offMain = false;
  bool early = false;
  const auto start = std::chrono::steady_clock::now();
  auto record = [&](std::string name, std::chrono::milliseconds delay) {
    return [&, name, delay] {
      if (!loop_.isMainThread()) offMain = true;
      if (std::chrono::steady_clock::now() - start < delay) early = true;
      ran.push_back(name);
    };
  };
  loop_.runUntilIdle();
  const long timerThreadBefore = test::timerThreadContextSwitches();
  system.schedule(50ms, loop_, record("system last", 50ms), TimerClock::uptime);
  timers_.schedule(30ms, loop_, record("loop second", 30ms), TimerClock::continuous);
  const TimerHandle cancelled = system.schedule(5ms, loop_, record("cancelled", 5ms), TimerClock::uptime);
  system.schedule(15ms, loop_, record("system first", 15ms), TimerClock::continuous);
  cancelled.cancel();

  ASSERT_TRUE(loop_.runUntil([&] { return ran.size() >= 3; }, 5s));
  EXPECT_EQ(ran, (std::vector<std::string>{"system first", "loop second", "system last"}));
  EXPECT_FALSE(offMain);
  EXPECT_FALSE(early);
  // A busy machine may preempt it, but no timer wakes it.
  EXPECT_LT(test::timerThreadContextSwitches() - timerThreadBefore, 2);
}

// The system scheduler is real time even while virtual time is installed:
// its main-loop timers must not land on the installed scheduler.
TEST_F(MainLoopTimersTest, SystemSchedulerMainLoopTimersStayRealTimeUnderVirtualTime) {
  test::TestWorld world;
  std::atomic<bool> fired{false};
  systemScheduler().schedule(10ms, loop_, [&] { fired = true; });
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
  EXPECT_TRUE(loop_.runUntil([&] { return fired.load(); }, 5s));
}

// A task that fires with nothing else pending leaves the loop's next wait to
// whatever it schedules: the next turn, scheduled from the task, from
// another thread during it, or from a nested wait inside it, must still
// fire on time; and once nothing is scheduled the loop goes quiet.
TEST_F(MainLoopTimersTest, TimersScheduledWhileDueTasksRunKeepFiringOnTime) {
  enum class From { task, otherThread, nestedWait };
  struct Case {
    const char* name;
    From from;
    TimerClock clock;
  };
  for (const Case& c : {Case{"from the task", From::task, TimerClock::uptime},
                        Case{"from the task, continuous", From::task, TimerClock::continuous},
                        Case{"from another thread", From::otherThread, TimerClock::continuous},
                        Case{"from a nested wait", From::nestedWait, TimerClock::uptime}}) {
    SCOPED_TRACE(c.name);
    constexpr int kTurns = 6;
    constexpr auto kPeriod = 4ms;
    int turns = 0;
    bool early = false;
    std::vector<TimerHandle> handles;
    std::function<void()> turn;
    auto scheduleNext = [&] {
      const auto due = std::chrono::steady_clock::now() + kPeriod;
      handles.push_back(timers_.schedule(kPeriod, loop_, [&, due] {
        if (std::chrono::steady_clock::now() < due) early = true;
        turn();
      }, c.clock));
    };
    turn = [&] {
      if (++turns >= kTurns) return;
      switch (c.from) {
        case From::task:
          scheduleNext();
          break;
        case From::otherThread:
          std::thread(scheduleNext).join();
          break;
        case From::nestedWait: {
          // The nested wait needs its own timer, on the other clock, to
          // fire before the task ends, and sleeps until it does.
          bool inner = false;
          const TimerClock other = c.clock == TimerClock::uptime ? TimerClock::continuous : TimerClock::uptime;
          handles.push_back(timers_.schedule(20ms, loop_, [&] { inner = true; }, other));
          EXPECT_TRUE(loop_.runUntil([&] { return inner; }, 2s));
          scheduleNext();
          break;
        }
      }
    };
    const auto start = std::chrono::steady_clock::now();
    scheduleNext();
    ASSERT_TRUE(loop_.runUntil([&] { return turns >= kTurns; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kTurns * kPeriod);
    EXPECT_FALSE(early);
    loop_.runUntilIdle();
    // Nothing is pending: nothing fires again.
    EXPECT_FALSE(loop_.runUntil([&] { return turns > kTurns; }, 50ms));
    EXPECT_EQ(turns, kTurns);
  }
}

// The loop's wait is worked out once a turn's tasks end, not as each task
// schedules: a timer a due task schedules sooner than everything pending must
// still wake the loop at its own time, not at the pending one's, whichever
// clock either is on, whoever schedules it, and when the task waits on the
// loop itself for it before its turn ends.
TEST_F(MainLoopTimersTest, TimersScheduledByADueTaskSoonerThanThosePendingFireAtTheirOwnTime) {
  enum class From { task, otherThread, nestedWaitForIt };
  struct Case {
    const char* name;
    TimerClock pending;
    TimerClock next;
    From from;
  };
  for (const Case& c : {Case{"same clock", TimerClock::uptime, TimerClock::uptime, From::task},
                        Case{"pending on the other clock", TimerClock::continuous, TimerClock::uptime, From::task},
                        Case{"continuous", TimerClock::continuous, TimerClock::continuous, From::task},
                        Case{"from another thread", TimerClock::uptime, TimerClock::uptime, From::otherThread},
                        Case{"a nested wait for it", TimerClock::uptime, TimerClock::uptime, From::nestedWaitForIt},
                        Case{"a nested wait, continuous", TimerClock::continuous, TimerClock::continuous,
                             From::nestedWaitForIt}}) {
    SCOPED_TRACE(c.name);
    constexpr int kTurns = 5;
    constexpr auto kPeriod = 5ms;
    std::atomic<int> pendingFired{0};
    // Armed first: without the turn's own timers set, the loop would sleep
    // until this one.
    const TimerHandle pending = timers_.schedule(30s, loop_, [&] { ++pendingFired; }, c.pending);
    int turns = 0;
    bool early = false;
    std::vector<TimerHandle> handles;
    std::function<void()> turn;
    auto scheduleNext = [&] {
      const auto due = std::chrono::steady_clock::now() + kPeriod;
      handles.push_back(timers_.schedule(kPeriod, loop_, [&, due] {
        if (std::chrono::steady_clock::now() < due) early = true;
        turn();
      }, c.next));
    };
    turn = [&] {
      if (++turns >= kTurns) return;
      switch (c.from) {
        case From::task:
          scheduleNext();
          break;
        case From::otherThread:
          std::thread(scheduleNext).join();
          break;
        case From::nestedWaitForIt: {
          // On the clock that woke this turn, from inside it.
          bool inner = false;
          handles.push_back(timers_.schedule(kPeriod, loop_, [&] { inner = true; }, c.next));
          EXPECT_TRUE(loop_.runUntil([&] { return inner; }, 2s));
          scheduleNext();
          break;
        }
      }
    };
    const auto start = std::chrono::steady_clock::now();
    scheduleNext();
    // Far sooner than the pending timer: a turn that waited for it would
    // take 30 s.
    ASSERT_TRUE(loop_.runUntil([&] { return turns >= kTurns; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kTurns * kPeriod);
    EXPECT_FALSE(early);
    EXPECT_EQ(pendingFired, 0);
    pending.cancel();
    loop_.runUntilIdle();
    EXPECT_FALSE(loop_.runUntil([&] { return pendingFired.load() > 0; }, 50ms));
  }
}

// A cancel inside a due task of the timer the loop would wake for next must
// neither lose the timers after it nor wake the loop for the cancelled one.
TEST_F(MainLoopTimersTest, CancellingTheNextTimerFromADueTaskKeepsTheLaterOnesOnTime) {
  for (TimerClock clock : {TimerClock::uptime, TimerClock::continuous}) {
    SCOPED_TRACE(clock == TimerClock::uptime ? "uptime" : "continuous");
    std::vector<std::string> ran;  // main thread only
    TimerHandle next = timers_.schedule(20ms, loop_, [&] { ran.push_back("cancelled"); }, clock);
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration laterAt{};
    timers_.schedule(40ms, loop_, [&] {
      laterAt = std::chrono::steady_clock::now() - start;
      ran.push_back("later");
    }, clock);
    timers_.schedule(5ms, loop_, [&] {
      ran.push_back("first");
      next.cancel();
    }, clock);

    ASSERT_TRUE(loop_.runUntil([&] { return ran.size() >= 2; }, 5s));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "later"}));
    EXPECT_GE(laterAt, 40ms);
    loop_.runUntilIdle();
    EXPECT_FALSE(loop_.runUntil([&] { return ran.size() > 2; }, 50ms));
    EXPECT_EQ(ran.size(), 2u);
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
