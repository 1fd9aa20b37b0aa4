// Cost of the speech-stream audio path: 48 kHz stereo float capture buffers
// converted to 24 kHz 16-bit mono, cut into 3,840-byte wire frames and taken
// off the frame stream, as the fan-out queue and the sender do, beside one
// conversion of the same audio as a whole file (libsoxr's one-shot call, the
// same quality). Reports the real-time factor (seconds of audio per second of
// one core), the heap allocations per wire frame on that path, and whether
// the streamed bytes, end included, equal the whole-file conversion's.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

#include "counting_allocator.h"
#include "platform/audio_buffer.h"
#include "platform/audio_converter.h"
#include "speechstream/SpeechStreamAudioInput.h"

namespace {

using rz::platform::AudioFormat;
using rz::platform::PCMBuffer;

constexpr uint32_t kTapFrames = 1024;

// Ten seconds of speech-like stereo capture: two tones and a little noise,
// in tap-sized buffers.
std::vector<PCMBuffer> captureBuffers(const AudioFormat& format, double seconds) {
  std::vector<PCMBuffer> buffers;
  uint32_t seed = 12345;
  const auto total = uint64_t(format.sampleRate * seconds);
  for (uint64_t start = 0; start + kTapFrames <= total; start += kTapFrames) {
    auto buffer = PCMBuffer::make(format, kTapFrames);
    buffer->frameLength = kTapFrames;
    for (uint32_t c = 0; c < format.channelCount; ++c) {
      float* channel = buffer->floatChannelData(c);
      for (uint32_t f = 0; f < kTapFrames; ++f) {
        const double t = double(start + f) / format.sampleRate;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.02;
        channel[std::size_t{f} * buffer->stride()] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                           0.2 * std::sin(2 * std::numbers::pi * 1870 * t) + noise);
      }
    }
    buffers.push_back(std::move(*buffer));
  }
  return buffers;
}

// The capture as one file: channels averaged as the converter mixes them,
// then one soxr_oneshot call at the converter's quality, to 16-bit bytes.
std::vector<float> mixedWholeFile(const std::vector<PCMBuffer>& buffers) {
  std::vector<float> mixed;
  for (const auto& buffer : buffers) {
    for (uint32_t f = 0; f < buffer.frameLength; ++f) {
      float sum = 0;
      for (uint32_t c = 0; c < buffer.format.channelCount; ++c) {
        sum += buffer.floatChannelData(c)[std::size_t{f} * buffer.stride()];
      }
      mixed.push_back(sum * (1.0f / float(buffer.format.channelCount)));
    }
  }
  return mixed;
}

std::vector<uint8_t> oneShot(const std::vector<float>& mixed, double inputRate) {
  std::vector<float> out(std::size_t(double(mixed.size()) * 24000 / inputRate) + 64);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  std::size_t used = 0, made = 0;
  if (soxr_oneshot(inputRate, 24000, 1, mixed.data(), mixed.size(), &used, out.data(), out.size(), &made, &io,
                   &quality, &runtime)) {
    std::abort();
  }
  std::vector<uint8_t> bytes(made * 2);
  for (std::size_t i = 0; i < made; ++i) {
    const auto sample = uint16_t(int16_t(std::clamp(std::nearbyint(out[i] * 32768.0f), -32768.0f, 32767.0f)));
    bytes[2 * i] = uint8_t(sample & 0xff);
    bytes[2 * i + 1] = uint8_t(sample >> 8);
  }
  return bytes;
}

std::vector<uint8_t> wholeFileConversion(const std::vector<PCMBuffer>& buffers) {
  return oneShot(mixedWholeFile(buffers), buffers.front().format.sampleRate);
}

// The whole path: append every buffer, take each frame off the stream, finish;
// with the channels in separate blocks or interleaved (as a WAV file holds
// them and the simulated microphone hands them on).
void BM_AudioPath48kStereo(benchmark::State& state) {
  const auto format = state.range(0) ? AudioFormat::float32Interleaved(48000, 2)
                                     : AudioFormat::float32NonInterleaved(48000, 2);
  const auto buffers = captureBuffers(format, 10);
  const auto wholeFile = wholeFileConversion(buffers);
  bool matches = true;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t allocations = 0;
  double audioSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A recording copy of the canonical audio, as the recovery capture keeps.
    std::vector<uint8_t> recording;
    recording.reserve(600000);
    rz::SpeechStreamAudioInputOptions options;
    options.onCanonicalAudio = [&](std::span<const uint8_t> block) {
      recording.insert(recording.end(), block.begin(), block.end());
    };
    rz::SpeechStreamAudioInput input(format, [](const rz::SpeechStreamSessionError&) {}, std::move(options));
    state.ResumeTiming();

    const uint64_t before = rz::bench::allocationsOnThisThread;
    auto take = [&] {
      while (auto frame = input.stream().tryNext()) {
        bytes += frame->size();
        ++frames;
        benchmark::DoNotOptimize(frame->data());
      }
    };
    for (const auto& buffer : buffers) {
      input.append(buffer);
      take();
    }
    input.finish();
    take();
    allocations += rz::bench::allocationsOnThisThread - before;
    audioSeconds += double(buffers.size() * kTapFrames) / format.sampleRate;
    state.PauseTiming();
    matches = matches && recording == wholeFile;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["audioSeconds"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
  state.counters["allocsPerFrame"] = double(allocations) / double(frames);
  state.counters["wireFrames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["matchesWholeFile"] = matches ? 1 : 0;
}
BENCHMARK(BM_AudioPath48kStereo)->ArgName("interleaved")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The converter alone, into a reused output buffer.
void BM_Converter48kStereoToWire(benchmark::State& state) {
  const auto format = AudioFormat::float32NonInterleaved(48000, 2);
  const auto buffers = captureBuffers(format, 10);
  auto converter = rz::platform::AudioConverter::make(format, rz::SpeechStreamAudioInput::outputFormat());
  auto output = PCMBuffer::make(rz::SpeechStreamAudioInput::outputFormat(), 544);
  double audioSeconds = 0;
  for (auto _ : state) {
    for (const auto& buffer : buffers) {
      bool supplied = false;
      auto block = [&](uint32_t, rz::platform::ConverterInputStatus& status) -> const PCMBuffer* {
        status = supplied ? rz::platform::ConverterInputStatus::noDataNow : rz::platform::ConverterInputStatus::haveData;
        return std::exchange(supplied, true) ? nullptr : &buffer;
      };
      converter->convert(*output, block);
      benchmark::DoNotOptimize(output->int16ChannelData());
    }
    audioSeconds += double(buffers.size() * kTapFrames) / format.sampleRate;
  }
  state.counters["audioSeconds"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Converter48kStereoToWire)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same ten seconds converted as one whole file, already mixed to mono:
// the floor the streamed path is compared against.
void BM_WholeFileOneShot48kStereo(benchmark::State& state) {
  const auto format = AudioFormat::float32NonInterleaved(48000, 2);
  const auto mixed = mixedWholeFile(captureBuffers(format, 10));
  double audioSeconds = 0;
  for (auto _ : state) {
    auto bytes = oneShot(mixed, format.sampleRate);
    benchmark::DoNotOptimize(bytes.data());
    audioSeconds += double(mixed.size()) / format.sampleRate;
  }
  state.counters["audioSeconds"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeFileOneShot48kStereo)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
