#pragma once
// Feedback about a dictation: the control bubble's feedback mode with the
// hand-off between the original recording and the spoken feedback recording
// (on its own dictation controller), and the panels it shows. The reports
// themselves (the dictation reported, the visible submission under way and
// the thumbs-down deliveries) are the FeedbackReporting's it is handed: the
// flow names the dictation each opening of the mode reports on, and its
// owner hands the same reporting to everything that reads or sends a report.
//
// Threads: main thread only. Each change of the work the update admission
// counts as busy is reported to the host given at construction.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "coordination/FeedbackModeAlignment.h"
#include "coordination/TaskHandle.h"
#include "dictation/DictationController.h"
#include "gestures/GestureTypes.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "platform/clock.h"
#include "platform/views.h"
#include "reporting/DictationFeedback.h"

namespace rz {

class BubbleController;
class DevelopmentStreamingBubbleController;
class Diagnostics;
class FeedbackReporting;
class ProductDictationAnalytics;
class TranscriptPresentation;

// What the feedback mode asks of its owner.
class FeedbackFlowHost {
 public:
  virtual ~FeedbackFlowHost() = default;
  // Whether spoken feedback counts as busy work changed (the update
  // admission weighs it).
  virtual void busyWorkChanged() = 0;
  // Where the product dictation's resumed original recording inserts.
  virtual TranscriptDestination verifiedTranscriptDestination() = 0;
  virtual GestureInteractionPhase gestureInteractionPhase() = 0;
};

class FeedbackFlow {
 public:
  enum class RecordingTransition {
    none,
    finalizingOriginal,
    cancellingFeedbackEntry,
    startingFeedback,
    recordingFeedback,
    restartingOriginal,
  };
  static const char* rawText(RecordingTransition transition);
  static std::optional<RecordingTransition> recordingTransitionFromRaw(const std::string& rawValue);

  struct Dependencies {
    std::shared_ptr<DictationController> feedbackDictation;
    std::shared_ptr<DictationFeedbackPanel> menu;
    std::shared_ptr<DictationFeedbackPanel> spokenFeedbackWindow;
    std::shared_ptr<DictationFeedbackPanel> failureWindow;
    // Where each opening of the feedback mode begins a report; outlives
    // the flow.
    FeedbackReporting* reporting = nullptr;                       // required, not owned
    Diagnostics* diagnostics = nullptr;                           // required, not owned
  };

  // The product dictation's side of the feedback mode.
  struct ProductSide {
    std::shared_ptr<FeedbackModeDictation> dictation;                     // required
    std::shared_ptr<FeedbackModeSession> session;                         // none: no step yields a transcript
    std::shared_ptr<BubbleController> bubble;                             // required
    std::shared_ptr<DevelopmentStreamingBubbleController> speechBubble;  // may be null
    TranscriptPresentation* transcript = nullptr;                         // required, not owned
    // The original's analytics record ends when feedback takes over the
    // recording; none: nothing is recorded.
    ProductDictationAnalytics* analytics = nullptr;                       // not owned
  };

  // `host` and `clock` (which dates the end of the original's analytics record)
  // outlive the flow.
  FeedbackFlow(Dependencies dependencies, FeedbackFlowHost& host, const platform::Clock& clock);
  // Once, before the feedback mode can change.
  void attachProduct(ProductSide product);
  FeedbackFlow(const FeedbackFlow&) = delete;
  FeedbackFlow& operator=(const FeedbackFlow&) = delete;

