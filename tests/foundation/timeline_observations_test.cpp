/*
 * Checks what the timeline observers record: a first audio buffer, audio engine reconfigurations,
 * whether a panel's close button can be clicked, and the stages of a dictation latency trace. The
 * event tests move a simulated clock by fixed steps, trigger an observer and then call
 * drainTimeline before reading the fake history, because events arrive there asynchronously. The
 * button tests build a small view tree and compare returned values directly, without the clock or
 * the history. The shared history is global state, so tests that install it rely on TearDown to
 * clear it.
 */
#include "foundation/TimelineObservations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <vector>

#include "foundation/DictationLatencyTrace.h"
#include "platform/audio_engine.h"
#include "platform/main_loop.h"
#include "platform/views.h"
#include "support/fake_event_history.h"
#include "support/test_world.h"

namespace rz {
namespace {

// A buffer that only carries a format and a length, as the observer reads.
platform::PCMBuffer bufferOf(double sampleRate, uint32_t channels, uint32_t frames) {
  platform::PCMBuffer buffer;
  buffer.format = platform::AudioFormat{sampleRate, channels};
  buffer.frameLength = frames;
  return buffer;
}


using namespace std::chrono_literals;
using test::FakeEventHistory;

// Queues a callback behind the events already pending and blocks until it has run, so those events
// have been delivered by the time this returns. The ten seconds are an upper limit for a stuck
// queue, not a delay. ASSERT_EQ needs a void function and leaves only this helper on failure, not
// the calling test.
void drainTimeline() {
  std::promise<void> done;
  auto future = done.get_future();
  DiagnosticTimeline::afterPendingEvents([&done] { done.set_value(); });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
}

class TimelineObservationsTest : public testing::Test {
 protected:
  // Draining comes first so that events a test left queued are handled while its fixture members
  // still exist. Clearing the shared history then keeps the next test from writing into this
  // one's.
  void TearDown() override {
    drainTimeline();
    UnifiedEventHistory::setShared(nullptr);
  }

  test::TestWorld world_;
  platform::audio::AudioHardware hardware;
  std::shared_ptr<FakeEventHistory> history_ = std::make_shared<FakeEventHistory>();
};

// The trace starts 40 ms before the observation, so the two elapsed times differ for the same
// buffer: 250 ms for the event, counted from the uptime passed to the observation, and 40 + 250 =
// 290 ms for the latency mark, counted from the creation of the trace.
TEST_F(TimelineObservationsTest, FirstAudioBufferReportsOnceAndMarksLatencyOnce) {
  std::vector<std::pair<DictationLatencyTrace::Stage, int64_t>> marks;
  auto trace = std::make_shared<DictationLatencyTrace>(
      world_.clock(), [&marks](DictationLatencyTrace::Stage stage, int64_t ms) { marks.emplace_back(stage, ms); });
  world_.scheduler().advance(40ms);
  FirstAudioBufferObservation observation(world_.clock().systemUptime(), "wf-7",
                                          history_, trace, world_.clock());
  world_.scheduler().advance(250ms);

  // The fractional rate shows that the event truncates: 48000.9 is reported as "48000", where
  // rounding would give "48001".
  observation.observe(bufferOf(48000.9, 2, 512));
  world_.scheduler().advance(1s);
  // This buffer differs in rate, channels and length, so if it were reported or replaced the first
  // one, the checks below would fail.
  observation.observe(bufferOf(16000, 1, 160));
  drainTimeline();

  const auto events = history_->external();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, "OnboardingSystem");
  EXPECT_EQ(events[0].sessionID, "wf-7");
  auto metadata = events[0].metadata;
  // The monotonic time is removed so that the remaining fields can be compared as a whole, which
  // also catches an unexpected extra field.
  metadata.erase("monotonicMs");
  EXPECT_EQ(metadata, (DiagnosticMetadata{{"event", "first_audio_buffer"},
                                          {"elapsedMs", "250"},
                                          {"sampleRate", "48000"},
                                          {"channelCount", "2"},
                                          {"frameCount", "512"},
                                          {"workflowID", "wf-7"}}));
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].first, DictationLatencyTrace::Stage::firstAudio);
  EXPECT_EQ(marks[0].second, 290);
}

// The event and the latency mark are independent: a null history drops the event, yet the buffer
// still counts as observed. The mark is checked without draining because it must arrive during
// observe itself.
TEST_F(TimelineObservationsTest, FirstAudioBufferWithoutHistoryStillMarksLatency) {
  int marks = 0;
  auto trace = std::make_shared<DictationLatencyTrace>(world_.clock(), [&marks](auto, int64_t) { ++marks; });
  FirstAudioBufferObservation observation(world_.clock().systemUptime(), std::nullopt,
                                          nullptr, trace, world_.clock());
  observation.observe(bufferOf(44100, 1, 441));
  EXPECT_TRUE(observation.observed);
  EXPECT_EQ(marks, 1);
}

