// What one timer fire costs the process: a chain of short timers, each
// scheduling the next from its task, as the bubble's outline, the detector's
// tick and the watchdog do on the main loop, and as a log's hand-over does on
// a serial queue. Reported per fire: the process's CPU (every thread's, the
// scheduler's own included), its context switches, and how late the task ran
// after its due time (a timer is never early and must not drift later), and
// the heap allocations of every thread (the chain's own arming included).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "counting_allocator.h"

namespace {

using rz::platform::Duration;

constexpr auto kInterval = std::chrono::milliseconds(2);
constexpr int kFires = 200;

Duration monotonicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Usage {
  double cpuSeconds;
  long voluntary;
  long involuntary;
  uint64_t allocations;

  static Usage now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw,
            rz::bench::allocationsInProcess.load()};
  }
};

// The chain: each fire records how late it ran and arms the next, until
// `kFires` have run; then `finished` is called on the runner's thread.
struct Chain {
  rz::platform::TaskRunner& runner;
  rz::platform::TimerClock clock;
  std::function<void()> finished;
  int fired = 0;
  Duration due{};
  Duration lateTotal{};
  Duration lateMost{};
  bool early = false;

  void arm() {
    due = monotonicNow() + kInterval;
    rz::platform::systemScheduler().schedule(kInterval, runner, [this] { fire(); }, clock);
  }

  void fire() {
    const Duration late = monotonicNow() - due;
    if (late < Duration::zero()) early = true;
    lateTotal += late;
    lateMost = std::max(lateMost, late);
    if (++fired < kFires) {
      arm();
    } else {
      finished();
    }
  }
};

void report(benchmark::State& state, const Usage& before, const Usage& after, const Chain& chain,
            int64_t fires) {
  const auto per = [&](double value) { return value / static_cast<double>(fires); };
  state.counters["cpu_us_per_fire"] = per((after.cpuSeconds - before.cpuSeconds) * 1e6);
  state.counters["switches_per_fire"] = per(static_cast<double>(after.voluntary - before.voluntary));
  state.counters["preempted_per_fire"] = per(static_cast<double>(after.involuntary - before.involuntary));
  state.counters["allocations_per_fire"] = per(static_cast<double>(after.allocations - before.allocations));
  state.counters["late_us_mean"] =
      std::chrono::duration<double, std::micro>(chain.lateTotal).count() / kFires;
  state.counters["late_us_most"] = std::chrono::duration<double, std::micro>(chain.lateMost).count();
  if (chain.early) state.SkipWithError("a timer fired before it was due");
}

void BM_MainLoopTimerChain(benchmark::State& state) {
  auto& loop = rz::platform::MainLoop::shared();
  loop.bindToCurrentThread();
  const auto clock = state.range(0) ? rz::platform::TimerClock::continuous : rz::platform::TimerClock::uptime;
  int64_t fires = 0;
  Usage before{}, after{};
  Chain last{loop, clock, {}};
  for (auto _ : state) {
    Chain chain{loop, clock, [&loop] { loop.stop(); }};
    before = Usage::now();
    chain.arm();
    loop.run();
    after = Usage::now();
    fires += chain.fired;
    last.lateTotal = chain.lateTotal;
    last.lateMost = chain.lateMost;
    last.early = last.early || chain.early;
  }
  report(state, before, after, last, kFires);
  state.SetItemsProcessed(fires);
}
BENCHMARK(BM_MainLoopTimerChain)->Arg(0)->Arg(1)->ArgName("continuous")->Iterations(5)->UseRealTime();

