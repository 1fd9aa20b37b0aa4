#pragma once
// Dragging the speech bubble by its rim: the frame the user placed it at
// (kept while the session lasts, so later renders grow from it), the screen
// it was dropped on, and the clamping that keeps the bubble and the control
// bar beside it on that screen's visible frame. The bubble owns one and
// tells it when a session begins or ends; the rim's gestures come here.
//
// Thread safety: main thread only.

#include <optional>
#include <string>

#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/views.h"
#include "ui/bubble/SpeechBubbleDragRim.h"

namespace rz {

// What the drag asks of the bubble it moves.
class DevelopmentBubbleDragHost {
 public:
  virtual ~DevelopmentBubbleDragHost() = default;
  // A session shows on a visible panel.
  virtual bool canBeginDrag() const = 0;
  // The bubble's frame (the panel inset by the outline margin) and its setter.
  virtual platform::Rect speechPanelFrame() const = 0;
  virtual void setSpeechPanelFrame(platform::Rect frame) = 0;
  // The control bar that moves with the bubble, when one shows.
  virtual std::optional<platform::Rect> actionFrameForDrag() const = 0;
  // The bubble moved by `translation` (a vector) under the pointer.
  virtual void bubbleDragged(platform::Point translation) = 0;
  virtual const std::string& traceID() const = 0;
};

class DevelopmentBubbleDrag {
 public:
  // `rim` and `panel` belong to the bubble and outlive this.
  DevelopmentBubbleDrag(DevelopmentBubbleDragHost& host, SpeechBubbleDragRimView& rim, platform::Window& panel,
                        platform::Screens& screens);
  DevelopmentBubbleDrag(const DevelopmentBubbleDrag&) = delete;
  DevelopmentBubbleDrag& operator=(const DevelopmentBubbleDrag&) = delete;

  // The rim's gesture, in screen coordinates. A drag that cannot begin (no
  // session, hidden panel, a point that is not a number) lets the rim go.
  void begin(platform::Point point);
  void move(platform::Point point);
  void end();
  // A session begins or ends: the rim lets go, the hand-placed frame is
  // forgotten, and a drag in progress is recorded as cancelled.
  void endForSession();
  // "[SpeechBubbleDrag]" with the drag phase word.
  void record(const std::string& phase) const;

  // A render or a control-bar move re-placed the hand-placed bubble.
  void setManuallyPlacedFrame(platform::Rect frame) { manuallyPlacedFrame_ = frame; }
  void translate(platform::Point by);

  const std::optional<platform::Rect>& manuallyPlacedFrame() const { return manuallyPlacedFrame_; }
  // The visible frame of the screen the bubble was dragged onto.
  const std::optional<platform::Rect>& manualVisibleFrame() const { return manualVisibleFrame_; }
  bool dragWasClamped() const { return wasClamped_; }

 private:
  DevelopmentBubbleDragHost& host_;
  SpeechBubbleDragRimView& rim_;
  platform::Window& panel_;
  platform::Screens& screens_;
  std::optional<platform::Point> startPointer_;
  std::optional<platform::Rect> startFrame_;
  platform::Point lastTranslation_;
  bool wasClamped_ = false;
  std::optional<platform::Rect> manuallyPlacedFrame_, manualVisibleFrame_;
};

}  // namespace rz
