// The session operations of the dictation controller: the start and the
// permission step, the stop with its audio tail,
// discarding, the clean-up that ends every session, the draft edits made
// while recording and the feedback panel's hold on a session.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/AppleSpeechProviderSession.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationController.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "dictation/AlternateSpeechLiveRepair.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "dictation/DictationRecoveryFlow.h"
#include "foundation/Diagnostics.h"
#include "foundation/DictationLatencyTrace.h"
#include "foundation/UserFacingFailure.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "services/AppUpdateAdmission.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

constexpr const char* kMicrophoneRefusedText = "Allow microphone access in Settings to start dictating.";
// How often the feedback panel's settle looks at the session again.
constexpr platform::Duration kFeedbackSettlePoll = std::chrono::milliseconds(25);


std::string boolText(bool value) { return value ? "true" : "false"; }



}  // namespace

// ---- Start

std::optional<DictationAttempt> DictationController::finish() {
  if (feedbackFinishActive_ || state_ == State::idle) return std::nullopt;
  // Read first: a cancelled start ends its session.
  auto actedOn = attempt_;
  switch (state_) {
    case State::idle: break;
    case State::requestingPermission:
      cancelPendingStartup("second toggle while requesting microphone permission");
      break;
    case State::recording: finishRecording(false); break;
    case State::finishing:
    case State::recovering: break;
    case State::recoveryAvailable: recovery_->retry(); break;
  }
  return actedOn;
}

void DictationController::start(DictationAttempt attempt) {
  if (feedbackFinishActive_) return;
  if (state_ != State::idle) {
    finish();
    return;
  }
  if (updateAdmission_ && (updateAdmission_->startupCheckPending || updateAdmission_->requiresUpdate ||
                           updateAdmission_->restartCommitted)) {
    if (updateAdmission_->showRequiredUpdate) updateAdmission_->showRequiredUpdate();
    Diagnostics::shared().record("[UpdateHandoff] state=new_dictation_blocked");
    return;
  }
  if (updateAdmission_) updateAdmission_->completedDictationWithPreparedUpdate = false;
  transcriptDestination_ = attempt.destination();
  // A start without a gesture is accepted here: its trace begins now.
  auto latencyTrace = attempt.trace();
  if (!latencyTrace) {
    latencyTrace = std::make_shared<DictationLatencyTrace>(clock_);
    latencyTrace->mark(DictationLatencyTrace::Stage::gestureAccepted);
  }
  latencyTrace->mark(DictationLatencyTrace::Stage::startupEntered);
  startup_.begin(attempt.requestedAt().value_or(clock_.referenceDateSeconds()), attempt.id(),
                 std::move(latencyTrace));
  attempt_ = std::move(attempt);
  // The dictation's trace begins with its first state change; begun only
  // at the recording start, that change would land in the previous trace.
  feedback_.beginRecordingTrace();
  setState(State::requestingPermission);
  const uint64_t generation = ++startupGeneration_;
  // A task already stored is replaced, not cancelled.
  auto task = makeDictationTask();
  startupTask_ = task;
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  mainThread_.post([weakSelf, generation, task] {
    if (task->isCancelled()) return;
    if (auto self = weakSelf.lock()) self->requestPermissionsAndStart(generation);
  });
}

void DictationController::requestPermissionsAndStart(uint64_t generation) {
  const double startedAt = clock_.referenceDateSeconds();
  Diagnostics::shared().record("[MicrophonePermission] request started statusBefore=" +
                               platform::microphoneAuthorizationLogName(configuration_.microphoneAuthorization->status()));
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  auto task = startupTask_;
  // The request may answer more than once (or never); only the first answer
  // of a still-current start goes on.
  auto answered = std::make_shared<bool>(false);
  configuration_.microphonePermissionRequest([weakSelf, generation, startedAt, task, answered](bool allowed) {
    auto self = weakSelf.lock();
    if (!self) return;
    const auto statusAfter = self->configuration_.microphoneAuthorization->status();
    const int64_t duration = static_cast<int64_t>((self->clock_.referenceDateSeconds() - startedAt) * 1000.0);
    Diagnostics::shared().record("[MicrophonePermission] allowed=" + boolText(allowed) +
                                 " statusAfter=" + platform::microphoneAuthorizationLogName(statusAfter) +
                                 " durationMilliseconds=" + std::to_string(std::max<int64_t>(duration, 0)));
    if (*answered || dictationTaskCancelled(task) || generation != self->startupGeneration_ ||
        self->state_ != State::requestingPermission) {
      Diagnostics::shared().record("[MicrophonePermission] stale startup ignored generation=" +
                                   std::to_string(generation));
      return;
    }
    *answered = true;
    self->continueAfterPermission(generation, startedAt, allowed);
  });
}

