// Cost of the mouse-hold event taps: the cached selection click's callback
// per event (a mouse move, a key, a left press with and without a hover
// lease, the lease's press paying for the device check), and one 60 Hz
// sampling tick of an armed hold. The head tap is active, so every event in
// the session waits for its callback; these numbers bound that wait. The
// stream benchmarks time that wait whole: an event posted to the desktop's
// session stream with both of the hold's taps installed, the head tap's
// callback on the click's own thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "gestures/CachedSelectionClick.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/MouseHoldSessionTaps.h"
#include "platform/desktop.h"
#include "platform/event_stream.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace {

using rz::CachedSelectionClick;
using rz::MouseHoldEvent;
using rz::platform::Point;

constexpr Point kPoint{400, 300};

MouseHoldEvent event(uint32_t type, uint64_t timestamp) { return MouseHoldEvent{type, kPoint, timestamp, 0, 1, 0, 0}; }

void drainLogs(int64_t iteration) {
  // The callback hands its log lines to the main loop; keep that queue short.
  if (iteration % 256 == 0) rz::platform::MainLoop::shared().runUntilIdle();
}

void BM_CallbackMouseMoved(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  auto click = std::make_shared<CachedSelectionClick>(nullptr, nullptr, rz::platform::systemClock(),
                                                     rz::platform::MainLoop::shared());
  uint64_t t = 1;
  for (auto _ : state) benchmark::DoNotOptimize(click->handleTap(5, event(5, ++t)));
}
BENCHMARK(BM_CallbackMouseMoved);

void BM_CallbackKeyDown(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  auto click = std::make_shared<CachedSelectionClick>(nullptr, nullptr, rz::platform::systemClock(),
                                                     rz::platform::MainLoop::shared());
  uint64_t t = 1;
  for (auto _ : state) benchmark::DoNotOptimize(click->handleTap(10, event(10, ++t)));
}
BENCHMARK(BM_CallbackKeyDown);

// A press and its release without a lease: both pass untouched.
void BM_CallbackPressWithoutLease(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  auto click = std::make_shared<CachedSelectionClick>(nullptr, nullptr, rz::platform::systemClock(),
                                                     rz::platform::MainLoop::shared());
  uint64_t t = 1;
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(click->handleTap(1, event(1, ++t)));
    benchmark::DoNotOptimize(click->handleTap(2, event(2, ++t)));
    drainLogs(++i);
  }
}
BENCHMARK(BM_CallbackPressWithoutLease);

// A press at a fresh lease: the device check runs and the press is held
// back; its release replays it.
void BM_CallbackPressWithLeaseAndDeviceCheck(benchmark::State& state) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  auto click = std::make_shared<CachedSelectionClick>(nullptr, [](const MouseHoldEvent&) { return true; },
                                                      rz::platform::systemClock(), rz::platform::MainLoop::shared());
  const double issued = rz::platform::Runtime::clock().systemUptimeSeconds();
  uint64_t t = 1;
  uint64_t id = 0;
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    click->setLease(CachedSelectionClick::Lease{++id, kPoint, issued, 0, rz::MouseHoldTarget{}});
    state.ResumeTiming();
    benchmark::DoNotOptimize(click->handleTap(1, event(1, ++t)));
    benchmark::DoNotOptimize(click->handleTap(2, event(2, ++t)));
    drainLogs(++i);
  }
}
BENCHMARK(BM_CallbackPressWithLeaseAndDeviceCheck);

// One tick of an armed hold on virtual time (the scheduler's bookkeeping
// included): a press, 28 ticks in place, a release.
void BM_HoldTick(benchmark::State& state) {
  rz::test::TestWorld world;
  world.mainThread().bindToCurrentThread();
  rz::MouseHoldActivation hold(
      world.scheduler(), world.mainThread(), nullptr,
      [](const MouseHoldEvent&) { return rz::MouseHoldSource::mouse; },
      [] { return rz::MouseHoldInputSample{kPoint, true}; }, [](uint64_t) { return true; });
  hold.resolve = [](Point) { return std::optional<rz::MouseHoldTarget>(rz::MouseHoldTarget{}); };
  constexpr int kTicks = 28;
  const auto tick = std::chrono::nanoseconds(1'000'000'000 / 60);
  for (auto _ : state) {
    const auto now = static_cast<uint64_t>(world.clock().systemUptime().count());
    hold.receiveObservedEvent(1, event(1, now));
    for (int i = 0; i < kTicks; ++i) world.scheduler().advance(tick, [&] { world.drain(); });
    hold.receiveObservedEvent(2, event(2, now + 1));
  }
  state.SetItemsProcessed(state.iterations() * kTicks);
}
BENCHMARK(BM_HoldTick);

// One event through the session stream, as the application's wait for it.
void streamEvent(benchmark::State& state, uint32_t type) {
  rz::platform::MainLoop::shared().bindToCurrentThread();
  rz::platform::SimulatedDesktop desktop;
  auto& stream = desktop.sessionEvents();
  auto inputs = rz::MouseHoldSessionInputs::over(stream, desktop.deviceRegistry(), rz::platform::MainLoop::shared());
  auto hold = std::make_unique<rz::MouseHoldActivation>(rz::platform::systemScheduler(),
                                                          rz::platform::MainLoop::shared(), nullptr,
                                                        inputs.identifySource, inputs.sampleInput,
                                                        std::function<bool(uint64_t)>{}, inputs.eventTap,
                                                        inputs.selectionTap);
  hold->start();
  rz::platform::SessionEvent event;
  event.type = type;
  event.location = kPoint;
  event.senderRegistryEntryID = stream.defaultMouse();
  int64_t i = 0;
  for (auto _ : state) {
    stream.post(event);
    if (++i % 256 == 0) {
      state.PauseTiming();
      stream.clearArrived();
      rz::platform::MainLoop::shared().runUntilIdle();
      state.ResumeTiming();
    }
  }
  hold->stop();
  rz::platform::MainLoop::shared().runUntilIdle();
  // The click's thread closes its tap on its way out.
  while (!stream.tapIDs().empty()) std::this_thread::yield();
}

void BM_StreamMouseMoved(benchmark::State& state) { streamEvent(state, rz::platform::SessionEvent::kMouseMoved); }
BENCHMARK(BM_StreamMouseMoved);

void BM_StreamKeyDown(benchmark::State& state) { streamEvent(state, rz::platform::SessionEvent::kKeyDown); }
BENCHMARK(BM_StreamKeyDown);

}  // namespace

BENCHMARK_MAIN();
