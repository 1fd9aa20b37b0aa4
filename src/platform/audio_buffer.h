#pragma once
// Captured audio as the capture tap hands it on: a PCM buffer with its format.
// Deliberately small; the simulated engine's tap grows it as capture needs.

#include <cstdint>

namespace rz::platform {

struct AudioFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;

  bool operator==(const AudioFormat&) const = default;
};

struct PCMBuffer {
  AudioFormat format;
  uint32_t frameLength = 0;  // valid frames in the buffer
};

}  // namespace rz::platform
