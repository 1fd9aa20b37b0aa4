// The callbacks the coordinator installs on its bubbles and dictation
// controllers at launch, and the update busy test.

#include "accessibility/HybridDetector.h"
#include "coordination/BubbleHotkeys.h"
#include "bridge/ElectronHelperBridgeController.h"
#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/main_loop.h"
#include "platform/pasteboard.h"
#include "platform/serial_queue.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recovery/AutomaticRecoveryAttempt.h"
#include "services/BetaAccountSessionStore.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "services/AppUpdateAdmission.h"
#include "recordinglog/CentralEvidenceCollection.h"
#include "recordinglog/CentralEvidenceUploader.h"
#include "recordinglog/DiagnosticAudioArchive.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationTransport.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/DictationBubbleLifecyclePolicy.h"

namespace rz {

void AppController::configureCallbacks() {
  RZ_ASSERT_MAIN_THREAD();
  std::weak_ptr<AppController> weak = weak_from_this();
  // Each callback holds the coordinator weakly and does nothing once it is gone.
  auto with = [weak](auto body) {
    return [weak, body](auto&&... args) {
      if (auto self = weak.lock()) body(*self, std::forward<decltype(args)>(args)...);
    };
  };

  bubble_->onDeleteWord = with([](AppController& c) { c.reactions_->deleteLastDictatedWord(); });
  bubble_->onThumbsDownFeedback = with([](AppController& c) { c.feedback_->recordThumbsDownFeedback(); });
  // The bubble has already let go of its progress; the completion asked
  // for is the one the transcript carries.
  bubble_->onCompletionTimeout = with([](AppController& c) {
    c.reactions_->handleCompletionTimeout(c.transcript_->completionAction());
  });
  wireDestinationControls();
  bubble_->onSubmitFeedback = with([](AppController& c) { c.visibleFeedback_->submit(); });
  bubble_->onFeedbackSubmissionFailure = [] {
    Diagnostics::shared().record("[FeedbackDelivery] phase=failed action=submitted", DiagnosticLevel::error, {}, false);
  };
  bubble_->onUseLastDictation = with([](AppController& c) { c.lastDictation_->useLastDictation(); });
  if (developmentTranscriptBubble_) {
    developmentTranscriptBubble_->onRecoveryRetry = with([](AppController& c) { c.reactions_->retryProductRecovery(); });
    developmentTranscriptBubble_->onRecoveryDiscard =
        with([](AppController& c) { c.reactions_->discardProductRecovery(); });
  }

  dictation_->destinationApplicationID = [weak]() -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? self->targets_->destinationApplicationBundleIdentifier() : std::nullopt;
  };
  dictation_->onStateChange = with([](AppController& c, DictationController::State s) {
    c.reactions_->productDictationStateChanged(s);
    if (const auto& hotkeys = c.context_->actionHotkeyMonitor()) BubbleHotkeys::follow(*hotkeys, s);
    c.floatingInterface_->dictationStateChangedForNetworkQuality(s, c.reactions_->keepsRecoveryCapsuleVisible());
    c.transcript_->productDictationStateChanged(s);
    if (s == DictationController::State::recording) c.recordCursorMessageApplicationActivity();
    CentralEvidenceCollection::shared().setSuspended(s != DictationController::State::idle);
    CentralEvidenceCollection::audio().setSuspended(s != DictationController::State::idle);
  });
  dictation_->onNetworkQualityChange = with([](AppController& c, const DictationNetworkQualityState& s) {
    c.reactions_->networkQualityChanged(s);
    c.floatingInterface_->networkQualityChanged(s, c.reactions_->keepsRecoveryCapsuleVisible());
  });
  dictation_->onPrepareAudioCapture = [weak](std::function<void(bool)> completion) {
    auto self = weak.lock();
    if (!self) {
      if (completion) completion(false);
      return;
    }
    self->reactions_->prepareAudioCapture(std::move(completion));
  };
  dictation_->onAutomaticRecoveryAttempt = with([](AppController& c, const AutomaticRecoveryAttempt& a) {
    c.ending_->presentAutomaticRecoveryAttempt(a);
  });
  dictation_->onAudioLevel = with([](AppController& c, double level) { c.transcript_->productAudioLevel(level); });
  dictation_->onPartialTranscript =
      with([](AppController& c, const std::string& text) { c.reactions_->productPartialTranscript(text); });
  dictation_->onAutomaticTurnCompleted = [](const DictationController::AutomaticTurnCompletion&) {};
  dictation_->onCorrectionUndoOffer = [weak](const CorrectionUndoOffer* offer) {
    auto self = weak.lock();
    return self && self->reactions_->presentCorrectionUndoOffer(offer);
  };
  bubble_->onCorrectionUndo = [weak](uint64_t) {
    auto self = weak.lock();
    return self && self->reactions_->undoOfferedCorrection();
  };
  dictation_->onRedoOffer = [weak](const DraftRedoOffer* offer) {
    auto self = weak.lock();
    return self && self->reactions_->presentRedoOffer(offer);
  };
  bubble_->onRedo = [weak](const std::string&) {
    auto self = weak.lock();
    return self && self->reactions_->redoLastDraftChange();
  };
  dictation_->onSpeechBubbleProcessingEvent = with([](AppController& c, const SpeechBubbleProcessingEvent& e) {
    c.reactions_->productProcessingEvent(e);
  });
  dictation_->onTranscript =
      with([](AppController& c, const std::string& t) { c.ending_->deliverFinalTranscript(t); });
  dictation_->onRecoveryAvailable =
      with([](AppController& c, const std::string& m) { c.ending_->presentRecoveryAvailable(m); });
  dictation_->onFailure = with([](AppController& c, const std::string& m) { c.ending_->handleDictationFailure(m); });

