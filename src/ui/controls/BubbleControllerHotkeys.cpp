// The hotkey bridge: which bubble action a hotkey may run now, and running
// it through the same owner callbacks as the buttons.

#include "ui/controls/BubbleController.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/ToolbarGlassMotion.h"

namespace rz {

namespace {
// A missing surface or button counts as not shown. Checking the ancestors catches a control whose
// own flag is clear but whose container is hidden.
bool shownAndEnabled(const platform::View* surface, const platform::View* button) {
  return surface && button && !surface->isHiddenOrHasHiddenAncestor() && !button->isHiddenOrHasHiddenAncestor() &&
         button->enabled;
}
}  // namespace

// The symbol name stands in for the button's role: practice shows "checkmark" and so fails here.
// The button's enabled flag is not consulted, so adding stays possible when there is no word to
// delete.
bool BubbleController::canAddUsingShortcut() const {
  return panel_->isVisible() && activityState_ == BubbleActivityState::recording && !motion_->launchRunning() &&
         !views_.buttonSurface->hidden &&
         primaryActionSymbolName_ == "delete.backward" && !isFeedbackModePresented;
}

bool BubbleController::canPerformHotkey(BubbleHotkeyAction action) const {
  if (!panel_->isVisible() || isFeedbackModePresented || practice_) return false;
  const auto& v = views_;
  // Close is decided before the recording check, so it also works in other states as long as the
  // discard control is shown and enabled. During a launch it needs the field draft actions to be
  // active.
  if (action == BubbleHotkeyAction::close) {
    if (motion_->launchRunning() && !fieldDraftActionsActive_) return false;
    return shownAndEnabled(v.discardButtonSurface.get(), v.discardButton.get());
  }
  // While the bar launches its controls are still on their way.
  if (activityState_ != BubbleActivityState::recording || motion_->launchRunning()) return false;
  switch (action) {
    case BubbleHotkeyAction::send: return shownAndEnabled(v.sendButtonSurface.get(), v.sendButton.get());
    case BubbleHotkeyAction::paste: return canAddUsingShortcut();
    case BubbleHotkeyAction::undo: return shownAndEnabled(v.undoSurface.get(), v.undoButton.get());
    case BubbleHotkeyAction::redo: return shownAndEnabled(v.redoSurface.get(), v.redoButton.get());
    case BubbleHotkeyAction::deleteWord:
      // The symbol check keeps the hotkey from deleting a word while the same button offers
      // another action.
      return shownAndEnabled(v.buttonSurface.get(), v.button.get()) && primaryActionSymbolName_ == "delete.backward";
    // Close has already returned above; the case keeps the switch complete.
    case BubbleHotkeyAction::close: break;
  }
  return false;
}

bool BubbleController::performHotkey(BubbleHotkeyAction action) {
  // The conditions are checked again at the moment of the key press. False tells the caller that
  // no action was run.
  if (!canPerformHotkey(action)) return false;
  switch (action) {
    case BubbleHotkeyAction::send:
      // Nothing was sent without an owner to send it.
      if (!hasObserver()) return false;
      observer_->sendRequested(SubmissionShortcut::returnKey);
      return true;
    case BubbleHotkeyAction::paste:
      if (!canAddUsingShortcut()) return false;
      observer_->primaryClicked();
      return true;
    case BubbleHotkeyAction::undo:
      developmentUndoClicked();
      return true;
    case BubbleHotkeyAction::redo:
      redoClicked();
      return true;
    case BubbleHotkeyAction::deleteWord:
      if (!hasObserver()) return false;
      observer_->deleteWordRequested();
      return true;
    case BubbleHotkeyAction::close:
      // Clicking the button itself sends the hotkey down the same path as the pointer.
      views_.discardButton->performClick();
      return true;
  }
  return false;
}

}  // namespace rz
