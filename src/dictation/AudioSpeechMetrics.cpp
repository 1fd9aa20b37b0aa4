/*
 * Measures how loud captured audio is, for three uses. AudioSpeechMetricsRecorder adds up PCM
 * blocks under a lock and yields totals from which AudioSpeechMetrics tells whether speech was
 * heard. AlternateSpeechAudioLevelReporter turns buffers into a throttled level between 0 and 1
 * and posts it to the main thread, and LocalVoiceActivityDetector turns a series of levels into
 * started and ended transitions.
 */
#include "dictation/AudioSpeechMetrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/audio_buffer.h"
#include "platform/clock.h"

namespace rz {

namespace {

double dbfs(double magnitude) { return 20 * std::log10(std::max(magnitude, 1e-9)); }

std::string oneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

int64_t AudioSpeechMetrics::capturedMilliseconds() const {
  // Whole milliseconds, rounded down; a rate below 1 gives 0 and avoids the division by zero.
  return sampleRate >= 1 ? sampleCount * 1000 / sampleRate : 0;
}

int64_t AudioSpeechMetrics::voicedMilliseconds() const {
  return sampleRate >= 1 ? voicedSampleCount * 1000 / sampleRate : 0;
}

// Because of the rounding this means 80 ms or more. At 16000 samples per second, 1279 voiced
// samples give 79 and are not speech, 1280 give 80 and are.
bool AudioSpeechMetrics::speechDetected() const { return sampleRate >= 1 && voicedMilliseconds() > 79; }

std::string AudioSpeechMetrics::diagnosticDescription() const {
  return "capturedMilliseconds=" + std::to_string(capturedMilliseconds()) + " rmsDBFS=" + oneDecimal(rmsDBFS) +
         " peakDBFS=" + oneDecimal(peakDBFS) + " voicedMilliseconds=" + std::to_string(voicedMilliseconds()) +
         " speechDetected=" + (speechDetected() ? "true" : "false");
}

void AudioSpeechMetricsRecorder::append(std::span<const uint8_t> block) {
  // Two bytes make a sample; an odd last byte is left out, so 5 bytes count as 2 samples.
  const std::size_t n = block.size() / 2;
  if (n < 1) return;
  double blockPeak = 0;
  double blockSum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Low byte first. The bytes 0x00 0x80 give 0x8000, which is -32768 and scales to -1.0.
    const auto value = static_cast<int16_t>(uint16_t(block[2 * i]) | (uint16_t(block[2 * i + 1]) << 8));
    const double x = value / 32768.0;
    blockPeak = std::max(blockPeak, std::abs(x));
    blockSum += x * x;
  }
  // A block is voiced as a whole, by its average or by its peak. One sample of 413 (about -37.99
  // dB) is enough in an otherwise silent block.
  const bool voiced = dbfs(std::sqrt(blockSum / double(n))) >= -55 || dbfs(blockPeak) >= -38;
  // Taken only after the samples have been gone through, so that snapshot waits just for the sums
  // and still sees them change together.
  std::lock_guard<std::mutex> lock(lock_);
  sampleCount_ += static_cast<int64_t>(n);
  sumOfSquares_ += blockSum;
  peakMagnitude_ = std::max(peakMagnitude_, blockPeak);
  if (voiced) voicedSampleCount_ += static_cast<int64_t>(n);
}

AudioSpeechMetrics AudioSpeechMetricsRecorder::snapshot() const {
  std::lock_guard<std::mutex> lock(lock_);
  // Taken over all samples at once, so long blocks weigh more than short ones. Before any audio
  // the zero becomes -180 dB.
  const double rms = sampleCount_ >= 1 ? std::sqrt(sumOfSquares_ / double(sampleCount_)) : 0;
  return AudioSpeechMetrics{kSampleRate, sampleCount_, voicedSampleCount_, dbfs(rms), dbfs(peakMagnitude_)};
}

AlternateSpeechAudioLevelReporter::AlternateSpeechAudioLevelReporter(const platform::Clock& clock, Publish publish,
                                                                     platform::TaskRunner& mainThread)
    : clock_(clock), publish_(std::move(publish)), mainThread_(mainThread) {}

double AlternateSpeechAudioLevelReporter::level(const float* samples, uint32_t frames, uint32_t stride) {
  if (!samples || frames == 0) return 0;
  float sum = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    const float s = samples[std::size_t{f} * stride];
    // A non-finite sample counts as silence, so the level stays in 0...1.
    if (std::isfinite(s)) sum += s * s;
  }
  const double rms = std::sqrt(double(sum) / double(frames));
  // The root lifts quiet speech in the display: an RMS of 0.01 gives about 0.28, and from 0.125
  // upwards the level is 1.
  return std::min(std::sqrt(std::max(rms, 0.0) * 8), 1.0);
}

