// The controller's back half that the owner sees: the completion that
// delivers the final text.

#include <algorithm>

#include "dictation/DictationAlternateLane.h"
#include "dictation/AudioSpeechMetrics.h"
#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "foundation/Diagnostics.h"
#include "foundation/DictationLatencyTrace.h"
#include "foundation/UserFacingFailure.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "providers/AlternateSpeechTranscriptObservation.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/TranscriptAccumulator.h"
#include "transcript/TranscriptCleaner.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

std::string characters(const std::string& text) { return std::to_string(platform::characterCount(text)); }

void recordAudioSummary(uint64_t sessionID, const std::string& traceID, const AudioSpeechMetrics& metrics,
                        const std::string& rawTranscript) {
  Diagnostics::shared().record("[AlternateSpeechAudioSummary] session=" + std::to_string(sessionID) +
                               " trace=" + traceID + " " + metrics.diagnosticDescription() +
                               " transcriptCharacters=" + characters(rawTranscript) +
                               " transcriptWords=" + std::to_string(DictationCompletion::wordCount(rawTranscript)));
}

void recordCleanup(const std::string& traceID, const std::string& source, const TranscriptCleanupResult& cleaned,
                   const std::string& rawTranscript) {
  Diagnostics::shared().record("[TranscriptCleanup] trace=" + traceID + " source=" + source +
                               " removedFillers=" + std::to_string(cleaned.removedFillers) +
                               " removedScribePauseArtifacts=" + std::to_string(cleaned.removedScribePauseArtifacts) +
                               " originalCharacters=" + characters(rawTranscript) +
                               " finalCharacters=" + characters(cleaned.text));
}

// The audio kept past the clean-up goes once its text was handed over.
void releaseHandedOverAudio(const std::string& providerName,
                            const std::shared_ptr<AlternateSpeechAudioStreamer>& keptStreamer,
                            const std::shared_ptr<RecoverableAudioRecording>& keptRecording) {
  if (keptStreamer) {
    if (const auto& writer = keptStreamer->recoveryWriter()) writer->discard();
  }
  if (keptRecording) {
    Diagnostics::shared().record("[EncryptedRecovery] provider=" + providerName +
                                 " phase=deleted reason=canonical_text_handoff chunks=" +
                                 std::to_string(keptRecording->chunkCount()) +
                                 " bytes=" + std::to_string(keptRecording->plaintextByteCount()));
    keptRecording->deleteRecording();
  }
}

std::string boolText(bool value) { return value ? "true" : "false"; }

// From the user's stop to the transcript, for the alternate provider only;
// -1 otherwise.
int64_t finishLatencyMilliseconds(DevelopmentTranscriptionProvider provider, std::optional<double> finishRequestedAt,
                                  double now) {
  if (provider != DevelopmentTranscriptionProvider::alternateSpeech || !finishRequestedAt) return -1;
  return std::max<int64_t>(0, static_cast<int64_t>((now - *finishRequestedAt) * 1000.0));
}

}  // namespace

// The finish and recovery lanes over the controller itself: the alternate
// session's accumulated text, the streamer's recording with the speech
// measured in it, and the controller's own recovery series and offer.
class DictationController::ControllerFinishActions final : public DictationFinishActions {
 public:
  explicit ControllerFinishActions(DictationController& controller) : controller_(controller) {}
  std::string accumulatedTranscript() const override {
    return controller_.alternate_->events().accumulator().transcript();
  }
  bool completedImmediatelyFromFinalTurn() const override {
    return controller_.alternate_->finish().completedImmediatelyFromFinalTurn();
  }
  void establishAlternateSpeechAuthority(uint64_t sessionID, const std::string& eventType,
                                         const std::string& authorityReason) override {
    controller_.alternate_->establishAuthority(sessionID, eventType, authorityReason);
  }
  void finalizeRecoveryRecording(std::function<void(std::optional<FinishedRecoveryRecording>)> completion) override {
    std::optional<FinishedRecoveryRecording> finished;
    if (const auto& streamer = controller_.alternate_->streamer()) {
      if (auto recording = streamer->finalizedRecoveryRecording())
        finished = FinishedRecoveryRecording{recording, controller_.audioStreamerSpeechMetrics(), true};
    }
    platform::MainLoop::shared().post(
        [completion = std::move(completion), finished = std::move(finished)] { completion(finished); });
  }
  AudioSpeechMetrics speechMetricsSnapshot() const override { return controller_.audioStreamerSpeechMetrics(); }
  int64_t automaticRecoveryAttemptCount() const override { return controller_.automaticRecoveryAttemptCount(); }
  void resetAutomaticRecoveryAttempts() override { controller_.resetAutomaticRecoveryAttempts(); }
  void completeWithBestTranscript() override { controller_.alternate_->completeWithBestTranscript(); }
  void startNextAutomaticRecoveryAttempt(const std::string& source) override {
    controller_.startNextAutomaticRecoveryAttempt(source);
  }
  void presentRecoveryAvailable(const std::string& message) override {
    controller_.presentRecoveryAvailable(message);
  }

