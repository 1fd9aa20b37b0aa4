#pragma once
// Measuring the captured audio: how much of a recording was voiced
// (`AudioSpeechMetrics`, `AudioSpeechMetricsRecorder`), a throttled 0-to-1
// loudness for the live indicators (`AlternateSpeechAudioLevelReporter`),
// and speech-started/speech-ended transitions with hysteresis
// (`LocalVoiceActivityDetector`). The arithmetic is fixed: the same inputs
// give the same numbers.
//
// Threads: the recorder, any thread (one lock held for a few additions);
// the reporter's `consume`, the render thread, publishing on the main
// thread; the detector, a value confined to its owner (the main thread).

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace rz {
namespace platform {
class Clock;
class PCMBuffer;
class TaskRunner;
}  // namespace platform

struct AudioSpeechMetrics {
  int64_t sampleRate = 0;
  int64_t sampleCount = 0;
  int64_t voicedSampleCount = 0;
  double rmsDBFS = 0;
  double peakDBFS = 0;

  bool operator==(const AudioSpeechMetrics&) const = default;

  // Whole milliseconds, truncated; 0 without a sample rate.
  int64_t capturedMilliseconds() const;
  int64_t voicedMilliseconds() const;
  // At least 80 ms voiced.
  bool speechDetected() const;
  // "capturedMilliseconds=… rmsDBFS=%.1f peakDBFS=%.1f voicedMilliseconds=… speechDetected=…"
  std::string diagnosticDescription() const;
};

// Sums 16 kHz 16-bit little-endian mono blocks. A block counts as voiced in
// full when its RMS is at least -55 dBFS or its peak at least -38 dBFS, so
// the caller's block size is part of the measurement.
class AudioSpeechMetricsRecorder {
 public:
  static constexpr int64_t kSampleRate = 16000;

  // An odd trailing byte is ignored; a block without a whole sample changes
  // nothing.
  void append(std::span<const uint8_t> block);
  // Levels of an empty recorder are -180 dBFS.
  AudioSpeechMetrics snapshot() const;

 private:
  mutable std::mutex lock_;
  int64_t sampleCount_ = 0;
  int64_t voicedSampleCount_ = 0;
  double sumOfSquares_ = 0;
  double peakMagnitude_ = 0;
};

struct LocalAudioLevelSample {
  double amplitudeLevel = 0;  // 0...1
  bool operator==(const LocalAudioLevelSample&) const = default;
};

// At most one level every 60 ms of system uptime on the given clock. The
// slot is taken before the buffer is examined; a buffer without 32-bit float
// samples takes it and publishes nothing. Non-finite samples count as 0.
class AlternateSpeechAudioLevelReporter {
 public:
  using Publish = std::function<void(LocalAudioLevelSample)>;
  static constexpr double kMinimumIntervalSeconds = 0.06;

  // `publish` runs on `mainThread`, one task per accepted buffer, at the
  // loop's next wake within one display frame. `clock` and `mainThread`
  // outlive the reporter; the clock is read on the render thread.
  AlternateSpeechAudioLevelReporter(const platform::Clock& clock, Publish publish, platform::TaskRunner& mainThread);

  void consume(const platform::PCMBuffer& buffer);

  // The level of channel 0 of a float buffer, as published: min(sqrt(rms × 8), 1).
  static double level(const float* samples, uint32_t frames, uint32_t stride);

 private:
  const platform::Clock& clock_;
  std::mutex lock_;
  double lastPublishedAt_ = 0;
  Publish publish_;
  platform::TaskRunner& mainThread_;
};

class LocalVoiceActivityDetector {
 public:
  enum class Transition { none, started, ended };
  static constexpr double kDefaultAttackThreshold = 0.18;
  static constexpr double kReleaseLevel = 0.1;
  static constexpr int kAttackSamples = 2;
  static constexpr int kReleaseSamples = 7;

  // A finite threshold above 0.1 and at most 1 is used as given; any other
  // gives 0.18.
  explicit LocalVoiceActivityDetector(double attackThreshold = kDefaultAttackThreshold);

  Transition observe(double level);
  // Clears the flag and the counters; keeps the threshold.
  void reset();

  bool isVoiceActive() const { return isVoiceActive_; }
  double attackThreshold() const { return attackThreshold_; }

 private:
  bool isVoiceActive_ = false;
  double attackThreshold_;
  int consecutiveAttackSamples_ = 0;
  int consecutiveReleaseSamples_ = 0;
};

}  // namespace rz
