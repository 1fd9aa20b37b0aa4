#pragma once
// The end of a dictation with its final transcript: the completion that
// hands the owner exactly one outcome, the alternate provider's terminal
// receipts and their verdict on an empty transcript, the rules behind both
// (when an empty result is the service's confirmed answer, when audio held
// speech), and the owner's report of the text it shows.
//
// The session is reached through `Host`; the finish and recovery steps of
// the alternate provider and of the saved recording through
// DictationFinishActions.
//
// Threading: main thread only; the pure functions, any thread. A receipt's
// verdict resumes on the main thread only while the owner lives.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/AudioSpeechMetrics.h"
#include "providers/DevelopmentTranscriptionProvider.h"
#include "transcript/TranscriptDestination.h"

namespace rz {

namespace platform {
class Clock;
class TaskRunner;
}  // namespace platform
class DictationFeedbackTrace;
class RecoverableAudioRecording;
struct ServerDictationCheckpoint;

// A finished recovery recording with what the capture measured of it.
struct FinishedRecoveryRecording {
  std::shared_ptr<RecoverableAudioRecording> recording;
  AudioSpeechMetrics metrics;
  bool fileExists = false;
};

// The verdict on a finished alternate session.
enum class EmptyTranscriptRecoveryAction {
  deliverTranscript,
  failNoSpeech,
  failRecoveryUnavailable,
  retryAutomatically,
  offerManualRecovery
};
std::string emptyTranscriptRecoveryActionName(EmptyTranscriptRecoveryAction action);

// The finish and recovery steps a completion hands on.
class DictationFinishActions {
 public:
  virtual ~DictationFinishActions() = default;
  // The alternate provider's accumulated transcript.
  virtual std::string accumulatedTranscript() const = 0;
  // The final turn was already committed when the user stopped.
  virtual bool completedImmediatelyFromFinalTurn() const = 0;
  virtual void establishAlternateSpeechAuthority(uint64_t sessionID, const std::string& eventType,
                                                 const std::string& authorityReason) = 0;
  // The streamer's finished recording (none without a streamer or audio);
  // `completion` runs once, on the main thread.
  virtual void finalizeRecoveryRecording(std::function<void(std::optional<FinishedRecoveryRecording>)> completion) = 0;
  // The streamer's live speech metrics; zero without a streamer.
  virtual AudioSpeechMetrics speechMetricsSnapshot() const = 0;
  virtual int64_t automaticRecoveryAttemptCount() const = 0;
  virtual void resetAutomaticRecoveryAttempts() = 0;
  // Ends in the controller's `complete` with the best live transcript.
  virtual void completeWithBestTranscript() = 0;
  // Re-transcribes the controller's saved recording.
  virtual void startNextAutomaticRecoveryAttempt(const std::string& source) = 0;
  // Offers the controller's saved recording for Retry or Discard.
  virtual void presentRecoveryAvailable(const std::string& message) = 0;
};

class DictationCompletion {
 public:
  // The session a completion ends, as its lines report it; read before the
  // clean-up resets it.
  struct Session {
    uint64_t id = 0;
    DevelopmentTranscriptionProvider provider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
    // When the user stopped (uptime seconds).
    std::optional<double> finishRequestedAt;
    std::string traceID = "none";
    TranscriptDestination destination = TranscriptDestination::prose;
    std::shared_ptr<DictationFeedbackTrace> trace;
    // The dictation service owns the draft.
    bool serverOwned = false;
  };

  // A delivered text's audio, taken out of the session so that the clean-up
  // keeps it until the owner has the text.
  struct KeptAudio {
    std::shared_ptr<RecoverableAudioRecording> recording;
    // Lets go of the finished streamer's audio; empty without a streamer.
    std::function<void()> releaseStreamer;
  };

  class Host {
   public:
    virtual ~Host() = default;
    virtual Session session() const = 0;
    // The draft the session's server review holds, if it runs one.
    virtual std::optional<ServerDictationCheckpoint> reviewCheckpoint() const = 0;
    // The session's saved recording and what the capture measured of it.
    virtual std::shared_ptr<RecoverableAudioRecording> savedRecording() const = 0;
    virtual std::optional<AudioSpeechMetrics> savedRecordingMetrics() const = 0;
    // `finished` holds the whole session's audio: it becomes the saved
    // recording, and one held from earlier in the session is deleted.
    virtual void holdFinishedRecording(const FinishedRecoveryRecording& finished) = 0;
    // The streamer finishes; it and the saved recording leave the session;
    // the review's work ends.
    virtual KeptAudio keepDeliveredAudio() = 0;
    virtual void endReviewWork() = 0;
    // Ends every part of the session; the state becomes idle.
    virtual void cleanUp() = 0;
    // The owner's final text of `session` (its feedback trace records it).
    virtual void publishFinal(const std::string& text, const Session& session) = 0;
    // The owner hears a failure text as it stands.
    virtual void reportFailure(const std::string& text) = 0;
    // Ends the session through its terminal failure.
    virtual void fail(const std::string& message) = 0;
    // The alternate provider's finish watchdog stops.
    virtual void cancelFinishWatchdog() = 0;
  };

