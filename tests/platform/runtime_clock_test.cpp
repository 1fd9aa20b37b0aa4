#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/main_loop.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

// A runner that holds posted tasks until the test runs them.
class HeldRunner final : public TaskRunner {
 public:
  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  bool runsTasksOnCurrentThread() const override { return true; }
  void runAll() {
    while (!tasks.empty()) {
      auto batch = std::move(tasks);
      tasks.clear();
      for (auto& task : batch) task();
    }
  }
  std::vector<std::function<void()>> tasks;
};

TEST(VirtualClock, StartsAtFixedValuesAndMovesOnlyWhenAdvanced) {
  VirtualScheduler vt;
  const Clock& clock = vt.clock();
  // 2026-01-01T00:00:00Z
  EXPECT_EQ(clock.wallNow().time_since_epoch(), std::chrono::seconds(1767225600));
  EXPECT_DOUBLE_EQ(clock.referenceDateSeconds(), 1767225600.0 - kReferenceDateOffsetSeconds);
  EXPECT_EQ(clock.uptime(), 1000s);
  EXPECT_EQ(clock.continuous(), 1000s);
  EXPECT_EQ(clock.systemUptime(), 1000s);

  vt.advance(1500ms);
  EXPECT_DOUBLE_EQ(clock.uptimeSeconds(), 1001.5);
  EXPECT_DOUBLE_EQ(clock.continuousSeconds(), 1001.5);
  EXPECT_DOUBLE_EQ(clock.systemUptimeSeconds(), 1001.5);
  EXPECT_EQ(clock.wallNow().time_since_epoch(), std::chrono::seconds(1767225600) + 1500ms);

  // A machine sleep moves only the clocks that run through sleep.
  vt.sleepMachine(60s);
  EXPECT_EQ(clock.uptime(), 1001500ms);
  EXPECT_EQ(clock.systemUptime(), 1001500ms);
  EXPECT_EQ(clock.continuous(), 1061500ms);
  EXPECT_EQ(clock.wallNow().time_since_epoch(), std::chrono::seconds(1767225660) + 1500ms);

  vt.setWallTime(WallTime{std::chrono::seconds(kReferenceDateOffsetSeconds + 10)});
  EXPECT_DOUBLE_EQ(clock.referenceDateSeconds(), 10.0);
  EXPECT_EQ(clock.uptime(), 1001500ms);
}

TEST(VirtualScheduler, FiresInDueOrderWithTiesInSchedulingOrderOnlyWhenAdvanced) {
  VirtualScheduler vt;
  MainLoop loop;
  std::vector<std::string> fired;
  auto record = [&](std::string name) { return [&fired, name] { fired.push_back(name); }; };
  vt.schedule(3s, loop, record("c"));
  vt.schedule(1s, loop, record("a1"));
  vt.schedule(2s, loop, record("b"));
  vt.schedule(1s, loop, record("a2"));
  vt.schedule(0s, loop, record("now"));
  EXPECT_EQ(vt.pendingTimers(), 5u);

  loop.runUntilIdle();
  EXPECT_TRUE(fired.empty()) << "nothing fires before time moves";

  vt.advance(999ms);
  loop.runUntilIdle();
  EXPECT_EQ(fired, (std::vector<std::string>{"now"}));

  vt.advance(1ms);
  EXPECT_EQ(fired.size(), 1u) << "advance posts; tasks run when the loop is drained";
  loop.runUntilIdle();
  EXPECT_EQ(fired, (std::vector<std::string>{"now", "a1", "a2"}));

  vt.advance(10s);
  loop.runUntilIdle();
  EXPECT_EQ(fired, (std::vector<std::string>{"now", "a1", "a2", "b", "c"}));
  EXPECT_EQ(vt.pendingTimers(), 0u);
}

TEST(VirtualScheduler, CancelledTimersNeverRun) {
  VirtualScheduler vt;
  HeldRunner runner;
  int ran = 0;
  auto early = vt.schedule(1s, runner, [&] { ++ran; });
  auto copy = early;
  auto posted = vt.schedule(2s, runner, [&] { ran += 10; });
  vt.schedule(3s, runner, [&] { ran += 100; });

  copy.cancel();  // copies share one timer
  EXPECT_TRUE(early.cancelled());
  EXPECT_EQ(vt.pendingTimers(), 2u);

  vt.advance(2s);
  ASSERT_EQ(runner.tasks.size(), 1u);
  posted.cancel();  // posted but not yet run: still called off
  runner.runAll();
  EXPECT_EQ(ran, 0);

  vt.advance(1s);
  runner.runAll();
  EXPECT_EQ(ran, 100);
  posted.cancel();  // harmless after the fact
  TimerHandle().cancel();
  EXPECT_FALSE(TimerHandle().cancelled());
}

