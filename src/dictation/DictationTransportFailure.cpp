// Transport failures of a streaming provider while a dictation is open.
//
// The alternate provider climbs one ladder: a live repair into a fresh
// connection that replays the whole session (at most two repairs per
// session, two connection attempts each, 250 ms apart); when that cannot be
// done, deferral (capture and the recovery recording go on, the failure is
// remembered for the finish); at the finish, the on-device transcript within
// its allowance; otherwise the recording is kept for re-transcription.
// Without a usable recovery recording the failure is terminal at once.
//
// The speech stream repairs itself; when it gives up, the failure is
// classified (SpeechStreamFailurePolicy) and carried out here.
//
// Main thread only. Every task holds the controller weakly and re-checks the
// session (and, for a repair, the transport generation and the recording
// state) before it acts.

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/AlternateSpeechLiveRepair.h"

#include "dictation/DictationAudioCapture.h"
#include "dictation/AlternateSpeechFailureDiagnostic.h"
#include "dictation/DictationController.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "dictation/SpeechStreamFailurePolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/cancellation_error.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"
#include "recovery/RecoveryStorage.h"
#include "services/AppUpdateAdmission.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamErrors.h"
#include "transport/DictationRecordingReview.h"

namespace rz {

namespace {

using Provider = DevelopmentTranscriptionProvider;
using Repair = AlternateSpeechLiveRepair;

constexpr double kAccessTokenMinimumValiditySeconds = 60.0;
constexpr const char* kRecordingSavedText =
    "Your recording is saved. Try again when you’re ready, or choose Discard.";
constexpr const char* kBatchLostCaptureText =
    "The complete recording could not be saved. Recovery cannot verify this dictation.";

void postToMain(std::function<void()> task) { platform::MainLoop::shared().post(std::move(task)); }

// The diagnostic of a failed repair attempt; none for a cancellation,
// which ends the repair silently.
std::optional<std::string> failureDiagnostic(std::exception_ptr error) {
  if (platform::isCancellationError(error)) return std::nullopt;
  return AlternateSpeechFailureDiagnostic::value(error);
}

SpeechStreamFailureFacts::State factsState(DictationController::State state) {
  using S = DictationController::State;
  using F = SpeechStreamFailureFacts::State;
  switch (state) {
    case S::idle: return F::idle;
    case S::requestingPermission: return F::requestingPermission;
    case S::recording: return F::recording;
    case S::finishing: return F::finishing;
    case S::recovering: return F::recovering;
    case S::recoveryAvailable: return F::recoveryAvailable;
  }
  return F::idle;
}

}  // namespace

// ---- State of the ladder

AlternateSpeechLiveRepair& DictationController::liveRepair() {
  if (!liveRepair_) liveRepair_ = std::make_shared<AlternateSpeechLiveRepair>();
  return *liveRepair_;
}

bool DictationController::hasAlternateSpeechLiveRepairTask() const { return liveRepair_ && liveRepair_->task; }

int DictationController::alternateSpeechLiveRepairStarts() const { return liveRepair_ ? liveRepair_->starts : 0; }

bool DictationController::alternateSpeechLiveRepairInProgress() const {
  return liveRepair_ && liveRepair_->inProgress;
}

std::optional<std::string> DictationController::pendingTransportFailureMessage() const {
  return liveRepair_ ? liveRepair_->pendingTransportFailureMessage : std::nullopt;
}

void DictationController::endTransportFailureLadder() {
  if (liveRepair_) liveRepair_->endSession();
}

void DictationController::beginTransportFailureLadder() { liveRepair().beginRecording(); }

bool DictationController::encryptedRecoveryRecordingUsable() const {
  // Read afresh every time: the writer can fail on the capture thread.
  if (!audioStreamer_) return false;
  const auto& writer = audioStreamer_->recoveryWriter();
  return writer && !writer->recoveryUnavailable();
}

void DictationController::reportAlternateSpeechDegraded(bool repair) {
  if (!onNetworkQualityChange) return;
  const auto path = networkPathObserver_ ? networkPathObserver_->currentSnapshot() : NetworkPathSnapshot::unknown();
  auto assessment = NetworkQualityAssessment::warning(NetworkFailureAttribution::transportDegraded,
                                                      NetworkEvidenceConfidence::medium,
                                                      NetworkQualityReason::liveTranscriptionRepair, path);
  if (path.isLocallyUnavailable()) {
    assessment.attribution = NetworkFailureAttribution::localNetwork;
    assessment.confidence = NetworkEvidenceConfidence::high;
  }
  if (!repair)
    assessment.reason = path.isLocallyUnavailable() ? NetworkQualityReason::localPathUnavailable
                                                    : NetworkQualityReason::streamingStalled;
  onNetworkQualityChange(DictationNetworkQualityState::degraded(assessment));
}

// ---- 1. Entry

void DictationController::handleRecoverableTransportFailure(uint64_t sessionID, const std::string& message,
                                                            const std::string& stage,
                                                            const NetworkFailureSignal* signal) {
  if (sessionID != currentSessionID_) return;
  if (networkQualityTracker_) {
    if (signal)
      networkQualityTracker_->transportFailed(sessionID, *signal);
    else
      networkQualityTracker_->transportFailed(sessionID, stage);
  }
  if (onRecoverableTransportFailureForTesting) onRecoverableTransportFailureForTesting(sessionID, message, stage);
  if (!encryptedRecoveryRecordingUsable()) {
    fail(message, false);
    return;
  }
  if (state_ == State::idle || state_ == State::requestingPermission || state_ == State::recovering ||
      state_ == State::recoveryAvailable) {
    fail(message, false);
    return;
  }
  const bool captureContinues =
      state_ == State::recording ||
      (state_ == State::finishing && microphone_->engine()->isRunning() && finishTask_ != nullptr);
  if (!captureContinues) {
    finishAlternateSpeechWithAppleOrRecover(sessionID, message, "confirmed_transport_failure",
                                            Repair::kAppleFallbackAllowanceMilliseconds);
    return;
  }
  if (beginAlternateSpeechLiveRepair(sessionID, message)) return;
  auto& repair = liveRepair();
  const std::string session = std::to_string(sessionID);
  if (repair.pendingTransportFailureMessage) {
    Diagnostics::shared().record("[EncryptedRecovery] session=" + session + " duplicate_transport_failure_ignored=true");
    return;
  }
  repair.pendingTransportFailureMessage = message;
  if (audioStreamer_) audioStreamer_->journal().detachProviderStreamForRepair();
  alternate_->tearDown();
  Diagnostics::shared().record("[EncryptedRecovery] session=" + session + " phase=transport_failed captureContinues=true");
}

// ---- 2. Starting a live repair

bool DictationController::beginAlternateSpeechLiveRepair(uint64_t sessionID, const std::string& message) {
  if (sessionID != currentSessionID_ || activeTranscriptionProvider_ != Provider::alternateSpeech ||
      state_ != State::recording || !encryptedRecoveryRecordingUsable())
    return false;
  auto& repair = liveRepair();
  const std::string session = std::to_string(sessionID);
  if (repair.inProgress) {
    Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + session +
                                 " phase=duplicate_failure_ignored transportGeneration=" +
                                 std::to_string(alternate_->transportGeneration()));
    return true;
  }
  if (repair.starts >= Repair::kMaximumStarts) {
    deferAlternateSpeechToBatchRecovery(sessionID, message, "session_repair_limit");
    return true;
  }
  ++repair.starts;
  repair.inProgress = true;
  // A second repair before the shown text moved keeps the first baseline.
  if (!completion_.repairVisibleBaseline()) completion_.awaitVisibleRepairProgress(completion_.latestAcknowledgedVisibleTranscript());
  const uint64_t generation = alternate_->advanceGeneration();
  alternateEvents_->clearRequestID();
  alternate_->tearDown();
  if (audioStreamer_) audioStreamer_->journal().detachProviderStreamForRepair();
  reportAlternateSpeechDegraded(true);
  Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + session +
                               " phase=started repairStart=" + std::to_string(repair.starts) +
                               " maximumStarts=2 transportGeneration=" + std::to_string(generation) +
                               " captureContinues=true");
  repair.cancelTask();
  auto task = makeDictationTask();
  repair.task = task;
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  postToMain([weakSelf, sessionID, generation, task, message] {
    auto self = weakSelf.lock();
    if (!self || task->isCancelled()) return;
    // Attempt 1 begins only for the session, state and generation it was
    // started for.
    if (sessionID != self->currentSessionID_ || self->state_ != State::recording ||
        self->alternate_->transportGeneration() != generation)
      return;
    self->runAlternateSpeechRepairAttempt(sessionID, generation, task, 1, message);
  });
  return true;
}

