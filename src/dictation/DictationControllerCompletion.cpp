// The controller's back half that the owner sees: the speech stream's live
// transcript and the completion that delivers the final text.

#include <algorithm>

#include "dictation/AlternateSpeechProviderSession.h"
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

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// The completion's session and its finish and recovery lanes over the
// controller itself: the alternate session's accumulated text, the
// streamer's recording with the speech measured in it, and the saved
// recording's series and offer. Owned by the controller and used only while
// it lives.
struct DictationController::CompletionHost final : DictationCompletion::Host, DictationFinishActions {
  explicit CompletionHost(DictationController& controller) : controller(controller) {}

  // ---- The session.
  DictationCompletion::Session session() const override {
    DictationCompletion::Session session;
    session.id = controller.currentSessionID_;
    session.provider = controller.activeTranscriptionProvider_;
    session.finishRequestedAt = controller.explicitFinishRequestedAt_;
    session.traceID = controller.diagnosticTraceID();
    session.destination = controller.transcriptDestination_;
    session.trace = controller.feedback_.trace();
    session.serverOwned = controller.serverOwnedDictation_;
    return session;
  }
  std::optional<ServerDictationCheckpoint> reviewCheckpoint() const override {
    const auto& review = controller.dictationRecordingReview_;
    if (review && review->remote()) return review->remote()->checkpoint();
    return std::nullopt;
  }
  std::shared_ptr<RecoverableAudioRecording> savedRecording() const override {
    return controller.recovery_->recording();
  }
  std::optional<AudioSpeechMetrics> savedRecordingMetrics() const override {
    return controller.recovery_->recordingMetrics();
  }
  void holdFinishedRecording(const FinishedRecoveryRecording& finished) override {
    controller.recovery_->supersedeRecording(
        finished.recording, finished.metrics,
        developmentTranscriptionProviderName(controller.activeTranscriptionProvider_));
  }
  DictationCompletion::KeptAudio keepDeliveredAudio() override {
    DictationCompletion::KeptAudio kept;
    if (auto streamer = std::exchange(controller.audioStreamer_, nullptr)) {
      streamer->finish();
      kept.releaseStreamer = [streamer] {
        if (const auto& writer = streamer->recoveryWriter()) writer->discard();
      };
    }
    kept.recording = controller.recovery_->takeRecording();
    endReviewWork();
    return kept;
  }
  void endReviewWork() override {
    if (controller.dictationRecordingReview_) controller.dictationRecordingReview_->markWorkComplete();
  }
  void cleanUp() override { controller.cleanUp(); }
  void publishFinal(const std::string& text, const DictationCompletion::Session& session) override {
    auto& feedback = controller.feedback_;
    feedback.publishFinal(feedback.present(text, "final", session.destination, session.trace),
                          controller.onTranscript, session.trace);
  }
  void reportFailure(const std::string& text) override {
    if (controller.onFailure) controller.onFailure(text);
  }
  void fail(const std::string& message) override { controller.fail(message, false); }
  void cancelFinishWatchdog() override { controller.alternateFinish_->cancelWatchdog(); }

