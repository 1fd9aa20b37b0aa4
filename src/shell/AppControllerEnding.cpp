// The interaction reset's steps and the end of a dictation, wired over the
// coordinator's components.

#include <unistd.h>

#include "bridge/ElectronHelperBridgeController.h"
#include "coordination/InsertionRoads.h"
#include "coordination/OpaqueIBeamInsertion.h"
#include "coordination/SavedFieldInsertion.h"
#include "foundation/Diagnostics.h"
#include "insertion/OpaqueIBeamRuntime.h"
#include "insertion/PasteboardTransaction.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "recovery/AutomaticRecoveryAttempt.h"
#include "services/AppUpdateAdmission.h"
#include "services/ProductUsageAnalytics.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

// The coordinator's side of a dictation's end. It is owned by the
// coordinator and outlives the ending it serves.
class AppController::EndingHost final : public DictationEndingHost {
 public:
  explicit EndingHost(AppController& app) : app_(app) {}

  // A non-null original trace is the whole test; nothing inside the trace is looked at.
  bool returnedOriginalClosing() override { return app_.feedback_->originalTrace() != nullptr; }
  void keepReturnedOriginalFinal(const std::string& text) override { app_.feedback_->keepReturnedOriginalFinal(text); }
  void keepReturnedOriginalRecovery(const std::string& message) override {
    app_.feedback_->keepReturnedOriginalRecovery(message);
  }
  FeedbackFlow::RecordingTransition feedbackTransition() override { return app_.feedback_->recordingTransition(); }
  void beginDedicatedFeedbackRecording(const std::optional<std::string>& text) override {
    app_.feedback_->beginDedicatedFeedbackRecording(text);
  }
  // The second argument is fixed at true here, so the ending passes only the text and has no say
  // in it.
  void resumeOriginalAfterCancelledEntry(const std::optional<std::string>& text) override {
    app_.feedback_->resumeOriginalAfterCancelledEntry(text, true);
  }
  // The result is dropped on purpose with the cast: the interface returns nothing, so the ending
  // cannot learn from this call what the restore answered.
  void restoreOriginalAfterFeedbackStartupFailure() override {
    (void)app_.feedback_->restoreOriginalAfterFeedbackStartupFailure();
  }
  // Read before the terminal transcript closes the feedback boundary: a
  // final that lands while the feedback is still open belongs to it too.
  bool feedbackOwnsEnd() override {
    // One of the three is enough. The last flag stays up until `clearModeOwnedRecordingExit` or
    // the reset's `resetCompletion` lowers it, so this must be asked before either of them runs,
    // or an end that belonged to the feedback is taken for an ordinary one.
    return app_.feedback_->productSession().isFeedbackActive() || app_.feedbackReporting_->submissionInFlight() ||
           app_.feedback_->modeOwnedRecordingExit();
  }
  std::string terminalTranscript(const std::string& text) override {
    return app_.feedback_->productTerminalTranscript(text);
  }
  std::string feedbackOriginalTranscript() override { return app_.feedback_->productSession().originalTranscript(); }
  void clearModeOwnedRecordingExit() override { app_.feedback_->setModeOwnedRecordingExit(false); }
  bool feedbackMenuPresented() override { return app_.bubble_->isFeedbackModePresented; }
  // The state is fixed at recoveryAvailable whatever led here; the ending chooses only the message
  // and whether the offer concerns the original.
  void deferRecoveryOffer(const std::string& message, bool original) override {
    app_.feedback_->deferRecovery(DictationController::State::recoveryAvailable, message, original);
  }
  // This only raises the flag. It comes down in `ResetHost::resetTranscriptSurface`, so a caller
  // that raises it relies on that reset step running later.
  void retainFeedbackModeAcrossBoundary() override { app_.bubble_->retainsFeedbackModeAcrossRecordingBoundary = true; }

  bool restoredDurableRecovery() override { return app_.dictation_->recovery().restoredDurableRecovery(); }
  // The same restore as the launch's `restorePendingDictation`, but run at once inside the
  // caller's turn, where the launch posts it to the main thread.
  void restorePendingRecovery() override { app_.dictation_->recovery().restorePending(std::nullopt, std::nullopt, {}); }
  bool failureRequiresAppUpdate() override { return app_.dictation_->failureRequiresAppUpdate(); }
  std::shared_ptr<DictationFeedbackTrace> liveFeedbackTrace() override { return app_.dictation_->feedbackTrace(); }
  uint64_t currentProviderSession() override { return app_.dictation_->currentSessionID(); }

