// The control bubble's layout: what its parts ask of the layout rules, and
// how the panel, the toolbar and the shared capsule take the result.
//
// Threading: main thread, as the rest of the bubble.

#include "ui/controls/BubbleController.h"

#include "platform/controls.h"
#include "ui/controls/BubbleLiquidHover.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/ToolbarGlassMotion.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz {

using control_bubble_log::boolText;
using control_bubble_log::decimal;
using control_bubble_log::notice;
using control_bubble_log::whole;
using platform::Point;
using platform::Rect;
using S = BubbleActivityState;


// Gathers what the layout rules need from the bubble and its helpers. The state is a parameter so
// that a layout can be worked out ahead of the change: the startup placement asks for the
// recording layout while the bubble is still idle or starting.
ControlBubbleLayoutInput BubbleController::layoutInput(BubbleActivityState state) const {
  ControlBubbleLayoutInput in;
  in.state = state;
  in.feedbackMode = isFeedbackModePresented;
  in.practice = practice_;
  in.draftHasVisibleWords = draftHasVisibleWords_;
  in.sendActionSuppressed = sendActionSuppressed_;
  in.send = sendPresentation_;
  in.destinationReturnNamed = placement_->destinationReturnApplicationName().has_value();
  in.interactionLabEnabled = labEnabled_;
  in.historyCount = history_.count;
  in.historyPosition = history_.selectedPosition;
  in.historyCanGoBack = history_.canGoBackAgain;
  in.historyCanGoForward = history_.canGoForward;
  in.rail = rail_;
  in.hasUndoneCurrentDraft = offers_->hasUndoneCurrentDraft();
  in.redoOfferHeld = offers_->redoOffer().has_value();
  in.completionProgress = completion_->completionProgressAction().has_value();
  in.usesCategoryFeedbackMenu = usesCategoryFeedbackMenu;
  return in;
}

