/*
 * Checks when sustained processor load becomes a warning, and how the sampling task sleeps, waits
 * and stops. The policy cases compute scripted readings of uptime and processor time, and most of
 * them pass through a real watchdog on virtual time, with a queue that runs when the test says so.
 * The task cases count samples and pending timers around a slow handler, stop and destruction. Two
 * last cases cover the hand-over of a warning to the main thread's log and the reading of this
 * process's own processor time.
 */
#include "foundation/CpuWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/held_runner.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// A scripted series of samples: the first primes, each step after it covers
// `dt` seconds at `percent` of one core, or fails, or carries a given reading.
class Script {
 public:
  // With run(6, 90) each step adds 4.5 processor seconds, so uptime goes from 1000 to 1030 and
  // processor time from 20 to 47.
  Script& run(int intervals, double percent, double dt = 5) {
    for (int i = 0; i < intervals; ++i) step(dt, percent);
    return *this;
  }
  Script& step(double dt, double percent) {
    uptime_ += dt;
    cpu_ += percent / 100 * dt;
    samples_.push_back(ProcessCPUSample{uptime_, cpu_});
    return *this;
  }
  // Uptime moves on but processor time does not; the next good sample only primes, so this gap
  // enters no window.
  Script& fail(double dt = 5) {
    uptime_ += dt;
    samples_.push_back(std::nullopt);
    return *this;
  }
  // A valid reading from which the following steps continue.
  Script& reading(double uptime, double cpuSeconds) {
    // Later steps build on these totals, so reading(1010, 100) followed by run(6, 90) covers 30 s
    // from 1010 to 1040.
    uptime_ = uptime;
    cpu_ = cpuSeconds;
    samples_.push_back(ProcessCPUSample{uptime, cpuSeconds});
    return *this;
  }
  // An invalid reading 5 s on; the following steps continue from before it.
  Script& bad(double uptime, double cpuSeconds) {
    // The given values go into this one sample; a NaN stored in cpu_ would spoil the sums of the
    // steps after it.
    uptime_ += 5;
    samples_.push_back(ProcessCPUSample{uptime, cpuSeconds});
    return *this;
  }
  std::vector<std::optional<ProcessCPUSample>> samples() const { return samples_; }

 private:
  double uptime_ = 1000;
  double cpu_ = 20;
  std::vector<std::optional<ProcessCPUSample>> samples_{ProcessCPUSample{1000, 20}};
};

// A warning the script must produce. Sample 0 primes, so sample n closes interval n, and with 5 s
// steps sample 6 is the first that can reach 30 s.
struct Expected {
  size_t sample;  // index in the script of the sample that warns
  const char* usageBand;
  const char* peakBand;
  double duration;
};

struct Seen {
  size_t sample;
  SustainedCPUWarning warning;
};

// Runs a script through a watchdog on virtual time, one 5-second sleep per
// sample, and returns the warnings with the index of the sample behind each.
std::vector<Seen> runThroughWatchdog(test::TestWorld& world,
                                     const std::vector<std::optional<ProcessCPUSample>>& script) {
  auto queue = std::make_shared<test::HeldRunner>();
  size_t served = 0;
  std::vector<Seen> seen;
  CPUWatchdog watchdog(
      [&](const SustainedCPUWarning& warning, std::function<void()> done) {
        // The source has already moved served past the current sample, hence served - 1. Calling
        // done at once lets the next sleep begin, which the loop below waits for.
        seen.push_back({served - 1, warning});
        done();
      },
      world.scheduler(), queue,
      [&]() -> std::optional<ProcessCPUSample> {
        const size_t index = served++;
        return index < script.size() ? script[index] : std::nullopt;
      });
  watchdog.start();
  queue->runAll();
  EXPECT_EQ(served, 1u);
  for (size_t index = 1; index < script.size(); ++index) {
    // Asleep again after taking the previous sample.
    if (world.scheduler().pendingTimers() != 1) {
      // ASSERT macros need a function that returns void, so a lost sleep is recorded here and the
      // loop is left by hand.
      ADD_FAILURE() << "no sleep before sample " << index;
      break;
    }
    // Virtual time moves 5 s whatever dt the script used: a 20 s gap exists in the readings alone,
    // and those are what the policy measures by.
    world.scheduler().advance(5s);
    queue->runAll();
    EXPECT_EQ(served, index + 1);
  }
  watchdog.stop();
  return seen;
}

