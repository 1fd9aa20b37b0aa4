#include "coordination/TargetTracking.h"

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

void TargetTracking::stop() {
  if (detector_) detector_->stop();
}

}  // namespace rz
