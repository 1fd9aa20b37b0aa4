#include "coordination/TargetTracking.h"

#include <utility>

#include "accessibility/HybridDetector.h"

namespace rz {

TargetTracking::TargetTracking() = default;
TargetTracking::~TargetTracking() = default;

// The detector's sampling arrives with the target model; installing it now
// makes the cursor runtime count as started, so a second start does nothing.
void TargetTracking::installDetector(bool) {
  if (!detector_) detector_ = std::make_shared<HybridDetector>();
}

// Detections are acted on once the dictation flow arrives; until then no
// destination is ever prepared.
void TargetTracking::handleDetection(const Detection&) {}

std::optional<std::string> TargetTracking::destinationApplicationBundleIdentifier() const {
  return std::nullopt;
}

void TargetTracking::setDestinationActivationSelection(std::pair<int64_t, int64_t> range) {
  if (destination_) destination_->activationSelection = range;
}

void TargetTracking::setDestination(std::optional<EditableDestination> destination) {
  std::optional<EditableDestination> previous = std::exchange(destination_, std::move(destination));
  apply(DestinationPresentationPolicy::destinationChanged(
      previous ? previous->target : std::nullopt, previous.has_value(),
      destination_ ? destination_->target : std::nullopt, destination_.has_value(), classifyDestination));
}

void TargetTracking::setOpaqueIBeamTarget(std::optional<OpaqueIBeamTarget> target) {
  opaqueIBeamTarget_ = std::move(target);
  apply(DestinationPresentationPolicy::opaqueTargetChanged(destination_.has_value(), opaqueIBeamTarget_));
}

void TargetTracking::apply(const std::optional<DestinationPresentation>& presentation) {
  if (!presentation) return;
  verifiedTranscriptDestination_ = presentation->transcriptDestination;
  if (onSendPresentationChange) onSendPresentationChange(presentation->sendPresentation);
}

void TargetTracking::stop() {
  if (detector_) detector_->stop();
}

}  // namespace rz
