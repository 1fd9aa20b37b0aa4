#pragma once
// The insertion transaction for an ordinary editable field: focus goes back
// to the field saved when the dictation started, the transcript is fitted
// to the text around the caret, staged and pasted (once more when the first
// paste found the field without system focus while its window still owns the
// keyboard), the paste is waited on until it can be judged, the user's
// clipboard is given back, and only then is the outcome acted on: confirmed,
// sent, left for the user, or kept recoverable with a notice or a beep.
// Every path ends in the same clean-up, which empties the paste slot, so the
// coordinator is never left busy.
//
// Threads: main thread only. Each transaction runs as a coroutine on the main
// loop that holds this object weakly and ends quietly once it is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/FocusCommitment.h"
#include "coordination/DictationEnding.h"
#include "coordination/TranscriptInsertionVocabulary.h"
#include "coordination/InsertionFlow.h"
#include "insertion/InsertionDesktop.h"
#include "transcript/TranscriptDestination.h"

namespace rz {

enum class WebActionSubmissionResult;

// What the control bubble's completion progress may show before it goes.
enum class CompletionProgressOutcome { pasteConfirmed, submissionDispatched, submissionObserved };
// "paste_confirmed", "submission_dispatched", "submission_observed".
const char* rawText(CompletionProgressOutcome outcome);

// What a web composer's send leaves behind: only a send the page was seen
// to take lets go of the transcript.
struct WebSendConsequence {
  bool releasesTranscript = false;
  std::optional<std::string> notice;
  CompletionProgressOutcome progress = CompletionProgressOutcome::pasteConfirmed;
  bool operator==(const WebSendConsequence&) const = default;
};
WebSendConsequence webSendConsequence(WebActionSubmissionResult result);

class SavedFieldInsertion final : public TranscriptInsertionTransaction {
 public:
  struct Hooks {
    // Forgets the discard (the pending send and attempt id are forgotten
    // here).
    std::function<void()> forgetDiscard;
    std::function<TranscriptDestination()> transcriptDestination;

    std::function<void(const std::string& reason, const std::string& attemptID)> playErrorSound;
    std::function<void(TranscriptInsertionSource source, const std::string& attemptID, const std::string& outcome)>
        recordLastDictationOutcome;
    // Forgets the last-dictation offer of this attempt once its text arrived.
    std::function<void(const std::string& attemptID, PasteCompletionAction action)> settleLastDictation;
    std::function<void(const std::string& outcome)> finishRecoveryOnlyRecording;
    std::function<bool()> hasRecoverableTranscript;
    std::function<void()> clearRecoverableTranscript;
    std::function<void(const std::string& text)> recordNotice;

    std::function<void()> hideBubbleWhileSettling;
    std::function<void(CompletionProgressOutcome outcome, const std::string& attemptID)> dismissCompletionProgress;
    std::function<void()> setBubbleIdle;
    std::function<void()> clearInteractionState;
    std::function<void(const std::string& id, const std::string& outcome)> endWorkflow;
    // Update admission: a live dictation finished.
    std::function<void()> dictationCompleted;

    // Onboarding practice: the parent app's process (its practice field
    // lives there), telling the parent the practice succeeded, and
    // forgetting the practice attempt the paste carried when it is still
    // the current one.
    std::function<int32_t()> parentProcessIdentifier;
    std::function<void(OnboardingPracticeExercise exercise)> publishPracticeSucceeded;
    std::function<void(const std::optional<OnboardingPracticeAttempt>& carried)> forgetPracticeAttempt;
  };

  // `focus` restores the saved field; `desktop` pastes, waits and sends;
  // `analytics` hears of each completed or failed paste. All must outlive
  // every transaction started here.
  SavedFieldInsertion(FocusFacilities focus, InsertionDesktop desktop, InsertionFlow& flow,
                      ProductDictationAnalytics& analytics, Hooks hooks);
  ~SavedFieldInsertion() override;

  void insertIntoSavedField(const SavedFieldPaste& paste, std::function<void()> finished) override;
  void insertIntoOpaqueIBeam(const std::string& text, const OpaqueIBeamTarget& target, const std::string& attemptID,
                             TranscriptInsertionSource source) override;
  // The road for a text cursor Accessibility cannot see.
  std::function<void(const std::string& text, const OpaqueIBeamTarget& target, const std::string& attemptID,
                     TranscriptInsertionSource source)>
      opaqueInsertion;

  // The decision for a paste-ready report (first rule that applies).
  static PasteCompletionAction decide(bool readyToSubmit, bool timedOut, bool hasElement, bool ownershipSafe,
                                      bool caretAdvanced, bool sendRequested);

 private:
  struct State;
  friend struct SavedFieldInsertionRun;

  FocusFacilities focus_;
  InsertionDesktop desktop_;
  InsertionFlow& flow_;
  ProductDictationAnalytics& analytics_;
  Hooks hooks_;
  const std::shared_ptr<SavedFieldInsertion*> lifetime_ = std::make_shared<SavedFieldInsertion*>(this);
};

}  // namespace rz
