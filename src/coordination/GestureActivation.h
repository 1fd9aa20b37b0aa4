#pragma once
// Gesture activation and focus commitment: how a mouse hold or a trackpad
// double tap becomes the start (or the same-field finish) of a dictation, the
// interaction phase the gestures move through, the activation generation that
// makes superseded activations stale and the focus commitment task. The
// mouse hold's recogniser and the speculative preparations are gesture
// objects of their own (GestureObjects.h).
//
// Threads: main thread only. Activation tasks capture the generation they
// were started under and end without effect when it has moved.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "coordination/DictationCoordination.h"
#include "coordination/TaskHandle.h"
#include "gestures/GestureTypes.h"
#include "platform/views.h"

namespace rz {

class DictationLatencyTrace;

class GestureActivation {
 public:
  GestureActivation();
  ~GestureActivation();
  GestureActivation(const GestureActivation&) = delete;
  GestureActivation& operator=(const GestureActivation&) = delete;

  // Gesture entry points. Each answers whether the activation was accepted.
  bool activateMouseHold(platform::Point at, platform::Point quartzPoint);
  bool activateProductionTrackpadDoubleTap(platform::Point at, platform::Point quartzPoint,
                                           const std::string& context,
                                           GestureActivationTrigger activationTrigger);
  bool recordingGestureDestinationMatches(platform::Point quartzPoint);
  bool pasteUsingRecordingGesture(platform::Point quartzPoint, GestureActivationTrigger trigger);

  // Termination.
  void cancelActivationFocus();

  GestureInteractionPhase interactionPhase() const { return interactionPhase_; }
  uint64_t activationGeneration() const { return activationGeneration_; }
  const std::optional<TaskHandle>& activationFocusTask() const { return activationFocusTask_; }
  bool activationTargetFocusCommitted() const { return activationTargetFocusCommitted_; }
  const std::shared_ptr<DictationLatencyTrace>& pendingGestureLatency() const { return pendingGestureLatency_; }

 private:
  GestureInteractionPhase interactionPhase_ = GestureInteractionPhase::hidden;
  uint64_t activationGeneration_ = 0;
  std::optional<TaskHandle> activationFocusTask_;
  bool activationTargetFocusCommitted_ = false;
  std::shared_ptr<DictationLatencyTrace> pendingGestureLatency_;
};

}  // namespace rz
