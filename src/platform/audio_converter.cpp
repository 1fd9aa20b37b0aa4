#include "platform/audio_converter.h"

#include <dlfcn.h>
#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

// libsoxr's soname, from the build.
#ifndef RZ_SOXR_LIBRARY
#error "RZ_SOXR_LIBRARY names libsoxr's shared library"
#endif

namespace rz::platform {

namespace {

// libsoxr, and the OpenMP runtime it links, are loaded with the first
// resampler rather than at every start: the helper resamples nothing before
// its first recording, yet the loader mapped and relocated both before its
// first line, and the OpenMP runtime's start-up read the processor count and
// its environment. Loaded once, by whichever thread first needs it, and kept
// for the process (a resampler may live until the end).
struct Soxr {
  decltype(&soxr_io_spec) ioSpec = nullptr;
  decltype(&soxr_quality_spec) qualitySpec = nullptr;
  decltype(&soxr_runtime_spec) runtimeSpec = nullptr;
  decltype(&soxr_create) create = nullptr;
  decltype(&soxr_process) process = nullptr;
  decltype(&soxr_delete) remove = nullptr;

  // Null when the library or one of its functions cannot be found: no
  // converter that resamples can be made then.
  static const Soxr* shared() {
    static const Soxr* const loaded = load();
    return loaded;
  }

