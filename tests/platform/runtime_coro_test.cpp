/*
 * Tests coroutine sleeps, resumption and error delivery against a virtual clock, then cancellation
 * tokens and generation counters on their own. A sleep test spawns a body, drains the loop so the
 * body reaches its sleep and sets a timer, moves the clock, and drains again so the resumed body
 * can record what it saw. Moving the scheduler and draining the loop are separate steps, and
 * world.advance() does both. The serial queue and second-thread cases poll with
 * world.eventually(), because their wake-up crosses threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/cancellation.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "support/test_world.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

// Coroutine bodies are named lambdas: a coroutine reaches its captures through
// the closure, which must outlive it.
class CoroTest : public testing::Test {
 protected:
  // Built afresh for each test, with uptime starting at 1000s, so a 5s sleep wakes at 1005s.
  test::TestWorld world;
};

TEST_F(CoroTest, SleepOnTheMainLoopEndsWhenVirtualTimeReachesIt) {
  std::optional<SleepResult> result;
  Duration wokeAt{};
  bool onMain = false;
  auto body = [&]() -> Task<void> {
    result = co_await sleepFor(5s);
    wokeAt = Runtime::clock().uptime();
    onMain = world.mainThread().isMainThread();
  };
  spawnOnMain(body());
  // Runs the body as far as its sleep; the timer must exist before the clock moves, or the 5s
  // would count from a later time.
  world.drain();
  EXPECT_EQ(world.scheduler().pendingTimers(), 1u);

  world.scheduler().advance(4999ms);
  world.drain();
  EXPECT_FALSE(result);

  world.scheduler().advance(1ms);
  world.drain();
  EXPECT_EQ(result, SleepResult::elapsed);
  EXPECT_EQ(wokeAt, 1005s);
  EXPECT_TRUE(onMain);
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
}

TEST_F(CoroTest, ConsecutiveSleepsCompleteInOneDrainingAdvance) {
  std::vector<Duration> wakes;
  auto body = [&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      co_await sleepFor(1s);
      wakes.push_back(Runtime::clock().uptime());
    }
  };
  spawnOnMain(body());
  // Each sleep starts only when the one before has resumed, so the clock has to stop at each
  // deadline and let the loop run. Jumping straight to 1010s would make the first wake read 1010s
  // instead of 1001s.
  world.advance(10s);
  EXPECT_EQ(wakes, (std::vector<Duration>{1001s, 1002s, 1003s}));
}

TEST_F(CoroTest, CancellingTheTokenWakesTheSleepAndCallsOffItsTimer) {
  CancellationSource source;
  std::optional<SleepResult> result;
  auto body = [&]() -> Task<void> { result = co_await sleepFor(1h, source.token()); };
  spawnOnMain(body());
  world.drain();
  ASSERT_EQ(world.scheduler().pendingTimers(), 1u);

  source.cancel();
  EXPECT_FALSE(result) << "the wake-up is posted to the loop, not run inline";
  world.drain();
  EXPECT_EQ(result, SleepResult::cancelled);
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
  // The clock has not moved, so it was the cancel and not the 1h deadline that ended the sleep.
  EXPECT_EQ(Runtime::clock().uptime(), 1000s);
}

TEST_F(CoroTest, CancellingFromAnotherThreadWakesTheSleep) {
  CancellationSource source;
  std::optional<SleepResult> result;
  auto body = [&]() -> Task<void> { result = co_await sleepFor(1h, source.token()); };
  spawnOnMain(body());
  world.drain();
  std::thread([&] { source.cancel(); }).join();
  EXPECT_TRUE(world.eventually([&] { return result.has_value(); }));
  EXPECT_EQ(result, SleepResult::cancelled);
}

TEST_F(CoroTest, AnAlreadyCancelledTokenReturnsAtOnceWithoutATimer) {
  CancellationSource source;
  source.cancel();
  std::optional<SleepResult> result;
  auto body = [&]() -> Task<void> { result = co_await sleepFor(1h, source.token()); };
  spawnOnMain(body());
  world.drain();
  EXPECT_EQ(result, SleepResult::cancelled);
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
}

TEST_F(CoroTest, ContinuousSleepsRunThroughMachineSleep) {
  std::optional<SleepResult> continuous;
  std::optional<SleepResult> uptime;
  auto continuousSleeper = [&]() -> Task<void> {
    continuous = co_await sleepFor(10min, {}, TimerClock::continuous);
  };
  auto uptimeSleeper = [&]() -> Task<void> { uptime = co_await sleepFor(10min); };
  spawnOnMain(continuousSleeper());
  spawnOnMain(uptimeSleeper());
  world.drain();
  // An hour of machine sleep counts towards the continuous clock but not uptime, so the 10min
  // deadline passes for one sleeper while the other still has its full 10min to go.
  world.scheduler().sleepMachine(1h);
  world.drain();
  EXPECT_EQ(continuous, SleepResult::elapsed);
  EXPECT_FALSE(uptime);
}

TEST_F(CoroTest, SleepsOnASerialQueueResumeOnThatQueue) {
  SerialQueue queue("com.rirerezudu.test.coro");
  std::atomic<bool> startedOnQueue{false};
  std::atomic<bool> resumedOnQueue{false};
  std::atomic<bool> finished{false};
  auto body = [&]() -> Task<void> {
    startedOnQueue = queue.runsTasksOnCurrentThread();
    co_await sleepFor(2s);
    resumedOnQueue = queue.runsTasksOnCurrentThread();
    finished = true;
  };
  spawnOn(executorOf(queue), body());
  // The coroutine has reached its sleep once its timer is in.
  ASSERT_TRUE(world.eventually([&] { return world.scheduler().pendingTimers() == 1; }));
  queue.drain();
  EXPECT_FALSE(finished.load());

  world.scheduler().advance(2s);
  ASSERT_TRUE(world.eventually([&] { return finished.load(); }));
  EXPECT_TRUE(startedOnQueue.load());
  EXPECT_TRUE(resumedOnQueue.load());
}

TEST_F(CoroTest, ErrorsReachTheErrorCallbackOrLeaveTheLoop) {
  std::exception_ptr caught;
  auto body = []() -> Task<void> {
    co_await sleepFor(1s);
    throw std::runtime_error("failed");
  };
  // The callback takes the exception here; without one, as with the second body below, it comes
  // out of the drain() that runs the body.
  spawnOnMain(body(), [&](std::exception_ptr error) { caught = error; });
  world.advance(1s);
  ASSERT_TRUE(caught);
  EXPECT_THROW(std::rethrow_exception(caught), std::runtime_error);

  auto unhandled = []() -> Task<void> {
    throw std::logic_error("unhandled");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
    // call to unhandled() before anything was spawned.
    co_return;
  };
  spawnOnMain(unhandled());
  EXPECT_THROW(world.drain(), std::logic_error);
  world.drain();  // the loop carries on
}

TEST_F(CoroTest, MainLoopExecutorRunsOnTheMainLoop) {
  bool ran = false;
  auto body = [&]() -> Task<void> {
    ran = world.mainThread().isMainThread();
    co_return;
  };
  spawnOn(executorOf(world.mainThread()), body());
  world.drain();
  EXPECT_TRUE(ran);
}

// --- Cancellation tokens and generations ---------------------------------

TEST(Cancellation, CallbacksRunOnceInOrderAndLateOnesRunAtOnce) {
  CancellationSource source;
  auto token = source.token();
  std::vector<std::string> calls;
  token.onCancel([&] { calls.push_back("first"); });
  auto removed = token.onCancel([&] { calls.push_back("removed"); });
  token.onCancel([&] { calls.push_back("second"); });
  token.removeCallback(removed);
  EXPECT_FALSE(token.isCancelled());

  source.cancel();
  source.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_TRUE(source.isCancelled());
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

  // The token is already cancelled, so the callback runs inside onCancel() itself and the check
  // can follow directly.
  token.onCancel([&] { calls.push_back("late"); });
  EXPECT_EQ(calls.back(), "late");
}

TEST(Cancellation, ADefaultTokenIsNeverCancelled) {
  CancellationToken token;
  bool called = false;
  // On a default token onCancel() returns 0 and leaves the callback uncalled; that 0 may be passed
  // to removeCallback().
  EXPECT_EQ(token.onCancel([&] { called = true; }), 0u);
  token.removeCallback(0);
  EXPECT_FALSE(token.isCancelled());
  EXPECT_FALSE(called);
}

TEST(Generation, OnlyTheLatestAttemptIsCurrent) {
  // An attempt keeps the value advance() gave it and checks isCurrent() before using its result; a
  // newer advance() makes the older value stale.
  Generation generation;
  EXPECT_EQ(generation.current(), 0u);
  auto first = generation.advance();
  EXPECT_TRUE(generation.isCurrent(first));
  auto second = generation.advance();
  EXPECT_NE(first, second);
  EXPECT_FALSE(generation.isCurrent(first)) << "a stale result must be dropped";
  EXPECT_TRUE(generation.isCurrent(second));
}

}  // namespace
}  // namespace rz::platform