// ---- 3. The repair task

namespace {

void recordReconnecting(const std::string& session, uint64_t generation, int attempt, int64_t replayChunks,
                        int64_t replayBytes) {
  Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + session +
                               " phase=reconnecting transportGeneration=" + std::to_string(generation) +
                               " attempt=" + std::to_string(attempt) +
                               " maximumAttempts=2 replayChunks=" + std::to_string(replayChunks) +
                               " replayBytes=" + std::to_string(replayBytes) +
                               " replayScope=whole_session captureContinues=true");
}

}  // namespace

void DictationController::runAlternateSpeechRepairAttempt(uint64_t sessionID, uint64_t generation,
                                                          DictationTask task, int attempt,
                                                          const std::string& message) {
  const std::string session = std::to_string(sessionID);
  auto streamer = audioStreamer_;
  std::optional<AlternateSpeechContinuityAudioJournal::ReplacementStream> replacement;
  if (streamer) {
    streamer->journal().detachProviderStreamForRepair();
    replacement = streamer->journal().makeReplacementStream(true);
  }
  if (!replacement) {
    deferAlternateSpeechToBatchRecovery(sessionID, message, "continuity_stream_unavailable");
    return;
  }
  // The new connection's failures must be heard again.
  streamer->clearReportedFailure();
  alternateEvents_->accumulator().beginReplacementGeneration(replacement->replayChunks > 0);
  recordReconnecting(session, generation, attempt, replacement->replayChunks, replacement->replayBytes);
  auto stream = std::make_shared<AlternateSpeechReplacement>(
      AlternateSpeechReplacement{replacement->stream, replacement->replayChunks, replacement->replayBytes});
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  auto failed = [weakSelf, sessionID, generation, task, attempt, message, session](std::exception_ptr error) {
    auto self = weakSelf.lock();
    const auto diagnostic = failureDiagnostic(error);
    if (!self || task->isCancelled() || !diagnostic) return;
    Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + session +
                                     " phase=attempt_failed transportGeneration=" + std::to_string(generation) +
                                     " attempt=" + std::to_string(attempt) + " " + *diagnostic,
                                 DiagnosticLevel::warning);
    // A stale repair ends silently, after either attempt: a stop during the
    // pause must not open a connection for a finishing session.
    const bool current = sessionID == self->currentSessionID_ && self->state_ == State::recording &&
                         self->alternate_->transportGeneration() == generation;
    if (attempt >= AlternateSpeechLiveRepair::kAttemptsPerRepair) {
      if (current) self->deferAlternateSpeechToBatchRecovery(sessionID, message, "attempts_exhausted");
      return;
    }
    if (!current) return;
    self->scheduler_.schedule(
        AlternateSpeechLiveRepair::kAttemptSpacing, platform::MainLoop::shared(),
        [weakSelf, sessionID, generation, task, attempt, message] {
          auto self = weakSelf.lock();
          if (!self || task->isCancelled()) return;
          if (sessionID != self->currentSessionID_ || self->state_ != State::recording ||
              self->alternate_->transportGeneration() != generation)
            return;
          self->runAlternateSpeechRepairAttempt(sessionID, generation, task, attempt + 1, message);
        },
        platform::TimerClock::continuous);
  };
  alternateSpeechAccessToken_(
      kAccessTokenMinimumValiditySeconds,
      [weakSelf, sessionID, generation, task, stream, failed](std::optional<std::string>, std::exception_ptr error) {
        postToMain([weakSelf, sessionID, generation, task, stream, failed, error] {
          auto self = weakSelf.lock();
          if (!self || task->isCancelled()) return;
          if (error) {
            failed(error);
            return;
          }
          self->alternate_->openReplacement(
              sessionID, generation, self->audioStreamer_, stream->stream, self->activeStreamingConfiguration_,
              [weakSelf, sessionID, generation, task, failed](std::exception_ptr opened) {
                auto self = weakSelf.lock();
                if (!self || task->isCancelled()) return;
                if (opened) {
                  failed(opened);
                  return;
                }
                self->alternateSpeechRepairConnected(sessionID, generation, task);
              });
        });
      });
}

