#pragma once
// Installing the one input tap of a recording and starting the engine, and
// ending capture again. Three starters, one per provider arrangement, differ
// only in the handler the tap feeds, whether the network-quality tracker is
// told, and their log line:
//   - `startAudioCapture`: the alternate provider's streamer (or, given a
//     fan-out, the fan-out);
//   - `startAppleSpeechAudioCapture`: the on-device analyzer's input;
//   - `startHybridProviderAudioCapture`: the hybrid fan-out.
// Every handler also feeds the level reporter. The installed block observes
// the capture's first buffer before the handler.
//
// Threads: the starters, `removeInputTapIfNeeded` and the engine stop run on
// the main thread, as does everything they call on the host. The installed
// tap block runs on the engine's render thread, one buffer at a time: it
// copies or converts one buffer and checks the level throttle, and never
// waits for the main thread (only the level reporter posts to it, at most
// once every 60 ms). The first-buffer observation is touched only there.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dictation/AudioSpeechMetrics.h"
#include "dictation/DictationAppleSpeechStarting.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "platform/audio_buffer.h"
#include "platform/audio_engine.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

class AppleSpeechAnalyzerSession;
class DictationLatencyTrace;
class DictationNetworkQualityTracker;
class FirstAudioBufferObservation;
class MicrophoneInputPrewarmDriving;

class DictationAudioCapture {
 public:
  // What the controller lends the capture. Main thread.
  class Host {
   public:
    virtual ~Host() = default;
    virtual platform::AudioEngine& audioEngine() = 0;
    virtual MicrophoneInputPrewarmDriving& microphoneInputPrewarmDriver() = 0;
    virtual bool inputTapInstalled() const = 0;
    virtual void setInputTapInstalled(bool installed) = 0;
    virtual std::shared_ptr<DictationLatencyTrace> latencyTrace() = 0;
    virtual void consumeFirstTapMicrophonePreparation() = 0;
    virtual void clearPreparedMicrophoneInputForFirstTap() = 0;
    // Capture has started: `recordingStartedAt` (seconds since the reference
    // date) is set and the state becomes recording.
    virtual void captureStarted(double recordingStartedAt) = 0;
    virtual std::shared_ptr<DictationNetworkQualityTracker> networkQualityTracker() = 0;
    virtual DevelopmentTranscriptionProvider activeTranscriptionProvider() const = 0;
    virtual void recordStartupPhase(const std::string& phase, const std::string& detail) = 0;
    // The terminal failure of the session.
    virtual void fail(const std::string& message, bool requiresAppUpdate) = 0;
  };

  using TapHandler = std::function<void(const platform::PCMBuffer& buffer)>;

  static constexpr uint32_t kTapBufferFrames = platform::AudioEngine::kTapBufferFrames;
  static constexpr const char* kCategory = "OnboardingSystem";

  // Each handler first hands the buffer to its consumer, then to the level
  // reporter.
  static TapHandler makeAudioTapHandler(std::shared_ptr<AlternateSpeechAudioInput> streamer,
                                        std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter);
  static TapHandler makeHybridProviderAudioTapHandler(std::shared_ptr<HybridProviderAudioFanout> fanout,
                                                      std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter);
  static TapHandler makeAppleSpeechAudioTapHandler(std::shared_ptr<AppleSpeechAnalyzerSession> session,
                                                   std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter);
  // The same for the analyzer session the controller's on-device start made.
  static TapHandler makeAppleSpeechAudioTapHandler(std::shared_ptr<DictationAppleSpeechSession> session,
                                                   std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter);
  // The block installed on the engine: the observation, then the handler.
  // A buffer without frames carries no audio and goes to neither.
  static platform::AudioEngine::TapBlock observedAudioTap(TapHandler handler,
                                                          std::shared_ptr<FirstAudioBufferObservation> observation);

  // The capture's times are read on `clock`, which outlives it and may be
  // read on the render thread.
  DictationAudioCapture(Host& host, const platform::Clock& clock) : host_(host), clock_(clock) {}

  // True once the engine runs and the controller records; false when the
  // engine failed to start (the failure is then already reported).
  // `relativeToCue` is the caller's word for when capture begins relative to
  // the listening cue. With a fan-out the streamer is not fed.
  bool startAudioCapture(const platform::AudioFormat& format, std::shared_ptr<AlternateSpeechAudioInput> streamer,
                         std::shared_ptr<HybridProviderAudioFanout> hybridFanout,
                         std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter, uint64_t sessionID,
                         const std::string& relativeToCue);
  bool startAppleSpeechAudioCapture(const platform::AudioFormat& format,
                                    std::shared_ptr<AppleSpeechAnalyzerSession> session,
                                    std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter,
                                    uint64_t sessionID, const std::string& relativeToCue);
  bool startAppleSpeechAudioCapture(const platform::AudioFormat& format,
                                    std::shared_ptr<DictationAppleSpeechSession> session,
                                    std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter,
                                    uint64_t sessionID, const std::string& relativeToCue);
  bool startHybridProviderAudioCapture(const platform::AudioFormat& format,
                                       std::shared_ptr<HybridProviderAudioFanout> fanout,
                                       std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter,
                                       uint64_t sessionID, const std::string& relativeToCue);

  // Removes the tap when one is installed; the engine keeps running.
  void removeInputTapIfNeeded();
  // Stops the engine; the tap stays. `reason` is the caller's note.
  void stopAudioEngineAndReleaseFirstTapPreparation(const std::string& reason);

 private:
  struct Variant;
  bool startAppleSpeech(const platform::AudioFormat& format, TapHandler handler, uint64_t sessionID,
                        const std::string& relativeToCue);
  bool start(TapHandler handler, const Variant& variant);

  Host& host_;
  const platform::Clock& clock_;
};

}  // namespace rz
