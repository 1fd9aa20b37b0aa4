#pragma once
// The coordinator's dictation flow as the pointer-destination and hold-target
// components see it: the state they snapshot and compare, and the flow's own
// operations they hand a gesture to. The coordinator implements it over its
// components; tests implement it with plain fields.
//
// Components hold it weakly: once the coordinator (and with it the object
// behind this interface) is gone, every callback they gave out answers as
// for a refused gesture.
//
// Threads: main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "coordination/DictationCoordination.h"
#include "coordination/TargetTracking.h"
#include "dictation/DictationController.h"
#include "gestures/GestureTypes.h"

namespace rz {

class GestureFlowState {
 public:
  virtual ~GestureFlowState() = default;

  // ---- What a gesture snapshots and compares.
  virtual DictationController::State dictationState() const = 0;
  virtual bool cursorPresentationSuppressedForOnboarding() const = 0;
  virtual bool secureEventInputEnabled() const = 0;
  virtual bool pasteInsertionPending() const = 0;
  virtual bool activationFocusPending() const = 0;
  virtual uint64_t activeSpaceSequence() const = 0;
  virtual uint64_t activeApplicationSequence() const = 0;
  virtual uint64_t activationGeneration() const = 0;
  virtual bool activationTargetFocusCommitted() const = 0;
  virtual GestureInteractionPhase interactionPhase() const = 0;
  virtual std::optional<EditableDestination> destination() const = 0;
  virtual std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() const = 0;
  // Writes the remembered destination's activation selection (and runs the
  // destination's change handling); nothing without a destination.
  virtual void setDestinationActivationSelection(std::pair<int64_t, int64_t> range) = 0;

  // ---- The flow's operations a gesture ends in.
  virtual std::optional<std::pair<EditableDestination, std::string>> developmentDoubleTapEditableDestination(
      platform::Point appKitPoint, platform::Point quartzPoint) = 0;
  virtual bool activateMouseHold(platform::Point appKitPoint, platform::Point quartzPoint) = 0;
  virtual bool recordingGestureDestinationMatches(platform::Point quartzPoint) = 0;
  virtual bool pasteUsingRecordingGesture(platform::Point quartzPoint, GestureActivationTrigger trigger) = 0;

  // ---- The product dictation's speculative and first-tap preparation.
  virtual std::optional<uint64_t> prepareForAnticipatedGesture() = 0;
  virtual void cancelAnticipatedSpeechPreparation(uint64_t generation, const std::string& reason) = 0;
  virtual void preserveAnticipatedSpeechPreparation(uint64_t generation) = 0;
  virtual bool hasPreparedMicrophoneInputForFirstTap() const = 0;
  virtual bool prepareMicrophoneInputForFirstTap() = 0;
  virtual bool releaseFirstTapMicrophonePreparation(const std::string& reason) = 0;
};

}  // namespace rz