  // The control bubble's feedback mode turned on or off. Opening while the
  // product dictation records pauses it (finishing the original) and opens
  // a fresh feedback draft; closing restores the original, restarting it
  // when the feedback recording was running. While the history is shown only
  // the report's trace is taken.
  void feedbackDictationModeChanged(bool active);
  // The hand-off once the original recording has ended, with its final text
  // or without one (it failed):
  // - feedback was asked for: the dedicated feedback recording starts;
  void beginDedicatedFeedbackRecording(const std::optional<std::string>& originalTerminalTranscript);
  // - the feedback entry was abandoned meanwhile: the original's text comes
  //   back and, with `startsProvider`, the original recording starts again
  //   where it was going;
  void resumeOriginalAfterCancelledEntry(const std::optional<std::string>& originalTerminalTranscript,
                                         bool startsProvider);
  // The feedback recording could not start: the original's text comes back
  // so nothing said before the feedback is lost. Answers that text.
  std::string restoreOriginalAfterFeedbackStartupFailure();
  // The feedback split's view of a partial of the product dictation: the
  // part to show. Warns once when the split can no longer tell the original
  // from the feedback.
  std::string observeProductPartial(const std::string& providerTranscript);
  // The text a final result of the product dictation delivers (the split
  // closes an open boundary or puts the original back).
  std::string productTerminalTranscript(const std::string& finalProviderTranscript) {
    return productSession_.terminalTranscript(finalProviderTranscript);
  }
  // The original recording started again after feedback: its session is
  // the returned recording the close button ends on its own.
  void originalRecordingRestarted(uint64_t sessionID);
  const std::optional<uint64_t>& returnedRecordingID() const { return returnedRecordingID_; }

  // Closing the returned recording: the trace and text it had, and the
  // split as it stood, are kept while the dictation settles; answers false
  // (changing nothing) when a close is already under way.
  bool beginReturnedRecordingClose(std::shared_ptr<DictationFeedbackTrace> trace, std::string providerText);
  struct ReturnedRecordingClose {
    std::string text;     // what is kept in the history
    bool receivedFinal;   // the dictation delivered its final text
  };
  // The dictation settled: what it left, with every mark of the returned
  // recording cleared.
  ReturnedRecordingClose finishReturnedRecordingClose();

  // Ends a spoken feedback message and closes its panels; a feedback
  // recording that is not being accepted without the microphone is discarded.
  void closeOtherFeedback(bool restoringOriginal);
  // Termination: the panels the other closings leave open.
  void dismissPanelsAtTermination();

  // Whether a spoken feedback message, an original recording held for
  // feedback or the feedback recording counts as busy work.
  bool isBusy() const;

  const std::shared_ptr<DictationController>& dictation() const { return dictation_; }
  const std::shared_ptr<DictationFeedbackPanel>& menu() const { return menu_; }
  const FeedbackDictationSession& originalSession() const { return originalSession_; }
  const FeedbackDictationSession& productSession() const { return productSession_; }
  FeedbackDictationSession& productSession() { return productSession_; }
  // The product session as the feedback mode drives it (it lives as long
  // as this flow).
  std::shared_ptr<FeedbackModeSession> productModeSession();
  RecordingTransition recordingTransition() const { return recordingTransition_; }
  const std::shared_ptr<DictationFeedbackTrace>& originalTrace() const { return originalTrace_; }
  const std::shared_ptr<DictationFeedbackTrace>& localPausedOriginalTrace() const {
    return localPausedOriginalTrace_;
  }
  // The attempt of the dictation the feedback paused, while its feedback
  // lasts.
  const std::optional<DictationAttempt>& pausedAttempt() const { return pausedAttempt_; }
  // A feedback recording, a spoken feedback message or the feedback panel
  // on screen holds the coordinator: no new dictation starts.
  bool holdsCoordinator() const;
  // The product dictation's text is feedback, or is about to become so.
  bool feedbackActiveInProductSession() const;
  const std::optional<DictationController::State>& deferredRecoveryState() const { return deferredRecoveryState_; }

