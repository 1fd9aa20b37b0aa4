#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"
#include "speechstream/PCMChunker.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "platform/wav_file.h"
#include "support/audio_signal.h"
#include "support/temp_home.h"
#include "support/wav_writer.h"

namespace rz {
namespace {

using platform::AudioFormat;
using platform::PCMBuffer;
using rz::testing::rmsDBFS;
using rz::testing::samplesOf;
using rz::testing::toneBuffer;
using rz::testing::zeroCrossingFrequency;
using Bytes = std::vector<uint8_t>;
using Kind = SpeechStreamSessionError::Kind;

const AudioFormat kWireFormat = AudioFormat::int16Interleaved(24000, 1);

// An input with its callbacks recorded; the stream is read only when a test
// drains it, so an undrained stream is a stalled reader.
struct Harness {
  explicit Harness(const AudioFormat& format, SpeechStreamAudioInputOptions options = {}) {
    options.onCanonicalAudio = [this](std::span<const uint8_t> block) {
      canonicalBlocks.emplace_back(block.begin(), block.end());
    };
    options.onCaptureFinished = [this] { ++captureFinished; };
    input = std::make_unique<SpeechStreamAudioInput>(
        format, [this](const SpeechStreamSessionError& error) { failures.push_back(error.kind()); },
        std::move(options));
  }

  std::vector<Bytes> drain() {
    std::vector<Bytes> frames;
    while (auto frame = input->stream().tryNext()) frames.push_back(std::move(*frame));
    return frames;
  }

  Bytes canonical() const {
    Bytes all;
    for (const auto& block : canonicalBlocks) all.insert(all.end(), block.begin(), block.end());
    return all;
  }

