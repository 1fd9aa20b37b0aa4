#include "foundation/DiagnosticRateGate.h"

#include <mutex>
#include <optional>
#include <utility>

namespace rz {

struct DiagnosticRateGate::State : std::enable_shared_from_this<State> {
  State(int64_t limit, platform::Duration interval, std::shared_ptr<platform::Scheduler> scheduler, platform::TaskRunner& runner,
        Report report)
      : limit(limit), interval(interval), scheduler(std::move(scheduler)), runner(runner), report(std::move(report)) {}

  const int64_t limit;
  const platform::Duration interval;
  const std::shared_ptr<platform::Scheduler> scheduler;
  platform::TaskRunner& runner;
  const Report report;

  std::mutex lock;  // guards everything below
  std::optional<platform::Duration> windowStart;
  int64_t admitted = 0;
  int64_t held = 0;        // held back in the current interval
  int64_t unreported = 0;  // held back in intervals already over
  std::optional<platform::TimerHandle> timer;

  platform::Duration now() const { return scheduler->clock().uptime(); }

  // Caller holds `lock`. Closes the current interval once it is over.
  void roll(platform::Duration at) {
    if (windowStart && at - *windowStart < interval) return;
    unreported += std::exchange(held, 0);
    admitted = 0;
    windowStart = at;
  }

  // Caller holds `lock`. The count of the current interval is reported when
  // it ends, and no sooner.
  void reportAtIntervalEnd(platform::Duration at) {
    if (timer) return;
    std::weak_ptr<State> weak = weak_from_this();
    timer = scheduler->schedule(*windowStart + interval - at, runner, [weak] {
      if (auto self = weak.lock()) self->flush();
    });
  }

  void flush() {
    int64_t count;
    {
      std::lock_guard<std::mutex> guard(lock);
      timer.reset();
      const auto at = now();
      if (windowStart && at - *windowStart >= interval) {
        unreported += std::exchange(held, 0);
        windowStart.reset();
        admitted = 0;
      }
      count = std::exchange(unreported, 0);
      // Records held back in an interval that began after this timer was
      // set are reported at that interval's end.
      if (held > 0) reportAtIntervalEnd(at);
    }
    if (count > 0) report(count);
  }
};

DiagnosticRateGate::DiagnosticRateGate(int64_t limit, platform::Duration interval, std::shared_ptr<platform::Scheduler> scheduler,
                                       platform::TaskRunner& runner, Report report)
    : state_(std::make_shared<State>(limit, interval, std::move(scheduler), runner, std::move(report))) {}

DiagnosticRateGate::~DiagnosticRateGate() {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (state_->timer) state_->timer->cancel();
}

bool DiagnosticRateGate::admit() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  const auto at = s.now();
  s.roll(at);
  if (s.admitted < s.limit) {
    ++s.admitted;
    return true;
  }
  ++s.held;
  s.reportAtIntervalEnd(at);
  return false;
}

void DiagnosticRateGate::reportNow() {
  State& s = *state_;
  int64_t count;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    count = std::exchange(s.unreported, 0) + std::exchange(s.held, 0);
  }
  if (count > 0) s.report(count);
}

}  // namespace rz
