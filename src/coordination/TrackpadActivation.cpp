#include "coordination/TrackpadActivation.h"

#include "gestures/RawTrackpadMonitor.h"

namespace rz {

TrackpadActivation::TrackpadActivation() = default;
TrackpadActivation::~TrackpadActivation() = default;

// The monitor arrives with the trackpad transport health of the dictation
// flow; until then the cursor runtime installs none.
void TrackpadActivation::configureTrackpadGesture() {}

void TrackpadActivation::stop() {
  ++monitorGeneration_;
  if (monitor_) monitor_->stop();
  monitor_.reset();
  cancelAndClearTask(healthTimeoutTask_);
  cancelAndClearTask(recoveryTask_);
  recoveryAttempt_ = 0;
  cancelAndClearTask(wakeToken_);
}

}  // namespace rz
