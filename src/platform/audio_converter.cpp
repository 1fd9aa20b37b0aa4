#include "platform/audio_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace rz::platform {

struct AudioConverter::Resampler {
  soxr_t soxr = nullptr;
  ~Resampler() {
    if (soxr) soxr_delete(soxr);
  }
};

namespace {

constexpr std::size_t kFailed = std::numeric_limits<std::size_t>::max();

void setError(std::string* error, std::string message) {
  if (error) *error = std::move(message);
}

// A sample of a channel as float in [-1, 1]; non-finite samples become
// silence, so one bad sample cannot poison the filter state for good.
template <typename Sample>
float readSample(const Sample* channel, std::size_t index) {
  if constexpr (std::is_same_v<Sample, int16_t>) {
    return static_cast<float>(channel[index]) * (1.0f / 32768.0f);
  } else {
    const float value = channel[index];
    return std::isfinite(value) ? value : 0.0f;
  }
}

template <typename Sample>
void mixInto(std::vector<float>& pending, const Sample* const* channels, uint32_t inputChannels,
             uint32_t outputChannels, std::size_t stride, std::size_t frames) {
  const std::size_t start = pending.size();
  pending.resize(start + frames * outputChannels);
  float* out = pending.data() + start;
  if (outputChannels == 1 && inputChannels > 1) {
    const float scale = 1.0f / static_cast<float>(inputChannels);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (uint32_t c = 0; c < inputChannels; ++c) sum += readSample(channels[c], f * stride);
      out[f] = sum * scale;
    }
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < outputChannels; ++c) out[f * outputChannels + c] = readSample(channels[c], f * stride);
  }
}

}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  if (!from.isValid() || !to.isValid()) return nullptr;
  if (to.channelCount != 1 && to.channelCount != from.channelCount) return nullptr;
  std::unique_ptr<AudioConverter> converter(new AudioConverter(from, to));
  if (from.sampleRate != to.sampleRate) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(from.sampleRate, to.sampleRate, to.channelCount, &error, &io, &quality, &runtime);
    if (error || !soxr) {
      if (soxr) soxr_delete(soxr);
      return nullptr;
    }
    converter->resampler_ = std::make_unique<Resampler>();
    converter->resampler_->soxr = soxr;
  }
  return converter;
}

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to) : from_(from), to_(to) {}

AudioConverter::~AudioConverter() = default;

std::size_t AudioConverter::pendingInputFrames() const {
  return (pending_.size() - pendingOffset_) / to_.channelCount;
}

bool AudioConverter::takeInput(const PCMBuffer& buffer) {
  if (buffer.format != from_ || buffer.frameLength > buffer.frameCapacity()) return false;
  if (buffer.frameLength == 0) return true;
  // Keep only unconsumed input before adding more.
  if (pendingOffset_ > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_));
    pendingOffset_ = 0;
  }
  const uint32_t channels = from_.channelCount;
  if (from_.commonFormat == AudioCommonFormat::int16) {
    const int16_t* pointers[AudioFormat::kMaximumChannelCount];
    for (uint32_t c = 0; c < channels; ++c) {
      pointers[c] = buffer.int16ChannelData(c);
      if (!pointers[c]) return false;
    }
    mixInto(pending_, pointers, channels, to_.channelCount, buffer.stride(), buffer.frameLength);
  } else {
    const float* pointers[AudioFormat::kMaximumChannelCount];
    for (uint32_t c = 0; c < channels; ++c) {
      pointers[c] = buffer.floatChannelData(c);
      if (!pointers[c]) return false;
    }
    mixInto(pending_, pointers, channels, to_.channelCount, buffer.stride(), buffer.frameLength);
  }
  return true;
}

