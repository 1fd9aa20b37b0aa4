/*
 * Decides what becomes of a dictation when its speech stream fails, reconnects or loses an audio
 * buffer. A failure is first reduced to a set of facts about the session, the batch recovery, the
 * stream and the review; `classifySpeechStreamFailure` turns these into a decision, which `failed`
 * carries out through the host, the review lane and the recovery. Outcomes range from ignoring the
 * error, through handing the recording to the batch recovery or offering it for a retry, to
 * failing the session.
 */
#include "dictation/DictationStreamFailures.h"

#include "dictation/AlternateSpeechLiveRepair.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationReviewLane.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "foundation/Diagnostics.h"
#include "recovery/RecoveryStorage.h"
#include "recovery/RecoveryRecording.h"
#include "services/AppUpdateAdmission.h"
#include "speechstream/SpeechStreamErrors.h"
#include "transport/DictationRecordingReview.h"

namespace rz {

namespace {

using SessionState = SpeechStreamFailureFacts::State;

// Shared by the three places that offer a kept recording, so the user reads the same words
// whichever way the finish failed.
constexpr const char* kRecordingSavedText =
    "Your recording is saved. Try again when you’re ready, or choose Discard.";
constexpr const char* kBatchLostCaptureText =
    "The complete recording could not be saved. Recovery cannot verify this dictation.";

}  // namespace

// The host, the review lane and the stream session are held by reference and must outlive this
// object; `updateAdmission` may be null.
DictationStreamFailures::DictationStreamFailures(DictationStreamFailuresHost& host, DictationReviewLane& review,
                                                 SpeechStreamProviderSession& speechStream,
                                                 std::shared_ptr<AppUpdateAdmission> updateAdmission)
    : host_(host), review_(review), speechStream_(speechStream), updateAdmission_(std::move(updateAdmission)) {}

// Only reads, so the decision rests on one picture of the session. A missing recovery or capture
// simply yields false facts.
SpeechStreamFailureFacts DictationStreamFailures::facts(const SpeechStreamSessionError& error) const {
  const auto supplemental = host_.supplementalRecovery();
  const auto capture = supplemental ? supplemental->capture() : nullptr;
  SpeechStreamFailureFacts facts;
  facts.state = host_.sessionState();
  facts.speechStreamProvider = host_.onSpeechStream();
  facts.updateRequired = error.kind() == SpeechStreamSessionError::Kind::updateRequired;
  facts.supplementalRecovery = supplemental != nullptr;
  // `isAvailable` is a callable that may be unset, so it is tested before it is called.
  facts.supplementalCaptureAvailable = capture && capture->isAvailable && capture->isAvailable();
  facts.supplementalOwnsPresentation = supplemental && supplemental->ownsPresentation();
  facts.retainedAudioForRetry = speechStream_.stream() && speechStream_.stream()->hasRetainedAudioForRetry();
  facts.historyFinishSnapshot = review_.state().historyFinishSnapshot.has_value();
  facts.explicitFinishPending = review_.state().explicitFinishPending;
  return facts;
}

// Needs a supplemental recovery, which is used here without a check. Ownership moves first, so the
// recovery already owns the text when capture stops and the finish or the offer follows.
void DictationStreamFailures::handFinishToSupplementalRecovery(uint64_t sessionID) {
  const auto supplemental = host_.supplementalRecovery();
  supplemental->takeOwnership();
  supplemental->stopMonitoring();
  host_.stopCaptureKeepingRecording("Primary recording retained for recovery");
  // Either the recovery transcribes the recording now, or the session waits for the user to retry
  // or discard it.
  if (host_.transcribesKeptRecording()) {
    host_.finishThroughSupplementalRecovery(sessionID);
  } else {
    host_.offerKeptRecording(kRecordingSavedText);
  }
}

// Tries the batch recovery's own capture first, then the audio the stream retained. False means
// that neither exists and nothing was changed, so the caller still has to end the session.
bool DictationStreamFailures::keepRecordingAfterFailedFinish(uint64_t sessionID) {
  const auto supplemental = host_.supplementalRecovery();
  const auto capture = supplemental ? supplemental->capture() : nullptr;
  if (capture && capture->isAvailable && capture->isAvailable()) {
    handFinishToSupplementalRecovery(sessionID);
    return true;
  }
  const auto& stream = speechStream_.stream();
  if (!stream || !stream->hasRetainedAudioForRetry()) return false;
  host_.stopCaptureKeepingRecording("Dictation recovery waiting for retry");
  host_.offerKeptRecording(kRecordingSavedText);
  return true;
}

void DictationStreamFailures::failed(const SpeechStreamSessionError& error, uint64_t sessionID) {
  // A late error from an earlier session must not touch the current one.
  if (sessionID != host_.currentSessionID()) return;
  // Gathered before anything below acts, since the actions change the ownership and state that the
  // facts describe.
  const auto facts = this->facts(error);
  const auto decision = classifySpeechStreamFailure(facts);
  const std::string session = std::to_string(sessionID);

  // Independent of the action chosen, so the admission hears of a required update even when the
  // switch does nothing more. The flag is set before `reevaluate`, which can then see it.
  if (decision.requiresUpdate) {
    Diagnostics::shared().record("[AppUpdateRequired] phase=controller_failure category=update_required");
    if (updateAdmission_) {
      updateAdmission_->requiresUpdate = true;
      updateAdmission_->reevaluate();
    }
  }
  if (decision.notifiesSpeechBubble) host_.speechBubbleProcessingFailed(sessionID);

  switch (decision.action) {
    case SpeechStreamFailureAction::ignore:
      return;
    case SpeechStreamFailureAction::failExplicitFinish:
      // A pending normal stop of a reviewed dictation ends as that stop's
      // failure, once.
      review_.failExplicitFinish(sessionID, "provider_failure");
      return;
    // Unlike `handFinishToSupplementalRecovery`, this cancels the stream and neither stops capture
    // nor starts a transcription or an offer.
    case SpeechStreamFailureAction::preserveForUpdate: {
      const auto supplemental = host_.supplementalRecovery();
      supplemental->takeOwnership();
      supplemental->stopMonitoring();
      speechStream_.cancelStream();
      Diagnostics::shared().record("[AppUpdateRequired] phase=recording_preserved recovery=true");
      return;
    }
    // Capture is not stopped here: the user may still be speaking, and the live backup carries on
    // while the batch recovery takes the text.
    case SpeechStreamFailureAction::takeOverLive:
      host_.useLiveBackup();
      host_.supplementalRecovery()->takeOwnership();
      Diagnostics::shared().record("[PrimarySpeechRecovery] session=" + session +
                                   " phase=takeover preserved=true isRecording=true partialDelivered=false");
      return;
    // The batch recovery already has the text, so losing the stream changes nothing and is only
    // logged.
    case SpeechStreamFailureAction::batchAlreadyOwns:
      Diagnostics::shared().record("[SupplementalRecovery] session=" + session +
                                   " phase=primary_failure_while_batch_owned");
      return;
    case SpeechStreamFailureAction::takeOverFinishing:
      handFinishToSupplementalRecovery(sessionID);
      return;
    // Logs the same phase as the case above but ends the session, because no recording is left to
    // recover from.
    case SpeechStreamFailureAction::failBatchOwnedWithoutCapture:
      Diagnostics::shared().record("[SupplementalRecovery] session=" + session +
                                   " phase=primary_failure_while_batch_owned");
      host_.fail(kBatchLostCaptureText, false);
      return;
    // Both cases log before acting, so the line shows the on-device state at the moment of
    // failure, not after the session was stopped.
    case SpeechStreamFailureAction::offerRetainedAudio:
    case SpeechStreamFailureAction::fail: {
      const bool appleActive = host_.onDeviceProvisionalActive();
      Diagnostics::shared().record("[SpeechStream] session=" + session + " phase=controller_failure category=" +
                                       error.diagnosticCategory() + " appleProvisionalActive=" +
                                       (appleActive ? "true" : "false") + " localBufferDurationMilliseconds=" +
                                       std::to_string(AlternateSpeechLiveRepair::kLocalBufferDurationMilliseconds),
                                   DiagnosticLevel::warning);
      if (decision.action == SpeechStreamFailureAction::fail) {
        host_.fail(error.userText(), false);
        return;
      }
      host_.stopCaptureKeepingRecording("Dictation recovery waiting for retry");
      // A draft may have no review. Where there is one, its finish begins after capture has
      // stopped and before the offer is made.
      if (const auto review = review_.review()) review->beginFinish();
      host_.offerKeptRecording(kRecordingSavedText);
      return;
    }
    // The one failure here that passes true to `fail`, marking that an update is required.
    case SpeechStreamFailureAction::failRequiringUpdate:
      host_.fail(error.userText(), true);
      return;
  }
}

void DictationStreamFailures::recoveryChanged(bool reconnecting) {
  if (!reconnecting) {
    host_.networkQualityChanged(DictationNetworkQualityState::recovered());
    return;
  }
  // Recovery does not lift this requirement: a later call with false only reports the quality, and
  // the delivery still waits for the replay.
  if (host_.sessionState() == SessionState::finishing) review_.requireDrain();
  host_.networkQualityChanged(DictationNetworkQualityState::degraded(NetworkQualityAssessment::warning(
      NetworkFailureAttribution::unknown, NetworkEvidenceConfidence::medium, NetworkQualityReason::recognizerLag,
      NetworkPathSnapshot::unknown())));
}

void DictationStreamFailures::audioCopyFailed(uint64_t sessionID) {
  // A report for another session, another provider or a state outside these four is dropped, so a
  // late callback cannot fail a session that has moved on.
  const auto state = host_.sessionState();
  if (sessionID != host_.currentSessionID() || !host_.onSpeechStream() ||
      (state != SessionState::requestingPermission && state != SessionState::recording &&
       state != SessionState::finishing && state != SessionState::recovering))
    return;
  // What one lost buffer costs the recording (and its kept audio) is the
  // failure road's to decide; until it exists the session fails.
  Diagnostics::shared().record("[SpeechStream] session=" + std::to_string(sessionID) + " phase=audio_copy_failed",
                               DiagnosticLevel::error);
  host_.fail(SpeechStreamSessionError::audioBufferUnavailable().userText(), false);
}

}  // namespace rz