  const auto& onboardingDictation = onboarding_->dictation();
  onboardingDictation->onStateChange =
      with([](AppController& c, DictationController::State s) { c.onboarding_->stateChanged(s); });
  onboardingDictation->onAudioLevel = with([](AppController& c, double level) { c.onboarding_->audioLevel(level); });
  onboardingDictation->onPartialTranscript =
      with([](AppController& c, const std::string& t) { c.onboarding_->partialTranscript(t); });
  onboardingDictation->onTranscript = with([](AppController& c, const std::string& t) { c.onboarding_->transcript(t); });
  onboardingDictation->onRecoveryAvailable =
      with([](AppController& c, const std::string& m) { c.onboarding_->recoveryAvailable(m); });
  onboardingDictation->onFailure = with([](AppController& c, const std::string& m) { c.onboarding_->failure(m); });
}

void AppController::observeOnboardingPermissionReadiness(const std::string& reason) {
  permissions_->observeOnboardingPermissionReadiness(reason);
}

bool AppController::isBusyForUpdate() const {
  using State = DictationController::State;
  if (dictation_->state() != State::idle || onboarding_->dictation()->state() != State::idle) return true;
  if (feedback_->isBusy() || insertion_->pasteInsertionTask() || gestures_->activationFocusTask()) return true;
  if (gestures_->interactionPhase() == GestureInteractionPhase::activationCommitted ||
      gestures_->interactionPhase() == GestureInteractionPhase::recording) {
    return true;
  }
  if (reactions_->keepsRecoveryCapsuleVisible()) return true;
  if (bubble_->panel() && bubble_->panel()->isVisible()) return true;
  if (developmentTranscriptBubble_ && developmentTranscriptBubble_->panel() &&
      developmentTranscriptBubble_->panel()->isVisible()) {
    return true;
  }
  return false;
}

void AppController::copyRecoveredTranscript() {
  RZ_ASSERT_MAIN_THREAD();
  lastDictation_->copyRecoverableTranscript(desktop_.pasteboard());
}

}  // namespace rz
