#pragma once
// Where the control bubble's surfaces stand: it asks the layout rules
// (ControlBubbleLayout) for the arrangement of the bubble's state and puts
// each surface and button where that arrangement says, sizes the panel and
// keeps it on its screen, lays the shared capsule over the shown surfaces,
// and leaves the undo offer's and the capsule's layout lines in the log when
// they change. A pass the running toolbar motion already leads to changes
// nothing but the offers' buttons. It owns the arrangement in force, which
// the parts a pass moves read back (ControlBubbleArrangement); what the
// bubble shows is the bubble's (its host).
//
// Thread safety: main thread only, as the bubble.

#include <optional>
#include <string>
#include <utility>

#include "platform/views.h"
#include "ui/bubble/ControlBubbleTypes.h"
#include "ui/controls/ControlBubbleArrangement.h"
#include "ui/controls/ControlBubbleLayout.h"
#include "ui/controls/ControlBubbleViews.h"

namespace rz::platform {
class Screens;
}  // namespace rz::platform

namespace rz {

class BubbleLiquidHover;
class ControlBubbleActionBar;
class ControlBubbleDraftOffers;
class ControlBubblePlacement;
class ToolbarGlassMotion;

// What a layout pass asks of the bubble whose surfaces it places.
class ControlBubbleSurfaceLayoutHost {
 public:
  virtual ~ControlBubbleSurfaceLayoutHost() = default;
  virtual platform::Window& panel() const = 0;
  // The bubble's state and parts as the layout rules take them, for `state`.
  virtual ControlBubbleLayoutInput layoutInput(BubbleActivityState state) const = 0;
  // Where the primary control stands now, which the panel keeps in place as
  // it changes width.
  virtual platform::Point primaryAnchor() const = 0;
  // The open feedback menu's centre, which the panel follows.
  virtual std::optional<double> feedbackModeContentCenterX() const = 0;
  virtual int osMajorVersion() const = 0;
  // The configured glass strength, in percent.
  virtual int glassStrengthPercent() const = 0;
  // The panel moved by `by` to stay on its screen while the speech bubble's
  // edge faced it.
  virtual void panelClampedBy(platform::Point by) = 0;
  virtual void recordTimeline() = 0;
};

class ControlBubbleSurfaceLayout final : public ControlBubbleArrangement {
 public:
  // The bubble's parts a pass moves along with the surfaces. They read the
  // arrangement in force from the layout, so the bubble makes the layout
  // first and hands it them with each pass.
  struct Collaborators {
    ToolbarGlassMotion& motion;
    ControlBubbleDraftOffers& offers;
    BubbleLiquidHover& liquidHover;
    ControlBubbleActionBar& actionBar;
    ControlBubblePlacement& placement;
  };

  // `views` and `screens` (none: the panel is never clamped to a screen)
  // belong to the bubble and outlive this.
  ControlBubbleSurfaceLayout(ControlBubbleSurfaceLayoutHost& host, ControlBubbleViews& views,
                             platform::Screens* screens);
  ControlBubbleSurfaceLayout(const ControlBubbleSurfaceLayout&) = delete;
  ControlBubbleSurfaceLayout& operator=(const ControlBubbleSurfaceLayout&) = delete;

  // One pass for `state`; `speechFacingEdge` (whether it grows north, and
  // the edge's y) when the speech bubble faces the bar.
  void layOut(Collaborators collaborators, BubbleActivityState state,
              std::optional<std::pair<bool, double>> speechFacingEdge);

  // The last pass's arrangement is the field draft's (Close leftmost, the
  // bar growing with the draft's words).
  bool fieldDraftActionsActive() const override { return fieldDraftActionsActive_; }

 private:
  void layOutSharedCapsule();

  ControlBubbleSurfaceLayoutHost& host_;
  ControlBubbleViews& views_;
  platform::Screens* screens_;
  bool fieldDraftActionsActive_ = false;
  std::string lastCapsuleLayoutReceipt_;
  std::optional<std::string> lastUndoLayoutReceipt_;
};

}  // namespace rz
