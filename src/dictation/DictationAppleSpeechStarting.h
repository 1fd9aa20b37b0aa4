#pragma once
// The on-device speech analyzer as the dictation controller's recording
// start drives it: preparing an analyzer for a start that found none
// prepared, starting a session on a preparation, and the running session
// the tap feeds.
//
// Threading: `prepare` and `start` are called on the main thread and
// complete on the main thread, exactly once. A session's `append` runs on
// the engine's render thread; its other members on the main thread. The
// handlers are called on the main thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_buffer.h"

namespace rz {

class DictationAppleSpeechSession {
 public:
  virtual ~DictationAppleSpeechSession() = default;
  virtual std::string localeIdentifier() const = 0;
  virtual double analyzerSampleRate() const = 0;
  // One captured buffer in the microphone's format.
  virtual void append(const platform::PCMBuffer& buffer) = 0;
  virtual void cancel() = 0;
  virtual bool isCancelling() const { return false; }
  // The analyzer's accumulated transcript, once per session, on the main
  // thread: the text, or an error (an AppleSpeechAnalyzerSessionError, a
  // platform::CancellationError, or anything else). An analyzer that cannot
  // produce a final transcript answers with analysisFailed.
  using TranscriptCompletion = std::function<void(std::optional<std::string> transcript, std::exception_ptr error)>;
  virtual void finish(uint64_t sessionID, TranscriptCompletion completion) = 0;
};

class DictationAppleSpeechStarting {
 public:
  struct Handlers {
    std::function<void(const std::string& text)> onPartial;
    // The analyzer's failure; its message is the user text.
    std::function<void(std::exception_ptr error)> onFailure;
  };
  using PreparationCompletion = std::function<void(std::shared_ptr<void> preparation, std::exception_ptr error)>;
  using SessionCompletion =
      std::function<void(std::shared_ptr<DictationAppleSpeechSession> session, std::exception_ptr error)>;

  virtual ~DictationAppleSpeechStarting() = default;
  virtual void prepare(uint64_t preparationID, PreparationCompletion completion) = 0;
  // Consumes `preparation`.
  virtual void start(const platform::AudioFormat& inputFormat, uint64_t sessionID, std::shared_ptr<void> preparation,
                     bool prewarmHit, Handlers handlers, SessionCompletion completion) = 0;
};

}  // namespace rz
