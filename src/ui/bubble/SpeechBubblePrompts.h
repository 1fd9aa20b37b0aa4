#pragma once
// The speech bubble's two prompts: the feedback categories that take the
// prompt's place inside the bubble when the user reports a bad dictation
// (one category at a time, none while a submission is pending), and the
// hover prompt above or below the bubble that names the control-bar action
// under the pointer. The bubble owns one and closes both when a session
// begins or ends.
//
// Thread safety: main thread only.

#include <optional>
#include <string>

#include "platform/drawing.h"
#include "reporting/DictationFeedbackCategory.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/DevelopmentStreamingBubbleViews.h"

namespace rz {

// What the prompts ask of the bubble they belong to.
class SpeechBubblePromptsHost {
 public:
  virtual ~SpeechBubblePromptsHost() = default;
  // Listening, or showing a history page.
  virtual bool showsTranscript() const = 0;
  virtual bool isHidden() const = 0;
  // A feedback submission is on its way: the choice is frozen.
  virtual bool feedbackSubmissionPending() const = 0;
  virtual void feedbackCategoryChanged(bool selected) = 0;
  // The prompt took or gave back room: the panel's mouse handling and
  // layout follow.
  virtual void refreshMouseInteractivity() = 0;
  virtual void feedbackPromptChanged() = 0;
  virtual platform::Rect speechPanelFrame() const = 0;
  // The visible frame the hover prompt must keep to, when one is known.
  virtual std::optional<platform::Rect> hoverPromptBounds() const = 0;
  // The control bar the bubble is aligned with, when one is.
  virtual std::optional<platform::Rect> primaryFrame() const = 0;
};

class SpeechBubblePrompts {
 public:
  // `views` belongs to the bubble and outlives this.
  SpeechBubblePrompts(SpeechBubblePromptsHost& host, const DevelopmentStreamingBubbleViews& views);
  SpeechBubblePrompts(const SpeechBubblePrompts&) = delete;
  SpeechBubblePrompts& operator=(const SpeechBubblePrompts&) = delete;

  // Shows the categories (closing the hover prompt) while a session shows;
  // hides them otherwise. Either way the choice is cleared.
  void setFeedbackPromptVisible(bool visible);
  // Ignored unless the categories show and nothing is pending.
  void selectFeedbackCategory(DictationFeedbackCategory category);
  // The categories closed and the choice cleared, without a layout.
  void closeFeedbackCategories();
  void updateFeedbackCategoryAppearance();

  // Shown only while a session shows on a visible panel; none hides it.
  void setActionHoverPrompt(std::optional<BubbleActionHoverPrompt> prompt);
  void hideActionHoverPrompt(const std::string& reason);
  // Follows the bubble: above it, or below when there is no room above or
  // the control bar lies above.
  void positionActionHoverPrompt();

  const std::optional<DictationFeedbackCategory>& selectedFeedbackCategory() const { return selected_; }
  bool feedbackPromptPresented() const { return presented_; }
  const std::optional<BubbleActionHoverPrompt>& actionHoverPrompt() const { return hoverPrompt_; }

 private:
  void recordActionHoverPromptVisibility(BubbleActionHoverPrompt prompt, bool visible, const std::string& reason);

  SpeechBubblePromptsHost& host_;
  const DevelopmentStreamingBubbleViews& views_;
  std::optional<DictationFeedbackCategory> selected_;
  bool presented_ = false;
  std::optional<BubbleActionHoverPrompt> hoverPrompt_;
};

}  // namespace rz
