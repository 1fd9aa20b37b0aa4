#pragma once
// The end of a product dictation: where its final text goes (the saved
// field, an opaque text cursor, or only the session history), what a
// recording that could not be transcribed, an automatic re-transcription
// attempt and a failure show, and the shared endings (error sound, an end
// without a paste, the completion-presentation line).
//
// The history, the recoverable text and the delivery traces belong to the
// transcript presentation; the paste itself belongs to the insertion
// transaction. Everything else this flow touches (bubbles, feedback, the
// dictation controller, update admission, analytics) is reached through the
// owner's host interface, which outlives the ending.
//
// Threads: main thread only. The two tasks started here (the follow-up after
// a restored recording and the paste) hold this object weakly and do nothing
// once it is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/TrackpadWindowIdentity.h"
#include "coordination/FeedbackFlow.h"
#include "coordination/OnboardingPracticeAttempt.h"
#include "coordination/TargetTracking.h"
#include "coordination/TranscriptInsertionVocabulary.h"
#include "coordination/TranscriptPresentation.h"
#include "dictation/DictationAttempt.h"
#include "insertion/OpaqueIBeam.h"
#include "platform/clock.h"
#include "platform/views.h"

namespace rz {

class DictationFeedbackTrace;
class InsertionFlow;
struct AutomaticRecoveryAttempt;

// What the paste into the saved field needs: the text and the values the
// destination captured when it was chosen.
struct SavedFieldPaste {
  std::string text;
  std::optional<AXElement> target;
  std::optional<int32_t> capturedProcessIdentifier;
  std::optional<uint32_t> windowIdentity;
  std::optional<std::pair<int64_t, int64_t>> activationSelection;
  std::optional<TrackpadWindowIdentity> windowServerIdentity;
  std::string attemptID;
  TranscriptInsertionSource source = TranscriptInsertionSource::liveDictation;
  std::optional<OnboardingPracticeAttempt> practiceAttempt;
};

// The insertion transaction: everything from focus restoration to the
// outcome of one paste, including its own clean-up.
class TranscriptInsertionTransaction {
 public:
  virtual ~TranscriptInsertionTransaction() = default;
  // Calls `finished` on the main thread once the transaction is over.
  virtual void insertIntoSavedField(const SavedFieldPaste& paste, std::function<void()> finished) = 0;
  virtual void insertIntoOpaqueIBeam(const std::string& text, const OpaqueIBeamTarget& target,
                                     const std::string& attemptID) = 0;
};

// What the end of a dictation asks of its owner (the coordinator): the
// feedback flow, the product dictation controller, the bubbles, where the
// text goes, notices, sound, analytics and update admission. Every operation
// is answered; an owner that has nothing to do for one says so in its own
// implementation.
//
// Threads: main thread only.
class DictationEndingHost {
 public:
  virtual ~DictationEndingHost() = default;

  // Feedback: the returned original recording being closed in the
  // background takes what arrives.
  virtual bool returnedOriginalClosing() = 0;
  virtual void keepReturnedOriginalFinal(const std::string& text) = 0;
  virtual void keepReturnedOriginalRecovery(const std::string& message) = 0;
  virtual FeedbackFlow::RecordingTransition feedbackTransition() = 0;
  virtual void beginDedicatedFeedbackRecording(const std::optional<std::string>& originalTerminalTranscript) = 0;
  virtual void resumeOriginalAfterCancelledEntry(const std::optional<std::string>& originalTerminalTranscript) = 0;
  virtual void restoreOriginalAfterFeedbackStartupFailure() = 0;
  // Feedback mode, a feedback submission or a feedback-owned exit.
  virtual bool feedbackOwnsEnd() = 0;
  // The deliverable form of a final text; asking closes an open feedback
  // boundary, so it is asked once per text.
  virtual std::string terminalTranscript(const std::string& text) = 0;
  virtual std::string feedbackOriginalTranscript() = 0;
  virtual void clearModeOwnedRecordingExit() = 0;
  virtual bool feedbackMenuPresented() = 0;
  virtual void deferRecoveryOffer(const std::string& message, bool belongsToOriginal) = 0;
  virtual void retainFeedbackModeAcrossBoundary() = 0;

  // The product dictation controller.
  virtual bool restoredDurableRecovery() = 0;
  virtual void restorePendingRecovery() = 0;
  virtual bool failureRequiresAppUpdate() = 0;
  virtual std::shared_ptr<DictationFeedbackTrace> liveFeedbackTrace() = 0;
  virtual uint64_t currentProviderSession() = 0;

