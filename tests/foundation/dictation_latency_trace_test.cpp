/*
 * Checks that a latency trace passes a stage to its sink on the first mark alone, with the elapsed
 * time in whole milliseconds. Recorder gathers what the sink is given. One test moves the clock by
 * hand for exact times, one races threads on the system clock, and one gives no sink at all.
 */
#include "foundation/DictationLatencyTrace.h"
#include "support/test_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace rz {
namespace {

using namespace std::chrono_literals;
using Stage = DictationLatencyTrace::Stage;

// The sink captures `this`, so a recorder must outlive its trace; the tests declare it first.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<Stage, int64_t>> marks;
  DictationLatencyTrace::Sink sink() {
    return [this](Stage stage, int64_t ms) {
      std::lock_guard<std::mutex> lock(mutex);
      marks.emplace_back(stage, ms);
    };
  }
};

TEST(DictationLatencyTraceTest, EachStageReachesTheSinkOnceWithItsElapsedTime) {
  test::TestWorld world;
  Recorder recorder;
  DictationLatencyTrace trace(world.clock(), recorder.sink());

  trace.mark(Stage::gestureAccepted);
  world.scheduler().advance(12ms);
  trace.mark(Stage::captureStarted);
  // 12 ms + 1.5 ms = 13.5 ms, reported as 13: the fraction is cut, not rounded.
  world.scheduler().advance(1500us);
  trace.mark(Stage::firstAudio);  // 13.5 ms: whole milliseconds
  // Both stages are already reported, so these repeats add no entry, even a second later.
  trace.mark(Stage::captureStarted);
  world.scheduler().advance(1s);
  trace.mark(Stage::firstAudio);

  EXPECT_EQ(recorder.marks, (std::vector<std::pair<Stage, int64_t>>{
                                {Stage::gestureAccepted, 0},
                                {Stage::captureStarted, 12},
                                {Stage::firstAudio, 13}}));
}

TEST(DictationLatencyTraceTest, ConcurrentMarksOfOneStageReachTheSinkOnce) {
  Recorder recorder;
  DictationLatencyTrace trace(platform::systemClock(), recorder.sink());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&trace] {
      for (int n = 0; n < 100; ++n) {
        trace.mark(Stage::firstAudio);
        trace.mark(Stage::firstVisibleWord);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 800 marks of each stage leave one entry each, in either order. The joins make reading without
  // the mutex sound.
  ASSERT_EQ(recorder.marks.size(), 2u);
  for (const auto& [stage, ms] : recorder.marks) EXPECT_GE(ms, 0);
}

TEST(DictationLatencyTraceTest, WithoutASinkMarksAreHarmless) {
  DictationLatencyTrace trace(platform::systemClock());
  trace.mark(Stage::startupEntered);
  trace.mark(Stage::startupEntered);
}

}  // namespace
}  // namespace rz