  void hideControlBubble() override { app_.bubble_->hide(); }
  // The speech bubble is optional. This and the show methods below do nothing without it, so the
  // ending may call them without asking first whether there is one.
  void hideSpeechBubble() override {
    if (app_.developmentTranscriptBubble_) app_.developmentTranscriptBubble_->hide();
  }
  void setControlBubbleIdle() override { app_.bubble_->setActivityState(BubbleActivityState::idle); }
  // A control bubble that has no panel yet counts as not visible, the same answer as for a panel
  // that is off screen.
  bool controlBubbleVisible() override { return app_.bubble_->panel() && app_.bubble_->panel()->isVisible(); }
  bool speechBubbleVisible() override {
    const auto& bubble = app_.developmentTranscriptBubble_;
    return bubble && bubble->panel() && bubble->panel()->isVisible();
  }
  // Nullopt means there is no speech bubble at all, which differs from a bubble in some quiet
  // phase. The phase's text is copied into a string of its own, so the caller may keep it after
  // the bubble changes.
  std::optional<std::string> speechBubblePhase() override {
    if (!app_.developmentTranscriptBubble_) return std::nullopt;
    return std::string(rawText(app_.developmentTranscriptBubble_->phase()));
  }
  platform::Point transcriptAnchor() override { return app_.transcript_->transcriptAnchor(); }
  void showHistory(const std::string& text, platform::Point anchor) override {
    if (app_.developmentTranscriptBubble_) app_.developmentTranscriptBubble_->showHistory(text, anchor);
  }
  // Only the attempt's number goes on to the bubble; the rest of the attempt stays with the
  // caller.
  void showRecoveryAttempt(const AutomaticRecoveryAttempt& attempt, platform::Point anchor) override {
    if (app_.developmentTranscriptBubble_) app_.developmentTranscriptBubble_->showRecoveryAttempt(attempt.number, anchor);
  }
  // The ending supplies the words and the place. The reason string and both flags are the same for
  // every offer made through here, so an offer that needs other values needs a method of its own.
  void showRecoveryOffer(const std::string& message, platform::Point anchor) override {
    if (app_.developmentTranscriptBubble_)
      app_.developmentTranscriptBubble_->presentRecovery(message, anchor, true, "manual_recovery_available", false);
  }
  void showFinalTranscript(const std::string& text) override {
    if (app_.developmentTranscriptBubble_) app_.developmentTranscriptBubble_->updateTranscript(text, true, false);
  }

  std::optional<EditableDestination> destination() override { return app_.targets_->destination(); }
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() override { return app_.targets_->opaqueIBeamTarget(); }
  // The presence of a shortcut in the pending submission is the whole answer.
  // `clearPendingRecording` clears that same submission, so the intent has to be read before it is
  // called.
  bool sendIntentPending() override { return app_.insertion_->pendingSubmission().shortcut.has_value(); }
  std::optional<OnboardingPracticeAttempt> onboardingPractice() override { return app_.onboarding_->practiceAttempt(); }
  void rememberLastDictation(const std::string& attemptID, const std::string& text,
                             const std::optional<AXElement>& target) override {
    app_.lastDictation_->remember(attemptID, text, target);
  }
  void recordLastDictationOutcome(TranscriptInsertionSource source, const std::string& attemptID,
                                  const std::string& outcome) override {
    app_.lastDictation_->recordOutcome(source, attemptID, outcome);
  }
  // Despite the name, no recording is touched: what goes is the insertion flow's pending
  // submission, and with it what `sendIntentPending` reads.
  void clearPendingRecording() override { app_.insertion_->clearPendingSubmission(); }
  // This goes through the interaction reset, which works back on the coordinator through
  // `ResetHost`. `buildDictationEnding` makes the reset before the ending, so it is there by the
  // time an ending can ask for it.
  void clearInteractionState() override { app_.interactionReset_->clearInteractionState(); }

