#pragma once
// Small observers that report through the diagnostic timeline: the first
// buffer of an audio capture, configuration changes of an audio engine, and
// whether a floating panel's close button can really be clicked.

#include <memory>
#include <optional>
#include <string>

#include "foundation/DiagnosticTimeline.h"
#include "platform/audio_buffer.h"
#include "platform/audio_engine.h"
#include "platform/clock.h"

namespace rz {

class DictationLatencyTrace;
class DiagnosticHistorySink;

namespace platform {
class View;
class Window;
}  // namespace platform

// One per audio capture, made when the capture's tap is installed. Reports
// "first_audio_buffer" and marks the latency trace's first-audio stage once.
//
// Thread safety: `observe` is called from the one thread that delivers the
// tap's buffers; it is not locked.
class FirstAudioBufferObservation {
 public:
  // `started` is the system uptime when the tap was installed; `workflow` the
  // active diagnostic workflow then; `history` where the event goes. The
  // first buffer's delay is read on `clock` (the one `started` came from),
  // which outlives the observation.
  FirstAudioBufferObservation(platform::Duration started, std::optional<std::string> workflow,
                              std::shared_ptr<DiagnosticHistorySink> history,
                              std::shared_ptr<DictationLatencyTrace> latencyTrace, const platform::Clock& clock);

  // Acts on the first buffer only.
  void observe(const platform::PCMBuffer& buffer);

  bool observed = false;
  platform::Duration started;
  std::optional<std::string> workflow;
  std::shared_ptr<DiagnosticHistorySink> history;
  std::shared_ptr<DictationLatencyTrace> latencyTrace;
  const platform::Clock& clock;
};

// Reports "engine_configuration_changed" for every configuration change of
// one engine for as long as it lives; destruction removes the registration.
// Events go to the shared history of the moment (none without one).
//
// Thread safety: the handler runs on the thread that posts the change; create
// and destroy the observation on one thread.
class MicrophoneEngineObservation {
 public:
  MicrophoneEngineObservation(const std::shared_ptr<platform::AudioEngine>& engine,
                              std::optional<std::string> workflow);
  ~MicrophoneEngineObservation();
  MicrophoneEngineObservation(const MicrophoneEngineObservation&) = delete;
  MicrophoneEngineObservation& operator=(const MicrophoneEngineObservation&) = delete;

 private:
  std::weak_ptr<platform::AudioEngine> engine_;
  platform::AudioEngine::ObserverToken token_ = 0;
};

// Whether a panel's close button is shown and reachable by the pointer.
// Main thread only, like the views it reads.
namespace BubbleControlObservation {

// False when the view or any view above it is hidden or fully transparent.
bool visible(const platform::View& view);
// Whether a click at the button's centre would land on the button (or inside
// it) when hit-testing the window's content view.
bool reaches(const platform::View& button, platform::View& contentView);
// "visible", "closeVisible", "closeEnabled", "closeHitTest", each "true" or "false".
DiagnosticTimeline::Fields fields(const platform::Window& window, const platform::View& button);

}  // namespace BubbleControlObservation

}  // namespace rz
