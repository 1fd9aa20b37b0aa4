// Transport failures of a streaming provider while a dictation is open.
//
// The alternate provider climbs one ladder: while capture goes on, its
// repairs and deferral (AlternateSpeechRepairLadder); at the finish, the
// on-device transcript within its allowance; otherwise the recording is kept
// for re-transcription. Without a usable recovery recording the failure is
// terminal at once.
//
// The speech stream repairs itself; when it gives up, the failure is
// classified (SpeechStreamFailurePolicy) and carried out here.
//
// Main thread only. Every task holds the controller weakly and re-checks the
// session before it acts.

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/AlternateSpeechLiveRepair.h"
#include "dictation/AlternateSpeechRepairLadder.h"

#include "dictation/DictationAudioCapture.h"
#include "dictation/DictationController.h"
#include "dictation/HybridOnDeviceLane.h"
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

// Shown by the three paths here that end in recoveryAvailable: a finish handed to the recovery for
// a manual retry, a failed finish with retained audio, and a stream failure with retained audio.
constexpr const char* kRecordingSavedText =
    "Your recording is saved. Try again when you’re ready, or choose Discard.";
// Used for failBatchOwnedWithoutCapture, which ends the session through fail() because no
// recording is left to offer for a retry.
constexpr const char* kBatchLostCaptureText =
    "The complete recording could not be saved. Recovery cannot verify this dictation.";

// Translates state by state instead of casting, so the order of either enum can change without
// misreporting a state to the policy.
SpeechStreamFailureFacts::State factsState(DictationController::State state) {
  using S = DictationController::State;
  using F = SpeechStreamFailureFacts::State;
  // No default case, so a compiler that checks enum switches can point out a state added to the
  // controller but not here.
  switch (state) {
    case S::idle: return F::idle;
    case S::requestingPermission: return F::requestingPermission;
    case S::recording: return F::recording;
    case S::finishing: return F::finishing;
    case S::recovering: return F::recovering;
    case S::recoveryAvailable: return F::recoveryAvailable;
  }
  // Reached only by a value outside the enum, which then reads as no session under way.
  return F::idle;
}

}  // namespace

// ---- State of the ladder

AlternateSpeechRepairLadder& DictationController::repairLadder() const { return alternate_->repair(); }

// ---- 1. Entry

void DictationController::handleRecoverableTransportFailure(uint64_t sessionID, const std::string& message,
                                                            const std::string& stage,
                                                            const NetworkFailureSignal* signal) {
  // A report can arrive after its session was replaced; it must not reach the tracker or fail the
  // dictation now under way.
  if (sessionID != currentSessionID_) return;
  // The tracker hears of the failure before any early exit below, so a failure that ends the
  // session at once still counts. A concrete signal is preferred; without one, only the stage text
  // describes the failure.
  if (networkQualityTracker_) {
    if (signal)
      networkQualityTracker_->transportFailed(sessionID, *signal);
    else
      networkQualityTracker_->transportFailed(sessionID, stage);
  }
  if (onRecoverableTransportFailureForTesting) onRecoverableTransportFailureForTesting(sessionID, message, stage);
  // Repair, deferral and re-transcription all depend on the recording, so without a usable one the
  // state no longer matters.
  if (!repairLadder().recoveryRecordingUsable()) {
    fail(message, false);
    return;
  }
  // In these states there is neither a live capture to repair nor a finish to complete, so the
  // failure ends the session.
  if (state_ == State::idle || state_ == State::requestingPermission || state_ == State::recovering ||
      state_ == State::recoveryAvailable) {
    fail(message, false);
    return;
  }
  // Only recording and finishing are left here. While finishing, an engine that still runs
  // together with a finish task means audio is still being captured, so repair is possible. For
  // example, recording goes to the ladder, finishing with a running engine and a finish task goes
  // there too, and finishing with a stopped engine takes the on-device finish below.
  const bool captureContinues =
      state_ == State::recording ||
      (state_ == State::finishing && microphone_->engine()->isRunning() && finishTask_ != nullptr);
  if (!captureContinues) {
    finishAlternateSpeechWithAppleOrRecover(sessionID, message, "confirmed_transport_failure",
                                            Repair::kAppleFallbackAllowanceMilliseconds);
    return;
  }
  repairLadder().transportFailedWhileCapturing(sessionID, message);
}

// ---- 2. Finishing with the on-device transcript or recovering

