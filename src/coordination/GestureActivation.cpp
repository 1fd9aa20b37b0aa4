#include "coordination/GestureActivation.h"

#include "foundation/DictationLatencyTrace.h"

namespace rz {

GestureActivation::GestureActivation() = default;
GestureActivation::~GestureActivation() = default;

// The dictation flow is not wired yet: no gesture starts a dictation and
// nothing records, so every gesture is declined.
bool GestureActivation::activateMouseHold(platform::Point, platform::Point) { return false; }
bool GestureActivation::activateProductionTrackpadDoubleTap(platform::Point, platform::Point,
                                                            const std::string&, GestureActivationTrigger) {
  return false;
}
bool GestureActivation::recordingGestureDestinationMatches(platform::Point) { return false; }
bool GestureActivation::pasteUsingRecordingGesture(platform::Point, GestureActivationTrigger) { return false; }

void GestureActivation::cancelActivationFocus() { cancelTask(activationFocusTask_); }

}  // namespace rz
