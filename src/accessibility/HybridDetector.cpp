#include "accessibility/HybridDetector.h"

#include <cmath>

#include "foundation/Diagnostics.h"
#include "foundation/MainActorWatchdog.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace rz {

// A result that waited past the next tick would find its probe still in
// flight there, and that tick would start none.
static_assert(HybridDetector::kResultWithin < HybridDetector::kSampleInterval);

namespace {

void log(const std::string& message, DiagnosticLevel level = DiagnosticLevel::notice,
         const DiagnosticMetadata& metadata = {}) {
  Diagnostics::shared().record(message, level, metadata);
}

std::string bundleText(const AccessibilityProbeTicket& ticket) {
  return ticket.expectedBundleIdentifier.value_or("unknown");
}

std::string pidText(const AccessibilityProbeTicket& ticket) {
  return ticket.expectedProcessIdentifier ? std::to_string(*ticket.expectedProcessIdentifier) : "unknown";
}

int64_t truncatedMilliseconds(double seconds) { return static_cast<int64_t>(seconds * 1000); }

}  // namespace

HybridDetector::HybridDetector(AccessibilityProbeConfiguration configuration, Dependencies dependencies)
    : configuration_(configuration), dependencies_(std::move(dependencies)) {}

HybridDetector::~HybridDetector() {
  timer_.cancel();
  probeTimeout_.cancel();
}

platform::TaskRunner& HybridDetector::runner() const {
  return dependencies_.mainRunner;
}

bool HybridDetector::resolverEnabled() const {
  return AccessibilityProbeEnvironment{dependencies_.desktop, dependencies_.infoDictionary}
      .genericHoverResolverEnabled();
}

void HybridDetector::start() {
  running_ = true;
  const int32_t result =
      dependencies_.desktop.accessibility.setMessagingTimeout(static_cast<float>(configuration_.timeout));
  log("[AccessibilityProbe] messagingTimeoutMs=" + std::to_string(truncatedMilliseconds(configuration_.timeout)) +
      " configurationResult=" + std::to_string(result));
  scheduleTick();
  sample();
}

void HybridDetector::scheduleTick() {
  std::weak_ptr<HybridDetector> weak = weak_from_this();
  timer_ = dependencies_.scheduler.schedule(kSampleInterval, runner(), [weak] {
    auto self = weak.lock();
    if (!self || !self->running_) return;
    self->scheduleTick();
    // A probe begun at the last tick and still unanswered needs its time-out
    // now; one that answered in the meantime never needed it.
    if (self->probeDeadline_) self->armTimeout(*self->probeDeadline_);
    self->sample();
  });
}

void HybridDetector::stop() {
  running_ = false;
  timer_.cancel();
  timer_ = {};
  cancelTimeout();
  probeLifecycle_.invalidateContext();
  resetEditableTarget("detector stopped");
  publishTextCursorTransition(false);
  if (onDetection) onDetection(std::nullopt);
}

void HybridDetector::invalidateContext(const std::string& reason) {
  negativeCursorSamples_ = 0;
  cancelTimeout();
  const auto active = probeLifecycle_.activeTicket();
  probeLifecycle_.invalidateContext();
  resetEditableTarget(reason);
  lastDecision_.clear();
  publishTextCursorTransition(false);
  if (onDetection) onDetection(std::nullopt);
  if (active) {
    log("[AccessibilityProbe] result=cancelled probeID=" + std::to_string(active->probeID) + " reason=" + reason);
  }
}

void HybridDetector::sample() {
  auto& operations = MainActorOperation::shared();
  const auto operation = operations.begin("cursor_probe");
  struct End {
    MainActorOperation& operations;
    const MainActorOperation::ID& id;
    ~End() { operations.end(id); }
  } end{operations, operation};

  auto& desktop = dependencies_.desktop;
  const bool textCursor = CursorClassifier::isTextCursor(dependencies_.pointer.systemCursor());
  publishTextCursorTransition(textCursor);
  if (textCursor) {
    negativeCursorSamples_ = 0;
    auto point = desktop.accessibility.currentPointerQuartzLocation();
    if (!point) {
      resetEditableTarget("pointer location unavailable");
      return;
    }
    if (!checkTrust()) {
      resetEditableTarget("Accessibility permission unavailable");
      publish(std::nullopt, DetectorDecision::hidden("Accessibility permission is required to filter read-only text"),
              "");
      return;
    }
    scheduleProbe(*point, AccessibilityProbeMode::ordinaryText);
    return;
  }
  if (scheduleNonTextCursorProbe()) return;
  ++negativeCursorSamples_;
  if (negativeCursorSamples_ >= 2) {
    resetEditableTarget("cursor stopped being an I-beam twice");
    publish(std::nullopt, DetectorDecision::hidden("cursor is not an I-beam"), "");
  }
}