  // ---- The finish and recovery lanes.
  std::string accumulatedTranscript() const override {
    return controller.alternateSpeechEvents().accumulator().transcript();
  }
  bool completedImmediatelyFromFinalTurn() const override {
    return controller.alternateSpeechFinish().completedImmediatelyFromFinalTurn();
  }
  void establishAlternateSpeechAuthority(uint64_t sessionID, const std::string& eventType,
                                         const std::string& authorityReason) override {
    controller.establishAlternateSpeechAuthority(sessionID, eventType, authorityReason);
  }
  void finalizeRecoveryRecording(std::function<void(std::optional<FinishedRecoveryRecording>)> completion) override {
    std::optional<FinishedRecoveryRecording> finished;
    if (const auto& streamer = controller.audioStreamer()) {
      if (auto recording = streamer->finalizedRecoveryRecording())
        finished = FinishedRecoveryRecording{recording, controller.audioStreamerSpeechMetrics(), true};
    }
    controller.mainThread_.post(
        [completion = std::move(completion), finished = std::move(finished)] { completion(finished); });
  }
  AudioSpeechMetrics speechMetricsSnapshot() const override { return controller.audioStreamerSpeechMetrics(); }
  int64_t automaticRecoveryAttemptCount() const override { return controller.recovery_->attempts().attemptCount(); }
  void resetAutomaticRecoveryAttempts() override { controller.recovery_->attempts().resetAttempts(); }
  void completeWithBestTranscript() override { controller.completeWithBestTranscript(); }
  void startNextAutomaticRecoveryAttempt(const std::string& source) override {
    controller.recovery_->attempts().startNext(source);
  }
  void presentRecoveryAvailable(const std::string& message) override {
    controller.recovery_->attempts().presentAvailable(message);
  }

  DictationController& controller;
};

void DictationController::makeCompletion() {
  completionHost_ = std::make_shared<CompletionHost>(*this);
  completer_ = std::make_unique<DictationCompletion>(*completionHost_, *completionHost_, weak_from_this(), clock_,
                                                    mainThread_);
}

// The live transcript's review lane: the controller's own review flow.
class DictationController::ControllerLiveReviewing final : public DictationLiveReviewing {
 public:
  explicit ControllerLiveReviewing(DictationController& controller) : controller_(controller) {}
  void consumeApprovedDictationReview(const std::string& event, const std::optional<std::string>& turn,
                                      std::optional<int64_t> turnID) override {
    controller_.consumeApprovedDictationReview(event, turn, turnID);
  }
  void publishDictationReviewPresentation(const std::string& text, uint64_t sessionID) override {
    controller_.publishDictationReviewPresentation(text, sessionID);
  }
  void completeReviewAcceptedDuringSupplementalRecovery(uint64_t sessionID) override {
    controller_.completeReviewAcceptedDuringSupplementalRecovery(sessionID);
  }

 private:
  DictationController& controller_;
};

// ---- Live transcript

bool DictationController::admitsSpeechStreamEvent(uint64_t sessionID) const {
  return sessionID == currentSessionID_ &&
         activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::speechStreamTranscribe &&
         (state_ == State::requestingPermission || state_ == State::recording || state_ == State::finishing ||
          state_ == State::recovering);
}

DictationLiveTranscript::Context DictationController::liveContext(uint64_t sessionID) {
  DictationLiveTranscript::Context context;
  context.sessionID = sessionID;
  context.recording = state_ == State::recording;
  context.recovery = supplementalRecovery_.get();
  context.review = dictationRecordingReview_.get();
  if (!liveReviewing_) liveReviewing_ = std::make_shared<ControllerLiveReviewing>(*this);
  context.reviewing = liveReviewing_.get();
  context.onDevice = onDeviceProvisional_.get();
  context.trace = feedback_.trace().get();
  context.preservesCommandText =
      terminalCommandTextPolicy_ && terminalCommandTextPolicy_(activeDestinationApplicationID_);
  context.now = clock_.systemUptimeSeconds();
  context.publishPartial = [this](const std::string& opening) {
    publishFeedbackObservedPartial(opening, LocalRecordingSource::primaryRecognizer, "primary_update");
  };
  return context;
}

void DictationController::consumeSpeechStreamPartial(const std::string& text, uint64_t sessionID) {
  if (!admitsSpeechStreamEvent(sessionID)) return;
  live_.partial(text, liveContext(sessionID));
}

void DictationController::consumeSpeechStreamCheckpoint(const SpeechStreamTurnCheckpoint& checkpoint,
                                                        uint64_t sessionID, bool publishesPresentation) {
  if (!admitsSpeechStreamEvent(sessionID)) return;
  live_.checkpoint(checkpoint, publishesPresentation, liveContext(sessionID));
}