TEST(VirtualScheduler, CancellingReleasesTheTaskAtOnce) {
  VirtualScheduler vt;
  HeldRunner runner;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto handle = vt.schedule(1h, runner, [captured] {});
  captured.reset();
  EXPECT_FALSE(watch.expired());
  handle.cancel();
  EXPECT_TRUE(watch.expired());
}

TEST(VirtualScheduler, AdvanceWithDrainRunsChainedTimersAtTheirDueTimes) {
  VirtualScheduler vt;
  MainLoop loop;
  std::vector<std::pair<std::string, Duration>> ran;
  auto at = [&](std::string name) { ran.emplace_back(std::move(name), vt.clock().uptime()); };
  vt.schedule(1s, loop, [&] {
    at("first");
    vt.schedule(500ms, loop, [&] { at("chained"); });
  });
  vt.schedule(2s, loop, [&] { at("second"); });
  vt.schedule(10s, loop, [&] { at("late"); });

  vt.advance(3s, [&] { loop.runUntilIdle(); });
  const std::vector<std::pair<std::string, Duration>> expected{
      {"first", 1001s}, {"chained", 1001500ms}, {"second", 1002s}};
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(vt.clock().uptime(), 1003s);
  EXPECT_EQ(vt.pendingTimers(), 1u);
}

TEST(VirtualScheduler, MachineSleepFiresContinuousTimersOnly) {
  VirtualScheduler vt;
  HeldRunner runner;
  std::vector<std::string> fired;
  vt.schedule(5s, runner, [&] { fired.push_back("uptime"); }, TimerClock::uptime);
  vt.schedule(5s, runner, [&] { fired.push_back("continuous"); }, TimerClock::continuous);

  vt.sleepMachine(1h);
  runner.runAll();
  EXPECT_EQ(fired, (std::vector<std::string>{"continuous"}));

  vt.advance(5s);
  runner.runAll();
  EXPECT_EQ(fired, (std::vector<std::string>{"continuous", "uptime"}));
}

TEST(Runtime, ScopedVirtualTimeInstallsAndRestoresTheScheduler) {
  EXPECT_EQ(&Runtime::scheduler(), &systemScheduler());
  EXPECT_EQ(&Runtime::clock(), &systemClock());
  {
    ScopedVirtualTime vt;
    EXPECT_EQ(&Runtime::scheduler(), &*vt);
    EXPECT_EQ(Runtime::clock().uptime(), 1000s);
    vt->advance(1s);
    EXPECT_EQ(Runtime::clock().uptime(), 1001s);
  }
  EXPECT_EQ(&Runtime::scheduler(), &systemScheduler());
}

TEST(SystemClock, ReadsTheMachineClocks) {
  const Clock& clock = systemClock();
  auto before = clock.uptime();
  EXPECT_GT(before, Duration::zero());
  EXPECT_GE(clock.continuous(), clock.uptime() - 1s);
  EXPECT_GE(clock.uptime(), before);
  // After 2001 and before 2100.
  EXPECT_GT(clock.referenceDateSeconds(), 0);
  EXPECT_LT(clock.referenceDateSeconds(), 3.1e9);
}

TEST(SystemScheduler, FiresShortRealTimersInOrderAndSkipsCancelledOnes) {
  MainLoop loop;
  std::vector<std::string> fired;
  auto& scheduler = systemScheduler();
  scheduler.schedule(20ms, loop, [&] { fired.push_back("last"); });
  auto cancelled = scheduler.schedule(1ms, loop, [&] { fired.push_back("cancelled"); });
  scheduler.schedule(2ms, loop, [&] { fired.push_back("first"); }, TimerClock::continuous);
  scheduler.schedule(8ms, loop, [&] { fired.push_back("second"); });
  cancelled.cancel();

  ASSERT_TRUE(loop.runUntil([&] { return fired.size() == 3; }, 5s));
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "last"}));
}

}  // namespace
}  // namespace rz::platform
