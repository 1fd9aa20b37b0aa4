#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/network_thread.h"
#include "platform/serial_queue.h"
#include "platform/timer_thread_runner.h"
#include "support/held_runner.h"
#include "support/test_world.h"
#include "support/thread_switches.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

using test::HeldRunner;

// The timer thread's own runner: a due timer's task runs on the thread the
// timer woke (named "rz-timer"), and tasks posted from elsewhere wake it and
// run there in order. Real time, each wait bounded.
TEST(TimerThreadRunner, TasksRunOnTheTimerThreadInOrderWhetherATimerOrAPostBringsThem) {
  struct Case {
    const char* name;
    bool byTimer;
  };
  for (const Case& c : {Case{"due timers", true}, Case{"posts from another thread", false}}) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    std::vector<std::string> threads;
    bool onRunner = true;
    TaskRunner& runner = timerThreadRunner();
    EXPECT_FALSE(runner.runsTasksOnCurrentThread());
    for (int i = 0; i < 3; ++i) {
      auto task = [&, i] {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        onRunner = onRunner && runner.runsTasksOnCurrentThread();
        order.push_back(i);
        threads.emplace_back(name);
        changed.notify_all();
      };
      if (c.byTimer)
        systemScheduler().schedule(std::chrono::milliseconds(10 + 10 * i), runner, task);
      else
        runner.post(task);
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(threads, (std::vector<std::string>(3, "rz-timer")));
    EXPECT_TRUE(onRunner);
  }
}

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

TEST(Runtime, TimersArmedThroughTheRuntimeWaitForVirtualTime) {
  test::TestWorld world;
  HeldRunner runner;
  bool fired = false;
  Runtime::scheduler().schedule(2s, runner, [&] { fired = true; });
  EXPECT_EQ(world.scheduler().pendingTimers(), 1u);
  world.scheduler().advance(1s);
  runner.runAll();
  EXPECT_FALSE(fired);
  world.scheduler().advance(1s);
  runner.runAll();
  EXPECT_TRUE(fired);
}

// The world's scheduler is freed with it, pending timers and all; what was
// taken from the runtime inside the world stays usable and reads real time.
TEST(Runtime, EndingAWorldReleasesItsSchedulerAndKeepsRuntimeReferencesValid) {
  HeldRunner runner;
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watched = capture;
  std::weak_ptr<Scheduler> scheduler;
  const Clock* clock = nullptr;
  Scheduler* runtime = nullptr;
  {
    test::TestWorld world;
    scheduler = Runtime::currentScheduler();
    clock = &Runtime::clock();
    runtime = &Runtime::scheduler();
    Runtime::scheduler().schedule(1h, runner, [capture = std::move(capture)] {});
  }
  EXPECT_TRUE(scheduler.expired());
  EXPECT_TRUE(watched.expired());
  EXPECT_NEAR(clock->uptimeSeconds(), systemClock().uptimeSeconds(), 5.0);
  auto timer = runtime->schedule(1h, runner, [] {});
  EXPECT_TRUE(timer.valid());
  timer.cancel();
}

TEST(Runtime, AHeldSchedulerOutlivesItsWorld) {
  std::shared_ptr<Scheduler> held;
  {
    test::TestWorld world;
    world.scheduler().advance(3s);
    held = Runtime::currentScheduler();
  }
  EXPECT_EQ(held->clock().uptime(), 1003s);
  EXPECT_NE(&Runtime::clock(), &held->clock());
}

// Detached work reading the clock and arming timers while worlds come and
// go must never reach a freed scheduler (the sanitizer build checks).
TEST(Runtime, WorkOnOtherThreadsSurvivesWorldsEnding) {
  HeldRunner never;  // timers here are cancelled, never posted
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        (void)Runtime::clock().uptime();
        (void)Runtime::clock().wallNow();
        Runtime::scheduler().schedule(1h, never, [] {}).cancel();
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    test::TestWorld world;
    world.scheduler().advance(1ms);
  }
  stop = true;
  for (auto& worker : workers) worker.join();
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
  auto last = scheduler.schedule(20ms, loop, [&] { fired.push_back("last"); });
  auto cancelled = scheduler.schedule(1ms, loop, [&] { fired.push_back("cancelled"); });
  auto first = scheduler.schedule(2ms, loop, [&] { fired.push_back("first"); }, TimerClock::continuous);
  auto second = scheduler.schedule(8ms, loop, [&] { fired.push_back("second"); });
  cancelled.cancel();

  ASSERT_TRUE(loop.runUntil([&] { return fired.size() == 3; }, 5s));
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "last"}));
  // A post may still be ending after its task ran: once cancelled, none
  // touches the loop again, which may go.
  for (const auto* handle : {&last, &first, &second}) handle->cancel();
}