 private:
  static const Soxr* load() {
    void* handle = ::dlopen(RZ_SOXR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto* soxr = new Soxr;  // never freed, as the library is never closed
    const bool found = find(handle, "soxr_io_spec", soxr->ioSpec) &&
                       find(handle, "soxr_quality_spec", soxr->qualitySpec) &&
                       find(handle, "soxr_runtime_spec", soxr->runtimeSpec) &&
                       find(handle, "soxr_create", soxr->create) && find(handle, "soxr_process", soxr->process) &&
                       find(handle, "soxr_delete", soxr->remove);
    if (found) return soxr;
    delete soxr;
    ::dlclose(handle);
    return nullptr;
  }

  template <typename Function>
  static bool find(void* handle, const char* name, Function& into) {
    into = reinterpret_cast<Function>(::dlsym(handle, name));
    return into != nullptr;
  }
};

}  // namespace

struct AudioConverter::Resampler {
  const Soxr* library = nullptr;
  soxr_t soxr = nullptr;
  ~Resampler() {
    if (soxr) library->remove(soxr);
  }
};

namespace {

constexpr std::size_t kFailed = std::numeric_limits<std::size_t>::max();

void setError(std::string* error, std::string message) {
  if (error) *error = std::move(message);
}

// Non-finite samples become silence, so one bad sample cannot poison the
// filter state for good. Written as a comparison rather than a call so the
// loops below vectorise: NaN compares false and infinities exceed the limit.
inline float asFloat(float value) {
  return std::fabs(value) <= std::numeric_limits<float>::max() ? value : 0.0f;
}
inline float asFloat(int16_t value) { return static_cast<float>(value) * (1.0f / 32768.0f); }

// Channel by channel over whole runs of frames (rather than frame by frame
// over channels) so each inner loop is one strided stream the compiler turns
// into vector code. The sum is taken in channel order, as a per-frame loop
// would, so the mix is the same to the bit.
// The microphone's usual shapes, with the stride fixed so the loads are
// whole vectors, built for AVX2 and for AVX-512 as well where the processor
// has them (chosen once when the program loads; 16 samples a step where
// AVX2 takes 8). Additions and multiplications round the same at any vector
// width, so every build gives the same samples.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define RZ_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define RZ_VECTOR_CLONES
#endif

// The stereo mixes take every sample as it is and look at what they made
// instead: a sum of two samples is finite only when both are, so a buffer
// whose mix came out finite throughout had no sample to silence, and is
// already what silencing would have made. Only a buffer with a non-finite
// mix (a bad sample, or two huge ones whose sum overflows) is mixed again,
// sample by sample. That keeps one test per frame where there were two,
// and a comparison of exponent bits that needs no blend.
constexpr uint32_t kExponentBits = 0x7f800000u;

inline uint32_t exponentOf(float value) { return std::bit_cast<uint32_t>(value) & kExponentBits; }

RZ_VECTOR_CLONES bool mixFiniteInterleavedStereo(float* __restrict out, const float* __restrict in,
                                                 std::size_t frames) {
  uint32_t largest = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    out[f] = (in[2 * f] + in[2 * f + 1]) * 0.5f;
    largest = std::max(largest, exponentOf(out[f]));
  }
  return largest != kExponentBits;
}

RZ_VECTOR_CLONES bool mixFiniteSeparateStereo(float* __restrict out, const float* __restrict left,
                                              const float* __restrict right, std::size_t frames) {
  uint32_t largest = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    out[f] = (left[f] + right[f]) * 0.5f;
    largest = std::max(largest, exponentOf(out[f]));
  }
  return largest != kExponentBits;
}

void mixInterleavedStereo(float* __restrict out, const float* __restrict in, std::size_t frames) {
  if (mixFiniteInterleavedStereo(out, in, frames)) return;
  for (std::size_t f = 0; f < frames; ++f) out[f] = (asFloat(in[2 * f]) + asFloat(in[2 * f + 1])) * 0.5f;
}

void mixSeparateStereo(float* __restrict out, const float* __restrict left, const float* __restrict right,
                       std::size_t frames) {
  if (mixFiniteSeparateStereo(out, left, right, frames)) return;
  for (std::size_t f = 0; f < frames; ++f) out[f] = (asFloat(left[f]) + asFloat(right[f])) * 0.5f;
}

template <typename Sample>
void mixInto(float* out, const Sample* const* channels, uint32_t inputChannels, uint32_t outputChannels,
             std::size_t stride, std::size_t frames) {
  if constexpr (std::is_same_v<Sample, float>) {
    if (outputChannels == 1 && inputChannels == 2 && stride == 2 && channels[1] == channels[0] + 1) {
      mixInterleavedStereo(out, channels[0], frames);
      return;
    }
    if (outputChannels == 1 && inputChannels == 2 && stride == 1) {
      mixSeparateStereo(out, channels[0], channels[1], frames);
      return;
    }
  }
  if (outputChannels == 1 && inputChannels == 2) {
    // The common microphone, in one pass.
    const Sample* left = channels[0];
    const Sample* right = channels[1];
    for (std::size_t f = 0; f < frames; ++f) out[f] = (asFloat(left[f * stride]) + asFloat(right[f * stride])) * 0.5f;
    return;
  }
  if (outputChannels == 1) {
    const Sample* first = channels[0];
    for (std::size_t f = 0; f < frames; ++f) out[f] = asFloat(first[f * stride]);
    if (inputChannels == 1) return;
    for (uint32_t c = 1; c < inputChannels; ++c) {
      const Sample* channel = channels[c];
      for (std::size_t f = 0; f < frames; ++f) out[f] += asFloat(channel[f * stride]);
    }
    const float scale = 1.0f / static_cast<float>(inputChannels);
    for (std::size_t f = 0; f < frames; ++f) out[f] *= scale;
    return;
  }
  for (uint32_t c = 0; c < outputChannels; ++c) {
    const Sample* channel = channels[c];
    for (std::size_t f = 0; f < frames; ++f) out[f * outputChannels + c] = asFloat(channel[f * stride]);
  }
}

// Round to nearest, ties to even, as nearbyint does in the default rounding
// mode, without a library call per sample: adding and taking away 1.5 x 2^23
// rounds a float of magnitude below 2^22 to a whole number in the addition
// itself. The clamp comes first, so every value is in that range.
inline int16_t toInt16(float sample) {
  constexpr float kRounder = 12582912.0f;
  float scaled = sample * 32768.0f;
  scaled = scaled < -32768.0f ? -32768.0f : scaled;
  scaled = scaled > 32767.0f ? 32767.0f : scaled;
  return static_cast<int16_t>(static_cast<int32_t>((scaled + kRounder) - kRounder));
}

RZ_VECTOR_CLONES void storeMonoInt16(int16_t* __restrict out, const float* __restrict samples, std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f) out[f] = toInt16(samples[f]);
}

}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  if (!from.isValid() || !to.isValid()) return nullptr;
  if (to.channelCount != 1 && to.channelCount != from.channelCount) return nullptr;
  std::unique_ptr<AudioConverter> converter(new AudioConverter(from, to));
  if (from.sampleRate != to.sampleRate) {
    const Soxr* library = Soxr::shared();
    if (library == nullptr) return nullptr;
    soxr_io_spec_t io = library->ioSpec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = library->qualitySpec(SOXR_HQ, 0);
    soxr_runtime_spec_t runtime = library->runtimeSpec(1);
    soxr_error_t error = nullptr;
    soxr_t soxr = library->create(from.sampleRate, to.sampleRate, to.channelCount, &error, &io, &quality, &runtime);
    if (error || !soxr) {
      if (soxr) library->remove(soxr);
      return nullptr;
    }
    converter->resampler_ = std::make_unique<Resampler>();
    converter->resampler_->library = library;
    converter->resampler_->soxr = soxr;
  }
  return converter;
}

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to) : from_(from), to_(to) {}

