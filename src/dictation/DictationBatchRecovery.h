#pragma once
// The automatic batch attempts on a dictation's saved recording: up to three
// in a series, each under a generation of its own and reporting its stages,
// then the offer for Retry or Discard. An attempt that is no longer current
// (a newer attempt, a clean-up, a new recording) ends silently; one whose
// recording went away while it was still the running attempt fails the
// session, since nothing further could come.
//
// Threading: main thread only. Steps that resume later run only while the
// owner lives (they hold it while they run) and only while their attempt is
// the current one.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationTask.h"
#include "providers/AlternateSpeechBatchTranscriptionStage.h"
#include "recovery/AutomaticRecoveryAttempt.h"

namespace rz {

namespace platform {
class TaskRunner;
}
class RecoverableAudioRecording;

class DictationBatchRecovery {
 public:
  // What the attempts need from the session that holds the recording.
  class Host {
   public:
    virtual ~Host() = default;
    // The session's saved recording, if any.
    virtual std::shared_ptr<RecoverableAudioRecording> savedRecording() const = 0;
    // Whether the session is in its recovering state.
    virtual bool recovering() const = 0;
    virtual void enterRecovering() = 0;
    virtual void enterRecoveryAvailable() = 0;
    // Every transport of the session stops; the recording stays.
    virtual void stopTransportKeepingRecording() = 0;
    // Ends the session with `message`.
    virtual void failSession(const std::string& message) = 0;
    virtual void publishRecoveryAvailable(const std::string& message) = 0;
    virtual void attemptStarted(const AutomaticRecoveryAttempt& attempt) = 0;
    virtual void stageChanged(AlternateSpeechBatchTranscriptionStage stage) = 0;
    using TokenCompletion = std::function<void(std::optional<std::string> token, std::exception_ptr error)>;
    virtual void accessToken(double minimumValiditySeconds, TokenCompletion completion) = 0;
  };

  // `host` outlives this component; `owner` is what keeps the host alive
  // (the host itself, in the product). Each step resumes on `mainThread`.
  DictationBatchRecovery(Host& host, std::weak_ptr<void> owner, platform::TaskRunner& mainThread);
  ~DictationBatchRecovery();
  DictationBatchRecovery(const DictationBatchRecovery&) = delete;
  DictationBatchRecovery& operator=(const DictationBatchRecovery&) = delete;

  // The next attempt of the series, else the offer.
  void startNext(const std::string& source);
  // Offers the saved recording; without a usable one the session fails with
  // `message`.
  void presentAvailable(const std::string& message);

  // A new recording: an attempt still running belongs to nobody.
  void advanceGeneration() { ++generation_; }
  // The session ends: the running attempt is cancelled.
  void cancel();
  // A new series starts from its first attempt.
  void resetAttempts() { attemptCount_ = 0; }

  int64_t attemptCount() const { return attemptCount_; }
  uint64_t generation() const { return generation_; }
  bool hasTask() const { return task_ != nullptr; }

 private:
  using Task = DictationTask;
  void start(const std::string& source, AutomaticRecoveryAttempt attempt);
  void begin(const std::string& source, AutomaticRecoveryAttempt attempt, uint64_t generation, Task task);
  bool isCurrent(uint64_t generation, const Task& task) const;
  void endStale(uint64_t generation, const Task& task);
  void setStage(AlternateSpeechBatchTranscriptionStage stage, const std::string& source, uint64_t generation);
  void recordFailure(std::exception_ptr error, const std::string& source, uint64_t generation,
                     const std::string& phase);
  void continueAfterFailure(const std::string& source, AutomaticRecoveryAttempt attempt, uint64_t generation,
                            const std::string& message);
  Host& host_;
  std::weak_ptr<void> owner_;
  platform::TaskRunner& mainThread_;
  // Attempts started in the current series (0 to 3).
  int64_t attemptCount_ = 0;
  uint64_t generation_ = 0;
  // The running attempt, held while it runs.
  Task task_;
};

}  // namespace rz
