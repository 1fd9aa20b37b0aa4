#pragma once
// The controller's microphone: its engine and prewarm driver, the launch
// warm-up and the engine it hands over once, the device the engine's input
// is bound to, whether a tap is on it, and the first-tap preparation (never
// held: the first tap always defers to the accepted recording). Swapping the
// engine and rebinding its device happen only while nothing captures.
//
// Threading: main thread only. The launch warm-up prepares its engine on a
// background thread and answers through the completion the owner gives,
// which the owner hops to the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/LaunchMicrophone.h"

namespace rz {
namespace platform {
class AudioEngine;
namespace audio {
class AudioHardware;
}
}  // namespace platform

class DictationMicrophoneRoute {
 public:
  using UIDProvider = std::function<std::string()>;

  // No engine: a new one over `hardware`; no driver: one over the engine.
  // The launch warm-up answers on `mainThread`, which outlives the route.
  DictationMicrophoneRoute(platform::audio::AudioHardware& hardware, UIDProvider uidProvider,
                           std::shared_ptr<platform::AudioEngine> engine,
                           std::shared_ptr<MicrophoneInputPrewarmDriving> driver, platform::TaskRunner& mainThread);

  // ---- Launch warm-up.
  bool launchWarmupStarted() const { return launchWarmupStarted_; }
  // Starts the warm-up; `answered` gets its engine (or none) once.
  void startLaunchWarmup(PreparedLaunchMicrophoneFactory factory,
                         LaunchMicrophoneWarmup::TakeCompletion answered);
  // Keeps the answer as the pending engine; returns the waiters, for the
  // owner to run once it has adopted what it can.
  std::vector<std::function<void()>> settleLaunchWarmup(std::shared_ptr<const PreparedLaunchMicrophone> prepared);
  // Runs `proceed` once the warm-up has answered (at once when none runs).
  void whenLaunchWarmupSettled(std::function<void()> proceed);
  // Swaps the pending engine in unless the controller's session is busy or
  // the engine captures; a pending engine for an older choice is dropped.
  void adoptPendingIfIdle(bool sessionBusy);

  // ---- Route.
  // Binds (when the choice changed) and verifies the engine's input; an
  // empty choice also releases a device bound earlier. Throws
  // MicrophoneInput::Unavailable.
  platform::AudioEngine& selectedInput();

  // ---- First tap.
  bool releaseFirstTapPreparation(const std::string& reason);
  void consumeFirstTapPreparation() { hasPreparedFirstTap_ = false; }
  bool hasPreparedFirstTap() const { return hasPreparedFirstTap_; }

  // A first-tap preparation is no longer held (its engine already stopped).
  void clearPreparedFirstTap() { hasPreparedFirstTap_ = false; }

  const std::shared_ptr<platform::AudioEngine>& engine() const { return engine_; }
  // Also gives the new engine its own prewarm driver.
  void setEngine(std::shared_ptr<platform::AudioEngine> engine);
  const std::shared_ptr<MicrophoneInputPrewarmDriving>& prewarmDriver() const { return driver_; }
  void setPrewarmDriver(std::shared_ptr<MicrophoneInputPrewarmDriving> driver) { driver_ = std::move(driver); }
  const std::optional<std::string>& configuredUID() const { return configuredUID_; }
  void setConfiguredUID(std::optional<std::string> uid) { configuredUID_ = std::move(uid); }
  const std::shared_ptr<const PreparedLaunchMicrophone>& pendingLaunchMicrophone() const { return pending_; }
  void setPendingLaunchMicrophone(std::shared_ptr<const PreparedLaunchMicrophone> microphone) {
    pending_ = std::move(microphone);
  }
  const std::shared_ptr<LaunchMicrophoneWarmup>& launchWarmup() const { return warmup_; }
  bool inputTapInstalled() const { return inputTapInstalled_; }
  void setInputTapInstalled(bool installed) { inputTapInstalled_ = installed; }
  const UIDProvider& uidProvider() const { return uidProvider_; }

 private:
  void followSystemDefaultInput();

  platform::audio::AudioHardware& hardware_;
  UIDProvider uidProvider_;
  std::shared_ptr<platform::AudioEngine> engine_;
  std::shared_ptr<MicrophoneInputPrewarmDriving> driver_;
  std::shared_ptr<LaunchMicrophoneWarmup> warmup_;
  bool launchWarmupStarted_ = false;
  bool launchWarmupSettled_ = false;
  std::vector<std::function<void()>> waiters_;
  std::optional<std::string> configuredUID_;
  std::shared_ptr<const PreparedLaunchMicrophone> pending_;
  bool inputTapInstalled_ = false;
  bool hasPreparedFirstTap_ = false;
};

}  // namespace rz
