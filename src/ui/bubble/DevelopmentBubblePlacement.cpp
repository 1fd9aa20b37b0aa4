/*
 * Computes where the bubble goes as pure arithmetic, with no state kept between calls. Placement
 * runs in two stages: a quadrant and a raw origin are derived from the anchor, either directly or
 * through the transcript's reading rail, and the result is then clamped into the visible frame.
 * The helpers that test for east and north expect a resolved quadrant, so automatic has to be
 * replaced before they are asked. Dragging and the microphone position are separate calculations
 * that share the same upward y axis.
 */
#include "ui/bubble/DevelopmentBubblePlacement.h"

#include <algorithm>
#include <cmath>

namespace rz {

using platform::Point;
using platform::Rect;

namespace {

constexpr double kMargin = 24;
constexpr double kSideGap = 21;
constexpr double kVerticalGap = 31;
constexpr double kReadingEdgeOffset = 133;

bool isEast(DevelopmentBubblePlacement p) {
  return p == DevelopmentBubblePlacement::northeast || p == DevelopmentBubblePlacement::southeast;
}
bool isNorth(DevelopmentBubblePlacement p) {
  return p == DevelopmentBubblePlacement::northeast || p == DevelopmentBubblePlacement::northwest;
}

}  // namespace

DevelopmentBubblePlacementResult DevelopmentBubblePlacementEngine::place(
    Point A, platform::Size size, Rect V, DevelopmentBubblePlacement requested,
    std::optional<DevelopmentTranscriptCompletedLineAlignment> alignment, std::optional<double> reserved,
    double adornment, bool preservesReadingEdge) {
  const double w = size.width, h = size.height;
  const double midX = V.origin.x + V.size.width / 2, midY = V.origin.y + V.size.height / 2;
  DevelopmentBubblePlacement placement = requested;
  double x = 0, y = 0;
  bool leftRail = false, rightRail = false;
  if (!alignment) {
    // Automatic opens towards the middle of the screen. In a 1000 × 800 frame at the origin, an
    // anchor at (200, 600) is in the upper left, so the bubble goes southeast.
    if (placement == DevelopmentBubblePlacement::automatic) {
      const bool south = A.y > midY;
      const bool east = A.x <= midX;
      placement = south ? (east ? DevelopmentBubblePlacement::southeast : DevelopmentBubblePlacement::southwest)
                        : (east ? DevelopmentBubblePlacement::northeast : DevelopmentBubblePlacement::northwest);
    }
    if (isEast(placement)) {
      // Puts the right edge at the anchor plus 21 + 112 = 133 points whatever the width, so a
      // bubble that changes width grows or shrinks on its left. With the anchor at x 500 and a
      // width of 300, x is 333 and the right edge 633.
      x = preservesReadingEdge ? A.x + kSideGap + 112 - w : A.x + kSideGap;
    } else {
      x = A.x - kSideGap - w;
    }
    y = isNorth(placement) ? A.y + kVerticalGap : A.y - kVerticalGap - h;
  } else {
    // The rail overrides a requested east or west; only the north or south half of the request
    // survives.
    placement = railPlacement(A, V, requested, *alignment);
    const bool north = isNorth(placement);
    leftRail = readingRail(*alignment) == DevelopmentTranscriptReadingRail::left;
    rightRail = !leftRail;
    const double L = V.minX() + kMargin + (leftRail ? adornment : 0);
    const double Q = V.maxX() - kMargin - (rightRail ? adornment : 0);
    // Room is set aside for the widest the bubble may become, never less than its present width
    // nor more than the space between L and Q. Clamping with r instead of w keeps the reading edge
    // still while the text grows. For a left rail with L 64, Q 976, a width of 300 and 500
    // reserved, x may reach 476, not 676.
    const double r = std::min(std::max(reserved.value_or(w), w), Q - L);
    if (leftRail) {
      x = std::min(std::max(A.x - kReadingEdgeOffset, L), Q - r);
    } else {
      // A right rail fixes the right edge, so that edge is clamped first and x follows from the
      // current width.
      const double right = std::min(std::max(A.x + kReadingEdgeOffset, L + r), Q);
      x = right - w;
    }
    y = north ? A.y + kVerticalGap : A.y - kVerticalGap - h;
  }
  const double lowY = V.minY() + kMargin, highY = V.maxY() - kMargin - h;
  // std::clamp requires its low bound not to exceed its high one, so a bubble too tall for the
  // frame is caught first and pinned to the bottom margin.
  y = highY < lowY ? lowY : std::clamp(y, lowY, highY);
  const double lowX = V.minX() + kMargin + (leftRail ? adornment : 0);
  const double highX = V.maxX() - kMargin - w - (rightRail ? adornment : 0);
  x = std::min(std::max(x, lowX), highX);
  return {placement, {{x, y}, size}};
}

DevelopmentBubblePlacement DevelopmentBubblePlacementEngine::railPlacement(
    Point anchor, Rect visible, DevelopmentBubblePlacement requested,
    DevelopmentTranscriptCompletedLineAlignment alignment) {
  // Screen coordinates grow upwards: an anchor in the lower half opens the
  // bubble to the north.
  const bool north = requested == DevelopmentBubblePlacement::northeast ||
                     requested == DevelopmentBubblePlacement::northwest ||
                     (requested == DevelopmentBubblePlacement::automatic &&
                      anchor.y <= visible.origin.y + visible.size.height / 2);
  return readingRail(alignment) == DevelopmentTranscriptReadingRail::left
             ? (north ? DevelopmentBubblePlacement::northeast : DevelopmentBubblePlacement::southeast)
             : (north ? DevelopmentBubblePlacement::northwest : DevelopmentBubblePlacement::southwest);
}

Rect DevelopmentBubblePlacementEngine::clampedDragFrame(Rect frame, Rect visible) {
  const Rect B{{visible.minX() + kMargin, visible.minY() + kMargin},
               {visible.size.width - 2 * kMargin, visible.size.height - 2 * kMargin}};
  // The inner max keeps the upper bound from falling below the lower one. In a frame 1000 wide
  // starting at 0, a width of 980 would give an upper bound of -4; it becomes 24, and so does x.
  const double x = std::min(std::max(frame.minX(), B.minX()), std::max(B.minX(), B.maxX() - frame.size.width));
  const double y = std::min(std::max(frame.minY(), B.minY()), std::max(B.minY(), B.maxY() - frame.size.height));
  return {{x, y}, frame.size};
}

Point DevelopmentCenterFacingGeometry::microphoneCenter(Point P, double d, Rect V) {
  constexpr double sin22 = 0.3826834323650898, cos22 = 0.9238795325112867;
  const double midX = V.origin.x + V.size.width / 2, midY = V.origin.y + V.size.height / 2;
  // The constants are the sine and cosine of 22.5°, so the offset's length is exactly d. For d =
  // 100 and a point in the lower left, the centre lies about 38.3 to the right and 92.4 up. A
  // point exactly on a midline goes right or up.
  return {P.x <= midX ? P.x + d * sin22 : P.x - d * sin22, P.y > midY ? P.y - d * cos22 : P.y + d * cos22};
}

}  // namespace rz
