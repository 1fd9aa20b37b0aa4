/*
 * Holds the one audio engine a dictation records from and keeps its input on the microphone the
 * user chose. At launch a warm-up prepares an engine; its answer is parked as pending, callers
 * waiting for it are released, and the engine is swapped in once nothing captures. Each start then
 * goes through selectedInput, which binds the device if the choice changed and verifies it before
 * handing out the engine. The remembered choice belongs to the current engine, so the two have to
 * change together.
 */
#include "dictation/DictationMicrophoneRoute.h"

#include "dictation/MicrophoneInput.h"
#include "foundation/Diagnostics.h"
#include "platform/audio_engine.h"

namespace rz {

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// The engine must stay declared ahead of the driver: members initialise in declaration order, and
// the default driver is built over engine_, the parameter having been moved from.
DictationMicrophoneRoute::DictationMicrophoneRoute(platform::audio::AudioHardware& hardware, UIDProvider uidProvider,
                                                   std::shared_ptr<platform::AudioEngine> engine,
                                                   std::shared_ptr<MicrophoneInputPrewarmDriving> driver,
                                                   platform::TaskRunner& mainThread)
    : hardware_(hardware),
      uidProvider_(std::move(uidProvider)),
      engine_(engine ? std::move(engine) : std::make_shared<platform::AudioEngine>(hardware)),
      driver_(driver ? std::move(driver) : std::make_shared<SystemMicrophoneInputPrewarmDriver>(engine_)),
      warmup_(std::make_shared<LaunchMicrophoneWarmup>(mainThread)) {}

void DictationMicrophoneRoute::startLaunchWarmup(PreparedLaunchMicrophoneFactory factory,
                                                 LaunchMicrophoneWarmup::TakeCompletion answered) {
  warmup_->start(true, std::move(factory));
  Diagnostics::shared().record("[LaunchMicrophoneWarmup] phase=started capture=false");
  // Set before the answer is asked for, so the warm-up already counts as started if the answer
  // comes at once.
  launchWarmupStarted_ = true;
  warmup_->take(std::move(answered));
}

std::vector<std::function<void()>> DictationMicrophoneRoute::settleLaunchWarmup(
    std::shared_ptr<const PreparedLaunchMicrophone> prepared) {
  if (prepared) {
    pending_ = std::move(prepared);
  } else {
    Diagnostics::shared().record("[LaunchMicrophoneWarmup] phase=unavailable capture=false");
  }
  // Set for a failed warm-up too, or the waiters would be held for good. It also stands before the
  // owner runs them, so a waiter that asks again proceeds at once and doesn't queue.
  launchWarmupSettled_ = true;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  return waiters;
}

void DictationMicrophoneRoute::whenLaunchWarmupSettled(std::function<void()> proceed) {
  if (launchWarmupStarted_ && !launchWarmupSettled_) {
    waiters_.push_back(std::move(proceed));
    return;
  }
  proceed();
}

void DictationMicrophoneRoute::adoptPendingIfIdle(bool sessionBusy) {
  if (!pending_) return;
  // The pending engine is kept here, so a later call can still adopt it once the capture or
  // session is over.
  if ((engine_ && engine_->isRunning()) || inputTapInstalled_ || sessionBusy) return;
  // Taken out before the choice is compared, so an engine prepared for another microphone is
  // dropped and not tried again.
  auto prepared = std::move(pending_);
  pending_.reset();
  if (prepared->microphoneUID != uidProvider_()) return;
  // Recorded along with the engine, so selectedInput doesn't bind a device that is already in
  // place.
  configuredUID_ = prepared->microphoneUID;
  setEngine(prepared->engine);
  Diagnostics::shared().record("[LaunchMicrophoneWarmup] phase=ready inputMilliseconds=" +
                               std::to_string(prepared->inputMilliseconds) +
                               " prepareMilliseconds=" + std::to_string(prepared->prepareMilliseconds) +
                               " capture=false");
}

// The driver is rebuilt because the old one works on the old engine. The remembered choice isn't
// touched, so a caller whose engine is bound differently sets that as well.
void DictationMicrophoneRoute::setEngine(std::shared_ptr<platform::AudioEngine> engine) {
  engine_ = std::move(engine);
  driver_ = std::make_shared<SystemMicrophoneInputPrewarmDriver>(engine_);
}

void DictationMicrophoneRoute::followSystemDefaultInput() {
  // The unit's device reads as the default device while it follows the
  // default, so only a different device shows an earlier binding.
  const auto bound = engine_->inputDevice();
  const auto systemDefault = hardware_.defaultInputDevice();
  // With the unit on device 52 and the default at 41 this is true; with both at 41 it is false. If
  // the default can't be read, a known bound device counts as elsewhere, while an unreadable
  // binding doesn't.
  const bool elsewhere = bound.status == platform::audio::kNoError &&
                         bound.value != platform::audio::kAudioObjectUnknown &&
                         (systemDefault.status != platform::audio::kNoError || bound.value != systemDefault.value);
  const bool capturing = engine_->isRunning() || inputTapInstalled_;
  // A device is swapped only on an engine that neither runs nor taps (as at
  // every start); a capturing engine on another device is refused rather
  // than left recording from it.
  if (capturing) {
    if (elsewhere) throw MicrophoneInput::Unavailable();
    return;
  }
  // The unknown device stands for no fixed device and lets the unit follow the default. A failure
  // matters only if the unit is on another device; otherwise it already records from the right
  // one.
  if (engine_->setInputDevice(platform::audio::kAudioObjectUnknown) != platform::audio::kNoError) {
    if (elsewhere) throw MicrophoneInput::Unavailable();
    return;
  }
  if (elsewhere)
    Diagnostics::shared().record("[MicrophoneInput] phase=followed_system_default previousDevice=" +
                                 std::to_string(bound.value));
}

platform::AudioEngine& DictationMicrophoneRoute::selectedInput() {
  const std::string uid = uidProvider_();
  // No remembered choice means nothing was bound yet, which differs from an empty one, the system
  // default. The choice is stored only after bind returns, so a bind that throws is tried again
  // next time.
  if (!configuredUID_ || *configuredUID_ != uid) {
    MicrophoneInput::bind(*engine_, uid);
    configuredUID_ = uid;
  }
  // Binding the system default touches nothing, so an input still pointed at
  // the previously chosen device would keep recording from it after the user
  // went back to the default.
  if (uid.empty()) followSystemDefaultInput();
  try {
    MicrophoneInput::verify(*engine_, uid);
  } catch (const MicrophoneInput::Unavailable&) {
    // An idle engine gets one more bind, whose own exception reaches the caller. A capturing
    // engine is left alone, since rebinding would change the device in the middle of a recording.
    if (engine_->isRunning() || inputTapInstalled_) throw;
    MicrophoneInput::bind(*engine_, uid);
  }
  Diagnostics::shared().record("[MicrophoneInput] phase=capture_route_verified systemDefault=" + boolText(uid.empty()));
  return *engine_;
}

// The result tells whether a preparation was held; if none was, the engine isn't stopped, so a
// running capture isn't cut off.
bool DictationMicrophoneRoute::releaseFirstTapPreparation(const std::string& reason) {
  if (!hasPreparedFirstTap_) return false;
  hasPreparedFirstTap_ = false;
  if (driver_) driver_->stopEngine();
  Diagnostics::shared().record("[MicrophonePrewarm] trigger=first_tap phase=released reason=" + reason +
                               " inputTapInstalled=" + boolText(inputTapInstalled_) +
                               " engineRunning=" + boolText(driver_ && driver_->isEngineRunning()));
  return true;
}

}  // namespace rz
