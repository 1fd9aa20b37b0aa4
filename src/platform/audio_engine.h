#pragma once
// The simulated audio engine standing in for the target platform's capture
// engine. It models the configuration-change notification (observers
// register for changes of exactly this engine, and a test or the simulated
// device layer posts a change), the input unit's current device, the input
// format, and the prepare/start/stop life of the engine.
//
// Capture: one input tap on bus 0 receives the microphone (the hardware's
// `MicrophoneSource`) as 1024-frame buffers in the input format, on the
// engine's own render thread. The render thread is paced by the runtime
// clock: under the system scheduler it sleeps until each buffer is due by
// itself, under an installed one (a virtual clock in tests) the buffers are
// that scheduler's timers; in stepped clocking it renders only when a test
// asks for buffers. Scripted
// failures: a start that fails, a zero input format, a missing input unit.
// When the device the engine captures from is unplugged, the engine stops
// and posts a configuration change.
//
// Thread safety: every member may be called from any thread; the tap block
// runs on the render thread, and after `removeTap` returns it is never called
// again. The engine must not be destroyed on its own render thread (a tap
// must not hold the last reference to it): destruction waits for that thread. Observers run
// on the posting thread, outside the engine's lock, so an observer may
// register or remove observers itself. A change posted while an observer is
// being removed on another thread may still reach that observer once, as with
// the notification centre it stands in for; observers should capture what
// they need by value.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/audio_buffer.h"
#include "platform/audio_devices.h"
#include "platform/clock.h"

namespace rz::platform {

class WAVFileTaps;

class AudioEngine {
 public:
  using ObserverToken = uint64_t;
  using ConfigurationChangeHandler = std::function<void()>;

  // The engine's devices are those of `hardware` (the desktop's), which must
  // outlive it.
  explicit AudioEngine(audio::AudioHardware& hardware);
  ~AudioEngine();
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
  // device's format, or the microphone's WAV file's; a zero format when
  // there is no input device or no input unit.
  Format inputFormat() const;
  // The same with its sample type and layout; an invalid (zero) format
  // when there is none.
  AudioFormat inputPCMFormat() const;
  // Scripting: the format the input node reports (none: the default).
  void setInputFormatForTesting(Format format);

  // Scripting: the input node has no audio unit (device reads and writes
  // fail, the format is zero).
  void setInputUnitMissingForTesting(bool missing);
  bool hasInputUnit() const;
  // Scripting: `start` fails.
  void failStartForTesting(bool fail);

  void prepare();
  bool isPrepared() const;
  // Starting fails (returns false) without an input device or format, or
  // when scripted to. A started engine renders (paced clocking) until
  // stopped.
  bool start();
  void stop();
  bool isRunning() const;

  // ---- The input tap.
  static constexpr uint32_t kTapBufferFrames = 1024;
  // `sampleTime` is the buffer's first frame counted from the engine's start.
  using TapBlock = std::function<void(const PCMBuffer& buffer, int64_t sampleTime)>;
  // False when the bus is not 0 or a tap is already installed.
  bool installTap(uint32_t bus, TapBlock block);
  // Unknown bus or no tap: nothing happens.
  void removeTap(uint32_t bus);
  bool hasTap() const;

  // ---- Render clocking.
  enum class Clocking { paced, stepped };
  // Takes effect at the next start.
  void setClocking(Clocking clocking);
  // Stepped clocking: renders up to `count` buffers on the render thread and
  // waits for them; fewer (0) once the engine is not running. Must not be
  // called from the render thread.
  std::size_t renderBuffers(std::size_t count);
  // Waits until the render thread has run everything handed to it so far
  // (for paced clocking under a virtual clock: the ticks it posted).
  void waitForRenderThread();
  bool runsOnRenderThread() const;

 private:
  class RenderThread;
  // Caller holds `mutex_`.
  void scheduleTickLocked(uint64_t generation);
  // Renders one buffer when running in `generation`; false otherwise.
  bool renderOne(uint64_t generation);
  void deviceUnplugged(audio::AudioObjectID device);

  audio::AudioHardware& hardware_;
  mutable std::mutex mutex_;
  ObserverToken nextToken_ = 1;
  std::map<ObserverToken, ConfigurationChangeHandler> observers_;
  audio::AudioObjectID inputDevice_ = audio::kAudioObjectUnknown;
  bool formatScripted_ = false;
  Format scriptedFormat_;
  bool prepared_ = false;
  bool running_ = false;
  bool inputUnitMissing_ = false;
  bool failStart_ = false;
  Clocking clocking_ = Clocking::paced;
  // Advanced by every start and stop, so a tick of an earlier run is dropped.
  uint64_t generation_ = 0;
  audio::AudioObjectID runningDevice_ = audio::kAudioObjectUnknown;
  AudioFormat renderFormat_;
  audio::MicrophoneSource renderSource_;
  int64_t renderedFrames_ = 0;
  Duration pacedStart_{0};
  TimerHandle tickTimer_;
  // Held while a buffer is rendered and handed to the tap, so `removeTap`
  // waits for a delivery in progress (recursive: the tap may remove itself).
  mutable std::recursive_mutex renderMutex_;
  // Shared, so a delivery holds the block by a count, not by a copy of the
  // block and everything it captured (allocations, once per buffer).
  std::shared_ptr<const TapBlock> tap_;
  PCMBuffer renderBuffer_;
  // The microphone's file read ahead, when it plays one; used under
  // `renderMutex_`.
  std::unique_ptr<WAVFileTaps> fileTaps_;
  audio::AudioHardware::ListenerToken deviceListener_ = 0;
  std::unique_ptr<RenderThread> renderThread_;
};

}  // namespace rz::platform