// Computes the layout, then applies it from the inside out: the surfaces and their buttons, the
// panel, the container and the shared capsule. Without a state it uses the current one. The
// speech-facing edge is passed on to the panel placement and also enables the report of a clamped
// resize.
void BubbleController::updateLayout(std::optional<BubbleActivityState> state,
                                    std::optional<std::pair<bool, double>> speechFacingEdge) {
  const auto input = layoutInput(state.value_or(activityState_));
  // The anchor is where the primary control stands now, before the panel
  // changes width.
  const Point anchor = completion_->anchor()  ? *completion_->anchor()
                       : feedbackModePrimaryAnchor ? *feedbackModePrimaryAnchor
                                                   : placement_->dictationAnchorFrame().center();
  const auto l = ControlBubbleLayout::compute(input);
  // Set after the anchor has been read, because dictationAnchorFrame consults this flag; setting
  // it earlier would measure the old panel by the new layout's rule. It is also updated when the
  // method returns early below.
  fieldDraftActionsActive_ = l.fieldDraft;
  auto& v = views_;
  const bool animate = motion_->shouldAnimate();
  // Placing the frames again would disturb a motion that is under way, so just the undo and redo
  // enabling, which can change without a new layout key, and the hover highlight are brought up to
  // date.
  if (motion_->kind() && motion_->activeLayoutKey() == l.key && animate) {
    // The running motion already leads to this layout.
    offers_->ensureViews();
    v.undoButton->enabled = l.undoShown && !history_.selectedPosition && offers_->developmentUndoOffer().has_value();
    v.redoButton->enabled = l.redoShown && !history_.selectedPosition && offers_->redoOffer().has_value();
    liquidHover_->refresh();
    return;
  }
  std::optional<ToolbarMotionSnapshot> snapshot;
  if (input.state == S::recording && !isFeedbackModePresented && animate) {
    const bool redoHidden = !v.redoButton || v.redoButton->hidden;
    // Equality here means that redo is about to change: it is to be shown and is hidden now, or is
    // to go and is visible now. The snapshot has to be taken before the motion is cancelled and
    // the frames are overwritten, since the redo animation starts from it.
    if (l.redoShown == redoHidden) snapshot = motion_->captureSnapshot();
  }
  if (motion_->kind()) motion_->cancel();
  motion_->lastLayoutKey = l.key;
  layout_ = l;

  // A part without an x in the layout keeps its present x, so a control that is being hidden does
  // not jump first. The vertical position and height are the same for each surface placed this
  // way.
  auto place = [](platform::View& surface, std::optional<double> x, double width) {
    surface.frame = {{x.value_or(surface.frame.origin.x), ControlBubbleLayout::kSurfaceY},
                     {width, ControlBubbleLayout::kSurfaceSide}};
  };
  place(*v.lastDictationButtonSurface, l.historyX, l.historySurfaceWidth);
  place(*v.sendButtonSurface, l.sendX, l.sendWidth);
  v.sendButton->frame = v.sendButtonSurface->bounds();
  place(*v.discardButtonSurface, l.discardX, 44);
  v.discardButton->frame = v.discardButtonSurface->bounds();
  place(*v.feedbackButtonSurface, l.feedbackX, l.feedbackWidth);
  v.feedbackButton->frame = v.feedbackButtonSurface->bounds();
  v.lastDictationContentView->frame = v.lastDictationButtonSurface->bounds();
  Rect content = v.lastDictationContentView->bounds();
  // In this case the button is made 2 points taller than the surface that holds it.
  if (l.historyShown && !history_.selectedPosition) content.size.height += 2;
  v.lastDictationButton->frame = content;
  v.historyBackwardButton->frame = {{2, 0}, {44, 44}};
  // The label's frame deliberately overlaps both arrows: the back button ends at 46 while the
  // label starts at 36.5, and the label ends at 88.5 while the forward button starts at 83. Moving
  // one of the three means checking the other two.
  v.historyPositionLabel->frame = {{36.5, 7.5}, {52, 24}};
  v.historyPositionLabel->font = platform::Font::monospacedSystem(16, platform::FontWeight::semibold);
  v.historyPositionLabel->alignment = platform::TextAlignment::center;
  v.historyForwardButton->frame = {{83, 0}, {44, 44}};
  actionBar_->configureLastDictationButton();

  v.sendButtonSurface->hidden = !l.sendVisible;
  v.lastDictationButtonSurface->hidden = !l.historyVisible;
  v.feedbackButtonSurface->hidden = !l.feedbackVisible;
  v.discardButtonSurface->hidden = !l.discardVisible;
  v.buttonSurface->hidden = !l.primaryVisible;

  v.buttonSurface->frame = {{l.primaryX, 4}, {l.primaryWidth, 44}};
  v.button->frame = v.buttonSurface->bounds();
  // Half of the 44-point height, which gives the primary control fully round ends.
  v.buttonSurface->cornerRadius = 22;

  // The undo and redo views are made on first need. Once they exist the block runs on each full
  // layout, even with neither shown, because that is how they get hidden again.
  if (l.undoShown || l.redoShown || v.undoSurface) {
    offers_->ensureViews();
    // Undo can be shown yet disabled, which is the case while a history entry is selected or when
    // there is no offer to undo.
    const bool undoEnabled = l.undoShown && !history_.selectedPosition && offers_->developmentUndoOffer().has_value();
    // Joins visibility, enabling and position, so the log line below is written when one of them
    // changes and not on each layout.
    const std::string undoReceipt = std::string(boolText(l.undoShown)) + "/" + boolText(undoEnabled) + "/" +
                                    decimal(l.undoX.value_or(0));
    place(*v.undoSurface, l.undoX, 44);
    v.undoSurface->hidden = !l.undoShown;
    v.undoButton->hidden = !l.undoShown;
    v.undoButton->enabled = undoEnabled;
    v.undoButton->frame = v.undoSurface->bounds();
    place(*v.redoSurface, l.redoX, 44);
    v.redoSurface->hidden = !l.redoShown;
    v.redoButton->hidden = !l.redoShown;
    v.redoButton->enabled = l.redoShown && !history_.selectedPosition && offers_->redoOffer().has_value();
    v.redoButton->frame = v.redoSurface->bounds();
    if (l.undoShown && undoReceipt != lastUndoLayoutReceipt_) {
      std::string line = "[CorrectionUndo] phase=layout";
      if (const auto& offer = offers_->developmentUndoOffer()) {
        line += " session=" + std::to_string(offer->sessionID) + " correction=" + std::to_string(offer->correction.id);
      }
      line += std::string(" permanent=true enabled=") + boolText(undoEnabled) + " width=44 height=44 historyVisible=" +
              boolText(l.historyShown) + " destinationReturn=" + boolText(l.destinationReturn);
      notice(line);
    }
    // Forgotten while undo is hidden, so its next appearance is logged even at the same position.
    lastUndoLayoutReceipt_ = l.undoShown ? std::optional(undoReceipt) : std::nullopt;
  }
  recordBubbleTimeline();

  std::vector<platform::Screen> screens;
  if (environment_.screens) screens = environment_.screens->screens();
  // The anchor measured at the start goes in here, together with the screens, which stay empty
  // when the environment provides none.
  const auto placed =
      placePanel(l, input, {anchor, feedbackModeContentCenterX, speechFacingEdge, std::move(screens)});
  if (placed.frame != panel_->frame) panel_->setFrame(placed.frame, true);
  // Tells the observer how far the screen limit pushed the bar. If the unclamped bottom was -10
  // and the bar was placed at 24, the vector is {0, 34}. Differences up to 0.01 are taken as
  // rounding.
  if (speechFacingEdge && std::fabs(placed.frame.minY() - placed.unclampedY) > 0.01) {
    observer_->actionBarResizeBoundaryTranslated({0, placed.frame.minY() - placed.unclampedY});
  }
  v.container->frame = {{0, 0}, {l.panelWidth, ControlBubbleLayout::kHeight}};
  v.capsuleEnvelope->frame = v.container->frame;
  // Has to follow both the hidden flags, which it counts, and the panel's frame, whose size it
  // takes.
  layoutSharedCapsule();
  // Runs once the final frames are in place, so the animation has both its ends: the snapshot and
  // the new layout.
  if (snapshot) motion_->animateRedoLayoutChange(*snapshot);
  placement_->publishPrimaryFrame(std::nullopt);
  liquidHover_->refresh();
}

