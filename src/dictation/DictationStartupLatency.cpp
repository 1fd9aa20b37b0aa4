/*
 * Writes one diagnostic line for each reported step of a dictation start, with the milliseconds
 * since the user's gesture. `begin` arms it with the gesture's time and the start's id,
 * `recordPhase` does the arithmetic and writes the line, and `clear` disarms it. The trace pointer
 * outlasts `clear` and is replaced by the next `begin`.
 */
#include "dictation/DictationStartupLatency.h"

#include <cmath>

#include "foundation/Diagnostics.h"
#include "foundation/DictationLatencyTrace.h"
#include "platform/clock.h"

namespace rz {

void DictationStartupLatency::begin(double requestedAt, std::string startupID,
                                    std::shared_ptr<DictationLatencyTrace> trace) {
  requestedAt_ = requestedAt;
  startupID_ = std::move(startupID);
  trace_ = std::move(trace);
}

void DictationStartupLatency::clear() {
  requestedAt_.reset();
  startupID_.reset();
}

void DictationStartupLatency::recordPhase(const std::string& phase, const std::optional<std::string>& detail) {
  // Comes before the guard below, which would otherwise drop a capture mark that arrives after
  // `clear`.
  if (phase == "audio_capture_started" && trace_) trace_->mark(DictationLatencyTrace::Stage::captureStarted);
  if (!requestedAt_ || !startupID_) return;
  // With a request at 100.0 and the clock at 100.2507, the line says 250; a clock 1.5 ms behind
  // the request gives -1.
  const double elapsedSeconds = clock_.referenceDateSeconds() - *requestedAt_;
  // Truncated toward zero; a clock that went back gives a negative figure
  // rather than a made-up zero.
  const int64_t elapsed = static_cast<int64_t>(std::trunc(elapsedSeconds * 1000.0));
  std::string message = "[DictationLatency] attempt=" + *startupID_ + " phase=" + phase +
                        " elapsedMilliseconds=" + std::to_string(elapsed);
  if (detail) message += " " + *detail;
  Diagnostics::shared().record(message, DiagnosticLevel::notice,
                               {{"phase", phase},
                                {"elapsedMilliseconds", std::to_string(elapsed)},
                                {"trace", trace_ ? trace_->id() : "none"}});
}

std::string DictationStartupLatency::traceID() const { return trace_ ? trace_->id() : "none"; }

}  // namespace rz
