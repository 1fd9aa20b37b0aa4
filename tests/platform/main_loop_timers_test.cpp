#include "platform/main_loop_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Context switches so far of the process's timer thread (none when it was
// never started).
long timerThreadContextSwitches() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "rz-timer") continue;
    std::ifstream status(task.path() / "status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        total += value;
      }
    }
  }
  return total;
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
  const long timerThreadBefore = timerThreadContextSwitches();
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
  EXPECT_LT(timerThreadContextSwitches() - timerThreadBefore, 2);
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

// A task that fires with nothing else pending leaves its expired descriptor
// to be set by whatever it schedules: the next turn, scheduled from the task,
// from another thread during it, or from a nested wait inside it, must still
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
          // fire before the task ends, and sleeps until it does: a few turns
          // of the loop, not a spin on the descriptor that woke the outer one.
          bool inner = false;
          const TimerClock other = c.clock == TimerClock::uptime ? TimerClock::continuous : TimerClock::uptime;
          handles.push_back(timers_.schedule(20ms, loop_, [&] { inner = true; }, other));
          std::size_t nestedTurns = 0;
          const auto deadline = std::chrono::steady_clock::now() + 2s;
          while (!inner && std::chrono::steady_clock::now() < deadline)
            nestedTurns += loop_.context().run_one_for(100ms);
          EXPECT_TRUE(inner);
          EXPECT_LE(nestedTurns, 4u);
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
    // Nothing is pending: the descriptor neither fires again nor leaves the
    // loop spinning.
    EXPECT_EQ(loop_.context().run_one_for(50ms), 0u);
    EXPECT_EQ(turns, kTurns);
  }
}

// The descriptors are set once a turn's tasks end, not as each task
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
          // On the clock that woke this turn: its descriptor is not set yet.
          bool inner = false;
          handles.push_back(timers_.schedule(kPeriod, loop_, [&] { inner = true; }, c.next));
          std::size_t nestedTurns = 0;
          const auto deadline = std::chrono::steady_clock::now() + 2s;
          while (!inner && std::chrono::steady_clock::now() < deadline)
            nestedTurns += loop_.context().run_one_for(100ms);
          EXPECT_TRUE(inner);
          EXPECT_LE(nestedTurns, 4u);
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
    EXPECT_EQ(loop_.context().run_one_for(50ms), 0u);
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
    EXPECT_EQ(loop_.context().run_one_for(50ms), 0u);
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