void DictationController::consumeSpeechStreamObservation(const SpeechStreamTranscriptObservation& observation,
                                                         uint64_t sessionID) {
  if (supplementalRecovery_ && supplementalRecovery_->ownsPresentation()) return;
  if (!admitsSpeechStreamEvent(sessionID)) return;
  live_.observation(observation, liveContext(sessionID));
}

void DictationController::publishSpeechStreamTranscriptIfReady(uint64_t sessionID, const std::string& eventType) {
  live_.publishIfReady(eventType, liveContext(sessionID));
}

void DictationController::establishSpeechStreamAuthority(uint64_t sessionID, const std::string& eventType,
                                                         const std::string& authorityReason) {
  live_.establishAuthority(eventType, authorityReason, liveContext(sessionID));
}

std::string DictationController::dictationOpeningPresentation(const std::string& text, uint64_t sessionID) {
  return live_.openingPresentation(text, liveContext(sessionID));
}

// ---- Completion

std::string DictationController::diagnosticTraceID() const {
  const auto& trace = startup_.trace();
  return trace ? trace->id() : "none";
}

AudioSpeechMetrics DictationController::audioStreamerSpeechMetrics() const {
  if (!audioStreamer_ || !audioStreamerMetrics_) return {};
  return audioStreamerMetrics_->snapshot();
}

void DictationController::acknowledgeVisibleTranscript(const std::string& text) {
  const std::string shown = DictationCompletion::normalizedWords(text);
  const auto previous = completer_->acknowledge(shown);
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
  const auto baseline = completer_->repairVisibleBaseline();
  if (!alternate || !baseline || shown == *baseline) return;
  completer_->endVisibleRepairWait();
  if (!trackerCleared && onNetworkQualityChange) onNetworkQualityChange(DictationNetworkQualityState::recovered());
  const auto baselineCharacters = static_cast<int64_t>(platform::characterCount(*baseline));
  const auto currentCharacters = static_cast<int64_t>(platform::characterCount(shown));
  Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + std::to_string(currentSessionID_) +
                               " phase=visible_authority_restored transportGeneration=" +
                               std::to_string(alternate_->transportGeneration()) +
                               " baselineCharacters=" + std::to_string(baselineCharacters) +
                               " currentCharacters=" + std::to_string(currentCharacters) +
                               " characterDelta=" + std::to_string(currentCharacters - baselineCharacters));
}

void DictationController::recordTranscriptObservation(uint64_t sessionID,
                                                      const AlternateSpeechTranscriptObservation& observation) {
  const auto audio = DictationCompletion::audioMilliseconds(audioStreamerSpeechMetrics());
  const bool automatic =
      activeStreamingConfiguration_.mode == AlternateSpeechStreamingConfiguration::Mode::automaticTurns;
  Diagnostics::shared().record(
      "[AlternateSpeechTranscript] session=" + std::to_string(sessionID) + " trace=" + diagnosticTraceID() +
      " mode=" + (automatic ? "automatic_turns_640" : "manual_explicit_completion") +
      " event=" + observation.eventType + " eventCharacters=" + std::to_string(observation.eventCharacterCount) +
      " previousCharacters=" + std::to_string(observation.previousCharacterCount) +
      " characters=" + std::to_string(observation.characterCount) +
      " characterDelta=" + std::to_string(observation.characterCount - observation.previousCharacterCount) +
      " previousWords=" + std::to_string(observation.previousWordCount) +
      " words=" + std::to_string(observation.wordCount) +
      " wordDelta=" + std::to_string(observation.wordCount - observation.previousWordCount) +
      " suspectedJoinedTurnBoundary=" + boolText(observation.suspectedJoinedTurnBoundary) +
      " turnBoundarySpaceInserted=" + boolText(observation.turnBoundarySpaceInserted) +
      " audioCapturedMilliseconds=" + std::to_string(audio.captured) +
      " audioVoicedMilliseconds=" + std::to_string(audio.voiced));
}

}  // namespace rz
