#pragma once
// Gesture focus commitment: after a gesture was accepted on an editable
// field, keyboard focus must really sit in that field before the dictation
// starts, because the transcript is later pasted wherever the keyboard is.
// A field that already holds focus starts at once with its selection kept.
// Otherwise one focus task escalates (focus write, application activation,
// a click at the gesture point), re-resolves the field once at the original
// point when that fails, places the caret and starts the dictation; a
// commitment that cannot be confirmed cancels the activation with the error
// sound.
//
// The task is the gesture activation's (`setActivationFocusTask`); it
// captures the activation generation and re-checks the activation and the
// remembered field after every await, so a newer gesture, a reset or a
// replaced field silences it.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/FocusCommitment.h"
#include "coordination/GestureActivation.h"
#include "platform/clock.h"

namespace rz {

class AppUpdateAdmission;

class GestureFocusCommitment {
 public:
  // Edges of a re-resolved field may lie this far from the remembered frame.
  static constexpr double kRefreshEdgeTolerance = 4;

  // Every reference must outlive this object and the tasks it starts (the
  // clock times them); tasks still running when it is destroyed end at their
  // next check.
  GestureFocusCommitment(FocusFacilities focus, ActivationTargets& targets, GestureActivation& activation,
                         AppUpdateAdmission& updateAdmission, GestureFocusCommitmentHost& host,
                         const platform::Clock& clock);
  ~GestureFocusCommitment();
  GestureFocusCommitment(const GestureFocusCommitment&) = delete;
  GestureFocusCommitment& operator=(const GestureFocusCommitment&) = delete;

  void startGestureDictation(GestureActivationTrigger activationTrigger);

  // Looks again at the gesture point for the field focusing `savedTarget`
  // failed on. Answers the new element only when it is the same control
  // (process, window, role, frame within the tolerance, point inside); the
  // remembered destination is then already replaced.
  std::optional<AXElement> refreshActivationTargetAfterFailedFocus(const AXElement& savedTarget,
                                                                   const Detection& detection);

  // Both frames present and each edge within `edgeTolerance`.
  static bool framesDescribeSameControl(const std::optional<platform::Rect>& saved,
                                        const std::optional<platform::Rect>& refreshed, double edgeTolerance);

 private:
  struct Captured;
  static platform::Task<void> runFocusTask(std::weak_ptr<GestureFocusCommitment*> weak, Captured captured);
  bool updateBlocks() const;
  bool guardsHold(const TaskHandle& task, uint64_t generation, const AXElement& element) const;
  void finishTask(const TaskHandle& task);

  FocusFacilities focus_;
  ActivationTargets& targets_;
  GestureActivation& activation_;
  AppUpdateAdmission& updateAdmission_;
  GestureFocusCommitmentHost& host_;
  const platform::Clock& clock_;
  std::shared_ptr<GestureFocusCommitment*> self_;
};

}  // namespace rz