// A warning needs an unbroken run of intervals at 80 percent or more that adds up to 30 s. A
// usable sample that breaks the run becomes the base of the next one: with 79 percent at sample 4,
// samples 5 to 10 bring the 30 s. A failed or invalid reading cannot be a base, so one more sample
// goes into priming; those rows run seven intervals afterwards and warn one sample later.
TEST(CPUWatchdogPolicy, SustainedUsageCases) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    Script script;
    std::vector<Expected> warnings;
  };
  // The average picks the usage band and the busiest interval the peak band: five intervals at 130
  // percent and one at 250 make 45 processor seconds in 30 s, or 150 percent, with a peak of 250.
  // In the last row the second warning waits until 1030 + 900 = 1930, sample 186, and covers all
  // 900 s because the window keeps growing through the quiet time.
  const std::vector<Row> rows = {
      {"90 percent warns when the run reaches 30 s", Script().run(6, 90),
       {{6, "80_to_99_percent", "80_to_99_percent", 30}}},
      {"25 s of high usage is not enough", Script().run(5, 90), {}},
      {"exactly 80 percent is high", Script().run(6, 80),
       {{6, "80_to_99_percent", "80_to_99_percent", 30}}},
      {"79 percent is not", Script().run(6, 79), {}},
      {"150 percent average with one interval at 250",
       Script().run(5, 130).run(1, 250),
       {{6, "100_to_199_percent", "200_percent_or_more", 30}}},
      {"200 percent and more", Script().run(6, 200),
       {{6, "200_percent_or_more", "200_percent_or_more", 30}}},
      {"one interval at 79 in the middle starts the run over",
       Script().run(3, 90).run(1, 79).run(6, 90),
       {{10, "80_to_99_percent", "80_to_99_percent", 30}}},
      {"a 20 s gap breaks the run even when busy",
       Script().run(3, 90).step(20, 90).run(6, 90),
       {{10, "80_to_99_percent", "80_to_99_percent", 30}}},
      {"a 10 s gap still counts", Script().run(3, 90, 10),
       {{3, "80_to_99_percent", "80_to_99_percent", 30}}},
      {"a failed sample breaks the run and the next one only primes",
       Script().run(3, 90).fail().run(7, 90),
       {{11, "80_to_99_percent", "80_to_99_percent", 30}}},
      {"a step backwards in uptime breaks the run",
       Script().run(4, 90).reading(1010, 100).run(6, 90),
       {{11, "80_to_99_percent", "80_to_99_percent", 30}}},
      {"processor time going backwards breaks the run",
       Script().run(4, 90).reading(1025, 0).run(6, 90),
       {{11, "80_to_99_percent", "80_to_99_percent", 30}}},
      {"a reading that is not finite breaks the run",
       Script().run(4, 90).bad(1025, nan).run(7, 90),
       {{12, "80_to_99_percent", "80_to_99_percent", 30}}},
      {"a negative reading breaks the run",
       Script().run(4, 90).bad(-1, 10).run(7, 90),
       {{12, "80_to_99_percent", "80_to_99_percent", 30}}},
      // Warning at 1030; the second run starts at 1630 and reaches 30 s at
      // 1660, inside the quiet time; it warns at 1930 covering all 300 s.
      {"a second run waits out the 900 s quiet time",
       Script().run(6, 90).run(120, 0).run(61, 95),
       {{6, "80_to_99_percent", "80_to_99_percent", 30},
        {186, "80_to_99_percent", "80_to_99_percent", 300}}},
      {"an unbroken run warns again once the quiet time is over",
       Script().run(6 + 180, 90),
       {{6, "80_to_99_percent", "80_to_99_percent", 30},
        {186, "80_to_99_percent", "80_to_99_percent", 900}}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestWorld world;
    const auto seen = runThroughWatchdog(world, row.script.samples());
    ASSERT_EQ(seen.size(), row.warnings.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      const Expected& expected = row.warnings[i];
      const SustainedCPUWarning& warning = seen[i].warning;
      EXPECT_EQ(seen[i].sample, expected.sample);
      EXPECT_NEAR(warning.duration, expected.duration, 1e-9);
      const DiagnosticMetadata metadata = warning.metadata();
      EXPECT_EQ(metadata.at("cpuUsageBand"), expected.usageBand);
      EXPECT_EQ(metadata.at("cpuPeakBand"), expected.peakBand);
    }
  }
}

