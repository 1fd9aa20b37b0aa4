#pragma once
// Watching the helper's own processor use: a background task samples the
// process's processor time every 5 s and warns once the helper has used at
// least 80 % of one core for 30 s without a break, then stays quiet for
// 900 s. Only coarse bands are ever logged, never the measured numbers.
//
// Threads: ProcessCPUSample, SustainedCPUWarning and SustainedCPUPolicy are
// plain values (the sampling task owns its policy alone). CPUWatchdog is
// started, stopped and destroyed on one thread (the coordinator's); its
// sampling task runs on the queue it is given (a serial queue of its own in
// the helper) and waits for the warning handler before it samples again, so
// at most one warning is handled at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/DiagnosticEvent.h"
#include "platform/clock.h"

namespace rz {

struct ProcessCPUSample {
  double uptime = 0;      // system uptime when taken, seconds
  double cpuSeconds = 0;  // user plus system processor time so far, seconds

  // This process now, its uptime read on `clock`; nothing when the
  // resource-usage query fails.
  static std::optional<ProcessCPUSample> current(const platform::Clock& clock);
};

struct SustainedCPUWarning {
  double averagePercent = 0;  // of one core, over the whole run
  double peakPercent = 0;     // highest single interval of the run
  double duration = 0;        // seconds covered by the run

  // The six coarse entries of the "[CPUHigh]" record.
  DiagnosticMetadata metadata() const;
};

// "80_to_99_percent", "100_to_199_percent" or "200_percent_or_more".
std::string cpuPercentBand(double percent);

// Turns a series of samples into warnings. A failed sample, a gap longer than
// 10 s or a step backwards breaks the current run rather than being counted.
struct SustainedCPUPolicy {
  static constexpr double kLongestGapSeconds = 10;
  static constexpr double kHighUsagePercent = 80;
  static constexpr double kWarningWindowSeconds = 30;
  static constexpr double kQuietSeconds = 900;

  std::optional<ProcessCPUSample> previousSample;
  double windowDuration = 0;
  double windowCPUSeconds = 0;
  double windowPeakPercent = 0;
  std::optional<double> lastWarningUptime;

  std::optional<SustainedCPUWarning> observe(const std::optional<ProcessCPUSample>& sample);

 private:
  void resetWindow();
};

class CPUWatchdog {
 public:
  // Handles one warning and calls `done` (from any thread) when finished; the
  // sampling task waits for it.
  using WarningHandler =
      std::function<void(const SustainedCPUWarning& warning, std::function<void()> done)>;
  // Where samples come from; tests feed scripted ones.
  using SampleSource = std::function<std::optional<ProcessCPUSample>()>;

  static constexpr double kSamplingPeriodSeconds = 5;

  // Samples on `queue`, which runs one task at a time, sleeping on
  // `scheduler` (which outlives the watchdog) between samples. Without a
  // source it samples this process on the scheduler's clock.
  CPUWatchdog(WarningHandler onWarning, platform::Scheduler& scheduler, std::shared_ptr<platform::TaskRunner> queue,
              SampleSource source = {});
  // Releasing the watchdog cancels its task.
  ~CPUWatchdog();
  CPUWatchdog(const CPUWatchdog&) = delete;
  CPUWatchdog& operator=(const CPUWatchdog&) = delete;

  // Starts sampling (the first sample is taken at once and only primes the
  // comparison); does nothing while a task is running.
  void start();
  // Cancels and forgets the sampling task. A warning already being handled
  // finishes; no further sample is taken.
  void stop();
  bool isRunning() const { return task_ != nullptr; }

  // The coordinator's handler: logs "[CPUHigh] stage=sustained_high_cpu" at
  // warning level with the warning's metadata from `mainThread` (which
  // outlives the handler), then reports done.
  static WarningHandler loggingHandler(platform::TaskRunner& mainThread);

  struct Sampling;

 private:
  WarningHandler onWarning_;
  platform::Scheduler& scheduler_;
  std::shared_ptr<platform::TaskRunner> queue_;
  SampleSource source_;
  std::shared_ptr<Sampling> task_;
};

}  // namespace rz