void DictationController::alternateSpeechRepairConnected(uint64_t sessionID, uint64_t generation,
                                                         const DictationTask& task) {
  if (sessionID != currentSessionID_ || alternate_->transportGeneration() != generation) return;
  // The new stream runs: what it sent counts as sent, later failures may
  // start the next repair, and the shown text's progress ends the visible
  // wait.
  if (audioStreamer_) audioStreamer_->journal().confirmRepairedContinuity();
  auto& repair = liveRepair();
  repair.inProgress = false;
  if (repair.task == task) repair.task.reset();
}

// ---- 4. Deferral

void DictationController::deferAlternateSpeechToBatchRecovery(uint64_t sessionID, const std::string& message,
                                                              const std::string& reason) {
  if (sessionID != currentSessionID_) return;
  auto& repair = liveRepair();
  repair.cancelTask();
  repair.inProgress = false;
  completion_.endVisibleRepairWait();
  repair.pendingTransportFailureMessage = message;
  if (audioStreamer_) audioStreamer_->journal().detachProviderStreamForRepair();
  alternate_->tearDown();
  reportAlternateSpeechDegraded(false);
  Diagnostics::shared().record("[AlternateSpeechLiveRepair] session=" + std::to_string(sessionID) +
                                   " phase=terminal_batch_deferred reason=" + reason +
                                   " repairStarts=" + std::to_string(repair.starts) +
                                   " captureContinues=true encryptedRecoveryContinues=true "
                                   "audioCursorAuthority=no_provider_audio_cursor",
                               DiagnosticLevel::warning);
}

