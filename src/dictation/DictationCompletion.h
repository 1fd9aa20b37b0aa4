#pragma once
// The rules that end a dictation with its final transcript: when an empty
// result is the service's confirmed answer, what a finished alternate
// session with an empty transcript does with its recording, and the
// owner's report of the text it shows.
//
// The finish and recovery steps of the alternate provider and of the saved
// recording are reached through DictationFinishActions; the controller
// stands in a default that acts as if those lanes held nothing.
//
// Threading: main thread only; the pure functions, any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/AudioSpeechMetrics.h"

namespace rz {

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
  static EmptyTranscriptRecoveryAction emptyTranscriptRecoveryAction(
      const std::string& transcript, const std::optional<FinishedRecoveryRecording>& recording,
      int64_t automaticRecoveryAttemptCount);

  // Words: runs of characters without white space.
  static int64_t wordCount(const std::string& text);
  // Its words joined by single spaces.
  static std::string normalizedWords(const std::string& text);

  // The session whose terminal-receipt completion is in flight.
  const std::optional<uint64_t>& completionSessionID() const { return completionSessionID_; }
  void setCompletionSessionID(std::optional<uint64_t> sessionID) { completionSessionID_ = sessionID; }

  // The last text the owner reported; answers the previous one, or none
  // when the text is unchanged.
  std::optional<std::string> acknowledge(const std::string& normalized);
  const std::string& latestAcknowledgedVisibleTranscript() const { return latestVisible_; }

  // A live repair waits for the shown text to move off `baseline`.
  void awaitVisibleRepairProgress(const std::string& baseline) { repairBaseline_ = baseline; }
  const std::optional<std::string>& repairVisibleBaseline() const { return repairBaseline_; }
  void endVisibleRepairWait() { repairBaseline_.reset(); }

  // The session ended.
  void reset();

 private:
  std::optional<uint64_t> completionSessionID_;
  std::string latestVisible_;
  std::optional<std::string> repairBaseline_;
};

}  // namespace rz
