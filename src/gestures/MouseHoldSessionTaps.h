#pragma once
// The mouse hold's two taps and its input readings over the desktop's
// session event stream: the cached selection click's active tap inserted at
// the head (its callbacks on the click's tap thread), the hold's
// listen-only tap appended at the tail (its callbacks on the main loop), the
// device of a press from the registry entry that sent it, and the pointer and
// left button as the system holds them.
//
// Thread safety: the taps are opened and closed by their owners; a tap's
// callback runs on the runner it was opened with; `postAhead` runs on the
// cached selection click's tap thread. The readings may be made from any
// thread.

#include <functional>
#include <memory>

#include "gestures/CachedSelectionClick.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/MouseHoldSource.h"

namespace rz::platform {
class SessionEventStream;
struct SessionEvent;
}  // namespace rz::platform

namespace rz {

// What a hold needs of the session, ready for its constructor.
struct MouseHoldSessionInputs {
  std::shared_ptr<MouseHoldEventTap> eventTap;
  std::shared_ptr<CachedSelectionTap> selectionTap;
  std::function<MouseHoldSource(const MouseHoldEvent&)> identifySource;
  std::function<MouseHoldInputSample()> sampleInput;

  // `stream`, `registry` and `mainThread` (where the hold's tap reports)
  // must outlive the hold.
  static MouseHoldSessionInputs over(platform::SessionEventStream& stream, const platform::DeviceRegistry& registry,
                                     platform::TaskRunner& mainThread);
};

// The hold's view of one Quartz event: an unreadable (not finite) location
// reads as none.
MouseHoldEvent mouseHoldEvent(const platform::SessionEvent& event);

}  // namespace rz
