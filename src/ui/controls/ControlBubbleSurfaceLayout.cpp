/*
 * Carries a computed arrangement onto the live views in one pass, and the order of that pass
 * matters. State and the primary anchor are read before anything moves, and a pass whose key
 * matches the running motion stops early. Otherwise the old motion is cancelled, surfaces get
 * frames and hidden flags, and the panel is resized around the anchor. The shared capsule comes
 * after both, because it counts the hidden flags and takes its size from the panel. Two remembered
 * receipts keep repeated passes from writing the same log line again.
 */
#include "ui/controls/ControlBubbleSurfaceLayout.h"

#include <cmath>
#include <vector>

#include "platform/controls.h"
#include "platform/display.h"
#include "ui/controls/BubbleLiquidHover.h"
#include "ui/controls/ControlBubbleActionBar.h"
#include "ui/controls/ControlBubbleDraftOffers.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/ControlBubblePlacement.h"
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

ControlBubbleSurfaceLayout::ControlBubbleSurfaceLayout(ControlBubbleSurfaceLayoutHost& host, ControlBubbleViews& views,
                                                       platform::Screens* screens)
    : host_(host), views_(views), screens_(screens) {}

void ControlBubbleSurfaceLayout::layOut(Collaborators collaborators, BubbleActivityState state,
                                        std::optional<std::pair<bool, double>> speechFacingEdge) {
  const auto input = host_.layoutInput(state);
  // Taken before the panel changes width.
  const Point anchor = host_.primaryAnchor();
  auto& motion = collaborators.motion;
  auto& offers = collaborators.offers;
  platform::Window& panel = host_.panel();
  const auto l = ControlBubbleLayout::compute(input);
  // Set before the early return, so the flag follows the newest arrangement even when the surfaces
  // are left to the running motion.
  fieldDraftActionsActive_ = l.fieldDraft;
  auto& v = views_;
  const bool animate = motion.shouldAnimate();
  // Without animation this test fails even for an equal key, so the pass goes on, cancels the
  // motion and sets the frames directly.
  if (motion.kind() && motion.activeLayoutKey() == l.key && animate) {
    // The running motion already leads to this layout.
    offers.ensureViews();
    v.undoButton->enabled = l.undoShown && !input.historyPosition && offers.developmentUndoOffer().has_value();
    v.redoButton->enabled = l.redoShown && !input.historyPosition && offers.redoOffer().has_value();
    collaborators.liquidHover.refresh();
    return;
  }
  std::optional<ToolbarMotionSnapshot> snapshot;
  // A snapshot is taken when redo is about to appear or disappear: shown in the new arrangement
  // while hidden now, or the reverse, makes the two flags equal. A redo button not yet made counts
  // as hidden. The capture has to happen here, before the motion is cancelled and the surfaces
  // move.
  if (input.state == S::recording && !input.feedbackMode && animate) {
    const bool redoHidden = !v.redoButton || v.redoButton->hidden;
    if (l.redoShown == redoHidden) snapshot = motion.captureSnapshot();
  }
  if (motion.kind()) motion.cancel();
  motion.lastLayoutKey = l.key;

  // A surface without an x in the arrangement keeps its present one, while its width is still
  // updated.
  auto place = [](platform::View& surface, std::optional<double> x, double width) {
    surface.frame = {{x.value_or(surface.frame.origin.x), ControlBubbleLayout::kSurfaceY},
                     {width, ControlBubbleLayout::kSurfaceSide}};
  };
  place(*v.lastDictationButtonSurface, l.historyX, l.historySurfaceWidth);
  place(*v.sendButtonSurface, l.sendX, l.sendWidth);
  // The send button fills its surface, as discard and feedback do below, so the surface has to be
  // placed before its bounds are read.
  v.sendButton->frame = v.sendButtonSurface->bounds();
  place(*v.discardButtonSurface, l.discardX, 44);
  v.discardButton->frame = v.discardButtonSurface->bounds();
  place(*v.feedbackButtonSurface, l.feedbackX, l.feedbackWidth);
  v.feedbackButton->frame = v.feedbackButtonSurface->bounds();
  v.lastDictationContentView->frame = v.lastDictationButtonSurface->bounds();
  Rect content = v.lastDictationContentView->bounds();
  if (l.historyShown && !input.historyPosition) content.size.height += 2;
  v.lastDictationButton->frame = content;
  // The label spans 36.5 to 88.5 and so overlaps the backward button, which ends at 46, and the
  // forward button, which starts at 83.
  v.historyBackwardButton->frame = {{2, 0}, {44, 44}};
  v.historyPositionLabel->frame = {{36.5, 7.5}, {52, 24}};
  v.historyPositionLabel->font = platform::Font::monospacedSystem(16, platform::FontWeight::semibold);
  v.historyPositionLabel->alignment = platform::TextAlignment::center;
  v.historyForwardButton->frame = {{83, 0}, {44, 44}};
  collaborators.actionBar.configureLastDictationButton();

  v.sendButtonSurface->hidden = !l.sendVisible;
  v.lastDictationButtonSurface->hidden = !l.historyVisible;
  v.feedbackButtonSurface->hidden = !l.feedbackVisible;
  v.discardButtonSurface->hidden = !l.discardVisible;
  v.buttonSurface->hidden = !l.primaryVisible;

  v.buttonSurface->frame = {{l.primaryX, 4}, {l.primaryWidth, 44}};
  v.button->frame = v.buttonSurface->bounds();
  v.buttonSurface->cornerRadius = 22;

  // Undo and redo views that already exist are updated even when neither is shown, since otherwise
  // they would stay visible from an earlier pass. If they were never made and are not needed, this
  // pass does not create them.
  if (l.undoShown || l.redoShown || v.undoSurface) {
    offers.ensureViews();
    const bool undoEnabled = l.undoShown && !input.historyPosition && offers.developmentUndoOffer().has_value();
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
    v.redoButton->enabled = l.redoShown && !input.historyPosition && offers.redoOffer().has_value();
    v.redoButton->frame = v.redoSurface->bounds();
    if (l.undoShown && undoReceipt != lastUndoLayoutReceipt_) {
      std::string line = "[CorrectionUndo] phase=layout";
      if (const auto& offer = offers.developmentUndoOffer()) {
        line += " session=" + std::to_string(offer->sessionID) + " correction=" + std::to_string(offer->correction.id);
      }
      line += std::string(" permanent=true enabled=") + boolText(undoEnabled) + " width=44 height=44 historyVisible=" +
              boolText(l.historyShown) + " destinationReturn=" + boolText(l.destinationReturn);
      notice(line);
    }
    // Forgetting the receipt while undo is hidden makes its next appearance log again, even with
    // the same values.
    lastUndoLayoutReceipt_ = l.undoShown ? std::optional(undoReceipt) : std::nullopt;
  }
  host_.recordTimeline();

  std::vector<platform::Screen> screens;
  if (screens_) screens = screens_->screens();
  const auto placed =
      placePanel(l, input, {anchor, host_.feedbackModeContentCenterX(), speechFacingEdge, std::move(screens)});
  if (placed.frame != panel.frame) panel.setFrame(placed.frame, true);
  // The reported shift is vertical, with 0.01 of tolerance for rounding: an unclamped y of 795
  // held at 780 reports an offset of -15.
  if (speechFacingEdge && std::fabs(placed.frame.minY() - placed.unclampedY) > 0.01) {
    host_.panelClampedBy({0, placed.frame.minY() - placed.unclampedY});
  }
  v.container->frame = {{0, 0}, {l.panelWidth, ControlBubbleLayout::kHeight}};
  v.capsuleEnvelope->frame = v.container->frame;
  layOutSharedCapsule();
  // Runs with the new frames already in place, while the snapshot still holds what was there
  // before them.
  if (snapshot) motion.animateRedoLayoutChange(*snapshot);
  collaborators.placement.publishPrimaryFrame(std::nullopt);
  collaborators.liquidHover.refresh();
}

