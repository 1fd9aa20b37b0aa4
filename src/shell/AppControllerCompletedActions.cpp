// The completed-dictation actions (history paging, the returned recording's
// close, the discard's partial text, the empty search's send) over the
// coordinator.

#include "coordination/CompletedDictationActions.h"
#include "coordination/DestinationControl.h"
#include "coordination/DictationEnding.h"
#include "coordination/FeedbackFlow.h"
#include "coordination/GestureActivation.h"
#include "coordination/InsertionFlow.h"
#include "coordination/InteractionReset.h"
#include "coordination/TargetTracking.h"
#include "coordination/TranscriptPresentation.h"
#include "dictation/DictationCompletion.h"
#include "insertion/Submission.h"
#include "platform/main_loop.h"
#include "services/ProductUsageAnalytics.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/UserNoticeController.h"

namespace rz {

// Gives the completed-dictation actions their view of the coordinator. Queries are answered from
// the live controllers at each call and nothing is cached, so two calls in a row can differ if a
// step between them changes the state. The host holds a plain reference and must not outlive the
// coordinator.
class AppController::CompletedActionsHost final : public CompletedDictationActionsHost {
 public:
  explicit CompletedActionsHost(AppController& app) : app_(app) {}
  DictationController::State dictationState() override { return app_.dictation_->state(); }
  // The answer comes from the speech metrics of the audio streamer, so it tells whether speech was
  // detected in the captured audio, not whether any text was recognised.
  bool captureHeldVoicedAudio() override { return app_.dictation_->audioStreamerSpeechMetrics().speechDetected(); }
  bool hasDestination() override { return app_.targets_->destination().has_value(); }
  GestureInteractionPhase gestureInteractionPhase() override {
    return app_.gestures_->interactionPhase();
  }
  TranscriptDestination verifiedTranscriptDestination() override {
    return app_.targets_->verifiedTranscriptDestination();
  }
  TranscriptPresentation& transcript() override { return *app_.transcript_; }
  void recordNotice(const std::string& notice) override { app_.userNoticeController_->record(notice); }
  // The three speech bubble methods below dereference the bubble without a test. A caller has to
  // get true here before using them, since the bubble is optional.
  bool hasSpeechBubble() override { return app_.developmentTranscriptBubble_ != nullptr; }
  void showHistoryPageInSpeechBubble(const std::string& text) override {
    app_.developmentTranscriptBubble_->updateTranscript(text, false, true);
  }
  void stopSpeechBubbleOutline() override {
    // Two settings are changed together: the outline is marked as stopped, and its state is set to
    // off with an empty string. restoreSpeechBubbleOutline is the counterpart that brings a
    // processing outline back from an event.
    app_.developmentTranscriptBubble_->outline().setOutlineStopped(true);
    app_.developmentTranscriptBubble_->outline().setOutlineState(SpeechBubbleOutlineState::off, "");
  }
  void restoreSpeechBubbleOutline(const SpeechBubbleProcessingEvent& event) override {
    app_.developmentTranscriptBubble_->outline().restoreProcessingOutline(event);
  }
  void discardDictation(const std::string& reason) override { app_.dictation_->discard(reason); }
  // Returns true only if the submitter reports the key as dispatched. That says nothing about what
  // the receiving application did with it.
  bool postSendKeyToDestination(SubmissionShortcut shortcut, const std::string& attemptID,
                                const std::string& phase) override {
    // The destination is copied once, so the test and the submission below work on the same target
    // even if tracking moves on. A destination without a target element is refused, as there is
    // nothing to address the key to.
    const auto destination = app_.targets_->destination();
    if (!destination || !destination->target) return false;
    // Both bundles are put together for this one call from the coordinator's desktop, scheduler
    // and main thread. They are locals, so they last only until submit returns.
    const AXFacilities facilities{app_.desktop_.accessibility(), app_.desktop_.workspace(), app_.desktop_.screens(),
                                  app_.desktop_.windows(), app_.scheduler_.clock(), app_.mainThread_};
    const InsertionDesktop desktop{facilities, app_.desktop_.events(), app_.scheduler_,
                                   app_.mainThread_, nullptr, nullptr};
    // Only commandReturn maps to itself; any other shortcut value falls through to the plain
    // return key. A value added to SubmissionShortcut would therefore also be sent as return until
    // it gets a case here.
    const auto key = shortcut == SubmissionShortcut::commandReturn ? KeyboardSubmitter::Shortcut::commandReturn
                                                                   : KeyboardSubmitter::Shortcut::returnKey;
    return KeyboardSubmitter::submit(desktop, key, *destination->target, attemptID, phase).dispatched;
  }
  // The pending submission goes first, so it is already cleared when the control bubble turns idle
  // and the bubbles are hidden. clearPendingSubmission does the first step alone and leaves the
  // bubbles as they are.
  void clearPendingSubmissionAndHideBubbles() override {
    app_.insertion_->clearPendingSubmission();
    setControlBubbleIdle();
    hideBubbles();
  }
  void clearInteractionState() override { app_.interactionReset_->clearInteractionState(); }
  void restoreOutputVolume(const std::string& reason) override { app_.outputVolume_->restoreAndRecord(reason); }
  void playErrorSound(const std::string& reason, const std::string& attemptID) override {
    app_.ending_->playErrorSound(reason, attemptID);
  }

  FeedbackFlow& feedback() override { return *app_.feedback_; }
  std::shared_ptr<DictationFeedbackTrace> dictationFeedbackTrace() override { return app_.dictation_->feedbackTrace(); }
  void clearPendingSubmission() override { app_.insertion_->clearPendingSubmission(); }
  void beginFinishForFeedback() override { app_.dictation_->beginFinishForFeedback(); }
  // The callback is moved into the dictation controller, which decides when to run it; this method
  // returns without calling it itself.
  void settleFinishForFeedback(std::chrono::milliseconds timeout, std::function<void()> settled) override {
    app_.dictation_->settleFinishForFeedback(timeout, std::move(settled));
  }
  void dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction action) override {
    app_.destinationControl_->dismissCompletedBubbleImmediately(action);
  }
  void setControlBubbleIdle() override { app_.bubble_->setActivityState(BubbleActivityState::idle); }
  // Hiding leaves the activity state untouched, which is why setControlBubbleIdle is a separate
  // step. The control bubble is required, while the speech bubble is hidden only if there is one.
  void hideBubbles() override {
    app_.bubble_->hide();
    if (app_.developmentTranscriptBubble_) app_.developmentTranscriptBubble_->hide();
  }
  void finishHistoryOnlyAnalytics() override {
    // A dictation that ends in the history alone is reported to the usage analytics as discarded,
    // stamped with the scheduler's clock so that it follows the same time source as the rest of
    // the coordinator.
    ProductUsageAnalyticsReporter::shared().discardDictation(app_.scheduler_.clock().referenceDateSeconds());
  }

 private:
  AppController& app_;
};

void AppController::buildCompletedActions() {
  // The host is created first and handed through Hosts::keep with its slot in hosts_, because the
  // actions work through it after this method has returned. The controllers it reaches are looked
  // up only when a method is called, not here.
  completedActions_ = std::make_unique<CompletedDictationActions>(
      Hosts::keep(hosts_->completedActions, std::make_unique<CompletedActionsHost>(*this)));
}

}  // namespace rz
