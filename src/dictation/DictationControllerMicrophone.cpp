// The dictation controller's microphone preparation: the launch warm-up and
// the first tap's preparation ahead of a start.
//
// Threading: main thread only, as the rest of the controller.

#include "dictation/DictationController.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/MicrophoneInput.h"
#include "foundation/Diagnostics.h"

namespace rz {

// Warms the microphone up once at launch, provided the controller is idle and permission is
// already granted, so this path never starts the warm-up without it. The result comes back through
// a callback that settles the warm-up, offers the microphone for adoption and then releases
// whoever was waiting. A first tap prepares no input; it only keeps the prepared providers alive
// for the start that follows.
void DictationController::prepareMicrophoneAtLaunch(PreparedLaunchMicrophoneFactory factory) {
  if (microphone_->launchWarmupStarted() || state_ != State::idle) return;
  if (configuration_.microphoneAuthorizationProvider() != platform::MicrophoneAuthorizationStatus::authorized) {
    Diagnostics::shared().record("[LaunchMicrophoneWarmup] phase=skipped reason=permission_not_authorized");
    return;
  }
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  microphone_->startLaunchWarmup(std::move(factory), [weakSelf](std::shared_ptr<const PreparedLaunchMicrophone> prepared) {
    auto self = weakSelf.lock();
    if (!self) return;
    const bool ready = prepared != nullptr;
    // Settling comes first and hands the waiters over, so that they run after the adoption
    // attempt. A null result skips the adoption but still runs them, so a failed warm-up leaves
    // nobody waiting.
    auto waiters = self->microphone_->settleLaunchWarmup(std::move(prepared));
    if (ready) self->adoptLaunchMicrophoneIfIdle();
    for (auto& waiter : waiters) waiter();
  });
}

void DictationController::adoptLaunchMicrophoneIfIdle() {
  // The argument says whether the controller is busy. Idle and requesting permission both give
  // false.
  microphone_->adoptPendingIfIdle(state_ == State::recording || state_ == State::finishing ||
                                  state_ == State::recovering || state_ == State::recoveryAvailable);
}

bool DictationController::prepareMicrophoneInputForFirstTap() {
  // Every path returns false, the last one included, because the input is set up by the accepted
  // recording. The pending release is cancelled only after both checks pass.
  if (state_ != State::idle) {
    Diagnostics::shared().record("[MicrophonePrewarm] trigger=first_tap phase=skipped reason=dictation_not_idle state=" + stateName(state_));
    return false;
  }
  if (configuration_.microphoneAuthorizationProvider() != platform::MicrophoneAuthorizationStatus::authorized) {
    Diagnostics::shared().record("[MicrophonePrewarm] trigger=first_tap phase=skipped reason=microphone_permission_not_authorized");
    return false;
  }
  // The providers prepared for this field stay for the coming start.
  preparation_->cancelPendingRelease();
  Diagnostics::shared().record("[MicrophonePrewarm] trigger=first_tap phase=deferred reason=preserve_gesture_responsiveness "
      "setupOwner=accepted_recording inputTapInstalled=false audioUpload=false");
  return false;
}

bool DictationController::releaseFirstTapMicrophonePreparation(const std::string& reason) {
  // Outside idle the preparation is left alone and false is returned.
  if (state_ != State::idle) return false;
  return microphone_->releaseFirstTapPreparation(reason);
}

}  // namespace rz
