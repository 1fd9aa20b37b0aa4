#pragma once
// How long after the gesture each step of one dictation start happened.
// Lines are written only between `begin` and `clear` (a start and its
// clean-up), and carry the id of the start's latency trace, so a slow start
// can be read next to the trace's own stage marks.
//
// Threading: main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace rz {

class DictationLatencyTrace;
namespace platform {
class Clock;
}

class DictationStartupLatency {
 public:
  // The elapsed times are read on `clock`, which outlives this object.
  explicit DictationStartupLatency(const platform::Clock& clock) : clock_(clock) {}

  // `requestedAt` is in reference-date seconds.
  void begin(double requestedAt, std::string startupID, std::shared_ptr<DictationLatencyTrace> trace);
  // Ends the start's lines; the latency trace stays for a later capture mark.
  void clear();

  // "audio_capture_started" marks capture on the latency trace even outside
  // a start; the line itself needs one.
  void recordPhase(const std::string& phase, const std::optional<std::string>& detail);

  const std::optional<double>& requestedAt() const { return requestedAt_; }
  const std::optional<std::string>& startupID() const { return startupID_; }
  const std::shared_ptr<DictationLatencyTrace>& trace() const { return trace_; }
  // The latency trace's id as the diagnostic lines name it; "none" without one.
  std::string traceID() const;

 private:
  const platform::Clock& clock_;
  std::optional<double> requestedAt_;
  std::optional<std::string> startupID_;
  std::shared_ptr<DictationLatencyTrace> trace_;
};

}  // namespace rz
