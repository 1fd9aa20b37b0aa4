// The control bubble's Send presentation and history the owner sets, and the
// appearance every change refreshes.

#include "ui/controls/BubbleController.h"

#include <cctype>

#include "foundation/Diagnostics.h"
#include "platform/controls.h"
#include "platform/main_loop.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/BubbleLiquidHover.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/ToolbarGlassMotion.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz {

using platform::Point;
using platform::Rect;
using S = BubbleActivityState;
using control_bubble_log::boolText;
using control_bubble_log::notice;
using control_bubble_log::whole;

// --- Send and history -------------------------------------------------------------------

void BubbleController::setSendActionSuppressed(bool suppressed) {
  // The offers are withdrawn before the equality check, so a repeated call with true still clears
  // offers made since Send was first suppressed.
  if (suppressed) offers_->withdraw();
  if (suppressed == sendActionSuppressed_) return;
  sendActionSuppressed_ = suppressed;
  updateLayout();
  updateAppearance();
}

void BubbleController::setDestinationSendPresentation(DestinationSendPresentation presentation) {
  if (presentation == sendPresentation_) return;
  // The prompt goes first, so text written for the previous destination does not linger over a
  // button whose label is about to change.
  hoverPrompts_->clearActionHoverPrompt("destination_changed");
  sendPresentation_ = presentation;
  actionBar_->configureSendButton();
  updateLayout();
  updateAppearance();
  // The log line is built after the layout pass, so its visibility and width describe the new
  // arrangement. A presentation without a visible label is logged as simple=false.
  const bool simple = visibleLabel(presentation).has_value();
  notice(std::string("[SendPresentation] mode=") + rawText(presentation) +
         " visible=" + boolText(!views_.sendButtonSurface->hidden) +
         " width=" + whole(views_.sendButtonSurface->frame.size.width) + " simple=" + boolText(simple));
}

void BubbleController::setDevelopmentTranscriptHistory(int count, std::optional<int> selectedPosition,
                                                       bool canGoBackAgain, bool canGoForward) {
  if (!labEnabled_) return;
  // A selected position means an earlier entry is being shown, so the undo and redo offers and the
  // open hover prompt no longer fit. Without a selection both are left alone.
  if (selectedPosition) {
    offers_->withdraw();
    hoverPrompts_->clearActionHoverPrompt("history_expanded");
  }
  // A negative count is stored as 0; the position and the two flags are kept as given. The fields
  // must be set before the calls below, because updateAppearance reads the selected position to
  // decide whether word deletion is enabled.
  history_ = {std::max(0, count), selectedPosition, canGoBackAgain, canGoForward};
  actionBar_->configureLastDictationButton();
  updateLayout();
  updateAppearance();
  placement_->recentreDestinationReturn();
  panel_->setIgnoresMouseEvents(false);
}

// --- Appearance ---------------------------------------------------------------------------

void BubbleController::updateAppearance() {
  auto& v = views_;
  const S state = activityState_;
  // The recovery states take the whole panel off the screen, except while feedback mode is open.
  // In that case the code falls through, and the empty row below leaves the primary button without
  // symbol or text.
  if ((state == S::recovering || state == S::recoveryAvailable) && !isFeedbackModePresented) {
    completion_->stopAnimation();
    // Clearing the name also turns off the paste and delete-word hotkeys, which compare it with
    // "delete.backward".
    primaryActionSymbolName_.clear();
    v.button->title.clear();
    v.button->symbolName.clear();
    v.button->toolTip.clear();
    v.button->enabled = false;
    v.button->isAccessibilityElement = false;
    v.buttonSurface->hidden = true;
    v.feedbackButtonSurface->hidden = true;
    orderOut();
    recordBubbleTimeline();
    motion_->reapplyInertness();
    liquidHover_->refresh();
    return;
  }
  panel_->noteDisplayChange();
  // Feedback needs either a running recording or an open feedback mode with a category chosen. A
  // pending submission disables it in both cases, which prevents a second one from the same
  // button.
  v.feedbackButton->enabled =
      (state == S::recording || (isFeedbackModePresented && localFeedbackCategorySelected)) &&
      !isFeedbackSubmissionPending;
  // This reads the enabled flag just assigned, so it has to stay after that assignment.
  if (v.feedbackButtonSurface->hidden || !v.feedbackButton->enabled) hoverPrompts_->clearFeedbackAcknowledgement("action_unavailable");
  actionBar_->configureFeedbackButton();
  actionBar_->configureDiscardButton();
  actionBar_->configureLastDictationButton();

  bool enabled = true;
  if (state == S::recording) {
    // Practice takes this branch whatever the other flags say. Otherwise a selected history
    // position switches deletion off: with wordDeleteAvailable_ true and position 2 selected, the
    // button is disabled. When the field draft actions are active, the draft must also have
    // visible words.
    if (practice_ || (wordDeleteAvailable_ && !history_.selectedPosition)) {
      enabled = surfaces_->fieldDraftActionsActive() ? draftHasVisibleWords_ : true;
    } else {
      enabled = false;
    }
  } else if (state == S::finishing) {
    enabled = false;
  }
  v.button->enabled = enabled;
  v.button->isAccessibilityElement = enabled;

  struct Row {
    const char* symbol;
    const char* label;
    const char* toolTip;
  };
  Row row{"", "", ""};
  switch (state) {
    case S::idle: row = {"mic.fill", "Start dictation", "Start dictation"}; break;
    case S::starting: row = {"ellipsis", "Starting dictation", "Starting microphone\u2026"}; break;
    case S::recording:
      row = practice_ ? Row{"checkmark", "Finish dictation practice", "Finish practice"}
                      : Row{"delete.backward", "Delete last dictation word", "Delete the last word"};
      break;
    case S::finishing: row = {"ellipsis", "Finishing dictation", "Finishing transcription\u2026"}; break;
    case S::recovering:
    case S::recoveryAvailable: break;
  }
  // Finishing has two looks: animated dots while a completion action is held, and the plain
  // ellipsis row otherwise. The button's symbol and title are cleared for the dots, so that
  // nothing is drawn beneath them.
  if (state == S::finishing && completion_->completionProgressAction()) {
    completion_->startAnimation();
    // This name records the state and is not assigned to the button as a symbol.
    primaryActionSymbolName_ = "animated_dots";
    v.button->title.clear();
    v.button->symbolName.clear();
    v.button->toolTip.clear();
    v.button->isAccessibilityElement = false;
  } else {
    completion_->stopAnimation();
    primaryActionSymbolName_ = row.symbol;
    v.button->title.clear();
    v.button->symbolName = row.symbol;
    v.button->accessibilityLabel = row.label;
    v.button->toolTip = row.toolTip;
  }
  // The configurations above enable controls a running motion still holds.
  motion_->reapplyInertness();
  liquidHover_->refresh();
}

}  // namespace rz
