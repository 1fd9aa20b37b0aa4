#pragma once
// PCM audio as the capture tap hands it on and as the converters produce it:
// a format (sample type, rate, channels, layout) and a buffer of frames in
// that format.
//
// A buffer holds its samples in one block. Interleaved buffers keep all
// channels in that block frame by frame; non-interleaved buffers keep one
// run of `frameCapacity` samples per channel. The channel accessors return
// channel c's first sample, with the samples of that channel `stride()`
// apart.
//
// Thread safety: plain values; a buffer is used by one thread at a time.
// The allocation-failure switch may be flipped from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rz::platform {

enum class AudioCommonFormat : uint8_t { float32, int16 };

struct AudioFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;
  AudioCommonFormat commonFormat = AudioCommonFormat::float32;
  bool interleaved = false;

  bool operator==(const AudioFormat&) const = default;

  // The most channels a format may have.
  static constexpr uint32_t kMaximumChannelCount = 64;

  // A finite, positive rate and 1 to kMaximumChannelCount channels.
  bool isValid() const;
  uint32_t bytesPerSample() const { return commonFormat == AudioCommonFormat::int16 ? 2 : 4; }
  // Bytes of one frame in one of the buffer's blocks (all channels when
  // interleaved, one otherwise).
  uint32_t bytesPerFrame() const;

  static AudioFormat float32NonInterleaved(double sampleRate, uint32_t channelCount) {
    return {sampleRate, channelCount, AudioCommonFormat::float32, false};
  }
  static AudioFormat float32Interleaved(double sampleRate, uint32_t channelCount) {
    return {sampleRate, channelCount, AudioCommonFormat::float32, true};
  }
  static AudioFormat int16Interleaved(double sampleRate, uint32_t channelCount) {
    return {sampleRate, channelCount, AudioCommonFormat::int16, true};
  }
};

class PCMBuffer {
 public:
  // The most frames one buffer may hold (about six minutes at 48 kHz).
  static constexpr uint32_t kMaximumFrameCapacity = 1u << 24;

  // A buffer of `frameCapacity` frames, all silent, frameLength 0. None when
  // the format is invalid, the capacity is 0 or above the maximum, or
  // allocation failure is switched on.
  static std::optional<PCMBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

  // Tests: while on, every `make` and `copy` fails as an allocation would.
  static void setAllocationFailureForTesting(bool fail);

  PCMBuffer() = default;

  AudioFormat format;
  uint32_t frameLength = 0;  // valid frames, at most frameCapacity()

  uint32_t frameCapacity() const { return frameCapacity_; }
  // Distance in samples between two samples of one channel.
  uint32_t stride() const { return format.interleaved ? format.channelCount : 1; }

  // Channel c's first sample, or null when the buffer's sample type differs
  // or c is out of range.
  float* floatChannelData(uint32_t channel = 0);
  const float* floatChannelData(uint32_t channel = 0) const;
  int16_t* int16ChannelData(uint32_t channel = 0);
  const int16_t* int16ChannelData(uint32_t channel = 0) const;

  // The audio-buffer list: one block when interleaved, one per channel
  // otherwise; each holds frameLength × bytesPerFrame bytes of audio.
  uint32_t bufferCount() const;
  uint8_t* bufferData(uint32_t index);
  const uint8_t* bufferData(uint32_t index) const;
  std::size_t bufferByteSize(uint32_t index) const;

  // A copy with the same format, capacity and frames; none when allocation
  // fails.
  std::optional<PCMBuffer> copy() const;
  // Makes this buffer what `copyBuffer`-style copies are: `source`'s format
  // and frames at a capacity of its frame length, in this buffer's storage
  // when it is big enough (no allocation: a recycled copy per tap buffer).
  // False, with this buffer unchanged, when `source` holds no valid audio or
  // allocation fails (the test switch included, as for `make`).
  bool copyFramesOf(const PCMBuffer& source);

 private:
  uint8_t* channelBase(uint32_t channel, AudioCommonFormat expected) const;

  uint32_t frameCapacity_ = 0;
  // Kept as floats so both sample types are suitably aligned.
  std::vector<float> storage_;
};

}  // namespace rz::platform
