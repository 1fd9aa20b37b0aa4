#pragma once
// The speech bubble's drag rim: clicks pass through the bubble to the
// application below it except on an 8-point band along its rounded outline.
// Pressing there and dragging moves the bubble; while the pointer is over
// the rim the cursor is an open hand, while dragging a closed hand.
//
// The window server only lets a background application set the cursor when
// its connection carries "SetsCursorInBackground"; the process-wide lease
// below sets that property for as long as one rim hovers or drags, and
// gives the first holder's value back when the last one lets go. Without
// the window server's private calls no lease is granted and the cursors are
// pushed and set all the same.
//
// On the simulated desktop the cursors are the simulated pointer's: an
// "OpenHand" over the rim, a "ClosedHand" while dragging, the cursor seen
// before coming back afterwards. The window-server property does not exist
// there, so no lease is taken (the bubble's log says "backgroundLease=false
// status=-1"). The simulated desktop delivers no mouse events to the
// helper's own panels; tests hand the rim its mouse-down, drag and up events
// as the window would.
//
// Thread safety: main thread only, except `hitTest`, which may arrive on any
// thread and then touches nothing but its own locked counter.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cursor.h"
#include "platform/views.h"

namespace rz::platform {
class Workspace;
}

namespace rz {

namespace SpeechBubbleBackgroundCursorLease {
// The property the lease sets.
inline constexpr const char* kKey = "SetsCursorInBackground";
// The first holder saves the property and sets it; later ones only count.
// False (nothing held) when the calls are missing or a call fails.
bool acquire();
// One holder less; the last one writes the saved value back.
void release();
int owners();
// Status of the last property call; −1 while the calls are unavailable.
int32_t lastStatus();
}  // namespace SpeechBubbleBackgroundCursorLease

class SpeechBubbleDragRimView final : public platform::View {
 public:
  struct Environment {
    platform::Pointer& pointer;
    platform::Screens& screens;
    platform::Workspace& workspace;
    platform::Scheduler& scheduler;
    platform::TaskRunner& runner;  // the main loop
  };
  // A mouse event as its window delivers it.
  struct MouseEvent {
    platform::Point locationInWindow;
    // The event's location in Quartz coordinates; none when the event gives
    // none.
    std::optional<platform::Point> quartzLocation;
    double timestamp = 0;  // uptime seconds
  };

  static std::shared_ptr<SpeechBubbleDragRimView> make(Environment environment);
  ~SpeechBubbleDragRimView() override;

  // Points in screen coordinates (origin bottom left).
  std::function<void(platform::Point)> onDragBegan, onDragMoved, onDragEnded;
  std::function<void()> onHoverChanged;
  // After the first hit test that arrived off the main thread.
  std::function<void()> onBackgroundHitTest;
  std::function<void(const std::string&)> onDragObservation;
  // The bubble's frame in screen coordinates, and whether the last move was
  // clamped.
  std::function<std::optional<platform::Rect>()> dragFrame;
  std::function<bool()> dragClamped;
  // The pointer in screen coordinates; the desktop's pointer unless replaced.
  std::function<platform::Point()> cursorPointerLocation;

  bool isDragging() const { return isDragging_; }
  bool isHovering() const { return isHovering_; }
  bool hasBackgroundCursorLease() const { return hasBackgroundCursorLease_; }
  int backgroundHitTestQueries() const;

  // Whether a point in the view's own coordinates lies on the 8-point band.
  bool containsRimPoint(platform::Point point) const;
  void setHovering(bool hovering);
  // Ends a drag without a final move.
  void cancelDrag();
  // "open_hand", "closed_hand", "arrow", "unknown", or "unavailable" for none.
  static const char* cursorKind(const std::optional<platform::Cursor>& cursor);

  // The rim takes the click only on the band.
  View* hitTest(platform::Point pointInSuperview) override;
  bool acceptsFirstMouse() const { return true; }
  void mouseEntered(const MouseEvent& event);
  void mouseMoved(const MouseEvent& event);
  void mouseExited(const MouseEvent& event);
  void cursorUpdate(const MouseEvent& event);
  void mouseDown(const MouseEvent& event);
  void mouseDragged(const MouseEvent& event);
  void mouseUp(const MouseEvent& event);

 private:
  explicit SpeechBubbleDragRimView(Environment environment);
  platform::Point fromWindow(platform::Point point) const;
  platform::Point windowToScreen(platform::Point point) const;
  std::optional<platform::Point> appKitLocation(const MouseEvent& event) const;
  bool pointerIsOnRim() const;
  void pushCursor(const platform::Cursor& cursor);
  void popCursor();
  void releaseCursorLease(const std::optional<platform::Cursor>& cursorAtExit);
  void startCursorObservation();
  double uptimeSeconds() const;

  Environment environment_;
  struct HitTestReceipt {
    mutable std::mutex lock;
    int queries = 0;
  };
  std::shared_ptr<HitTestReceipt> backgroundHitTests_ = std::make_shared<HitTestReceipt>();
  bool isDragging_ = false;
  bool isHovering_ = false;
  bool hasBackgroundCursorLease_ = false;
  std::optional<platform::Cursor> originalSystemCursor_;
  std::vector<platform::Cursor> pushedCursors_;
  uint64_t observationRevision_ = 0;

  int dragSamples_ = 0;
  double maxEventAgeMs_ = 0, maxHandlerMs_ = 0;
  double maxWindowConversionError_ = 0, maxPointerGap_ = 0, maxGrabDrift_ = 0;
  int clampedSamples_ = 0, resizedSamples_ = 0;
  platform::Point grabOffset_;
  platform::Size grabSize_;
};

}  // namespace rz
