/*
 * Takes one Accessibility probe from its ticket to a decision on whether the element under a point
 * accepts text. The lifecycle hands out a ticket, and the same ticket must come back through
 * completion, which says if the result still counts. In between, the worker hit-tests the point,
 * looks for an editable target and picks a policy by probe mode and by whether the generic hover
 * resolver is on. The lifecycle tracks the ticket whose answer is wanted apart from the one whose
 * worker is still out, so a timeout drops the answer without letting a second worker start.
 */
#include "accessibility/AccessibilityProbe.h"

#include <cmath>

#include "foundation/BuildPolicy.h"
#include "platform/bundle.h"

namespace rz {

const char* rawText(AccessibilityProbeMode mode) {
  return mode == AccessibilityProbeMode::nonTextCursor ? "nonTextCursor" : "ordinaryText";
}

// Matches the names rawText gives, case included; other text yields no mode instead of a default.
std::optional<AccessibilityProbeMode> accessibilityProbeMode(const std::string& raw) {
  if (raw == "ordinaryText") return AccessibilityProbeMode::ordinaryText;
  if (raw == "nonTextCursor") return AccessibilityProbeMode::nonTextCursor;
  return std::nullopt;
}

const char* rawText(AccessibilityProbeCompletionDisposition disposition) {
  switch (disposition) {
    case AccessibilityProbeCompletionDisposition::accept: return "accept";
    case AccessibilityProbeCompletionDisposition::lateOrTimedOut: return "lateOrTimedOut";
    case AccessibilityProbeCompletionDisposition::staleContext: return "staleContext";
  }
  return "accept";
}

// ---- Lifecycle

AccessibilityProbeStartDecision AccessibilityProbeLifecycle::begin(double now,
                                                                   std::optional<int32_t> expectedProcessIdentifier,
                                                                   std::optional<std::string> expectedBundleIdentifier) {
  // The worker slot is tested, not the active ticket: after a timeout or a context change the old
  // worker may still be running, and only complete() frees the slot.
  if (workerTicket_) return {AccessibilityProbeStartDecision::AlreadyInFlight{}};
  if (expectedProcessIdentifier) {
    if (auto it = cooldowns_.find(*expectedProcessIdentifier); it != cooldowns_.end()) {
      // A timeout at 10.0 with a cooldown of 5 blocks this process until 15.0: a start at 12.0 is
      // answered with 3 remaining, and one at 15.0 drops the entry and goes ahead. Without an
      // expected process no cooldown applies.
      if (now < it->second) return {AccessibilityProbeStartDecision::CoolingDown{it->second - now}};
      cooldowns_.erase(it);
    }
  }
  ++nextProbeID_;
  AccessibilityProbeTicket ticket{nextProbeID_, contextSequence_, now, expectedProcessIdentifier,
                                  std::move(expectedBundleIdentifier)};
  activeTicket_ = ticket;
  workerTicket_ = ticket;
  return {AccessibilityProbeStartDecision::Started{std::move(ticket)}};
}

AccessibilityProbeCompletionDisposition AccessibilityProbeLifecycle::complete(const AccessibilityProbeTicket& ticket) {
  // Freed before the result is judged, so a stale or late completion still lets the next probe
  // start. A ticket that does not hold the slot leaves it alone.
  if (workerTicket_ == ticket) workerTicket_.reset();
  // Tested before the active ticket, so a probe that timed out and then lost its context is
  // reported as stale, not late.
  if (ticket.contextSequence != contextSequence_) return AccessibilityProbeCompletionDisposition::staleContext;
  if (activeTicket_ == ticket) {
    activeTicket_.reset();
    return AccessibilityProbeCompletionDisposition::accept;
  }
  return AccessibilityProbeCompletionDisposition::lateOrTimedOut;
}

bool AccessibilityProbeLifecycle::timeOut(const AccessibilityProbeTicket& ticket, double now, double cooldown) {
  // A probe that has completed, has already timed out or belongs to an older context is refused
  // here, and so starts no cooldown.
  if (activeTicket_ != ticket || ticket.contextSequence != contextSequence_) return false;
  activeTicket_.reset();
  if (ticket.expectedProcessIdentifier) cooldowns_[*ticket.expectedProcessIdentifier] = now + cooldown;
  return true;
}

// Raising the sequence makes each ticket issued so far stale. The worker slot and the cooldowns
// stay, because a running worker still has to report back.
void AccessibilityProbeLifecycle::invalidateContext() {
  ++contextSequence_;
  activeTicket_.reset();
}

// ---- Fingerprint

namespace {

// Doubled and rounded half away from zero; none outside the 64-bit range
// (the conversion would be undefined there).
std::optional<int64_t> halfPoints(double value) {
  const double doubled = std::round(value * 2);
  // The upper bound is excluded because 2^63 is a valid double but one more than int64_t holds;
  // the lower bound, -2^63, fits. NaN fails the finite test.
  if (!std::isfinite(doubled) || doubled < -9223372036854775808.0 || doubled >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(doubled);
}

}  // namespace

// All four values are stored or none: one unusable number leaves the whole bucket at its defaults.
// Small shifts fall into the same bucket: x at 100.1 and at 100.2 doubles to 200.2 and 200.4, and
// both store 200.
HybridEditableTargetFingerprint::FrameBucket::FrameBucket(const std::optional<platform::Rect>& frame) {
  if (!frame) return;
  auto bx = halfPoints(frame->origin.x);
  auto by = halfPoints(frame->origin.y);
  auto bw = halfPoints(std::fabs(frame->size.width));
  auto bh = halfPoints(std::fabs(frame->size.height));
  if (!bx || !by || !bw || !bh) return;
  x = *bx;
  y = *by;
  width = *bw;
  height = *bh;
}

std::string HybridEditableTargetFingerprint::description() const {
  return "pid=" + (processIdentifier ? std::to_string(*processIdentifier) : std::string("none")) +
         " role=" + role.value_or("unknown") + " element=" + std::to_string(elementIdentity) +
         " frame=" + std::to_string(frame.x) + "," + std::to_string(frame.y) + "," + std::to_string(frame.width) +
         "," + std::to_string(frame.height);
}

// ---- Fusion

DetectorDecision HybridFusionPolicy::decision(bool isTextCursor, bool accessibilityTrusted,
                                              const std::optional<DetectorDecision>& editability) {
  // The order settles which reason is reported when several apply: the cursor first, then the
  // permission, then a missing answer. No answer is kept apart from a negative one, which carries
  // its own text.
  if (!isTextCursor) return DetectorDecision::hidden("cursor is not an I-beam");
  if (!accessibilityTrusted) {
    return DetectorDecision::hidden("Accessibility permission is required to filter read-only text");
  }
  if (!editability) return DetectorDecision::hidden("Accessibility could not identify an editable target");
  if (editability->show) return DetectorDecision::shown("I-beam confirmed by Accessibility: " + editability->text);
  return DetectorDecision::hidden("I-beam vetoed by Accessibility: " + editability->text);
}

// ---- Worker

bool AccessibilityProbeEnvironment::genericHoverResolverEnabled() const {
  const auto enabled = [](const platform::PlistDictionary& info) {
    return AppBuildPolicy::genericHoverResolverEnabled(info, AppBuildPolicy::channel(info));
  };
  // A supplied dictionary source takes the place of the main bundle's.
  if (infoDictionary) return enabled(infoDictionary());
  return enabled(platform::Bundle::main().infoDictionary());
}

AccessibilityProbeResult AccessibilityProbeWorker::runWithTimingContext(const AccessibilityProbeEnvironment& environment,
                                                                        AccessibilityProbeRequest request) {
  // Bound before the request is moved into run(), and in scope until run() has returned.
  AccessibilityProbeTimingContext::Binding binding(request.progress);
  return run(environment, std::move(request));
}

// The request's progress must be set, as it is dereferenced without a test. A miss at any stage
// still yields a result with a hidden or classified decision, its timings and the request.
AccessibilityProbeResult AccessibilityProbeWorker::run(const AccessibilityProbeEnvironment& environment,
                                                       AccessibilityProbeRequest request) {
  const auto& desktop = environment.desktop;
  auto& ax = desktop.accessibility;
  auto& progress = *request.progress;
  const auto started = desktop.clock.systemUptime();
  const bool resolver = environment.genericHoverResolverEnabled();
  const bool ordinary = request.mode == AccessibilityProbeMode::ordinaryText;
  constexpr const char* kNoOwner = "ordinary cursor is not over a verified editor owner";

  AccessibilityProbeResult result;
  auto hit = progress.measure("hit_test", 0,
                              [&] { return AccessibilitySupport::elementAtQuartzPoint(ax, request.point); });
  if (!hit) {
    std::string reason = ordinary   ? "Accessibility could not identify an editable target"
                         : resolver ? kNoOwner
                                    : "not a supported terminal input surface";
    result.decision = DetectorDecision::hidden(reason);
    result.decisionDescription = result.decision.decisionText();
    // The extra diagnostics are gathered only when the decision text differs from the previous
    // one, so a pointer resting on the same spot does not pay for them on each probe.
    if (result.decisionDescription != request.previousDecision) {
      result.detailSuffix = progress.measure("hit_test_diagnostics", 0, [&] {
        return " resolution=" + AccessibilitySupport::debugHitTestFailure(desktop, request.point);
      });
    }
  } else {
    auto target = progress.measure("editable_target_resolution", 0, [&] {
      // The second flag is set only for a non-text cursor with the resolver on.
      return AccessibilitySupport::editableTarget(desktop, *hit, request.point, resolver, resolver && !ordinary,
                                                  AccessibilitySupport::kAncestorDepth);
    });
    if (target) {
      auto bundle = progress.measure("target_application_identity", 0,
                                     [&] { return AccessibilitySupport::bundleIdentifier(desktop, target->element); });
      // Ordinary mode takes the I-beam and the permission as given, so a resolved target is shown.
      // Otherwise the terminal policy decides while the resolver is off, except for a verified
      // system search, which goes by the target's own non-I-beam permission as with the resolver
      // on.
      if (ordinary) {
        result.decision = HybridFusionPolicy::decision(true, true, DetectorDecision::shown(target->evidence));
      } else if (!resolver && !target->verifiedSystemSearch) {
        result.decision = TerminalHoverPolicy::decision(bundle, target->facts, true);
      } else {
        result.decision = target->allowsNonIBeamCursor ? DetectorDecision::shown(target->evidence)
                                                       : DetectorDecision::hidden(kNoOwner);
      }
      std::optional<std::string> applicationName;
      progress.measure("target_materialization", 0, [&] {
        HybridEditableTargetFingerprint fingerprint;
        fingerprint.processIdentifier = AccessibilitySupport::processIdentifier(ax, target->element);
        fingerprint.elementIdentity = AccessibilitySupport::identity(target->element);
        fingerprint.role = target->facts.role;
        std::optional<platform::Rect> frame = target->interactionFrame;
        // The interaction frame is used as it is. Failing that, a Quartz frame is converted to
        // AppKit coordinates; one the resolution already tried to read is not read again, even if
        // that gave nothing.
        if (!frame) {
          if (auto quartz = target->frameRead ? target->quartzFrame : AccessibilitySupport::frame(ax, target->element)) {
            frame = AccessibilitySupport::appKitFrame(desktop.screens, *quartz);
          }
        }
        fingerprint.frame = HybridEditableTargetFingerprint::FrameBucket(frame);
        if (fingerprint.processIdentifier) {
          if (auto application = desktop.workspace.application(*fingerprint.processIdentifier)) {
            applicationName = application->localizedName();
          }
        }
        // Stored for a hidden decision too, while the detection below is filled only for a shown
        // one.
        result.fingerprint = fingerprint;
      });
      if (result.decision.show) {
        Detection detection;
        detection.element = target->element;
        detection.screenPoint = request.point;
        detection.evidence = "Hybrid: " + result.decision.text;
        detection.role = target->facts.role;
        detection.appName = applicationName;
        detection.interactionAppKitFrame = target->interactionFrame;
        detection.allowsNonIBeamCursor = target->allowsNonIBeamCursor;
        detection.verifiedSystemSearch = target->verifiedSystemSearch;
        result.detection = std::move(detection);
      }
      result.decisionDescription = result.decision.decisionText();
      if (result.decisionDescription != request.previousDecision) {
        result.detailSuffix = progress.measure("decision_diagnostics", 0, [&] {
          return " chain=" + AccessibilitySupport::debugAncestorChain(ax, *hit, 8);
        });
      }
    } else {
      // With no target resolved, the hit element itself is judged, and the result carries neither
      // fingerprint nor detection.
      auto hovered = progress.measure("hovered_element_facts", 0, [&] { return AccessibilitySupport::facts(ax, *hit); });
      if (ordinary) {
        result.decision = HybridFusionPolicy::decision(true, true, EditableClassifier::decision(hovered));
      } else if (resolver) {
        result.decision = DetectorDecision::hidden(kNoOwner);
      } else {
        // There is no target element to ask for its bundle, so the one expected when the probe
        // began stands in.
        result.decision = TerminalHoverPolicy::decision(request.ticket.expectedBundleIdentifier, hovered, true);
      }
      result.decisionDescription = result.decision.decisionText();
      if (result.decisionDescription != request.previousDecision) {
        result.detailSuffix = progress.measure("decision_diagnostics", 0, [&] {
          return " chain=" + AccessibilitySupport::debugAncestorChain(ax, *hit, 8) +
                 " resolution=" + AccessibilitySupport::debugEditableResolution(desktop, *hit, request.point);
        });
      }
    }
  }
  result.totalMilliseconds = probeStageMilliseconds(started, desktop.clock.systemUptime());
  result.stageDurations = progress.snapshot(desktop.clock.systemUptime()).stages;
  // Moved last, since the mode, point, ticket and previous decision are read from the request
  // above.
  result.request = std::move(request);
  return result;
}

}  // namespace rz
