// The control bubble's hover prompts, which name a hovered action above the
// speech bubble, and the acknowledgement a thumbs-down gets.

#include <cmath>

#include "platform/announcements.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"

namespace rz {

using P = BubbleActionHoverPrompt;
using S = BubbleActivityState;
using control_bubble_log::notice;

namespace {

// A null view counts as not shown, so the checks below can pass a surface that has not been made.
bool shown(const platform::View* view) { return view && !view->isHiddenOrHasHiddenAncestor(); }

constexpr auto kFeedbackAcknowledgementLifetime = std::chrono::seconds(2);

}  // namespace

// The prompts chosen here are all variants of the send button's one. None has its own case in the
// switches below, so they fall to the default there and resolve to the send button and its
// surface.
BubbleActionHoverPrompt BubbleController::sendHoverPrompt() const {
  using D = DestinationSendPresentation;
  switch (sendPresentation_) {
    case D::terminal: return P::enter;
    case D::search: return P::search;
    case D::post: return P::post;
    case D::reply: return P::reply;
    case D::comment: return P::comment;
    case D::addAndReturn: return P::addAndReturn;
    default: return P::send;
  }
}

// Decides from what is on screen now, so a prompt raised by a late hover event is refused once its
// control has gone. Outside a recording nothing is available.
bool BubbleController::actionHoverPromptIsAvailable(BubbleActionHoverPrompt prompt) const {
  if (activityState_ != S::recording) return false;
  const auto& v = views_;
  switch (prompt) {
    case P::feedback:
    case P::feedbackAcknowledged: return !isFeedbackModePresented && shown(v.feedbackButtonSurface.get());
    case P::close: return shown(v.discardButtonSurface.get());
    case P::history:
      // History needs the lab or a held destination return, no feedback mode and no history entry
      // already selected. It also requires the button to be enabled, which the other prompts do
      // not check.
      return (labEnabled_ || destinationReturnName_) && !isFeedbackModePresented && !history_.selectedPosition &&
             v.lastDictationButton->enabled && shown(v.lastDictationButtonSurface.get());
    case P::undo: return shown(v.undoSurface.get());
    case P::redo: return shown(v.redoSurface.get());
    default: return shown(v.sendButtonSurface.get());
  }
}

HoverTrackingButton* BubbleController::hoverPromptButton(BubbleActionHoverPrompt prompt) const {
  const auto& v = views_;
  switch (prompt) {
    case P::feedback: return v.feedbackButton.get();
    // The acknowledgement follows a click, not the pointer, so it has no button and leaves the
    // feedback button's pointer flag alone.
    case P::feedbackAcknowledged: return nullptr;
    case P::close: return v.discardButton.get();
    case P::history: return v.lastDictationButton.get();
    case P::undo: return v.undoButton.get();
    case P::redo: return v.redoButton.get();
    default: return v.sendButton.get();
  }
}

// Raises or withdraws one prompt. A request to present an unavailable prompt is handled as a
// withdrawal, so it also takes down that same prompt if it is still up.
void BubbleController::setActionHoverPrompt(BubbleActionHoverPrompt prompt, bool presented,
                                            const std::string& reason) {
  const bool available = presented && actionHoverPromptIsAvailable(prompt);
  // The flag is written before the early returns, so it follows availability even when the prompt
  // itself does not change.
  if (auto* button = hoverPromptButton(prompt)) button->isPointerInside = available;
  if (available) {
    // Repeating the current prompt sends no second callback or log line. A different prompt
    // replaces it directly: going from close to undo gives one callback with undo and none with an
    // empty value between.
    if (actionHoverPrompt_ == prompt) return;
    actionHoverPrompt_ = prompt;
    if (onActionHoverPromptChange) onActionHoverPromptChange(prompt);
    recordActionHoverPrompt(prompt, true, reason);
    return;
  }
  // Leaving one control never withdraws the prompt another raised.
  if (actionHoverPrompt_ != prompt) return;
  // The state is emptied before the callback runs, so a listener that looks back at the bubble
  // finds no prompt.
  actionHoverPrompt_.reset();
  if (onActionHoverPromptChange) onActionHoverPromptChange(std::nullopt);
  recordActionHoverPrompt(prompt, false, reason);
}

// Withdraws whatever prompt is up and resets the pointer flag of the primary button too, which
// setActionHoverPrompt does not reach.
void BubbleController::clearActionHoverPrompt(const std::string& reason) {
  const auto& v = views_;
  for (auto* button : {v.sendButton.get(), v.feedbackButton.get(), v.discardButton.get(),
                       v.lastDictationButton.get(), static_cast<HoverTrackingButton*>(v.undoButton.get()),
                       static_cast<HoverTrackingButton*>(v.redoButton.get()), v.button.get()}) {
    if (button) button->isPointerInside = false;
  }
  if (!actionHoverPrompt_) return;
  // Copied before the reset because the log line still needs to name the prompt.
  const auto prompt = *actionHoverPrompt_;
  actionHoverPrompt_.reset();
  if (onActionHoverPromptChange) onActionHoverPromptChange(std::nullopt);
  recordActionHoverPrompt(prompt, false, reason);
}

void BubbleController::recordActionHoverPrompt(BubbleActionHoverPrompt prompt, bool visible,
                                               const std::string& reason) {
  const auto& v = views_;
  const platform::View* surface = nullptr;
  switch (prompt) {
    case P::feedback:
    case P::feedbackAcknowledged: surface = v.feedbackButtonSurface.get(); break;
    case P::close: surface = v.discardButtonSurface.get(); break;
    case P::history: surface = v.lastDictationButtonSurface.get(); break;
    case P::undo: surface = v.undoSurface.get(); break;
    case P::redo: surface = v.redoSurface.get(); break;
    default: surface = v.sendButtonSurface.get(); break;
  }
  // A missing surface is logged with width 0; otherwise the width is rounded to the nearest whole
  // number, so 43.6 is written as 44.
  const double width = surface ? surface->frame.size.width : 0;
  notice(std::string("[ActionHover] prompt=") + rawText(prompt) + " visible=" + (visible ? "true" : "false") +
         " reason=" + reason + " actionWidth=" + std::to_string(static_cast<int64_t>(std::lround(width))) +
         " state=" + rawText(activityState_));
}

void BubbleController::showFeedbackAcknowledgement() {
  // Each showing takes a new generation, which disarms the timer of the one before. If a second
  // click comes one second after the first, the first timer finds a newer number and does nothing,
  // and the acknowledgement stays for two seconds from the second click.
  const uint64_t generation = ++feedbackAcknowledgementGeneration_;
  feedbackAcknowledgementVisible_ = true;
  configureFeedbackButton();
  // This can be refused when the feedback button is not on show; the flag, the announcement and
  // the timer go ahead regardless.
  setActionHoverPrompt(P::feedbackAcknowledged, true, "feedback_clicked");
  panel_->noteDisplayChange();
  notice("[FeedbackAcknowledgement] phase=shown state=recording");
  if (!reducesMotion()) {
    platform::Animation pop;
    pop.kind = platform::Animation::Kind::spring;
    pop.keyPath = "transform.scale";
    pop.values = {0.8, 1.0};
    pop.mass = 1;
    pop.stiffness = 240;
    // With mass 1 and stiffness 240 the damping ratio is about 0.65, so the button overshoots full
    // size slightly, near 0.27 seconds, before the animation ends.
    pop.damping = 20;
    pop.duration = 0.3;
    views_.feedbackButton->addAnimation("feedbackAcknowledgement", pop);
  }
  environment_.announcements->post(
      {"Feedback noted", platform::AnnouncementPriority::medium, views_.feedbackButton->identifier()});
  std::weak_ptr<bool> alive = alive_;
  scheduler_.schedule(kFeedbackAcknowledgementLifetime, mainThread_,
                                          [this, alive, generation] {
                                            // The alive token is tested first because the
                                            // generation is a member, and reading it after the
                                            // bubble has gone would touch freed memory.
                                            if (!alive.lock() || feedbackAcknowledgementGeneration_ != generation) {
                                              return;
                                            }
                                            clearFeedbackAcknowledgement("expired");
                                          });
}

void BubbleController::clearFeedbackAcknowledgement(const std::string& reason) {
  // Raised even when nothing is visible, so a timer still pending cannot act on a later
  // acknowledgement.
  ++feedbackAcknowledgementGeneration_;
  if (!feedbackAcknowledgementVisible_) return;
  feedbackAcknowledgementVisible_ = false;
  views_.feedbackButton->removeAnimation("feedbackAcknowledgement");
  configureFeedbackButton();
  // By now the pointer may have raised another control's prompt, which has to stay.
  if (actionHoverPrompt_ == P::feedbackAcknowledged) setActionHoverPrompt(P::feedbackAcknowledged, false, reason);
  notice("[FeedbackAcknowledgement] phase=hidden reason=" + reason);
}

}  // namespace rz