void DictationController::continueAfterPermission(uint64_t generation, double, bool allowed) {
  startup_.recordPhase("microphone_permission_resolved", std::string("allowed=") + boolText(allowed));
  if (!allowed) {
    fail(kMicrophoneRefusedText, false);
    return;
  }
  startup_.recordPhase("launch_microphone_wait_started", std::nullopt);
  auto task = startupTask_;
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  auto proceed = [weakSelf, generation, task] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->adoptLaunchMicrophoneIfIdle();
    if (dictationTaskCancelled(task) || generation != self->startupGeneration_ || self->state_ != State::requestingPermission)
      return;
    self->continueAfterLaunchMicrophone(generation);
  };
  microphone_->whenLaunchWarmupSettled(std::move(proceed));
}

void DictationController::continueAfterLaunchMicrophone(uint64_t) {
  startup_.recordPhase("launch_microphone_ready", std::nullopt);
  startRecording();
}

void DictationController::cancelPendingStartup(const std::string& reason) {
  if (state_ != State::requestingPermission) return;
  ++startupGeneration_;
  cancelDictationTask(startupTask_);
  endedAttempt_ = std::exchange(attempt_, std::nullopt);
  setState(State::idle);
  startup_.clear();
  preparation_->cancelPreparation(reason);
  Diagnostics::shared().record("[DictationStartup] cancelled reason=" + reason);
}

// ---- Stop

void DictationController::finishRecording(bool historyOnly) {
  if (state_ != State::recording) return;
  feedback_.trace()->append("recording_stopped", {});
  if (supplementalRecovery_) supplementalRecovery_->stopMonitoring();
  explicitFinishRequestedAt_ = clock_.systemUptimeSeconds();
  setState(State::finishing);
  const uint64_t sessionID = currentSessionID_;
  const std::string session = std::to_string(sessionID);
  const bool supplementalOwns = supplementalRecovery_ && supplementalRecovery_->ownsPresentation();
  // The batch recovery that took over as the live backup finishes the
  // session; the review only stops recording.
  if (alternate_->repairLadder().state().primarySpeechUsesLiveBackup && !historyOnly && supplementalOwns) {
    if (const auto review = review_->review()) review->beginFinish();
    finishSupplementalRecovery(supplementalRecovery_, sessionID);
    return;
  }
  if (review_->review()) {
    review_->finish(sessionID, historyOnly);
    return;
  }
  if (supplementalOwns) {
    finishSupplementalRecovery(supplementalRecovery_, sessionID);
    return;
  }
  alternate_->finish().clearCompletedImmediatelyFromFinalTurn();
  if (alternate_->finish().explicitFinishAction(sessionID) == AlternateSpeechFinish::ExplicitFinishAction::completeImmediately) {
    // The last automatic turn is already the provider's final word.
    Diagnostics::shared().record("[AudioTail] session=" + session + " capture=skipped configuredDurationMilliseconds=" +
                                 std::to_string(activeTrailingCaptureMilliseconds_) +
                                 " reason=final_turn_already_committed");
    finish_->finalize(sessionID);
    return;
  }
  Diagnostics::shared().record("[AudioTail] session=" + session + " capture=started durationMilliseconds=" +
                               std::to_string(activeTrailingCaptureMilliseconds_));
  cancelDictationTask(finishTask_);
  const int64_t tail =
      activeTrailingCaptureMilliseconds_ == 0 || activeTrailingCaptureMilliseconds_ == 300
          ? activeTrailingCaptureMilliseconds_
          : 300;
  if (tail == 0) {
    finish_->finalize(sessionID);
    return;
  }
  auto task = makeDictationTask();
  finishTask_ = task;
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  scheduler_.schedule(
      std::chrono::milliseconds(tail), mainThread_,
      [weakSelf, task, sessionID] {
        if (task->isCancelled()) return;
        auto self = weakSelf.lock();
        if (!self || self->state_ != State::finishing || self->currentSessionID_ != sessionID) return;
        self->finishTask_.reset();
        self->finish_->finalize(sessionID);
      },
      platform::TimerClock::continuous);
}

