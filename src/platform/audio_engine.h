#pragma once
// The simulated audio engine standing in for the target platform's capture
// engine. It models the configuration-change notification (observers
// register for changes of exactly this engine, and a test or the simulated
// device layer posts a change), the input unit's current device, the input
// format, and the prepare/start/stop life of the engine.
//
// Thread safety: every member may be called from any thread. Observers run
// on the posting thread, outside the engine's lock, so an observer may
// register or remove observers itself. A change posted while an observer is
// being removed on another thread may still reach that observer once, as with
// the notification centre it stands in for; observers should capture what
// they need by value.

#include <cstdint>
#include <functional>

#include "platform/audio_devices.h"
#include <map>
#include <mutex>

namespace rz::platform {

class AudioEngine {
 public:
  using ObserverToken = uint64_t;
  using ConfigurationChangeHandler = std::function<void()>;

  // The engine's devices are those of `hardware` (the desktop's), which must
  // outlive it.
  explicit AudioEngine(audio::AudioHardware& hardware) : hardware_(hardware) {}
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Registers `handler` for this engine's configuration changes; the token
  // removes it again.
  ObserverToken addConfigurationChangeObserver(ConfigurationChangeHandler handler);
  // Unknown or already removed tokens are ignored.
  void removeObserver(ObserverToken token);
  // Tells every registered observer, in registration order, on this thread.
  void postConfigurationChange();

  std::size_t observerCount() const;
  audio::AudioHardware& hardware() const { return hardware_; }

  // The input unit's current device; kAudioObjectUnknown follows the system
  // default input. Setting a device the hardware does not list answers
  // kAudioHardwareBadObjectError and changes nothing.
  audio::OSStatus setInputDevice(audio::AudioObjectID device);
  audio::PropertyAnswer<audio::AudioObjectID> inputDevice() const;

  struct Format {
    double sampleRate = 48000;
    uint32_t channelCount = 1;
  };
  // Output format of the input node, bus 0: the bound (or default) input
  // device's format; a zero format when there is no input device.
  Format inputFormat() const;
  // Scripting: the format the input node reports (none: the default).
  void setInputFormatForTesting(Format format);

  void prepare();
  bool isPrepared() const;
  // Starting fails (returns false) without an input device.
  bool start();
  void stop();
  bool isRunning() const;

 private:
  audio::AudioHardware& hardware_;
  mutable std::mutex mutex_;
  ObserverToken nextToken_ = 1;
  std::map<ObserverToken, ConfigurationChangeHandler> observers_;
  audio::AudioObjectID inputDevice_ = audio::kAudioObjectUnknown;
  bool formatScripted_ = false;
  Format scriptedFormat_;
  bool prepared_ = false;
  bool running_ = false;
};

}  // namespace rz::platform