  std::vector<Bytes> canonicalBlocks;
  std::vector<Kind> failures;
  int captureFinished = 0;
  std::unique_ptr<SpeechStreamAudioInput> input;
};

// Wire-format input passes through unchanged: `frames` samples counting up
// from `start`, so byte counts and content are exact.
PCMBuffer wireBuffer(uint32_t frames, int16_t start = 0) {
  auto buffer = PCMBuffer::make(kWireFormat, frames);
  buffer->frameLength = frames;
  for (uint32_t i = 0; i < frames; ++i) buffer->int16ChannelData()[i] = int16_t(start + int16_t(i));
  return *buffer;
}

Bytes join(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const auto& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

struct MicrophoneCase {
  const char* name;
  AudioFormat format;
};

class SpeechStreamAudioInputFormatTest : public ::testing::TestWithParam<MicrophoneCase> {};

// Three seconds of a 1 kHz half-scale tone in 1024-frame tap buffers.
TEST_P(SpeechStreamAudioInputFormatTest, ConvertsToWireFramesThatKeepTheTone) {
  const auto& format = GetParam().format;
  Harness h(format);
  std::vector<Bytes> frames;
  const uint32_t total = uint32_t(format.sampleRate * 3);
  const std::size_t blockLimit = 2 * (std::size_t(std::ceil(24000 / format.sampleRate * 1024)) + 32);
  for (uint32_t start = 0; start < total; start += 1024) {
    h.input->append(toneBuffer(format, std::min<uint32_t>(1024, total - start), 1000, 0.5, start));
    // Each buffer is converted into one output of the buffer's duration at
    // 24 kHz plus 32 frames at most (544 frames for 48 kHz).
    ASSERT_LE(h.canonicalBlocks.back().size(), blockLimit);
    for (auto& frame : h.drain()) frames.push_back(std::move(frame));
  }
  h.input->finish();
  for (auto& frame : h.drain()) frames.push_back(std::move(frame));

  EXPECT_TRUE(h.failures.empty());
  EXPECT_EQ(h.captureFinished, 1);
  EXPECT_TRUE(h.input->stream().isEnded());

  // 3 s is 144,000 bytes; nothing is invented, and less than 60 ms (2,880
  // bytes) could be missing (the finish drains the resampler: none is).
  const Bytes wire = join(frames);
  EXPECT_LE(wire.size(), 144000u);
  EXPECT_GE(wire.size(), 144000u - 2880u);
  EXPECT_EQ(wire.size() % 2, 0u);
  // Full 3,840-byte frames, only the last one shorter.
  ASSERT_EQ(frames.size(), (wire.size() + 3839) / 3840);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) ASSERT_EQ(frames[i].size(), 3840u) << "frame " << i;
  EXPECT_GT(frames.back().size(), 0u);
  EXPECT_LE(frames.back().size(), 3840u);
  // The canonical copy is exactly what went on the wire.
  EXPECT_EQ(h.canonical(), wire);
  EXPECT_EQ(h.input->canonicalBytesAvailable(), int64_t(wire.size()));

  // Past the first 100 ms the tone keeps its frequency and level
  // (a half-scale sine is -9.03 dBFS).
  const auto samples = samplesOf(wire);
  std::span<const int16_t> steady(samples.begin() + 2400, samples.end());
  EXPECT_NEAR(zeroCrossingFrequency(steady, 24000), 1000.0, 1.0);
  EXPECT_NEAR(rmsDBFS(steady), -9.03, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Microphones, SpeechStreamAudioInputFormatTest,
    ::testing::Values(MicrophoneCase{"float48kStereo", AudioFormat::float32NonInterleaved(48000, 2)},
                      MicrophoneCase{"int16At44k1Mono", AudioFormat::int16Interleaved(44100, 1)},
                      MicrophoneCase{"float16kMono", AudioFormat::float32NonInterleaved(16000, 1)},
                      MicrophoneCase{"int16At16kStereoInterleaved", AudioFormat::int16Interleaved(16000, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

// A recording read from a WAV file and captured in tap-sized buffers reaches
// the wire as the same bytes as one conversion of the whole file by the same
// resampler with the same settings: the last milliseconds included, which
// stay in the resampler until the capture finishes.
struct WholeFileCase {
  const char* name;
  AudioFormat format;
  uint32_t frames;
};

class SpeechStreamAudioInputWholeFileTest : public ::testing::TestWithParam<WholeFileCase> {};

// Speech-like audio that is loud up to its last sample: two tones and noise.
PCMBuffer loudToTheEnd(const AudioFormat& format, uint32_t frames) {
  auto buffer = PCMBuffer::make(format, frames);
  buffer->frameLength = frames;
  uint32_t seed = 12345;
  for (uint32_t f = 0; f < frames; ++f) {
    const double t = double(f) / format.sampleRate;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.05;
    const double value = 0.4 * std::sin(2 * std::numbers::pi * 230 * t) +
                         0.3 * std::sin(2 * std::numbers::pi * 1870 * t) + noise;
    if (format.commonFormat == platform::AudioCommonFormat::int16) {
      buffer->int16ChannelData(0)[f] = static_cast<int16_t>(std::lround(value * 32767));
    } else {
      buffer->floatChannelData(0)[f] = static_cast<float>(value);
    }
  }
  return *buffer;
}

// Mono samples in one piece through soxr_oneshot, at the quality the
// converter uses, then to 16-bit little-endian.
Bytes oneShotToWire(const std::vector<float>& in, double sampleRate) {
  std::vector<float> out(std::size_t(std::ceil(double(in.size()) * 24000 / sampleRate)) + 64);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  std::size_t used = 0, made = 0;
  const soxr_error_t error = soxr_oneshot(sampleRate, 24000, 1, in.data(), in.size(), &used, out.data(), out.size(),
                                          &made, &io, &quality, &runtime);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(used, in.size());
  Bytes bytes;
  for (std::size_t i = 0; i < made; ++i) {
    const auto sample = static_cast<int16_t>(std::clamp(std::nearbyint(out[i] * 32768.0f), -32768.0f, 32767.0f));
    bytes.push_back(uint8_t(uint16_t(sample) & 0xff));
    bytes.push_back(uint8_t(uint16_t(sample) >> 8));
  }
  return bytes;
}

Bytes oneShotConversion(const PCMBuffer& file) {
  std::vector<float> in(file.frameLength);
  for (uint32_t f = 0; f < file.frameLength; ++f) {
    in[f] = file.format.commonFormat == platform::AudioCommonFormat::int16
                ? float(file.int16ChannelData(0)[f]) / 32768.0f
                : file.floatChannelData(0)[f];
  }
  return oneShotToWire(in, file.format.sampleRate);
}

// Captures `recording` through the harness's input in taps of `tapFrames`,
// finishes it and checks the wire against `reference` to the byte: every
// frame full but the last, and the recording copy the same bytes.
void expectCapturedWireEquals(Harness& h, const PCMBuffer& recording, uint32_t tapFrames, const Bytes& reference) {
  const bool isInt16 = recording.format.commonFormat == platform::AudioCommonFormat::int16;
  std::vector<Bytes> frames;
  for (uint32_t start = 0; start < recording.frameLength; start += tapFrames) {
    const uint32_t count = std::min(tapFrames, recording.frameLength - start);
    auto tap = PCMBuffer::make(recording.format, count);
    tap->frameLength = count;
    for (uint32_t ch = 0; ch < recording.format.channelCount; ++ch) {
      for (uint32_t f = 0; f < count; ++f) {
        const std::size_t to = std::size_t{f} * tap->stride();
        const std::size_t from = std::size_t{start + f} * recording.stride();
        if (isInt16) {
          tap->int16ChannelData(ch)[to] = recording.int16ChannelData(ch)[from];
        } else {
          tap->floatChannelData(ch)[to] = recording.floatChannelData(ch)[from];
        }
      }
    }
    h.input->append(*tap);
    for (auto& frame : h.drain()) frames.push_back(std::move(frame));
  }
  h.input->finish();
  for (auto& frame : h.drain()) frames.push_back(std::move(frame));
  ASSERT_TRUE(h.failures.empty());

  const Bytes wire = join(frames);
  ASSERT_EQ(wire.size(), reference.size());
  const auto differ = std::mismatch(wire.begin(), wire.end(), reference.begin());
  EXPECT_EQ(differ.first, wire.end()) << "first differing byte " << (differ.first - wire.begin());
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) ASSERT_EQ(frames[i].size(), 3840u) << "frame " << i;
  EXPECT_EQ(h.canonical(), wire);
  EXPECT_EQ(h.input->canonicalBytesAvailable(), int64_t(wire.size()));
}

TEST_P(SpeechStreamAudioInputWholeFileTest, WireBytesEqualAOneShotConversionOfTheWholeFile) {
  const auto& c = GetParam();
  test::TempDir dir;
  const auto path = dir.path() / "recording.wav";
  rz::testing::writeWAV(path, loudToTheEnd(c.format, c.frames));
  const PCMBuffer file = platform::readWAVFile(path);
  ASSERT_EQ(file.frameLength, c.frames);

  const Bytes reference = oneShotConversion(file);
  // The whole duration at 24 kHz, to the sample.
  EXPECT_NEAR(double(reference.size() / 2), double(c.frames) * 24000 / c.format.sampleRate, 1.0);
  Harness h(file.format);
  expectCapturedWireEquals(h, file, 1024, reference);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SpeechStreamAudioInputWholeFileTest,
    ::testing::Values(WholeFileCase{"int16At48kMono", AudioFormat::int16Interleaved(48000, 1), 62467},
                      WholeFileCase{"float44k1Mono", AudioFormat::float32Interleaved(44100, 1), 57331},
                      WholeFileCase{"int16At16kMono", AudioFormat::int16Interleaved(16000, 1), 20800}),
    [](const auto& info) { return std::string(info.param.name); });

// Several microphone channels reach the wire as their average, a sample
// that is not a number or infinite counting as silence, then resampled as
// one piece: every byte of every frame, whatever the channel layout and tap
// length (odd lengths leave loop remainders).
struct MixedCase {
  const char* name;
  AudioFormat format;
  uint32_t tapFrames;
};

class SpeechStreamAudioInputMixTest : public ::testing::TestWithParam<MixedCase> {};

TEST_P(SpeechStreamAudioInputMixTest, WireBytesAreTheChannelsAverageConvertedInOnePiece) {
  const auto& c = GetParam();
  const uint32_t channels = c.format.channelCount;
  const uint32_t frames = 62467;
  const bool isInt16 = c.format.commonFormat == platform::AudioCommonFormat::int16;
  auto recording = PCMBuffer::make(c.format, frames);
  recording->frameLength = frames;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::vector<float>> values(channels, std::vector<float>(frames));
  uint32_t seed = 777;
  for (uint32_t f = 0; f < frames; ++f) {
    const double t = double(f) / c.format.sampleRate;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.05;
      // Loud enough in places to clip once the channels agree.
      double value = (0.6 + 0.1 * ch) * std::sin(2 * std::numbers::pi * (230 + 40 * ch) * t + ch) +
                     0.45 * std::sin(2 * std::numbers::pi * 1870 * t) + noise;
      if (isInt16) {
        const auto sample = static_cast<int16_t>(std::clamp(std::lround(value * 32767), -32768L, 32767L));
        recording->int16ChannelData(ch)[std::size_t{f} * recording->stride()] = sample;
        values[ch][f] = float(sample) * (1.0f / 32768.0f);
      } else {
        auto sample = static_cast<float>(value);
        if (f % 4099 == 7) sample = ch == 0 ? nan : -inf;
        if (f % 7919 == 3 && ch == channels - 1) sample = inf;
        recording->floatChannelData(ch)[std::size_t{f} * recording->stride()] = sample;
        values[ch][f] = std::isfinite(sample) ? sample : 0.0f;
      }
    }
  }
  std::vector<float> mixed(frames);
  for (uint32_t f = 0; f < frames; ++f) {
    float sum = values[0][f];
    for (uint32_t ch = 1; ch < channels; ++ch) sum += values[ch][f];
    mixed[f] = sum * (1.0f / float(channels));
  }

  Harness h(c.format);
  expectCapturedWireEquals(h, *recording, c.tapFrames, oneShotToWire(mixed, c.format.sampleRate));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SpeechStreamAudioInputMixTest,
    ::testing::Values(MixedCase{"floatInterleavedStereo", AudioFormat::float32Interleaved(48000, 2), 1024},
                      MixedCase{"floatInterleavedStereoOddTaps", AudioFormat::float32Interleaved(48000, 2), 1021},
                      MixedCase{"floatSeparateStereo", AudioFormat::float32NonInterleaved(48000, 2), 1024},
                      MixedCase{"floatSeparateStereoOddTaps", AudioFormat::float32NonInterleaved(44100, 2), 997},
                      MixedCase{"int16InterleavedStereo", AudioFormat::int16Interleaved(48000, 2), 1024},
                      MixedCase{"floatInterleavedThreeChannels", AudioFormat::float32Interleaved(48000, 3), 1024}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeechStreamAudioInputTest, BlocksOf1024BytesYieldTheFirstFrameOnTheFourthAppend) {
  Harness h(kWireFormat);
  const std::size_t expectedFrames[] = {0, 0, 0, 1};
  for (int i = 0; i < 4; ++i) {
    h.input->append(wireBuffer(512, int16_t(512 * i)));
    EXPECT_EQ(h.canonicalBlocks.back().size(), 1024u);
    EXPECT_EQ(h.input->stream().bufferedCount(), expectedFrames[i]) << "append " << i + 1;
  }
  EXPECT_EQ(h.input->canonicalBytesAvailable(), 3840);
  auto frames = h.drain();
  ASSERT_EQ(frames.size(), 1u);
  // The first 3,840 bytes converted: samples 0..1919, in order.
  const Bytes canonical = h.canonical();
  EXPECT_EQ(frames[0], Bytes(canonical.begin(), canonical.begin() + 3840));
  const auto samples = samplesOf(frames[0]);
  for (int i = 0; i < 1920; ++i) ASSERT_EQ(samples[i], i);
  // 256 bytes wait in the chunker: finishing delivers them.
  h.input->finish();
  frames = h.drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 256u);
}

TEST(SpeechStreamAudioInputTest, FinishDeliversTheShortLastFrameEndsTheStreamAndActsOnce) {
  Harness h(kWireFormat);
  h.input->append(wireBuffer(2500));  // 5,000 bytes
  EXPECT_EQ(h.input->stream().bufferedCount(), 1u);
  h.input->finish();
  auto frames = h.drain();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].size(), 3840u);
  EXPECT_EQ(frames[1].size(), 1160u);
  EXPECT_EQ(join(frames), h.canonical());
  EXPECT_TRUE(h.input->stream().isEnded());
  EXPECT_EQ(h.captureFinished, 1);
  EXPECT_EQ(h.input->canonicalBytesAvailable(), 5000);

  h.input->finish();
  h.input->append(wireBuffer(2500));
  EXPECT_EQ(h.captureFinished, 1);
  EXPECT_EQ(h.canonicalBlocks.size(), 1u);
  EXPECT_TRUE(h.failures.empty());
}

TEST(SpeechStreamAudioInputTest, AConversionWithoutOutputStillReportsAnEmptyBlock) {
  Harness h(kWireFormat);
  PCMBuffer empty = *PCMBuffer::make(kWireFormat, 16);
  h.input->append(empty);
  ASSERT_EQ(h.canonicalBlocks.size(), 1u);
  EXPECT_TRUE(h.canonicalBlocks[0].empty());
  EXPECT_EQ(h.input->stream().bufferedCount(), 0u);
}

// How the input behaves once its transport has ended, with and without
// `keepsRecordingAfterTransportEnds`.
struct TransportEndCase {
  const char* name;
  bool keepsRecording;
  void (*endTransport)(Harness&);
  std::vector<Kind> failures;  // reported by the time the transport ended
  std::size_t framesLeft;      // the reader can still take these
};

void cancelInput(Harness& h) {
  h.input->append(wireBuffer(2500));
  h.input->cancel();
}

void readerGoes(Harness& h) {
  h.input->stream().terminate();
  h.input->append(wireBuffer(1920));
}

// Stalled reader: 375 frames wait, the 376th is dropped.
void overflow(Harness& h) {
  for (int i = 0; i < 376; ++i) h.input->append(wireBuffer(1920));
}

class SpeechStreamAudioInputTransportEndTest : public ::testing::TestWithParam<TransportEndCase> {};

TEST_P(SpeechStreamAudioInputTransportEndTest, StopsOrKeepsRecordingAsConfigured) {
  const auto& c = GetParam();
  SpeechStreamAudioInputOptions options;
  options.keepsRecordingAfterTransportEnds = c.keepsRecording;
  Harness h(kWireFormat, std::move(options));
  c.endTransport(h);

  EXPECT_EQ(h.failures, c.failures);
  const int64_t bytesAtEnd = h.input->canonicalBytesAvailable();
  const std::size_t blocksAtEnd = h.canonicalBlocks.size();
  // The reader takes what was accepted (never a partial frame), then the end.
  EXPECT_EQ(h.drain().size(), c.framesLeft);
  EXPECT_TRUE(h.input->stream().isEnded());

  // A later buffer is still converted for the recording only if the input
  // keeps recording; nothing more is yielded or counted, and no further
  // failure is reported.
  h.input->append(wireBuffer(4000));
  EXPECT_EQ(h.canonicalBlocks.size(), blocksAtEnd + (c.keepsRecording ? 1 : 0));
  EXPECT_EQ(h.input->canonicalBytesAvailable(), bytesAtEnd);
  EXPECT_EQ(h.failures, c.failures);

  // The end of capture is still announced to a recording that went on.
  h.input->finish();
  EXPECT_EQ(h.captureFinished, c.keepsRecording ? 1 : 0);
  EXPECT_TRUE(h.drain().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SpeechStreamAudioInputTransportEndTest,
    ::testing::Values(TransportEndCase{"cancel", false, cancelInput, {}, 1},
                      TransportEndCase{"cancelKeepsRecording", true, cancelInput, {}, 1},
                      TransportEndCase{"readerGone", false, readerGoes, {}, 0},
                      TransportEndCase{"readerGoneKeepsRecording", true, readerGoes, {}, 0},
                      TransportEndCase{"overflow", false, overflow, {Kind::audioBackpressure}, 375},
                      TransportEndCase{"overflowKeepsRecording", true, overflow, {Kind::audioBackpressure}, 375}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeechStreamAudioInputTest, TheBacklogHoldsThirtySecondsAndOverflowIsReportedOnce) {
  Harness h(kWireFormat);
  for (int i = 0; i < 375; ++i) h.input->append(wireBuffer(1920));
  EXPECT_TRUE(h.failures.empty());
  EXPECT_EQ(h.input->stream().bufferedCount(), 375u);
  EXPECT_EQ(h.input->canonicalBytesAvailable(), 1440000);
  for (int i = 0; i < 3; ++i) h.input->append(wireBuffer(1920));
  EXPECT_EQ(h.failures, std::vector<Kind>{Kind::audioBackpressure});
  EXPECT_EQ(h.input->canonicalBytesAvailable(), 1440000);
}

TEST(SpeechStreamAudioInputTest, ARemainderDroppedAtFinishIsReportedAsBackpressure) {
  Harness h(kWireFormat);
  for (int i = 0; i < 375; ++i) h.input->append(wireBuffer(1920));
  h.input->append(wireBuffer(100));  // 200 bytes wait in the chunker
  EXPECT_TRUE(h.failures.empty());
  h.input->finish();
  EXPECT_EQ(h.failures, std::vector<Kind>{Kind::audioBackpressure});
  EXPECT_EQ(h.captureFinished, 1);
  EXPECT_EQ(h.drain().size(), 375u);
  EXPECT_TRUE(h.input->stream().isEnded());
}

// The output buffer is kept between appends; a longer buffer than any before
// needs a new one, and that is the allocation that fails.
void failAllocation(Harness& h) {
  const PCMBuffer next = wireBuffer(4000);
  PCMBuffer::setAllocationFailureForTesting(true);
  h.input->append(next);
  PCMBuffer::setAllocationFailureForTesting(false);
}

// A buffer in another format than the microphone's.
void appendForeignFormat(Harness& h) {
  h.input->append(toneBuffer(AudioFormat::float32NonInterleaved(48000, 1), 1024, 1000, 0.5, 0));
}

TEST(SpeechStreamAudioInputTest, AFailureEndsTheInputAndOnlyTheFirstIsReported) {
  struct Case {
    const char* name;
    void (*first)(Harness&);
    Kind expected;
  } cases[] = {
      {"bufferUnavailable", failAllocation, Kind::audioBufferUnavailable},
      {"conversionFailed", appendForeignFormat, Kind::audioConversionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(kWireFormat);
    h.input->append(wireBuffer(1920));
    c.first(h);
    failAllocation(h);
    appendForeignFormat(h);
    EXPECT_EQ(h.failures, std::vector<Kind>{c.expected});
    // The frame accepted before the failure is still delivered, then the end.
    EXPECT_EQ(h.drain().size(), 1u);
    EXPECT_TRUE(h.input->stream().isEnded());
    h.input->finish();
    EXPECT_EQ(h.captureFinished, 0);
  }
}

// Back-pressure only ends the transport of an input that keeps recording; a
// later failure of another kind is reported too, and ends the input.
TEST(SpeechStreamAudioInputTest, AnInputThatKeepsRecordingReportsAFailureAfterBackpressure) {
  SpeechStreamAudioInputOptions options;
  options.keepsRecordingAfterTransportEnds = true;
  Harness h(kWireFormat, std::move(options));
  overflow(h);
  overflow(h);  // further back-pressure is not reported again
  EXPECT_EQ(h.failures, std::vector<Kind>{Kind::audioBackpressure});
  failAllocation(h);
  appendForeignFormat(h);
  EXPECT_EQ(h.failures, (std::vector<Kind>{Kind::audioBackpressure, Kind::audioBufferUnavailable}));
  const std::size_t blocks = h.canonicalBlocks.size();
  h.input->append(wireBuffer(1920));
  EXPECT_EQ(h.canonicalBlocks.size(), blocks);
  h.input->finish();
  EXPECT_EQ(h.captureFinished, 0);
}

TEST(SpeechStreamAudioInputTest, ABufferWithoutARateIsAConversionFailure) {
  Harness h(AudioFormat::float32NonInterleaved(48000, 1));
  PCMBuffer broken = toneBuffer(AudioFormat::float32NonInterleaved(48000, 1), 1024, 1000, 0.5, 0);
  broken.format.sampleRate = 0;
  h.input->append(broken);
  EXPECT_EQ(h.failures, std::vector<Kind>{Kind::audioConversionFailed});
}

TEST(SpeechStreamAudioInputTest, AFormatWithoutAConverterIsRefusedAtConstruction) {
  for (const auto& format : {AudioFormat::float32NonInterleaved(0, 1), AudioFormat::float32NonInterleaved(48000, 0),
                             AudioFormat::int16Interleaved(std::nan(""), 2)}) {
    try {
      SpeechStreamAudioInput input(format, [](const SpeechStreamSessionError&) {});
      ADD_FAILURE() << "constructed for rate " << format.sampleRate << " channels " << format.channelCount;
    } catch (const SpeechStreamSessionError& error) {
      EXPECT_EQ(error.kind(), Kind::audioFormatUnavailable);
    }
  }
}

TEST(SpeechStreamAudioInputTest, ASuppliedCanonicalStreamIsReadButNeverFedOrEndedByTheInput) {
  auto [canonical, producer] = SpeechStreamAudioStream::make();
  int64_t journalBytes = 96000;
  SpeechStreamAudioInputOptions options;
  options.canonicalStream = canonical;
  options.initialCanonicalBytes = 48000;
  options.canonicalByteCount = [&] { return journalBytes; };
  Harness h(kWireFormat, std::move(options));

  h.input->append(wireBuffer(2500));
  EXPECT_EQ(h.canonicalBlocks.size(), 1u);
  EXPECT_EQ(h.input->stream().bufferedCount(), 0u);
  EXPECT_EQ(h.input->canonicalBytesAvailable(), 96000);
  journalBytes = 99840;
  EXPECT_EQ(h.input->canonicalBytesAvailable(), 99840);

  // What the producer yields is what the input's stream gives.
  producer.yield(Bytes{1, 2, 3});
  h.input->finish();
  h.input->cancel();
  EXPECT_EQ(h.captureFinished, 1);
  EXPECT_EQ(h.input->stream().tryNext(), (Bytes{1, 2, 3}));
  EXPECT_FALSE(h.input->stream().isEnded());
  producer.finish();
  EXPECT_TRUE(h.input->stream().isEnded());
}

TEST(SpeechStreamAudioInputTest, TheInitialByteCountGrowsByEveryYieldedFrame) {
  SpeechStreamAudioInputOptions options;
  options.initialCanonicalBytes = 48000;
  Harness h(kWireFormat, std::move(options));
  EXPECT_EQ(h.input->canonicalBytesAvailable(), 48000);
  h.input->append(wireBuffer(1000));  // 2,000 bytes: no frame yet
  EXPECT_EQ(h.input->canonicalBytesAvailable(), 48000);
  h.input->append(wireBuffer(4000));  // 10,000 bytes in all: two frames
  EXPECT_EQ(h.input->canonicalBytesAvailable(), 48000 + 2 * 3840);
  h.input->finish();
  EXPECT_EQ(h.input->canonicalBytesAvailable(), 48000 + 10000);
}

TEST(PCMChunkerTest, CutsFixedChunksAcrossAppendsAndReturnsTheRest) {
  PCMChunker chunker(4);
  const Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_TRUE(chunker.append(std::span(data).first(3)).empty());
  auto chunks = chunker.append(std::span(data).subspan(3, 6));  // 9 bytes in all
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(chunks[1], (Bytes{5, 6, 7, 8}));
  chunks = chunker.append(std::span(data).subspan(9));
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(chunker.finish(), (Bytes{9, 10, 11}));
  EXPECT_EQ(chunker.finish(), std::nullopt);
}

// However the bytes arrive (empty appends, appends that end exactly on a
// chunk's end, one append spanning several chunks, taps shorter than a
// chunk), the chunks are the stream cut in order, each full and handed on
// once, and the rest comes out at the finish; the chunker is used again
// after its finish.
TEST(PCMChunkerTest, ChunksAreTheStreamCutInOrderWhateverTheAppendSizes) {
  const struct {
    const char* name;
    std::size_t chunkSize;
    std::vector<std::size_t> appends;
  } cases[] = {
      {"exact chunks", 4, {4, 4, 8}},
      {"empty appends and an exact fill", 4, {0, 3, 1, 0, 5, 0}},
      {"one append of several chunks", 4, {1, 13, 2}},
      {"single bytes", 3, {1, 1, 1, 1, 1, 1, 1}},
      {"wire taps", 3840, {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 100}},
      {"odd taps across frames", 3840, {1021, 7777, 3839, 1, 3841, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PCMChunker chunker(c.chunkSize);
    for (int round = 0; round < 2; ++round) {
      Bytes stream;
      std::vector<Bytes> chunks;
      for (std::size_t size : c.appends) {
        Bytes appended(size);
        // Each byte tells its place in the stream (no short period, so a
        // chunk handed on twice or out of place shows).
        for (std::size_t i = 0; i < size; ++i) {
          appended[i] = uint8_t((uint32_t(stream.size() + i + 1000u * round) * 2654435761u) >> 24);
        }
        stream.insert(stream.end(), appended.begin(), appended.end());
        chunker.append(appended, [&](Bytes chunk) { chunks.push_back(std::move(chunk)); });
        ASSERT_EQ(chunker.bufferedByteCount(), stream.size() % c.chunkSize);
      }
      ASSERT_EQ(chunks.size(), stream.size() / c.chunkSize);
      Bytes joined;
      for (const auto& chunk : chunks) {
        ASSERT_EQ(chunk.size(), c.chunkSize);
        joined.insert(joined.end(), chunk.begin(), chunk.end());
      }
      const auto rest = chunker.finish();
      if (stream.size() % c.chunkSize == 0) {
        EXPECT_EQ(rest, std::nullopt);
      } else {
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->size(), stream.size() % c.chunkSize);
        joined.insert(joined.end(), rest->begin(), rest->end());
      }
      EXPECT_EQ(joined, stream);
      EXPECT_EQ(chunker.bufferedByteCount(), 0u);
    }
  }
}

}  // namespace
}  // namespace rz
