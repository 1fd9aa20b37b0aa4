/*
 * Moves the control panel between its place beside the dictation target and the bottom centre of a
 * screen, and reports where the primary control stands. A recording start can go through two
 * steps: prepare lays out and places the hidden panel and remembers the primary frame, then show
 * places it again, orders it in and begins reporting. Setting a destination name stops the
 * reports; restoring the field clears the name and resumes them if the cursor placement was
 * active. Host callbacks can change the layout, so frames are read before or after them on
 * purpose.
 */
#include "ui/controls/ControlBubblePlacement.h"

#include <algorithm>
#include <cmath>

#include "ui/controls/ControlBubbleLogText.h"

namespace rz {

using platform::Point;
using platform::Rect;
using S = BubbleActivityState;

namespace {
using control_bubble_log::boolText;
using control_bubble_log::notice;
using control_bubble_log::whole;
Rect moved(Rect r, Point by) { return {{r.origin.x + by.x, r.origin.y + by.y}, r.size}; }
constexpr double kScreenMargin = 24;

// The bar at the bottom centre of a screen, kept on it.
Rect bottomCentre(Rect visible, platform::Size size) {
  // The right limit is applied last, so a bar wider than the screen keeps its right edge and
  // overflows on the left. On a screen from 0 to 1000, a bar of 304 starts at 348 and one of 1200
  // at -200.
  return {{std::min(visible.maxX() - size.width, std::max(visible.minX(), visible.center().x - size.width / 2)),
           visible.minY() + 12},
          size};
}
}  // namespace

Rect ControlBubblePlacement::primaryRectangle(double panelWidth) const {
  // Derived from the width passed in; the other case ignores that width and takes the host's
  // settled frame.
  if (arrangement_.fieldDraftActionsActive()) return {{panelWidth - 48, 4}, {44, 44}};
  return host_.settledPrimaryFrame();
}

Rect ControlBubblePlacement::dictationAnchorFrame() const {
  const Rect panel = host_.panel().frame;
  return moved(primaryRectangle(panel.size.width), panel.origin);
}

void ControlBubblePlacement::publishPrimaryFrame(std::optional<Rect> panelFrame) {
  if (!hasCursorPlacement_ || host_.activityState() != S::recording || host_.feedbackModePresented() ||
      destinationReturnName_) {
    return;
  }
  // A caller may pass the frame the panel is heading for, so the observer gets the destination of
  // a move.
  const Rect frame = panelFrame.value_or(host_.panel().frame);
  host_.primaryFrameChanged(moved(primaryRectangle(frame.size.width), frame.origin));
}

// Finds d, the x inside the panel that should land on near.x, then sets the origin from it and
// keeps the panel within the margins. With present false it only moves the panel; otherwise it
// also shows it, marks the cursor placement and publishes. Layout must come first, since the panel
// size and control frames are read here.
Rect ControlBubblePlacement::positionControls(Point near, Point anchor, Rect visibleFrame, bool present) {
  auto& panel = host_.panel();
  const Rect p = primaryRectangle(panel.frame.size.width);
  const auto s = host_.settledSendFrame();
  double d;
  const char* anchorWord;
  if (arrangement_.fieldDraftActionsActive()) {
    d = p.center().x;
    anchorWord = "field_right_edge";
  } else if (!s) {
    d = p.center().x;
    anchorWord = "plus";
  } else {
    // Send may stand on either side of the primary control, so the two are sorted before the gap
    // is measured. Frames at 4 to 48 and 60 to 104 give d = 54. The references name p and *s
    // themselves, which the address comparison on the next line relies on.
    const Rect& left = p.center().x <= s->center().x ? p : *s;
    const Rect& right = &left == &p ? *s : p;
    d = (left.maxX() + right.minX()) / 2;
    anchorWord = "send_plus_gap";
  }
  switch (host_.configuredPlacement()) {
    // y grows upward, so an anchor at or below the middle of the visible frame makes the speech
    // grow north, where there is more room.
    case DevelopmentBubblePlacement::automatic: speechGrowsNorth_ = visibleFrame.center().y >= anchor.y; break;
    case DevelopmentBubblePlacement::northeast:
    case DevelopmentBubblePlacement::northwest: speechGrowsNorth_ = true; break;
    case DevelopmentBubblePlacement::southeast:
    case DevelopmentBubblePlacement::southwest: speechGrowsNorth_ = false; break;
  }
  const Rect m{{visibleFrame.minX() + kScreenMargin, visibleFrame.minY() + kScreenMargin},
               {visibleFrame.size.width - 2 * kScreenMargin, visibleFrame.size.height - 2 * kScreenMargin}};
  const double w = panel.frame.size.width, h = panel.frame.size.height;
  const double x0 = near.x - d;
  // A panel wider than the margins allow keeps its left edge inside; the y below likewise keeps
  // the bottom edge.
  const double x = std::min(std::max(m.minX(), m.maxX() - w), std::max(x0, m.minX()));
  const double sign = speechGrowsNorth_ ? 1 : -1;
  // Puts the primary control's centre at anchor.y when h is 52. For other heights, half the
  // difference keeps the side facing the speech steady: with the control centred in a 60-point
  // panel growing north, the top stays 26 points above the anchor, as at 52.
  const double y0 = anchor.y - p.center().y + sign * (52 - h) / 2;
  const double y = std::min(std::max(m.minY(), m.maxY() - h), std::max(y0, m.minY()));
  if (!present) {
    panel.setFrameOrigin({x, y});
    return dictationAnchorFrame();
  }
  const S state = host_.activityState();
  if (state != S::recovering && state != S::recoveryAvailable) {
    // Read before ordering in, so that only a change from hidden to visible is recorded. The
    // origin is set before the panel appears, so it does not show at its old place.
    const bool wasVisible = panel.isVisible();
    panel.setFrameOrigin({x, y});
    host_.launchPendingEntrance();
    panel.orderFrontRegardless();
    if (!wasVisible) host_.recordVisibilityDecision("show", "show_rigid");
  }
  // Must precede publishing, which returns at once while this is false.
  hasCursorPlacement_ = true;
  publishPrimaryFrame(panel.frame);
  const Rect frame = panel.frame;
  // offsetX is how far the aligned point ended from near.x. It is about 0 unless the margins
  // pushed the panel: an x0 of 10 held at 24 gives 14. The half-point tolerance ignores rounding.
  notice(std::string("[DictationCursorPlacement] anchor=") + anchorWord +
         " offsetX=" + whole(d + frame.origin.x - near.x) + " edgeAdjustedX=" + boolText(std::fabs(x - x0) > 0.5) +
         " edgeAdjustedY=" + boolText(std::fabs(y - y0) > 0.5) + " contained=" + boolText(m.contains(frame)));
  return dictationAnchorFrame();
}

std::optional<Rect> ControlBubblePlacement::prepareDevelopmentDictationControls(Point near, Point anchor,
                                                                                Rect visibleFrame) {
  const S state = host_.activityState();
  if (!host_.interactionLabEnabled() || !(state == S::idle || state == S::starting) || host_.feedbackModePresented()) {
    return std::nullopt;
  }
  host_.withdraw();
  hasCursorPlacement_ = false;
  // Laid out as a recording although the state is still idle or starting, so the measured width
  // and control positions are those the recording will use.
  host_.layOut(S::recording);
  const Rect frame = positionControls(near, anchor, visibleFrame, false);
  preparedFrame_ = frame;
  notice(std::string("[DictationStartupPlacement] phase=prepared state=") + rawText(host_.activityState()) +
         " controlsHidden=" + boolText(!host_.panel().isVisible()));
  return frame;
}

void ControlBubblePlacement::showDevelopmentDictationControls(Point near, Point anchor, Rect visibleFrame) {
  // A refused call leaves the prepared frame in place; a completed one uses it up.
  if (!host_.interactionLabEnabled() || host_.activityState() != S::recording || host_.feedbackModePresented() ||
      destinationReturnName_) {
    return;
  }
  const auto prepared = preparedFrame_;
  const Rect frame = positionControls(near, anchor, visibleFrame, true);
  // The logged deltas show how far the primary control moved between the hidden placement and the
  // visible one; 0 means it did not jump.
  if (prepared) {
    notice("[DictationStartupPlacement] phase=recording primaryDeltaX=" + whole(frame.minX() - prepared->minX()) +
           " primaryDeltaY=" + whole(frame.minY() - prepared->minY()));
  }
  preparedFrame_.reset();
}

Rect ControlBubblePlacement::presentDestinationReturn(const std::string& applicationName, Rect visibleFrame,
                                                      bool animated) {
  host_.cancelMotion();
  host_.layOut(std::nullopt);
  // Taken before the name is set, because the host's change callback lays the bar out anew and
  // moves the primary control within it.
  const auto anchor = host_.feedbackModePrimaryAnchor();
  const Point center = anchor ? *anchor : dictationAnchorFrame().center();
  destinationReturnName_ = applicationName;
  destinationReturnVisibleFrame_ = visibleFrame;
  host_.destinationReturnChanged();
  auto& panel = host_.panel();
  const auto size = panel.frame.size;
  const Point b = host_.primaryFrame().center();
  // Keeps the primary control where it was under the new layout before the bar travels: a centre
  // of (500, 300) and an inner centre of (26, 26) give an origin of (474, 274).
  panel.setFrame({{center.x - b.x, center.y - b.y}, size}, true);
  panel.orderFrontRegardless();
  const Rect target = bottomCentre(visibleFrame, size);
  movePanel(target, animated);
  return target;
}

Rect ControlBubblePlacement::restoreFieldPresentation(Point primaryCenter, bool animated) {
  host_.cancelMotion();
  // Cleared while the bar is rebuilt, so any publish from a host callback is dropped; it is put
  // back before the final frame is published.
  const bool placement = hasCursorPlacement_;
  hasCursorPlacement_ = false;
  // The bar is reconfigured and laid out for the field whether or not an
  // other application's presentation was held.
  if (!destinationReturnName_) destinationReturnName_.emplace();
  // This returns early without a name, so the empty one put in above is what makes the host's
  // callback run.
  clearDestinationReturnPresentation();
  auto& panel = host_.panel();
  const auto size = panel.frame.size;
  const Rect r = arrangement_.fieldDraftActionsActive() ? Rect{{size.width - 48, 4}, {44, 44}} : host_.primaryFrame();
  panel.orderFrontRegardless();
  const Rect target{{primaryCenter.x - r.center().x, primaryCenter.y - r.center().y}, size};
  movePanel(target, animated);
  hasCursorPlacement_ = placement;
  publishPrimaryFrame(target);
  return target;
}

void ControlBubblePlacement::clearDestinationReturnPresentation() {
  if (!destinationReturnName_) return;
  host_.cancelMotion();
  // Both values are dropped before the host is told, so a callback that reads the application name
  // finds none.
  destinationReturnName_.reset();
  destinationReturnVisibleFrame_.reset();
  host_.destinationReturnChanged();
}

void ControlBubblePlacement::recentreDestinationReturn() {
  if (!destinationReturnName_ || !destinationReturnVisibleFrame_) return;
  auto& panel = host_.panel();
  panel.setFrame(bottomCentre(*destinationReturnVisibleFrame_, panel.frame.size), true);
}

void ControlBubblePlacement::recordingEnded(BubbleActivityState state) {
  hasCursorPlacement_ = false;
  // A frame prepared while idle must survive the move to starting, since the show step compares
  // against it. This path also sends the observer no empty frame.
  if (state == S::starting && preparedFrame_) return;
  preparedFrame_.reset();
  host_.primaryFrameChanged(std::nullopt);
}

void ControlBubblePlacement::movePanel(Rect target, bool animated) {
  auto& panel = host_.panel();
  if (target == panel.frame) return;
  // The window system here has no animator: the 0.22-second move lands at
  // its end value at once, which is where the animated one settles.
  (void)animated;
  panel.setFrame(target, true);
}

void ControlBubblePlacement::translateForSpeechBubbleDrag(Point by) {
  auto& panel = host_.panel();
  if (!panel.isVisible() || (by.x == 0 && by.y == 0)) return;
  // Motion is stopped before the origin is read, so the drag is added to a panel at rest. No
  // margin is applied here.
  host_.cancelMotion();
  panel.setFrameOrigin({panel.frame.origin.x + by.x, panel.frame.origin.y + by.y});
  host_.draggedBy(by.x);
  publishPrimaryFrame(panel.frame);
  host_.recordTimeline();
}

}  // namespace rz