// ---- 5. Finishing with the on-device transcript or recovering

void DictationController::finishAlternateSpeechWithAppleOrRecover(uint64_t sessionID, const std::string& message,
                                                                   const std::string& reason,
                                                                   int64_t allowanceMilliseconds) {
  if (sessionID != currentSessionID_ || activeTranscriptionProvider_ != Provider::alternateSpeech ||
      (state_ != State::recording && state_ != State::finishing))
    return;
  const bool laneAbsent = !hybridAppleBridge_->session() && !hybridAppleBridge_->hasStartupTask();
  if (live_.authorityEstablished() || hybridAppleStartupFailed_ || hybridAppleBridge_->startupFailed() ||
      laneAbsent) {
    preserveCurrentRecordingAfterTransportFailure(sessionID, message);
    return;
  }
  if (hybridAppleBridge_->fallbackFinalizationStarted) return;
  if (state_ == State::recording) setState(State::finishing);
  auto& repair = liveRepair();
  repair.pendingTransportFailureMessage.reset();
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("recording finalized");
  removeInputTapIfNeeded();
  if (hybridFanout_) hybridFanout_->flush(true);
  if (audioStreamer_) audioStreamer_->finish();

  const std::string session = std::to_string(sessionID);
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  auto timer = finish_->holdWatchdog();
  scheduler_.schedule(
      std::chrono::milliseconds(allowanceMilliseconds), platform::MainLoop::shared(),
      [weakSelf, timer, sessionID, message, allowanceMilliseconds, session] {
        auto self = weakSelf.lock();
        if (!self || timer->isCancelled()) return;
        if (sessionID != self->currentSessionID_ || self->state_ != State::finishing ||
            self->live_.authorityEstablished())
          return;
        self->finish_->releaseWatchdog(timer);
        self->hybridAppleBridge_->cancelStartup();
        if (const auto& analyzer = self->hybridAppleBridge_->session()) {
          if (self->operatingSystemMajorVersion_ >= 26) analyzer->cancel();
        }
        self->hybridAppleBridge_->releaseSession();
        self->hybridAppleStartupFailed_ = true;
        self->liveRepair().cancelAppleFallbackTask();
        Diagnostics::shared().record("[HybridTranscription] session=" + session +
                                         " phase=apple_fallback_timeout primaryProvider=alternateSpeech "
                                         "allowanceMilliseconds=" +
                                         std::to_string(allowanceMilliseconds) + " action=encrypted_recovery",
                                     DiagnosticLevel::warning);
        self->preserveCurrentRecordingAfterTransportFailure(sessionID, message);
      },
      platform::TimerClock::continuous);

  Diagnostics::shared().record("[HybridTranscription] session=" + session +
                               " phase=transcription_failure_apple_fallback_started reason=" + reason +
                               " alternateSpeechAuthoritative=false allowanceMilliseconds=" +
                               std::to_string(allowanceMilliseconds));
  repair.cancelAppleFallbackTask();
  auto fallback = makeDictationTask();
  repair.appleFallbackTask = fallback;
  finishWithHybridAppleFallbackIfAvailable(
      sessionID, reason, true, [weakSelf, fallback, sessionID, message](HybridAppleFallbackOutcome outcome) {
        auto self = weakSelf.lock();
        if (!self || fallback->isCancelled()) return;
        if (sessionID != self->currentSessionID_) return;
        auto& repair = self->liveRepair();
        if (repair.appleFallbackTask == fallback) repair.appleFallbackTask.reset();
        if (outcome == HybridAppleFallbackOutcome::unavailable && self->state_ == State::finishing) {
          self->finish_->cancelWatchdog();
          self->preserveCurrentRecordingAfterTransportFailure(sessionID, message);
        }
      });
}