 private:
  DictationController& controller_;
};

// ---- Completion

std::string DictationController::diagnosticTraceID() const {
  const auto& trace = startup_.trace();
  return trace ? trace->id() : "none";
}

DictationFinishActions& DictationController::finishActions() {
  if (!finishActions_) finishActions_ = std::make_shared<ControllerFinishActions>(*this);
  return *finishActions_;
}

AudioSpeechMetrics DictationController::audioStreamerSpeechMetrics() const {
  return alternate_->speechMetrics();
}

void DictationController::keepAudioPastCleanUp(bool textDelivered, bool authoritativeEmpty,
                                               std::shared_ptr<AlternateSpeechAudioStreamer>& keptStreamer,
                                               std::shared_ptr<RecoverableAudioRecording>& keptRecording) {
  if (textDelivered) {
    if (auto streamer = alternate_->takeStreamer()) {
      streamer->finish();
      keptStreamer = std::move(streamer);
    }
    // Clean-up must neither delete this recording nor discard the
    // streamer's writer: the audio outlives the hand-over of the text.
    keptRecording = std::move(recoveryRecording_);
    recoveryRecording_.reset();
    recoveryRecordingMetrics_.reset();
    if (const auto review = review_->review()) review->markWorkComplete();
  } else if (authoritativeEmpty && review_->review()) {
    review_->review()->markWorkComplete();
  }
}

void DictationController::complete(const std::string& rawTranscript, const std::string& source,
                                   std::optional<AudioSpeechMetrics> audioMetrics) {
  // Everything later lines report is taken now: clean-up resets it, and the
  // owner may start the next dictation inside its callbacks.
  const DevelopmentTranscriptionProvider provider = activeTranscriptionProvider_;
  const std::string providerName = developmentTranscriptionProviderName(provider);
  const uint64_t sessionID = currentSessionID_;
  const std::optional<double> finishRequestedAt = explicitFinishRequestedAt_;
  const std::string finishPath =
      finishActions().completedImmediatelyFromFinalTurn() ? "final_turn_immediate" : "provider_terminal";
  const std::string traceID = diagnosticTraceID();
  const TranscriptDestination destination = transcriptDestination_;
  const std::shared_ptr<DictationFeedbackTrace> trace = feedback_.trace();

  std::optional<ServerDictationCheckpoint> checkpoint;
  if (const auto& review = review_->review(); review && review->remote())
    checkpoint = review->remote()->checkpoint();
  const bool authoritativeEmpty = DictationCompletion::isAuthoritativeEmptyServerCompletion(rawTranscript, serverOwnedDictation_, checkpoint);
  const TranscriptCleanupResult cleaned = TranscriptCleaner::cleaning(rawTranscript, true);

  std::optional<AudioSpeechMetrics> metrics = audioMetrics;
  if (!metrics && recoveryRecording_) metrics = recoveryRecordingMetrics_.value_or(AudioSpeechMetrics{});
  if (metrics) recordAudioSummary(sessionID, traceID, *metrics, rawTranscript);

  // The service answered nothing while the capture shows speech: the audio
  // is kept and offered, never thrown away as "no speech". An offer needs
  // the recording itself; without one the speech is still named.
  const bool speechUnanswered = cleaned.text.empty() && !authoritativeEmpty &&
                                platform::trimmingWhitespaceAndNewlines(rawTranscript).empty() && metrics &&
                                DictationCompletion::speechDetected(*metrics);
  if (speechUnanswered && recoveryRecording_) {
    Diagnostics::shared().record("[EmptyTranscriptRecovery] session=" + std::to_string(sessionID) +
                                 " action=offer_recording reason=speech_detected source=" + source);
    finishActions().presentRecoveryAvailable(DictationCompletion::kSpeechDetectedEmptyText);
    return;
  }

  std::shared_ptr<AlternateSpeechAudioStreamer> keptStreamer;
  std::shared_ptr<RecoverableAudioRecording> keptRecording;
  keepAudioPastCleanUp(!cleaned.text.empty(), authoritativeEmpty, keptStreamer, keptRecording);
  cleanUp();

  recordCleanup(traceID, source, cleaned, rawTranscript);
  if (cleaned.text.empty()) {
    if (authoritativeEmpty) {
      Diagnostics::shared().record("[ServerDictation] phase=accepted_empty_completion");
      feedback_.publishFinal(
          feedback_.present("", "final", destination, trace),
          [this](const std::string& final) { observer_->finalTranscript(final); }, trace);
      return;
    }
    observer_->dictationFailed(speechUnanswered        ? DictationCompletion::kRecoveryUnavailableText
                               : rawTranscript.empty() ? DictationCompletion::kNoSpeechText
                                                       : DictationCompletion::kFillerOnlyText);
    return;
  }
  Diagnostics::shared().record("[TranscriptionProvider] provider=" + providerName + " trace=" + traceID +
                               " final characters=" + characters(cleaned.text));
  const int64_t finishLatency = finishLatencyMilliseconds(provider, finishRequestedAt, clock_.systemUptimeSeconds());

  feedback_.publishFinal(feedback_.present(cleaned.text, "final", destination, trace),
                         [this](const std::string& final) { observer_->finalTranscript(final); }, trace);
  releaseHandedOverAudio(providerName, keptStreamer, keptRecording);
  if (provider == DevelopmentTranscriptionProvider::alternateSpeech)
    Diagnostics::shared().record("[AlternateSpeechFinish] session=" + std::to_string(sessionID) +
                                 " action=transcript_callback path=" + finishPath +
                                 " elapsedMilliseconds=" + std::to_string(finishLatency));
}

