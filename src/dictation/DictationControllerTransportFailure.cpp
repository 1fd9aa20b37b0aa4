// Transport failures of a streaming provider while a dictation is open.
//
// The alternate provider's ladder is its lane's (DictationAlternateLane).
// The speech stream repairs itself; when it gives up, the failure is
// classified (SpeechStreamFailurePolicy) and carried out here.
//
// Main thread only.

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/DictationAlternateLane.h"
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

// Published by the three paths that end in recoveryAvailable with audio still held; the text below
// is for the one case that fails because the batch capture is gone.
constexpr const char* kRecordingSavedText =
    "Your recording is saved. Try again when you’re ready, or choose Discard.";
constexpr const char* kBatchLostCaptureText =
    "The complete recording could not be saved. Recovery cannot verify this dictation.";

// Translates by name, not by casting, so the two enums need not keep the same order. The switch
// has no default, which lets the compiler warn when a state is added; the return after it covers a
// value outside the enum.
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

// ---- 3. Classifying a speech-stream failure

SpeechStreamFailureFacts DictationController::speechStreamFailureFacts(const SpeechStreamSessionError& error) const {
  // Null without a supplemental recovery, and the recovery itself may have no capture, so the
  // facts below test each step before using it. The method changes nothing: it takes a snapshot
  // for the classifier to judge.
  const auto capture = supplementalRecovery_ ? supplementalRecovery_->capture() : nullptr;
  SpeechStreamFailureFacts facts;
  facts.state = factsState(state_);
  facts.speechStreamProvider = activeTranscriptionProvider_ == Provider::speechStreamTranscribe;
  facts.updateRequired = error.kind() == SpeechStreamSessionError::Kind::updateRequired;
  facts.supplementalRecovery = supplementalRecovery_ != nullptr;
  // isAvailable is a callback that may be unset. A missing capture, an unset callback and a
  // callback returning false all count as not available.
  facts.supplementalCaptureAvailable = capture && capture->isAvailable && capture->isAvailable();
  facts.supplementalOwnsPresentation = supplementalRecovery_ && supplementalRecovery_->ownsPresentation();
  facts.retainedAudioForRetry = speechStream_->stream() && speechStream_->stream()->hasRetainedAudioForRetry();
  facts.historyFinishSnapshot = review_->state().historyFinishSnapshot.has_value();
  facts.explicitFinishPending = review_->state().explicitFinishPending;
  return facts;
}

// Capture stops; what it caught stays with the recording for the recovery.
void DictationController::stopCaptureKeepingRecording(const std::string& reason) {
  // The order matters: the engine and tap go first so that no new buffers arrive, then the fanout
  // is flushed while the input its primary sink appends to is still open, and only then is that
  // input ended. Ending it earlier could lose the last audio. For the speech stream the flush
  // argument is false, for other providers true.
  capture_->stopAudioEngineAndReleaseFirstTapPreparation(reason);
  capture_->removeInputTapIfNeeded();
  if (hybridFanout_) hybridFanout_->flush(activeTranscriptionProvider_ != Provider::speechStreamTranscribe);
  speechStream_->endInput();
}

// Needs a non-null supplementalRecovery_, as it is dereferenced unchecked. Ownership is taken
// before capture stops. If the recovery lane reports an interrupted batch transcription, the batch
// is finished at once under the finishing state; otherwise the dictation waits in
// recoveryAvailable for the user to retry or discard.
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

// Returns true once the recording is kept and the state has moved on. False means nothing was
// touched, so the caller still has to end the dictation. The supplemental capture is tried first;
// the audio the stream retained is used only when that capture is unavailable.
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

