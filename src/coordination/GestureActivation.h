#pragma once
// Gesture activation: the door through which a trackpad double tap (and a
// mouse hold, through the same admission) becomes a dictation. It decides
// whether the gesture may start one, commits the coordinator to the
// activation, and hands the start to the dictation controller on one of two
// roads: an editable field Accessibility can see (focus is committed first,
// then `finishGestureActivation` starts), or a window Accessibility cannot
// see that shows the text cursor (recording starts at once).
//
// It owns the activation's state: the interaction phase, the activation
// generation that makes superseded work stale, the focus commitment task,
// whether focus is known to sit in the field, the pending latency trace, the
// pointer position of the last accepted gesture and the onboarding practice
// attempt. The phase and focus-task setters are the only writers, and each
// write re-evaluates the update admission, which counts an activation in
// progress as busy work.
//
// Threads: main thread only. Work that outlives a call (the focus task)
// captures the generation it started under and asks `activationCurrent`
// before acting.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accessibility/AccessibilitySupport.h"
#include "coordination/DictationCoordination.h"
#include "coordination/OnboardingPracticeAttempt.h"
#include "coordination/TargetTracking.h"
#include "coordination/TaskHandle.h"
#include "dictation/DictationController.h"
#include "gestures/GestureTypes.h"
#include "gestures/TrackpadDoubleTapRecognizer.h"
#include "insertion/OpaqueIBeam.h"
#include "platform/views.h"
#include "transcript/TranscriptDestination.h"
#include "ui/bubble/ControlBubbleTypes.h"

namespace rz::platform {
class Clock;
class WindowInfoList;
}  // namespace rz::platform

namespace rz {

class AppUpdateAdmission;
class DictationLatencyTrace;

// What detection handling owns and an activation reads, stores and resets:
// the remembered field, the opaque target and the interaction generation.
class ActivationTargets {
 public:
  virtual ~ActivationTargets() = default;
  virtual std::optional<EditableDestination> destination() const = 0;
  virtual std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() const = 0;
  virtual uint64_t interactionGeneration() const = 0;
  // Prose or search, as the remembered field calls for.
  virtual TranscriptDestination verifiedTranscriptDestination() const = 0;
  // Each store runs the owner's change handling.
  virtual void setDestination(std::optional<EditableDestination> destination) = 0;
  virtual void setOpaqueIBeamTarget(std::optional<OpaqueIBeamTarget> target) = 0;
  // Makes every detection task and prewarm of the interaction so far stale.
  virtual void advanceInteractionGeneration() = 0;
  // Calls off the target preparation (and the provider it prepared) and
  // forgets the field and the opaque target.
  virtual void resetPreparation() = 0;
};

// What the focus commitment tells its owner. It outlives the commitment.
class GestureFocusCommitmentHost {
 public:
  virtual ~GestureFocusCommitmentHost() = default;
  virtual void setActivityState(BubbleActivityState state) = 0;
  // Ends the committed activation and resets the interaction.
  virtual void cancelCommittedActivation(const std::string& reason) = 0;
  virtual void playErrorSound(const std::string& reason) = 0;
};

// What an activation reaches in its owner: the product dictation, the
// bubbles and the hint, and the rest of the coordinator. It outlives the
// activation.
//
// Threads: main thread only.
class GestureActivationHost : public GestureFocusCommitmentHost {
 public:
  virtual ~GestureActivationHost() = default;

  // ---- The product dictation, as a start sees it.
  virtual DictationController::State dictationState() = 0;
  virtual void startDictation(DictationAttempt attempt) = 0;