// ---- 6. Classifying a speech-stream failure

SpeechStreamFailureFacts DictationController::speechStreamFailureFacts(const SpeechStreamSessionError& error) const {
  const auto capture = supplementalRecovery_ ? supplementalRecovery_->capture() : nullptr;
  SpeechStreamFailureFacts facts;
  facts.state = factsState(state_);
  facts.speechStreamProvider = activeTranscriptionProvider_ == Provider::speechStreamTranscribe;
  facts.updateRequired = error.kind() == SpeechStreamSessionError::Kind::updateRequired;
  facts.supplementalRecovery = supplementalRecovery_ != nullptr;
  facts.supplementalCaptureAvailable = capture && capture->isAvailable && capture->isAvailable();
  facts.supplementalOwnsPresentation = supplementalRecovery_ && supplementalRecovery_->ownsPresentation();
  facts.retainedAudioForRetry = speechStream_->stream() && speechStream_->stream()->hasRetainedAudioForRetry();
  facts.historyFinishSnapshot = reviewState_.historyFinishSnapshot.has_value();
  facts.explicitFinishPending = reviewState_.explicitFinishPending;
  return facts;
}

void DictationController::admitRequiredUpdate() {
  Diagnostics::shared().record("[AppUpdateRequired] phase=controller_failure category=update_required");
  if (updateAdmission_) {
    updateAdmission_->requiresUpdate = true;
    updateAdmission_->reevaluate();
  }
}

// Capture stops; what it caught stays with the recording for the recovery.
void DictationController::stopCaptureKeepingRecording(const std::string& reason) {
  capture_->stopAudioEngineAndReleaseFirstTapPreparation(reason);
  removeInputTapIfNeeded();
  if (hybridFanout_) hybridFanout_->flush(activeTranscriptionProvider_ != Provider::speechStreamTranscribe);
  speechStream_->endInput();
}

void DictationController::handFinishToSupplementalRecovery(uint64_t sessionID) {
  supplementalRecovery_->takeOwnership();
  supplementalRecovery_->stopMonitoring();
  stopCaptureKeepingRecording("Primary recording retained for recovery");
  if (recovery_->interruptedBatchTranscribe()) {
    setState(State::finishing);
    finishSupplementalRecovery(supplementalRecovery_, sessionID);
  } else {
    setState(State::recoveryAvailable);
    publishRecoveryAvailable(kRecordingSavedText);
  }
}

bool DictationController::keepRecordingAfterFailedFinish(uint64_t sessionID) {
  const auto capture = supplementalRecovery_ ? supplementalRecovery_->capture() : nullptr;
  if (capture && capture->isAvailable && capture->isAvailable()) {
    handFinishToSupplementalRecovery(sessionID);
    return true;
  }
  const auto& stream = speechStream_->stream();
  if (!stream || !stream->hasRetainedAudioForRetry()) return false;
  stopCaptureKeepingRecording("Dictation recovery waiting for retry");
  setState(State::recoveryAvailable);
  publishRecoveryAvailable(kRecordingSavedText);
  return true;
}

