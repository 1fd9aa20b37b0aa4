#pragma once
// The on-device analyzer as the dictation code sees it: a preparation made
// ahead of a recording (language resolved, model installed when missing),
// a session started from it once, and the session's audio input, which
// converts captured buffers to the analyzer's format and hands them to the
// analyzer's bounded input stream. The analyzer behind it is the platform's
// (platform/on_device_speech.h).
//
// Threads:
// - `AppleSpeechAnalyzerPreparation::prepare` and
//   `AppleSpeechAnalyzerSession::start`: any thread; their completions, and
//   the session's partial and failure handlers, run on the main loop.
// - `AppleSpeechAudioInputStream::append`: any thread (the render thread or
//   the fan-out's analyzer queue), one buffer at a time under its lock; it
//   never waits for the analyzer.
// - `AppleSpeechAnalyzerSession::cancel`: any thread; the analyzer is
//   cancelled from a detached task.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_buffer.h"
#include "platform/audio_converter.h"
#include "platform/on_device_speech.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

AppleSpeechAnalyzerSessionError::Case appleSpeechAnalyzerErrorCase(platform::OnDeviceSpeechFailure failure);

class AppleSpeechAnalyzerPreparation {
 public:
  // The error is an AppleSpeechAnalyzerSessionError; completion on the main
  // loop.
  using Completion = std::function<void(std::shared_ptr<AppleSpeechAnalyzerPreparation>, std::exception_ptr)>;

  static void prepare(platform::OnDeviceSpeech& speech, uint64_t preparationID, Completion completion);

  // The preparation an opaque pointer holds, when it holds one of these;
  // none for anything else (a preparation of another kind is not one).
  static std::shared_ptr<AppleSpeechAnalyzerPreparation> fromOpaque(const std::shared_ptr<void>& opaque);

  explicit AppleSpeechAnalyzerPreparation(std::shared_ptr<platform::OnDeviceSpeech::Preparation> prepared);
  ~AppleSpeechAnalyzerPreparation();
  AppleSpeechAnalyzerPreparation(const AppleSpeechAnalyzerPreparation&) = delete;
  AppleSpeechAnalyzerPreparation& operator=(const AppleSpeechAnalyzerPreparation&) = delete;

  uint64_t preparationID() const { return preparationID_; }
  // The prepared analyzer, once; none afterwards.
  std::shared_ptr<platform::OnDeviceSpeech::Preparation> consume();
  bool consumed() const;

 private:
  const uint64_t preparationID_;
  mutable std::mutex lock_;
  std::shared_ptr<platform::OnDeviceSpeech::Preparation> prepared_;
};

// The session's audio input.
class AppleSpeechAudioInputStream {
 public:
  // Buffers waiting for the analyzer; a newer one beyond this is dropped.
  static constexpr std::size_t kBufferedLimit = 250;
  static constexpr uint32_t kCapacityMarginFrames = 32;

  using FailureHandler = std::function<void(AppleSpeechAnalyzerSessionError::Case)>;

  AppleSpeechAudioInputStream(std::shared_ptr<platform::OnDeviceSpeech::Analysis> analysis,
                              std::unique_ptr<platform::AudioConverter> converter, FailureHandler onFailure);

  // Converts one captured buffer and hands it to the analyzer. A conversion
  // error, a buffer that cannot be allocated, or a buffer the full stream
  // drops finishes the stream and is reported once; later buffers are
  // ignored. A buffer without frames is ignored.
  void append(const platform::PCMBuffer& buffer);
  bool finished() const;

  // ceil(frames × outputRate / inputRate) + 32.
  static uint32_t outputCapacity(uint32_t frames, double inputRate, double outputRate);

 private:
  void failWhileLocked(AppleSpeechAnalyzerSessionError::Case failure);

  mutable std::mutex lock_;
  std::shared_ptr<platform::OnDeviceSpeech::Analysis> analysis_;
  std::unique_ptr<platform::AudioConverter> converter_;
  FailureHandler onFailure_;
  bool finished_ = false;
};

class AppleSpeechAnalyzerSession : public std::enable_shared_from_this<AppleSpeechAnalyzerSession> {
 public:
  struct Handlers {
    std::function<void(const std::string& text)> onPartial;
    std::function<void(const AppleSpeechAnalyzerSessionError& error)> onFailure;
    // Observations of the analyzer's progress; this analyzer reports none.
    std::function<void(const std::string& observation)> onObservation;
  };
  // The error is an AppleSpeechAnalyzerSessionError; completion on the main
  // loop.
  using Completion = std::function<void(std::shared_ptr<AppleSpeechAnalyzerSession>, std::exception_ptr)>;

  // Consumes `preparation`. Fails as unavailable without a preparation or
  // with one already consumed, as audioFormatUnavailable when the microphone
  // format cannot be converted to the analyzer's.
  static void start(platform::OnDeviceSpeech& speech, const platform::AudioFormat& inputFormat, uint64_t sessionID,
                    std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, bool prewarmHit, Handlers handlers,
                    Completion completion);

  uint64_t sessionID() const { return sessionID_; }
  bool prewarmHit() const { return prewarmHit_; }
  const std::string& localeIdentifier() const { return localeIdentifier_; }
  double analyzerSampleRate() const;
  const std::shared_ptr<AppleSpeechAudioInputStream>& audioInput() const { return audioInput_; }
  // Marks the session cancelling (its handlers fall silent) and cancels the
  // analyzer in a detached task.
  void cancel();
  bool isCancelling() const { return cancelling_.load(); }
  const std::shared_ptr<platform::OnDeviceSpeech::Analysis>& analysis() const { return analysis_; }

  AppleSpeechAnalyzerSession(uint64_t sessionID, bool prewarmHit, std::string localeIdentifier, Handlers handlers);

 private:
  const uint64_t sessionID_;
  const bool prewarmHit_;
  const std::string localeIdentifier_;
  const Handlers handlers_;
  std::atomic<bool> cancelling_{false};
  std::shared_ptr<platform::OnDeviceSpeech::Analysis> analysis_;
  std::shared_ptr<AppleSpeechAudioInputStream> audioInput_;
};

}  // namespace rz