  // ---- The bubbles and the hint, as an activation presents itself (the
  // activity state among them).
  virtual void hideControlBubble() = 0;
  // Nothing when there is no speech bubble.
  virtual void hideSpeechBubble() = 0;
  // The recording on offer, shown again in the speech bubble with its Retry
  // and Discard.
  virtual void showRecoveryOffer() = 0;
  virtual bool controlBubbleVisible() = 0;
  virtual void setSendActionSuppressed(bool suppressed) = 0;
  // Whether Send is hidden for the field's element; publishes its send
  // presentation as it answers.
  virtual bool sendSuppressedFor(const AXElement& element) = 0;
  // Drops the hint's pending and shown presentation and disarms the
  // key-down observer; records application familiarity when asked.
  virtual void dropCursorMessage(bool recordsApplicationFamiliarity) = 0;
  // Anchors the speech surface at the gesture (AppKit point), prepares it
  // afresh and lets the dictation end with "done".
  virtual void prepareTranscriptSurface(platform::Point anchor) = 0;

  // ---- The rest of the coordinator.
  // A feedback recording, spoken feedback or the feedback panel holds the
  // coordinator.
  virtual bool feedbackHoldsCoordinator() = 0;
  // A feedback submission runs; the owner shows its notice when it answers
  // true.
  virtual bool rejectDuringFeedbackSubmission() = 0;
  virtual bool insertionInFlight() = 0;
  // Ends the dictation when the gesture lands on the recording field.
  virtual bool pasteUsingRecordingGesture(platform::Point quartzPoint, GestureActivationTrigger trigger) = 0;
  virtual std::optional<EditableDestination> resolveEditable(platform::Point appKitPoint,
                                                             platform::Point quartzPoint) = 0;
  virtual std::optional<OpaqueIBeamTarget> resolveOpaque(platform::Point quartzPoint) = 0;
  // The focus commitment of the editable road.
  virtual void startGestureDictation(GestureActivationTrigger trigger) = 0;
  // (Ending the committed activation and the error sound, as for the
  // focus commitment.)
  virtual void prepareLastDictationRecovery(const AXElement& target) = 0;
  // A new attempt begins: the pending submission (the send shortcut,
  // presentation and web action of the last one) is forgotten.
  virtual void clearPendingSubmission() = 0;
  // The practice run when onboarding practice is active and complete.
  virtual std::optional<OnboardingPracticeAttempt> onboardingPractice() = 0;
  virtual void recordNotice(const std::string& notice) = 0;

  // ---- What the same-field test reads besides the remembered field.
  virtual bool secureEventInputEnabled() = 0;
  virtual bool cursorPresentationSuppressedForOnboarding() = 0;
  // A feedback recording's original trace is kept or a submission is in
  // flight.
  virtual bool feedbackRecordingOrSubmission() = 0;
  // The field under a gesture point with how it was found ("pointer",
  // "focused_owner", "system_search" or "focused").
  virtual std::optional<std::pair<EditableDestination, std::string>> editableDestinationUnderGesture(
      platform::Point appKitPoint, platform::Point quartzPoint) = 0;
  virtual bool transcriptHistoryShowsLivePage() = 0;
  virtual bool feedbackActiveInSession() = 0;
};

class GestureActivation {
 public:
  // What the context check reads.
  struct Desktop {
    AXFacilities facilities;
    const platform::WindowInfoList& windowInfo;
    const platform::Clock& clock;
  };

  static constexpr double kContextMaximumAgeSeconds = 0.35;
  static constexpr const char* kInsertionInFlightNotice = "Finishing the previous insertion\u2014try again in a moment.";

  GestureActivation(Desktop desktop, ActivationTargets& targets, AppUpdateAdmission& updateAdmission,
                    GestureActivationHost& host);
  ~GestureActivation();
  GestureActivation(const GestureActivation&) = delete;
  GestureActivation& operator=(const GestureActivation&) = delete;

  // ---- Gesture entry points. Each answers whether the gesture was accepted.
  bool activateProductionTrackpadDoubleTap(platform::Point appKitPoint, platform::Point quartzPoint,
                                           const TrackpadGestureContext& context,
                                           GestureActivationTrigger activationTrigger);
  bool activateMouseHold(platform::Point at, platform::Point quartzPoint);
  bool recordingGestureDestinationMatches(platform::Point quartzPoint);
  // The field under a gesture at the point, with how it was found.
  std::optional<std::pair<EditableDestination, std::string>> editableDestinationUnderGesture(
      platform::Point appKitPoint, platform::Point quartzPoint) const {
    return host_.editableDestinationUnderGesture(appKitPoint, quartzPoint);
  }
  bool pasteUsingRecordingGesture(platform::Point quartzPoint, GestureActivationTrigger trigger);