TEST(CPUWatchdogPolicy, WarningCarriesTheRunsAverageAndPeak) {
  SustainedCPUPolicy policy;
  const auto samples = Script().run(5, 130).run(1, 250).samples();
  std::optional<SustainedCPUWarning> warning;
  // The result is overwritten on each pass, so the ASSERT below holds only if the very last sample
  // is the one that warns.
  for (const auto& sample : samples) warning = policy.observe(sample);
  ASSERT_TRUE(warning);
  EXPECT_NEAR(warning->averagePercent, 150, 1e-9);
  EXPECT_NEAR(warning->peakPercent, 250, 1e-9);
  EXPECT_NEAR(warning->duration, 30, 1e-9);
  // The window starts over; the warning's sample is the next base.
  EXPECT_EQ(policy.windowDuration, 0);
  EXPECT_EQ(policy.windowCPUSeconds, 0);
  EXPECT_EQ(policy.windowPeakPercent, 0);
  // Both times are 1030: the quiet time counts from the sample that warned, and the next interval
  // starts there without a gap.
  EXPECT_EQ(policy.lastWarningUptime, samples.back()->uptime);
  EXPECT_EQ(policy.previousSample->uptime, samples.back()->uptime);

  // A failed sample keeps the time of the last warning.
  EXPECT_FALSE(policy.observe(std::nullopt));
  // The base is dropped so that no interval spans the failure. Were the warning time dropped too,
  // one failed reading would end the quiet time early.
  EXPECT_FALSE(policy.previousSample);
  EXPECT_EQ(policy.lastWarningUptime, samples.back()->uptime);
}

// The lower edge belongs to its band and nothing is rounded up: 99.999 stays below the band that
// starts at 100.
TEST(CPUWatchdogPolicy, BandsAndMetadataHoldNoMeasuredNumbers) {
  EXPECT_EQ(cpuPercentBand(80), "80_to_99_percent");
  EXPECT_EQ(cpuPercentBand(99.999), "80_to_99_percent");
  EXPECT_EQ(cpuPercentBand(100), "100_to_199_percent");
  EXPECT_EQ(cpuPercentBand(199.999), "100_to_199_percent");
  EXPECT_EQ(cpuPercentBand(200), "200_percent_or_more");

  // The values are average, peak and duration: 123.456 and 287.5 fall into different bands, and
  // 47.25 s shows up merely as at least 30 s.
  const SustainedCPUWarning warning{123.456, 287.5, 47.25};
  EXPECT_EQ(warning.metadata(), (DiagnosticMetadata{
                                    {"stage", "sustained_high_cpu"},
                                    {"cpuComponent", "native_helper"},
                                    {"cpuUsageBand", "100_to_199_percent"},
                                    {"cpuPeakBand", "200_percent_or_more"},
                                    {"cpuThresholdBand", "80_percent_one_core"},
                                    {"cpuWindowBand", "at_least_30s"},
                                }));
}

// ---------------------------------------------------------------------------
// The sampling task

