#include "platform/desktop_timeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/desktop_state.h"

namespace rz::platform {

// The steps in time order and how far the run has come; only the desktop's
// runner touches it once started.
struct DesktopTimeline::Run {
  std::vector<Step> steps;
  std::size_t next = 0;
  Duration started{0};
  Duration delay{0};
};

namespace {

constexpr auto kWaitPoll = std::chrono::milliseconds(100);

}  // namespace

DesktopTimeline::DesktopTimeline(SimulatedDesktop& desktop, DesktopState& state) : desktop_(desktop), state_(state) {}

DesktopTimeline::~DesktopTimeline() { *alive_ = false; }

void DesktopTimeline::add(Step step) { steps_.push_back(std::move(step)); }

void DesktopTimeline::start() {
  if (run_) return;
  run_ = std::make_shared<Run>();
  // The run owns the steps from here on, and each step is let go once it
  // has run: a step that waited holds the file it watched open, and a long
  // run (fifty dictations) would otherwise keep every one of them.
  run_->steps = std::move(steps_);
  steps_.clear();
  std::stable_sort(run_->steps.begin(), run_->steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
  run_->started = state_.scheduler().clock().uptime();
  runDue();
}

Duration DesktopTimeline::delay() const { return run_ ? run_->delay : Duration::zero(); }

void DesktopTimeline::runDue() {
  auto& run = *run_;
  auto& scheduler = state_.scheduler();
  auto again = [&](Duration after) {
    scheduler.schedule(after, state_.runner(), [this, alive = alive_] {
      if (*alive) runDue();
    });
  };
  while (run.next < run.steps.size()) {
    const auto& step = run.steps[run.next];
    const Duration due = run.started + step.at + run.delay;
    const Duration now = scheduler.clock().uptime();
    if (now < due) return again(due - now);
    if (step.ready) {
      if (!step.ready()) {
        if (now - due < step.waitLimit) return again(kWaitPoll);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - due).count();
        state_.journal.record("timelineWaitExpired",
                              {{"waitedFor", step.waitingFor}, {"waitedMs", std::to_string(waited)}});
        std::fprintf(stderr, "[SimulatedDesktop] timeline stopped: waited %lld ms for %s\n",
                     static_cast<long long>(waited), step.waitingFor.c_str());
        run.steps.clear();
        run.next = 0;
        return;
      }
      run.delay += now - due;
    }
    const Step done = std::move(run.steps[run.next++]);
    done.action(desktop_);
  }
}

}  // namespace rz::platform