// The loop's own share of a timer fire, without the sleep: timers already
// due when armed, so each turn of the loop fires one and arms the next
// (gathering the due one, ordering, the clock reads, the look at the next
// timer before the wait). Times are per fire.
void BM_MainLoopTurnPerDueTimer(benchmark::State& state) {
  auto& loop = rz::platform::MainLoop::shared();
  loop.bindToCurrentThread();
  constexpr int kTurns = 1000;
  auto& scheduler = rz::platform::systemScheduler();
  const uint64_t allocationsBefore = rz::bench::allocationsInProcess.load();
  for (auto _ : state) {
    int fired = 0;
    std::function<void()> next = [&] {
      if (++fired < kTurns) {
        scheduler.schedule(Duration::zero(), loop, next);
      } else {
        loop.stop();
      }
    };
    scheduler.schedule(Duration::zero(), loop, next);
    loop.run();
  }
  state.SetItemsProcessed(state.iterations() * kTurns);
  state.counters["allocations_per_fire"] =
      static_cast<double>(rz::bench::allocationsInProcess.load() - allocationsBefore) /
      static_cast<double>(state.iterations() * kTurns);
}
BENCHMARK(BM_MainLoopTurnPerDueTimer);

void BM_SerialQueueTimerChain(benchmark::State& state) {
  rz::platform::SerialQueue queue("bench.timers");
  const auto clock = state.range(0) ? rz::platform::TimerClock::continuous : rz::platform::TimerClock::uptime;
  int64_t fires = 0;
  Usage before{}, after{};
  Chain last{queue, clock, {}};
  for (auto _ : state) {
    std::promise<void> done;
    Chain chain{queue, clock, [&done] { done.set_value(); }};
    before = Usage::now();
    queue.post([&chain] { chain.arm(); });
    done.get_future().wait();
    after = Usage::now();
    fires += chain.fired;
    last.lateTotal = chain.lateTotal;
    last.lateMost = chain.lateMost;
    last.early = last.early || chain.early;
  }
  report(state, before, after, last, kFires);
  state.SetItemsProcessed(fires);
}
BENCHMARK(BM_SerialQueueTimerChain)->Arg(0)->Arg(1)->ArgName("continuous")->Iterations(5)->UseRealTime();

// A hand-over from another thread while the main loop ticks as it does
// while a bubble is drawn (every 16 ms): a hundred small jobs a second (a
// dictation's audio receipts and progress come about forty), each posted (a wake of its own) or posted
// lazily (it rides the next tick). Reported per job: the process's CPU and
// context switches, the ticks' own share included in both cases, and how
// long a job waited for the main thread.
void BM_MainLoopHandOffWhileTicking(benchmark::State& state) {
  auto& loop = rz::platform::MainLoop::shared();
  loop.bindToCurrentThread();
  const bool lazily = state.range(0) != 0;
  constexpr auto kTick = std::chrono::milliseconds(16);
  constexpr auto kEvery = std::chrono::milliseconds(10);
  constexpr int kJobs = 100;
  int64_t jobs = 0;
  double cpu = 0, switches = 0;
  Duration waited{};
  for (auto _ : state) {
    std::atomic<bool> ticking{true};
    std::function<void()> tick = [&] {
      if (ticking.load()) rz::platform::systemScheduler().schedule(kTick, loop, tick);
    };
    rz::platform::systemScheduler().schedule(kTick, loop, tick);
    int ran = 0;  // main thread only
    const Usage before = Usage::now();
    std::thread producer([&] {
      for (int i = 0; i < kJobs; ++i) {
        std::this_thread::sleep_for(kEvery);
        const Duration handed = monotonicNow();
        auto job = [&, handed] {
          waited += monotonicNow() - handed;
          if (++ran == kJobs) {
            ticking = false;
            loop.stop();
          }
        };
        if (lazily) {
          loop.postLazily(job, std::chrono::milliseconds(25));
        } else {
          loop.post(job);
        }
      }
    });
    loop.run();
    const Usage after = Usage::now();
    producer.join();
    loop.runUntilIdle();
    cpu += (after.cpuSeconds - before.cpuSeconds) * 1e6;
    switches += static_cast<double>(after.voluntary - before.voluntary);
    jobs += kJobs;
  }
  state.counters["cpu_us_per_job"] = cpu / static_cast<double>(jobs);
  state.counters["switches_per_job"] = switches / static_cast<double>(jobs);
  state.counters["waited_us_mean"] = std::chrono::duration<double, std::micro>(waited).count() / static_cast<double>(jobs);
}
BENCHMARK(BM_MainLoopHandOffWhileTicking)->Arg(0)->Arg(1)->ArgName("lazily")->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
