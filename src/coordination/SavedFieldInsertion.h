#pragma once
// The insertion transaction for an ordinary editable field: focus goes back
// to the field saved when the dictation started, the transcript is fitted
// to the text around the caret, staged and pasted (once more when the first
// paste found the field without system focus while its window still owns the
// keyboard), the paste is waited on until it can be judged, the user's
// clipboard is given back, and only then is the outcome acted on: confirmed,
// sent, left for the user, or kept recoverable with a notice or a beep. A
// supported terminal asked to send gets its Return right after the paste,
// unjudged, and its clipboard back a moment later.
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

// What a saved-field paste reports to, and asks of, its owner: the
// recoverable text, the last-dictation offer, sound and notices, the control
// bubble, analytics, update admission and the onboarding practice. It
// outlives every transaction started over it.
//
// Threads: main thread only.
class SavedFieldInsertionHost {
 public:
  virtual ~SavedFieldInsertionHost() = default;

  // Prose or search: the mode the destination was verified in.
  virtual TranscriptDestination transcriptDestination() = 0;
  virtual void playErrorSound(const std::string& reason, const std::string& attemptID) = 0;
  virtual void failDictation(const std::string& stage) = 0;
  virtual void completeDictation(int wordCount) = 0;
  virtual void recordLastDictationOutcome(TranscriptInsertionSource source, const std::string& attemptID,
                                          const std::string& outcome) = 0;
  // Forgets the last-dictation offer of this attempt once its text arrived.
  virtual void settleLastDictation(const std::string& attemptID, PasteCompletionAction action) = 0;
  // Ends the attempt nothing was inserted for.
  virtual void finishRecoveryOnlyRecording(const std::string& outcome, const std::string& attemptID) = 0;
  virtual bool hasRecoverableTranscript() = 0;
  virtual void clearRecoverableTranscript() = 0;
  virtual void recordNotice(const std::string& text) = 0;

  virtual void hideBubbleWhileSettling() = 0;
  // How the control bubble stands, for the line of a dispatched paste.
  virtual std::string bubblePresentationDescription() = 0;
  virtual void dismissCompletionProgress(CompletionProgressOutcome outcome, const std::string& attemptID) = 0;
  virtual void setBubbleIdle() = 0;
  virtual void clearInteractionState() = 0;
  virtual void endWorkflow(const std::string& id, const std::string& outcome) = 0;
  // Update admission: a live dictation finished.
  virtual void dictationCompleted() = 0;

  // Onboarding practice: the parent app's process (its practice field
  // lives there), telling the parent the practice succeeded, and
  // forgetting the practice attempt the paste carried when it is still the
  // current one.
  virtual int32_t parentProcessIdentifier() = 0;
  virtual void publishPracticeSucceeded(OnboardingPracticeExercise exercise) = 0;
  virtual void forgetPracticeAttempt(const std::optional<OnboardingPracticeAttempt>& carried) = 0;
};

class SavedFieldInsertion final {
 public:
  // `focus` restores the saved field; `desktop` pastes, waits and sends.
  // Both, and `host`, must outlive every transaction started here.
  SavedFieldInsertion(FocusFacilities focus, InsertionDesktop desktop, InsertionFlow& flow,
                      SavedFieldInsertionHost& host);
  ~SavedFieldInsertion();
  SavedFieldInsertion(const SavedFieldInsertion&) = delete;
  SavedFieldInsertion& operator=(const SavedFieldInsertion&) = delete;

  // Calls `finished` on the main thread once the transaction is over.
  void insertIntoSavedField(const SavedFieldPaste& paste, std::function<void()> finished);

  // The decision for a paste-ready report (first rule that applies).
  static PasteCompletionAction decide(bool readyToSubmit, bool timedOut, bool hasElement, bool ownershipSafe,
                                      bool caretAdvanced, bool sendRequested);

 private:
  struct State;
  friend struct SavedFieldInsertionRun;

  FocusFacilities focus_;
  InsertionDesktop desktop_;
  InsertionFlow& flow_;
  SavedFieldInsertionHost& host_;
  const std::shared_ptr<SavedFieldInsertion*> lifetime_ = std::make_shared<SavedFieldInsertion*>(this);
};

}  // namespace rz
