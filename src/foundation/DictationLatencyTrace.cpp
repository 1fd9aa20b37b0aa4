/*
 * Times one start against a clock reading taken at construction: a mark claims its stage's bit
 * under the lock, then passes the elapsed time to the sink, which by default turns it into text
 * fields for a timeline event.
 */
#include "foundation/DictationLatencyTrace.h"

#include <algorithm>

#include "foundation/DiagnosticSinks.h"
#include "foundation/DiagnosticTimeline.h"
#include "platform/random.h"

namespace rz {

DictationLatencyTrace::DictationLatencyTrace(const platform::Clock& clock)
    : DictationLatencyTrace(clock, Sink{}) {
  // Assigned in the body because id_ exists only once the delegated constructor has run; the
  // lambda copies it and keeps no pointer to the trace.
  sink_ = [id = id_](Stage stage, int64_t elapsedMilliseconds) {
    DiagnosticTimeline::emit("dictation_latency", "DictationLatency", markFields(id, stage, elapsedMilliseconds),
                             std::nullopt, DiagnosticHistorySink::shared());
  };
}

DictationLatencyTrace::DictationLatencyTrace(const platform::Clock& clock, Sink sink)
    : id_(platform::makeUUID()), clock_(clock), started_(clock.uptime()), sink_(std::move(sink)) {}

const char* DictationLatencyTrace::rawText(Stage stage) {
  switch (stage) {
    case Stage::gestureAccepted: return "gesture_accepted";
    case Stage::startupEntered: return "startup_entered";
    case Stage::captureStarted: return "capture_started";
    case Stage::firstAudio: return "first_audio_buffer";
    case Stage::firstVisibleWord: return "first_visible_word";
  }
  return "unknown";
}

std::map<std::string, std::string> DictationLatencyTrace::markFields(const std::string& traceID, Stage stage,
                                                                     int64_t elapsedMilliseconds) {
  return {{"trace", traceID},
          {"latencyStage", rawText(stage)},
          {"elapsedMs", std::to_string(elapsedMilliseconds)},
          {"latencyObservation", stage == Stage::firstVisibleWord ? "view_callback" : "local_event"}};
}

void DictationLatencyTrace::mark(Stage stage) {
  // Read before the lock, so a slow clock never holds up another marker.
  const auto now = clock_.uptime();
  const unsigned bit = 1u << static_cast<unsigned>(stage);
  {
    // Test and set share one lock hold, so two threads racing on firstAudio (value 3, bit 8)
    // cannot both go on.
    std::lock_guard<std::mutex> lock(lock_);
    if (emitted_ & bit) return;
    emitted_ |= bit;
  }
  if (!sink_) return;
  // A reading earlier than the start counts as 0, and the cast drops fractions: 12.9 ms becomes
  // 12.
  const auto elapsed = std::max(platform::Duration::zero(), now - started_);
  sink_(stage, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace rz
