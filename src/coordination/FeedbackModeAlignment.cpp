/*
 * Wires the speech bubble and the control bubble together and adapts the dictation controller to
 * the interface the feedback mode drives. Callbacks set on the speech bubble carry drags, word
 * presence and category choices to the control bubble; the observer methods carry the control
 * bubble's events the other way. A change of feedback mode goes to the speech bubble and to the
 * owner, in an order that depends on its direction. Both bubbles are locked afresh at each event,
 * since either may have gone since the last one.
 */
#include "coordination/FeedbackModeAlignment.h"

#include "platform/main_loop.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

namespace {

// Shares ownership of the controller, so it lives at least as long as this adapter. The pointer
// must not be null: each call goes through it unchecked.
class ControllerFeedbackModeDictation final : public FeedbackModeDictation {
 public:
  explicit ControllerFeedbackModeDictation(std::shared_ptr<DictationController> controller)
      : controller_(std::move(controller)) {}
  DictationController::State state() const override { return controller_->state(); }
  std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const override { return controller_->feedbackTrace(); }
  void setFeedbackTraceForResumedOriginal(std::shared_ptr<DictationFeedbackTrace> trace) override {
    controller_->setFeedbackTraceForResumedOriginal(std::move(trace));
  }
  void start(DictationAttempt attempt) override { controller_->start(std::move(attempt)); }
  std::optional<DictationAttempt> finish() override { return controller_->finish(); }
  std::optional<DictationAttempt> discard(const std::string& reason) override {
    return controller_->discard(reason);
  }
  bool prepareFeedbackDraftContinuation(const std::string& preserving) override {
    return controller_->draftEdits().prepareFeedbackDraftContinuation(preserving);
  }

 private:
  std::shared_ptr<DictationController> controller_;
};

// The outline draws 12 points outside the panel; the menu centres on what
// the user sees.
constexpr double kOutlineInset = 12;

}  // namespace

std::shared_ptr<FeedbackModeDictation> FeedbackModeDictation::of(std::shared_ptr<DictationController> controller) {
  return std::make_shared<ControllerFeedbackModeDictation>(std::move(controller));
}

// For example, "fix  the typo" with two spaces counts 3 words, and a blank text counts 0.
size_t feedbackWordCount(const std::string& text) { return platform::whiteSpaceSeparatedPieces(text).size(); }

// `actions` must not be null, as it is dereferenced here without a check; only `transcript` may
// be.
TranscriptFeedbackAlignment::TranscriptFeedbackAlignment(
    const std::shared_ptr<DevelopmentStreamingBubbleController>& transcript,
    const std::shared_ptr<BubbleController>& actions, BubbleControllerObserver& owner)
    : transcript_(transcript), actions_(actions), owner_(owner) {
  RZ_ASSERT_MAIN_THREAD();
  // The callbacks below capture this weak pointer and not the alignment, so they stay valid after
  // the alignment is destroyed and do not keep the control bubble alive through the speech bubble.
  std::weak_ptr<BubbleController> weakActions = actions;

  if (transcript) {
    transcript->actionFrameForDrag = [weakActions]() -> std::optional<platform::Rect> {
      auto bubble = weakActions.lock();
      if (!bubble || !bubble->panel() || !bubble->panel()->isVisible()) return std::nullopt;
      return bubble->panel()->frame;
    };
    transcript->onDragTranslation = [weakActions](platform::Point by) {
      if (auto bubble = weakActions.lock()) bubble->placement().translateForSpeechBubbleDrag(by);
    };
  }
  actions->usesCategoryFeedbackMenu = transcript != nullptr;
  if (transcript) {
    transcript->onRenderedTranscriptPresenceChange = [weakActions](bool hasWords) {
      if (auto bubble = weakActions.lock()) bubble->setDraftHasVisibleWords(hasWords);
    };
    transcript->onFeedbackCategoryChange = [weakActions](bool selected) {
      auto bubble = weakActions.lock();
      if (!bubble) return;
      // Stored before the appearance update and the click below, so that both already see the new
      // choice.
      bubble->localFeedbackCategorySelected = selected;
      // A choice acts as a press of the feedback button only while the mode is open and no
      // submission is pending; otherwise it just changes the appearance.
      if (selected && bubble->isFeedbackModePresented && !bubble->isFeedbackSubmissionPending) {
        bubble->updateAppearance();
        bubble->actionBar().feedbackClicked();
      }
      bubble->updateAppearance();
    };
  }
  actions->setObserver(this);
}

TranscriptFeedbackAlignment::~TranscriptFeedbackAlignment() {
  auto bubble = actions_.lock();
  // An observer set by someone else in the meantime stays in place.
  if (bubble && &bubble->observer() == this) bubble->setObserver(&owner_);
}

void TranscriptFeedbackAlignment::feedbackSubmissionPendingChanged(bool pending) {
  auto speech = transcript_.lock();
  if (!speech) return;
  speech->feedbackSubmissionPending = pending;
  // The state is set outright: the end of a submission enables both buttons, whatever they were
  // before it.
  for (const auto& button : {speech->punctuationFeedbackButton, speech->correctionFeedbackButton}) {
    if (button) button->enabled = !pending;
  }
}

std::optional<bool> TranscriptFeedbackAlignment::dictationSpeechSide(
    const DevelopmentStreamingBubbleLabConfiguration& configuration) {
  auto speech = transcript_.lock();
  // No answer can mean that the speech bubble is gone or that it has no side to give itself.
  return speech ? speech->dictationSpeechGrowsNorth(configuration) : std::nullopt;
}

void TranscriptFeedbackAlignment::actionBarResizeBoundaryTranslated(platform::Point by) {
  if (auto speech = transcript_.lock()) speech->translateForActionBarResizeBoundary(by);
}

void TranscriptFeedbackAlignment::dictationPrimaryFrameChanged(std::optional<platform::Rect> frame) {
  if (auto speech = transcript_.lock()) speech->setDevelopmentDictationPrimaryFrame(frame);
}

std::optional<double> TranscriptFeedbackAlignment::feedbackMenuCenterX() {
  auto speech = transcript_.lock();
  if (!speech || !speech->panel()) return std::nullopt;
  platform::Rect frame = speech->panel()->frame;
  if (speech->outlinePresentation() && speech->outlinePresentation()->isAttached()) {
    frame.origin.x += kOutlineInset;
    frame.size.width -= 2 * kOutlineInset;
  }
  return frame.origin.x + frame.size.width / 2;
}

void TranscriptFeedbackAlignment::feedbackModeChanged(bool active) {
  auto speech = transcript_.lock();
  // The owner hears of an opening before the prompt appears, and of a closing after it has gone.
  // The menu is realigned last, once the owner and the prompt have made their changes.
  if (active) {
    owner_.feedbackModeChanged(true);
    if (!speech) return;
    speech->prompts().setFeedbackPromptVisible(true);
    if (auto bubble = actions_.lock()) bubble->realignPresentedFeedbackMenu();
  } else {
    if (speech) speech->prompts().setFeedbackPromptVisible(false);
    owner_.feedbackModeChanged(false);
  }
}

void TranscriptFeedbackAlignment::actionHoverPromptChanged(std::optional<BubbleActionHoverPrompt> prompt) {
  if (auto speech = transcript_.lock()) speech->prompts().setActionHoverPrompt(prompt);
}

}  // namespace rz
