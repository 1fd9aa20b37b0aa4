/*
 * Reports three things to the diagnostic timeline: the first buffer of an audio capture, an
 * engine's configuration changes, and how a window's close button is faring. The first two emit
 * their events themselves, while the close-button functions only build the fields and leave
 * emitting to the caller. Numbers and truth values are all written out as text.
 */
#include "foundation/TimelineObservations.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "foundation/DiagnosticSinks.h"
#include "foundation/DictationLatencyTrace.h"
#include "platform/main_loop.h"
#include "platform/views.h"

namespace rz {
namespace {

const char* const kSystemCategory = "OnboardingSystem";

const char* flag(bool value) { return value ? "true" : "false"; }

// A sample rate is finite and positive from any real format; anything else is
// written as 0 rather than risking an undefined conversion.
int64_t truncatedRate(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return 0;
  // The limit, turned into a double, rounds up to 2^63, so this comparison catches exactly the
  // rates the cast below could not represent.
  if (rate >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  // Drops the fraction: 44100.9 becomes 44100.
  return static_cast<int64_t>(rate);
}

}  // namespace

FirstAudioBufferObservation::FirstAudioBufferObservation(
    platform::Duration started, std::optional<std::string> workflow,
    std::shared_ptr<DiagnosticHistorySink> history,
    std::shared_ptr<DictationLatencyTrace> latencyTrace, const platform::Clock& clock)
    : started(started),
      workflow(std::move(workflow)),
      history(std::move(history)),
      latencyTrace(std::move(latencyTrace)),
      clock(clock) {}

void FirstAudioBufferObservation::observe(const platform::PCMBuffer& buffer) {
  if (observed) return;
  // Set before anything is reported, so later buffers cost one test and return.
  observed = true;
  if (latencyTrace) latencyTrace->mark(DictationLatencyTrace::Stage::firstAudio);
  // Must be read on the same clock as `started`. The cast below drops part milliseconds: 12.9 ms
  // is written as 12.
  const auto elapsed = clock.systemUptime() - started;
  DiagnosticTimeline::Fields fields{
      {"elapsedMs",
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())},
      {"sampleRate", std::to_string(truncatedRate(buffer.format.sampleRate))},
      {"channelCount", std::to_string(buffer.format.channelCount)},
      {"frameCount", std::to_string(buffer.frameLength)},
  };
  DiagnosticTimeline::emit("first_audio_buffer", kSystemCategory, fields, workflow, history);
}

MicrophoneEngineObservation::MicrophoneEngineObservation(
    const std::shared_ptr<platform::AudioEngine>& engine, std::optional<std::string> workflow)
    : engine_(engine) {
  // Without an engine the weak pointer stays empty, so the destructor finds nothing to unregister.
  if (!engine) return;
  // The handler owns copies of what it needs: a change posted while this
  // observation is being destroyed on another thread must not touch it.
  token_ = engine->addConfigurationChangeObserver([workflow = std::move(workflow)] {
    DiagnosticTimeline::emit("engine_configuration_changed", kSystemCategory, {}, workflow,
                             DiagnosticHistorySink::shared());
  });
}

MicrophoneEngineObservation::~MicrophoneEngineObservation() {
  // The engine is held weakly, so observing does not prolong its life; once it is gone there is no
  // registration left to remove.
  if (auto engine = engine_.lock()) engine->removeObserver(token_);
}

namespace BubbleControlObservation {

bool visible(const platform::View& view) {
  for (const platform::View* current = &view; current; current = current->superview()) {
    // Each level is judged on its own and alphas are not multiplied: 0.1 inside 0.1 still counts
    // as visible.
    if (current->hidden || current->alpha <= 0) return false;
  }
  return true;
}

bool reaches(const platform::View& button, platform::View& contentView) {
  if (!visible(button)) return false;
  // The hit test takes its point in the coordinates of the content view's superview, so the centre
  // is converted to those and not to the content view's own.
  const platform::Point centre =
      button.convert(button.bounds().center(), contentView.superview());
  const platform::View* hit = contentView.hitTest(centre);
  // A view lying over the button is hit in its place and is not a descendant of it, which makes
  // the result false.
  return hit && hit->isDescendantOf(button);
}

DiagnosticTimeline::Fields fields(const platform::Window& window, const platform::View& button) {
  RZ_ASSERT_MAIN_THREAD();
  const bool closeVisible = window.isVisible() && window.alpha > 0 && visible(button);
  platform::View* contentView = window.contentView();
  // The null check on the content view must stay ahead of `reaches`, which takes a reference. A
  // true result implies that `closeVisible` is true as well.
  const bool closeHitTest = closeVisible && button.enabled && !window.ignoresMouseEvents &&
                            contentView && reaches(button, *contentView);
  return {
      {"visible", flag(window.isVisible())},
      {"closeVisible", flag(closeVisible)},
      {"closeEnabled", flag(button.enabled)},
      {"closeHitTest", flag(closeHitTest)},
  };
}

}  // namespace BubbleControlObservation
}  // namespace rz