  static constexpr int64_t kMaximumAutomaticRecoveryAttempts = 3;
  static constexpr const char* kNoSpeechText = "No speech was recognized.";
  static constexpr const char* kFillerOnlyText = "Only filler speech was recognized.";
  static constexpr const char* kRecoveryUnavailableText =
      "Speech was detected, but the encrypted recovery recording was unavailable.";
  static constexpr const char* kSpeechDetectedEmptyText =
      "Speech was detected, but transcription was empty. Retry the saved recording.";

  // The empty result is the service's own: every word was deleted or
  // rejected in a draft the service owns.
  static bool isAuthoritativeEmptyServerCompletion(const std::string& rawTranscript, bool serverOwned,
                                                   const std::optional<ServerDictationCheckpoint>& checkpoint);
  // At least 80 ms of voiced audio; none without a sample rate.
  static bool speechDetected(const AudioSpeechMetrics& metrics);
  // The captured and the voiced milliseconds; zero without a sample rate.
  struct AudioMilliseconds {
    int64_t captured = 0;
    int64_t voiced = 0;
    bool operator==(const AudioMilliseconds&) const = default;
  };
  static AudioMilliseconds audioMilliseconds(const AudioSpeechMetrics& metrics);
  static EmptyTranscriptRecoveryAction emptyTranscriptRecoveryAction(
      const std::string& transcript, const std::optional<FinishedRecoveryRecording>& recording,
      int64_t automaticRecoveryAttemptCount);

  // Words: runs of characters without white space.
  static int64_t wordCount(const std::string& text);
  // Its words joined by single spaces.
  static std::string normalizedWords(const std::string& text);

  // `host` and `actions` outlive this component; `owner` keeps them alive
  // (the controller, in the product). `clock` times the finish; a receipt's
  // verdict comes back on `mainThread`.
  DictationCompletion(Host& host, DictationFinishActions& actions, std::weak_ptr<void> owner,
                      const platform::Clock& clock, platform::TaskRunner& mainThread);
  DictationCompletion(const DictationCompletion&) = delete;
  DictationCompletion& operator=(const DictationCompletion&) = delete;

  // Ends the current session with its raw final transcript: the state
  // becomes idle first, then the owner hears exactly one of the text and a
  // failure (or, when the capture shows speech the service did not return,
  // the recording is offered for recovery). `audioMetrics` stands in for the
  // saved recording's measure. Every caller calls it only for its current
  // session.
  void complete(const std::string& rawTranscript, const std::string& source,
                std::optional<AudioSpeechMetrics> audioMetrics = std::nullopt);
  // A terminal receipt of the alternate provider; once per session while
  // its completion is in flight. marker: "flush_done", "done", "server_close".
  void completeFinishedSession(uint64_t sessionID, const std::string& marker);
  // The session whose terminal-receipt completion is in flight.
  const std::optional<uint64_t>& completionSessionID() const { return completionSessionID_; }

  // The last text the owner reported; answers the previous one, or none
  // when the text is unchanged.
  std::optional<std::string> acknowledge(const std::string& normalized);
  const std::string& latestAcknowledgedVisibleTranscript() const { return latestVisible_; }

  // A live repair waits for the shown text to move off `baseline`.
  void awaitVisibleRepairProgress(const std::string& baseline) { repairBaseline_ = baseline; }
  const std::optional<std::string>& repairVisibleBaseline() const { return repairBaseline_; }
  void endVisibleRepairWait() { repairBaseline_.reset(); }

  // The session ended.
  void endSession();

 private:
  void handleCompletedTranscription(uint64_t sessionID);
  void actOnEmptyTranscriptVerdict(uint64_t sessionID, std::optional<FinishedRecoveryRecording> recording);

  Host& host_;
  DictationFinishActions& actions_;
  std::weak_ptr<void> owner_;
  const platform::Clock& clock_;
  platform::TaskRunner& mainThread_;
  std::optional<uint64_t> completionSessionID_;
  std::string latestVisible_;
  std::optional<std::string> repairBaseline_;
};

}  // namespace rz
