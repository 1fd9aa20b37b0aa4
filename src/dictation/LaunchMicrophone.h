#pragma once
// Binding and preparing an audio engine ahead of the first recording, off
// the main thread, and the controller's handle on its engine.
//
// `PreparedLaunchMicrophone::prepare` runs on any thread and touches only
// the engine it creates. `LaunchMicrophoneWarmup` is main-thread only; its
// factory runs on a background thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rz {
namespace platform {
class AudioEngine;
class Clock;
class MicrophoneAuthorization;
class TaskRunner;
namespace audio {
class AudioHardware;
}
}  // namespace platform

// An engine whose input is bound to a microphone and which is prepared but
// not started and has no tap.
struct PreparedLaunchMicrophone {
  std::string microphoneUID;  // empty: the system default input
  std::shared_ptr<platform::AudioEngine> engine;
  int64_t inputMilliseconds = 0;
  int64_t prepareMilliseconds = 0;

  // Nothing without microphone access, when binding fails, or when the input
  // format has no sample rate or no channel. Blocking.
  // `authorization` and `hardware` are the desktop's; the two durations are
  // read on `clock`.
  static std::shared_ptr<const PreparedLaunchMicrophone> prepare(const std::string& uid,
                                                                 const platform::MicrophoneAuthorization& authorization,
                                                                 platform::audio::AudioHardware& hardware,
                                                                 const platform::Clock& clock);
};

using PreparedLaunchMicrophoneFactory =
    std::function<std::shared_ptr<const PreparedLaunchMicrophone>()>;

// One-shot launch warm-up: runs the factory once in the background and hands
// its result out at most once.
class LaunchMicrophoneWarmup : public std::enable_shared_from_this<LaunchMicrophoneWarmup> {
 public:
  using TakeCompletion = std::function<void(std::shared_ptr<const PreparedLaunchMicrophone>)>;

  // Takers are answered on `mainThread`, which outlives every warm-up.
  explicit LaunchMicrophoneWarmup(platform::TaskRunner& mainThread) : mainThread_(mainThread) {}

  // Starts the factory on a background thread unless a task exists or the
  // warm-up was consumed.
  void start(bool authorized, PreparedLaunchMicrophoneFactory factory);
  // Completes on the main thread with the result, once; later takers (and
  // takers without a task) get nothing.
  void take(TakeCompletion completion);

  bool hasTask() const { return state_ != nullptr; }
  bool consumed() const { return consumed_; }

 private:
  struct TaskState;
  platform::TaskRunner& mainThread_;
  std::shared_ptr<TaskState> state_;
  bool consumed_ = false;
};

// The controller's handle on its audio engine.
class MicrophoneInputPrewarmDriving {
 public:
  virtual ~MicrophoneInputPrewarmDriving() = default;
  virtual bool isEngineRunning() const = 0;
  virtual void stopEngine() = 0;
};

class SystemMicrophoneInputPrewarmDriver final : public MicrophoneInputPrewarmDriving {
 public:
  explicit SystemMicrophoneInputPrewarmDriver(std::shared_ptr<platform::AudioEngine> audioEngine)
      : audioEngine_(std::move(audioEngine)) {}
  bool isEngineRunning() const override;
  void stopEngine() override;
  const std::shared_ptr<platform::AudioEngine>& audioEngine() const { return audioEngine_; }

 private:
  std::shared_ptr<platform::AudioEngine> audioEngine_;
};

}  // namespace rz