void DictationController::handleSpeechStreamFailure(const SpeechStreamSessionError& error, uint64_t sessionID) {
  if (sessionID != currentSessionID_) return;
  const auto facts = speechStreamFailureFacts(error);
  const auto decision = classifySpeechStreamFailure(facts);
  const std::string session = std::to_string(sessionID);

  if (facts.updateRequired && decision.action != SpeechStreamFailureAction::ignore) admitRequiredUpdate();
  // The bubble's outline stops showing progress the stream will never make.
  if (decision.notifiesSpeechBubble && speechBubbleProcessing_.session() == sessionID)
    sendSpeechBubbleProcessingEvent(SpeechBubbleProcessingEvent::failed(sessionID, reviewRevision()));

  switch (decision.action) {
    case SpeechStreamFailureAction::ignore:
      return;
    case SpeechStreamFailureAction::failExplicitFinish:
      // A pending normal stop of a reviewed dictation ends as that stop's
      // failure, once.
      failExplicitSpeechFinish(sessionID, "provider_failure");
      return;
    case SpeechStreamFailureAction::preserveForUpdate:
      supplementalRecovery_->takeOwnership();
      supplementalRecovery_->stopMonitoring();
      speechStream_->cancelStream();
      Diagnostics::shared().record("[AppUpdateRequired] phase=recording_preserved recovery=true");
      return;
    case SpeechStreamFailureAction::takeOverLive:
      liveRepair().primarySpeechUsesLiveBackup = true;
      supplementalRecovery_->takeOwnership();
      Diagnostics::shared().record("[PrimarySpeechRecovery] session=" + session +
                                   " phase=takeover preserved=true isRecording=true partialDelivered=false");
      return;
    case SpeechStreamFailureAction::batchAlreadyOwns:
      Diagnostics::shared().record("[SupplementalRecovery] session=" + session +
                                   " phase=primary_failure_while_batch_owned");
      return;
    case SpeechStreamFailureAction::takeOverFinishing:
      handFinishToSupplementalRecovery(sessionID);
      return;
    case SpeechStreamFailureAction::failBatchOwnedWithoutCapture:
      Diagnostics::shared().record("[SupplementalRecovery] session=" + session +
                                   " phase=primary_failure_while_batch_owned");
      fail(kBatchLostCaptureText, false);
      return;
    case SpeechStreamFailureAction::offerRetainedAudio:
    case SpeechStreamFailureAction::fail: {
      const bool appleActive = hybridAppleBridge_->session() != nullptr && !hybridAppleStartupFailed_ &&
                               !hybridAppleBridge_->startupFailed();
      Diagnostics::shared().record("[SpeechStream] session=" + session + " phase=controller_failure category=" +
                                       error.diagnosticCategory() + " appleProvisionalActive=" +
                                       (appleActive ? "true" : "false") + " localBufferDurationMilliseconds=" +
                                       std::to_string(AlternateSpeechLiveRepair::kLocalBufferDurationMilliseconds),
                                   DiagnosticLevel::warning);
      if (decision.action == SpeechStreamFailureAction::fail) {
        fail(error.userText(), false);
        return;
      }
      stopCaptureKeepingRecording("Dictation recovery waiting for retry");
      if (dictationRecordingReview_) dictationRecordingReview_->beginFinish();
      setState(State::recoveryAvailable);
      publishRecoveryAvailable(kRecordingSavedText);
      return;
    }
    case SpeechStreamFailureAction::failRequiringUpdate:
      fail(error.userText(), true);
      return;
  }
}

// ---- The speech stream reconnecting

void DictationController::noticeSpeechStreamRecovery(bool reconnecting) {
  if (!reconnecting) {
    if (onNetworkQualityChange) onNetworkQualityChange(DictationNetworkQualityState::recovered());
    return;
  }
  if (state_ == State::finishing) dictationFinishRequiresDrain_ = true;
  if (onNetworkQualityChange)
    onNetworkQualityChange(DictationNetworkQualityState::degraded(NetworkQualityAssessment::warning(
        NetworkFailureAttribution::unknown, NetworkEvidenceConfidence::medium, NetworkQualityReason::recognizerLag,
        NetworkPathSnapshot::unknown())));
}

}  // namespace rz
