#pragma once
// The world a test stands on: one virtual time, the main loop, and a
// simulated desktop on that time, made on first use. A test passes
// `scheduler()` and `mainThread()` to what it makes, moves time with
// `advance` and runs what is ready with `drain`.
//
// The platform's own defaults (a desktop or view made without a scheduler,
// the audio engine's pacing, request time-outs) still read the process's
// scheduler, so for its life the world installs its scheduler there too:
// nothing in a test runs on a second time. Worlds nest; the one made before
// is put back at the end. Process-wide services (the logging facade, the
// recording log...) stay on the time the test program gave them; a test that
// wants them on the world's time adds `HandedVirtualTime` over the world
// (support/handed_time.h).
//
// Threads: make, use and destroy on the test's main thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/sanitizer_room.h"

namespace rz::test {

class TestWorld {
 public:
  // `desktopOptions`: how the desktop is made (its journal, process-wide...);
  // its scheduler and runner are always the world's.
  explicit TestWorld(platform::SimulatedDesktop::Options desktopOptions = {})
      : scheduler_(std::make_shared<platform::VirtualScheduler>()),
        previous_(platform::Runtime::setScheduler(scheduler_)),
        desktopOptions_(desktopOptions) {}
  ~TestWorld() {
    // The desktop's delayed behaviour is scheduled on this world's time: it
    // goes before the time does.
    desktop_.reset();
    platform::Runtime::setScheduler(std::move(previous_));
  }
  TestWorld(const TestWorld&) = delete;
  TestWorld& operator=(const TestWorld&) = delete;

  platform::VirtualScheduler& scheduler() { return *scheduler_; }
  const std::shared_ptr<platform::VirtualScheduler>& sharedScheduler() const { return scheduler_; }
  const platform::Clock& clock() const { return scheduler_->clock(); }
  platform::MainLoop& mainThread() { return platform::MainLoop::shared(); }

  platform::SimulatedDesktop& desktop() {
    if (!desktop_) {
      auto options = desktopOptions_;
      options.scheduler = scheduler_.get();
      options.runner = &mainThread();
      desktop_.emplace(options);
    }
    return *desktop_;
  }

  // Runs every main-thread task that is ready, and those they post, until
  // none is; timers not yet due stay.
  void drain() { mainThread().runUntilIdle(); }
  // Moves time by `by`, draining at every timer that falls due, so a chain of
  // sleeps inside the window completes in one call.
  void advance(platform::Duration by) {
    drain();
    scheduler_->advance(by, [this] { drain(); });
  }
  // Real time, for work on a background thread or a loopback peer: runs the
  // main loop until `done` holds or `timeout` (stretched under sanitizers)
  // passes.
  bool eventually(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return mainThread().runUntil(done, timeout * kSanitizerSlowdown);
  }

 private:
  std::shared_ptr<platform::VirtualScheduler> scheduler_;
  std::shared_ptr<platform::Scheduler> previous_;
  platform::SimulatedDesktop::Options desktopOptions_;
  std::optional<platform::SimulatedDesktop> desktop_;
};

}  // namespace rz::test
