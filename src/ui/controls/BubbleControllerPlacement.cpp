// The control bubble's placement on the screen: beside the dictation target
// at the start of a recording, at the bottom centre of the screen while the
// user works in another application, back beside the field, and following
// the transcript bubble when it is dragged.

#include <cmath>

#include "ui/controls/BubbleController.h"
#include "ui/controls/ControlBubbleLogText.h"
#include "ui/controls/ToolbarGlassMotion.h"

namespace rz {

using platform::Point;
using platform::Rect;
using S = BubbleActivityState;

namespace {
using control_bubble_log::boolText;
using control_bubble_log::notice;
using control_bubble_log::whole;
// Mostly turns a frame in the panel's coordinates into one on the screen, by adding the panel's
// origin.
Rect moved(Rect r, Point by) { return {{r.origin.x + by.x, r.origin.y + by.y}, r.size}; }
constexpr double kScreenMargin = 24;
}  // namespace

// The primary control's frame within a panel of the given width. With the field draft actions it
// is tied to the right edge: a 200-wide panel puts it from 152 to 196, leaving 4 at the side.
// Otherwise it is the settled frame, so callers do not measure a button in mid-motion.
platform::Rect BubbleController::primaryRectangle(double panelWidth) const {
  if (fieldDraftActionsActive_) return {{panelWidth - 48, 4}, {44, 44}};
  return settledToolbarFrame(*views_.buttonSurface);
}

platform::Rect BubbleController::dictationAnchorFrame() const {
  return moved(primaryRectangle(panel_->frame.size.width), panel_->frame.origin);
}

// Reports the primary control's screen frame to the observer, but stays silent unless a recording
// holds a cursor placement with neither feedback mode nor a destination return. Callers may
// therefore call it after any move. Without an argument it uses the panel's present frame.
void BubbleController::publishPrimaryFrame(std::optional<platform::Rect> panelFrame) {
  if (!hasCursorPlacement_ || activityState_ != S::recording || isFeedbackModePresented || destinationReturnName_) {
    return;
  }
  const Rect frame = panelFrame.value_or(panel_->frame);
  observer_->dictationPrimaryFrameChanged(moved(primaryRectangle(frame.size.width), frame.origin));
}

// Takes its horizontal target from near and its vertical one from anchor, and returns the primary
// control's frame on the screen. Without present it just moves the panel: nothing is ordered in,
// logged or reported.
platform::Rect BubbleController::positionControls(Point near, Point anchor, Rect visibleFrame, bool present) {
  const Rect p = primaryRectangle(panel_->frame.size.width);
  const Rect s = settledToolbarFrame(*views_.sendButtonSurface);
  const bool sendHidden = views_.sendButtonSurface->hidden;
  // The distance from the panel's left edge to the point that should land on near.x.
  double d;
  const char* anchorWord;
  if (fieldDraftActionsActive_) {
    d = p.center().x;
    anchorWord = "field_right_edge";
  } else if (sendHidden) {
    d = p.center().x;
    anchorWord = "plus";
  } else {
    const Rect& left = p.center().x <= s.center().x ? p : s;
    const Rect& right = &left == &p ? s : p;
    // With send visible, the middle of the gap between the two controls is what meets the cursor.
    // If send spans 4 to 48 and the primary 60 to 104, d is 54.
    d = (left.maxX() + right.minX()) / 2;
    anchorWord = "send_plus_gap";
  }
  switch (configuration_.placement) {
    // The y axis runs upwards, so an anchor at or below the middle of the screen sends the speech
    // north, where there is more room. The four fixed placements count here by their north or
    // south half alone.
    case DevelopmentBubblePlacement::automatic: speechGrowsNorth_ = visibleFrame.center().y >= anchor.y; break;
    case DevelopmentBubblePlacement::northeast:
    case DevelopmentBubblePlacement::northwest: speechGrowsNorth_ = true; break;
    case DevelopmentBubblePlacement::southeast:
    case DevelopmentBubblePlacement::southwest: speechGrowsNorth_ = false; break;
  }
  const Rect m{{visibleFrame.minX() + kScreenMargin, visibleFrame.minY() + kScreenMargin},
               {visibleFrame.size.width - 2 * kScreenMargin, visibleFrame.size.height - 2 * kScreenMargin}};
  const double w = panel_->frame.size.width, h = panel_->frame.size.height;
  const double x0 = near.x - d;
  // Keeps the panel inside the margins. On a 1000-wide screen starting at 0, a 200-wide panel
  // wanted at 900 goes to 776. A panel too wide to fit starts at the left margin, because the
  // inner max keeps the upper limit from falling below it.
  const double x = std::min(std::max(m.minX(), m.maxX() - w), std::max(x0, m.minX()));
  const double sign = speechGrowsNorth_ ? 1 : -1;
  // Puts the primary control's centre at the anchor's height, then shifts it by half the
  // difference between 52 and the panel height. At height 60 with speech to the north that is 4
  // points down; at 52 there is no shift.
  const double y0 = anchor.y - p.center().y + sign * (52 - h) / 2;
  const double y = std::min(std::max(m.minY(), m.maxY() - h), std::max(y0, m.minY()));
  if (!present) {
    panel_->setFrameOrigin({x, y});
    return dictationAnchorFrame();
  }
  // In the two recovery states the panel is neither moved nor shown, and the frame returned is the
  // one it already has.
  if (activityState_ != S::recovering && activityState_ != S::recoveryAvailable) {
    // Read before the panel is ordered in, so that the decision is recorded just when it really
    // appears.
    const bool wasVisible = panel_->isVisible();
    panel_->setFrameOrigin({x, y});
    motion_->animatePendingEntrance(true);
    panel_->orderFrontRegardless();
    if (!wasVisible) recordVisibilityDecision("show", "show_rigid");
  }
  // Set before publishing, which would otherwise be refused.
  hasCursorPlacement_ = true;
  publishPrimaryFrame(panel_->frame);
  const Rect frame = panel_->frame;
  notice(std::string("[DictationCursorPlacement] anchor=") + anchorWord +
         " offsetX=" + whole(d + frame.origin.x - near.x) + " edgeAdjustedX=" + boolText(std::fabs(x - x0) > 0.5) +
         " edgeAdjustedY=" + boolText(std::fabs(y - y0) > 0.5) + " contained=" + boolText(m.contains(frame)));
  return dictationAnchorFrame();
}

// Lays the bar out as it will be in the recording and moves it there while it is ordered out. The
// frame is kept so that showDevelopmentDictationControls can log how far the real placement
// differs. Returns nothing outside the lab, in feedback mode or once the start has passed.
std::optional<platform::Rect> BubbleController::prepareDevelopmentDictationControls(Point near, Point anchor,
                                                                                   Rect visibleFrame) {
  if (!labEnabled_ || !(activityState_ == S::idle || activityState_ == S::starting) || isFeedbackModePresented) {
    return std::nullopt;
  }
  orderOut();
  recordBubbleTimeline();
  hasCursorPlacement_ = false;
  updateLayout(S::recording);
  const Rect frame = positionControls(near, anchor, visibleFrame, false);
  preparedFrame_ = frame;
  notice(std::string("[DictationStartupPlacement] phase=prepared state=") + rawText(activityState_) +
         " controlsHidden=" + boolText(!panel_->isVisible()));
  return frame;
}

void BubbleController::showDevelopmentDictationControls(Point near, Point anchor, Rect visibleFrame) {
  if (!labEnabled_ || activityState_ != S::recording || isFeedbackModePresented || destinationReturnName_) return;
  const auto prepared = preparedFrame_;
  const Rect frame = positionControls(near, anchor, visibleFrame, true);
  if (prepared) {
    notice("[DictationStartupPlacement] phase=recording primaryDeltaX=" + whole(frame.minX() - prepared->minX()) +
           " primaryDeltaY=" + whole(frame.minY() - prepared->minY()));
  }
  // Used up by one showing, so a later one does not compare itself with an old preparation.
  preparedFrame_.reset();
}

// Grows the bar in place around its primary control first, then sends it to the bottom centre.
// Holding the name also stops publishPrimaryFrame until the field presentation returns.
platform::Rect BubbleController::presentDestinationReturn(const std::string& applicationName, Rect visibleFrame,
                                                          bool animated) {
  motion_->cancel();
  updateLayout();
  // Read before the name is set, because the reconfiguration that follows can change the panel's
  // width and the control's place in it.
  const Point center = feedbackModePrimaryAnchor ? *feedbackModePrimaryAnchor : dictationAnchorFrame().center();
  destinationReturnName_ = applicationName;
  destinationReturnVisibleFrame_ = visibleFrame;
  configureSendButton();
  configureLastDictationButton();
  updateAppearance();
  updateLayout();
  const auto size = panel_->frame.size;
  const Point b = views_.buttonSurface->frame.center();
  panel_->setFrame({{center.x - b.x, center.y - b.y}, size}, true);
  panel_->orderFrontRegardless();
  const Rect& v = visibleFrame;
  // A 200-wide panel on a 1000-wide screen starting at 0 goes to 400.
  const Rect target{{std::min(v.maxX() - size.width, std::max(v.minX(), v.center().x - size.width / 2)),
                     v.minY() + 12},
                    size};
  movePanel(target, animated);
  return target;
}

platform::Rect BubbleController::restoreFieldPresentation(Point primaryCenter, bool animated) {
  motion_->cancel();
  const bool placement = hasCursorPlacement_;
  // Lowered for the relayout below, whose own publish would otherwise report a position the bar is
  // about to leave. It is put back after the move, and the final frame is then reported once.
  hasCursorPlacement_ = false;
  // The bar is reconfigured and laid out for the field whether or not an
  // other application's presentation was held.
  if (!destinationReturnName_) destinationReturnName_.emplace();
  clearDestinationReturnPresentation();
  const auto size = panel_->frame.size;
  const Rect r = fieldDraftActionsActive_ ? Rect{{size.width - 48, 4}, {44, 44}} : views_.buttonSurface->frame;
  panel_->orderFrontRegardless();
  // Solves for the origin that puts the control's centre on the given point: a centre of 500 on
  // the screen and 174 in the panel gives an x of 326. No screen limit is applied.
  const Rect target{{primaryCenter.x - r.center().x, primaryCenter.y - r.center().y}, size};
  movePanel(target, animated);
  hasCursorPlacement_ = placement;
  publishPrimaryFrame(target);
  return target;
}

void BubbleController::clearDestinationReturnPresentation() {
  if (!destinationReturnName_) return;
  motion_->cancel();
  // Dropped before the buttons are configured and laid out, so that they are set up for the field.
  destinationReturnName_.reset();
  destinationReturnVisibleFrame_.reset();
  configureSendButton();
  configureLastDictationButton();
  updateAppearance();
  updateLayout();
}

void BubbleController::movePanel(Rect target, bool animated) {
  if (target == panel_->frame) return;
  // The window system here has no animator: the 0.22-second move lands at
  // its end value at once, which is where the animated one settles.
  (void)animated;
  panel_->setFrame(target, true);
}

void BubbleController::translateForSpeechBubbleDrag(Point by) {
  if (!panel_->isVisible() || (by.x == 0 && by.y == 0)) return;
  motion_->cancel();
  panel_->setFrameOrigin({panel_->frame.origin.x + by.x, panel_->frame.origin.y + by.y});
  // The feedback content's centre is held in screen coordinates and later layouts use it, so it
  // has to travel with the panel.
  if (feedbackModeContentCenterX) *feedbackModeContentCenterX += by.x;
  publishPrimaryFrame(panel_->frame);
  recordBubbleTimeline();
}

}  // namespace rz
