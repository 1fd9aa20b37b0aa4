#pragma once
// The simulated desktop's timeline: scripted changes of the world at set
// times after it starts (a scenario's "timeline", a test's late copy or
// window closing), each step able to wait for what the process shows, as a
// user waits to see it.
//
// Thread safety: `add` and `start` are called on one thread, before and at
// the start (the process's main thread or the test's); the steps run on the
// desktop's runner, where `delay` is read too. A step due at `start` runs
// inside it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace rz::platform {

class SimulatedDesktop;
struct DesktopState;

class DesktopTimeline {
 public:
  struct Step {
    Duration at{0};
    std::function<void(SimulatedDesktop&)> action;
    // A step that depends on what the process shows waits at its time until
    // `ready` says so (asked on the desktop's runner every 100 ms), as a user
    // waits to see it; every later step is put off by as long. After
    // `waitLimit` the step and the rest of the timeline are dropped, and the
    // journal ("timelineWaitExpired") and standard error name `waitingFor`.
    std::function<bool()> ready;
    Duration waitLimit{0};
    std::string waitingFor;
  };

  // The steps act on `desktop`, on the scheduler and runner of `state`.
  DesktopTimeline(SimulatedDesktop& desktop, DesktopState& state);
  ~DesktopTimeline();
  DesktopTimeline(const DesktopTimeline&) = delete;
  DesktopTimeline& operator=(const DesktopTimeline&) = delete;

  void add(Step step);
  // Runs the steps in time order on the desktop's scheduler; a second call
  // does nothing.
  void start();
  // How much later than written the timeline runs, after its steps' waits
  // (zero before it starts).
  Duration delay() const;

 private:
  struct Run;
  void runDue();

  SimulatedDesktop& desktop_;
  DesktopState& state_;
  std::vector<Step> steps_;
  std::shared_ptr<Run> run_;
  // Scheduled continuations check it: the timeline may go before they run.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz::platform
