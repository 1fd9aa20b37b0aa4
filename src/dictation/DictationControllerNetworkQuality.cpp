// The dictation controller's watch on the network while it records: the
// quality tracker's verdicts, and its stalls handed to the alternate lane's
// socket ping, which tells a stalled connection from a quiet one.
//
// Threading: main thread only, as the rest of the controller.

#include "dictation/DictationAlternateLane.h"
#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/NetworkQualitySignals.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "foundation/Diagnostics.h"

namespace rz {

// The tracker's verdicts and stalls reach this controller, and the path
// observer's updates the tracker.
void DictationController::observeNetworkQuality() {
  if (!configuration_.networkQualityTracker) return;
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  configuration_.networkQualityTracker->onStateChange = [weakSelf](const DictationNetworkQualityState& state) {
    auto self = weakSelf.lock();
    if (!self) return;
    // A verdict about a session that is being repaired would contradict
    // what the repair shows.
    if (self->speechStream_->recoveryPending()) return;
    if (state.kind == DictationNetworkQualityState::Kind::recovered)
      self->alternate_->cancelPingProbe("warning_recovered");
    self->observer_->networkQualityChanged(state);
  };
  configuration_.networkQualityTracker->onStreamingStall = [weakSelf](uint64_t sessionID) {
    if (auto self = weakSelf.lock()) self->alternate_->startPingProbe(sessionID);
  };
  if (configuration_.networkPathObserver) {
    std::weak_ptr<DictationNetworkQualityTracker> weakTracker = configuration_.networkQualityTracker;
    configuration_.networkPathObserver->onUpdate = [weakTracker](const NetworkPathSnapshot& path) {
      if (auto tracker = weakTracker.lock()) tracker->pathChanged(path);
    };
    configuration_.networkPathObserver->startIfNeeded();
  }
}

}  // namespace rz