void AlternateSpeechAudioLevelReporter::consume(const platform::PCMBuffer& buffer) {
  const double now = clock_.systemUptimeSeconds();
  {
    std::lock_guard<std::mutex> lock(lock_);
    const double since = now - lastPublishedAt_;
    // The uptime has nanosecond resolution; a nanosecond of slack keeps a
    // buffer exactly 60 ms later from losing to rounding. Not a number
    // (a clock gone wrong) is throttled too.
    if (!(since >= kMinimumIntervalSeconds - 1e-9)) return;
    // Set before the samples are looked at, so an empty buffer uses up the interval as well.
    lastPublishedAt_ = now;
  }
  const float* samples = buffer.floatChannelData(0);
  if (!samples || buffer.frameLength == 0) return;
  // The level comes from channel 0 alone. The posted closure carries copies of the callback and
  // the sample and does not touch the reporter again.
  const LocalAudioLevelSample sample{level(samples, buffer.frameLength, buffer.stride())};
  // While recording the main loop wakes for every display frame anyway; a
  // level a frame late is not seen, a wake of its own is paid for.
  mainThread_.postLazily([publish = publish_, sample] {
    if (publish) publish(sample);
  }, platform::kDisplayFrame);
}

// The attack threshold has to lie above the release level, or one level could count as both start
// and end. A value that is not finite, too low or above 1 gives way to the default.
LocalVoiceActivityDetector::LocalVoiceActivityDetector(double attackThreshold)
    : attackThreshold_(std::isfinite(attackThreshold) && attackThreshold > kReleaseLevel && attackThreshold <= 1
                           ? attackThreshold
                           : kDefaultAttackThreshold) {}

LocalVoiceActivityDetector::Transition LocalVoiceActivityDetector::observe(double level) {
  // Not a number, either infinity and negative levels all count as silence, so a broken level can
  // end speech but not start it.
  if (!std::isfinite(level) || level < 0) level = 0;
  if (level >= 1) level = 1;
  if (!isVoiceActive_) {
    consecutiveReleaseSamples_ = 0;
    // One level below the threshold starts the count over: the attack samples must come in an
    // unbroken row.
    if (level < attackThreshold_) {
      consecutiveAttackSamples_ = 0;
      return Transition::none;
    }
    if (++consecutiveAttackSamples_ < kAttackSamples) return Transition::none;
    consecutiveAttackSamples_ = 0;
    isVoiceActive_ = true;
    return Transition::started;
  }
  consecutiveAttackSamples_ = 0;
  // A level between release and attack keeps the voice active and clears the release count; a
  // level equal to kReleaseLevel already counts as quiet.
  if (level > kReleaseLevel) {
    consecutiveReleaseSamples_ = 0;
    return Transition::none;
  }
  if (++consecutiveReleaseSamples_ < kReleaseSamples) return Transition::none;
  consecutiveReleaseSamples_ = 0;
  isVoiceActive_ = false;
  return Transition::ended;
}

void LocalVoiceActivityDetector::reset() {
  // Goes back to inactive without reporting `ended`, so a caller that acted on `started` has to
  // close that itself. The threshold stays.
  isVoiceActive_ = false;
  consecutiveAttackSamples_ = 0;
  consecutiveReleaseSamples_ = 0;
}

}  // namespace rz
