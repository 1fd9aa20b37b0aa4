/*
 * Holds where the next dictation will go and turns each change into the transcript mode and send
 * control that suit it. Both setters store first and then put the new state to the presentation
 * policy, whose answer goes through `apply`; an empty answer leaves mode and control as they were.
 * The two application lookups read the same stored pair but differ in when the opaque target may
 * answer.
 */
#include "coordination/TargetTracking.h"

#include <utility>

namespace rz {

TargetTracking::TargetTracking(TargetTrackingHost& host) : host_(host) {}
TargetTracking::~TargetTracking() = default;

std::optional<std::string> TargetTracking::destinationApplicationBundleIdentifier() const {
  if (destination_ && destination_->target) {
    if (auto bundle = host_.bundleIdentifier(*destination_->target)) return bundle;
  }
  // Also reached when a destination is stored but its bundle cannot be read, so the opaque target
  // can still answer here.
  if (opaqueIBeamTarget_ && !opaqueIBeamTarget_->bundleIdentifier.empty()) return opaqueIBeamTarget_->bundleIdentifier;
  return std::nullopt;
}

std::optional<std::string> TargetTracking::dictationDestinationApplicationID() const {
  if (destination_) return destination_->target ? host_.bundleIdentifier(*destination_->target) : std::nullopt;
  if (opaqueIBeamTarget_ && !opaqueIBeamTarget_->bundleIdentifier.empty()) return opaqueIBeamTarget_->bundleIdentifier;
  return std::nullopt;
}

void TargetTracking::setDestinationActivationSelection(std::pair<int64_t, int64_t> range) {
  if (destination_) destination_->activationSelection = range;
}

void TargetTracking::setDestination(std::optional<EditableDestination> destination) {
  // The previous value is kept because the policy is given both elements and both presence flags:
  // a destination without a target is not the same as no destination.
  std::optional<EditableDestination> previous = std::exchange(destination_, std::move(destination));
  apply(DestinationPresentationPolicy::destinationChanged(
      previous ? previous->target : std::nullopt, previous.has_value(),
      destination_ ? destination_->target : std::nullopt, destination_.has_value(),
      [this](const AXElement& element) { return host_.classifyDestination(element); }));
}

void TargetTracking::refreshDestination(const Detection& detection, const std::optional<platform::Rect>& frame) {
  if (!destination_) return;
  // Assigned over the stored one: its texts keep their room from sample to
  // sample.
  destination_->detection = detection;
  destination_->frame = frame;
}

void TargetTracking::setOpaqueIBeamTarget(std::optional<OpaqueIBeamTarget> target) {
  opaqueIBeamTarget_ = std::move(target);
  apply(DestinationPresentationPolicy::opaqueTargetChanged(destination_.has_value(), opaqueIBeamTarget_));
}

void TargetTracking::apply(const std::optional<DestinationPresentation>& presentation) {
  if (!presentation) return;
  // Stored before the host is called, so a host that reads the mode back during the call gets the
  // new one.
  verifiedTranscriptDestination_ = presentation->transcriptDestination;
  host_.sendPresentationChanged(presentation->sendPresentation);
}

}  // namespace rz
