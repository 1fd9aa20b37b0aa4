#pragma once
// The interaction reset that ends almost every path of the dictation flow:
// one operation that puts each part of the interaction back, always in the
// same order, so that anything a later step observes (a change observer of
// the destination, the update admission, the hint's stale tasks) already
// sees the earlier steps done.
//
// Advancing the interaction generation, the hint's sequence and the
// activation generation makes every pending detection, prewarm, hint and
// focus task of the ended interaction stale.
//
// Threads: main thread only.

#include <functional>

namespace rz {

class ActivationTargets;
class GestureActivation;

class InteractionReset {
 public:
  // The parts other owners put back (the coordinator wires each to its
  // owner), in the reset's order; an empty step does nothing.
  struct Steps {
    // Calls off the destination control's focus task and the recording's
    // outside-interaction task.
    std::function<void()> cancelDestinationTasks;
    std::function<void()> clearDestinationReturn;
    // Leaves any history page and forgets the continuation and live text.
    std::function<void()> leaveTranscriptHistory;
    std::function<void()> resetFeedbackSession;
    // The dictation ends with "done" again; the speech bubble hides.
    std::function<void()> resetCompletion;
    std::function<void()> resetTranscriptSurface;
    // Drops the hint's pending stationary presentation (its owner logs).
    std::function<void()> cancelCursorMessageStationary;
    // Resets the hint capsule and orders it out; answers whether it was visible.
    std::function<bool()> resetCursorMessageCapsule;
    std::function<void()> disarmPreDispatchObserver;
    std::function<void()> clearSendActionSuppression;
    std::function<void()> clearLastDictationCandidate;
    std::function<void()> hideControlBubble;
  };

  InteractionReset(ActivationTargets& targets, GestureActivation& gestures, Steps steps);
  InteractionReset(const InteractionReset&) = delete;
  InteractionReset& operator=(const InteractionReset&) = delete;

  void clearInteractionState();

 private:
  ActivationTargets& targets_;
  GestureActivation& gestures_;
  Steps steps_;
};

}  // namespace rz