std::optional<DictationAttempt> DictationController::discard(const std::string& reason) {
  if (state_ == State::idle) return std::nullopt;
  if (const auto review = review_->review()) review->markWorkDiscarded();
  feedback_.trace()->append("recording_cancelled", {{"reason", reason}});
  Diagnostics::shared().record("[TranscriptionProvider] provider=" +
                               developmentTranscriptionProviderName(activeTranscriptionProvider_) +
                               " phase=discarded state=" + stateName(state_));
  cleanUp();
  return endedAttempt_;
}

void DictationController::cancelSpeechStreamTransportAndPreparation(const std::string& reason) {
  speechStream_->cancel();
  finish_->cancelSpeechStreamFinish();
  live_.reset();
  // The speech-stream lane moves on to a new generation; a prepared
  // connection is cancelled with the same reason. The other lanes are not
  // this session's to end.
  preparation_->cancelSpeechStreamPreparation(reason);
}

// The session's review, offers and presentation go first, before the
// session id moves on.
void DictationController::releaseSessionPresentation() {
  // Recovery deadlines of the old session become stale.
  recovery_->endSessionDeadlines();
  // The feedback draft survives only a feedback finish.
  review_->endSession();
  endSpeechBubbleProcessing();
  (void)observer_->correctionUndoOffered(nullptr);
  (void)observer_->redoOffered(nullptr);
  if (supplementalRecovery_) {
    supplementalRecovery_->cancel();
    supplementalRecovery_.reset();
  }
  if (configuration_.networkQualityTracker && configuration_.networkQualityTracker->activeSessionID() == currentSessionID_)
    configuration_.networkQualityTracker->endSession("dictation_cleanup", true);
  alternate_->cancelPingProbe("dictation_cleanup");
}

// Capture, the providers' sessions and their connections.
void DictationController::releaseCaptureAndProviders() {
  // The engine stops, then the tap comes off.
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("dictation cleanup");
  capture_->removeInputTapIfNeeded();
  appleSpeech_->cancel();
  cancelSpeechStreamTransportAndPreparation("dictation cleanup");
  if (hybridFanout_) {
    hybridFanout_->cancel();
    hybridFanout_.reset();
  }
  // The on-device bridge's start in flight and its analyzer go with the
  // session.
  onDevice_->releaseBridge();
  if (hybridRecoveryCapture_) {
    // Printed with the session id already advanced above, as the log's
    // readers expect it (it names the next session, not the discarded one).
    const auto scheduled = hybridRecoveryCapture_->snapshot();
    Diagnostics::shared().record("[RecordingRecovery] session=" + std::to_string(currentSessionID_) +
                                 " phase=discarded reason=cleanup scheduledChunks=" +
                                 std::to_string(scheduled.scheduledChunks) +
                                 " scheduledBytes=" + std::to_string(scheduled.scheduledBytes));
    hybridRecoveryCapture_->discard();
    hybridRecoveryCapture_.reset();
  }
  live_.setAuthorityEstablished(false);
  onDevice_->clearMarks();
  // The streamer's recording is thrown away with the session.
  if (const auto& streamer = alternate_->streamer()) {
    streamer->finish();
    if (auto writer = streamer->recoveryWriter()) writer->discard();
  }
  alternate_->session().stopLanes();
  alternate_->repairLadder().endSession();
  (void)alternate_->takeStreamer();
  alternate_->releaseLevelReporter();
  recordingStartedAt_.reset();
  alternate_->session().tearDown();
  preparation_->setPreparationState(PreparationState::idle);
  alternate_->session().cancel();
}