  // Whether the context still describes the gesture: fresh, over the window
  // it was captured on, in the frontmost application (or the system search
  // window). With `capturedProcessIdentifier`, it must also be the window's.
  bool gestureContextValid(const TrackpadGestureContext& context, platform::Point quartzPoint,
                           std::optional<std::optional<int32_t>> capturedProcessIdentifier = std::nullopt) const;

  // ---- The start.
  void commitActivationPresentation(bool recordsApplicationFamiliarity);
  // Answers whether recording was asked for; a refused start leaves the
  // committed activation to the caller.
  bool startOpaqueIBeamRecording(GestureActivationTrigger activationTrigger);
  // Starts the dictation in the field focus was committed to.
  void finishGestureActivation(const Detection& detection, const AXElement& target, const std::string& focusStage,
                               bool syntheticClick, GestureActivationTrigger activationTrigger);
  // The accepted gesture as an attempt, on the trace begun at its
  // acceptance (a new one if none was kept).
  DictationAttempt acceptedAttempt(double requestedAt, GestureActivationTrigger trigger);

  // ---- For the focus commitment.
  // The activation that `generation` was captured under is still committed.
  bool activationCurrent(uint64_t generation) const;
  void setActivationFocusTask(std::optional<TaskHandle> task);
  void setActivationTargetFocusCommitted(bool committed) { activationTargetFocusCommitted_ = committed; }
  void setPendingGestureLatency(std::shared_ptr<DictationLatencyTrace> trace);

  // ---- Ends.
  // The activation part of the interaction reset: every activation task
  // becomes stale and the phase goes back to hidden.
  void resetActivation();
  // A committed activation that has not started recording is given up
  // (its focus work becomes stale) and the cancellation logged; the owner
  // then resets the interaction.
  void abandonCommittedActivation(const std::string& reason);
  // Termination.
  void cancelActivationFocus();

  GestureInteractionPhase interactionPhase() const { return interactionPhase_; }
  // Detection handling marks a prepared field.
  void setInteractionPhase(GestureInteractionPhase phase);
  uint64_t activationGeneration() const { return activationGeneration_; }
  const std::optional<TaskHandle>& activationFocusTask() const { return activationFocusTask_; }
  bool activationTargetFocusCommitted() const { return activationTargetFocusCommitted_; }
  const std::shared_ptr<DictationLatencyTrace>& pendingGestureLatency() const { return pendingGestureLatency_; }
  platform::Point productActivationCursor() const { return productActivationCursor_; }
  const std::optional<OnboardingPracticeAttempt>& onboardingPracticeAttempt() const {
    return onboardingPracticeAttempt_;
  }

 private:
  bool updateBlocks() const;
  void presentAcceptedGesture(platform::Point appKitPoint);
  void acceptEditable(const EditableDestination& destination, platform::Point appKitPoint,
                      GestureActivationTrigger trigger);
  bool acceptOpaque(const OpaqueIBeamTarget& target, platform::Point appKitPoint, GestureActivationTrigger trigger);

  Desktop desktop_;
  ActivationTargets& targets_;
  AppUpdateAdmission& updateAdmission_;
  GestureActivationHost& host_;

  GestureInteractionPhase interactionPhase_ = GestureInteractionPhase::hidden;
  uint64_t activationGeneration_ = 0;
  std::optional<TaskHandle> activationFocusTask_;
  bool activationTargetFocusCommitted_ = false;
  std::shared_ptr<DictationLatencyTrace> pendingGestureLatency_;
  platform::Point productActivationCursor_{0, 0};
  std::optional<OnboardingPracticeAttempt> onboardingPracticeAttempt_;
};

}  // namespace rz
