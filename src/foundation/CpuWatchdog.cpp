/*
 * Measures the process's CPU time at intervals and reports when usage has stayed high for a whole
 * window. Starting creates one shared run, whose first sample only gives the policy a baseline;
 * each later sample either arms the timer again or goes to the warning handler, whose completion
 * callback resumes the cycle. The policy's state is touched only on the queue, while cancelling
 * and arming the timer share a mutex.
 */
#include "foundation/CpuWatchdog.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "foundation/Diagnostics.h"
#include "platform/cancellation.h"
#include "platform/main_loop.h"

namespace rz {


namespace {

// Also applied to the difference of two readings, so a CPU total that went backwards counts as
// unusable.
bool isUsableReading(double value) { return std::isfinite(value) && value >= 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Samples, warnings and the policy

std::optional<ProcessCPUSample> ProcessCPUSample::current(const platform::Clock& clock) {
  // getrusage directly rather than the platform's cpuTime(): a failed query
  // must read as no sample, which breaks the run.
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  ProcessCPUSample sample;
  // User and system time of all threads together, so percentages may pass 100: two threads busy
  // for 10 s add 20 CPU seconds, which is 200 percent.
  sample.cpuSeconds =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1'000'000.0;
  sample.uptime = clock.systemUptimeSeconds();
  return sample;
}

// The first band has no lower check: 35 would also come out as "80_to_99_percent", so callers pass
// only figures that already met the threshold.
std::string cpuPercentBand(double percent) {
  if (percent < 100) return "80_to_99_percent";
  if (percent < 200) return "100_to_199_percent";
  return "200_percent_or_more";
}

DiagnosticMetadata SustainedCPUWarning::metadata() const {
  return {
      {"stage", "sustained_high_cpu"},
      {"cpuComponent", "native_helper"},
      {"cpuUsageBand", cpuPercentBand(averagePercent)},
      {"cpuPeakBand", cpuPercentBand(peakPercent)},
      {"cpuThresholdBand", "80_percent_one_core"},
      {"cpuWindowBand", "at_least_30s"},
  };
}

void SustainedCPUPolicy::resetWindow() {
  windowDuration = 0;
  windowCPUSeconds = 0;
  windowPeakPercent = 0;
}

std::optional<SustainedCPUWarning> SustainedCPUPolicy::observe(
    const std::optional<ProcessCPUSample>& sample) {
  // Dropping the previous sample too means the next good one has nothing to be compared with and
  // only becomes the new baseline.
  if (!sample || !isUsableReading(sample->uptime) || !isUsableReading(sample->cpuSeconds)) {
    previousSample.reset();
    resetWindow();
    return std::nullopt;
  }

  bool usable = false;
  double dt = 0;
  double dcpu = 0;
  double percent = 0;
  if (previousSample) {
    dt = sample->uptime - previousSample->uptime;
    dcpu = sample->cpuSeconds - previousSample->cpuSeconds;
    // A zero or negative step cannot be divided by, and an overlong one would average over time
    // nobody watched. With 9 CPU seconds in a 10 s step, the result is 90 percent.
    if (dt > 0 && dt <= kLongestGapSeconds && isUsableReading(dcpu)) {
      percent = dcpu / dt * 100;
      usable = percent >= kHighUsagePercent;
    }
  }

  // One step below the threshold discards everything gathered, so only an unbroken run can fill
  // the window.
  if (!usable) {
    resetWindow();
  } else {
    windowDuration += dt;
    windowCPUSeconds += dcpu;
    windowPeakPercent = std::max(windowPeakPercent, percent);
    // The window keeps growing during the quiet time, so a run that outlasts it warns at the first
    // sample afterwards, averaged over its full length.
    const bool quiet = lastWarningUptime && sample->uptime - *lastWarningUptime < kQuietSeconds;
    if (windowDuration >= kWarningWindowSeconds && !quiet) {
      // Weighted by time: 10 s at 90 percent and 20 s at 120 make 9 + 24 = 33 CPU seconds in 30 s,
      // an average of 110 with a peak of 120.
      SustainedCPUWarning warning{windowCPUSeconds / windowDuration * 100, windowPeakPercent,
                                  windowDuration};
      lastWarningUptime = sample->uptime;
      resetWindow();
      previousSample = sample;
      return warning;
    }
  }
  previousSample = sample;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// CPUWatchdog

// One run of the sampling task: its pending timer and the warning in the
// handler's hands own it; the watchdog keeps a reference to cancel it.
struct CPUWatchdog::Sampling {
  Sampling(WarningHandler onWarning, SampleSource source, platform::Scheduler& scheduler,
           std::shared_ptr<platform::TaskRunner> queue)
      : onWarning(std::move(onWarning)), source(std::move(source)), scheduler(scheduler), queue(std::move(queue)) {}

  const WarningHandler onWarning;
  const SampleSource source;
  // Held by reference, and a queued task can keep the run alive after the watchdog is gone, so the
  // scheduler must outlive both.
  platform::Scheduler& scheduler;
  const std::shared_ptr<platform::TaskRunner> queue;
  platform::CancellationSource cancellation;
  SustainedCPUPolicy policy;  // on the queue only
  std::mutex timerMutex;
  platform::TimerHandle timer;  // the sleep before the next sample
};

namespace {

void takeSample(const std::shared_ptr<CPUWatchdog::Sampling>& task);

void sleepThenSample(const std::shared_ptr<CPUWatchdog::Sampling>& task) {
  static const auto period = std::chrono::duration_cast<platform::Duration>(
      std::chrono::duration<double>(CPUWatchdog::kSamplingPeriodSeconds));
  // The check and the store share one lock with `stop`; otherwise a stop between them would cancel
  // the old handle and leave the new timer running.
  std::lock_guard lock(task->timerMutex);
  if (task->cancellation.isCancelled()) return;
  task->timer = task->scheduler.schedule(
      period, *task->queue, [task] { takeSample(task); }, platform::TimerClock::continuous);
}

// On the queue.
void takeSample(const std::shared_ptr<CPUWatchdog::Sampling>& task) {
  if (task->cancellation.isCancelled()) return;
  const std::optional<SustainedCPUWarning> warning = task->policy.observe(task->source());
  if (!warning) {
    sleepThenSample(task);
    return;
  }
  // No sleep runs while the handler holds the warning: the next one starts
  // back on the queue once it is done.
  task->onWarning(*warning, [task] { task->queue->post([task] { sleepThenSample(task); }); });
}

}  // namespace

CPUWatchdog::CPUWatchdog(WarningHandler onWarning, platform::Scheduler& scheduler,
                         std::shared_ptr<platform::TaskRunner> queue, SampleSource source)
    : onWarning_(std::move(onWarning)),
      scheduler_(scheduler),
      queue_(std::move(queue)),
      source_(source ? std::move(source)
                     : SampleSource([&clock = scheduler.clock()] { return ProcessCPUSample::current(clock); })) {}

CPUWatchdog::~CPUWatchdog() { stop(); }

// A second call while running does nothing. A start after `stop` gets a new policy, so no window
// or quiet time carries over.
void CPUWatchdog::start() {
  if (task_) return;
  task_ = std::make_shared<Sampling>(onWarning_, source_, scheduler_, queue_);
  queue_->post([task = task_] {
    if (task->cancellation.isCancelled()) return;
    (void)task->policy.observe(task->source());  // primes the comparison only
    sleepThenSample(task);
  });
}

// Does not wait for a sample under way, which may still reach the handler; the cancelled flag then
// keeps it from arming another timer.
void CPUWatchdog::stop() {
  if (!task_) return;
  {
    std::lock_guard lock(task_->timerMutex);
    task_->cancellation.cancel();
    task_->timer.cancel();
  }
  task_.reset();
}

CPUWatchdog::WarningHandler CPUWatchdog::loggingHandler(platform::TaskRunner& mainThread) {
  return [&mainThread](const SustainedCPUWarning& warning, std::function<void()> done) {
    mainThread.post([metadata = warning.metadata(), done = std::move(done)] {
      // Calls `done` on leaving the scope, even if recording throws; without that call sampling
      // would never resume.
      struct Done {
        const std::function<void()>& done;
        ~Done() { done(); }
      } finished{done};
      Diagnostics::shared().record("[CPUHigh] stage=sustained_high_cpu", DiagnosticLevel::warning,
                                   metadata, /*inheritActiveWorkflow=*/true, std::nullopt);
    });
  };
}

}  // namespace rz