TEST_F(TimelineObservationsTest, EngineObservationReportsUntilReleased) {
  auto engine = std::make_shared<platform::AudioEngine>(hardware);
  UnifiedEventHistory::setShared(history_);
  auto observation = std::make_unique<MicrophoneEngineObservation>(engine, "wf-3");

  engine->postConfigurationChange();
  drainTimeline();
  auto events = history_->external();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, "OnboardingSystem");
  EXPECT_EQ(events[0].sessionID, "wf-3");
  EXPECT_EQ(events[0].metadata.at("event"), "engine_configuration_changed");
  EXPECT_EQ(events[0].metadata.at("workflowID"), "wf-3");
  EXPECT_EQ(events[0].metadata.size(), 3u);  // event, monotonicMs, workflowID

  // The shared history is asked for at each change: none, no event.
  UnifiedEventHistory::setShared(nullptr);
  engine->postConfigurationChange();
  // The history comes back without a drain in between. The test therefore expects the lookup to
  // happen during the post; a lookup deferred to the timeline's queue could find the restored
  // history and record an event.
  UnifiedEventHistory::setShared(history_);

  // Destroying the observation must unregister it from the engine, which the observer count
  // confirms directly.
  observation.reset();
  EXPECT_EQ(engine->observerCount(), 0u);
  engine->postConfigurationChange();
  drainTimeline();
  // Still one event: neither the change posted without a history nor the one posted after the
  // release added another.
  EXPECT_EQ(history_->external().size(), 1u);
}

// The engine handle goes first and the observation is destroyed at the end of the scope, so its
// destructor has to cope with an engine that its owner has already let go. The test passes by
// getting through that.
TEST_F(TimelineObservationsTest, EngineObservationOutlivingItsEngineIsHarmless) {
  auto engine = std::make_shared<platform::AudioEngine>(hardware);
  MicrophoneEngineObservation observation(engine, std::nullopt);
  engine.reset();
}

// A visible panel with a content view and a close button at its top left.
struct Panel {
  platform::Window window{{{100, 100}, {300, 80}}, "bubble"};
  std::shared_ptr<platform::View> content = platform::View::make({{0, 0}, {300, 80}}, "content");
  std::shared_ptr<platform::View> holder = platform::View::make({{0, 50}, {40, 30}}, "holder");
  // Frames are relative to the superview, so in content coordinates the button spans x 5 to 25 and
  // y 55 to 75. The covers used below span x 0 to 60 and y 40 to 80 and hide it completely.
  std::shared_ptr<platform::View> button = platform::View::make({{5, 5}, {20, 20}}, "close");

  Panel() {
    window.setContentView(content);
    content->addSubview(holder);
    holder->addSubview(button);
    window.orderFront();
  }
};

