#pragma once
// The on-device session's audio input: converts each captured buffer to
// the analyzer's format and offers it to the analyzer's bounded input (250
// waiting buffers, the oldest kept). The first failure (no output buffer, a
// conversion error, a full input) ends the input and is reported once;
// later buffers are ignored. Ending the input leaves what waits to be
// consumed.
//
// Threads: `append` on any thread (the render thread, or the fan-out's
// analyzer queue), one buffer at a time under the state lock, never waiting
// for the analyzer; the failure handler is called under that lock and must
// only schedule work. `finishAsynchronously` closes the input on a detached
// task. `millisecondsFromFirstAudio` on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/audio_buffer.h"
#include "platform/audio_converter.h"
#include "platform/clock.h"
#include "platform/on_device_speech.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

class AppleSpeechAudioInputStream : public std::enable_shared_from_this<AppleSpeechAudioInputStream> {
 public:
  // Buffers waiting for the analyzer; a newer one beyond this is dropped.
  static constexpr std::size_t kBufferedLimit = 250;
  static constexpr uint32_t kCapacityMarginFrames = 32;

  using FailureHandler = std::function<void(AppleSpeechAnalyzerSessionError::Case)>;

  // Throws AppleSpeechAnalyzerSessionError(audioFormatUnavailable) when no
  // converter exists from `inputFormat` to `analyzerFormat`. `clock`
  // outlives the stream.
  AppleSpeechAudioInputStream(const platform::AudioFormat& inputFormat, const platform::AudioFormat& analyzerFormat,
                              FailureHandler onFailure, const platform::Clock& clock);

  // The analyzer that reads the input; set once, before any audio.
  void connect(std::shared_ptr<platform::OnDeviceSpeech::Analysis> analysis);

  void append(const platform::PCMBuffer& buffer);
  // Closes the input on a detached task, then runs `done` there. The stream
  // is held by a shared pointer.
  void finishAsynchronously(std::function<void()> done = {});
  bool finished() const;

  // Milliseconds from the first accepted buffer to `wallTime` (reference-date
  // seconds), never negative; none before the first buffer.
  std::optional<int64_t> millisecondsFromFirstAudio(double wallTime) const;

  // ceil(frames × outputRate / inputRate) + 32.
  static uint32_t outputCapacity(uint32_t frames, double inputRate, double outputRate);

 private:
  void failLocked(AppleSpeechAnalyzerSessionError::Case failure);
  void finishLocked();

  const platform::Clock& clock_;
  const FailureHandler onFailure_;
  mutable std::mutex stateLock_;
  std::unique_ptr<platform::AudioConverter> converter_;
  std::shared_ptr<platform::OnDeviceSpeech::Analysis> analysis_;
  bool didFinish_ = false;
  bool didReportFailure_ = false;
  mutable std::mutex timingLock_;
  std::optional<double> firstAudioReceivedAt_;
};

}  // namespace rz
