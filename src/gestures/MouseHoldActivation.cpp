/*
 * Turns a left press held in place for half a second into one activation of a target. A press
 * comes either from the cached click, carrying the hover lease's target, or from the observed
 * events, where device and target are looked up only after 0.1 s; both paths arm through
 * observe(). From then on a repeating tick samples the pointer, drives the feedback and completes
 * or cancels the hold. cancel() clears the hold's state, while observationGeneration_ lets a slow
 * lookup notice that input or context changed meanwhile.
 */
#include "gestures/MouseHoldActivation.h"

#include <chrono>
#include <cmath>

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"

namespace rz {

namespace {

// Both delays count from the press's own timestamp, not from the moment it was armed.
constexpr double kHoldSeconds = 0.5;
constexpr double kFeedbackDelaySeconds = 0.1;
constexpr double kToleranceSquared = 5.0 * 5.0;
// Integer division gives 16,666,666 ns, about 60 ticks a second.
constexpr auto kTickInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
constexpr auto kReleaseDelay = std::chrono::milliseconds(50);

void log(const std::string& message) { Diagnostics::shared().record(message, DiagnosticLevel::notice, {}); }

// At most 5 points apart (exactly 5 still counts as in place).
bool withinTolerance(platform::Point a, platform::Point b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  const double squared = dx * dx + dy * dy;
  // Offsets of 3 and 4 give 25 and pass; a NaN coordinate counts as moved.
  return !std::isnan(squared) && squared <= kToleranceSquared;
}

// Tagged events are clicks posted with one of these two marks, such as a replayed press; taking
// one for user input would start or cancel a hold.
bool isTagged(const MouseHoldEvent& event) {
  return event.userData == MouseHoldActivation::kCachedSelectionTag ||
         event.userData == MouseHoldActivation::kCursorClickTag;
}

// Event timestamps and the scheduler's clock both count system uptime, so the converted value can
// be subtracted from `now`.
double seconds(uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

// Takes the place of a null presentation, so the code can call presentation_ without checking it.
class NoPresentation final : public MouseHoldPresentation {
 public:
  void show(double, platform::Point) override {}
  void hide() override {}
};

}  // namespace

const uint32_t MouseHoldActivation::observedTypes[8] = {kLeftMouseDown, kLeftMouseUp, kLeftMouseDragged,
                                                        kRightMouseDown, kOtherMouseDown, kKeyDown,
                                                        kFlagsChanged, kScrollWheel};

// Sets one bit per observed type, bit number equal to type number. The bound matters because
// shifting a 64-bit value by 64 or more is undefined.
uint64_t MouseHoldActivation::observedMask() {
  uint64_t mask = 0;
  for (uint32_t type : observedTypes) {
    if (type < 64) mask |= uint64_t{1} << type;
  }
  return mask;
}

// self_ holds a plain pointer to this object. Callbacks keep only weak references to it, so once
// the object is gone they find nothing to lock and do nothing.
MouseHoldActivation::MouseHoldActivation(platform::Scheduler& scheduler, platform::TaskRunner& mainThread,
                                         std::shared_ptr<MouseHoldPresentation> presentation,
                                         std::function<MouseHoldSource(const MouseHoldEvent&)> identifySource,
                                         std::function<MouseHoldInputSample()> sampleInput,
                                         std::function<bool(uint64_t)> pressIsCurrent,
                                         std::shared_ptr<MouseHoldEventTap> eventTap,
                                         std::shared_ptr<CachedSelectionTap> selectionTap)
    : scheduler_(scheduler),
      mainThread_(mainThread),
      presentation_(presentation ? std::move(presentation) : std::make_shared<NoPresentation>()),
      identifySource_(identifySource ? std::move(identifySource)
                                     : [](const MouseHoldEvent&) { return MouseHoldSource::unknown; }),
      sampleInput_(std::move(sampleInput)),
      pressContinuityOverride_(std::move(pressIsCurrent)),
      eventTap_(std::move(eventTap)),
      self_(std::make_shared<MouseHoldActivation*>(this)) {
  // The click's device check runs on its tap thread; it reaches only the
  // classifier, never this object.
  auto identify = identifySource_;
  selectionClick_ = std::make_shared<CachedSelectionClick>(
      std::move(selectionTap), [identify](const MouseHoldEvent& event) {
        return identify(event) == MouseHoldSource::mouse;
      },
      scheduler_.clock(), mainThread_);
}

// The handler and the lease go before the click is stopped, because its thread may outlast this
// call to finish a press it still holds.
MouseHoldActivation::~MouseHoldActivation() {
  timer_.cancel();
  releaseTask_.cancel();
  selectionClick_->setPressHandler(nullptr);
  selectionClick_->setLease(std::nullopt);
  selectionClick_->stop();
  if (tapOpen_ && eventTap_) eventTap_->close();
}

// ---- Lifecycle ---------------------------------------------------------------------

void MouseHoldActivation::start() {
  if (tapOpen_) return;
  // Each start and stop takes a new number, so a press posted to the main loop before a stop is
  // recognised as stale when it finally arrives.
  const uint64_t lifecycle = ++lifecycleGeneration_;
  std::weak_ptr<MouseHoldActivation*> weak = self_;
  // Runs on the tap thread: only hands the press to the main loop.
  selectionClick_->setPressHandler([weak, lifecycle, &mainThread = mainThread_](
                                       uint64_t id, const CachedSelectionClick::EventSnapshot& snapshot) {
    mainThread.post([weak, lifecycle, id, snapshot] {
      if (auto self = weak.lock()) (*self)->receiveCachedPress(id, snapshot, lifecycle);
    });
  });
  // Both taps are needed: if the click tap is refused the observing tap is not even opened, and if
  // the latter fails the click tap is stopped again below.
  const bool clickTap = selectionClick_->start();
  if (clickTap && eventTap_ &&
      eventTap_->open(observedMask(), [weak](uint32_t type, const std::optional<MouseHoldEvent>& event) {
        if (auto self = weak.lock()) (*self)->receiveObservedEvent(type, event);
      })) {
    tapOpen_ = true;
    log("[MouseHoldObservation] phase=start mode=listen_only hoverProbes=false selectionGate=cached");
    return;
  }
  selectionClick_->stop();
  log("[MouseHoldObservation] phase=start outcome=unavailable");
}

// The new lifecycle number comes first, so cached presses still queued on the main loop are
// declined. Any hold or pending release action ends here too.
void MouseHoldActivation::stop() {
  ++lifecycleGeneration_;
  selectionClick_->setLease(std::nullopt);
  selectionClick_->stop();
  ++observationGeneration_;
  pendingOrigin_.reset();
  cancelRelease();
  cancel("observer_stopped", true);
  if (tapOpen_ && eventTap_) eventTap_->close();
  tapOpen_ = false;
}

// A waiting press can be spared because its target is not looked up yet and will be resolved in
// the new context. A hold armed from a cached press has no fallback phase, so it is not cancelled
// here; its remainsValid check decides at the end.
void MouseHoldActivation::invalidateContext(bool allowPendingActivation) {
  selectionClick_->setLease(std::nullopt);
  if (allowPendingActivation && fallbackPhase_ == FallbackPhase::waiting) return;
  ++observationGeneration_;
  if (fallbackPhase_) {
    cancelRelease();
    cancel("context_changed", true);
  }
}

// Replaces the previous lease. The fresh id tells two leases at the same point apart, and the
// issue time is the uptime from which the lease's age is counted.
void MouseHoldActivation::publishHover(platform::Point point, int32_t processIdentifier, MouseHoldTarget target) {
  selectionClick_->setLease(CachedSelectionClick::Lease{++nextLeaseID_, point,
                                                       scheduler_.clock().systemUptimeSeconds(),
                                                       processIdentifier, std::move(target)});
}

std::optional<MouseHoldActivation::HoverLease> MouseHoldActivation::hoverLease() const {
  auto lease = selectionClick_->lease();
  if (!lease) return std::nullopt;
  return HoverLease{lease->point, lease->issuedAt, lease->processIdentifier, lease->target.value_or(MouseHoldTarget{})};
}

// Runs on the main loop, possibly well after the press. A press that is stale, no longer pending
// or lacks a target or location is finished as not accepted, so the click does not keep holding it
// back. Without a lifecycle number that check is skipped.
void MouseHoldActivation::receiveCachedPress(uint64_t id, const CachedSelectionClick::EventSnapshot& snapshot,
                                             std::optional<uint64_t> lifecycle) {
  if ((lifecycle && *lifecycle != lifecycleGeneration_) || !selectionClick_->isPending(id) || !snapshot.target ||
      !snapshot.event.location) {
    selectionClick_->finish(id, false);
    return;
  }
  const MouseHoldTarget leaseTarget = *snapshot.target;
  std::weak_ptr<MouseHoldActivation*> weak = self_;
  std::weak_ptr<CachedSelectionClick> click = selectionClick_;
  // afterRelease stays empty in the wrapper, so no release action follows a cached hold.
  MouseHoldTarget wrapped;
  wrapped.remainsValid = leaseTarget.remainsValid;
  wrapped.activate = [weak, click, id, leaseTarget](platform::Point point) {
    auto self = weak.lock();
    auto selection = click.lock();
    // The claim must succeed before the target is activated: if the click has already let the
    // press go, activating as well would make one press count twice. finish() then reports the
    // outcome, which settles whether the click is swallowed.
    if (!self || !selection || !selection->claim(id)) return false;
    const bool accepted = leaseTarget.activate && leaseTarget.activate(point);
    selection->finish(id, accepted);
    return accepted;
  };
  observe(snapshot.event, wrapped);
  log("[MouseHoldCachedSelection] phase=armed source=existing_hover clickAXQueries=0");
}

// ---- Observed input ---------------------------------------------------------------

void MouseHoldActivation::receiveObservedEvent(uint32_t type, const std::optional<MouseHoldEvent>& event) {
  // Events may have been missed while the tap was off, a button release among them, so every hold
  // and pending release is dropped before the tap is enabled again.
  if (type == kTapDisabledByTimeout || type == kTapDisabledByUserInput) {
    ++observationGeneration_;
    pendingOrigin_.reset();
    cancelRelease();
    cancel("tap_disabled", true);
    if (tapOpen_ && eventTap_) eventTap_->reenable();
    return;
  }
  if (type == kMouseMoved) return;
  if (event && isTagged(*event)) return;
  if (!event) return;
  switch (type) {
    case kLeftMouseDragged:
      // Losing the origin is enough to end a waiting press: the next tick finds neither a pending
      // origin nor beganAt_ and cancels it. The new generation stops a lookup in progress.
      if (pendingOrigin_ && (!event->location || !withinTolerance(*event->location, *pendingOrigin_))) {
        ++observationGeneration_;
        pendingOrigin_.reset();
      }
      observe(*event, std::nullopt);
      return;
    // A native press is only noted here; the device check and target lookup wait for later ticks.
    case kLeftMouseDown:
      ++observationGeneration_;
      pendingOrigin_.reset();
      cancelRelease();
      cancel("new_press", true);
      // Modified presses and double clicks never arm.
      if ((event->flags & kModifierFlagsMask) != 0 || event->clickState >= 2 || !event->location) return;
      pendingPress_ = *event;
      // The timestamp identifies the press, so pressIsCurrent() can later tell whether this very
      // press is still down.
      fallbackEventTimestamp_ = event->timestamp;
      fallbackPhase_ = FallbackPhase::waiting;
      pendingOrigin_ = event->location;
      startTimer();
      return;
    default:
      ++observationGeneration_;
      pendingOrigin_.reset();
      observe(*event, std::nullopt);
      return;
  }
}

// Advances the hold by one event: a drag may end it, a left release ends it and may start the
// release action, and anything else ends it, with a left press that brings a target arming a new
// one.
void MouseHoldActivation::observe(const MouseHoldEvent& event, std::optional<MouseHoldTarget> prepared) {
  if (isTagged(event)) return;
  if (event.type == kLeftMouseDragged) {
    if (target_ && (!event.location || !pressPoint_ || !withinTolerance(*event.location, *pressPoint_))) {
      cancel("pointer_moved", true);
    }
    // An accepted hold's release action survives only drags that stay within 5 points of where the
    // press began.
    if (!(releaseOrigin_ && event.location && withinTolerance(*event.location, *releaseOrigin_))) cancelRelease();
    return;
  }
  if (event.type == kLeftMouseUp) {
    std::function<void()> action;
    if (releaseOrigin_ && event.location && withinTolerance(*event.location, *releaseOrigin_)) {
      // Copied before cancelRelease() clears it.
      action = releaseAction_;
    }
    cancelRelease();
    cancel("released", true);
    if (action) {
      std::weak_ptr<MouseHoldActivation*> weak = self_;
      // The handle is kept, so a new press or other cancelling input within these 50 ms still
      // prevents the action.
      releaseTask_ = scheduler_.schedule(kReleaseDelay, mainThread_, [weak, action] {
        auto self = weak.lock();
        if (!self) return;
        (*self)->releaseTask_ = {};
        action();
      });
    }
    return;
  }
  cancelRelease();
  cancel("new_press", true);
  if (event.type != kLeftMouseDown || !prepared) return;
  log("[MouseHold] phase=source source=mouse");
  if (!event.location) return;
  target_ = std::move(prepared);
  pressPoint_ = event.location;
  // Time spent before arming counts toward the hold: a press at 10.00 s armed at 10.12 s still
  // completes at 10.50 s, not 10.62 s.
  beganAt_ = seconds(event.timestamp);
  log("[MouseHold] phase=armed durationMs=500 feedbackDelayMs=100 movementTolerancePoints=5");
  startTimer();
}

// ---- Sampling ---------------------------------------------------------------------

MouseHoldInputSample MouseHoldActivation::sample() const {
  // Without a sampler the button reads as up, so the first tick cancels any hold.
  return sampleInput_ ? sampleInput_() : MouseHoldInputSample{};
}

// Schedules a single tick and cancels the previous one, so at most one is outstanding; tick()
// repeats it.
void MouseHoldActivation::startTimer() {
  timer_.cancel();
  std::weak_ptr<MouseHoldActivation*> weak = self_;
  timer_ = scheduler_.schedule(kTickInterval, mainThread_, [weak] {
    if (auto self = weak.lock()) (*self)->tick();
  });
}

void MouseHoldActivation::stopTimer() {
  timer_.cancel();
  timer_ = {};
}

void MouseHoldActivation::tick() {
  // An empty handle means stopTimer() ran, so a tick that still arrives must not restart the
  // timer.
  if (!timer_.valid()) return;
  // Re-armed before the step so a cancel inside it stops the next tick.
  startTimer();
  const auto input = sample();
  advance(scheduler_.clock().systemUptimeSeconds(), input.point, input.buttonIsDown);
}

bool MouseHoldActivation::pressIsCurrent(uint64_t eventTimestamp) const {
  if (pressContinuityOverride_) return pressContinuityOverride_(eventTimestamp);
  return selectionClick_->pressIsCurrent(eventTimestamp);
}

// One step of the hold. The button is checked first, then a press still awaiting its target goes
// to advanceFallback(), and only an armed hold reaches the timing below.
void MouseHoldActivation::advance(double now, std::optional<platform::Point> point, bool buttonIsDown) {
  if (!buttonIsDown) {
    cancel("button_not_down", true);
    return;
  }
  if (pendingPress_ && pendingOrigin_) {
    advanceFallback(now, point);
    return;
  }
  if (!point || !beganAt_) {
    cancel("pointer_unavailable", true);
    return;
  }
  if (!pressPoint_ || !withinTolerance(*point, *pressPoint_)) {
    cancel("pointer_moved", true);
    return;
  }
  const double beganAt = *beganAt_;
  if (now >= beganAt + kFeedbackDelaySeconds) {
    // Progress covers the 0.4 s after the feedback delay: 0.3 s into the press it is (0.3 - 0.1) /
    // 0.4 = 0.5. A late tick can exceed 1, hence the cap when shown.
    const double progress =
        std::max(0.0, (now - (beganAt + kFeedbackDelaySeconds)) / (kHoldSeconds - kFeedbackDelaySeconds));
    if (!feedbackStarted_) {
      feedbackStarted_ = true;
      if (onAnticipatedHold) onAnticipatedHold();
      log("[SpeechAnticipation] phase=triggered trigger=mouse_hold elapsedMilliseconds=" +
          std::to_string(static_cast<int64_t>((now - beganAt) * 1000)));
      log("[MouseHold] phase=feedback_started graceMs=100");
    }
    presentation_->show(std::min(progress, 1.0), *point);
  }
  if (now - beganAt < kHoldSeconds) return;

  beganAt_.reset();
  // Copies are taken because cancel() clears these fields. It runs before the target's functions
  // so they meet an idle state, and with false because the anticipation's outcome is reported
  // further down.
  const auto target = target_;
  const auto phase = fallbackPhase_;
  const auto timestamp = fallbackEventTimestamp_;
  const auto generation = observationGeneration_;
  const auto pressPoint = pressPoint_;
  const bool feedback = feedbackStarted_;
  cancel("elapsed", false);

  // A target without a validity check is rejected, not assumed valid.
  if (!target || !target->remainsValid || !target->remainsValid(*point)) {
    if (feedback && onAnticipationEnded) onAnticipationEnded(false, "target_changed");
    log("[MouseHold] phase=rejected reason=target_changed_or_unavailable");
    return;
  }
  // The validity check may take time, so a fallback press is sampled afresh. cancel() leaves the
  // generation alone, so a difference here means new input or a context change.
  if (phase == FallbackPhase::armed) {
    const auto input = sample();
    if (generation != observationGeneration_ || !timestamp || !pressIsCurrent(*timestamp) || !input.buttonIsDown ||
        !input.point || !pressPoint || !withinTolerance(*input.point, *pressPoint)) {
      log("[MouseHoldFallback] phase=rejected reason=input_changed_during_final_validation");
      if (feedback && onAnticipationEnded) onAnticipationEnded(false, "input_changed_during_final_validation");
      return;
    }
  }
  const bool accepted = target->activate && target->activate(*point);
  if (feedback && onAnticipationEnded) onAnticipationEnded(accepted, "activation_decided");
  if (accepted) {
    // The action now waits for the left button's release near the press point; see observe().
    releaseAction_ = target->afterRelease;
    releaseOrigin_ = pressPoint;
  }
  log(std::string("[MouseHold] phase=completed activationAccepted=") + (accepted ? "true" : "false"));
}

// Carries a native press from waiting to armed. Each lookup is followed by a fresh check, since
// the user may let go or move while it runs.
void MouseHoldActivation::advanceFallback(double now, std::optional<platform::Point> point) {
  if (!fallbackEventTimestamp_ || !pressIsCurrent(*fallbackEventTimestamp_)) {
    cancel("fallback_press_interrupted", true);
    return;
  }
  if (!point || !withinTolerance(*point, *pendingOrigin_)) {
    cancel("pointer_moved", true);
    return;
  }
  const auto press = *pendingPress_;
  // Short clicks end before this point and cost no device or target lookup.
  if (now - seconds(press.timestamp) < kFeedbackDelaySeconds) return;

  const uint64_t generation = observationGeneration_;
  // From here on invalidateContext() no longer spares the press, as a target found now could
  // belong to the old context.
  fallbackPhase_ = FallbackPhase::resolving;
  const auto source = identifySource_(press);
  // An unknown device is refused as well.
  if (source != MouseHoldSource::mouse) {
    cancel(std::string("fallback_device_") + rawText(source), true);
    return;
  }
  // The lookups can take a while; the press must still be the same one,
  // held and in place, once they answer.
  const auto inputHolds = [&] {
    const auto input = sample();
    return pendingOrigin_ && fallbackEventTimestamp_ && pressIsCurrent(*fallbackEventTimestamp_) &&
           input.buttonIsDown && input.point && withinTolerance(*input.point, *pendingOrigin_);
  };
  // Returns without cancelling, because the state may by now belong to a newer press.
  if (generation != observationGeneration_) return;
  if (!inputHolds()) {
    cancel("fallback_input_changed_during_hardware_lookup", true);
    return;
  }
  const platform::Point origin = *pendingOrigin_;
  const auto target = resolve ? resolve(origin) : std::nullopt;
  if (generation != observationGeneration_) return;
  if (!inputHolds()) {
    cancel("fallback_input_changed_during_resolution", true);
    return;
  }
  if (!target) {
    cancel("fallback_no_editable_target", true);
    return;
  }
  // observe() calls cancel(), which clears the fallback fields. The timestamp is therefore saved
  // first and the phase set afterwards; otherwise the final input check in advance() would be
  // skipped.
  const auto timestamp = fallbackEventTimestamp_;
  observe(press, target);
  fallbackPhase_ = FallbackPhase::armed;
  fallbackEventTimestamp_ = timestamp;
  log("[MouseHoldFallback] phase=armed inputDelivery=native");
}

// ---- Ending -----------------------------------------------------------------------

void MouseHoldActivation::cancel(const std::string& reason, bool finishAnticipation) {
  if (feedbackStarted_ && finishAnticipation && onAnticipationEnded) onAnticipationEnded(false, reason);
  if (target_ || pendingPress_) log("[MouseHold] phase=ended reason=" + reason);
  pendingPress_.reset();
  pendingOrigin_.reset();
  fallbackPhase_.reset();
  fallbackEventTimestamp_.reset();
  beganAt_.reset();
  pressPoint_.reset();
  target_.reset();
  feedbackStarted_ = false;
  stopTimer();
  presentation_->hide();
}

// Covers both stages of a release action: waiting for the button to come up, and scheduled to run
// shortly after.
void MouseHoldActivation::cancelRelease() {
  if (releaseAction_ || releaseTask_.valid()) {
    log("[MouseHoldSelection] phase=release_pending outcome=consumed_or_cancelled");
  }
  releaseAction_ = nullptr;
  releaseOrigin_.reset();
  releaseTask_.cancel();
  releaseTask_ = {};
}

}  // namespace rz
