#pragma once
// The arrangement the control bubble's last layout pass put in force, as the
// parts that act on the bar read it (the placement, the action bar, the
// toolbar motion). The surface layout owns it (ControlBubbleSurfaceLayout.h);
// the parts are handed the layout itself where the bubble makes them.
//
// Thread safety: main thread only, as the bubble.

namespace rz {

class ControlBubbleArrangement {
 public:
  // The last pass's arrangement is the field draft's (Close leftmost, the
  // primary control in the bar's trailing slot, the bar growing with the
  // draft's words).
  virtual bool fieldDraftActionsActive() const = 0;

 protected:
  ~ControlBubbleArrangement() = default;
};

}  // namespace rz