AudioConverter::~AudioConverter() = default;

std::size_t AudioConverter::pendingInputFrames() const {
  return (pendingEnd_ - pendingOffset_) / to_.channelCount;
}

bool AudioConverter::takeInput(const PCMBuffer& buffer) {
  if (buffer.format != from_ || buffer.frameLength > buffer.frameCapacity()) return false;
  if (buffer.frameLength == 0) return true;
  // Consumed input is dropped only once it is at least half of what is held,
  // so moving the rest costs no more than the input taken since the last
  // move, and the store only grows: no zero fill of samples about to be
  // written.
  if (pendingOffset_ > 0 && pendingOffset_ * 2 >= pendingEnd_) {
    std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_),
              pending_.begin() + static_cast<std::ptrdiff_t>(pendingEnd_), pending_.begin());
    pendingEnd_ -= pendingOffset_;
    pendingOffset_ = 0;
  }
  const uint32_t channels = from_.channelCount;
  const std::size_t start = pendingEnd_;
  const std::size_t end = start + std::size_t{buffer.frameLength} * to_.channelCount;
  if (pending_.size() < end) pending_.resize(end);
  float* out = pending_.data() + start;
  if (from_.commonFormat == AudioCommonFormat::int16) {
    const int16_t* pointers[AudioFormat::kMaximumChannelCount] = {};
    for (uint32_t c = 0; c < channels; ++c) {
      pointers[c] = buffer.int16ChannelData(c);
      if (!pointers[c]) return false;
    }
    mixInto(out, pointers, channels, to_.channelCount, buffer.stride(), buffer.frameLength);
  } else {
    const float* pointers[AudioFormat::kMaximumChannelCount] = {};
    for (uint32_t c = 0; c < channels; ++c) {
      pointers[c] = buffer.floatChannelData(c);
      if (!pointers[c]) return false;
    }
    mixInto(out, pointers, channels, to_.channelCount, buffer.stride(), buffer.frameLength);
  }
  pendingEnd_ = end;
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
  soxr_error_t failure =
      resampler_->library->process(resampler_->soxr, in, frames, &inputDone, out, capacity, &outputDone);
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
      int16_t* channel = output.int16ChannelData(c) + offset * stride;
      if (channels == 1) {
        storeMonoInt16(channel, samples, frames);
      } else {
        for (std::size_t f = 0; f < frames; ++f) channel[f * stride] = toInt16(samples[f * channels + c]);
      }
    } else {
      float* channel = output.floatChannelData(c) + offset * stride;
      for (std::size_t f = 0; f < frames; ++f) channel[f * stride] = samples[f * channels + c];
    }
  }
}

ConverterOutputStatus AudioConverter::convertBuffer(PCMBuffer& output, const PCMBuffer& input, std::string* error) {
  bool supplied = false;
  auto supply = [&input, &supplied](uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
    if (supplied) {
      status = ConverterInputStatus::noDataNow;
      return nullptr;
    }
    supplied = true;
    status = ConverterInputStatus::haveData;
    return &input;
  };
  return convert(output, supply, error);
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
    if (pendingOffset_ == pendingEnd_) pendingOffset_ = pendingEnd_ = 0;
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