std::size_t AudioConverter::resample(const float* input, std::size_t frames, std::size_t* consumed, float* out,
                                     std::size_t capacity, std::string* error) {
  if (!resampler_) {
    const std::size_t count = std::min(frames, capacity);
    std::copy_n(input, count * to_.channelCount, out);
    *consumed = count;
    return count;
  }
  std::size_t inputDone = 0;
  std::size_t outputDone = 0;
  // A null input tells the resampler the input has ended (flush the tail).
  static const float kNoSamples = 0;
  const float* in = input ? input : (inputEnded_ ? nullptr : &kNoSamples);
  soxr_error_t failure = soxr_process(resampler_->soxr, in, frames, &inputDone, out, capacity, &outputDone);
  if (failure) {
    setError(error, std::string("resampler failed: ") + failure);
    return kFailed;
  }
  *consumed = inputDone;
  return outputDone;
}

void AudioConverter::store(PCMBuffer& output, std::size_t offset, const float* samples, std::size_t frames) const {
  const uint32_t channels = to_.channelCount;
  const std::size_t stride = output.stride();
  for (uint32_t c = 0; c < channels; ++c) {
    if (to_.commonFormat == AudioCommonFormat::int16) {
      int16_t* channel = output.int16ChannelData(c);
      for (std::size_t f = 0; f < frames; ++f) {
        const float scaled = std::nearbyint(samples[f * channels + c] * 32768.0f);
        channel[(offset + f) * stride] = static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
      }
    } else {
      float* channel = output.floatChannelData(c);
      for (std::size_t f = 0; f < frames; ++f) channel[(offset + f) * stride] = samples[f * channels + c];
    }
  }
}

ConverterOutputStatus AudioConverter::convert(PCMBuffer& output, InputBlock input, std::string* error) {
  output.frameLength = 0;
  if (output.format != to_ || output.frameCapacity() == 0) {
    setError(error, "output buffer is not in the converter's output format");
    return ConverterOutputStatus::error;
  }
  const std::size_t channels = to_.channelCount;
  const std::size_t capacity = output.frameCapacity();
  if (scratch_.size() < capacity * channels) scratch_.resize(capacity * channels);

  std::size_t written = 0;
  bool ranDry = false;
  while (written < capacity) {
    if (pendingInputFrames() == 0 && !inputEnded_ && !ranDry) {
      const auto wanted = static_cast<uint32_t>(
          std::min<double>(std::ceil(double(capacity - written) * from_.sampleRate / to_.sampleRate), 1u << 24));
      ConverterInputStatus status = ConverterInputStatus::noDataNow;
      const PCMBuffer* buffer = input(wanted, status);
      if (status == ConverterInputStatus::haveData) {
        if (!buffer || !takeInput(*buffer)) {
          setError(error, "input buffer is not in the converter's input format");
          return ConverterOutputStatus::error;
        }
        continue;
      }
      if (status == ConverterInputStatus::endOfStream) {
        inputEnded_ = true;
      } else {
        ranDry = true;
      }
    }

    const std::size_t available = pendingInputFrames();
    if (available == 0 && inputEnded_ && (tailFlushed_ || !resampler_)) break;

    std::size_t consumed = 0;
    const float* in = available > 0 ? pending_.data() + pendingOffset_ : nullptr;
    const std::size_t produced =
        resample(in, available, &consumed, scratch_.data() + written * channels, capacity - written, error);
    if (produced == kFailed) return ConverterOutputStatus::error;
    pendingOffset_ += consumed * channels;
    if (pendingOffset_ == pending_.size()) {
      pending_.clear();
      pendingOffset_ = 0;
    }
    written += produced;
    if (available == 0) {
      // Nothing more to feed: what the resampler had ready is out.
      if (inputEnded_ && written < capacity) tailFlushed_ = true;
      break;
    }
    if (consumed == 0 && produced == 0) break;  // the resampler takes nothing more now
  }

  store(output, 0, scratch_.data(), written);
  output.frameLength = static_cast<uint32_t>(written);
  if (written == capacity) return ConverterOutputStatus::haveData;
  if (inputEnded_) return ConverterOutputStatus::endOfStream;
  return ConverterOutputStatus::inputRanDry;
}

}  // namespace rz::platform