TEST(CPUWatchdog, WaitsForTheHandlerAndStopsOnRequest) {
  test::TestWorld world;
  auto queue = std::make_shared<test::HeldRunner>();
  int samples = 0;
  std::function<void()> pendingDone;
  CPUWatchdog watchdog(
      [&](const SustainedCPUWarning&, std::function<void()> done) { pendingDone = std::move(done); },
      world.scheduler(), queue,
      [&]() -> std::optional<ProcessCPUSample> {
        // Always fully busy, so the sixth interval warns.
        const int n = samples++;
        // Five processor seconds per 5 s of uptime is 100 percent. Sample 1 primes, and samples 2
        // to 7 close the six intervals that make 30 s.
        return ProcessCPUSample{1000.0 + 5 * n, 5.0 * n};
      });
  watchdog.start();
  watchdog.start();  // a second start runs no second task
  EXPECT_EQ(samples, 0);  // the first sample is taken on the queue
  queue->runAll();
  EXPECT_EQ(samples, 1);
  EXPECT_EQ(world.scheduler().pendingTimers(), 1u);

  for (int n = 2; n <= 7; ++n) {
    ASSERT_EQ(world.scheduler().pendingTimers(), 1u);
    world.scheduler().advance(4999ms);
    queue->runAll();
    EXPECT_EQ(samples, n - 1);  // not before the whole period
    world.scheduler().advance(1ms);
    queue->runAll();
    ASSERT_EQ(samples, n);
  }
  // The seventh sample warned: no sleep while the handler is busy.
  ASSERT_TRUE(pendingDone);
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
  world.scheduler().advance(60s);
  queue->runAll();
  EXPECT_EQ(samples, 7);
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);

  // Done may come from any thread; the next sleep starts on the queue.
  std::thread([done = std::move(pendingDone)] { done(); }).join();
  // The join guarantees that done has run, yet no timer exists: the call left the next step to the
  // queue.
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
  queue->runAll();
  ASSERT_EQ(world.scheduler().pendingTimers(), 1u);
  world.scheduler().advance(5s);
  queue->runAll();
  // This sample closes the first interval of a new window, so the handler is not called and the
  // next sleep follows at once.
  EXPECT_EQ(samples, 8);
  EXPECT_EQ(world.scheduler().pendingTimers(), 1u);

  watchdog.stop();
  EXPECT_FALSE(watchdog.isRunning());
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
  world.scheduler().advance(60s);
  queue->runAll();
  EXPECT_EQ(samples, 8);
}

void ignoreWarnings(const SustainedCPUWarning&, std::function<void()> done) { done(); }

// Samples that all fail, counted.
CPUWatchdog::SampleSource countInto(int& samples) {
  // The counter is captured by reference and must outlive the watchdog, so the tests declare it
  // first.
  return [&samples]() -> std::optional<ProcessCPUSample> {
    ++samples;
    return std::nullopt;
  };
}

// Cancelling a timer is no help once the work sits on the queue. The first row stops before
// priming has run, the second after the sleep has ended but before its sample is taken.
TEST(CPUWatchdog, StopCallsOffWhatIsAlreadyOnTheQueue) {
  struct Row {
    const char* name;
    int samplesBeforeStop;  // 0: stopped before the priming sample ran
  };
  for (const Row row : {Row{"the priming sample", 0}, Row{"a due sample", 1}}) {
    SCOPED_TRACE(row.name);
    test::TestWorld world;
    auto queue = std::make_shared<test::HeldRunner>();
    int samples = 0;
    CPUWatchdog watchdog(ignoreWarnings, world.scheduler(), queue, countInto(samples));
    watchdog.start();
    if (row.samplesBeforeStop > 0) {
      queue->runAll();
      world.scheduler().advance(5s);  // the sample is due and waits on the queue
    }
    ASSERT_FALSE(queue->tasks.empty());
    watchdog.stop();
    queue->runAll();
    world.scheduler().advance(60s);
    queue->runAll();
    EXPECT_EQ(samples, row.samplesBeforeStop);
    EXPECT_EQ(world.scheduler().pendingTimers(), 0u);

    // A new start begins a new task.
    watchdog.start();
    queue->runAll();
    EXPECT_EQ(samples, row.samplesBeforeStop + 1);
    EXPECT_EQ(world.scheduler().pendingTimers(), 1u);
  }
}

