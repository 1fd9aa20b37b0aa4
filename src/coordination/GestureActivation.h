#pragma once
// Gesture activation and focus commitment: how a mouse hold or a trackpad
// double tap becomes the start (or the same-field finish) of a dictation, the
// interaction phase the gestures move through, the activation generation that
// makes superseded activations stale, the focus commitment task, and the
// mouse hold's recogniser with its speculative provider preparation.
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
class MouseHoldActivation;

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

  // Termination, in the pieces it interleaves with the other observers.
  void stopMouseHold();
  void completeAnticipation(const std::string& reason);
  void cancelActivationFocus();

  GestureInteractionPhase interactionPhase() const { return interactionPhase_; }
  uint64_t activationGeneration() const { return activationGeneration_; }
  const std::optional<TaskHandle>& activationFocusTask() const { return activationFocusTask_; }
  bool activationTargetFocusCommitted() const { return activationTargetFocusCommitted_; }
  const std::shared_ptr<DictationLatencyTrace>& pendingGestureLatency() const { return pendingGestureLatency_; }
  const std::shared_ptr<MouseHoldActivation>& mouseHold() const { return mouseHold_; }
  const std::shared_ptr<AnticipatedSpeechPreparation>& mouseSpeechAnticipation() const {
    return mouseSpeechAnticipation_;
  }

 private:
  GestureInteractionPhase interactionPhase_ = GestureInteractionPhase::hidden;
  uint64_t activationGeneration_ = 0;
  std::optional<TaskHandle> activationFocusTask_;
  bool activationTargetFocusCommitted_ = false;
  std::shared_ptr<DictationLatencyTrace> pendingGestureLatency_;
  std::shared_ptr<MouseHoldActivation> mouseHold_;                          // created on first use
  std::shared_ptr<AnticipatedSpeechPreparation> mouseSpeechAnticipation_;  // created on first use
};

}  // namespace rz
