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

#include <string>

namespace rz {

class ActivationTargets;
class GestureActivation;

// The parts other owners put back, in the reset's order. The owner (the
// coordinator) puts each back with its owner, and outlives the reset.
class InteractionResetHost {
 public:
  virtual ~InteractionResetHost() = default;
  // Calls off the destination control's focus task and the recording's
  // outside-interaction task.
  virtual void cancelDestinationTasks() = 0;
  virtual void clearDestinationReturn() = 0;
  // Leaves any history page and forgets the continuation and live text.
  virtual void leaveTranscriptHistory() = 0;
  virtual void resetFeedbackSession() = 0;
  // The dictation ends with "done" again; the speech bubble hides.
  virtual void resetCompletion() = 0;
  virtual void resetTranscriptSurface() = 0;
  // Drops the hint's pending stationary presentation (its owner logs).
  virtual void cancelCursorMessageStationary() = 0;
  // Resets the hint capsule and orders it out; answers whether it was
  // visible.
  virtual bool resetCursorMessageCapsule() = 0;
  virtual void disarmPreDispatchObserver() = 0;
  virtual void clearSendActionSuppression() = 0;
  virtual void clearLastDictationCandidate() = 0;
  virtual void hideControlBubble() = 0;
};

class InteractionReset {
 public:
  InteractionReset(ActivationTargets& targets, GestureActivation& gestures, InteractionResetHost& host);
  InteractionReset(const InteractionReset&) = delete;
  InteractionReset& operator=(const InteractionReset&) = delete;

  void clearInteractionState();
  // A committed activation that has not started recording is abandoned,
  // then the interaction is reset.
  void abandonCommittedActivation(const std::string& reason);

 private:
  ActivationTargets& targets_;
  GestureActivation& gestures_;
  InteractionResetHost& host_;
};

}  // namespace rz
