/*
 * Turns the rim of the bubble into a drag handle and keeps a hand cursor on it. Mouse events move
 * the view between idle, hovering and dragging; each change adjusts a small cursor stack and,
 * where needed, a counted process-wide lease on a window server property. Changes also raise
 * observationRevision_ and start a delayed check, which stops if a newer change has come. Drag
 * positions go out through callbacks while the handlers collect timing and drift figures for one
 * report at the end. Apart from hit tests, which may come from other threads, the view's state
 * belongs to the main thread.
 */
#include "ui/bubble/SpeechBubbleDragRim.h"

#include <algorithm>
#include <cmath>

#include "accessibility/AccessibilitySupport.h"
#include "platform/process.h"
#include "platform/workspace.h"

namespace rz {

using platform::Cursor;
using platform::Point;
using platform::Rect;

// ---------------------------------------------------------------------------
// The process-wide lease

namespace SpeechBubbleBackgroundCursorLease {
namespace {

// One record for all rims in the process, kept without a lock. original is optional so that a null
// property value, once read, still differs from no value read; lastStatus is -1 until a call
// reports.
struct State {
  int owners = 0;
  std::optional<const void*> original;
  int32_t lastStatus = -1;
};

State& state() {
  static State shared;
  return shared;
}

// The value the property is set to while held ("true").
const char* const kTrue = "true";

}  // namespace

// Only the first owner reads and sets the property; later ones just raise the count. On failure
// the count stays 0, so the next call tries again, and the caller must not release what it did not
// get.
bool acquire() {
  auto& s = state();
  const auto& calls = platform::windowServerConnectionCalls();
  if (!calls) {
    s.lastStatus = -1;
    return false;
  }
  if (s.owners == 0) {
    const int32_t connection = calls->mainConnectionID();
    const void* value = nullptr;
    s.lastStatus = calls->copyConnectionProperty(connection, connection, kKey, &value);
    if (s.lastStatus != 0) return false;
    s.original = value;
    s.lastStatus = calls->setConnectionProperty(connection, connection, kKey, kTrue);
    if (s.lastStatus != 0) {
      // The old value was read but not replaced, so there is nothing to put back.
      s.original.reset();
      return false;
    }
  }
  ++s.owners;
  return true;
}

void release() {
  auto& s = state();
  if (s.owners == 0) return;
  // With two owners the first release only lowers the count; the second restores the saved value.
  // A failed restore shows only in lastStatus.
  if (--s.owners > 0) return;
  if (const auto& calls = platform::windowServerConnectionCalls(); calls && s.original) {
    const int32_t connection = calls->mainConnectionID();
    s.lastStatus = calls->setConnectionProperty(connection, connection, kKey, *s.original);
  }
  s.original.reset();
}

int owners() { return state().owners; }
int32_t lastStatus() { return state().lastStatus; }

}  // namespace SpeechBubbleBackgroundCursorLease

// ---------------------------------------------------------------------------

namespace {

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Whether p lies in r rounded by radius (the corners cut along quarter
// circles).
bool inRoundedRect(Point p, Rect r, double radius) {
  if (r.size.width <= 0 || r.size.height <= 0) return false;
  if (p.x < r.minX() || p.x > r.maxX() || p.y < r.minY() || p.y > r.maxY()) return false;
  radius = std::min({radius, r.size.width / 2, r.size.height / 2});
  if (radius <= 0) return true;
  // The nearest point of the rectangle shrunk by the radius. Along straight edges it is within the
  // radius; in corners it is the arc's centre. In a 100 by 40 rectangle with radius 10, point (1,
  // 1) is about 12.7 from (10, 10) and so lies outside.
  const double cx = std::clamp(p.x, r.minX() + radius, r.maxX() - radius);
  const double cy = std::clamp(p.y, r.minY() + radius, r.maxY() - radius);
  return distance(p, {cx, cy}) <= radius;
}

long rounded(double value) { return std::lround(value); }

}  // namespace

std::shared_ptr<SpeechBubbleDragRimView> SpeechBubbleDragRimView::make(Environment environment) {
  return std::shared_ptr<SpeechBubbleDragRimView>(new SpeechBubbleDragRimView(environment));
}

SpeechBubbleDragRimView::SpeechBubbleDragRimView(Environment environment)
    : View({}, "dragRim"), environment_(environment) {
  cursorPointerLocation = [&pointer = environment_.pointer] { return pointer.location(); };
}

// A view destroyed while hovered or dragged still holds its share; without this the owner count
// could not return to 0 and the property would stay set.
SpeechBubbleDragRimView::~SpeechBubbleDragRimView() {
  if (hasBackgroundCursorLease_) SpeechBubbleBackgroundCursorLease::release();
}

int SpeechBubbleDragRimView::backgroundHitTestQueries() const {
  std::lock_guard guard(backgroundHitTests_->lock);
  return backgroundHitTests_->queries;
}

const char* SpeechBubbleDragRimView::cursorKind(const std::optional<Cursor>& cursor) {
  if (!cursor) return "unavailable";
  auto looksLike = [&](const Cursor& system) {
    // The system cursor may be another object with the same picture, so equal image data also
    // counts. A cursor without image data can match by identity only.
    return cursor->identity == system.identity || (cursor->tiff && cursor->tiff == system.tiff);
  };
  if (looksLike(Cursor::openHand())) return "open_hand";
  if (looksLike(Cursor::closedHand())) return "closed_hand";
  if (looksLike(Cursor::arrow())) return "arrow";
  return "unknown";
}

// The rim is the outer rounded shape less one inset by 8 points. A view 40 high gets radius 17
// outside and 9 inside; from 52 high on it is 23 and 15. When a side is 16 or less the inner shape
// is empty and the whole outer shape is rim.
bool SpeechBubbleDragRimView::containsRimPoint(Point point) const {
  const Rect b = bounds();
  if (b.size.width <= 0 || b.size.height <= 0) return false;
  const double r = std::max(0.0, std::min(b.size.height * 0.5 - 3, 23.0));
  const Rect inner{{b.minX() + 8, b.minY() + 8}, {b.size.width - 16, b.size.height - 16}};
  return inRoundedRect(point, b, r) && !inRoundedRect(point, inner, std::max(0.0, r - 8));
}

double SpeechBubbleDragRimView::uptimeSeconds() const {
  return environment_.scheduler.clock().systemUptimeSeconds();
}

platform::View* SpeechBubbleDragRimView::hitTest(Point pointInSuperview) {
  if (!environment_.runner.runsTasksOnCurrentThread()) {
    // Nothing of the view is read off the main thread: the hit test is only
    // counted, and the first one is reported once on the main thread.
    bool first = false;
    {
      std::lock_guard guard(backgroundHitTests_->lock);
      // The count is taken before the increment, so one call alone sees 0 and posts the report,
      // however many threads arrive.
      first = backgroundHitTests_->queries++ == 0;
    }
    if (first) {
      // Weak, so a view that is gone by the time the task runs is skipped.
      std::weak_ptr<View> weak = weak_from_this();
      environment_.runner.post([weak] {
        auto view = std::static_pointer_cast<SpeechBubbleDragRimView>(weak.lock());
        if (view && view->onBackgroundHitTest) view->onBackgroundHitTest();
      });
    }
    return nullptr;
  }
  if (hidden) return nullptr;
  const Point local{pointInSuperview.x - frame.origin.x, pointInSuperview.y - frame.origin.y};
  // Points inside the rim are not claimed by this view.
  return containsRimPoint(local) ? this : nullptr;
}

Point SpeechBubbleDragRimView::fromWindow(Point point) const {
  const auto* w = window();
  const View* content = w ? w->contentView() : nullptr;
  return content ? content->convert(point, this) : point;
}

Point SpeechBubbleDragRimView::windowToScreen(Point point) const {
  const auto* w = window();
  return w ? Point{w->frame.origin.x + point.x, w->frame.origin.y + point.y} : point;
}

// Empty when the event carries no Quartz position; callers then fall back on the window
// conversion, which depends on where the window stands now.
std::optional<Point> SpeechBubbleDragRimView::appKitLocation(const MouseEvent& event) const {
  if (!event.quartzLocation) return std::nullopt;
  return AccessibilitySupport::appKitPoint(environment_.screens, *event.quartzLocation);
}

// Asks for the pointer's present position instead of an event's, so the delayed check can notice
// that the pointer left without an event.
bool SpeechBubbleDragRimView::pointerIsOnRim() const {
  const auto* w = window();
  if (!w || !w->isVisible() || isHiddenOrHasHiddenAncestor()) return false;
  const Point screen = cursorPointerLocation();
  return containsRimPoint(fromWindow({screen.x - w->frame.origin.x, screen.y - w->frame.origin.y}));
}

// The application's cursor stack: a push shows the cursor and keeps the one
// it covers, a pop shows that one again.
void SpeechBubbleDragRimView::pushCursor(const Cursor& cursor) {
  pushedCursors_.push_back(environment_.pointer.currentCursor());
  environment_.pointer.setCurrentCursor(cursor);
}

void SpeechBubbleDragRimView::popCursor() {
  if (pushedCursors_.empty()) return;
  environment_.pointer.setCurrentCursor(pushedCursors_.back());
  pushedCursors_.pop_back();
}

// Chooses the cursor to leave behind. If one of our hands still shows, or no cursor is given, the
// one saved before the lease returns: arrow, then hand, gives arrow. Any other cursor at exit was
// set meanwhile and is kept. Without a lease just the saved cursor is forgotten.
void SpeechBubbleDragRimView::releaseCursorLease(const std::optional<Cursor>& cursorAtExit) {
  if (!hasBackgroundCursorLease_) {
    originalSystemCursor_.reset();
    return;
  }
  const bool hand = cursorAtExit && (cursorAtExit->identity == Cursor::openHand().identity ||
                                     cursorAtExit->identity == Cursor::closedHand().identity);
  const std::optional<Cursor> restored = !cursorAtExit || hand ? originalSystemCursor_ : cursorAtExit;
  if (restored) environment_.pointer.setCurrentCursor(*restored);
  originalSystemCursor_.reset();
  SpeechBubbleBackgroundCursorLease::release();
  hasBackgroundCursorLease_ = false;
  if (onDragObservation) {
    onDragObservation("kind=cursor_release backgroundLease=false status=" +
                      std::to_string(SpeechBubbleBackgroundCursorLease::lastStatus()));
  }
}

void SpeechBubbleDragRimView::setHovering(bool hovering) {
  // Dropping repeats keeps pushes and pops paired. During a drag the hover state is frozen, so
  // leaving the rim does not pop the closed hand.
  if (isDragging_ || hovering == isHovering_) return;
  isHovering_ = hovering;
  if (hovering) {
    if (!hasBackgroundCursorLease_) {
      // Read before the hand is pushed, otherwise the hand itself would be saved as the cursor to
      // restore.
      originalSystemCursor_ = environment_.pointer.systemCursor();
      hasBackgroundCursorLease_ = SpeechBubbleBackgroundCursorLease::acquire();
    }
    pushCursor(Cursor::openHand());
  } else {
    // Taken before popCursor changes the cursor, so that releaseCursorLease can tell our hand from
    // a foreign cursor.
    const auto atExit = environment_.pointer.systemCursor();
    popCursor();
    releaseCursorLease(atExit);
  }
  if (onHoverChanged) onHoverChanged();
  ++observationRevision_;
  startCursorObservation();
}

// Re-asserts the hand while the pointer stays on the rim (another
// application may have set its own cursor meanwhile) and reports what
// shows; a newer hover change or drag makes a running one stand down.
void SpeechBubbleDragRimView::startCursorObservation() {
  // Each task keeps the revision it started with and quits once the member has moved on. scheduler
  // and runner are captured by reference and must outlive the posted task.
  const uint64_t revision = observationRevision_;
  std::weak_ptr<View> weak = weak_from_this();
  auto& scheduler = environment_.scheduler;
  auto& runner = environment_.runner;
  runner.post([weak, revision, &scheduler, &runner] {
    auto view = std::static_pointer_cast<SpeechBubbleDragRimView>(weak.lock());
    if (!view || view->observationRevision_ != revision) return;
    Cursor chosen = Cursor::closedHand();
    if (!view->isDragging_) {
      if (!view->isHovering_) return;
      view->setHovering(view->pointerIsOnRim());
      // setHovering may just have ended the hover, which raises the revision and starts its own
      // observation; going on would put the hand back.
      if (view->observationRevision_ != revision || !view->isHovering_) return;
      chosen = Cursor::openHand();
    }
    view->environment_.pointer.setCurrentCursor(chosen);
    // One check per start, 80 ms later. It ends a hover whose pointer has left the rim, or else
    // reports the cursors; it does not schedule itself again.
    scheduler.schedule(
        std::chrono::milliseconds(80), runner,
        [weak, revision] {
          auto view = std::static_pointer_cast<SpeechBubbleDragRimView>(weak.lock());
          if (!view || view->observationRevision_ != revision || !(view->isHovering_ || view->isDragging_)) return;
          const bool onRim = view->pointerIsOnRim();
          if (!view->isDragging_ && !onRim) {
            view->setHovering(false);
            return;
          }
          if (!view->onDragObservation) return;
          auto& pointer = view->environment_.pointer;
          const auto front = view->environment_.workspace.frontmostApplication();
          const bool appActive = front && front->processIdentifier() == platform::process::pid();
          view->onDragObservation(std::string("kind=cursor expected=") +
                                  (view->isDragging_ ? "closed_hand" : "open_hand") +
                                  " requested=" + cursorKind(pointer.currentCursor()) +
                                  " system=" + cursorKind(pointer.systemCursor()) +
                                  " pointerOnRim=" + (onRim ? "true" : "false") +
                                  " appActive=" + (appActive ? "true" : "false") +
                                  // The bubble's panels never become key.
                                  " windowKey=false" +
                                  " backgroundLease=" + (view->hasBackgroundCursorLease_ ? "true" : "false") +
                                  " status=" + std::to_string(SpeechBubbleBackgroundCursorLease::lastStatus()));
        },
        platform::TimerClock::continuous);
  });
}

void SpeechBubbleDragRimView::mouseEntered(const MouseEvent& event) { mouseMoved(event); }

void SpeechBubbleDragRimView::mouseMoved(const MouseEvent& event) {
  if (isDragging_) return;
  const bool onRim = containsRimPoint(fromWindow(event.locationInWindow));
  setHovering(onRim);
  // setHovering ignores a repeated true, so the hand is set again here on each move along the rim.
  if (onRim) environment_.pointer.setCurrentCursor(Cursor::openHand());
}

void SpeechBubbleDragRimView::mouseExited(const MouseEvent&) { setHovering(false); }

void SpeechBubbleDragRimView::cursorUpdate(const MouseEvent& event) {
  // Outside a drag this can start a hover but does not end one; that is left to the move and exit
  // events and the delayed check.
  if (isDragging_) {
    environment_.pointer.setCurrentCursor(Cursor::closedHand());
  } else if (containsRimPoint(fromWindow(event.locationInWindow))) {
    setHovering(true);
    environment_.pointer.setCurrentCursor(Cursor::openHand());
  }
}

void SpeechBubbleDragRimView::mouseDown(const MouseEvent& event) {
  if (isDragging_ || !window()) return;
  if (!containsRimPoint(fromWindow(event.locationInWindow))) return;
  isDragging_ = true;
  // A press may come without a hover before it, or after a failed acquire; otherwise the hover's
  // lease and saved cursor carry over.
  if (!hasBackgroundCursorLease_) {
    originalSystemCursor_ = environment_.pointer.systemCursor();
    hasBackgroundCursorLease_ = SpeechBubbleBackgroundCursorLease::acquire();
  }
  // Goes on top of the hover's open hand when there is one, so the pop at the end of the drag
  // uncovers it.
  pushCursor(Cursor::closedHand());
  dragSamples_ = clampedSamples_ = resizedSamples_ = 0;
  maxEventAgeMs_ = maxHandlerMs_ = maxWindowConversionError_ = maxPointerGap_ = maxGrabDrift_ = 0;
  const Point p = appKitLocation(event).value_or(windowToScreen(event.locationInWindow));
  if (dragFrame) {
    if (const auto frame = dragFrame()) {
      // Where the pointer holds the frame: pointer (110, 60) on origin (100, 50) gives (10, 10).
      // mouseDragged checks that this offset stays the same.
      grabOffset_ = {p.x - frame->origin.x, p.y - frame->origin.y};
      grabSize_ = frame->size;
    }
  }
  if (onDragBegan) onDragBegan(p);
  ++observationRevision_;
  startCursorObservation();
}

void SpeechBubbleDragRimView::mouseDragged(const MouseEvent& event) {
  if (!isDragging_ || !window()) return;
  const double t0 = uptimeSeconds();
  // Both positions are worked out before onDragMoved, which may move the window and so change what
  // the conversion gives.
  const Point w = windowToScreen(event.locationInWindow);
  const auto e = appKitLocation(event);
  environment_.pointer.setCurrentCursor(Cursor::closedHand());
  if (onDragMoved) onDragMoved(e.value_or(w));
  ++dragSamples_;
  // Assumes the event's timestamp counts on the same uptime clock; a stamp ahead of it counts as
  // age 0.
  maxEventAgeMs_ = std::max(maxEventAgeMs_, std::max(0.0, (t0 - event.timestamp) * 1000));
  maxHandlerMs_ = std::max(maxHandlerMs_, (uptimeSeconds() - t0) * 1000);
  if (!e) return;
  maxWindowConversionError_ = std::max(maxWindowConversionError_, distance(*e, w));
  maxPointerGap_ = std::max(maxPointerGap_, distance(environment_.pointer.location(), *e));
  // A clamped frame is held back from the pointer on purpose, so its distance would not be drift;
  // the sample is only counted.
  if (dragClamped && dragClamped()) {
    ++clampedSamples_;
  } else if (dragFrame) {
    if (const auto frame = dragFrame()) {
      // The grab offset holds only for the size it was taken at. With offset (10, 10), a frame at
      // (130, 50) and the pointer at (142, 60), the drift is 2.
      if (frame->size == grabSize_) {
        maxGrabDrift_ =
            std::max(maxGrabDrift_, distance({frame->origin.x + grabOffset_.x, frame->origin.y + grabOffset_.y}, *e));
      } else {
        ++resizedSamples_;
      }
    }
  }
}

void SpeechBubbleDragRimView::mouseUp(const MouseEvent& event) {
  if (!isDragging_) return;
  // Fixed before the last mouseDragged, whose callback may move the window under the conversion.
  const Point end = appKitLocation(event).value_or(window() ? windowToScreen(event.locationInWindow)
                                                            : environment_.pointer.location());
  // Must come before cancelDrag, since mouseDragged ignores events once isDragging_ is false.
  // onDragEnded then runs with the drag already closed.
  mouseDragged(event);
  cancelDrag();
  if (onDragEnded) onDragEnded(end);
}

// Ends the drag without calling onDragEnded; mouseUp adds that call itself.
void SpeechBubbleDragRimView::cancelDrag() {
  if (!isDragging_) return;
  isDragging_ = false;
  popCursor();
  // A view still marked as hovering keeps the lease for setHovering(false) to release. Otherwise
  // the empty argument brings back the cursor saved at the press.
  if (!isHovering_) releaseCursorLease(std::nullopt);
  if (onDragObservation) {
    onDragObservation("kind=drag samples=" + std::to_string(dragSamples_) +
                      " eventAgeMaxMs=" + std::to_string(rounded(maxEventAgeMs_)) +
                      " handlerMaxUs=" + std::to_string(rounded(maxHandlerMs_ * 1000)) +
                      " windowConversionMaxPt=" + std::to_string(rounded(maxWindowConversionError_)) +
                      " pointerGapMaxPt=" + std::to_string(rounded(maxPointerGap_)) +
                      " grabDriftMaxPt=" + std::to_string(rounded(maxGrabDrift_)) +
                      " clampedSamples=" + std::to_string(clampedSamples_) +
                      " resizedSamples=" + std::to_string(resizedSamples_));
  }
  ++observationRevision_;
  // Hover changes were ignored during the drag, so this check tests afresh whether the pointer is
  // still on the rim.
  startCursorObservation();
}

}  // namespace rz
