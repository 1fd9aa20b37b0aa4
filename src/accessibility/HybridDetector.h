#pragma once
// The editable-target detector: samples the cursor every 0.08 s on the main
// loop and, over an I-beam (or a non-I-beam over a supported terminal or
// with the generic hover resolver), runs one time-limited Accessibility
// probe at a time on the background pool. A target is reported only after
// two consecutive accepted probes gave the same fingerprint; results that
// come late, belong to an older context or application, or no longer match
// the pointer or the cursor are judged and set aside. Every change of
// decision is logged once with its reason.
//
// Thread safety: main thread only. The probe's worker runs on a pool thread
// and hands its result back through the main loop; the detector's tasks
// hold it weakly.
//
// One time-out timer serves the probes in turn: probes begin every 0.08 s and
// almost all answer within a millisecond, long before their 1 s time-out. So
// a probe's time-out is armed only by the next tick, and only when the probe
// has not answered by then: an idle detector whose probes answer wakes for
// its ticks and its results, never for a time-out. (Before `start`, or with a
// time-out shorter than a tick, it is armed at once.) The timer armed for an
// earlier probe is left running rather than cancelled and set anew; when it
// falls due before the probe now in flight may be abandoned, it is armed
// again for that probe's own deadline, so no time-out fires early or late.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accessibility/AccessibilityProbe.h"
#include "accessibility/CursorClassifier.h"
#include "accessibility/Detection.h"
#include "platform/clock.h"
#include "platform/cursor.h"

namespace rz {

class HybridDetector : public std::enable_shared_from_this<HybridDetector> {
 public:
  struct Dependencies {
    AXFacilities desktop;
    platform::Pointer& pointer;
    // Ticks, time-outs and probe ages; outlives the detector.
    platform::Scheduler& scheduler;
    // The Info.plist dictionary the generic hover resolver switch is read
    // from, afresh on every use; none: the main bundle's.
    std::function<platform::PlistDictionary()> infoDictionary;
    // Where ticks, time-outs and results run (the main thread's runner);
    // outlives the detector.
    platform::TaskRunner& mainRunner;
    // Where a probe's worker runs; none: the background pool at
    // user-initiated priority.
    std::function<void(std::function<void()>)> runWorker;
  };

  static constexpr platform::Duration kSampleInterval = std::chrono::milliseconds(80);
  // How long a probe's result may wait for the main loop's next wake: while
  // the bubble animates that wake comes every display frame, and a result a
  // frame late is neither late for its time-out nor behind the next tick.
  static constexpr platform::Duration kResultWithin = platform::kDisplayFrame;

  HybridDetector(AccessibilityProbeConfiguration configuration, Dependencies dependencies);
  ~HybridDetector();
  HybridDetector(const HybridDetector&) = delete;
  HybridDetector& operator=(const HybridDetector&) = delete;

  std::function<void(const std::optional<Detection>&)> onDetection;
  std::function<void(TextCursorIntentTransitionGate::Transition)> onTextCursorIntentTransition;

  bool isRunning() const { return running_; }
  const AccessibilityProbeConfiguration& probeConfiguration() const { return configuration_; }

  // Sets the messaging time-out, starts the sampling timer and samples once.
  void start();
  // Ends sampling and withdraws everything.
  void stop();
  // Every probe begun so far becomes stale and the target is withdrawn.
  void invalidateContext(const std::string& reason);
  // One sampling step (the timer's, or an immediate one the owner asks for).
  void sample();

 private:
  void scheduleTick();
  bool checkTrust();
  bool scheduleNonTextCursorProbe();
  // What a time-out needs of the probe in flight: its ticket and its recorder.
  struct PendingTimeout {
    AccessibilityProbeTicket ticket;
    std::shared_ptr<AccessibilityProbeProgress> progress;
  };

  void scheduleProbe(platform::Point point, AccessibilityProbeMode mode);
  void armTimeout(platform::Duration deadline);
  void timeoutTimerFired();
  void handleTimeout(const PendingTimeout& pending);
  void receive(AccessibilityProbeResult result);
  void setAside(const std::string& reason);
  void resolveContinuity(std::string_view outcome, std::string_view reason);
  void resetEditableTarget(const std::string& reason);
  void publish(const std::optional<Detection>& detection, const DetectorDecision& decision,
               const std::string& detailSuffix);
  void publishTextCursorTransition(bool isTextCursor);
  // The probe in flight no longer waits for a time-out; the timer may run on
  // and lapse.
  void dropTimeout();
  // No time-out waits and the timer is cancelled.
  void cancelTimeout();
  bool resolverEnabled() const;
  platform::TaskRunner& runner() const;
  // A recorder for the next probe: the last answered probe's when nobody
  // else holds it any more, else a new one.
  std::shared_ptr<AccessibilityProbeProgress> takeProgress();

  AccessibilityProbeConfiguration configuration_;
  Dependencies dependencies_;
  bool running_ = false;
  platform::TimerHandle timer_;
  platform::TimerHandle probeTimeout_;
  std::optional<platform::Duration> probeTimeoutDue_;  // continuous clock; none: not armed
  std::optional<platform::Duration> probeDeadline_;    // continuous clock
  std::optional<PendingTimeout> timeoutRequest_;
  // The recorder of the probe answered last, kept for the next one.
  std::shared_ptr<AccessibilityProbeProgress> spareProgress_;
  AccessibilityProbeLifecycle probeLifecycle_;
  int64_t negativeCursorSamples_ = 0;
  ConsecutiveEditableTargetGate<HybridEditableTargetFingerprint> editableTargetGate_;
  HybridProbeContinuityCounter probeContinuity_;
  std::string lastDecision_;
  std::optional<bool> lastTrustState_;
  TextCursorIntentTransitionGate textCursorIntentTransitionGate_;
};

}  // namespace rz