  // Set by the dictation flow as its recording boundaries and submissions
  // move on.
  void setRecordingTransition(RecordingTransition transition) { recordingTransition_ = transition; }
  void setSubmissionAcceptanceActive(bool active) { submissionAcceptanceActive_ = active; }
  void setModeOwnedRecordingExit(bool owned) { modeOwnedRecordingExit_ = owned; }
  bool modeOwnedRecordingExit() const { return modeOwnedRecordingExit_; }
  // What the returned original delivers while it is being closed; the
  // close takes it over once the dictation has settled.
  void keepReturnedOriginalFinal(std::string text) {
    originalProviderUpdate_ = std::move(text);
    originalReceivedFinal_ = true;
  }
  void keepReturnedOriginalRecovery(std::string message) { originalRecoveryMessage_ = std::move(message); }
  // A partial of the returned original while it is being closed.
  void keepReturnedOriginalPartial(std::string text) { originalProviderUpdate_ = std::move(text); }
  // The interaction ended: an ordinary session with a fresh boundary of the
  // next generation, so late work of the old boundary is recognised.
  void resetProductSession() {
    FeedbackDictationSession fresh;
    fresh.boundary.generation = productSession_.boundary.generation + 1;
    fresh.boundary.consumedProviderBoundary = 0;
    productSession_ = std::move(fresh);
    pausedAttempt_.reset();
  }
  // A recovery state arrived while the feedback menu is up: it is shown
  // when the menu closes (the offer's message, if one comes, joins it).
  void holdRecoveryState(DictationController::State state, bool belongsToOriginal) {
    deferredRecoveryState_ = state;
    deferredRecoveryBelongsToOriginal_ = belongsToOriginal;
  }
  void dropDeferredRecovery() {
    deferredRecoveryState_.reset();
    deferredRecoveryMessage_.reset();
  }
  void deferRecovery(DictationController::State state, std::string message, bool belongsToOriginal) {
    deferredRecoveryState_ = state;
    deferredRecoveryMessage_ = std::move(message);
    deferredRecoveryBelongsToOriginal_ = belongsToOriginal;
  }

 private:
  // The original's final text (or, without one, the last partial) settles
  // where the feedback begins.
  void fixFeedbackBoundary(const std::optional<std::string>& originalTerminalTranscript);
  std::string restoredOriginalText();
  // The original is about to restart on `restored`: whether its provider
  // will present the whole draft itself.
  void continueOriginalDraft(const std::string& restored);
  void discardOriginalForAnalytics();

  const std::shared_ptr<DictationController> dictation_;
  const std::shared_ptr<DictationFeedbackPanel> menu_;
  const std::shared_ptr<DictationFeedbackPanel> spokenFeedbackWindow_;
  const std::shared_ptr<DictationFeedbackPanel> failureWindow_;
  Diagnostics& diagnostics_;
  FeedbackFlowHost& host_;
  const platform::Clock& clock_;
  ProductSide product_;

  // The original recording and the spoken feedback hand-off.
  FeedbackDictationSession originalSession_;
  std::optional<TaskHandle> returnTask_;
  std::optional<uint64_t> returnedRecordingID_;
  bool returnedCloseUnderWay_ = false;
  bool originalReceivedFinal_ = false;
  std::shared_ptr<DictationFeedbackTrace> originalTrace_;
  std::string originalText_;
  std::optional<std::string> originalProviderUpdate_;
  std::optional<std::string> originalRecoveryMessage_;
  std::optional<std::string> spokenFeedbackGeneration_;  // a UUID
  bool acceptanceWithoutMicrophone_ = false;

  // The product dictation's split and the mode's transitions.
  FeedbackDictationSession productSession_;
  bool modeOwnedRecordingExit_ = false;
  RecordingTransition recordingTransition_ = RecordingTransition::none;
  std::optional<DictationController::State> deferredRecoveryState_;
  std::optional<std::string> deferredRecoveryMessage_;
  bool deferredRecoveryBelongsToOriginal_ = false;
  bool submissionAcceptanceActive_ = false;
  std::shared_ptr<DictationFeedbackTrace> localPausedOriginalTrace_;
  // The attempt of the dictation the feedback paused, from the stop that
  // paused it: the feedback recording and the original resumed after it go
  // on under it. Gone when its feedback ends (the original resumed or given
  // back, the interaction over), so no later feedback goes on under it.
  std::optional<DictationAttempt> pausedAttempt_;

  FeedbackReporting& reporting_;
};

}  // namespace rz
