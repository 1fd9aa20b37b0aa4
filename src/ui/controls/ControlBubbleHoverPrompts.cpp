/*
 * Keeps the single current hover prompt and the timed feedback acknowledgement, which borrows that
 * prompt. Requests pass through setActionHoverPrompt, which checks that the matching control
 * shows, updates the button's pointer flag, and tells the host and the log only when the prompt
 * changes. The acknowledgement has its own visible flag and a generation number, so it can last
 * longer than its prompt when another control is hovered. State is changed before the host is
 * called, so a host that reads it back sees the new value.
 */
#include "ui/controls/ControlBubbleHoverPrompts.h"

#include <cmath>

#include "platform/announcements.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz {

using P = BubbleActionHoverPrompt;
using S = BubbleActivityState;
using control_bubble_log::notice;

namespace {

bool shown(const platform::View* view) { return view && !view->isHiddenOrHasHiddenAncestor(); }

constexpr auto kFeedbackAcknowledgementLifetime = std::chrono::seconds(2);

}  // namespace

ControlBubbleHoverPrompts::ControlBubbleHoverPrompts(ControlBubbleHoverPromptsHost& host,
                                                     const ControlBubbleViews& views,
                                                     platform::Announcements& announcements,
                                                     platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : host_(host), views_(views), announcements_(announcements), scheduler_(scheduler), mainThread_(mainThread) {}

ControlBubbleHoverPrompts::~ControlBubbleHoverPrompts() { *alive_ = false; }

// Outside recording no prompt is available. The acknowledgement depends on the same surface as the
// feedback prompt, and values without a case of their own are judged by the send surface. Close,
// undo, redo and send do not look at the feedback menu here.
bool ControlBubbleHoverPrompts::actionHoverPromptIsAvailable(BubbleActionHoverPrompt prompt) const {
  if (host_.activityState() != S::recording) return false;
  const auto& v = views_;
  switch (prompt) {
    case P::feedback:
    case P::feedbackAcknowledged: return !host_.feedbackModePresented() && shown(v.feedbackButtonSurface.get());
    case P::close: return shown(v.discardButtonSurface.get());
    case P::history:
      // The button's enabled flag is read before its surface is tested for null, so the button
      // must exist whenever the host reports a history step with the feedback menu closed.
      return host_.historyStepAvailable() && !host_.feedbackModePresented() && v.lastDictationButton->enabled &&
             shown(v.lastDictationButtonSurface.get());
    case P::undo: return shown(v.undoSurface.get());
    case P::redo: return shown(v.redoSurface.get());
    default: return shown(v.sendButtonSurface.get());
  }
}

HoverTrackingButton* ControlBubbleHoverPrompts::hoverPromptButton(BubbleActionHoverPrompt prompt) const {
  const auto& v = views_;
  switch (prompt) {
    case P::feedback: return v.feedbackButton.get();
    // The acknowledgement is raised by a click and a timer, not by the pointer, so it has no
    // button: showing or ending it leaves the feedback button's pointer flag as it was.
    case P::feedbackAcknowledged: return nullptr;
    case P::close: return v.discardButton.get();
    case P::history: return v.lastDictationButton.get();
    case P::undo: return v.undoButton.get();
    case P::redo: return v.redoButton.get();
    default: return v.sendButton.get();
  }
}

void ControlBubbleHoverPrompts::setActionHoverPrompt(BubbleActionHoverPrompt prompt, bool presented,
                                            const std::string& reason) {
  // A request to present a prompt whose control is not available is handled like an exit: the
  // button's pointer flag goes false, and the prompt is withdrawn if it is the current one.
  const bool available = presented && actionHoverPromptIsAvailable(prompt);
  if (auto* button = hoverPromptButton(prompt)) button->isPointerInside = available;
  if (available) {
    // Raising the current prompt again is silent. Going from one prompt to another is a single
    // change: the host gets the new one with no empty state between, and no hidden record is
    // logged for the old one.
    if (prompt_ == prompt) return;
    prompt_ = prompt;
    host_.actionHoverPromptChanged(prompt);
    recordActionHoverPrompt(prompt, true, reason);
    return;
  }
  // Leaving one control never withdraws the prompt another raised.
  if (prompt_ != prompt) return;
  prompt_.reset();
  host_.actionHoverPromptChanged(std::nullopt);
  recordActionHoverPrompt(prompt, false, reason);
}

void ControlBubbleHoverPrompts::clearActionHoverPrompt(const std::string& reason) {
  const auto& v = views_;
  // Pointer flags are cleared even when no prompt is up, since a button can be flagged while
  // another's prompt is current. The casts give the list one common pointer type. The last button
  // has no prompt of its own, so its flag is reset here and not by setActionHoverPrompt.
  for (auto* button : {static_cast<HoverTrackingButton*>(v.sendButton.get()), v.feedbackButton.get(), v.discardButton.get(),
                       v.lastDictationButton.get(), static_cast<HoverTrackingButton*>(v.undoButton.get()),
                       static_cast<HoverTrackingButton*>(v.redoButton.get()), v.button.get()}) {
    if (button) button->isPointerInside = false;
  }
  if (!prompt_) return;
  const auto prompt = *prompt_;
  prompt_.reset();
  host_.actionHoverPromptChanged(std::nullopt);
  recordActionHoverPrompt(prompt, false, reason);
}

void ControlBubbleHoverPrompts::recordActionHoverPrompt(BubbleActionHoverPrompt prompt, bool visible,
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
  // A surface not made yet is logged with width 0; others are rounded to the nearest whole number,
  // so 43.6 is logged as 44.
  const double width = surface ? surface->frame.size.width : 0;
  notice(std::string("[ActionHover] prompt=") + rawText(prompt) + " visible=" + (visible ? "true" : "false") +
         " reason=" + reason + " actionWidth=" + std::to_string(static_cast<int64_t>(std::lround(width))) +
         " state=" + rawText(host_.activityState()));
}

void ControlBubbleHoverPrompts::showFeedbackAcknowledgement() {
  // Each show takes a new number that its timer remembers. Shown at 0 s and again at 1.5 s, the
  // first timer fires at 2 s, finds a newer number and does nothing; the second ends the
  // acknowledgement at 3.5 s.
  const uint64_t generation = ++acknowledgementGeneration_;
  acknowledgementVisible_ = true;
  host_.feedbackAcknowledgementChanged();
  // The prompt may be refused, for instance while the feedback menu is open. The acknowledgement
  // then still shows without it and expires as usual.
  setActionHoverPrompt(P::feedbackAcknowledged, true, "feedback_clicked");
  host_.noteDisplayChange();
  notice("[FeedbackAcknowledgement] phase=shown state=recording");
  if (!host_.reducesMotion()) {
    platform::Animation pop;
    pop.kind = platform::Animation::Kind::spring;
    pop.keyPath = "transform.scale";
    pop.values = {0.8, 1.0};
    pop.mass = 1;
    pop.stiffness = 240;
    pop.damping = 20;
    pop.duration = 0.3;
    views_.feedbackButton->addAnimation("feedbackAcknowledgement", pop);
  }
  announcements_.post(
      {"Feedback noted", platform::AnnouncementPriority::medium, views_.feedbackButton->identifier()});
  std::weak_ptr<bool> alive = alive_;
  scheduler_.schedule(kFeedbackAcknowledgementLifetime, mainThread_,
                                          [this, alive, generation] {
                                            // The lock is tested first because the generation is
                                            // read through the captured pointer, which is valid
                                            // only while this object lives.
                                            if (!alive.lock() || acknowledgementGeneration_ != generation) {
                                              return;
                                            }
                                            clearFeedbackAcknowledgement("expired");
                                          });
}

void ControlBubbleHoverPrompts::clearFeedbackAcknowledgement(const std::string& reason) {
  // Bumped even when nothing is visible, so a timer still pending from an earlier show no longer
  // matches.
  ++acknowledgementGeneration_;
  if (!acknowledgementVisible_) return;
  acknowledgementVisible_ = false;
  views_.feedbackButton->removeAnimation("feedbackAcknowledgement");
  host_.feedbackAcknowledgementChanged();
  // If the pointer has meanwhile raised another prompt, that one stays; the prompt is withdrawn
  // only while it is still the acknowledgement's.
  if (prompt_ == P::feedbackAcknowledged) setActionHoverPrompt(P::feedbackAcknowledged, false, reason);
  notice("[FeedbackAcknowledgement] phase=hidden reason=" + reason);
}

}  // namespace rz
