#pragma once
// The control bubble and the speech bubble behave as one panel: the control
// bubble is dragged with the speech bubble, its feedback menu is centred on
// it, and its feedback mode is mirrored by the speech bubble's feedback
// prompt. `TranscriptFeedbackAlignment` ties the two together once, at the
// end of the coordinator's construction, and stands as the control bubble's
// observer in front of the owner's.
//
// It holds the bubbles weakly and does nothing (or answers nothing) once the
// bubble it needs is gone; the feedback mode still reaches the owner, and
// everything else the control bubble tells passes on to the owner unchanged.
//
// Also here: the two seams through which the feedback mode drives the product
// dictation and the spoken-feedback split of its transcript.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationController.h"
#include "reporting/DictationFeedback.h"
#include "transcript/TranscriptDestination.h"
#include "ui/controls/BubbleControllerObserver.h"

namespace rz {

class BubbleController;
class DevelopmentStreamingBubbleController;

class TranscriptFeedbackAlignment final : public BubbleControllerObserver {
 public:
  // Sets itself as `actions`' observer; `owner` (not owned) outlives it.
  // `transcript` may be null: then the control bubble uses the plain
  // feedback menu and only the feedback mode reaches anywhere (the owner).
  TranscriptFeedbackAlignment(const std::shared_ptr<DevelopmentStreamingBubbleController>& transcript,
                              const std::shared_ptr<BubbleController>& actions, BubbleControllerObserver& owner);
  // Takes itself off the control bubble, leaving the owner there.
  ~TranscriptFeedbackAlignment() override;
  TranscriptFeedbackAlignment(const TranscriptFeedbackAlignment&) = delete;
  TranscriptFeedbackAlignment& operator=(const TranscriptFeedbackAlignment&) = delete;

  // What the alignment answers itself.
  void feedbackSubmissionPendingChanged(bool pending) override;
  std::optional<bool> dictationSpeechSide(const DevelopmentStreamingBubbleLabConfiguration& configuration) override;
  void actionBarResizeBoundaryTranslated(platform::Point by) override;
  void dictationPrimaryFrameChanged(std::optional<platform::Rect> frame) override;
  std::optional<double> feedbackMenuCenterX() override;
  void feedbackModeChanged(bool active) override;
  void actionHoverPromptChanged(std::optional<BubbleActionHoverPrompt> prompt) override;

  // What passes on to the owner.
  void primaryClicked() override { owner_.primaryClicked(); }
  bool deleteWordRequested() override { return owner_.deleteWordRequested(); }
  void sendRequested(SubmissionShortcut shortcut) override { owner_.sendRequested(shortcut); }
  void discardRequested() override { owner_.discardRequested(); }
  void thumbsDownFeedback() override { owner_.thumbsDownFeedback(); }
  void useLastDictationRequested() override { owner_.useLastDictationRequested(); }
  void historyBackRequested() override { owner_.historyBackRequested(); }
  void historyForwardRequested() override { owner_.historyForwardRequested(); }
  bool correctionUndoRequested(uint64_t id) override { return owner_.correctionUndoRequested(id); }
  bool redoRequested(const std::string& id) override { return owner_.redoRequested(id); }
  void submitFeedbackRequested() override { owner_.submitFeedbackRequested(); }
  void feedbackSubmissionFailed() override { owner_.feedbackSubmissionFailed(); }
  void completionTimedOut() override { owner_.completionTimedOut(); }
  void visibilityChanged(bool visible) override { owner_.visibilityChanged(visible); }

 private:
  std::weak_ptr<DevelopmentStreamingBubbleController> transcript_;
  std::weak_ptr<BubbleController> actions_;
  BubbleControllerObserver& owner_;
};

// What the feedback mode does to the product dictation.
class FeedbackModeDictation {
 public:
  virtual ~FeedbackModeDictation() = default;
  virtual DictationController::State state() const = 0;
  virtual std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const = 0;
  virtual void setFeedbackTraceForResumedOriginal(std::shared_ptr<DictationFeedbackTrace> trace) = 0;
  // The start without a gesture, with the attempt it goes on with.
  virtual void start(DictationAttempt attempt) = 0;
  // The stop and the discard, each answering the attempt of the session it
  // acted on (none while idle).
  virtual std::optional<DictationAttempt> finish() = 0;
  virtual std::optional<DictationAttempt> discard(const std::string& reason) = 0;
  // The original dictation restarts keeping `preserving` (as presented):
  // true when the draft kept at the last feedback finish matches it and its
  // undo history carries over to the restarted recording.
  virtual bool prepareFeedbackDraftContinuation(const std::string& preserving) = 0;

  // The dictation controller itself.
  static std::shared_ptr<FeedbackModeDictation> of(std::shared_ptr<DictationController> controller);
};

// The spoken-feedback split of the product transcript: which words are the
// original dictation and which the feedback.
class FeedbackModeSession {
 public:
  virtual ~FeedbackModeSession() = default;
  // Enters the feedback entry; the transcript to present, or none when the
  // session is not in a phase that allows it.
  virtual std::optional<std::string> beginFeedback() = 0;
  // The original transcript as it stands (no change).
  virtual std::string originalTranscript() const = 0;
  // Leaves the feedback; the original transcript to restore, or none.
  virtual std::optional<std::string> restoreOriginal() = 0;
  virtual void beginRestoredOriginalProviderSession() = 0;
  virtual FeedbackTranscriptBoundary boundary() const = 0;
};

// The words of a text: the pieces between white space, empty ones dropped.
size_t feedbackWordCount(const std::string& text);

}  // namespace rz