void DictationController::finishAlternateSpeechWithAppleOrRecover(uint64_t sessionID, const std::string& message,
                                                                   const std::string& reason,
                                                                   int64_t allowanceMilliseconds) {
  // The conditions are checked again because this method does not rely on its caller's checks.
  // Recording is accepted as well, although the entry above comes here only while finishing.
  if (sessionID != currentSessionID_ || activeTranscriptionProvider_ != Provider::alternateSpeech ||
      (state_ != State::recording && state_ != State::finishing))
    return;
  // A startup still pending counts as a lane: it may yet deliver a session within the allowance.
  const bool laneAbsent = !onDevice_->bridge()->session() && !onDevice_->bridge()->hasStartupTask();
  // The on-device transcript must not replace live text that already has authority, and a failed
  // or absent lane can give none. Either way the recording is preserved at once instead of waiting
  // out the allowance.
  if (live_.authorityEstablished() || onDevice_->startupFailed() || onDevice_->bridge()->startupFailed() ||
      laneAbsent) {
    recovery_->preserveAfterTransportFailure(sessionID, message);
    return;
  }
  // A second failure report must not arm another watchdog or replace the fallback that is running.
  // The bridge clears this flag when it is reset.
  if (onDevice_->bridge()->fallbackFinalizationStarted) return;
  // Must come before the watchdog and the fallback, whose callbacks act only while the state is
  // finishing.
  if (state_ == State::recording) setState(State::finishing);
  auto& repair = repairLadder().state();
  // The deferred failure is settled by this finish, so its message is not left behind to be acted
  // on again.
  repair.pendingTransportFailureMessage.reset();
  // The order matters: first the engine and tap stop, so no new buffers arrive, then the fan-out
  // passes on what it holds, and only then is the streamer told that its audio is complete.
  // Finishing the streamer earlier would cut off the tail.
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("recording finalized");
  removeInputTapIfNeeded();
  if (hybridFanout_) hybridFanout_->flush(true);
  if (audioStreamer_) audioStreamer_->finish();

  const std::string session = std::to_string(sessionID);
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  // The returned token identifies this one watchdog. The callback keeps a copy, so it can tell
  // that it was called off even if the slot has since been given to another timer.
  auto timer = finish_->holdWatchdog();
  // Armed before the fallback starts, so a fallback that answers immediately already has a
  // watchdog to cancel.
  scheduler_.schedule(
      std::chrono::milliseconds(allowanceMilliseconds), platform::MainLoop::shared(),
      [weakSelf, timer, sessionID, message, allowanceMilliseconds, session] {
        auto self = weakSelf.lock();
        if (!self || timer->isCancelled()) return;
        // The allowance may run out after the session has ended, moved on or gained authoritative
        // text; preserving the recording then would override that result.
        if (sessionID != self->currentSessionID_ || self->state_ != State::finishing ||
            self->live_.authorityEstablished())
          return;
        self->finish_->releaseWatchdog(timer);
        // The on-device lane is taken down completely before recovery begins: the pending startup,
        // then the running session, then the bridge's hold on it.
        self->onDevice_->bridge()->cancelStartup();
        if (const auto& analyzer = self->onDevice_->bridge()->session()) {
          // The explicit cancel is made only from major version 26 on; below that the session is
          // just released.
          if (self->operatingSystemMajorVersion_ >= 26) analyzer->cancel();
        }
        self->onDevice_->bridge()->releaseSession();
        // Makes a later call of this method go straight to recovery instead of waiting for a lane
        // that has already timed out.
        self->onDevice_->markStartupFailed();
        // A late answer from the fallback then stops at its cancellation check and cannot preserve
        // the recording a second time.
        self->repairLadder().state().cancelAppleFallbackTask();
        Diagnostics::shared().record("[HybridTranscription] session=" + session +
                                         " phase=apple_fallback_timeout primaryProvider=alternateSpeech "
                                         "allowanceMilliseconds=" +
                                         std::to_string(allowanceMilliseconds) + " action=encrypted_recovery",
                                     DiagnosticLevel::warning);
        self->recovery_->preserveAfterTransportFailure(sessionID, message);
      },
      platform::TimerClock::continuous);

  Diagnostics::shared().record("[HybridTranscription] session=" + session +
                               " phase=transcription_failure_apple_fallback_started reason=" + reason +
                               " alternateSpeechAuthoritative=false allowanceMilliseconds=" +
                               std::to_string(allowanceMilliseconds));
  // Any earlier fallback is called off before the new token takes the slot, so its completion
  // returns without acting.
  repair.cancelAppleFallbackTask();
  auto fallback = makeDictationTask();
  repair.appleFallbackTask = fallback;
  // The completion and the watchdog race to settle the finish. Whichever comes first disarms the
  // other: the watchdog cancels the fallback task, and an unavailable fallback cancels the
  // watchdog.
  onDevice_->finishWithFallback(
      sessionID, reason, true, [weakSelf, fallback, sessionID, message](HybridAppleFallbackOutcome outcome) {
        auto self = weakSelf.lock();
        if (!self || fallback->isCancelled()) return;
        if (sessionID != self->currentSessionID_) return;
        auto& repair = self->repairLadder().state();
        // Compared by identity, so that this completion never empties a slot that already holds a
        // newer fallback.
        if (repair.appleFallbackTask == fallback) repair.appleFallbackTask.reset();
        // Only an unavailable transcript needs recovery here; other outcomes just empty the slot.
        // The watchdog is cancelled first, or it could preserve the same recording again when it
        // fires.
        if (outcome == HybridAppleFallbackOutcome::unavailable && self->state_ == State::finishing) {
          self->finish_->cancelWatchdog();
          self->recovery_->preserveAfterTransportFailure(sessionID, message);
        }
      });
}