  void recordNotice(const std::string& text) override { app_.userNoticeController_->record(text); }
  void presentDictationError(const std::string& text) override {
    app_.userNoticeController_->presentDictationError(text);
  }
  void beep() override { app_.desktop_.sounds().beep(); }
  // The end time is passed in from the scheduler's clock rather than read by the analytics, so the
  // event is dated by the same clock that the coordinator's scheduling uses.
  void finishHistoryOnlyAnalytics() override { usage_.discardDictation(app_.scheduler_.clock().referenceDateSeconds()); }
  void failDictation(const std::string& stage) override {
    usage_.failDictation(stage, app_.scheduler_.clock().referenceDateSeconds());
  }
  void dictationCompleted() override { AppUpdateAdmission::shared().dictationCompleted(); }
  // The requirement is set before the reevaluation, so that the reevaluation already runs with it.
  // In the other order the new requirement would wait for whatever triggers the next one.
  void requireAppUpdate() override {
    AppUpdateAdmission::shared().requiresUpdate = true;
    AppUpdateAdmission::shared().reevaluate();
  }
  void endWorkflow(const std::string& id, const std::string& outcome) override {
    Diagnostics::shared().endWorkflow(id, outcome);
  }
  // Uptime serves for measuring spans. The analytics calls above take reference-date seconds from
  // the same clock object, and values of the two scales must not be subtracted from each other.
  double systemUptime() override { return app_.scheduler_.clock().systemUptimeSeconds(); }

 private:
  AppController& app_;
  // Bound when the host is constructed, so the shared reporter is created by then at the latest,
  // not at the first event.
  ProductDictationAnalytics& usage_ = ProductUsageAnalyticsReporter::shared();
};

// The coordinator's side of a paste, on either road. It is owned by the
// coordinator and outlives every transaction started over it.
class AppController::PasteHost final : public SavedFieldInsertionHost, public OpaqueIBeamInsertionHost {
 public:
  explicit PasteHost(AppController& app) : app_(app) {}