// Timers that all fell due while the timer thread was held up (here by a
// task of its own runner) are handed over in one wake: still in due order
// across both clocks, a cancelled one never, each once, to a serial queue as
// to any runner.
TEST(SystemScheduler, TimersDueTogetherReachTheirQueueOnceInDueOrderAcrossBothClocks) {
  SerialQueue queue("test.timers-due-together");
  std::mutex mutex;
  std::vector<std::string> fired;  // under mutex
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      fired.push_back(std::move(name));
    };
  };
  auto& scheduler = systemScheduler();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  timerThreadRunner().post([&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  std::vector<TimerHandle> handles;
  handles.push_back(scheduler.schedule(6ms, queue, record("third"), TimerClock::uptime));
  handles.push_back(scheduler.schedule(3ms, queue, record("second"), TimerClock::continuous));
  handles.push_back(scheduler.schedule(1ms, queue, record("first"), TimerClock::uptime));
  handles.push_back(scheduler.schedule(2ms, queue, record("cancelled"), TimerClock::uptime));
  handles.push_back(scheduler.schedule(8ms, queue, record("fourth"), TimerClock::continuous));
  handles[3].cancel();
  std::this_thread::sleep_for(20ms);  // every one is due before the thread looks
  release.set_value();

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (fired.size() >= 4 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  queue.drain();
  std::this_thread::sleep_for(10ms);  // nothing more comes
  queue.drain();
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}


// A timer for the network thread is waited for by that thread itself: with
// the timer thread held up, it still fires on time on the network thread,
// a cancelled one never, and a coroutine's sleep on the network thread ends
// there too.
TEST(SystemScheduler, TimersOfTheNetworkThreadFireOnItWithoutTheTimerThread) {
  auto& scheduler = systemScheduler();
  TaskRunner& network = networkRunner();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  timerThreadRunner().post([&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();

  for (TimerClock clock : {TimerClock::uptime, TimerClock::continuous}) {
    SCOPED_TRACE(clock == TimerClock::uptime ? "uptime" : "continuous");
    std::promise<bool> ran;
    auto ranFuture = ran.get_future();
    std::atomic<bool> cancelledRan{false};
    const auto start = std::chrono::steady_clock::now();
    auto cancelled = scheduler.schedule(2ms, network, [&] { cancelledRan = true; }, clock);
    auto handle = scheduler.schedule(5ms, network, [&] { ran.set_value(network.runsTasksOnCurrentThread()); }, clock);
    cancelled.cancel();
    ASSERT_EQ(ranFuture.wait_for(5s), std::future_status::ready) << "waited for the timer thread";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
    EXPECT_TRUE(ranFuture.get());
    // Past the cancelled one's time: it never comes.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(cancelledRan.load());
    handle.cancel();
  }

  std::promise<bool> slept;
  auto sleptFuture = slept.get_future();
  spawnOn(networkExecutor(), [](TaskRunner& network, std::promise<bool>& slept) -> Task<void> {
    const SleepResult result = co_await sleepFor(systemScheduler(), 3ms);
    slept.set_value(result == SleepResult::elapsed && network.runsTasksOnCurrentThread());
  }(network, slept));
  ASSERT_EQ(sleptFuture.wait_for(5s), std::future_status::ready) << "a sleep on the network thread waited for the timer thread";
  EXPECT_TRUE(sleptFuture.get());
  release.set_value();
}

// Context switches so far of the threads this process named, but the caller.
long otherThreadsContextSwitches() {
  // Only the threads this process names (rz-timer, rz-pool…): a sanitizer's
  // own thread wakes on its own schedule.
  return test::threadContextSwitches([](const std::string& name) { return name.starts_with("rz-"); });
}

// Whether the scheduler's thread sleeps in its wait for the next timer: a
// thread of this process blocked in poll on its three descriptors with no
// time-out (the system call and its arguments as the kernel shows them).
bool schedulerThreadWaits() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream syscall(task.path() / "syscall");
    std::string number, descriptors, count, timeout;
    if (syscall >> number >> descriptors >> count >> timeout && number == "7" && count == "0x3" &&
        timeout == "0xffffffff")
      return true;
  }
  return false;
}

// Waits (bounded) until the scheduler's thread has settled into that wait.
bool schedulerThreadSettles() {
  for (int i = 0; i < 5000; ++i) {
    if (schedulerThreadWaits()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(SystemScheduler, TimersDueAfterTheNextOneDoNotWakeItsThread) {
  MainLoop loop;
  auto& scheduler = systemScheduler();
  std::atomic<int> fired{0};
  // The thread now sleeps until this one is due.
  auto first = scheduler.schedule(30s, loop, [&] { ++fired; });
  ASSERT_TRUE(schedulerThreadSettles());

  const long before = otherThreadsContextSwitches();
  std::vector<TimerHandle> later;
  for (int i = 0; i < 100; ++i) {
    later.push_back(scheduler.schedule(31s + i * 1ms, loop, [&] { ++fired; },
                                       i % 2 ? TimerClock::continuous : TimerClock::uptime));
    // Apart, so each one would find the thread asleep.
    std::this_thread::sleep_for(1ms);
  }
  const long woken = otherThreadsContextSwitches() - before;
  // A wake-up per timer would be 100 here; a busy machine adds a few.
  EXPECT_LT(woken, 30);

  // A sooner timer of either clock still wakes it, and fires on time.
  for (TimerClock clock : {TimerClock::uptime, TimerClock::continuous}) {
    std::atomic<bool> soon{false};
    later.push_back(scheduler.schedule(5ms, loop, [&] { soon = true; }, clock));
    EXPECT_TRUE(loop.runUntil([&] { return soon.load(); }, 5s));
  }
  // Cancelling waits for a fired timer's post to leave the loop, which goes next.
  first.cancel();
  for (auto& timer : later) timer.cancel();
  EXPECT_EQ(fired, 0);
}

// A queue's timer with leeway, once due, runs as soon as a pool thread ends
// a task of any queue or a detached one (never before its delay), and the
// timer thread is not woken for it: twenty such timers would each wake it.
TEST(SystemScheduler, QueueTimersWithLeewayRunWhenAPoolThreadPassesWithoutWakingTheTimerThread) {
  SerialQueue queue("test.leeway-timers");
  SerialQueue passer("test.leeway-passer");
  auto& scheduler = systemScheduler();
  // Far enough that the timer thread waits for it without waking.
  auto far = scheduler.schedule(60s, queue, [] {});
  ASSERT_TRUE(schedulerThreadSettles());
  const long before = test::timerThreadContextSwitches();
  for (int i = 0; i < 20; ++i) {
    std::promise<std::chrono::steady_clock::time_point> ran;
    auto ranAt = ran.get_future();
    const auto scheduled = std::chrono::steady_clock::now();
    auto timer = scheduler.scheduleWithLeeway(5ms, 30s, queue, [&ran] { ran.set_value(std::chrono::steady_clock::now()); });
    std::this_thread::sleep_for(8ms);
    if (i % 2) {
      passer.post([] {});
    } else {
      BackgroundPool::detach([] {});
    }
    ASSERT_EQ(ranAt.wait_for(10s), std::future_status::ready) << "timer " << i << " waited for its leeway's end";
    EXPECT_GE(ranAt.get() - scheduled, 5ms) << "timer " << i;
    timer.cancel();
  }
  // A busy machine adds a few.
  EXPECT_LT(test::timerThreadContextSwitches() - before, 6);
  far.cancel();
}

// With no pool thread passing, the timer thread runs it at the end of its
// leeway; a cancelled one never runs, whoever passes after its time.
TEST(SystemScheduler, AQueueTimerWithLeewayNoOnePassesFiresAtItsLatestAndACancelledOneNever) {
  SerialQueue queue("test.leeway-latest");
  auto& scheduler = systemScheduler();
  std::atomic<bool> cancelledRan{false};
  std::promise<std::chrono::steady_clock::time_point> ran;
  auto ranAt = ran.get_future();
  const auto scheduled = std::chrono::steady_clock::now();
  auto timer = scheduler.scheduleWithLeeway(5ms, 20ms, queue, [&ran] { ran.set_value(std::chrono::steady_clock::now()); });
  auto cancelled = scheduler.scheduleWithLeeway(5ms, 20ms, queue, [&] { cancelledRan = true; });
  cancelled.cancel();
  ASSERT_EQ(ranAt.wait_for(5s), std::future_status::ready);
  EXPECT_GE(ranAt.get() - scheduled, 5ms);
  std::this_thread::sleep_for(40ms);
  queue.post([] {});
  queue.drain();
  queue.drain();  // anything the passing task handed over has run too
  EXPECT_FALSE(cancelledRan.load());
  timer.cancel();
}

// A runner that is not a serial queue has its timer with leeway fire after
// the delay, as any other timer of that runner.
TEST(SystemScheduler, ATimerWithLeewayForTheMainLoopFiresAfterItsDelay) {
  MainLoop loop;
  auto& scheduler = systemScheduler();
  const auto scheduled = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> ranAt;
  auto timer = scheduler.scheduleWithLeeway(5ms, 30s, loop, [&] { ranAt = std::chrono::steady_clock::now(); });
  ASSERT_TRUE(loop.runUntil([&] { return ranAt.has_value(); }, 5s));
  EXPECT_GE(*ranAt - scheduled, 5ms);
  timer.cancel();
}

// Processor time of the whole process so far.
std::chrono::microseconds processCPU() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST(SystemScheduler, TimersThatScheduleTheNextOneKeepTimeAndTheThreadSleepsAfterTheLast) {
  for (TimerClock clock : {TimerClock::uptime, TimerClock::continuous}) {
    SCOPED_TRACE(clock == TimerClock::uptime ? "uptime" : "continuous");
    MainLoop loop;
    auto& scheduler = systemScheduler();
    // Each one schedules the next from its runner, as a periodic sampler
    // does, usually while the timer thread is still handing it out.
    int fired = 0;
    std::vector<TimerHandle> handles;
    std::function<void()> next = [&] {
      if (++fired < 10) handles.push_back(scheduler.schedule(3ms, loop, next, clock));
    };
    const auto start = std::chrono::steady_clock::now();
    handles.push_back(scheduler.schedule(3ms, loop, next, clock));
    ASSERT_TRUE(loop.runUntil([&] { return fired == 10; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    // Nothing is left on that clock: its expired descriptor must go quiet
    // rather than wake the thread over and over.
    const long switches = otherThreadsContextSwitches();
    const auto cpu = processCPU();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(processCPU() - cpu, 60ms);
    EXPECT_LT(otherThreadsContextSwitches() - switches, 3);
    EXPECT_EQ(fired, 10);
    // Once cancelled, none of them touches the loop again (a post may still be
    // ending after its task ran), so the loop may go.
    for (const auto& handle : handles) handle.cancel();
  }
}

TEST(SystemScheduler, AThreadWaitingForFarTimersOfEitherClockSleepsUntilTheyAreDue) {
  MainLoop loop;
  auto& scheduler = systemScheduler();
  std::atomic<int> fired{0};
  auto continuous = scheduler.schedule(60s, loop, [&] { ++fired; }, TimerClock::continuous);
  auto uptime = scheduler.schedule(61s, loop, [&] { ++fired; });
  ASSERT_TRUE(schedulerThreadSettles());

  // An idle process wakes for nothing while it waits: no clock is looked at
  // again every second in case the machine slept. The window is real time:
  // a wake-up that never happens has no event to wait for.
  const long before = otherThreadsContextSwitches();
  std::this_thread::sleep_for(3500ms);
  EXPECT_LT(otherThreadsContextSwitches() - before, 2);
  continuous.cancel();
  uptime.cancel();
  EXPECT_EQ(fired, 0);
}


// A pool whose idle thread takes a task the moment it is posted: each task
// starts on a thread of its own, and `post` returns only once it has run
// (or after a bound). Whether it ran inside `post` tells whether the
// hand-off left that thread free to run, or made it wait on the timer
// thread, which costs an idle process a second wake-up per timer.
class EagerRunner final : public TaskRunner {
 public:
  ~EagerRunner() override {
    for (auto& thread : threads_) thread.join();
  }
  void post(std::function<void()> task) override {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread thread([task = std::move(task), done] {
      task();
      done->set_value();
    });
    const bool ranInside = finished.wait_for(2s) == std::future_status::ready;
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
    ranDuringPost_.push_back(ranInside);
    posted_.notify_all();
  }
  bool runsTasksOnCurrentThread() const override { return false; }
  // Waits (bounded) for `count` posts and says of each whether its task ran inside it.
  std::vector<bool> posts(std::size_t count) {
    std::unique_lock lock(mutex_);
    posted_.wait_for(lock, 10s, [&] { return ranDuringPost_.size() >= count; });
    return ranDuringPost_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<std::thread> threads_;
  std::vector<bool> ranDuringPost_;
};

TEST(Timers, ARunnerStartsADueTaskWhileTheTimerIsStillHandingItOver) {
  VirtualScheduler virtualTime;
  const struct {
    const char* name;
    Scheduler& scheduler;
    std::function<void()> advance;
  } cases[] = {
      {"virtual", virtualTime, [&] { virtualTime.advance(1s); }},
      {"system", systemScheduler(), [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EagerRunner runner;
    std::atomic<int> ran{0};
    auto handle = c.scheduler.schedule(1ms, runner, [&] { ++ran; });
    c.advance();
    EXPECT_EQ(runner.posts(1), std::vector<bool>{true});
    EXPECT_EQ(ran, 1);
    // Cancelling once it ran changes nothing.
    handle.cancel();
    EXPECT_TRUE(handle.cancelled());
    EXPECT_EQ(ran, 1);
  }
}

}  // namespace
}  // namespace rz::platform