// ---- 3. Classifying a speech-stream failure

SpeechStreamFailureFacts DictationController::speechStreamFailureFacts(const SpeechStreamSessionError& error) const {
  // Null when there is no recovery or it holds no capture. isAvailable is itself an optional
  // callback, and an unset one counts as not available.
  const auto capture = supplementalRecovery_ ? supplementalRecovery_->capture() : nullptr;
  SpeechStreamFailureFacts facts;
  facts.state = factsState(state_);
  facts.speechStreamProvider = activeTranscriptionProvider_ == Provider::speechStreamTranscribe;
  facts.updateRequired = error.kind() == SpeechStreamSessionError::Kind::updateRequired;
  facts.supplementalRecovery = supplementalRecovery_ != nullptr;
  facts.supplementalCaptureAvailable = capture && capture->isAvailable && capture->isAvailable();
  facts.supplementalOwnsPresentation = supplementalRecovery_ && supplementalRecovery_->ownsPresentation();
  // A stream that is already gone retains nothing, so it reads as false instead of being
  // dereferenced.
  facts.retainedAudioForRetry = speechStream_->stream() && speechStream_->stream()->hasRetainedAudioForRetry();
  facts.historyFinishSnapshot = reviewState_.historyFinishSnapshot.has_value();
  facts.explicitFinishPending = reviewState_.explicitFinishPending;
  return facts;
}

// Can be called for each failure that asks for an update. Without an admission object only the
// diagnostic is written, and the session's own handling goes on unchanged.
void DictationController::admitRequiredUpdate() {
  Diagnostics::shared().record("[AppUpdateRequired] phase=controller_failure category=update_required");
  if (updateAdmission_) {
    // Set before the re-evaluation, which could otherwise run on the old value.
    updateAdmission_->requiresUpdate = true;
    updateAdmission_->reevaluate();
  }
}

// Capture stops; what it caught stays with the recording for the recovery.
void DictationController::stopCaptureKeepingRecording(const std::string& reason) {
  // Capture ends first, then the fan-out is flushed, and the stream's input is closed last, so
  // buffers still held in the fan-out are not cut off.
  capture_->stopAudioEngineAndReleaseFirstTapPreparation(reason);
  removeInputTapIfNeeded();
  // The flag is false only when the speech stream is the primary provider, the same rule the
  // on-device bridge follows when it attaches.
  if (hybridFanout_) hybridFanout_->flush(activeTranscriptionProvider_ != Provider::speechStreamTranscribe);
  speechStream_->endInput();
}

// Needs a supplementalRecovery_, which it uses without a check. Capture is stopped only after the
// recovery has taken ownership and ended its monitoring.
void DictationController::handFinishToSupplementalRecovery(uint64_t sessionID) {
  supplementalRecovery_->takeOwnership();
  supplementalRecovery_->stopMonitoring();
  stopCaptureKeepingRecording("Primary recording retained for recovery");
  // If a batch transcription was interrupted before, it runs again at once and the session keeps
  // finishing; otherwise the session waits for the user.
  if (recovery_->interruptedBatchTranscribe()) {
    setState(State::finishing);
    finishSupplementalRecovery(supplementalRecovery_, sessionID);
  } else {
    // The state changes before the offer is published, so whoever hears of the offer already finds
    // the session ready for a retry.
    setState(State::recoveryAvailable);
    publishRecoveryAvailable(kRecordingSavedText);
  }
}

