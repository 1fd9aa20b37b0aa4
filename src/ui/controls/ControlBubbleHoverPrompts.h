#pragma once
// The control bubble's hover prompts and the acknowledgement a thumbs-down
// gets. At most one prompt names a hovered action (shown above the speech
// bubble by its owner); the exit of one control never withdraws another's
// prompt. After a thumbs-down the feedback control turns into a green check,
// the prompt says "Feedback noted" and the words are announced, for 2 s.
//
// Thread safety: main thread only. Its timer runs on the main-thread runner
// and does nothing once it is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/controls/ControlBubbleViews.h"

namespace rz::platform {
class Announcements;
}

namespace rz {

// What the prompts ask of the bubble whose controls they name.
class ControlBubbleHoverPromptsHost {
 public:
  virtual ~ControlBubbleHoverPromptsHost() = default;
  virtual BubbleActivityState activityState() const = 0;
  virtual bool feedbackModePresented() const = 0;
  // The history control offers a step back (not while an entry shows).
  virtual bool historyStepAvailable() const = 0;
  virtual bool reducesMotion() const = 0;
  virtual void actionHoverPromptChanged(std::optional<BubbleActionHoverPrompt> prompt) = 0;
  // The acknowledgement came or went: the feedback control is redrawn.
  virtual void feedbackAcknowledgementChanged() = 0;
  virtual void noteDisplayChange() = 0;
};

class ControlBubbleHoverPrompts {
 public:
  // `views` belongs to the bubble and outlives this.
  ControlBubbleHoverPrompts(ControlBubbleHoverPromptsHost& host, const ControlBubbleViews& views,
                            platform::Announcements& announcements, platform::Scheduler& scheduler,
                            platform::TaskRunner& mainThread);
  ~ControlBubbleHoverPrompts();
  ControlBubbleHoverPrompts(const ControlBubbleHoverPrompts&) = delete;
  ControlBubbleHoverPrompts& operator=(const ControlBubbleHoverPrompts&) = delete;

  const std::optional<BubbleActionHoverPrompt>& actionHoverPrompt() const { return prompt_; }
  // While recording, for a control that shows (and, for history, can step).
  bool actionHoverPromptIsAvailable(BubbleActionHoverPrompt prompt) const;
  void setActionHoverPrompt(BubbleActionHoverPrompt prompt, bool presented, const std::string& reason);
  void clearActionHoverPrompt(const std::string& reason);
  void showFeedbackAcknowledgement();
  void clearFeedbackAcknowledgement(const std::string& reason);
  bool isFeedbackAcknowledgementVisible() const { return acknowledgementVisible_; }

 private:
  HoverTrackingButton* hoverPromptButton(BubbleActionHoverPrompt prompt) const;
  void recordActionHoverPrompt(BubbleActionHoverPrompt prompt, bool visible, const std::string& reason);

  ControlBubbleHoverPromptsHost& host_;
  const ControlBubbleViews& views_;
  platform::Announcements& announcements_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::optional<BubbleActionHoverPrompt> prompt_;
  bool acknowledgementVisible_ = false;
  // Bumped by every show and clear: only the latest acknowledgement expires.
  uint64_t acknowledgementGeneration_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rz