// The inner scope destroys a sleeping watchdog without calling stop. World, queue and counter live
// outside it, so a timer or task left behind would still show in the counts.
TEST(CPUWatchdog, ReleasingCancelsTheTask) {
  test::TestWorld world;
  auto queue = std::make_shared<test::HeldRunner>();
  int samples = 0;
  {
    CPUWatchdog watchdog(ignoreWarnings, world.scheduler(), queue, countInto(samples));
    watchdog.start();
    queue->runAll();
    ASSERT_EQ(samples, 1);
    ASSERT_EQ(world.scheduler().pendingTimers(), 1u);
  }
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
  world.scheduler().advance(60s);
  queue->runAll();
  EXPECT_EQ(samples, 1);
}

// The handler is called on a sampler thread while the main loop belongs to the test thread.
// Nothing runs there until runUntil, so done must still be false after the sampler has ended.
TEST(CPUWatchdog, LoggingHandlerLogsBandsOnlyFromTheMainThread) {
  platform::MainLoop::shared().bindToCurrentThread();
  test::TempDir dir("rz-cpu-log");
  auto log = std::make_shared<PersistentDiagnosticLog>(dir.path());
  Diagnostics diagnostics(log);
  Diagnostics::setSharedForTesting(&diagnostics);

  std::atomic<bool> done{false};
  std::thread sampler([&] {
    CPUWatchdog::loggingHandler(platform::MainLoop::shared())(SustainedCPUWarning{91.37, 143.21, 35.5}, [&] { done = true; });
  });
  sampler.join();
  EXPECT_FALSE(done);  // the record is written on the main thread
  ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return done.load(); }));

  log->flush();
  std::vector<DiagnosticEvent> found;
  std::ifstream file(log->fileURL());
  // The log holds one record per line; lines that do not decode and records of other categories
  // are passed over.
  for (std::string line; std::getline(file, line);) {
    auto event = decodeDiagnosticEvent(line);
    if (event && event->category == "CPUHigh") found.push_back(*event);
  }
  Diagnostics::setSharedForTesting(nullptr);

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, DiagnosticLevel::warning);
  EXPECT_EQ(found[0].message, "[CPUHigh] stage=sustained_high_cpu");
  EXPECT_EQ(found[0].metadata, SustainedCPUWarning({91.37, 143.21, 35.5}).metadata());
  for (const auto& [key, value] : found[0].metadata) {
    // These are the whole parts of 91.37, 143.21 and 35.5. The numbers in the bands' own names,
    // such as 80, 99 and 199, contain none of them.
    for (const char* number : {"91", "143", "35"}) {
      EXPECT_EQ(value.find(number), std::string::npos) << key << "=" << value;
    }
  }
}

// Uptime comes from the clock passed in, so it can be compared with a known value. Processor time
// comes from the running process and can only be checked for being finite, not negative and
// growing.
TEST(ProcessCPUSample, ReadsThisProcessOnTheGivenClock) {
  test::TestWorld world;
  world.scheduler().advance(42s);
  const auto before = ProcessCPUSample::current(world.clock());
  ASSERT_TRUE(before);
  EXPECT_TRUE(std::isfinite(before->cpuSeconds));
  EXPECT_GE(before->cpuSeconds, 0);
  EXPECT_DOUBLE_EQ(before->uptime, world.clock().systemUptimeSeconds());

  // Burn some processor time; the reading must grow.
  const auto start = std::chrono::steady_clock::now();
  // volatile keeps the compiler from dropping the loop's work. The steady clock bounds it, since
  // the world's clock is moved by hand.
  volatile double sink = 0;
  while (std::chrono::steady_clock::now() - start < 50ms) sink = sink + std::sqrt(sink + 1);
  const auto after = ProcessCPUSample::current(world.clock());
  ASSERT_TRUE(after);
  EXPECT_GT(after->cpuSeconds, before->cpuSeconds);
}

}  // namespace
}  // namespace rz