void ControlBubbleSurfaceLayout::layOutSharedCapsule() {
  auto& v = views_;
  int shown = 0;
  // The undo and redo surfaces may not exist yet, so each pointer is tested before its hidden
  // flag.
  for (const auto* s : {&v.buttonSurface, &v.sendButtonSurface, &v.undoSurface, &v.redoSurface,
                        &v.discardButtonSurface, &v.lastDictationButtonSurface, &v.feedbackButtonSurface}) {
    if (*s && !(*s)->hidden) ++shown;
  }
  if (shown == 0) {
    // Returning here leaves the last receipt alone, so the same capsule coming back later writes
    // no new line.
    v.sharedCapsuleSurface->hidden = true;
    return;
  }
  const auto size = host_.panel().frame.size;
  v.sharedCapsuleSurface->hidden = false;
  v.sharedCapsuleSurface->frame = {{0, 0}, size};
  v.sharedCapsuleSurface->cornerRadius = size.height / 2;
  // The configured glass strength: the newer glass takes it as its tint (the
  // tone observation keeps that in step with the backdrop); before it, a
  // black wash on the plain capsule view.
  if (host_.osMajorVersion() < 26 || !dynamic_cast<platform::GlassEffectView*>(v.sharedCapsuleSurface.get())) {
    v.sharedCapsuleSurface->backgroundColor = platform::Color::black(host_.glassStrengthPercent() / 100.0);
  }
  const std::string receipt =
      "width=" + whole(size.width) + " height=" + whole(size.height) + " actions=" + std::to_string(shown);
  if (receipt == lastCapsuleLayoutReceipt_) return;
  lastCapsuleLayoutReceipt_ = receipt;
  notice("[ActionCapsule] material=shared " + receipt);
}

}  // namespace rz
