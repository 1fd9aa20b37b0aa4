#pragma once
// One dictation through the on-device analyzer: takes over a preparation,
// feeds the analyzer the captured audio through its audio input, turns the
// transcriber's volatile and final results into one running transcript for
// its owner, and at the end finalises the analyzer exactly once, handing the
// final transcript to every `finish` caller.
//
// Threads: `start`, `finish`, `cancel`, the result handling and every
// handler of the owner on the main thread; `audioInput()->append` on the
// audio thread. An input failure reaches the owner through a task posted to
// the main loop, never from within `append`.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio_buffer.h"
#include "platform/on_device_speech.h"
#include "providers/AppleSpeechAnalyzerPreparation.h"
#include "providers/AppleSpeechAudioInputStream.h"
#include "providers/AppleSpeechTranscript.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

// Runs one operation once; every caller, before or after it ends, receives
// its one result. Main thread.
class AppleSpeechFinalizationGate {
 public:
  // Callers that come after the end are answered through `mainThread`.
  explicit AppleSpeechFinalizationGate(platform::TaskRunner& mainThread) : mainThread_(mainThread) {}
  using Completion = std::function<void(std::optional<std::string> text, std::exception_ptr error)>;
  using Operation = std::function<void(Completion done)>;

  void run(const Operation& operation, Completion completion);
  // The running operation is cancelled: it checks `cancelled()` between
  // its waits.
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_; }

 private:
  void settle(std::optional<std::string> text, std::exception_ptr error);

  platform::TaskRunner& mainThread_;
  bool started_ = false;
  bool cancelled_ = false;
  std::optional<std::variant<std::string, std::exception_ptr>> result_;
  std::vector<Completion> waiting_;
};

class AppleSpeechAnalyzerSession : public std::enable_shared_from_this<AppleSpeechAnalyzerSession> {
 public:
  using SpeechObservation = AppleSpeechObservation;
  struct Handlers {
    // The accumulated transcript after each result.
    std::function<void(const std::string& text)> onPartial;
    std::function<void(const AppleSpeechAnalyzerSessionError& error)> onFailure;
    // Timing of each result; may be left empty.
    std::function<void(const SpeechObservation& observation)> onObservation;
  };
  // The error is an AppleSpeechAnalyzerSessionError.
  using Completion = std::function<void(std::shared_ptr<AppleSpeechAnalyzerSession>, std::exception_ptr)>;
  // The final transcript, or an AppleSpeechAnalyzerSessionError or a
  // platform::CancellationError.
  using FinishCompletion = std::function<void(std::optional<std::string> transcript, std::exception_ptr error)>;

  // Consumes `preparation`. A consumed one fails as analysisFailed before
  // anything is built; none as unavailable; a microphone format that cannot
  // be converted to the analyzer's as audioFormatUnavailable; an analyzer
  // that does not start as analysisFailed (the session is cancelled).
  static void start(const AppleSpeechAnalyzerPlatform& platform, const platform::AudioFormat& inputFormat,
                    uint64_t sessionID, std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, bool prewarmHit,
                    Handlers handlers, Completion completion);
  // Prepares an analyzer with the session id first (its errors pass
  // through), then starts as above without a prewarm hit.
  static void start(const AppleSpeechAnalyzerPlatform& platform, const platform::AudioFormat& inputFormat,
                    uint64_t sessionID, Handlers handlers, Completion completion);

  // Finalises once; every call gets that one outcome, a cancellation error
  // once the session is cancelling. The completion runs on the main loop.
  void finish(uint64_t sessionID, FinishCompletion completion);
  // Closes the input, stops the result handling and the finalisation, and
  // tells the analyzer to cancel; idempotent, silent.
  void cancel();
  bool isCancelling() const { return cancelling_.load(); }

  uint64_t sessionID() const { return sessionID_; }
  bool prewarmHit() const { return prewarmHit_; }
  const std::string& localeIdentifier() const { return localeIdentifier_; }
  double analyzerSampleRate() const { return analyzerSampleRate_; }
  const std::shared_ptr<AppleSpeechAudioInputStream>& audioInput() const { return audioInput_; }
  const std::shared_ptr<platform::OnDeviceSpeech::Analysis>& analysis() const { return analysis_; }
  int64_t resultCount() const { return resultCount_; }
  int64_t finalResultCount() const { return finalResultCount_; }
  std::string transcript() const { return accumulator_.transcript(); }

  AppleSpeechAnalyzerSession(const AppleSpeechAnalyzerPlatform& platform, uint64_t sessionID, bool prewarmHit,
                             const AppleSpeechAnalyzerPreparation& preparation, Handlers handlers,
                             std::shared_ptr<AppleSpeechAudioInputStream> audioInput);

 private:
  void consumeResult(const platform::TranscriberResult& result);
  void resultsFailed(const platform::SpeechError& error);
  void finishOnce(uint64_t sessionID, AppleSpeechFinalizationGate::Completion done);
  bool stopped() const { return isCancelling() || finalization_.cancelled(); }

  platform::TaskRunner& mainThread_;
  const platform::Clock& clock_;
  const uint64_t sessionID_;
  const bool prewarmHit_;
  const std::string localeIdentifier_;
  const double analyzerSampleRate_;
  const Handlers handlers_;
  std::shared_ptr<AppleSpeechAudioInputStream> audioInput_;
  std::shared_ptr<platform::OnDeviceSpeech::Analysis> analysis_;
  AppleSpeechTranscriptAccumulator accumulator_;
  std::optional<AppleSpeechAnalyzerSessionError::Case> resultFailure_;
  bool resultsEnded_ = false;
  int64_t resultCount_ = 0;
  int64_t finalResultCount_ = 0;
  std::atomic<bool> cancelling_{false};
  AppleSpeechFinalizationGate finalization_;
};

}  // namespace rz
