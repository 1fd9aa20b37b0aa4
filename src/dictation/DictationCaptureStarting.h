#pragma once
// How the dictation controller puts its one input tap on the engine and
// starts the engine for a recording, and takes the tap off again. The
// controller builds what the tap feeds (the provider's input, the fan-out,
// the level reporter) and decides when capture may begin; whoever installs
// the tap only runs the engine.
//
// Threading: `startCapture` and `removeInputTapIfNeeded` are called on the
// main thread. `Request::consume` runs on the engine's render thread, one
// buffer at a time, and must not block.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/audio_buffer.h"

namespace rz {

class DictationCaptureStarting {
 public:
  // Which objects the tap feeds; the controller's lines name it.
  enum class Arrangement { alternateStreamer, hybridFanout, appleSpeech };

  struct Request {
    Arrangement arrangement = Arrangement::hybridFanout;
    uint64_t sessionID = 0;
    // When capture begins relative to the listening cue ("after").
    std::string relativeToCue;
    platform::AudioFormat inputFormat;
    // Every captured buffer, in the input node's own format.
    std::function<void(const platform::PCMBuffer&)> consume;
  };

  virtual ~DictationCaptureStarting() = default;
  // Installs the tap (bus 0, 1024 frames, no format), prepares and starts
  // the engine. False when the engine did not start; the tap may then still
  // be on, and the caller's clean-up takes it off.
  virtual bool startCapture(const Request& request) = 0;
  // Takes the tap off when one is on; otherwise nothing.
  virtual void removeInputTapIfNeeded() = 0;
  // Whether a tap is on.
  virtual bool inputTapInstalled() const = 0;
};

}  // namespace rz
