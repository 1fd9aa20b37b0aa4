#pragma once
// What the control bubble tells its owner and the questions it asks it.
// Every method is optional: by default a notice is dropped, a request does
// nothing, an undo or redo restores nothing and a question has no answer.
// The bubble holds its observer by pointer and does not own it; an owner
// that goes before the bubble takes itself off.
//
// Main thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"

namespace rz {

class BubbleControllerObserver {
 public:
  virtual ~BubbleControllerObserver() = default;

  // --- The action bar's requests, past the bubble's own guards -------------
  // The primary control outside a recording (start, finish) and the paste hotkey.
  virtual void primaryClicked() {}
  // Answers whether a word was deleted.
  virtual bool deleteWordRequested() { return false; }
  virtual void sendRequested(SubmissionShortcut) {}
  virtual void discardRequested() {}
  virtual void thumbsDownFeedback() {}
  virtual void useLastDictationRequested() {}
  virtual void historyBackRequested() {}
  virtual void historyForwardRequested() {}
  // The offered correction's id; answers whether the text was restored.
  virtual bool correctionUndoRequested(uint64_t correctionID) {
    (void)correctionID;
    return false;
  }
  // The redo offer's id; answers whether the undone change came back.
  virtual bool redoRequested(const std::string& offerID) {
    (void)offerID;
    return false;
  }
  virtual void submitFeedbackRequested() {}
  virtual void feedbackSubmissionFailed() {}

  // --- Notices --------------------------------------------------------------
  // The completion time-out fired with the progress still held.
  virtual void completionTimedOut() {}
  // Every time the bubble orders its panel out; `visible` is whether the
  // panel is visible afterwards (always false).
  virtual void visibilityChanged(bool visible) { (void)visible; }
  virtual void feedbackModeChanged(bool active) { (void)active; }
  virtual void feedbackSubmissionPendingChanged(bool pending) { (void)pending; }
  virtual void actionHoverPromptChanged(std::optional<BubbleActionHoverPrompt>) {}
  // The bar's clamp to the screen moved it by this vector while it grew
  // towards the speech bubble.
  virtual void actionBarResizeBoundaryTranslated(platform::Point by) { (void)by; }
  // The primary control's frame on the screen while it stands beside the
  // cursor; none once that placement ends.
  virtual void dictationPrimaryFrameChanged(std::optional<platform::Rect>) {}

  // --- Questions --------------------------------------------------------------
  // Where the open feedback menu centres, horizontally.
  virtual std::optional<double> feedbackMenuCenterX() { return std::nullopt; }
  // Whether the speech grows north of the control for a configuration.
  virtual std::optional<bool> dictationSpeechSide(const DevelopmentStreamingBubbleLabConfiguration&) {
    return std::nullopt;
  }
};

}  // namespace rz
