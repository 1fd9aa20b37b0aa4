// The controller's side of a dictation whose live path could not deliver:
// the reset of every transport while the saved recording is kept, the offer,
// the completion of a session whose transcript belongs to the supplemental
// recovery, the restored recording's speech session, and the terminal
// failure every ending without a transcript goes through. The saved
// recording itself is DictationRecoveryLane's (DictationRecoveryLane.cpp).
//
// Main thread only. Every step that resumes later holds the controller
// weakly and acts only while its session (or attempt generation) is still
// the current one.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/AppleSpeechProviderSession.h"
#include "dictation/AlternateSpeechLiveRepair.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationController.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/DictationRecoveryFlow.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"
#include "platform/cancellation.h"
#include "platform/cancellation_error.h"
#include "platform/caught_error.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "platform/random.h"
#include "platform/text.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

using recovery_log::record;

std::string boolText(bool value) { return value ? "true" : "false"; }

// The server draft's checkpoint the interrupted run journalled; one that
// cannot be read is rebuilt from the wording.
ServerDictationCheckpoint restoredCheckpoint(const RestoredDurableDictation& restored) {
  std::optional<ServerDictationCheckpoint> checkpoint;
  if (restored.accepted && restored.accepted->serverCheckpoint) {
    try {
      checkpoint = nlohmann::json::parse(*restored.accepted->serverCheckpoint).get<ServerDictationCheckpoint>();
    } catch (...) {
    }
  }
  if (!checkpoint) {
    checkpoint.emplace();
    checkpoint->accepted.raw = restored.accepted ? restored.accepted->raw : "";
    checkpoint->accepted.text = restored.accepted ? restored.accepted->text : "";
    checkpoint->visible_raw = restored.prefix;
  }
  return *checkpoint;
}

}  // namespace

// ---- Transport reset while the recording is kept

void DictationController::stopTransportPreservingRecovery() {
  endSpeechBubbleProcessing();
  if (configuration_.networkQualityTracker && configuration_.networkQualityTracker->activeSessionID() == currentSessionID_)
    configuration_.networkQualityTracker->endSession("transport_preserved_for_recovery", true);
  alternate_->cancelPingProbe("transport_preserved_for_recovery");
  ++currentSessionID_;
  alternate_->repairLadder().endSession();
  completer_->endVisibleRepairWait();
  cancelDictationTask(finishTask_);
  finish_->cancelWatchdog();
  alternate_->finish().cancelWatchdog();
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("transport reset for recovery");
  capture_->removeInputTapIfNeeded();
  appleSpeech_->releaseAnalyzer(configuration_.operatingSystemMajorVersion >= 26);
  cancelSpeechStreamTransportAndPreparation("transport reset for recovery");
  onDevice_->releaseBridge();
  if (hybridFanout_) {
    hybridFanout_->cancel();
    hybridFanout_.reset();
  }
  if (hybridRecoveryCapture_) {
    hybridRecoveryCapture_->discard();
    hybridRecoveryCapture_.reset();
  }
  // The start-up flag of the analyzer keeps its value.
  live_.setAuthorityEstablished(false);
  onDevice_->forgetStart();
  alternate_->resetTransport();
  recordingStartedAt_.reset();
  observer_->audioLevel(0);
}

// ---- The offer

void DictationController::publishRecoveryAvailable(const std::string& message) {
  // A supplemental recovery that still holds the whole recording keeps it
  // for Retry and Discard, as its failure texts tell the user.
  const auto capture = supplementalRecovery_ && supplementalRecovery_->ownsPresentation()
                           ? supplementalRecovery_->capture()
                           : nullptr;
  const bool recordingRetained = capture && capture->isAvailable && capture->isAvailable();
  if (recovery_->interruptedBatchTranscribe() && !recordingRetained) {
    record("[RecoveryPresentation] phase=terminal_error popup=false");
    fail(UserFacingFailure(UserFacingFailure::recoveryFailed).rawValue(), false);
    return;
  }
  if (const auto* attempt = outcomeAttempt(attempt_, "recovery_available"))
    observer_->recoveryAvailable(
        UserFacingFailure::approved(message, UserFacingFailure::recordingSavedRetryOrDiscard), *attempt);
}

// ---- Completion through the supplemental recovery

void DictationController::finishSupplementalRecovery(std::shared_ptr<SupplementalDictationRecovering> recovery,
                                                     uint64_t sessionID) {
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("Supplemental recovery recording finalized");
  capture_->removeInputTapIfNeeded();
  if (hybridFanout_)
    hybridFanout_->flush(activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe);
  speechStream_->endInput();
  auto task = finish_->holdSpeechStreamFinish();
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  recovery->finish([weakSelf, recovery, sessionID, task](std::optional<std::string> transcript,
                                                         std::exception_ptr error) {
    if (task->isCancelled()) return;
    auto self = weakSelf.lock();
    if (!self || self->currentSessionID_ != sessionID || self->state_ != State::finishing) return;
    self->finish_->releaseSpeechStreamFinish(task);
    if (!error && transcript) {
      self->completer_->complete(*transcript, recovery->completionSource());
      return;
    }
    if (platform::isCancellationError(error)) return;
    self->setState(State::recoveryAvailable);
    self->publishRecoveryAvailable(recovery->failureMessage(error));
  }, mainThread_);
}

// ---- A recording restored from an interrupted run

void DictationController::adoptRestoredRecording(uint64_t sessionID, const RestoredDurableDictation& restored,
                                                 std::shared_ptr<DictationFeedbackTrace> trace) {
  feedback_.setTrace(std::move(trace));
  activeTranscriptionProvider_ = DevelopmentTranscriptionProvider::speechStreamTranscribe;
  if (configuration_.serverOwnedDictation) {
    review_->begin(sessionID);
    if (const auto& review = review_->review(); review && review->remote())
      review->remote()->restore(restoredCheckpoint(restored));
  }
  speechStream_->adoptRestored(sessionID, restored, configuration_.serverOwnedDictation);
}

// ---- The terminal failure

void DictationController::fail(const std::string& message, bool requiresAppUpdate) {
  if (feedbackFinishActive_) {
    // A spoken-feedback finish keeps its audio: no clean-up, no failure.
    setState(State::recoveryAvailable);
    record("[FeedbackCapture] action=finish_incomplete audioCleanupDeferred=true");
    return;
  }
  Diagnostics::shared().recordTerminalDictationFailure(
      developmentTranscriptionProviderName(activeTranscriptionProvider_), message);
  cleanUp();
  failureRequiresAppUpdate_ = requiresAppUpdate;
  const std::string text = UserFacingFailure::approved(message, UserFacingFailure::dictation);
  record("[CustomerError] phase=presented catalogMatched=" + boolText(text == message));
  if (const auto* attempt = outcomeAttempt(endedAttempt_, "failed")) observer_->dictationFailed(text, *attempt);
  failureRequiresAppUpdate_ = false;
}

}  // namespace rz