void DictationController::completeFinishedSession(uint64_t sessionID, const std::string& marker) {
  if (completion_.completionSessionID() == sessionID) {
    Diagnostics::shared().record("[AlternateSpeech] duplicate " + marker + " ignored session=" +
                                 std::to_string(sessionID));
    return;
  }
  if (activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::alternateSpeech &&
      !platform::trimmingWhitespaceAndNewlines(finishActions().accumulatedTranscript()).empty())
    finishActions().establishAlternateSpeechAuthority(sessionID, marker, "terminal_receipt");
  completion_.setCompletionSessionID(sessionID);
  alternate_->finish().cancelWatchdog();
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  platform::MainLoop::shared().post([weakSelf, sessionID] {
    if (auto self = weakSelf.lock()) self->handleCompletedTranscription(sessionID);
  });
}

void DictationController::handleCompletedTranscription(uint64_t sessionID) {
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  auto settle = [weakSelf, sessionID](std::optional<FinishedRecoveryRecording> recording) {
    auto self = weakSelf.lock();
    if (!self) {
      if (recording && recording->recording) recording->recording->deleteRecording();
      return;
    }
    self->actOnEmptyTranscriptVerdict(sessionID, std::move(recording));
    if (self->completion_.completionSessionID() == sessionID) self->completion_.setCompletionSessionID(std::nullopt);
  };
  if (!alternate_->streamer() && !finishActions_) {
    settle(std::nullopt);
    return;
  }
  finishActions().finalizeRecoveryRecording(std::move(settle));
}