bool HybridDetector::checkTrust() {
  const bool trusted = dependencies_.desktop.accessibility.isProcessTrustedWithOptions(false);
  if (lastTrustState_ != trusted) {
    log(std::string("[Hybrid] Accessibility trusted=") + (trusted ? "true" : "false"));
    lastTrustState_ = trusted;
  }
  return trusted;
}

bool HybridDetector::scheduleNonTextCursorProbe() {
  auto& desktop = dependencies_.desktop;
  auto frontmost = desktop.workspace.frontmostApplication();
  const std::string bundle = frontmost ? frontmost->bundleIdentifier().value_or("") : "";
  const bool resolver = resolverEnabled();
  if (!resolver && !TerminalInputSurfacePolicy::supportedBundleIdentifiers().contains(bundle)) return false;
  if (!checkTrust()) {
    publish(std::nullopt,
            DetectorDecision::hidden(resolver ? "Accessibility permission is required for non-text cursor detection"
                                              : "Accessibility permission is required for terminal detection"),
            "");
    return true;
  }
  auto point = desktop.accessibility.currentPointerQuartzLocation();
  if (!point) return true;
  scheduleProbe(*point, AccessibilityProbeMode::nonTextCursor);
  return true;
}

void HybridDetector::scheduleProbe(platform::Point point, AccessibilityProbeMode mode) {
  auto frontmost = dependencies_.desktop.workspace.frontmostApplication();
  if (!frontmost) {
    resetEditableTarget("frontmost application unavailable");
    return;
  }
  auto decision =
      probeLifecycle_.begin(dependencies_.scheduler.clock().systemUptimeSeconds(), frontmost->processIdentifier(),
                            frontmost->bundleIdentifier());
  auto* started = std::get_if<AccessibilityProbeStartDecision::Started>(&decision.value);
  if (!started) return;

  AccessibilityProbeRequest request;
  request.ticket = std::move(started->ticket);
  request.point = point;
  request.mode = mode;
  request.previousDecision = lastDecision_;
  request.progress = takeProgress();

  dropTimeout();
  const auto timeout = std::chrono::milliseconds(truncatedMilliseconds(configuration_.timeout));
  probeDeadline_ = dependencies_.scheduler.clock().continuous() + timeout;
  timeoutRequest_ = PendingTimeout{request.ticket, request.progress};
  // Without ticks to arm it later, or with a time-out due before the next
  // tick, the timer is armed at once.
  if (!running_ || timeout <= kSampleInterval) armTimeout(*probeDeadline_);

  std::weak_ptr<HybridDetector> weak = weak_from_this();
  AccessibilityProbeEnvironment environment{dependencies_.desktop, dependencies_.infoDictionary};
  platform::TaskRunner* mainRunner = &runner();
  auto work = [environment, request = std::move(request), weak, mainRunner]() mutable {
    auto result = AccessibilityProbeWorker::runWithTimingContext(environment, std::move(request));
    mainRunner->postLazily([weak, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->receive(std::move(result));
    }, kResultWithin);
  };
  if (dependencies_.runWorker) {
    dependencies_.runWorker(std::move(work));
  } else {
    platform::BackgroundPool::detach(std::move(work), platform::QualityOfService::userInitiated);
  }
}

std::shared_ptr<AccessibilityProbeProgress> HybridDetector::takeProgress() {
  // Held by nobody else: its worker has let it go and no time-out waits on
  // it, so no other thread can reach it.
  if (spareProgress_ && spareProgress_.use_count() == 1) {
    auto progress = std::move(spareProgress_);
    progress->clear();
    return progress;
  }
  spareProgress_.reset();
  return std::make_shared<AccessibilityProbeProgress>(dependencies_.scheduler.clock());
}

void HybridDetector::armTimeout(platform::Duration deadline) {
  // Deadlines only grow: a timer already armed falls due first.
  if (probeTimeoutDue_) return;
  const auto now = dependencies_.scheduler.clock().continuous();
  std::weak_ptr<HybridDetector> weak = weak_from_this();
  probeTimeoutDue_ = deadline;
  probeTimeout_ = dependencies_.scheduler.schedule(
      std::max(deadline - now, platform::Duration::zero()), runner(),
      [weak] {
        if (auto self = weak.lock()) self->timeoutTimerFired();
      },
      platform::TimerClock::continuous);
}

void HybridDetector::timeoutTimerFired() {
  probeTimeoutDue_.reset();
  probeTimeout_ = {};
  if (!probeDeadline_ || !timeoutRequest_) return;
  if (dependencies_.scheduler.clock().continuous() < *probeDeadline_) {
    // Armed for an earlier probe: wait on for this one's deadline.
    armTimeout(*probeDeadline_);
    return;
  }
  const auto pending = *timeoutRequest_;
  handleTimeout(pending);
}