void DictationController::cleanUp() {
  // The order matters: the review and the offers go before the session id
  // moves on, and the state observer runs last, with everything released.
  releaseSessionPresentation();
  // Every task of the old session finds itself stale.
  ++currentSessionID_;
  ++startupGeneration_;
  cancelDictationTask(startupTask_);
  cancelDictationTask(finishTask_);
  finish_->cancelWatchdog();
  alternate_->finish().reset();
  alternate_->events().reset();
  finish_->cancelSpeechStreamFinish();
  recovery_->attempts().advanceGeneration();
  recovery_->attempts().cancel();
  completer_->endSession();
  releaseCaptureAndProviders();
  // Audio a feedback report kept is no longer here: it survives this.
  recovery_->discardRecording(developmentTranscriptionProviderName(activeTranscriptionProvider_), "cleanup");
  recovery_->resetSession();
  explicitFinishRequestedAt_.reset();
  activeTranscriptionProvider_ = configuration_.transcriptionProvider;
  // The session ends here: the idle state report and the outcome that
  // follows carry its attempt; a later idle report carries none.
  endedAttempt_ = std::exchange(attempt_, std::nullopt);
  setState(State::idle);
  startup_.clear();
}

const DictationAttempt* DictationController::outcomeAttempt(const std::optional<DictationAttempt>& attempt,
                                                            const std::string& outcome) {
  if (attempt) return &*attempt;
  Diagnostics::shared().record("[DictationOutcome] outcome=" + outcome + " attempt=none action=dropped",
                               DiagnosticLevel::warning);
  return nullptr;
}

bool DictationController::hasAccountMaintenanceWork() const {
  return state_ != State::idle || startupTask_ || finishTask_ || recovery_->attempts().hasTask() || speechStream_->hasStartupTask() ||
         finish_->hasSpeechStreamFinish() || alternate_->repairLadder().hasTask();
}

// ---- Draft edits while recording

DictationDraftEdits& DictationController::draftEdits() const { return *review_; }

// ---- Feedback finish

void DictationController::beginFinishForFeedback() {
  if (feedbackFinishActive_) return;
  feedbackFinishActive_ = true;
  // The draft's history is kept for a restarted dictation before the stop
  // ends its review.
  review_->captureFeedbackContinuation();
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("feedback opened");
  if (state_ == State::requestingPermission) {
    cancelPendingStartup("feedback opened");
  } else if (state_ == State::recording) {
    finishRecording(false);
  }
  Diagnostics::shared().record("[FeedbackCapture] action=finish_requested microphoneStopped=true insertion=false");
}

void DictationController::settleFinishForFeedback(std::chrono::milliseconds timeout, std::function<void()> completion) {
  // Holds the controller weakly across every suspension and goes on only
  // while it lives.
  auto settle = [](std::weak_ptr<DictationController> weak, platform::Duration deadline,
                   std::function<void()> completion) -> platform::Task<void> {
    while (true) {
      auto self = weak.lock();
      if (!self) co_return;
      const auto state = self->state_;
      const bool settling = state == State::requestingPermission || state == State::recording ||
                            state == State::finishing || state == State::recovering;
      if (!settling || self->clock_.continuous() >= deadline) break;
      auto& scheduler = self->scheduler_;
      self.reset();
      co_await platform::sleepFor(scheduler, kFeedbackSettlePoll, {}, platform::TimerClock::continuous);
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (self->state_ != State::idle) {
      // The session did not settle, or it ended with a kept recording: what
      // it recorded but did not finish is kept for the report. The input
      // ends first, so what is buffered reaches the stream's journal.
      if (self->hybridFanout_) self->hybridFanout_->flush(false);
      self->speechStream_->endInput();
      std::shared_ptr<SpeechStreamRecoveryJournal> journal;
      if (auto stream = self->speechStream_->stream()) {
        self.reset();
        journal = co_await stream->detachRecordingForFeedback();
        self = weak.lock();
        if (!self) co_return;
        self->speechStream_->release();
      }
      // The saved recording, or else the streamer's finished one; the
      // streamer goes either way.
      auto recording = self->recovery_->takeRecording();
      if (auto streamer = self->alternate_->takeStreamer()) {
        streamer->finish();
        auto finalized = streamer->finalizedRecoveryRecording();
        if (!recording) recording = std::move(finalized);
      }
      if (journal || recording) self->recovery_->retainFeedbackAudio(std::move(journal), std::move(recording));
      self->cleanUp();
    }
    self->feedbackFinishActive_ = false;
    Diagnostics::shared().record("[FeedbackCapture] action=finish_settled microphoneStopped=true restartReady=" +
                                 boolText(self->state_ == State::idle));
    if (completion) completion();
  };
  platform::spawnOnMain(settle(weak_from_this(), clock_.continuous() + timeout, std::move(completion)));
}

}  // namespace rz