void DictationController::actOnEmptyTranscriptVerdict(uint64_t sessionID,
                                                      std::optional<FinishedRecoveryRecording> recording) {
  if (sessionID != currentSessionID_) {
    if (recording && recording->recording) recording->recording->deleteRecording();
    return;
  }
  const std::string transcript = platform::trimmingWhitespaceAndNewlines(finishActions().accumulatedTranscript());
  const std::string session = std::to_string(sessionID);
  if (recording && recording->recording)
    Diagnostics::shared().record("[AudioSpeech] session=" + session + " " + recording->metrics.diagnosticDescription() +
                                 " retainedBytes=" + std::to_string(recording->recording->plaintextByteCount()) +
                                 " chunks=" + std::to_string(recording->recording->chunkCount()) +
                                 " encryptedFile=true");
  const int64_t attempts = finishActions().automaticRecoveryAttemptCount();
  const auto action = DictationCompletion::emptyTranscriptRecoveryAction(transcript, recording, attempts);
  Diagnostics::shared().record("[EmptyTranscriptRecovery] session=" + session +
                               " action=" + emptyTranscriptRecoveryActionName(action) +
                               " automaticRetryCount=" + std::to_string(attempts));
  switch (action) {
    case EmptyTranscriptRecoveryAction::deliverTranscript:
    case EmptyTranscriptRecoveryAction::failNoSpeech:
      // The finished recording is the completion's to delete: after the
      // owner has the text, or with the clean-up when nothing was heard.
      // The streamer's writer has let go of the file once it finished, so
      // nothing else would remove it before the next launch.
      if (recording && recording->recording) adoptFinishedRecoveryRecording(*recording);
      finishActions().completeWithBestTranscript();
      return;
    case EmptyTranscriptRecoveryAction::failRecoveryUnavailable:
      fail(DictationCompletion::kRecoveryUnavailableText, false);
      return;
    case EmptyTranscriptRecoveryAction::retryAutomatically:
      adoptFinishedRecoveryRecording(*recording);
      finishActions().resetAutomaticRecoveryAttempts();
      finishActions().startNextAutomaticRecoveryAttempt("empty_transcript");
      return;
    case EmptyTranscriptRecoveryAction::offerManualRecovery:
      // The offer is of this recording: the controller may hold none yet,
      // and an offer without one would drop audio that held speech.
      adoptFinishedRecoveryRecording(*recording);
      finishActions().presentRecoveryAvailable(DictationCompletion::kSpeechDetectedEmptyText);
      return;
  }
}

void DictationController::adoptFinishedRecoveryRecording(const FinishedRecoveryRecording& finished) {
  // The finished recording holds the whole session's audio; one held from
  // earlier in the session is superseded by it.
  if (recoveryRecording_ && recoveryRecording_ != finished.recording) {
    Diagnostics::shared().record("[EncryptedRecovery] provider=" +
                                 developmentTranscriptionProviderName(activeTranscriptionProvider_) +
                                 " phase=deleted reason=superseded_by_finished_recording chunks=" +
                                 std::to_string(recoveryRecording_->chunkCount()) +
                                 " bytes=" + std::to_string(recoveryRecording_->plaintextByteCount()));
    recoveryRecording_->deleteRecording();
  }
  setRecoveryRecording(finished.recording, finished.metrics);
}

void DictationController::acknowledgeVisibleTranscript(const std::string& text) {
  const std::string shown = DictationCompletion::normalizedWords(text);
  const auto previous = completion_.acknowledge(shown);
  if (!previous) return;
  if (state_ == State::recording && !shown.empty() && startup_.trace())
    startup_.trace()->mark(DictationLatencyTrace::Stage::firstVisibleWord);
  const bool alternate = activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::alternateSpeech;
  if (!alternate && activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe) return;
  bool trackerCleared = false;
  if (networkQualityTracker_) {
    trackerCleared = networkQualityTracker_->markVisibleTranscriptProgress(
        currentSessionID_,
        static_cast<int64_t>(platform::characterCount(shown)) - static_cast<int64_t>(platform::characterCount(*previous)),
        DictationCompletion::wordCount(shown) - DictationCompletion::wordCount(*previous));
  }
  const auto baseline = completion_.repairVisibleBaseline();
  if (!alternate || !baseline || shown == *baseline) return;
  completion_.endVisibleRepairWait();
  if (!trackerCleared) observer_->networkQualityChanged(DictationNetworkQualityState::recovered());
  const auto baselineCharacters = static_cast<int64_t>(platform::characterCount(*baseline));
  const auto currentCharacters = static_cast<int64_t>(platform::characterCount(shown));
  Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + std::to_string(currentSessionID_) +
                               " phase=visible_authority_restored transportGeneration=" +
                               std::to_string(alternate_->session().transportGeneration()) +
                               " baselineCharacters=" + std::to_string(baselineCharacters) +
                               " currentCharacters=" + std::to_string(currentCharacters) +
                               " characterDelta=" + std::to_string(currentCharacters - baselineCharacters));
}

}  // namespace rz