// Prefers the supplemental recording and falls back to the audio the stream retains. On false
// nothing has been changed: capture and state are as they were, and ending the session is left to
// the caller.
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

// Gathers the facts, lets the policy choose, then carries out that one action. The facts are taken
// once, before any side effect, because the actions below change the very state they describe.
void DictationController::handleSpeechStreamFailure(const SpeechStreamSessionError& error, uint64_t sessionID) {
  if (sessionID != currentSessionID_) return;
  const auto facts = speechStreamFailureFacts(error);
  const auto decision = classifySpeechStreamFailure(facts);
  const std::string session = std::to_string(sessionID);

  // Done ahead of the switch so that an update requirement is registered whichever action follows,
  // whether the recording is preserved or the session fails. An ignored report registers nothing.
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
      // The recording passes to the recovery before the stream is cancelled. The session is
      // neither failed nor moved to another state here.
      supplementalRecovery_->takeOwnership();
      supplementalRecovery_->stopMonitoring();
      speechStream_->cancelStream();
      Diagnostics::shared().record("[AppUpdateRequired] phase=recording_preserved recovery=true");
      return;
    case SpeechStreamFailureAction::takeOverLive:
      // Capture and state stay untouched, so the user can keep speaking while the live backup
      // supplies the text.
      repairLadder().state().primarySpeechUsesLiveBackup = true;
      supplementalRecovery_->takeOwnership();
      Diagnostics::shared().record("[PrimarySpeechRecovery] session=" + session +
                                   " phase=takeover preserved=true isRecording=true partialDelivered=false");
      return;
    case SpeechStreamFailureAction::batchAlreadyOwns:
      // The batch recovery already owns the outcome, so losing the stream changes nothing for the
      // user and is only recorded.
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
      // Goes into the diagnostic only; it has no say in which of the two actions is carried out.
      const bool appleActive = onDevice_->bridge()->session() != nullptr && !onDevice_->startupFailed() &&
                               !onDevice_->bridge()->startupFailed();
      Diagnostics::shared().record("[SpeechStream] session=" + session + " phase=controller_failure category=" +
                                       error.diagnosticCategory() + " appleProvisionalActive=" +
                                       (appleActive ? "true" : "false") + " localBufferDurationMilliseconds=" +
                                       std::to_string(AlternateSpeechLiveRepair::kLocalBufferDurationMilliseconds),
                                   DiagnosticLevel::warning);
      if (decision.action == SpeechStreamFailureAction::fail) {
        fail(error.userText(), false);
        return;
      }
      // Unlike a failed finish, this path also tells the recording review that the finish begins,
      // after capture has stopped and before the retry is offered.
      stopCaptureKeepingRecording("Dictation recovery waiting for retry");
      if (dictationRecordingReview_) dictationRecordingReview_->beginFinish();
      setState(State::recoveryAvailable);
      publishRecoveryAvailable(kRecordingSavedText);
      return;
    }
    case SpeechStreamFailureAction::failRequiringUpdate:
      // The second argument marks the failure as one that only an app update resolves, unlike the
      // plain failure above.
      fail(error.userText(), true);
      return;
  }
}

// ---- The speech stream reconnecting

void DictationController::noticeSpeechStreamRecovery(bool reconnecting) {
  // Reports the recovery and nothing else: a drain requirement set by an earlier reconnect
  // remains.
  if (!reconnecting) {
    if (onNetworkQualityChange) onNetworkQualityChange(DictationNetworkQualityState::recovered());
    return;
  }
  // A reconnect during the finish means audio may still be on its way to the service, so the
  // finish is marked as needing a drain. While recording there is no finish to mark.
  if (state_ == State::finishing) dictationFinishRequiresDrain_ = true;
  // A reconnect alone does not show whether the network or the service is at fault, so the cause
  // and the path are reported as unknown, with medium confidence.
  if (onNetworkQualityChange)
    onNetworkQualityChange(DictationNetworkQualityState::degraded(NetworkQualityAssessment::warning(
        NetworkFailureAttribution::unknown, NetworkEvidenceConfidence::medium, NetworkQualityReason::recognizerLag,
        NetworkPathSnapshot::unknown())));
}

}  // namespace rz
