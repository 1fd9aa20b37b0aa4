// The lines of one dictation start: written only between the start and its
// clean-up, timed from the gesture in truncated milliseconds, and naming the
// start's latency trace, which hears of capture even outside a start.

#include "dictation/DictationStartupLatency.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/DictationLatencyTrace.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"

namespace rz {
namespace {

using Stage = DictationLatencyTrace::Stage;

TEST(DictationStartupLatency, LinesOnlyBetweenAStartAndItsCleanUp) {
  test::CapturedDiagnostics diagnostics;
  platform::VirtualScheduler time;
  std::vector<Stage> marks;
  // The callback collects each stage the trace is told of, separately from the diagnostic lines,
  // so the two outputs can be checked independently.
  auto trace = std::make_shared<DictationLatencyTrace>(time.clock(), [&](Stage stage, int64_t) {
    marks.push_back(stage);
  });
  DictationStartupLatency latency(time.clock());

  // No start: no line.
  latency.recordPhase("state_changed", std::string("state=recording"));
  EXPECT_TRUE(diagnostics.messages("[DictationLatency]").empty());

  // Takes the gesture's time as the zero point. The clock is virtual, so the elapsed time below
  // comes entirely from the advance.
  latency.begin(time.clock().referenceDateSeconds(), "abcd1234", trace);
  time.advance(std::chrono::microseconds(42'600), [] {});  // truncated to 42
  latency.recordPhase("audio_capture_started", std::string("route=built_in"));
  // Without a detail the line stops after the elapsed time, with nothing appended.
  latency.recordPhase("listening_cue_started", std::nullopt);
  latency.clear();
  latency.recordPhase("after_clean_up", std::nullopt);

  EXPECT_EQ(diagnostics.messages("[DictationLatency]"),
            (std::vector<std::string>{
                "[DictationLatency] attempt=abcd1234 phase=audio_capture_started elapsedMilliseconds=42 route=built_in",
                "[DictationLatency] attempt=abcd1234 phase=listening_cue_started elapsedMilliseconds=42"}));
  for (const auto& event : diagnostics.events("[DictationLatency]")) {
    // The trace id travels in the event's metadata; the expected message text carries just the
    // attempt.
    EXPECT_EQ(event.metadata.at("trace"), trace->id());
    EXPECT_EQ(event.metadata.at("elapsedMilliseconds"), "42");
  }
  // Two phases were written but one mark arrived: the capture phase is passed on to the trace, the
  // listening cue is not.
  EXPECT_EQ(marks, std::vector<Stage>{Stage::captureStarted});
}

TEST(DictationStartupLatency, CaptureIsMarkedOnTheTraceAfterTheStartsLinesEnded) {
  test::CapturedDiagnostics diagnostics;
  platform::VirtualScheduler time;
  std::vector<Stage> marks;
  auto trace = std::make_shared<DictationLatencyTrace>(time.clock(), [&](Stage stage, int64_t) {
    marks.push_back(stage);
  });
  DictationStartupLatency latency(time.clock());
  latency.begin(time.clock().referenceDateSeconds(), "abcd1234", trace);
  // Ends the lines but must not let go of the trace, since capture can be reported after the
  // clean-up and still has to be marked.
  latency.clear();
  latency.recordPhase("audio_capture_started", std::nullopt);
  EXPECT_TRUE(diagnostics.messages("[DictationLatency]").empty());
  // The same call that wrote no line still reached the trace, exactly once.
  EXPECT_EQ(marks, std::vector<Stage>{Stage::captureStarted});
}

}  // namespace
}  // namespace rz