void HybridDetector::dropTimeout() {
  probeDeadline_.reset();
  timeoutRequest_.reset();
}

void HybridDetector::cancelTimeout() {
  dropTimeout();
  probeTimeout_.cancel();
  probeTimeout_ = {};
  probeTimeoutDue_.reset();
}

void HybridDetector::handleTimeout(const PendingTimeout& pending) {
  const auto& ticket = pending.ticket;
  const double now = dependencies_.scheduler.clock().systemUptimeSeconds();
  if (!probeLifecycle_.timeOut(ticket, now, configuration_.cooldown)) return;
  probeDeadline_.reset();
  timeoutRequest_.reset();
  const auto instant = dependencies_.scheduler.clock().systemUptime();
  const int64_t elapsed =
      probeStageMilliseconds(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(ticket.startedAt)),
                             instant);
  const auto snapshot = pending.progress->snapshot(instant);
  const std::string stage = snapshot.activeStage.value_or("unknown");
  log("[AccessibilityProbeTimeout] probeID=" + std::to_string(ticket.probeID) + " stage=" + stage +
          " elapsedMs=" + std::to_string(elapsed) + " application=" + bundleText(ticket) +
          " fatal=false recoverable=true action=probe_abandoned",
      DiagnosticLevel::error,
      {{"probeID", std::to_string(ticket.probeID)},
       {"contextSequence", std::to_string(ticket.contextSequence)},
       {"stage", stage},
       {"elapsedMs", std::to_string(elapsed)},
       {"applicationBundle", bundleText(ticket)},
       {"applicationPID", pidText(ticket)},
       {"completedStageMs", AccessibilityProbeDiagnostics::stageSummary(snapshot.stages)},
       {"fatal", "false"},
       {"recoverable", "true"},
       {"action", "probe_abandoned"}});
  resetEditableTarget("Accessibility probe timed out");
  publish(std::nullopt, DetectorDecision::hidden("Accessibility probe timed out"), "");
}

void HybridDetector::receive(AccessibilityProbeResult result) {
  // Whatever the verdict, the recorder may serve the next probe.
  struct KeepRecorder {
    HybridDetector& detector;
    AccessibilityProbeResult& result;
    ~KeepRecorder() { detector.spareProgress_ = std::move(result.request.progress); }
  } keep{*this, result};
  const auto& ticket = result.request.ticket;
  // When the time-out and the result fall on one instant the time-out wins,
  // whichever of the two reached the main loop first.
  if (probeDeadline_ && timeoutRequest_ && timeoutRequest_->ticket == ticket &&
      dependencies_.scheduler.clock().continuous() >= *probeDeadline_) {
    const auto pending = *timeoutRequest_;
    handleTimeout(pending);
  }
  if (timeoutRequest_ && timeoutRequest_->ticket == ticket) dropTimeout();
  const auto disposition = probeLifecycle_.complete(ticket);
  const int64_t slowMs = truncatedMilliseconds(configuration_.slowThreshold);
  if (disposition != AccessibilityProbeCompletionDisposition::accept) {
    if (result.totalMilliseconds >= slowMs) {
      log("[AccessibilityProbeLateResult] probeID=" + std::to_string(ticket.probeID) +
              " elapsedMs=" + std::to_string(result.totalMilliseconds) + " disposition=" + rawText(disposition) +
              " action=discarded",
          DiagnosticLevel::warning);
    }
    return;
  }
  if (result.totalMilliseconds >= slowMs) {
    std::string slowest = "unknown";
    int64_t longest = -1;
    for (const auto& stage : result.stageDurations) {
      if (stage.milliseconds > longest) {
        longest = stage.milliseconds;
        slowest = stage.stage;
      }
    }
    log("[AccessibilityProbeSlow] probeID=" + std::to_string(ticket.probeID) + " stage=" + slowest +
            " elapsedMs=" + std::to_string(result.totalMilliseconds) + " application=" + bundleText(ticket) +
            " fatal=false recoverable=true",
        DiagnosticLevel::warning,
        {{"probeID", std::to_string(ticket.probeID)},
         {"contextSequence", std::to_string(ticket.contextSequence)},
         {"stage", slowest},
         {"elapsedMs", std::to_string(result.totalMilliseconds)},
         {"applicationBundle", bundleText(ticket)},
         {"applicationPID", pidText(ticket)},
         {"completedStageMs", AccessibilityProbeDiagnostics::stageSummary(result.stageDurations)},
         {"fatal", "false"},
         {"recoverable", "true"}});
  }

  auto& desktop = dependencies_.desktop;
  auto frontmost = desktop.workspace.frontmostApplication();
  const std::optional<int32_t> frontmostPid =
      frontmost ? std::optional<int32_t>(frontmost->processIdentifier()) : std::nullopt;
  if (frontmostPid != ticket.expectedProcessIdentifier) {
    resetEditableTarget("Accessibility result belongs to an old application");
    log("[AccessibilityProbeStaleResult] probeID=" + std::to_string(ticket.probeID) +
        " reason=frontmost_application_changed action=discarded");
    return;
  }
  auto point = desktop.accessibility.currentPointerQuartzLocation();
  if (!point || std::hypot(point->x - result.request.point.x, point->y - result.request.point.y) >
                    configuration_.resultPointerTolerance) {
    setAside("pointer_moved_before_result");
    return;
  }
  const bool cursorStands = result.request.mode == AccessibilityProbeMode::nonTextCursor ||
                            (result.detection && result.detection->allowsNonIBeamCursor) ||
                            CursorClassifier::isTextCursor(dependencies_.pointer.systemCursor());
  if (!cursorStands) {
    setAside("cursor_changed_before_result");
    return;
  }
  if (result.detection && result.fingerprint) {
    if (result.request.mode == AccessibilityProbeMode::nonTextCursor) negativeCursorSamples_ = 0;
    using Transition = ConsecutiveEditableTargetGate<HybridEditableTargetFingerprint>::Transition;
    const auto transition = editableTargetGate_.observe(*result.fingerprint);
    resolveContinuity(transition == Transition::reconfirmed ? "reconfirmed_without_withdrawal" : "fresh_candidate",
                      "fresh_accessibility_result");
    const auto awaiting = [] { return DetectorDecision::hidden("editable target is awaiting a matching confirmation"); };
    switch (transition) {
      case Transition::confirmed:
        log("[HybridTargetStability] confirmed " + result.fingerprint->description());
        if (result.detection->verifiedSystemSearch) log("[SystemSearchOwnership] stage=hover accepted=true");
        publish(result.detection, result.decision, result.detailSuffix);
        return;
      case Transition::reconfirmed: publish(result.detection, result.decision, result.detailSuffix); return;
      case Transition::newCandidate:
        log("[HybridTargetStability] candidate " + result.fingerprint->description());
        publish(std::nullopt, awaiting(), result.detailSuffix);
        return;
      case Transition::changedCandidate:
        log("[HybridTargetStability] changed candidate=" + result.fingerprint->description());
        publish(std::nullopt, awaiting(), result.detailSuffix);
        return;
    }
    return;
  }
  resetEditableTarget("Accessibility vetoed the hovered element");
  publish(std::nullopt, result.decision, result.detailSuffix);
}

