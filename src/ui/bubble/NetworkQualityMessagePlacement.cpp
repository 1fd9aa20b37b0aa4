/*
 * Picks a spot for a message panel above or below a group of obstacles. result drops unusable
 * frames, finds the highest and lowest edges, tries a position on each side, chooses one and
 * clamps it into the visible frame. Gap and overlaps are measured on the clamped panel, so they
 * tell what really shows. Larger y is higher, and the origin is the panel's lower left corner.
 */
#include "ui/bubble/NetworkQualityMessagePlacement.h"

#include <algorithm>
#include <cmath>

namespace rz {

namespace {

constexpr double kMargin = 8;
constexpr double kGap = 12;

// Strict comparisons: frames that merely share an edge do not intersect.
bool intersects(const platform::Rect& a, const platform::Rect& b) {
  return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

}  // namespace

bool NetworkQualityMessagePlacement::usable(const platform::Rect& frame) {
  // The size tests alone would refuse a NaN size but let a NaN origin through into the comparisons
  // that follow.
  const bool null = std::isnan(frame.origin.x) || std::isnan(frame.origin.y) || std::isnan(frame.size.width) ||
                    std::isnan(frame.size.height);
  return !null && frame.size.width > 0 && frame.size.height > 0;
}

const char* NetworkQualityMessagePlacement::rawText(ObstacleKind kind) {
  switch (kind) {
    case ObstacleKind::speechBubble: return "speech_bubble";
    case ObstacleKind::askAnswer: return "ask_answer";
    case ObstacleKind::actionControls: return "action_controls";
  }
  return "speech_bubble";
}

const char* NetworkQualityMessagePlacement::rawText(Direction direction) {
  switch (direction) {
    case Direction::aboveStack: return "above_stack";
    case Direction::belowStack: return "below_stack";
    case Direction::aboveFallback: return "above_fallback";
    case Direction::belowFallback: return "below_fallback";
  }
  return "above_fallback";
}

NetworkQualityMessagePlacement::Result NetworkQualityMessagePlacement::result(
    platform::Size panelSize, const std::vector<Obstacle>& obstacles, std::optional<platform::Point> fallbackAnchor,
    const platform::Rect& visibleFrame) {
  const double w = panelSize.width;
  const double h = panelSize.height;
  std::vector<Obstacle> usableObstacles;
  for (const auto& obstacle : obstacles)
    if (usable(obstacle.frame)) usableObstacles.push_back(obstacle);

  // These point into usableObstacles, which must not grow from here on. On equal edges the earlier
  // obstacle is kept.
  const Obstacle* top = nullptr;
  const Obstacle* bottom = nullptr;
  const Obstacle* firstControls = nullptr;
  const Obstacle* firstSpeech = nullptr;
  for (const auto& obstacle : usableObstacles) {
    if (!top || obstacle.frame.maxY() > top->frame.maxY()) top = &obstacle;
    if (!bottom || obstacle.frame.minY() < bottom->frame.minY()) bottom = &obstacle;
    if (!firstControls && obstacle.kind == ObstacleKind::actionControls) firstControls = &obstacle;
    if (!firstSpeech && obstacle.kind == ObstacleKind::speechBubble) firstSpeech = &obstacle;
  }

  const platform::Point anchor = fallbackAnchor.value_or(visibleFrame.center());
  const platform::Point aboveReference = top ? platform::Point{top->frame.center().x, top->frame.maxY()} : anchor;
  const platform::Point belowReference =
      bottom ? platform::Point{bottom->frame.center().x, bottom->frame.minY()} : anchor;

  // Range for the panel's origin. In a frame from 0 to 800 a panel 40 high may sit from 8 to 752;
  // a stack top at 745 asks for 757, so above does not fit.
  const double lowestY = visibleFrame.minY() + kMargin;
  const double highestY = visibleFrame.maxY() - kMargin - h;
  const double aboveY = aboveReference.y + kGap;
  const double belowY = belowReference.y - kGap - h;
  const bool aboveFits = aboveY <= highestY;
  const bool belowFits = belowY >= lowestY;

  // Above is the default, even when neither side fits; below needs to be the only side that fits.
  bool above = !(belowFits && !aboveFits);
  // Controls sitting above the transcript: the message goes on the
  // transcript's other side whenever that side fits.
  if (firstControls && firstSpeech) {
    const double controlsMid = firstControls->frame.center().y;
    const double speechMid = firstSpeech->frame.center().y;
    // Here the preference turns round: below wins when both sides fit and also when neither does.
    // Centres within half a point count as level.
    if (std::abs(controlsMid - speechMid) > 0.5 && controlsMid > speechMid) above = aboveFits && !belowFits;
  }

  const platform::Point reference = above ? aboveReference : belowReference;
  double x = std::max(reference.x - w / 2, visibleFrame.minX() + kMargin);
  // For a panel wider than the frame the upper limit falls back to the left margin, so the left
  // edge stays put.
  x = std::min(x, std::max(visibleFrame.minX() + kMargin, visibleFrame.maxX() - kMargin - w));
  double y = std::max(above ? aboveY : belowY, lowestY);
  y = std::min(y, std::max(lowestY, highestY));

  Result placed;
  placed.origin = {x, y};
  const platform::Rect panel{{x, y}, {w, h}};
  for (const auto& obstacle : usableObstacles)
    if (intersects(obstacle.frame, panel)) ++placed.intersections;
  // 12 when clamping left y alone. Pushed down from 757 to 752 over a top at 745, the gap is 7; it
  // turns negative once the panel overlaps that edge.
  placed.gap = above ? panel.minY() - (top ? top->frame.maxY() : anchor.y)
                     : (bottom ? bottom->frame.minY() : anchor.y) - panel.maxY();
  const bool stack = !usableObstacles.empty();
  placed.direction = stack ? (above ? Direction::aboveStack : Direction::belowStack)
                           : (above ? Direction::aboveFallback : Direction::belowFallback);
  if (stack) placed.relativeTo = above ? top->kind : bottom->kind;
  return placed;
}

}  // namespace rz
