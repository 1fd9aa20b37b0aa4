#pragma once
// Detection handling and target preparation: the detector's samples of the
// field under the pointer become the prepared target of the next dictation
// (an editable destination, or an opaque text-cursor target captured by
// place), with the hint scheduled beside the pointer, the provider prewarmed
// and a hover lease for the mouse hold. Also the first text-cursor sample's
// analyzer prewarm and the switch that holds the whole cursor presentation
// back while the first-run onboarding is incomplete.
//
// The prepared target itself is stored in `TargetTracking`, whose setters
// keep the transcript mode and the send control in step; this component
// decides what is stored and owns the counter that makes every task of a
// superseded interaction stale, the delayed prewarm and the onboarding
// flags. Everything else it reaches goes through `Collaborators`.
//
// Threads: main thread only. The detector reports on the main thread; the
// delayed prewarm is a main-thread timer that re-checks cancellation, the
// prepared target and the dictation state when it fires.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/Detection.h"
#include "accessibility/CursorClassifier.h"
#include "coordination/TaskHandle.h"
#include "coordination/TargetTracking.h"
#include "dictation/DictationController.h"
#include "gestures/GestureTypes.h"
#include "insertion/OpaqueIBeam.h"
#include "platform/clock.h"

namespace rz::platform {
class Pointer;
class WindowInfoList;
}  // namespace rz::platform

namespace rz {

class HybridDetector;

class TargetPreparation {
 public:
  // The rest of the coordinator as this component sees it. The coordinator
  // implements it over its components; tests implement it with plain fields.
  class Collaborators {
   public:
    virtual ~Collaborators() = default;
    // ---- The product dictation controller.
    virtual DictationController::State dictationState() const = 0;
    // The configured provider keeps a stream ready, so it is prewarmed at once.
    virtual bool prewarmsWithoutDelay() const = 0;
    virtual void prepareForLikelyStart() = 0;
    virtual void cancelProviderPreparation(const std::string& reason) = 0;
    virtual void releaseProviderPreparation(const std::string& reason) = 0;
    virtual void adoptCursorIntentPreparation() = 0;
    virtual void prepareAnalyzerForCursorIntent() = 0;
    virtual bool audioEngineRunning() const = 0;
    // ---- Gesture activation and insertion.
    virtual GestureInteractionPhase interactionPhase() const = 0;
    // Moves the phase to "target_prepared" (update admission follows).
    virtual void enterTargetPrepared() = 0;
    virtual void cancelCommittedActivation(const std::string& reason) = 0;
    virtual bool activationFocusPending() const = 0;
    virtual bool pasteInsertionPending() const = 0;
    // The reset of the whole interaction, this component's share included.
    virtual void clearInteractionState() = 0;
    // ---- Context observation.
    // System-wide secure keyboard entry is on.
    virtual bool secureEventInputEnabled() const = 0;
    virtual void keyDownObservationLost(const std::string& reason) = 0;
    // ---- The hint and its capsule.
    // Retires a hint waiting for the dwell; answers whether one was waiting.
    virtual bool retireWaitingHint() = 0;
    virtual void scheduleHint(const std::optional<std::string>& applicationBundleIdentifier,
                              std::optional<int32_t> processIdentifier, platform::Point pointer,
                              const std::string& reason) = 0;
    virtual bool capsuleVisible() const = 0;
    virtual bool capsuleIgnoresMouseEvents() const = 0;
    // Keeps the hint on screen beside the pointer.
    virtual void keepHintBesidePointer(platform::Point pointer) = 0;
    // ---- The control bubble.
    virtual void presentOnboardingPractice(bool practising) = 0;
    virtual void hideBubble() = 0;
    // ---- The mouse hold's hover lease.
    virtual void revokeHoverLease() = 0;
    virtual void publishHoverLease(platform::Point screenPoint, int32_t processIdentifier,
                                   const AXElement& target) = 0;
    // ---- A window Accessibility cannot see under a Quartz point.
    virtual std::optional<OpaqueIBeamTarget> opaqueIBeamDestination(platform::Point quartzPoint) = 0;
    // ---- Onboarding and the process.
    virtual int64_t onboardingVersion() const = 0;
    virtual bool onboardingPracticeActive() const = 0;
    virtual bool runsAsHelper() const = 0;
    virtual int32_t parentProcessIdentifier() const = 0;
    virtual void startCursorRuntime(const std::string& reason) = 0;
  };

  // The desktop facilities read; they must outlive the component.
  struct Desktop {
    AXFacilities facilities;
    const platform::WindowInfoList& windowInfo;
    platform::Pointer& pointer;
    // Where the detector's probes run; none: the background pool.
    std::function<void(std::function<void()>)> runDetectorWorker = {};
  };