// Stretches one background over the whole panel behind the action surfaces, and hides it when none
// of them is showing.
void BubbleController::layoutSharedCapsule() {
  auto& v = views_;
  int shown = 0;
  for (const auto* s : {&v.buttonSurface, &v.sendButtonSurface, &v.undoSurface, &v.redoSurface,
                        &v.discardButtonSurface, &v.lastDictationButtonSurface, &v.feedbackButtonSurface}) {
    // The undo and redo surfaces may not have been made yet, hence the null test.
    if (*s && !(*s)->hidden) ++shown;
  }
  if (shown == 0) {
    v.sharedCapsuleSurface->hidden = true;
    return;
  }
  const auto size = panel_->frame.size;
  v.sharedCapsuleSurface->hidden = false;
  v.sharedCapsuleSurface->frame = {{0, 0}, size};
  v.sharedCapsuleSurface->cornerRadius = size.height / 2;
  // The configured glass strength: the newer glass takes it as its tint (the
  // tone observation keeps that in step with the backdrop); before it, a
  // black wash over the HUD material.
  if (osMajorVersion() < 26 || !dynamic_cast<platform::GlassEffectView*>(v.sharedCapsuleSurface.get())) {
    // The percentage becomes an opacity, so a strength of 40 gives black at 0.4.
    v.sharedCapsuleSurface->backgroundColor = platform::Color::black(configuration_.glassStrengthPercent / 100.0);
  }
  const std::string receipt =
      "width=" + whole(size.width) + " height=" + whole(size.height) + " actions=" + std::to_string(shown);
  // Repeated layouts with the same size and count are not logged again. Hiding the capsule leaves
  // the receipt in place, so it can return unchanged without a new line.
  if (receipt == lastCapsuleLayoutReceipt_) return;
  lastCapsuleLayoutReceipt_ = receipt;
  notice("[ActionCapsule] material=shared " + receipt);
}

}  // namespace rz
