// The control bubble's action bar: what each button shows (symbol, title,
// label, tool tip, enabled state) for the activity state, the Send control
// a destination calls for, and the history paging controls.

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

namespace rz {

using platform::Point;
using platform::Rect;
using S = BubbleActivityState;
using control_bubble_log::boolText;
using control_bubble_log::notice;
using control_bubble_log::whole;

// --- Button configuration ---------------------------------------------------------

namespace {

bool shown(const platform::View* view) { return view && !view->isHiddenOrHasHiddenAncestor(); }

std::string lowercased(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void BubbleController::configureSendButton() {
  using P = DestinationSendPresentation;
  auto& b = *views_.sendButton;
  b.symbolName.clear();
  b.title.clear();
  std::string label;
  std::string toolTip;
  if (const auto title = visibleLabel(sendPresentation_)) {
    b.title = *title;
    if (sendPresentation_ == P::search) {
      label = "Insert transcription and search";
    } else if (sendPresentation_ == P::addAndReturn) {
      label = "Insert transcription and press Return";
    } else {
      label = "Insert transcription and " + lowercased(*title);
    }
    toolTip = label;
  } else if (sendPresentation_ == P::terminal) {
    b.title = "Enter";
    label = toolTip = "Insert transcription and press Enter";
  } else {
    b.symbolName = "paperplane.fill";
    if (destinationReturnName_) {
      label = "Send the transcription in " + *destinationReturnName_;
      toolTip = "Return to " + *destinationReturnName_ + ", finish dictation, insert, and send";
    } else {
      label = "Finish dictation and send";
      toolTip = "Finish, insert, and send \u2014 hold Command for Command-Return";
    }
  }
  b.accessibilityLabel = label;
  b.toolTip = toolTip;
}

void BubbleController::configureDiscardButton() {
  auto& b = *views_.discardButton;
  b.symbolName = "xmark";
  std::string description = "Stop dictation and save to History";
  std::string toolTip = "Stop listening and save recognized text to History without inserting it";
  if (isFeedbackSubmissionPending) {
    description = toolTip = "Submitting feedback";
  } else if (isFeedbackModePresented) {
    description = "Close feedback menu";
    toolTip = "Return to dictation controls";
  }
  b.accessibilityLabel = description;
  b.toolTip = toolTip;
  b.enabled = !isFeedbackSubmissionPending;
  b.isAccessibilityElement = !isFeedbackSubmissionPending;
}

void BubbleController::configureFeedbackButton() {
  auto& b = *views_.feedbackButton;
  const bool acknowledged = hoverPrompts_->isFeedbackAcknowledgementVisible();
  b.symbolName = acknowledged ? "checkmark" : "hand.thumbsdown";
  b.contentTintColor = acknowledged ? std::optional<std::string>("systemGreen") : std::nullopt;
  b.accessibilityLabel = acknowledged ? "Feedback noted" : "Report a problem";
  b.toolTip = b.accessibilityLabel;
  b.isAccessibilityElement = true;
}

bool BubbleController::historyModeActive() const {
  return activityState_ == S::recording && !isFeedbackModePresented && (labEnabled_ || destinationReturnName_);
}

void BubbleController::configureLastDictationButton() {
  auto& v = views_;
  v.historyBackwardButton->symbolName = "chevron.left";
  v.historyBackwardButton->accessibilityLabel = "Older transcription";
  v.historyBackwardButton->toolTip = "Show the next older transcription";
  v.historyForwardButton->symbolName = "chevron.right";
  v.historyForwardButton->accessibilityLabel = "Newer transcription";
  v.historyForwardButton->toolTip = "Show the next newer transcription";
  auto& b = *v.lastDictationButton;
  const bool paging = historyModeActive() && history_.selectedPosition.has_value();
  b.hidden = paging;
  v.historyBackwardButton->hidden = !paging;
  v.historyForwardButton->hidden = !paging;
  v.historyPositionLabel->hidden = !paging;
  v.historyBackwardButton->enabled = history_.canGoBackAgain;
  v.historyForwardButton->enabled = history_.canGoForward;
  v.historyPositionLabel->text =
      paging ? std::to_string(*history_.selectedPosition) + "/" + std::to_string(history_.count) : "";
  if (paging) {
    b.symbolName.clear();
    b.title.clear();
    return;
  }
  if (!historyModeActive()) {
    // "Use what I just said": the previous dictation in place of this one.
    b.symbolName.clear();
    b.title = "Use what I just said";
    b.accessibilityLabel = "Use what I just said";
    b.toolTip = "Discard this recording and insert your previous words";
    b.enabled = true;
    return;
  }
  const bool saved = history_.count > 0;
  std::string description;
  if (destinationReturnName_) {
    description = saved ? "Browse " + *destinationReturnName_ + " transcription history"
                        : "No saved transcriptions for " + *destinationReturnName_;
  } else {
    description = saved ? "Browse transcription history" : "No saved transcriptions";
  }
  b.symbolName = "clock.arrow.circlepath";
  b.title.clear();
  b.accessibilityLabel = description;
  b.toolTip = saved ? "Browse saved transcriptions in this session" : "No saved transcriptions in this session";
  b.enabled = saved;
}

// --- Clicks ---------------------------------------------------------------------------
// A click that fails a guard is ignored without a line: the layout pass
// decides what is shown and enabled, and a click on anything else is stale.

void BubbleController::clicked() {
  const auto& v = views_;
  if (motion_->launchRunning() || !shown(v.buttonSurface.get()) || !v.button->enabled || isFeedbackModePresented) {
    return;
  }
  // While recording outside the practice the primary control deletes the
  // last word; otherwise it finishes or cancels the dictation.
  if (activityState_ == S::recording && !practice_) {
    observer_->deleteWordRequested();
  } else {
    observer_->primaryClicked();
  }
}

void BubbleController::sendClicked() {
  const auto& v = views_;
  if (motion_->launchRunning() || activityState_ != S::recording || isFeedbackModePresented ||
      !v.sendButton->enabled ||
      !shown(v.sendButtonSurface.get()))
    return;
  observer_->sendRequested(SubmissionShortcut::returnKey);
}

void BubbleController::discardClicked() {
  if (motion_->launchRunning() && !fieldDraftActionsActive_) return;
  hoverPrompts_->clearActionHoverPrompt("close_clicked");
  if (!isFeedbackModePresented) {
    observer_->discardRequested();
    return;
  }
  if (isFeedbackSubmissionPending) {
    notice("[FeedbackMenu] action=close_rejected reason=submission_pending state=recording");
    return;
  }
  dismissFeedbackMode("cancelled");
}

void BubbleController::feedbackClicked() {
  const auto& v = views_;
  if (motion_->kind() || activityState_ != S::recording || !v.feedbackButton->enabled ||
      !shown(v.feedbackButtonSurface.get()) || !hasObserver())
    return;
  hoverPrompts_->clearActionHoverPrompt("feedback_recorded");
  observer_->thumbsDownFeedback();
  hoverPrompts_->showFeedbackAcknowledgement();
}

void BubbleController::lastDictationClicked() {
  if (motion_->kind() || isFeedbackModePresented || activityState_ != S::recording) return;
  if (labEnabled_ || destinationReturnName_) {
    if (history_.selectedPosition || history_.count < 1 || !views_.lastDictationButton->enabled) return;
    hoverPrompts_->clearActionHoverPrompt("history_opened");
    observer_->historyBackRequested();
    return;
  }
  if (lastDictationActionAvailable_) observer_->useLastDictationRequested();
}

void BubbleController::developmentHistoryBackwardClicked() {
  if (motion_->kind() || !historyModeActive() || !history_.selectedPosition || !history_.canGoBackAgain) return;
  observer_->historyBackRequested();
}

void BubbleController::developmentHistoryForwardClicked() {
  if (motion_->kind() || !historyModeActive() || !history_.selectedPosition || !history_.canGoForward) return;
  observer_->historyForwardRequested();
}

void BubbleController::developmentUndoClicked() {
  ensureUndoRedoViews();
  const auto& button = views_.undoButton;
  if (motion_->launchRunning() || !button->enabled || !shown(button.get()) || !undoOffer_) return;
  const CorrectionUndoOffer clicked = *undoOffer_;
  const auto elapsed = static_cast<long long>(
      (scheduler_.clock().systemUptimeSeconds() - clicked.presentedAt) * 1000.0);
  notice("[CorrectionUndo] phase=clicked session=" + std::to_string(clicked.sessionID) +
         " correction=" + std::to_string(clicked.correction.id) + " elapsedMs=" + std::to_string(elapsed));
  const bool restored = observer_->correctionUndoRequested(clicked.correction.id);
  if (restored) {
    hasUndoneCurrentDraft_ = true;
    updateLayout();
  }
  notice("[CorrectionUndo] phase=click_result session=" + std::to_string(clicked.sessionID) +
         " correction=" + std::to_string(clicked.correction.id) + " restored=" + boolText(restored));
  // An offer the callback replaced stays; the clicked one is used up.
  if (undoOffer_ && *undoOffer_ == clicked) {
    undoOffer_.reset();
    updateLayout();
  }
}

void BubbleController::redoClicked() {
  ensureUndoRedoViews();
  const auto& button = views_.redoButton;
  if (motion_->launchRunning() || !button->enabled || !shown(button.get()) || !redoOffer_) return;
  const DraftRedoOffer clicked = *redoOffer_;
  const bool restored = observer_->redoRequested(clicked.id);
  notice(std::string("[DraftRedo] phase=clicked restored=") + boolText(restored));
  if (redoOffer_ && redoOffer_->id == clicked.id && redoOffer_->sessionID == clicked.sessionID) dismissRedo();
}

// --- Send and history -------------------------------------------------------------------

void BubbleController::setSendActionSuppressed(bool suppressed) {
  if (suppressed) {
    dropUndoOffer();
    dismissRedo();
  }
  if (suppressed == sendActionSuppressed_) return;
  sendActionSuppressed_ = suppressed;
  updateLayout();
  updateAppearance();
}

void BubbleController::setDestinationSendPresentation(DestinationSendPresentation presentation) {
  if (presentation == sendPresentation_) return;
  hoverPrompts_->clearActionHoverPrompt("destination_changed");
  sendPresentation_ = presentation;
  configureSendButton();
  updateLayout();
  updateAppearance();
  const bool simple = visibleLabel(presentation).has_value();
  notice(std::string("[SendPresentation] mode=") + rawText(presentation) +
         " visible=" + boolText(!views_.sendButtonSurface->hidden) +
         " width=" + whole(views_.sendButtonSurface->frame.size.width) + " simple=" + boolText(simple));
}

void BubbleController::setDevelopmentTranscriptHistory(int count, std::optional<int> selectedPosition,
                                                       bool canGoBackAgain, bool canGoForward) {
  if (!labEnabled_) return;
  if (selectedPosition) {
    dropUndoOffer();
    dismissRedo();
    hoverPrompts_->clearActionHoverPrompt("history_expanded");
  }
  history_ = {std::max(0, count), selectedPosition, canGoBackAgain, canGoForward};
  configureLastDictationButton();
  updateLayout();
  updateAppearance();
  if (destinationReturnName_ && destinationReturnVisibleFrame_) {
    const Rect v = *destinationReturnVisibleFrame_;
    const auto size = panel_->frame.size;
    const double x = std::min(v.maxX() - size.width, std::max(v.minX(), v.center().x - size.width / 2));
    panel_->setFrame({{x, v.minY() + 12}, size}, true);
  }
  panel_->setIgnoresMouseEvents(false);
}

// --- Appearance ---------------------------------------------------------------------------

void BubbleController::updateAppearance() {
  auto& v = views_;
  const S state = activityState_;
  if ((state == S::recovering || state == S::recoveryAvailable) && !isFeedbackModePresented) {
    completion_->stopAnimation();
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
  v.feedbackButton->enabled =
      (state == S::recording || (isFeedbackModePresented && localFeedbackCategorySelected)) &&
      !isFeedbackSubmissionPending;
  if (v.feedbackButtonSurface->hidden || !v.feedbackButton->enabled) hoverPrompts_->clearFeedbackAcknowledgement("action_unavailable");
  configureFeedbackButton();
  configureDiscardButton();
  configureLastDictationButton();

  bool enabled = true;
  if (state == S::recording) {
    if (practice_ || (wordDeleteAvailable_ && !history_.selectedPosition)) {
      enabled = fieldDraftActionsActive_ ? draftHasVisibleWords_ : true;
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
  if (state == S::finishing && completion_->completionProgressAction()) {
    completion_->startAnimation();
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

BubbleActionHoverPrompt BubbleController::sendHoverPrompt() const {
  using D = DestinationSendPresentation;
  switch (sendPresentation_) {
    case D::terminal: return BubbleActionHoverPrompt::enter;
    case D::search: return BubbleActionHoverPrompt::search;
    case D::post: return BubbleActionHoverPrompt::post;
    case D::reply: return BubbleActionHoverPrompt::reply;
    case D::comment: return BubbleActionHoverPrompt::comment;
    case D::addAndReturn: return BubbleActionHoverPrompt::addAndReturn;
    default: return BubbleActionHoverPrompt::send;
  }
}

}  // namespace rz
