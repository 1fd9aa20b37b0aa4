#pragma once
// Test signals and their measurement: sine tones written into PCM buffers of
// any format, and the frequency and level of 16-bit mono audio.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <span>
#include <vector>

#include "platform/audio_buffer.h"

namespace rz::testing {

// A tone of `frequency` Hz and peak `amplitude` (full scale 1), per channel
// gains applied; `startFrame` keeps the phase continuous across buffers.
inline platform::PCMBuffer toneBuffer(const platform::AudioFormat& format, uint32_t frames, double frequency,
                                      double amplitude, uint64_t startFrame,
                                      std::vector<double> channelGains = {}) {
  auto buffer = platform::PCMBuffer::make(format, frames);
  buffer->frameLength = frames;
  for (uint32_t c = 0; c < format.channelCount; ++c) {
    const double gain = c < channelGains.size() ? channelGains[c] : 1.0;
    for (uint32_t f = 0; f < frames; ++f) {
      const double t = double(startFrame + f) / format.sampleRate;
      const double value = gain * amplitude * std::sin(2 * std::numbers::pi * frequency * t);
      const std::size_t index = std::size_t{f} * buffer->stride();
      if (format.commonFormat == platform::AudioCommonFormat::int16) {
        buffer->int16ChannelData(c)[index] = static_cast<int16_t>(std::lround(value * 32767));
      } else {
        buffer->floatChannelData(c)[index] = static_cast<float>(value);
      }
    }
  }
  return *buffer;
}

// Little-endian 16-bit mono bytes as samples.
inline std::vector<int16_t> samplesOf(std::span<const uint8_t> bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Frequency from the rising zero crossings, interpolated to sub-sample
// precision, between the first and the last.
inline double zeroCrossingFrequency(std::span<const int16_t> samples, double sampleRate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double at = double(i - 1) + double(-samples[i - 1]) / double(samples[i] - samples[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return double(crossings - 1) * sampleRate / (last - first);
}

// RMS level in dB relative to full scale (a full-scale sine is -3.01 dBFS).
inline double rmsDBFS(std::span<const int16_t> samples) {
  double sum = 0;
  for (int16_t s : samples) sum += (double(s) / 32768.0) * (double(s) / 32768.0);
  return 10 * std::log10(sum / double(samples.size()) + 1e-20);
}

}  // namespace rz::testing
