#include "foundation/CpuWatchdog.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "foundation/Diagnostics.h"
#include "platform/cancellation.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace rz {


namespace {

bool isUsableReading(double value) { return std::isfinite(value) && value >= 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Samples, warnings and the policy

std::optional<ProcessCPUSample> ProcessCPUSample::current() {
  // getrusage directly rather than the platform's cpuTime(): a failed query
  // must read as no sample, which breaks the run.
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  ProcessCPUSample sample;
  sample.cpuSeconds =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1'000'000.0;
  sample.uptime = platform::Runtime::clock().systemUptimeSeconds();
  return sample;
}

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
    if (dt > 0 && dt <= kLongestGapSeconds && isUsableReading(dcpu)) {
      percent = dcpu / dt * 100;
      usable = percent >= kHighUsagePercent;
    }
  }

  if (!usable) {
    resetWindow();
  } else {
    windowDuration += dt;
    windowCPUSeconds += dcpu;
    windowPeakPercent = std::max(windowPeakPercent, percent);
    const bool quiet = lastWarningUptime && sample->uptime - *lastWarningUptime < kQuietSeconds;
    if (windowDuration >= kWarningWindowSeconds && !quiet) {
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

// One run of the sampling task. The coroutine owns it; the watchdog keeps a
// reference to cancel it.
struct CPUWatchdog::Sampling {
  Sampling(WarningHandler onWarning, SampleSource source)
      : onWarning(std::move(onWarning)), source(std::move(source)) {}

  const WarningHandler onWarning;
  const SampleSource source;
  platform::CancellationSource cancellation;
  platform::SerialQueue queue{"CPUWatchdog", platform::QualityOfService::utility};
};

namespace {

platform::Task<void> samplingLoop(std::shared_ptr<CPUWatchdog::Sampling> task) {
  const platform::CancellationToken token = task->cancellation.token();
  SustainedCPUPolicy policy;
  (void)policy.observe(task->source());  // primes the comparison only
  const auto period = std::chrono::duration_cast<platform::Duration>(
      std::chrono::duration<double>(CPUWatchdog::kSamplingPeriodSeconds));
  for (;;) {
    if (token.isCancelled()) co_return;
    if (co_await platform::sleepFor(period, token, platform::TimerClock::continuous) !=
        platform::SleepResult::elapsed) {
      co_return;
    }
    if (token.isCancelled()) co_return;
    const std::optional<SustainedCPUWarning> warning = policy.observe(task->source());
    if (!warning) continue;
    // Named, not a temporary inside the co_await: GCC 12 destroys such
    // temporaries twice.
    std::function<void(std::function<void()>)> handOver =
        [task, warning = *warning](std::function<void()> done) {
          task->onWarning(warning, std::move(done));
        };
    co_await platform::awaitCallback(std::move(handOver));
    if (token.isCancelled()) co_return;
  }
}

}  // namespace

CPUWatchdog::CPUWatchdog(WarningHandler onWarning, SampleSource source)
    : onWarning_(std::move(onWarning)), source_(std::move(source)) {}

CPUWatchdog::~CPUWatchdog() { stop(); }

void CPUWatchdog::start() {
  if (task_) return;
  task_ = std::make_shared<Sampling>(onWarning_, source_);
  platform::spawnOn(platform::executorOf(task_->queue), samplingLoop(task_));
}

void CPUWatchdog::stop() {
  if (!task_) return;
  task_->cancellation.cancel();
  task_.reset();
}

CPUWatchdog::WarningHandler CPUWatchdog::loggingHandler() {
  return [](const SustainedCPUWarning& warning, std::function<void()> done) {
    platform::MainLoop::shared().post([metadata = warning.metadata(), done = std::move(done)] {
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