  // The mode the destination was verified in when the dictation started: a
  // search field gets its query without sentence punctuation.
  TranscriptDestination transcriptDestination() override { return app_.targets_->verifiedTranscriptDestination(); }
  // `ending_` is assigned last in `buildDictationEnding`, after this host and both transactions
  // exist. The call is good only while a transaction runs, never while one is being constructed.
  void playErrorSound(const std::string& reason, const std::string& attemptID) override {
    app_.ending_->playErrorSound(reason, attemptID);
  }
  void failDictation(const std::string& stage) override {
    usage_.failDictation(stage, app_.scheduler_.clock().referenceDateSeconds());
  }
  void completeDictation(int wordCount) override {
    usage_.completeDictation(wordCount, app_.scheduler_.clock().referenceDateSeconds());
  }
  void recordLastDictationOutcome(TranscriptInsertionSource source, const std::string& attemptID,
                                  const std::string& outcome) override {
    app_.lastDictation_->recordOutcome(source, attemptID, outcome);
  }
  // The attempt's id goes along with the action, so the recovery can tell which dictation the
  // paste settled instead of assuming the latest one.
  void settleLastDictation(const std::string& attemptID, PasteCompletionAction action) override {
    app_.lastDictation_->forgetConfirmed(attemptID, action);
  }
  void finishRecoveryOnlyRecording(const std::string& outcome, const std::string& attemptID) override {
    app_.ending_->finishRecoveryOnlyRecording(outcome, attemptID);
  }
  // Presence counts, not length: a stored empty string still answers true. Only
  // `clearRecoverableTranscript`, or setting nullopt, which is the same thing, makes it answer
  // false.
  bool hasRecoverableTranscript() override { return app_.transcript_->recoverableTranscript().has_value(); }
  void clearRecoverableTranscript() override { app_.transcript_->setRecoverableTranscript(std::nullopt); }
  void setRecoverableTranscript(std::optional<std::string> text) override {
    app_.transcript_->setRecoverableTranscript(std::move(text));
  }
  void recordNotice(const std::string& text) override { app_.userNoticeController_->record(text); }
  void hideBubbleWhileSettling() override { app_.bubble_->hideWhileCompletedActionSettles(); }
  std::string bubblePresentationDescription() override { return app_.bubble_->presentationDiagnosticDescription(); }
  // Translates the transaction's outcome into the bubble's own enum. Both submission outcomes are
  // matched by name and everything else becomes pasteConfirmed, so an outcome added later would
  // show as a confirmed paste until it gets a branch here.
  void dismissCompletionProgress(CompletionProgressOutcome outcome, const std::string& attemptID) override {
    const auto visible = outcome == CompletionProgressOutcome::submissionDispatched
                             ? CompletionProgressVisibleOutcome::submissionDispatched
                         : outcome == CompletionProgressOutcome::submissionObserved
                             ? CompletionProgressVisibleOutcome::submissionObserved
                             : CompletionProgressVisibleOutcome::pasteConfirmed;
    app_.bubble_->completionProgress().dismissCompletionProgressAfterVisibleOutcome(visible, attemptID);
  }
  void setBubbleIdle() override { app_.bubble_->setActivityState(BubbleActivityState::idle); }
  void clearInteractionState() override { app_.interactionReset_->clearInteractionState(); }
  // An attempt for which no delivery trace is held is passed over silently, so a caller may report
  // an outcome without knowing whether the attempt was traced. The attempt's id is written again
  // as `request`, which ties the entry to its attempt.
  void deliveryOutcome(const std::string& attemptID, const std::string& outcome) override {
    if (auto trace = app_.transcript_->takeDeliveryTrace(attemptID)) {
      trace->append("delivery_outcome", {{"request", attemptID}, {"outcome", outcome}});
    }
  }
  void endWorkflow(const std::string& id, const std::string& outcome) override {
    Diagnostics::shared().endWorkflow(id, outcome);
  }
  void dictationCompleted() override { AppUpdateAdmission::shared().dictationCompleted(); }
  // Asked of the system on each call and not kept: when the parent exits, the process is given
  // another parent and the number changes.
  int32_t parentProcessIdentifier() override { return static_cast<int32_t>(::getppid()); }
  // There is no bridge until the parent link has started. A practice that succeeds before that is
  // not published, and nothing here holds it for later.
  void publishPracticeSucceeded(OnboardingPracticeExercise exercise) override {
    if (const auto& bridge = app_.parentLink_->bridge()) bridge->publishOnboardingPracticeSucceeded(exercise);
  }
  void forgetPracticeAttempt(const std::optional<OnboardingPracticeAttempt>& carried) override {
    app_.onboarding_->forgetPracticeAttempt(carried);
  }

 private:
  AppController& app_;
  ProductDictationAnalytics& usage_ = ProductUsageAnalyticsReporter::shared();
};

// The coordinator's side of the interaction reset: each part put back by
// its owner. Owned by the coordinator; it outlives the reset.
class AppController::ResetHost final : public InteractionResetHost {
 public:
  explicit ResetHost(AppController& app) : app_(app) {}
  // Only the gate's focus return is cancelled by this step. Other destination work has to be
  // stopped by its own owner.
  void cancelDestinationTasks() override { app_.destinationGate_->cancelFocusReturn(); }
  void clearDestinationReturn() override { app_.destinationReturn_->resetForEndedInteraction(); }
  void leaveTranscriptHistory() override { app_.transcript_->leaveHistory(); }
  void resetFeedbackSession() override { app_.feedback_->resetProductSession(); }
  // The order matters. The history presentation is refreshed after the completion is reset, so it
  // does not draw on the ended completion, and the speech bubble is hidden last, so that whatever
  // the refresh does to it, the step ends with the bubble hidden.
  void resetCompletion() override {
    app_.feedback_->setModeOwnedRecordingExit(false);
    app_.transcript_->resetCompletion();
    app_.transcript_->refreshHistoryPresentation();
    if (app_.developmentTranscriptBubble_) app_.developmentTranscriptBubble_->hide();
  }
  // Besides the transcript surface, this takes back what a feedback recording leaves set across
  // the boundary: the recording transition returns to none and the bubble's retain flag, raised by
  // `EndingHost::retainFeedbackModeAcrossBoundary`, is lowered. Left up, it would carry into the
  // next interaction.
  void resetTranscriptSurface() override {
    app_.transcript_->resetTranscriptSurface();
    app_.feedback_->setRecordingTransition(FeedbackFlow::RecordingTransition::none);
    app_.bubble_->retainsFeedbackModeAcrossRecordingBoundary = false;
  }
  void cancelCursorMessageStationary() override { app_.cursorMessage_->cancelStationaryPresentation(); }
  // Answers whether the capsule was on screen before the reset. Visibility is therefore read
  // first: after `orderOut` the answer would be false every time. The panel may be missing, which
  // counts as not visible, and the presentation is reset all the same.
  bool resetCursorMessageCapsule() override {
    const auto& panel = app_.cursorMessageCapsule_->panel();
    const bool visible = panel && panel->isVisible();
    app_.cursorMessageCapsule_->resetPresentation(true);
    if (panel) panel->orderOut();
    return visible;
  }
  // The observer may be missing, since it comes with the field input observation; then there is
  // nothing to disarm.
  void disarmPreDispatchObserver() override {
    if (const auto& observer = app_.context_->preDispatchKeyDownObserver()) observer->disarm();
  }
  void clearSendActionSuppression() override { app_.bubble_->setSendActionSuppressed(false); }
  void clearLastDictationCandidate() override { app_.lastDictation_->withdrawOffer(); }
  void hideControlBubble() override { app_.bubble_->hide(); }