  // Bubbles.
  virtual void hideControlBubble() = 0;
  virtual void hideSpeechBubble() = 0;
  virtual void setControlBubbleIdle() = 0;
  virtual bool controlBubbleVisible() = 0;
  virtual bool speechBubbleVisible() = 0;
  // The speech bubble's presentation word; none without a speech bubble.
  virtual std::optional<std::string> speechBubblePhase() = 0;
  virtual platform::Point transcriptAnchor() = 0;
  virtual void showHistory(const std::string& text, platform::Point anchor) = 0;
  virtual void showRecoveryAttempt(const AutomaticRecoveryAttempt& attempt, platform::Point anchor) = 0;
  // The offer's words in the speech bubble with its Retry and Discard.
  virtual void showRecoveryOffer(const std::string& message, platform::Point anchor) = 0;
  virtual void showFinalTranscript(const std::string& text) = 0;

  // Where the text goes and what the user asked for.
  virtual std::optional<EditableDestination> destination() = 0;
  virtual std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() = 0;
  virtual bool sendIntentPending() = 0;
  virtual std::optional<OnboardingPracticeAttempt> onboardingPractice() = 0;
  virtual void rememberLastDictation(const std::string& attemptID, const std::string& text,
                                     const std::optional<AXElement>& target) = 0;
  virtual void recordLastDictationOutcome(TranscriptInsertionSource source, const std::string& attemptID,
                                          const std::string& outcome) = 0;
  // Forgets the pending submission.
  virtual void clearPendingRecording() = 0;
  virtual void clearInteractionState() = 0;

  // Notices, sound, analytics, update admission, workflows.
  virtual void recordNotice(const std::string& text) = 0;
  virtual void presentDictationError(const std::string& text) = 0;
  virtual void beep() = 0;
  virtual void finishHistoryOnlyAnalytics() = 0;
  virtual void failDictation(const std::string& stage) = 0;
  virtual void dictationCompleted() = 0;
  virtual void requireAppUpdate() = 0;
  virtual void endWorkflow(const std::string& id, const std::string& outcome) = 0;
  virtual double systemUptime() = 0;
};

class DictationEnding {
 public:
  static constexpr int64_t kRecoveryTraceBytes = 32 * 1024 * 1024;
  static constexpr double kRestoredRecoveryFollowUpSeconds = 2.0;


  // The restored recovery's follow-up waits on `scheduler`, which outlives
  // the ending.
  DictationEnding(TranscriptPresentation& transcript, InsertionFlow& insertion,
                  std::shared_ptr<TranscriptInsertionTransaction> transaction, DictationEndingHost& host,
                  platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  ~DictationEnding();
  DictationEnding(const DictationEnding&) = delete;
  DictationEnding& operator=(const DictationEnding&) = delete;

  // The product dictation controller's terminal callbacks.
  void deliverFinalTranscript(const std::string& text, const DictationAttempt& attempt);
  void presentRecoveryAvailable(const std::string& message, const DictationAttempt& attempt);
  // The last offer's words in the speech bubble again (a gesture while the
  // recording is on offer).
  void presentRecoveryOfferAgain();
  void presentAutomaticRecoveryAttempt(const AutomaticRecoveryAttempt& attempt);
  void handleDictationFailure(const std::string& message, const DictationAttempt& attempt);

  // Shared endings.
  void rememberHistory(const std::string& transcript, DevelopmentTranscriptHistoryCaptureReason reason,
                       DevelopmentTranscriptHistoryDisposition disposition);
  // The text goes into the destination as part of `attempt`.
  void insertTranscript(const std::string& text, TranscriptInsertionSource source, const DictationAttempt& attempt);
  void playErrorSound(const std::string& reason, const std::optional<std::string>& attemptID = std::nullopt);
  // Ends the attempt's workflow with `outcome`, nothing inserted.
  void finishRecoveryOnlyRecording(const std::string& outcome, const std::optional<std::string>& attemptID);
  void recordCompletionPresentation(const std::string& stage,
                                    const std::optional<CompletionPresentationObservation>& observation,
                                    const std::string& result);

  // The notice shown for an error sound's reason.
  static std::string userFacingMessage(const std::string& reason);

 private:
  std::shared_ptr<DictationFeedbackTrace> deliveryTrace(const std::string& text, TranscriptInsertionSource source);
  void startPaste(SavedFieldPaste paste);

  TranscriptPresentation& transcript_;
  InsertionFlow& insertion_;
  const std::shared_ptr<TranscriptInsertionTransaction> transaction_;
  DictationEndingHost& host_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::string recoveryOffer_;
  std::optional<TaskHandle> restoredRecoveryFollowUp_;
  const std::shared_ptr<DictationEnding*> lifetime_ = std::make_shared<DictationEnding*>(this);
};

}  // namespace rz
