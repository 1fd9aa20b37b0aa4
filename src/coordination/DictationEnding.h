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
// dictation controller, update admission) is reached through the hooks the
// owner gives; an unset hook does nothing (or answers false/none). Analytics
// is an interface the owner must give.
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
#include "insertion/OpaqueIBeam.h"
#include "platform/views.h"

namespace rz {

class DictationFeedbackTrace;
class ProductDictationAnalytics;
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
                                     const std::string& attemptID, TranscriptInsertionSource source) = 0;
};

class DictationEnding {
 public:
  static constexpr int64_t kRecoveryTraceBytes = 32 * 1024 * 1024;
  static constexpr double kRestoredRecoveryFollowUpSeconds = 2.0;

  struct Hooks {
    // Feedback: the returned original recording being closed in the
    // background takes what arrives.
    std::function<bool()> returnedOriginalClosing;
    std::function<void(const std::string& text)> keepReturnedOriginalFinal;
    std::function<void(const std::string& message)> keepReturnedOriginalRecovery;
    std::function<FeedbackFlow::RecordingTransition()> feedbackTransition;
    std::function<void(const std::optional<std::string>& originalTerminalTranscript)> beginDedicatedFeedbackRecording;
    std::function<void(const std::optional<std::string>& originalTerminalTranscript)> resumeOriginalAfterCancelledEntry;
    std::function<void()> restoreOriginalAfterFeedbackStartupFailure;
    // Feedback mode, a feedback submission or a feedback-owned exit.
    std::function<bool()> feedbackOwnsEnd;
    // The deliverable form of a final text (empty hook: the text itself).
    std::function<std::string(const std::string& text)> terminalTranscript;
    std::function<std::string()> feedbackOriginalTranscript;
    std::function<void()> markTerminalOriginalPreserved;
    std::function<void()> clearModeOwnedRecordingExit;
    std::function<bool()> feedbackMenuPresented;
    std::function<void(const std::string& message, bool belongsToOriginal)> deferRecoveryOffer;
    std::function<void()> retainFeedbackModeAcrossBoundary;

    // The product dictation controller.
    std::function<bool()> restoredDurableRecovery;
    std::function<void()> restorePendingRecovery;
    std::function<bool()> failureRequiresAppUpdate;
    std::function<std::shared_ptr<DictationFeedbackTrace>()> liveFeedbackTrace;
    std::function<uint64_t()> currentProviderSession;

    // Bubbles.
    std::function<void()> hideControlBubble;
    std::function<void()> hideSpeechBubble;
    std::function<void()> setControlBubbleIdle;
    std::function<bool()> controlBubbleVisible;
    std::function<bool()> speechBubbleVisible;
    // The speech bubble's presentation word; none without a speech bubble.
    std::function<std::optional<std::string>()> speechBubblePhase;
    std::function<platform::Point()> transcriptAnchor;
    std::function<void(const std::string& text, platform::Point anchor)> showHistory;
    std::function<void(const AutomaticRecoveryAttempt& attempt, platform::Point anchor)> showRecoveryAttempt;
    std::function<void(const std::string& text)> showFinalTranscript;

    // Where the text goes and what the user asked for.
    std::function<std::optional<EditableDestination>()> destination;
    std::function<std::optional<OpaqueIBeamTarget>()> opaqueIBeamTarget;
    std::function<bool()> sendIntentPending;
    std::function<std::optional<OnboardingPracticeAttempt>()> onboardingPractice;
    std::function<void(const std::string& attemptID, const std::string& text, const std::optional<AXElement>& target)>
        rememberLastDictation;
    std::function<void(TranscriptInsertionSource source, const std::string& attemptID, const std::string& outcome)>
        recordLastDictationOutcome;
    // Forgets the pending submission, the discard and the attempt id.
    std::function<void()> clearPendingRecording;
    std::function<void()> clearInteractionState;

    // Notices, sound, analytics, update admission, workflows.
    std::function<void(const std::string& text)> recordNotice;
    std::function<void(const std::string& text)> presentDictationError;
    std::function<void()> beep;
    std::function<void()> dictationCompleted;
    std::function<void()> requireAppUpdate;
    std::function<void(const std::string& id, const std::string& outcome)> endWorkflow;
    std::function<double()> systemUptime;
  };

  // `analytics` hears of dictations that fail or end only in the history;
  // it must outlive this object.
  DictationEnding(TranscriptPresentation& transcript, InsertionFlow& insertion,
                  std::shared_ptr<TranscriptInsertionTransaction> transaction, ProductDictationAnalytics& analytics,
                  Hooks hooks);
  ~DictationEnding();
  DictationEnding(const DictationEnding&) = delete;
  DictationEnding& operator=(const DictationEnding&) = delete;

  // The product dictation controller's terminal callbacks.
  void deliverFinalTranscript(const std::string& text);
  void presentRecoveryAvailable(const std::string& message);
  void presentAutomaticRecoveryAttempt(const AutomaticRecoveryAttempt& attempt);
  void handleDictationFailure(const std::string& message);

  // Shared endings.
  void rememberHistory(const std::string& transcript, DevelopmentTranscriptHistoryCaptureReason reason,
                       DevelopmentTranscriptHistoryDisposition disposition);
  void insertTranscript(const std::string& text, TranscriptInsertionSource source);
  void playErrorSound(const std::string& reason, const std::optional<std::string>& attemptID = std::nullopt);
  void finishRecoveryOnlyRecording(const std::string& outcome);
  void recordCompletionPresentation(const std::string& stage,
                                    const std::optional<CompletionPresentationObservation>& observation,
                                    const std::string& result);

  // The notice shown for an error sound's reason.
  static std::string userFacingMessage(const std::string& reason);
  const std::optional<TaskHandle>& restoredRecoveryFollowUp() const { return restoredRecoveryFollowUp_; }

 private:
  std::string insertionAttemptID() const;
  std::shared_ptr<DictationFeedbackTrace> deliveryTrace(const std::string& text, TranscriptInsertionSource source);
  void startPaste(SavedFieldPaste paste);

  TranscriptPresentation& transcript_;
  InsertionFlow& insertion_;
  const std::shared_ptr<TranscriptInsertionTransaction> transaction_;
  ProductDictationAnalytics& analytics_;
  Hooks hooks_;
  std::optional<TaskHandle> restoredRecoveryFollowUp_;
  const std::shared_ptr<DictationEnding*> lifetime_ = std::make_shared<DictationEnding*>(this);
};

}  // namespace rz