void HybridDetector::setAside(const std::string& reason) {
  const auto disposition = editableTargetGate_.inconclusiveDisposition();
  if (probeContinuity_.retain(disposition)) {
    log("[HybridProbeContinuity] state=retained reason=" + reason + " targetState=" + rawText(disposition) +
        " panelWithdrawal=false");
  }
}

void HybridDetector::resolveContinuity(std::string_view outcome, std::string_view reason) {
  if (auto streak = probeContinuity_.resolve()) {
    log("[HybridProbeContinuity] state=resolved pendingResults=" + std::to_string(streak->first) +
        " retainedConfirmedTarget=" + (streak->second ? "true" : "false") + " outcome=" + std::string(outcome) +
        " reason=" + std::string(reason));
  }
}

void HybridDetector::resetEditableTarget(const std::string& reason) {
  resolveContinuity("authoritative_reset", reason);
  const auto previous = editableTargetGate_.candidate();
  editableTargetGate_.reset();
  if (previous) log("[HybridTargetStability] vetoed previous=" + previous->description() + " reason=" + reason);
}

void HybridDetector::publish(const std::optional<Detection>& detection, const DetectorDecision& decision,
                             const std::string& detailSuffix) {
  // Compared in place: the decision repeats on almost every tick.
  const std::string_view prefix = decision.show ? "show: " : "hide: ";
  const bool repeated = lastDecision_.size() == prefix.size() + decision.text.size() &&
                        lastDecision_.starts_with(prefix) && lastDecision_.ends_with(decision.text);
  if (!repeated) {
    lastDecision_ = decision.decisionText();
    log("[HybridProbe] " + lastDecision_ + detailSuffix);
  }
  if (onDetection) onDetection(detection);
}

void HybridDetector::publishTextCursorTransition(bool isTextCursor) {
  const auto transition = textCursorIntentTransitionGate_.observe(isTextCursor);
  if (transition == TextCursorIntentTransitionGate::Transition::unchanged) return;
  const bool entered = transition == TextCursorIntentTransitionGate::Transition::entered;
  log(std::string("[TextCursorIntent] transition=") + rawText(transition) + " firstSample=" +
      (entered ? "true" : "false") + " targetAuthority=false");
  if (onTextCursorIntentTransition) onTextCursorIntentTransition(transition);
}

}  // namespace rz
