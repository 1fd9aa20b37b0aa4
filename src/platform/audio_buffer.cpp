/*
 * Allocates PCM buffers and works out where each channel or block starts in one shared run of
 * storage. The sample accessors go through one offset calculation that also checks sample type and
 * channel, while the block accessors take their limits from the block count. Format, capacity and
 * storage size have to agree, since every pointer is computed from them on demand.
 */
#include "platform/audio_buffer.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace rz::platform {

namespace {
// Relaxed order is enough, as the flag stands alone and publishes no other data.
std::atomic<bool> failAllocations{false};
}  // namespace

bool AudioFormat::isValid() const {
  return std::isfinite(sampleRate) && sampleRate > 0 && channelCount >= 1 &&
         channelCount <= kMaximumChannelCount;
}

uint32_t AudioFormat::bytesPerFrame() const {
  return bytesPerSample() * (interleaved ? channelCount : 1);
}

std::optional<PCMBuffer> PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  if (failAllocations.load(std::memory_order_relaxed)) return std::nullopt;
  if (!format.isValid() || frameCapacity == 0 || frameCapacity > kMaximumFrameCapacity) return std::nullopt;
  // The first factor is widened because the limits multiply to 2^24 frames x 64 channels x 4 bytes
  // = 2^32, which a uint32_t cannot hold.
  const std::size_t bytes = std::size_t{frameCapacity} * format.channelCount * format.bytesPerSample();
  PCMBuffer buffer;
  try {
    // Rounds up to whole floats: 3 mono int16 frames take 6 bytes, so (6 + 3) / 4 gives 2 floats.
    buffer.storage_.assign((bytes + sizeof(float) - 1) / sizeof(float), 0.0f);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  buffer.format = format;
  buffer.frameCapacity_ = frameCapacity;
  return buffer;
}

void PCMBuffer::setAllocationFailureForTesting(bool fail) {
  failAllocations.store(fail, std::memory_order_relaxed);
}

uint8_t* PCMBuffer::channelBase(uint32_t channel, AudioCommonFormat expected) const {
  if (format.commonFormat != expected || channel >= format.channelCount || storage_.empty()) return nullptr;
  auto* base = reinterpret_cast<uint8_t*>(const_cast<float*>(storage_.data()));
  // Counted in samples: channel 1 starts at sample 1 when interleaved, but at sample 480 when
  // separate with a capacity of 480.
  const std::size_t offset = format.interleaved ? channel : std::size_t{channel} * frameCapacity_;
  return base + offset * format.bytesPerSample();
}

float* PCMBuffer::floatChannelData(uint32_t channel) {
  return reinterpret_cast<float*>(channelBase(channel, AudioCommonFormat::float32));
}
const float* PCMBuffer::floatChannelData(uint32_t channel) const {
  return reinterpret_cast<const float*>(channelBase(channel, AudioCommonFormat::float32));
}
int16_t* PCMBuffer::int16ChannelData(uint32_t channel) {
  return reinterpret_cast<int16_t*>(channelBase(channel, AudioCommonFormat::int16));
}
const int16_t* PCMBuffer::int16ChannelData(uint32_t channel) const {
  return reinterpret_cast<const int16_t*>(channelBase(channel, AudioCommonFormat::int16));
}

uint32_t PCMBuffer::bufferCount() const {
  // A default-constructed buffer has no storage, and a count of 0 makes the block accessors return
  // null or 0.
  if (storage_.empty()) return 0;
  return format.interleaved ? 1 : format.channelCount;
}

uint8_t* PCMBuffer::bufferData(uint32_t index) {
  return const_cast<uint8_t*>(std::as_const(*this).bufferData(index));
}

const uint8_t* PCMBuffer::bufferData(uint32_t index) const {
  if (index >= bufferCount()) return nullptr;
  const auto* base = reinterpret_cast<const uint8_t*>(storage_.data());
  // Blocks lie a full capacity apart, however few frames are valid.
  return base + std::size_t{index} * frameCapacity_ * format.bytesPerSample();
}

std::size_t PCMBuffer::bufferByteSize(uint32_t index) const {
  if (index >= bufferCount()) return 0;
  return std::size_t{frameLength} * format.bytesPerFrame();
}

std::optional<PCMBuffer> PCMBuffer::copy() const {
  if (failAllocations.load(std::memory_order_relaxed)) return std::nullopt;
  try {
    return *this;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool PCMBuffer::copyFramesOf(const PCMBuffer& source) {
  if (failAllocations.load(std::memory_order_relaxed)) return false;
  if (!source.format.isValid() || source.frameLength == 0 || source.frameLength > source.frameCapacity() ||
      source.bufferCount() == 0)
    return false;
  const std::size_t bytes = std::size_t{source.frameLength} * source.format.channelCount * source.format.bytesPerSample();
  try {
    storage_.resize((bytes + sizeof(float) - 1) / sizeof(float));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Set only after the resize has succeeded, so a failure leaves the old description intact, and
  // before the loop, whose block calls compute from these fields.
  format = source.format;
  frameCapacity_ = source.frameLength;
  frameLength = source.frameLength;
  // Capacity equals the frame count here, so each block is exactly as long
  // as the source's audio in that block.
  for (uint32_t i = 0; i < bufferCount(); ++i) std::memcpy(bufferData(i), source.bufferData(i), bufferByteSize(i));
  return true;
}

}  // namespace rz::platform
