// The interaction reset's steps and the end of a dictation, wired over the
// coordinator's components.

#include <unistd.h>

#include "bridge/ElectronHelperBridgeController.h"
#include "coordination/OpaqueIBeamInsertion.h"
#include "coordination/SavedFieldInsertion.h"
#include "foundation/Diagnostics.h"
#include "insertion/OpaqueIBeamRuntime.h"
#include "insertion/PasteboardTransaction.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "recovery/AutomaticRecoveryAttempt.h"
#include "services/AppUpdateAdmission.h"
#include "services/ProductUsageAnalytics.h"
#include "shell/AppController.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

void AppController::buildDictationEnding() {
  InteractionReset::Steps reset;
  reset.cancelDestinationTasks = [this] { destinationGate_->cancelFocusReturn(); };
  reset.clearDestinationReturn = [this] { destinationControl_->resetForEndedInteraction(); };
  reset.leaveTranscriptHistory = [this] { transcript_->leaveHistory(); };
  reset.resetFeedbackSession = [this] { feedback_->resetProductSession(); };
  reset.resetCompletion = [this] {
    feedback_->setModeOwnedRecordingExit(false);
    transcript_->resetCompletion();
    transcript_->refreshHistoryPresentation();
    if (developmentTranscriptBubble_) developmentTranscriptBubble_->hide();
  };
  reset.resetTranscriptSurface = [this] {
    transcript_->resetTranscriptSurface();
    feedback_->setRecordingTransition(FeedbackRecordingTransition::none);
    bubble_->retainsFeedbackModeAcrossRecordingBoundary = false;
  };
  reset.cancelCursorMessageStationary = [this] { cursorMessage_->cancelStationaryPresentation(); };
  reset.resetCursorMessageCapsule = [this] {
    const bool visible = cursorMessageCapsule_->panel() && cursorMessageCapsule_->panel()->isVisible();
    cursorMessageCapsule_->resetPresentation(true);
    if (cursorMessageCapsule_->panel()) cursorMessageCapsule_->panel()->orderOut();
    return visible;
  };
  reset.disarmPreDispatchObserver = [this] {
    if (const auto& observer = context_->preDispatchKeyDownObserver()) observer->disarm();
  };
  reset.clearLastDictationCandidate = [this] { lastDictation_->withdrawOffer(); };
  reset.hideControlBubble = [this] { bubble_->hide(); };
  interactionReset_ = std::make_unique<InteractionReset>(*activationTargets_, *gestures_, std::move(reset));

  // Hooks left unset reach owners that do not have the operation yet (the
  // feedback hand-offs, the feedback session's terminal text, a restored or
  // update-refused dictation, the speech bubble's history and recovery
  // pages, the pending submission and the system beep); each does nothing
  // until then.
  DictationEnding::Hooks hooks;
  hooks.returnedOriginalClosing = [this] { return feedback_->originalTrace() != nullptr; };
  hooks.keepReturnedOriginalFinal = [this](const std::string& text) { feedback_->keepReturnedOriginalFinal(text); };
  hooks.keepReturnedOriginalRecovery = [this](const std::string& message) {
    feedback_->keepReturnedOriginalRecovery(message);
  };
  hooks.feedbackTransition = [this] { return feedback_->recordingTransition(); };
  hooks.feedbackMenuPresented = [this] { return bubble_->isFeedbackModePresented; };
  hooks.deferRecoveryOffer = [this](const std::string& message, bool original) {
    feedback_->deferRecovery(DictationController::State::recoveryAvailable, message, original);
  };
  hooks.retainFeedbackModeAcrossBoundary = [this] { bubble_->retainsFeedbackModeAcrossRecordingBoundary = true; };
  hooks.clearModeOwnedRecordingExit = [this] { feedback_->setModeOwnedRecordingExit(false); };
  hooks.feedbackOwnsEnd = [this] { return feedback_->submissionInFlight() || feedback_->modeOwnedRecordingExit(); };
  hooks.markTerminalOriginalPreserved = [this] { feedback_->markSubmissionTerminalPreservedOriginal(); };
  hooks.restorePendingRecovery = [this] { dictation_->restorePendingRecovery(std::nullopt, std::nullopt); };
  hooks.liveFeedbackTrace = [this] { return dictation_->feedbackTrace(); };
  hooks.currentProviderSession = [this] { return dictation_->currentSessionID(); };
  hooks.hideControlBubble = [this] { bubble_->hide(); };
  hooks.hideSpeechBubble = [this] {
    if (developmentTranscriptBubble_) developmentTranscriptBubble_->hide();
  };
  hooks.setControlBubbleIdle = [this] { bubble_->setActivityState(BubbleActivityState::idle); };
  hooks.controlBubbleVisible = [this] { return bubble_->panel() && bubble_->panel()->isVisible(); };
  hooks.speechBubbleVisible = [this] {
    return developmentTranscriptBubble_ && developmentTranscriptBubble_->panel() &&
           developmentTranscriptBubble_->panel()->isVisible();
  };
  hooks.transcriptAnchor = [this] { return transcript_->transcriptAnchor(); };
  hooks.showRecoveryAttempt = [this](const AutomaticRecoveryAttempt& attempt, platform::Point anchor) {
    if (developmentTranscriptBubble_) developmentTranscriptBubble_->showRecoveryAttempt(attempt.number, anchor);
  };
  hooks.showFinalTranscript = [this](const std::string& text) {
    if (developmentTranscriptBubble_) developmentTranscriptBubble_->updateTranscript(text, true, false);
  };
  hooks.destination = [this] { return targets_->destination(); };
  hooks.opaqueIBeamTarget = [this] { return targets_->opaqueIBeamTarget(); };
  hooks.sendIntentPending = [this] { return insertion_->pendingSubmission().shortcut.has_value(); };
  hooks.onboardingPractice = [this] { return onboarding_->practiceAttempt(); };
  hooks.rememberLastDictation = [this](const std::string& attemptID, const std::string& text,
                                      const std::optional<AXElement>& target) {
    lastDictation_->remember(attemptID, text, target);
  };
  hooks.recordLastDictationOutcome = [this](TranscriptInsertionSource source, const std::string& attemptID,
                                            const std::string& outcome) {
    lastDictation_->recordOutcome(source, attemptID, outcome);
  };
  hooks.clearInteractionState = [this] { interactionReset_->clearInteractionState(); };
  hooks.clearPendingRecording = [this] { insertion_->resetPendingSubmission(); };
  hooks.recordNotice = [this](const std::string& text) { userNoticeController_->record(text); };
  hooks.presentDictationError = [this](const std::string& text) { userNoticeController_->presentDictationError(text); };
  hooks.dictationCompleted = [] { AppUpdateAdmission::shared().dictationCompleted(); };
  hooks.requireAppUpdate = [] {
    AppUpdateAdmission::shared().requiresUpdate = true;
    AppUpdateAdmission::shared().reevaluate();
  };
  hooks.endWorkflow = [](const std::string& id, const std::string& outcome) {
    Diagnostics::shared().endWorkflow(id, outcome);
  };
  // The transaction runs only from the ending's own paste task, which ends
  // quietly once the ending (and with it this coordinator) is gone. Hooks
  // left unset reach owners that do not have the operation yet (the
  // completion progress).
  SavedFieldInsertion::Hooks paste;
  paste.playErrorSound = [this](const std::string& reason, const std::string& attemptID) {
    ending_->playErrorSound(reason, attemptID);
  };
  paste.finishRecoveryOnlyRecording = [this](const std::string& outcome) {
    ending_->finishRecoveryOnlyRecording(outcome);
  };
  paste.recordLastDictationOutcome = [this](TranscriptInsertionSource source, const std::string& attemptID,
                                            const std::string& outcome) {
    lastDictation_->recordOutcome(source, attemptID, outcome);
  };
  // The mode the destination was verified in when the dictation started: a
  // search field gets its query without sentence punctuation.
  paste.transcriptDestination = [this] { return targets_->verifiedTranscriptDestination(); };
  paste.settleLastDictation = [this](const std::string& attemptID, PasteCompletionAction action) {
    lastDictation_->forgetConfirmed(attemptID, action);
  };
  paste.hasRecoverableTranscript = [this] { return transcript_->recoverableTranscript().has_value(); };
  paste.clearRecoverableTranscript = [this] { transcript_->setRecoverableTranscript(std::nullopt); };
  paste.recordNotice = [this](const std::string& text) { userNoticeController_->record(text); };
  paste.setBubbleIdle = [this] { bubble_->setActivityState(BubbleActivityState::idle); };
  paste.clearInteractionState = [this] { interactionReset_->clearInteractionState(); };
  paste.endWorkflow = [](const std::string& id, const std::string& outcome) {
    Diagnostics::shared().endWorkflow(id, outcome);
  };
  paste.dictationCompleted = [] { AppUpdateAdmission::shared().dictationCompleted(); };
  paste.parentProcessIdentifier = [] { return static_cast<int32_t>(::getppid()); };
  paste.publishPracticeSucceeded = [this](OnboardingPracticeExercise exercise) {
    if (electronHelperBridge_) electronHelperBridge_->publishOnboardingPracticeSucceeded(exercise);
  };
  paste.forgetPracticeAttempt = [this](const std::optional<OnboardingPracticeAttempt>& carried) {
    onboarding_->forgetPracticeAttempt(carried);
  };
  const AXFacilities facilities{desktop_.accessibility(), desktop_.workspace(), desktop_.screens(),
                                desktop_.windows()};
  auto transaction = std::make_shared<SavedFieldInsertion>(
      FocusFacilities{facilities, desktop_.events(), desktop_.pointer(),
                      [] { return platform::Bundle::main().infoDictionary(); }},
      InsertionDesktop{facilities, desktop_.events(), std::make_shared<GeneralPasteboardAccess>(desktop_.pasteboard()),
                       nullptr},
      *insertion_, ProductUsageAnalyticsReporter::shared(), std::move(paste));
  OpaqueIBeamInsertion::Hooks opaqueHooks;
  opaqueHooks.setRecoverableTranscript = [this](std::optional<std::string> text) {
    transcript_->setRecoverableTranscript(std::move(text));
  };
  opaqueHooks.hasRecoverableTranscript = [this] { return transcript_->recoverableTranscript().has_value(); };
  opaqueHooks.recordNotice = [this](const std::string& text) { userNoticeController_->record(text); };
  opaqueHooks.playErrorSound = [this](const std::string& reason, const std::string& attemptID) {
    ending_->playErrorSound(reason, attemptID);
  };
  opaqueHooks.setBubbleIdle = [this] { bubble_->setActivityState(BubbleActivityState::idle); };
  opaqueHooks.clearInteractionState = [this] { interactionReset_->clearInteractionState(); };
  opaqueHooks.endWorkflow = [](const std::string& id, const std::string& outcome) {
    Diagnostics::shared().endWorkflow(id, outcome);
  };
  // Owned by the saved-field transaction's road, and so by the ending.
  auto opaque = std::make_shared<OpaqueIBeamInsertion>(
      OpaqueIBeamDesktop{InsertionDesktop{facilities, desktop_.events(),
                                          std::make_shared<GeneralPasteboardAccess>(desktop_.pasteboard()), nullptr},
                         desktop_.windowInfoList(), desktop_.pointer()},
      *insertion_, ProductUsageAnalyticsReporter::shared(), std::move(opaqueHooks));
  transaction->opaqueInsertion = [opaque](const std::string& text, const OpaqueIBeamTarget& target,
                                          const std::string& attemptID, TranscriptInsertionSource source) {
    opaque->insert(text, target, attemptID, source);
  };
  ending_ = std::make_unique<DictationEnding>(*transcript_, *insertion_, std::move(transaction),
                                              ProductUsageAnalyticsReporter::shared(), std::move(hooks));
  reactions_->setErrorSound([this](const std::string& reason, const std::optional<std::string>& attemptID) {
    ending_->playErrorSound(reason, attemptID);
  });
}

}  // namespace rz
