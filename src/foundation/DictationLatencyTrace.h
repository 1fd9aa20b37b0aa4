#pragma once
// The latency trace of one dictation start: how long after the trace began
// each stage of the start was first reached. Each stage reaches the sink at
// most once, with its elapsed whole milliseconds since the trace started.
//
// Thread safety: `mark` may be called from any thread (the first audio buffer
// is marked from the audio tap's thread). The sink runs on the marking thread,
// outside the trace's lock.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace rz {

class DictationLatencyTrace {
 public:
  enum class Stage { gestureAccepted, startupEntered, captureStarted, firstAudio, firstVisibleWord };
  using Sink = std::function<void(Stage stage, int64_t elapsedMilliseconds)>;

  // Starts the trace now (process clock). Without a sink, marks are recorded
  // and go nowhere.
  explicit DictationLatencyTrace(Sink sink = {});
  DictationLatencyTrace(const DictationLatencyTrace&) = delete;
  DictationLatencyTrace& operator=(const DictationLatencyTrace&) = delete;

  // Only the first mark of a stage reaches the sink; later ones do nothing.
  void mark(Stage stage);
  // Names the trace in the start-up log lines that belong to it.
  const std::string& id() const { return id_; }

 private:
  const std::string id_;
  std::mutex lock_;
  unsigned emitted_ = 0;  // one bit per stage
  platform::Duration started_;
  Sink sink_;
};

}  // namespace rz
