#pragma once
// What the control bubble shows for the dictation controller's state and the
// gesture interaction's phase. A controller gone idle while the gesture
// still counts as recording is delivering its final text; the bubble shows
// that interval as finishing.
//
// Thread safety: pure; any thread.

#include "dictation/DictationController.h"
#include "gestures/GestureTypes.h"
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz {

struct DictationBubbleLifecyclePolicy {
  static BubbleActivityState activityState(DictationController::State state, GestureInteractionPhase phase) {
    using State = DictationController::State;
    switch (state) {
      case State::requestingPermission: return BubbleActivityState::starting;
      case State::recording: return BubbleActivityState::recording;
      case State::finishing: return BubbleActivityState::finishing;
      case State::recovering: return BubbleActivityState::recovering;
      case State::recoveryAvailable: return BubbleActivityState::recoveryAvailable;
      case State::idle:
        return phase == GestureInteractionPhase::recording ? BubbleActivityState::finishing
                                                           : BubbleActivityState::idle;
    }
    return BubbleActivityState::idle;
  }
};

}  // namespace rz
