/*
 * Clears an interaction in one fixed sequence across the host, the activation targets and the
 * gesture activation. Abandoning a committed activation first passes the reason to the gestures,
 * then runs the same sequence.
 */
#include "coordination/InteractionReset.h"

#include "coordination/GestureActivation.h"
#include "foundation/Diagnostics.h"

namespace rz {

InteractionReset::InteractionReset(ActivationTargets& targets, GestureActivation& gestures,
                                   InteractionResetHost& host)
    : targets_(targets), gestures_(gestures), host_(host) {}

void InteractionReset::abandonCommittedActivation(const std::string& reason) {
  gestures_.abandonCommittedActivation(reason);
  clearInteractionState();
}

void InteractionReset::clearInteractionState() {
  host_.cancelDestinationTasks();
  host_.clearDestinationReturn();
  host_.leaveTranscriptHistory();
  host_.resetFeedbackSession();
  host_.resetCompletion();
  host_.resetTranscriptSurface();
  host_.cancelCursorMessageStationary();
  targets_.advanceInteractionGeneration();
  // The answer is held until the end, so the hidden record is written after the rest has been
  // cleared, and only when this reset reported a visible capsule.
  const bool capsuleWasVisible = host_.resetCursorMessageCapsule();
  host_.disarmPreDispatchObserver();
  targets_.resetPreparation();
  host_.clearSendActionSuppression();
  host_.clearLastDictationCandidate();
  gestures_.resetActivation();
  host_.hideControlBubble();
  if (capsuleWasVisible) {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[CursorMessageCapsule] state=hidden message=dictation_one_finger_double_tap "
        "reason=no_verified_editable_target");
  }
}

}  // namespace rz