TEST_F(TimelineObservationsTest, BubbleControlFieldsTellWhetherTheCloseButtonCanBeClicked) {
  platform::MainLoop::shared().bindToCurrentThread();
  struct Case {
    const char* name;
    std::function<void(Panel&)> arrange;
    DiagnosticTimeline::Fields expected;
  };
  // The arguments follow the order of the field names. The enabled field reflects the button's own
  // flag alone, which is why it stays "true" in the cases that hide or cover the button.
  auto fields = [](const char* visible, const char* closeVisible, const char* enabled,
                   const char* hit) {
    return DiagnosticTimeline::Fields{{"visible", visible},
                                      {"closeVisible", closeVisible},
                                      {"closeEnabled", enabled},
                                      {"closeHitTest", hit}};
  };
  // Each case changes one thing on a reachable button. Hiding or full transparency of an ancestor
  // clears both closeVisible and closeHitTest, while a cover, a disabled button or a window that
  // ignores the mouse clears the hit test but leaves the button visible.
  const std::vector<Case> cases{
      {"reachable", [](Panel&) {}, fields("true", "true", "true", "true")},
      {"hidden superview", [](Panel& p) { p.holder->hidden = true; },
       fields("true", "false", "true", "false")},
      {"transparent superview", [](Panel& p) { p.holder->alpha = 0; },
       fields("true", "false", "true", "false")},
      {"covered by a later sibling",
       [](Panel& p) { p.content->addSubview(platform::View::make({{0, 40}, {60, 40}}, "cover")); },
       fields("true", "true", "true", "false")},
      {"covered by a hidden view",
       [](Panel& p) {
         // The hidden cover has the same frame and stacking position as the one in the previous
         // case, so only its hidden flag explains why the click gets through.
         auto cover = platform::View::make({{0, 40}, {60, 40}}, "cover");
         cover->hidden = true;
         p.content->addSubview(cover);
       },
       fields("true", "true", "true", "true")},
      {"disabled", [](Panel& p) { p.button->enabled = false; }, fields("true", "true", "false", "false")},
      {"window ignores the mouse", [](Panel& p) { p.window.ignoresMouseEvents = true; },
       fields("true", "true", "true", "false")},
      {"transparent window", [](Panel& p) { p.window.alpha = 0; },
       fields("true", "false", "true", "false")},
      {"ordered out", [](Panel& p) { p.window.orderOut(); }, fields("false", "false", "true", "false")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new panel per case keeps one arrangement from carrying over into the next.
    Panel panel;
    c.arrange(panel);
    EXPECT_EQ(BubbleControlObservation::fields(panel.window, *panel.button), c.expected);
  }
}

TEST_F(TimelineObservationsTest, ReachesFindsClicksLandingInsideTheButton) {
  Panel panel;
  // A label inside the button takes the click: still the button's.
  panel.button->addSubview(platform::View::make({{0, 0}, {20, 20}}, "glyph"));
  EXPECT_TRUE(BubbleControlObservation::reaches(*panel.button, *panel.content));
  // A button outside the content view's area is hit by nothing.
  panel.button->frame.origin = {500, 500};
  EXPECT_FALSE(BubbleControlObservation::reaches(*panel.button, *panel.content));
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// The ordinary latency trace: each stage once, with its own elapsed time,
// into the event history's timeline; nothing anywhere without a history.
TEST_F(TimelineObservationsTest, LatencyMarksReachTheHistoryOncePerStage) {
  using Stage = DictationLatencyTrace::Stage;
  UnifiedEventHistory::setShared(history_);
  auto trace = std::make_shared<DictationLatencyTrace>(world_.clock());
  // The advances add up from the creation of the trace, and the total is truncated to whole
  // milliseconds. After 12.999, 1 and 300 ms it stands at 313.999, reported as "313"; the next
  // steps give 333.999 and 338.999. Time spent on a repeated stage still counts towards later
  // ones.
  const struct {
    platform::Duration advance;
    Stage stage;
    std::optional<std::string> elapsedMs;  // none: a repeat, nothing sent
    const char* text;
    const char* observation;
  } steps[] = {
      {0ms, Stage::gestureAccepted, "0", "gesture_accepted", "local_event"},
      {12999us, Stage::startupEntered, "12", "startup_entered", "local_event"},  // truncated
      {1ms, Stage::startupEntered, std::nullopt, "", ""},
      {300ms, Stage::firstVisibleWord, "313", "first_visible_word", "view_callback"},  // out of order
      {20ms, Stage::captureStarted, "333", "capture_started", "local_event"},
      {5ms, Stage::firstAudio, "338", "first_audio_buffer", "local_event"},
      {5ms, Stage::gestureAccepted, std::nullopt, "", ""},
      {5ms, Stage::firstAudio, std::nullopt, "", ""},
  };
  std::vector<DiagnosticMetadata> expected;
  for (const auto& step : steps) {
    world_.scheduler().advance(step.advance);
    trace->mark(step.stage);
    if (!step.elapsedMs) continue;
    expected.push_back({{"event", "dictation_latency"}, {"trace", trace->id()}, {"latencyStage", step.text},
                        {"elapsedMs", *step.elapsedMs}, {"latencyObservation", step.observation}});
  }
  drainTimeline();
  const auto events = history_->external();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].category, "DictationLatency");
    auto metadata = events[i].metadata;
    // Only the expected keys are compared, so other fields may be present. Indexing the local copy
    // turns a missing key into an empty value, which fails the comparison instead of throwing.
    for (const auto& [key, value] : expected[i]) EXPECT_EQ(metadata[key], value) << i << " " << key;
    EXPECT_FALSE(metadata.contains("workflowID"));
  }

  // Without a history the stage is spent all the same.
  UnifiedEventHistory::setShared(nullptr);
  auto silent = std::make_shared<DictationLatencyTrace>(world_.clock());
  silent->mark(Stage::firstAudio);
  UnifiedEventHistory::setShared(history_);
  silent->mark(Stage::firstAudio);
  silent->mark(Stage::captureStarted);
  drainTimeline();
  const auto after = history_->external();
  // The fake history accumulates, so the five earlier events are still there. The single addition
  // is captureStarted; the second firstAudio mark sent nothing although a history was available by
  // then.
  ASSERT_EQ(after.size(), expected.size() + 1);
  EXPECT_EQ(after.back().metadata.at("latencyStage"), "capture_started");
}

}  // namespace
}  // namespace rz
