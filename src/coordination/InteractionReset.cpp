#include "coordination/InteractionReset.h"

#include <utility>

#include "coordination/GestureActivation.h"
#include "foundation/Diagnostics.h"

namespace rz {

namespace {

void run(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

InteractionReset::InteractionReset(ActivationTargets& targets, GestureActivation& gestures, Steps steps)
    : targets_(targets), gestures_(gestures), steps_(std::move(steps)) {}

void InteractionReset::clearInteractionState() {
  run(steps_.cancelDestinationTasks);
  run(steps_.clearDestinationReturn);
  run(steps_.leaveTranscriptHistory);
  run(steps_.resetFeedbackSession);
  run(steps_.resetCompletion);
  run(steps_.resetTranscriptSurface);
  run(steps_.cancelCursorMessageStationary);
  targets_.advanceInteractionGeneration();
  const bool capsuleWasVisible = steps_.resetCursorMessageCapsule && steps_.resetCursorMessageCapsule();
  run(steps_.disarmPreDispatchObserver);
  targets_.resetPreparation();
  run(steps_.clearSendActionSuppression);
  run(steps_.clearLastDictationCandidate);
  gestures_.resetActivation();
  run(steps_.hideControlBubble);
  if (capsuleWasVisible) {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[CursorMessageCapsule] state=hidden message=dictation_one_finger_double_tap "
        "reason=no_verified_editable_target");
  }
}

}  // namespace rz
