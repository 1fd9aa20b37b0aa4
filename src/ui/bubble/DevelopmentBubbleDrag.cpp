/*
 * Moves the speech bubble with the pointer while its rim is held, and remembers where it was put.
 * A drag runs begin, then move for each pointer position, then end; without a stored start
 * pointer, move does nothing. Each move measures from the point gripped in begin, clamps the
 * bubble and its control bar as one rectangle, and applies the change since the last offset. The
 * placed frame outlives end and is dropped by endForSession.
 */
#include "ui/bubble/DevelopmentBubbleDrag.h"

#include <algorithm>
#include <cmath>

#include "foundation/Diagnostics.h"
#include "platform/display.h"
#include "ui/bubble/DevelopmentBubblePlacement.h"

namespace rz {

using platform::Point;
using platform::Rect;

namespace {

const char* word(bool value) { return value ? "true" : "false"; }

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The comparisons are strict, so a shared edge is no overlap: a span from 0 to 1440 does not
// intersect one that starts at 1440.
bool intersects(const Rect& a, const Rect& b) {
  return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

Rect moved(Rect r, double dx, double dy) { return {{r.origin.x + dx, r.origin.y + dy}, r.size}; }

Rect unionOf(const Rect& a, const Rect& b) {
  const double minX = std::min(a.minX(), b.minX()), minY = std::min(a.minY(), b.minY());
  const double maxX = std::max(a.maxX(), b.maxX()), maxY = std::max(a.maxY(), b.maxY());
  return {{minX, minY}, {maxX - minX, maxY - minY}};
}

}  // namespace

DevelopmentBubbleDrag::DevelopmentBubbleDrag(DevelopmentBubbleDragHost& host, SpeechBubbleDragRimView& rim,
                                             platform::Window& panel, platform::Screens& screens)
    : host_(host), rim_(rim), panel_(panel), screens_(screens) {}

void DevelopmentBubbleDrag::record(const std::string& phase) const {
  Diagnostics::shared().recordWithRemoteReceipt(
      "[SpeechBubbleDrag] trace=" + host_.traceID() + " phase=" + phase +
          " manualPlacement=" + word(manuallyPlacedFrame_.has_value()) +
          " moved=" + word(lastTranslation_.x != 0 || lastTranslation_.y != 0) +
          " input=native_rim destination=unchanged",
      DiagnosticLevel::notice);
}

void DevelopmentBubbleDrag::endForSession() {
  // Read before cancelDrag so that the log line below tells the state on entry. lastTranslation_
  // is left as it is, so that line can still say whether the bubble had moved; begin zeroes it.
  const bool wasDragging = rim_.isDragging();
  rim_.cancelDrag();
  rim_.setHovering(false);
  startPointer_.reset();
  startFrame_.reset();
  manuallyPlacedFrame_.reset();
  manualVisibleFrame_.reset();
  if (wasDragging) record("cancelled");
}

void DevelopmentBubbleDrag::begin(Point point) {
  // A refused begin returns before it touches the stored frames, so an earlier hand placement
  // survives it.
  if (!host_.canBeginDrag() || !finite(point)) {
    rim_.cancelDrag();
    return;
  }
  const Rect frame = host_.speechPanelFrame();
  startPointer_ = point;
  startFrame_ = frame;
  lastTranslation_ = {0, 0};
  wasClamped_ = false;
  manuallyPlacedFrame_ = frame;
  manualVisibleFrame_.reset();
  for (const auto& screen : screens_.screens()) {
    if (screen.frame.contains(point)) {
      manualVisibleFrame_ = screen.visibleFrame;
      break;
    }
  }
  panel_.setIgnoresMouseEvents(false);
  record("began");
}

void DevelopmentBubbleDrag::move(Point point) {
  if (!startPointer_ || !startFrame_ || !finite(point)) return;
  const Rect current = host_.speechPanelFrame();
  // A pointer off every screen keeps the bubble on the screen it is on.
  std::optional<platform::Screen> screen;
  const auto screens = screens_.screens();
  for (const auto& candidate : screens) {
    if (candidate.frame.contains(point)) {
      screen = candidate;
      break;
    }
  }
  if (!screen) {
    for (const auto& candidate : screens) {
      if (intersects(candidate.frame, current)) {
        screen = candidate;
        break;
      }
    }
  }
  if (!screen) return;
  const Rect base = manuallyPlacedFrame_.value_or(current);
  Rect group = current;
  if (const auto control = host_.actionFrameForDrag()) group = unionOf(group, *control);
  // The group as it stood when the drag began, then where the pointer asks.
  const Rect start = moved(group, base.origin.x - current.origin.x - lastTranslation_.x,
                           base.origin.y - current.origin.y - lastTranslation_.y);
  // Say the bubble begins at x 100, gripped at 500. Pointer 530 gives offset 30 and x 130. Pointer
  // 550 then finds base 130, takes off the stored 30 to get back to 100, and proposes 150.
  // Overshoot past an edge therefore never builds up as drift.
  const Rect proposed = moved(start, point.x - startPointer_->x, point.y - startPointer_->y);
  const Rect clamped = DevelopmentBubblePlacementEngine::clampedDragFrame(proposed, screen->visibleFrame);
  wasClamped_ = clamped.origin != proposed.origin;
  const Point translation{clamped.origin.x - start.origin.x, clamped.origin.y - start.origin.y};
  const Point previous = lastTranslation_;
  lastTranslation_ = translation;
  manualVisibleFrame_ = screen->visibleFrame;
  // Pushing further against an edge leaves the clamped offset unchanged, so neither the panel nor
  // the host is disturbed.
  if (translation == previous) return;
  manuallyPlacedFrame_ = moved(base, translation.x - previous.x, translation.y - previous.y);
  host_.setSpeechPanelFrame(*manuallyPlacedFrame_);
  // Read back after the setter, so the host is told the distance the frame reports having moved,
  // not the distance asked for.
  const Rect now = host_.speechPanelFrame();
  host_.bubbleDragged({now.origin.x - current.origin.x, now.origin.y - current.origin.y});
}

void DevelopmentBubbleDrag::end() {
  startPointer_.reset();
  startFrame_.reset();
  record("ended");
}

// move rebuilds its start from the placed frame less the last offset, so a shift made here in
// mid-drag carries into the next move.
void DevelopmentBubbleDrag::translate(Point by) {
  if (!manuallyPlacedFrame_) return;
  manuallyPlacedFrame_->origin.x += by.x;
  manuallyPlacedFrame_->origin.y += by.y;
}

}  // namespace rz
