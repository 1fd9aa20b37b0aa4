#pragma once
// The latency trace of one dictation start: how long after the trace began
// each stage of the start was first reached. Each stage reaches the sink at
// most once, with its elapsed whole milliseconds since the trace started.
// The ordinary trace sends each mark as the timeline event
// "dictation_latency" (category "DictationLatency") to the shared event
// history; without a history the mark goes nowhere but the stage is spent.
//
// Thread safety: `mark` may be called from any thread (the first audio buffer
// is marked from the audio tap's thread). The sink runs on the marking thread,
// outside the trace's lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace rz {

class DictationLatencyTrace {
 public:
  enum class Stage { gestureAccepted, startupEntered, captureStarted, firstAudio, firstVisibleWord };
  using Sink = std::function<void(Stage stage, int64_t elapsedMilliseconds)>;

  // Starts the trace now on `clock` (which outlives the trace and times its
  // marks), its marks going to the event history's timeline.
  explicit DictationLatencyTrace(const platform::Clock& clock);
  // The same with marks going to `sink` instead (none: nowhere).
  DictationLatencyTrace(const platform::Clock& clock, Sink sink);
  DictationLatencyTrace(const DictationLatencyTrace&) = delete;
  DictationLatencyTrace& operator=(const DictationLatencyTrace&) = delete;

  // Only the first mark of a stage reaches the sink; later ones do nothing.
  void mark(Stage stage);
  // Names the trace in the start-up log lines that belong to it.
  const std::string& id() const { return id_; }

  // The stage's text: "gesture_accepted", "startup_entered",
  // "capture_started", "first_audio_buffer", "first_visible_word".
  static const char* rawText(Stage stage);
  // The fields of one mark: "trace", "latencyStage", "elapsedMs" and
  // "latencyObservation" ("view_callback" for the first visible word, which
  // a view reports, "local_event" otherwise).
  static std::map<std::string, std::string> markFields(const std::string& traceID, Stage stage,
                                                       int64_t elapsedMilliseconds);

 private:
  const std::string id_;
  const platform::Clock& clock_;
  std::mutex lock_;
  unsigned emitted_ = 0;  // one bit per stage
  platform::Duration started_;
  Sink sink_;
};

}  // namespace rz