 private:
  AppController& app_;
};

// Builds the reset, then the paste host and the two insertion roads over it, then the ending that
// runs them. The activation targets, gestures, transcript, insertion flow and hosts are
// dereferenced here, so they must be built before this is called.
void AppController::buildDictationEnding() {
  // The reset gets a plain reference to its host, while `Hosts::keep` stores the owner in
  // `hosts_->reset`. The slot must not be refilled or emptied while this reset is in use.
  interactionReset_ = std::make_unique<InteractionReset>(
      *activationTargets_, *gestures_, Hosts::keep(hosts_->reset, std::make_unique<ResetHost>(*this)));

  // The transactions run only from the ending's own paste task, which ends
  // quietly once the ending (and with it this coordinator) is gone.
  auto pasteHost = std::make_unique<PasteHost>(*this);
  // The reference is taken before the move, which leaves `pasteHost` null. It also has to be of
  // the concrete type: the slot knows the object only as a SavedFieldInsertionHost, while the
  // opaque road needs its other interface.
  PasteHost& paste = *pasteHost;
  hosts_->paste = std::move(pasteHost);
  // One set of desktop services goes into both roads, so they see the same screens, windows and
  // clock.
  const AXFacilities facilities{desktop_.accessibility(), desktop_.workspace(), desktop_.screens(),
                                desktop_.windows(), scheduler_.clock(), mainThread_};
  // The info dictionary is handed over as a function, so the bundle is read when the road asks and
  // not while the coordinator is being built.
  auto savedField = std::make_shared<SavedFieldInsertion>(
      FocusFacilities{facilities, desktop_.events(), desktop_.pointer(), scheduler_,
                      [] { return platform::Bundle::main().infoDictionary(); }},
      InsertionDesktop{facilities, desktop_.events(), scheduler_, mainThread_,
                       std::make_shared<GeneralPasteboardAccess>(desktop_.pasteboard()),
                       nullptr},
      *insertion_, paste);
  // This road gets its own pasteboard access object, but over the same desktop pasteboard as the
  // saved field's. Both roads also share `*insertion_` and the one paste host, so their outcomes
  // land in the same places.
  auto opaque = std::make_shared<OpaqueIBeamInsertion>(
      OpaqueIBeamDesktop{InsertionDesktop{facilities, desktop_.events(), scheduler_,
                                          mainThread_,
                                          std::make_shared<GeneralPasteboardAccess>(desktop_.pasteboard()), nullptr},
                         desktop_.windowInfoList(), desktop_.pointer()},
      *insertion_, paste);
  auto transaction = std::make_shared<InsertionRoads>(std::move(savedField), std::move(opaque));
  // From here on the joined roads belong to the ending: both pointers were moved into
  // `transaction`, and that is moved in turn. Nothing else in this function keeps a transaction.
  ending_ = std::make_unique<DictationEnding>(*transcript_, *insertion_, std::move(transaction),
                                              Hosts::keep(hosts_->ending, std::make_unique<EndingHost>(*this)),
                                              scheduler_, mainThread_);
}

}  // namespace rz
