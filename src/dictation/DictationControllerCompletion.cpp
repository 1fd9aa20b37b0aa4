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

// The completion's session and its finish and recovery lanes over the
// controller itself: the alternate session's accumulated text, the
// streamer's recording with the speech measured in it, and the saved
// recording's series and offer. Owned by the controller and used only while
// it lives.
struct DictationController::CompletionHost final : DictationCompletion::Host, DictationFinishActions {
  explicit CompletionHost(DictationController& controller) : controller(controller) {}

  // ---- The session.
  DictationCompletion::Session session() const override {
    // The session is handed out by value, so the completion can go on with these fields after a
    // clean-up has moved the controller to another state. Anything that must still be known once
    // the session is over belongs in here.
    DictationCompletion::Session session;
    session.id = controller.currentSessionID_;
    session.provider = controller.activeTranscriptionProvider_;
    session.finishRequestedAt = controller.explicitFinishRequestedAt_;
    session.traceID = controller.startup_.traceID();
    session.destination = controller.transcriptDestination_;
    session.trace = controller.feedback_.trace();
    session.serverOwned = controller.configuration_.serverOwnedDictation;
    return session;
  }
  std::optional<ServerDictationCheckpoint> reviewCheckpoint() const override {
    // Two conditions must hold: a review exists and it has a remote side. A session that lacks
    // either yields no checkpoint, which callers must treat as a normal answer.
    const auto& review = controller.review_->review();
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
    // The streamer is taken out of the alternate lane and finished at once, but its recovery
    // writer is discarded only when the completion calls `releaseStreamer`. The closure's own
    // reference keeps the streamer alive until then. With no streamer `releaseStreamer` stays
    // unset, so it has to be checked before it is called.
    if (auto streamer = controller.alternate_->takeStreamer()) {
      streamer->finish();
      kept.releaseStreamer = [streamer] {
        // A streamer may have no recovery writer; then there is nothing to discard.
        if (const auto& writer = streamer->recoveryWriter()) writer->discard();
      };
    }
    kept.recording = controller.recovery_->takeRecording();
    endReviewWork();
    return kept;
  }
  void endReviewWork() override {
    if (const auto& review = controller.review_->review()) review->markWorkComplete();
  }
  void cleanUp() override { controller.cleanUp(); }
  void publishFinal(const std::string& text, const DictationCompletion::Session& session) override {
    // Destination and trace come from the session passed in, not from the controller's current
    // fields, because the state is already idle when the final text goes out. The text goes
    // through `present` first, and what that returns is what gets published.
    auto& feedback = controller.feedback_;
    feedback.publishFinal(feedback.present(text, "final", session.destination, session.trace), session.trace);
  }
  void reportFailure(const std::string& text) override {
    // The change to idle comes before this report, so the attempt is looked up in `endedAttempt_`;
    // `attempt_` is gone by then. With no ended attempt the owner hears nothing.
    if (const auto* attempt = outcomeAttempt(controller.endedAttempt_, "failed"))
      controller.observer_->dictationFailed(text, *attempt);
  }
  // The false means that a failure raised by the completion does not ask for an app update.
  void fail(const std::string& message) override { controller.fail(message, false); }
  void cancelFinishWatchdog() override { controller.alternate_->finish().cancelWatchdog(); }

  // ---- The finish and recovery lanes.
  std::string accumulatedTranscript() const override {
    return controller.alternate_->events().accumulator().transcript();
  }
  bool completedImmediatelyFromFinalTurn() const override {
    return controller.alternate_->finish().completedImmediatelyFromFinalTurn();
  }
  void establishAlternateSpeechAuthority(uint64_t sessionID, const std::string& eventType,
                                         const std::string& authorityReason) override {
    controller.alternate_->establishAuthority(sessionID, eventType, authorityReason);
  }
  void finalizeRecoveryRecording(std::function<void(std::optional<FinishedRecoveryRecording>)> completion) override {
    // Stays empty when there is no streamer or the streamer has no finalized recording. The
    // completion is posted in that case too, so a caller gets its answer in a later main-thread
    // turn, not inside this call.
    std::optional<FinishedRecoveryRecording> finished;
    if (const auto& streamer = controller.alternate_->streamer()) {
      if (auto recording = streamer->finalizedRecoveryRecording())
        finished = FinishedRecoveryRecording{recording, controller.audioStreamerSpeechMetrics(), false};
    }
    // The file is looked at once the wait is over, when the verdict is
    // made: a recording whose file went meanwhile cannot be re-transcribed.
    controller.mainThread_.post([completion = std::move(completion), finished = std::move(finished)]() mutable {
      if (finished) finished->fileExists = finished->recording->fileExists();
      completion(finished);
    });
  }
  AudioSpeechMetrics speechMetricsSnapshot() const override { return controller.audioStreamerSpeechMetrics(); }
  // The count, the reset, the next attempt and the offer all go to the recovery lane's one
  // `attempts()` object; this host keeps no counter of its own that could drift from it.
  int64_t automaticRecoveryAttemptCount() const override { return controller.recovery_->attempts().attemptCount(); }
  void resetAutomaticRecoveryAttempts() override { controller.recovery_->attempts().resetAttempts(); }
  void completeWithBestTranscript() override { controller.alternate_->completeWithBestTranscript(); }
  void startNextAutomaticRecoveryAttempt(const std::string& source) override {
    controller.recovery_->attempts().startNext(source);
  }
  void presentRecoveryAvailable(const std::string& message) override {
    controller.recovery_->attempts().presentAvailable(message);
  }