// A late failure from a replaced session is dropped first: one for session 4 arriving while 5 is
// current has no effect on 5. The facts are gathered once, before any change below, so the
// decision rests on the state at the moment of failure.
void DictationController::handleSpeechStreamFailure(const SpeechStreamSessionError& error, uint64_t sessionID) {
  if (sessionID != currentSessionID_) return;
  const auto facts = speechStreamFailureFacts(error);
  const auto decision = classifySpeechStreamFailure(facts);
  const std::string session = std::to_string(sessionID);

  // An ignored failure must not raise the update requirement. The flag is set before reevaluate so
  // that the reevaluation can see it.
  if (facts.updateRequired && decision.action != SpeechStreamFailureAction::ignore) {
    Diagnostics::shared().record("[AppUpdateRequired] phase=controller_failure category=update_required");
    if (updateAdmission_) {
      updateAdmission_->requiresUpdate = true;
      updateAdmission_->reevaluate();
    }
  }
  // The bubble's outline stops showing progress the stream will never make.
  if (decision.notifiesSpeechBubble && speechBubbleProcessing_.session() == sessionID)
    observer_->speechBubbleProcessing(SpeechBubbleProcessingEvent::failed(sessionID, review_->revision()));

  // Each case returns and there is no default, so a new action without a case here would silently
  // do nothing.
  switch (decision.action) {
    case SpeechStreamFailureAction::ignore:
      return;
    case SpeechStreamFailureAction::failExplicitFinish:
      // A pending normal stop of a reviewed dictation ends as that stop's
      // failure, once.
      review_->failExplicitFinish(sessionID, "provider_failure");
      return;
    // Only the stream is cancelled here. Capture and the controller's state are left as they are,
    // and fail is not called, since the supplemental recovery now owns the recording.
    case SpeechStreamFailureAction::preserveForUpdate:
      supplementalRecovery_->takeOwnership();
      supplementalRecovery_->stopMonitoring();
      speechStream_->cancelStream();
      Diagnostics::shared().record("[AppUpdateRequired] phase=recording_preserved recovery=true");
      return;
    // The dictation stays open: neither capture nor state changes, so the user can keep speaking
    // while the supplemental recovery takes over. The flag sits in the alternate lane's repair
    // state although the failing provider is the speech stream.
    case SpeechStreamFailureAction::takeOverLive:
      alternate_->repairLadder().state().primarySpeechUsesLiveBackup = true;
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
    // Logs the same phase as batchAlreadyOwns, so in the diagnostics only the failure that follows
    // tells the two apart.
    case SpeechStreamFailureAction::failBatchOwnedWithoutCapture:
      Diagnostics::shared().record("[SupplementalRecovery] session=" + session +
                                   " phase=primary_failure_while_batch_owned");
      fail(kBatchLostCaptureText, false);
      return;
    case SpeechStreamFailureAction::offerRetainedAudio:
    case SpeechStreamFailureAction::fail: {
      // Used for the log line only; it does not affect which branch is taken.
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
      // Only offerRetainedAudio gets this far. Capture stops before the review begins its finish,
      // and the state changes before the retry offer is published.
      stopCaptureKeepingRecording("Dictation recovery waiting for retry");
      if (const auto review = review_->review()) review->beginFinish();
      setState(State::recoveryAvailable);
      publishRecoveryAvailable(kRecordingSavedText);
      return;
    }
    // The one failure here that passes true as fail's second argument; the others pass false.
    case SpeechStreamFailureAction::failRequiringUpdate:
      fail(error.userText(), true);
      return;
  }
}

// ---- The speech stream reconnecting

void DictationController::noticeSpeechStreamRecovery(bool reconnecting) {
  if (!reconnecting) {
    observer_->networkQualityChanged(DictationNetworkQualityState::recovered());
    return;
  }
  // Only a reconnect during finishing makes the review require a drain. While still recording, the
  // observer is just told the network is degraded.
  if (state_ == State::finishing) review_->requireDrain();
  // A fixed assessment, not a measurement: the stream reports that it is reconnecting but not why,
  // so attribution and path are given as unknown.
  observer_->networkQualityChanged(DictationNetworkQualityState::degraded(NetworkQualityAssessment::warning(
      NetworkFailureAttribution::unknown, NetworkEvidenceConfidence::medium, NetworkQualityReason::recognizerLag,
      NetworkPathSnapshot::unknown())));
}

}  // namespace rz
