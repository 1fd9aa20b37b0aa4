#pragma once
// The control bubble's placement on the screen: beside the dictation target
// at the start of a recording (prepared hidden, then shown), at the bottom
// centre of the screen while the user works in another application (the
// destination return), back beside the field, and following the transcript
// bubble when it is dragged. It owns where the controls were placed and the
// destination return's name and screen, and tells the bubble's observer the
// primary control's frame while it stands beside the cursor.
//
// Thread safety: main thread only.

#include <optional>
#include <string>

#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/bubble/SpeechBubbleTypes.h"
#include "ui/controls/ControlBubbleArrangement.h"

namespace rz {

// What the placement reads of the bubble it places and asks it to do.
class ControlBubblePlacementHost {
 public:
  virtual ~ControlBubblePlacementHost() = default;
  virtual platform::Window& panel() const = 0;
  virtual BubbleActivityState activityState() const = 0;
  virtual bool interactionLabEnabled() const = 0;
  virtual bool feedbackModePresented() const = 0;
  // Where the feedback mode holds the primary control, if it does.
  virtual std::optional<platform::Point> feedbackModePrimaryAnchor() const = 0;
  virtual DevelopmentBubblePlacement configuredPlacement() const = 0;
  // Panel coordinates once any running motion settles; the send control's
  // frame is none while it is hidden.
  virtual platform::Rect settledPrimaryFrame() const = 0;
  virtual std::optional<platform::Rect> settledSendFrame() const = 0;
  // The primary surface's frame as it stands.
  virtual platform::Rect primaryFrame() const = 0;

  virtual void cancelMotion() = 0;
  // Lays the bubble out (for `state`, else its own).
  virtual void layOut(std::optional<BubbleActivityState> state) = 0;
  // The bar's entrance, waiting for the panel to be ordered in, runs now.
  virtual void launchPendingEntrance() = 0;
  // Orders the panel out and records the bubble's timeline.
  virtual void withdraw() = 0;
  virtual void recordVisibilityDecision(const std::string& action, const std::string& reason) = 0;
  virtual void recordTimeline() = 0;
  // The destination return began or ended: the Send and history controls,
  // the appearance and the layout follow.
  virtual void destinationReturnChanged() = 0;
  // The drag moved the bubble by `dx`: the feedback menu's centre follows.
  virtual void draggedBy(double dx) = 0;
  virtual void primaryFrameChanged(std::optional<platform::Rect> frame) = 0;
};

class ControlBubblePlacement {
 public:
  // `arrangement` (the bubble's surface layout) outlives the placement.
  ControlBubblePlacement(ControlBubblePlacementHost& host, const ControlBubbleArrangement& arrangement)
      : host_(host), arrangement_(arrangement) {}
  ControlBubblePlacement(const ControlBubblePlacement&) = delete;
  ControlBubblePlacement& operator=(const ControlBubblePlacement&) = delete;

  // The primary control's frame on the screen.
  platform::Rect dictationAnchorFrame() const;
  // Places the hidden controls beside the target as a recording starts
  // (the lab's start, idle or starting, no feedback mode); the primary
  // control's frame, none when refused.
  std::optional<platform::Rect> prepareDevelopmentDictationControls(platform::Point near, platform::Point anchor,
                                                                    platform::Rect visibleFrame);
  void showDevelopmentDictationControls(platform::Point near, platform::Point anchor, platform::Rect visibleFrame);
  // The bar at the bottom centre of `visibleFrame`, naming the application;
  // answers the panel's target frame.
  platform::Rect presentDestinationReturn(const std::string& applicationName, platform::Rect visibleFrame,
                                          bool animated);
  platform::Rect restoreFieldPresentation(platform::Point primaryCenter, bool animated);
  void clearDestinationReturnPresentation();
  void translateForSpeechBubbleDrag(platform::Point by);
  // The history's paging resized the bar: recentred on the destination
  // return's screen, if one is presented.
  void recentreDestinationReturn();
  // The recording ended (or is starting again): the cursor placement ends;
  // a prepared frame is kept only for a start.
  void recordingEnded(BubbleActivityState state);
  // Tells the observer where the primary control stands while it is
  // beside the cursor; `panelFrame` defaults to the panel's.
  void publishPrimaryFrame(std::optional<platform::Rect> panelFrame);

  bool hasDevelopmentDictationCursorPlacement() const { return hasCursorPlacement_; }
  bool developmentDictationSpeechGrowsNorth() const { return speechGrowsNorth_; }
  const std::optional<platform::Rect>& preparedDevelopmentDictationPrimaryFrame() const { return preparedFrame_; }
  const std::optional<std::string>& destinationReturnApplicationName() const { return destinationReturnName_; }

 private:
  platform::Rect primaryRectangle(double panelWidth) const;
  platform::Rect positionControls(platform::Point near, platform::Point anchor, platform::Rect visibleFrame,
                                  bool present);
  void movePanel(platform::Rect target, bool animated);

  ControlBubblePlacementHost& host_;
  const ControlBubbleArrangement& arrangement_;
  bool hasCursorPlacement_ = false;
  bool speechGrowsNorth_ = true;
  std::optional<platform::Rect> preparedFrame_;
  std::optional<std::string> destinationReturnName_;
  std::optional<platform::Rect> destinationReturnVisibleFrame_;
};

}  // namespace rz