  DictationController& controller;
};

void DictationController::makeCompletion() {
  // The host has to exist first, since the completion is built on references to it, once for each
  // of its two roles. `weak_from_this` needs the controller to be owned by a shared_ptr already;
  // called from the constructor it would give an empty pointer.
  completionHost_ = std::make_shared<CompletionHost>(*this);
  completer_ = std::make_unique<DictationCompletion>(*completionHost_, *completionHost_, weak_from_this(), clock_,
                                                    mainThread_);
}

// ---- Completion

AudioSpeechMetrics DictationController::audioStreamerSpeechMetrics() const {
  return alternate_->speechMetrics();
}

void DictationController::acknowledgeVisibleTranscript(const std::string& text) {
  const std::string shown = DictationCompletion::normalizedWords(text);
  // Swaps in the new text and gives back the one shown before. An empty result ends the call here,
  // ahead of the latency mark, the tracker and the repair check.
  const auto previous = completer_->acknowledge(shown);
  if (!previous) return;
  if (state_ == State::recording && !shown.empty() && startup_.trace())
    startup_.trace()->mark(DictationLatencyTrace::Stage::firstVisibleWord);
  // Only the two providers tested here go on to the network-quality and repair steps; the latency
  // mark above applies to every provider.
  const bool alternate = activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::alternateSpeech;
  if (!alternate && activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe) return;
  // Stays false without a tracker, so that the owner is then told of the recovery directly further
  // down.
  bool trackerCleared = false;
  if (configuration_.networkQualityTracker) {
    // Both arguments are changes, not totals: from "hello" to "hello world" gives 6 characters and
    // 1 word. The casts come before the subtraction so that a text that shrinks gives a negative
    // number, here -6.
    trackerCleared = configuration_.networkQualityTracker->markVisibleTranscriptProgress(
        currentSessionID_,
        static_cast<int64_t>(platform::characterCount(shown)) - static_cast<int64_t>(platform::characterCount(*previous)),
        DictationCompletion::wordCount(shown) - DictationCompletion::wordCount(*previous));
  }
  // A pending repair counts as visible once the shown words differ from the baseline in any way; a
  // shorter text ends the wait as well as a longer one.
  const auto baseline = completer_->repairVisibleBaseline();
  if (!alternate || !baseline || shown == *baseline) return;
  completer_->endVisibleRepairWait();
  // Skipped when the tracker answered true, so the direct notice goes out only if the tracker did
  // not clear the state itself.
  if (!trackerCleared) observer_->networkQualityChanged(DictationNetworkQualityState::recovered());
  const auto baselineCharacters = static_cast<int64_t>(platform::characterCount(*baseline));
  const auto currentCharacters = static_cast<int64_t>(platform::characterCount(shown));
  // Only character counts are logged, not the dictated words. A baseline of 40 and a current text
  // of 52 give a delta of 12.
  Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + std::to_string(currentSessionID_) +
                               " phase=visible_authority_restored transportGeneration=" +
                               std::to_string(alternate_->session().transportGeneration()) +
                               " baselineCharacters=" + std::to_string(baselineCharacters) +
                               " currentCharacters=" + std::to_string(currentCharacters) +
                               " characterDelta=" + std::to_string(currentCharacters - baselineCharacters));
}

}  // namespace rz