  static constexpr const char* kHintText = "Double tap with one finger";
  static constexpr const char* kHintIdentifier = "dictation_one_finger_double_tap";
  static constexpr int64_t kCompletedOnboardingVersion = 8;
  static constexpr int kMaximumAncestorDepth = 24;
  static constexpr platform::Duration kDelayedPrewarm = std::chrono::milliseconds(75);

  // `targets`, `collaborators` and `scheduler` (the detector's and the
  // delayed prewarm's timers) must outlive the component.
  TargetPreparation(Desktop desktop, TargetTracking& targets, Collaborators& collaborators,
                    platform::Scheduler& scheduler, platform::TaskRunner& mainThread);
  ~TargetPreparation();
  TargetPreparation(const TargetPreparation&) = delete;
  TargetPreparation& operator=(const TargetPreparation&) = delete;

  // Stops the detector there is, clears the interaction and builds and wires
  // a new detector; sampling starts when asked.
  void installDetector(bool startSampling);
  // One detector decision: none when nothing editable is under the pointer.
  void handleDetection(const std::optional<Detection>& detection);
  void handleTextCursorIntentTransition(TextCursorIntentTransitionGate::Transition transition);
  // The onboarding practice surface opened or closed, or onboarding completed.
  void setOnboardingCursorPresentation(bool active, const std::string& reason);
  // The launch's onboarding deferral: a helper whose onboarding is not done
  // starts with the presentation held back, without a log line.
  void suppressForOnboardingAtLaunch(bool suppressed) { suppressedForOnboarding_ = suppressed; }
  // Detection starts during onboarding: the runtime is prepared for it, its
  // presentation stays held back and no suppressed detection has been seen
  // yet.
  void prepareForOnboardingDetection() {
    runtimePreparedForOnboarding_ = true;
    suppressedForOnboarding_ = true;
    didObserveSuppressedDetection_ = false;
  }
  // Asks for the provider prewarm of a newly prepared target.
  void scheduleLikelyStartPreparation();
  // The two shares of the interaction reset, which interleaves them with its
  // other steps. Advancing the generation makes every task of the
  // interaction so far stale; resetting the preparation calls off the
  // prewarm and the provider it prepared and forgets both targets.
  void advanceInteractionGeneration() { ++interactionGeneration_; }
  void resetPreparation();
  // Termination: sampling ends; the detector object stays for inspection.
  void stop();

  const std::optional<EditableDestination>& destination() const { return targets_.destination(); }
  const std::optional<OpaqueIBeamTarget>& opaqueIBeamTarget() const { return targets_.opaqueIBeamTarget(); }
  TranscriptDestination verifiedTranscriptDestination() const { return targets_.verifiedTranscriptDestination(); }
  // Stores through the target tracking, whose change handling runs.
  void setDestination(std::optional<EditableDestination> destination) {
    targets_.setDestination(std::move(destination));
  }
  void setOpaqueIBeamTarget(std::optional<OpaqueIBeamTarget> target) {
    targets_.setOpaqueIBeamTarget(std::move(target));
  }
  uint64_t interactionGeneration() const { return interactionGeneration_; }
  const std::shared_ptr<HybridDetector>& detector() const { return detector_; }
  bool cursorPresentationSuppressedForOnboarding() const { return suppressedForOnboarding_; }
  bool didObserveSuppressedOnboardingDetection() const { return didObserveSuppressedDetection_; }
  bool cursorRuntimePreparedForOnboarding() const { return runtimePreparedForOnboarding_; }

 private:
  void handleCandidate(const std::optional<Detection>& detection, bool& publishHover);
  void prepareDetectedInput(const Detection& detection, platform::Point pointer);
  void prepareOpaqueDetectedInput(const OpaqueIBeamTarget& target, platform::Point pointer);
  void refreshSameTarget(const Detection& detection, platform::Point pointer);
  void publishHoverIfEligible(const std::optional<Detection>& detection, bool publishHover);
  bool frontmostIs(std::optional<int32_t> processIdentifier) const;
  std::optional<platform::Rect> elementFrame(const AXElement& element) const;
  std::optional<int32_t> processIdentifier(const AXElement& element) const;
  void logReady(const std::string& trigger, bool withMicrophone);
  void activatePresentation(const std::string& reason);

  Desktop desktop_;
  TargetTracking& targets_;
  Collaborators& collaborators_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::shared_ptr<HybridDetector> detector_;
  uint64_t interactionGeneration_ = 0;
  std::optional<TaskHandle> preparationTask_;
  bool suppressedForOnboarding_ = false;
  bool didObserveSuppressedDetection_ = false;
  bool runtimePreparedForOnboarding_ = false;
  // Timers check this before touching the object.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace rz
