/*
 * Turns one recogniser decision at a time into calls on the host and keeps no state of its own
 * between decisions. The dispatcher chooses by the decision's type: rejections and an invalid
 * transport close both warm-ups directly, while taps go to their own handlers together with the
 * gesture context. Warm-ups begun by a first tap stay open when its handler returns, so a later
 * decision has to close them. Points arrive in Quartz coordinates and are converted to AppKit
 * where the bubbles or the activation need them.
 */
#include "coordination/TrackpadGestureDecisions.h"

#include <utility>

#include "accessibility/AccessibilitySupport.h"
#include "foundation/Diagnostics.h"

namespace rz {

namespace {

void logLine(const std::string& message) { Diagnostics::shared().recordWithRemoteReceipt(message); }

}  // namespace

TrackpadGestureDecisions::TrackpadGestureDecisions(const platform::Screens& screens,
                                                   TrackpadGestureDecisionsHost& host)
    : screens_(screens), host_(host) {}

// The conversion may give none, and the callers differ on it: a first tap then skips the bubble
// test and still warms up, a double tap is rejected.
std::optional<platform::Point> TrackpadGestureDecisions::appKitPoint(platform::Point quartzPoint) const {
  return AccessibilitySupport::appKitPoint(screens_, quartzPoint);
}

// Both warm-ups end with the same verdict and reason. Nothing here asks whether either was begun,
// so the host must accept a finish without a matching begin.
void TrackpadGestureDecisions::endPrewarms(bool accepted, const std::string& reason) {
  host_.finishSpeechAnticipation(accepted, reason);
  host_.finishMicrophonePrewarm(accepted, reason);
}

void TrackpadGestureDecisions::handleProductionTrackpadEvent(const TrackpadTapEvent& event) {
  const auto& decision = event.decision;
  if (const auto* tap = decision.as<TrackpadTapDecision::FirstTap>()) {
    handleFirstTap(*tap, event.context);
  } else if (const auto* click = decision.as<TrackpadTapDecision::RejectedPhysicalClick>()) {
    endPrewarms(false, "physical_click");
    // A click can come without a finger count, which is why this is the one rejection that may log
    // "unknown".
    logLine("[TrackpadGesture] tap=rejected reason=physical_click fingerCount=" +
            (click->fingerCount ? std::to_string(*click->fingerCount) : std::string("unknown")));
  } else if (const auto* count = decision.as<TrackpadTapDecision::RejectedTouchCount>()) {
    endPrewarms(false, "touch_count");
    logLine("[TrackpadGesture] tap=rejected reason=touch_count observedMaximumFingerCount=" +
            std::to_string(count->observedMaximumFingerCount));
  } else if (const auto* movement = decision.as<TrackpadTapDecision::RejectedMovement>()) {
    endPrewarms(false, "movement");
    logLine("[TrackpadGesture] tap=rejected reason=movement fingerCount=" + std::to_string(movement->fingerCount));
  } else if (const auto* duration = decision.as<TrackpadTapDecision::RejectedDuration>()) {
    endPrewarms(false, "duration");
    logLine("[TrackpadGesture] tap=rejected reason=duration fingerCount=" + std::to_string(duration->fingerCount));
  } else if (const auto* continuation = decision.as<TrackpadTapDecision::RejectedContactContinuation>()) {
    endPrewarms(false, "contact_continuation");
    logLine("[TrackpadGesture] tap=rejected reason=contact_continuation fingerCount=" +
            std::to_string(continuation->fingerCount));
  } else if (const auto* invalid = decision.as<TrackpadTapDecision::TransportInvalid>()) {
    // The second tap is no longer to be expected from this transport, so the warm-ups end as for a
    // rejected tap, and the monitor's own reason goes on to the quarantine.
    host_.recordNotice(std::string(kTransportInvalidNotice));
    endPrewarms(false, "transport_invalid");
    host_.quarantineTransport(std::string(kLogScope), invalid->reason);
  } else if (const auto* doubleTap = decision.as<TrackpadTapDecision::DoubleTap>()) {
    handleDoubleTap(*doubleTap, event.context);
  } else if (decision.is<TrackpadTapDecision::TransportHealthy>()) {
    // A healthy transport says nothing about a tap, so warm-ups in progress are left alone.
    host_.promoteTransport(std::string(kLogScope));
  }
}

void TrackpadGestureDecisions::handleFirstTap(const TrackpadTapDecision::FirstTap& tap,
                                              const std::optional<TrackpadGestureContext>& context) {
  const std::optional<platform::Point> quartzPoint = context ? context->quartzPoint : std::nullopt;
  // A tap on the field being dictated into keeps recognition, so its double
  // tap can end the dictation.
  if (tap.fingerCount == 1 && quartzPoint &&
      host_.recordingGestureDestinationMatches(*quartzPoint)) {
    // This return neither begins nor ends a warm-up.
    return;
  }
  // The point can only come from the context, so a set point also proves that the context may be
  // dereferenced below.
  if (quartzPoint) {
    if (const auto point = appKitPoint(*quartzPoint);
        point && host_.floatingInterfaceTakesTap(*point, context->windowOwnerPID)) {
      // The bubbles own this tap; recognition starts over so that the next tap is not paired with
      // it.
      host_.resetRecognition();
      endPrewarms(false, "outside_popup_preserved");
      logLine("[TrackpadGesture] tap=first result=outside_popup_preserved retainedForDoubleTap=false");
      return;
    }
  }
  // With two fingers, for example, no speech anticipation begins, yet the microphone call below is
  // still made with a count of 2.
  if (tap.fingerCount == 1 && host_.dictationIdle()) {
    host_.beginSpeechAnticipation(std::string(kFirstTapTrigger));
  }
  // The lease checks idleness and the finger count itself.
  host_.beginMicrophonePrewarm(tap.fingerCount, tap.durationMilliseconds);
  logLine("[TrackpadGesture] tap=first result=waiting");
}

void TrackpadGestureDecisions::handleDoubleTap(const TrackpadTapDecision::DoubleTap& tap,
                                               const std::optional<TrackpadGestureContext>& context) {
  std::optional<platform::Point> appKit;
  // One empty result covers every refusal: a finger count other than one, no context, no Quartz
  // point, or a point that cannot be converted.
  if (tap.fingerCount == 1 && context && context->quartzPoint) appKit = appKitPoint(*context->quartzPoint);
  if (!appKit) {
    endPrewarms(false, "recognition_context_or_finger_count");
    logLine("[TrackpadGesture] activation=rejected reason=recognition_context_or_finger_count");
    return;
  }
  logLine("[TrackpadGesture] gesture=oneFingerDoubleTap result=recognized intervalMs=" +
          std::to_string(tap.intervalMilliseconds) +
          " reusedPathIdentifier=" + (tap.reusedPathIdentifier ? "true" : "false"));
  // Both optionals are set here, because the AppKit point is filled only when the context and its
  // Quartz point exist.
  const bool accepted = host_.activate(*appKit, *context->quartzPoint, *context,
                                 GestureActivationTrigger::trackpadDoubleTap);
  // The warm-ups wait for the activation's answer, since that answer is their verdict.
  endPrewarms(accepted, accepted ? "second_tap_accepted" : "second_tap_rejected");
}

}  // namespace rz
