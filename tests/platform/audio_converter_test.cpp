#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"
#include "platform/audio_converter.h"
#include "support/audio_signal.h"

namespace rz::platform {
namespace {

using rz::testing::rmsDBFS;
using rz::testing::samplesOf;
using rz::testing::toneBuffer;
using rz::testing::zeroCrossingFrequency;

const AudioFormat kWire = AudioFormat::int16Interleaved(24000, 1);

// One buffer per call, then "no data now", as a capture path drives it.
struct Driver {
  AudioConverter& converter;
  std::vector<int16_t> output;
  std::vector<uint32_t> capacities;
  std::vector<uint32_t> lengths;
  bool taken = false;  // the last buffer offered was asked for

  ConverterOutputStatus feed(const PCMBuffer& buffer, uint32_t capacity = 0) {
    if (capacity == 0) {
      capacity = uint32_t(std::ceil(converter.outputFormat().sampleRate / buffer.format.sampleRate *
                                    buffer.frameLength)) +
                 32;
    }
    auto out = PCMBuffer::make(converter.outputFormat(), capacity);
    bool supplied = false;
    auto block = [&](uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
      status = supplied ? ConverterInputStatus::noDataNow : ConverterInputStatus::haveData;
      return std::exchange(supplied, true) ? nullptr : &buffer;
    };
    const auto status = converter.convert(*out, block);
    taken = supplied;
    capacities.push_back(capacity);
    lengths.push_back(out->frameLength);
    const int16_t* samples = out->int16ChannelData(0);
    output.insert(output.end(), samples, samples + out->frameLength);
    return status;
  }

  // Answers end of stream: the filter's tail comes out.
  void drainToEnd() {
    auto out = PCMBuffer::make(converter.outputFormat(), 4096);
    auto block = [](uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    };
    ConverterOutputStatus status;
    do {
      status = converter.convert(*out, block);
      output.insert(output.end(), out->int16ChannelData(0), out->int16ChannelData(0) + out->frameLength);
    } while (status == ConverterOutputStatus::haveData);
    EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
  }
};

struct Source {
  const char* name;
  AudioFormat format;
  std::vector<double> channelGains;
};

class ConverterToWireTest : public ::testing::TestWithParam<Source> {};

// Two seconds of a 1 kHz tone at half scale, in 1024-frame buffers.
TEST_P(ConverterToWireTest, KeepsTheToneFrequencyAndLevelAndTheDuration) {
  const Source& source = GetParam();
  auto converter = AudioConverter::make(source.format, kWire);
  ASSERT_TRUE(converter);
  Driver driver{*converter};
  const uint32_t total = uint32_t(source.format.sampleRate * 2);
  for (uint32_t start = 0; start < total; start += 1024) {
    const uint32_t frames = std::min<uint32_t>(1024, total - start);
    const auto status = driver.feed(toneBuffer(source.format, frames, 1000, 0.5, start, source.channelGains));
    ASSERT_NE(status, ConverterOutputStatus::error);
    // With room for the whole buffer plus slack, every buffer is taken in
    // the one call that offers it.
    ASSERT_TRUE(driver.taken);
    EXPECT_LE(driver.lengths.back(), driver.capacities.back());
  }

  // The resampler's start-up and the unflushed tail together stay under
  // 60 ms; nothing is invented beyond the input's duration.
  EXPECT_LE(driver.output.size(), 48000u);
  EXPECT_GE(driver.output.size(), 48000u - 1440u);

  // Skip the start-up; measure the steady tone.
  std::span<const int16_t> steady(driver.output.begin() + 2400, driver.output.end());
  EXPECT_NEAR(zeroCrossingFrequency(steady, 24000), 1000.0, 1.0);
  // A half-scale sine is -9.03 dBFS.
  EXPECT_NEAR(rmsDBFS(steady), -9.03, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ConverterToWireTest,
    ::testing::Values(Source{"float48kStereo", AudioFormat::float32NonInterleaved(48000, 2), {}},
                      Source{"float48kStereoInterleaved", AudioFormat::float32Interleaved(48000, 2), {}},
                      Source{"int16At44k1Mono", AudioFormat::int16Interleaved(44100, 1), {}},
                      Source{"float16kMono", AudioFormat::float32NonInterleaved(16000, 1), {}},
                      Source{"int16At16kMono", AudioFormat::int16Interleaved(16000, 1), {}},
                      Source{"int16At24kMono", AudioFormat::int16Interleaved(24000, 1), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioConverterTest, StereoIsMixedByAveragingTheChannels) {
  struct Case {
    std::vector<double> gains;
    double expectedDBFS;  // none (-inf) for silence
  };
  const Case cases[] = {
      {{1.0, 1.0}, -9.03},                                 // same on both: level kept
      {{1.0, 0.0}, -9.03 - 6.02},                          // one side only: half
      {{1.0, -1.0}, -std::numeric_limits<double>::infinity()},  // opposite phases cancel
  };
  const auto format = AudioFormat::float32NonInterleaved(24000, 2);
  for (const auto& c : cases) {
    auto converter = AudioConverter::make(format, kWire);
    Driver driver{*converter};
    driver.feed(toneBuffer(format, 24000, 1000, 0.5, 0, c.gains));
    ASSERT_EQ(driver.output.size(), 24000u);
    if (std::isinf(c.expectedDBFS)) {
      for (int16_t s : driver.output) ASSERT_EQ(s, 0);
    } else {
      EXPECT_NEAR(rmsDBFS(driver.output), c.expectedDBFS, 0.05);
    }
  }
}

TEST(AudioConverterTest, FloatToInt16RoundsAndClipsAndSilencesNonFiniteSamples) {
  const auto format = AudioFormat::float32NonInterleaved(24000, 1);
  auto converter = AudioConverter::make(format, kWire);
  const float in[] = {1.5f,  -1.5f, 1.0f, -1.0f, 0.5f, -0.25f, 1.0f / 65536, std::nanf(""),
                      std::numeric_limits<float>::infinity()};
  const int16_t expected[] = {32767, -32768, 32767, -32768, 16384, -8192, 0, 0, 0};
  auto buffer = PCMBuffer::make(format, std::size(in));
  buffer->frameLength = std::size(in);
  std::copy(std::begin(in), std::end(in), buffer->floatChannelData());
  Driver driver{*converter};
  driver.feed(*buffer);
  EXPECT_EQ(driver.output, std::vector<int16_t>(std::begin(expected), std::end(expected)));
}

// Each sample with what it becomes at 16 bits: rounded to the nearest step
// (halfway to the even one), clipped to the 16-bit range, non-finite
// samples silent.
struct Conversion {
  float in;
  int16_t out;
};
const Conversion kConversions[] = {
    {1.0f, 32767},
    {-1.0f, -32768},
    {std::nextafter(1.0f, 2.0f), 32767},
    {std::nextafter(-1.0f, -2.0f), -32768},
    {32767.0f / 32768, 32767},
    {32766.5f / 32768, 32766},  // halfway: to the even step
    {32767.5f / 32768, 32767},  // halfway beyond the top step: clipped
    {-32767.5f / 32768, -32768},
    {0.5f / 32768, 0},
    {1.5f / 32768, 2},
    {2.5f / 32768, 2},
    {-0.5f / 32768, 0},
    {-1.5f / 32768, -2},
    {0.49f / 32768, 0},
    {0.51f / 32768, 1},
    {-0.0f, 0},
    {std::numeric_limits<float>::denorm_min(), 0},
    {1e30f, 32767},
    {-1e30f, -32768},
    {std::numeric_limits<float>::max(), 32767},
    {std::numeric_limits<float>::lowest(), -32768},
    {std::numeric_limits<float>::infinity(), 0},
    {-std::numeric_limits<float>::infinity(), 0},
    {std::numeric_limits<float>::quiet_NaN(), 0},
    {-std::numeric_limits<float>::quiet_NaN(), 0},
};

// The same conversions in buffers of every length up to a few vectors, each
// sample at every place in them (so at the start, inside and in the tail a
// whole vector leaves), the rest of the buffer a quiet ramp: wherever a
// sample falls, it converts alike and leaves its neighbours alone.
TEST(AudioConverterTest, EverySampleConvertsAlikeWhereverItFallsInABuffer) {
  const auto format = AudioFormat::float32NonInterleaved(24000, 1);
  auto converter = AudioConverter::make(format, kWire);
  Driver driver{*converter};
  auto ramp = [](uint32_t f) { return (float(f % 64) - 32.0f) / 32768.0f; };
  for (uint32_t length = 1; length <= 37; length += 2) {
    for (uint32_t at = 0; at < length; ++at) {
      for (const auto& c : kConversions) {
        auto buffer = PCMBuffer::make(format, length);
        buffer->frameLength = length;
        std::vector<int16_t> expected(length);
        for (uint32_t f = 0; f < length; ++f) {
          buffer->floatChannelData()[f] = ramp(f);
          expected[f] = int16_t(int(f % 64) - 32);
        }
        buffer->floatChannelData()[at] = c.in;
        expected[at] = c.out;
        driver.output.clear();
        driver.feed(*buffer);
        ASSERT_EQ(driver.output, expected) << "length " << length << " at " << at << " sample " << c.in;
      }
    }
  }
}

// Two channels are averaged before the cut to 16 bits; a non-finite sample
// counts as silence on its own channel only, and the frames beside it mix
// as if it were not there. For the interleaved and the separate layout
// alike, and for a bad sample at every place of buffers of odd lengths.
TEST(AudioConverterTest, StereoMixSilencesOnlyTheNonFiniteChannel) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float left, right;
    int16_t out;
  } frames[] = {
      {0.5f, 0.5f, 16384},  {1.0f, 1.0f, 32767},    {-1.0f, -1.0f, -32768}, {1.0f, -1.0f, 0},
      {2.0f, 2.0f, 32767},  {3.0f, -1.0f, 32767},   {-4.0f, 1.0f, -32768},  {nan, 0.5f, 8192},
      {0.5f, nan, 8192},    {inf, 0.5f, 8192},      {0.5f, -inf, 8192},     {nan, nan, 0},
      {inf, -inf, 0},       {inf, inf, 0},          {-nan, 1.0f, 16384},
      // Sums beyond the float range: each channel is finite, so both count.
      {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 32767},
  };
  for (const auto& format : {AudioFormat::float32Interleaved(24000, 2), AudioFormat::float32NonInterleaved(24000, 2)}) {
    auto converter = AudioConverter::make(format, kWire);
    Driver driver{*converter};
    for (uint32_t length : {1u, 7u, 16u, 33u}) {
      for (uint32_t at = 0; at < length; ++at) {
        for (const auto& frame : frames) {
          auto buffer = PCMBuffer::make(format, length);
          buffer->frameLength = length;
          std::vector<int16_t> expected(length);
          for (uint32_t f = 0; f < length; ++f) {
            buffer->floatChannelData(0)[f * buffer->stride()] = float(f) / 32768.0f;
            buffer->floatChannelData(1)[f * buffer->stride()] = float(f + 2) / 32768.0f;
            expected[f] = int16_t(f + 1);
          }
          buffer->floatChannelData(0)[at * buffer->stride()] = frame.left;
          buffer->floatChannelData(1)[at * buffer->stride()] = frame.right;
          expected[at] = frame.out;
          driver.output.clear();
          driver.feed(*buffer);
          ASSERT_EQ(driver.output, expected) << (format.interleaved ? "interleaved" : "separate") << " length "
                                             << length << " at " << at << " left " << frame.left << " right "
                                             << frame.right;
        }
      }
    }
  }
}

// Through the resampler, a non-finite sample is silence too: the whole
// output equals that of the same signal with zeros in its place, before it
// and long after it (the filter state is not poisoned).
TEST(AudioConverterTest, NonFiniteSamplesReachTheResamplerAsSilence) {
  const auto format = AudioFormat::float32Interleaved(48000, 2);
  const float inf = std::numeric_limits<float>::infinity();
  auto run = [&](bool bad) {
    auto converter = AudioConverter::make(format, kWire);
    Driver driver{*converter};
    for (uint32_t start = 0; start < 48000; start += 1024) {
      auto buffer = toneBuffer(format, 1024, 440, 0.7, start);
      if (start == 10240) {
        float* samples = buffer.floatChannelData(0);
        samples[2 * 5] = bad ? std::nanf("") : 0.0f;
        samples[2 * 6 + 1] = bad ? inf : 0.0f;
        samples[2 * 7] = bad ? -inf : 0.0f;
        samples[2 * 7 + 1] = bad ? std::nanf("") : 0.0f;
      }
      driver.feed(buffer);
    }
    driver.drainToEnd();
    return driver.output;
  };
  const auto clean = run(false);
  ASSERT_GT(clean.size(), 23000u);
  EXPECT_EQ(run(true), clean);
}

// The filter state carries over from one call to the next: how the input
// is cut into buffers, and how small the output buffers are, changes
// nothing in the output.
TEST(AudioConverterTest, OutputDoesNotDependOnBufferingOrOutputCapacity) {
  const auto format = AudioFormat::float32NonInterleaved(48000, 2);
  const auto signal = toneBuffer(format, 48000, 440, 0.7, 0);
  auto run = [&](uint32_t chunk, uint32_t capacity) {
    auto converter = AudioConverter::make(format, kWire);
    Driver driver{*converter};
    for (uint32_t start = 0; start < signal.frameLength; start += chunk) {
      const uint32_t frames = std::min(chunk, signal.frameLength - start);
      auto part = PCMBuffer::make(format, frames);
      part->frameLength = frames;
      for (uint32_t c = 0; c < 2; ++c) {
        std::copy_n(signal.floatChannelData(c) + start, frames, part->floatChannelData(c));
      }
      // An output too small for the buffer leaves input with the converter,
      // which asks for the next buffer only once that is used up.
      do {
        driver.feed(*part, capacity);
      } while (!driver.taken);
    }
    PCMBuffer none = *PCMBuffer::make(format, 1);
    none.frameLength = 0;
    for (std::size_t before = 0; before != driver.output.size();) {
      before = driver.output.size();
      driver.feed(none, capacity);
    }
    return driver.output;
  };
  const auto reference = run(1024, 0);
  ASSERT_GT(reference.size(), 20000u);
  for (auto [chunk, capacity] : {std::pair{333u, 0u}, {4800u, 0u}, {1024u, 100u}}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << chunk << " capacity " << capacity);
    auto output = run(chunk, capacity);
    const std::size_t common = std::min(output.size(), reference.size());
    ASSERT_GT(common, reference.size() - 1500);
    EXPECT_TRUE(std::equal(output.begin(), output.begin() + common, reference.begin()));
  }
}

TEST(AudioConverterTest, TheTailStaysInTheFilterUntilTheInputEnds) {
  const auto format = AudioFormat::float32NonInterleaved(48000, 1);
  auto converter = AudioConverter::make(format, kWire);
  Driver driver{*converter};
  for (uint32_t start = 0; start < 48000; start += 1024) {
    driver.feed(toneBuffer(format, std::min<uint32_t>(1024, 48000 - start), 1000, 0.5, start));
  }
  const std::size_t beforeEnd = driver.output.size();
  EXPECT_LT(beforeEnd, 24000u);
  driver.drainToEnd();
  EXPECT_NEAR(double(driver.output.size()), 24000.0, 2.0);
  // After the end nothing more comes.
  driver.drainToEnd();
  EXPECT_NEAR(double(driver.output.size()), 24000.0, 2.0);
}

TEST(AudioConverterTest, RefusesFormatsItCannotConvert) {
  const struct {
    const char* name;
    AudioFormat from;
    AudioFormat to;
  } cases[] = {
      {"zero rate", AudioFormat::float32NonInterleaved(0, 1), kWire},
      {"NaN rate", AudioFormat::float32NonInterleaved(std::nan(""), 1), kWire},
      {"no channels", AudioFormat::float32NonInterleaved(48000, 0), kWire},
      {"too many channels", AudioFormat::float32NonInterleaved(48000, 65), kWire},
      {"three to two channels", AudioFormat::float32NonInterleaved(48000, 3), AudioFormat::int16Interleaved(24000, 2)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(AudioConverter::make(c.from, c.to)) << c.name;
  }
  EXPECT_TRUE(AudioConverter::make(AudioFormat::float32NonInterleaved(48000, 3), kWire));
}

TEST(AudioConverterTest, ABufferInAnotherFormatIsAnErrorAndProducesNothing) {
  auto converter = AudioConverter::make(AudioFormat::float32NonInterleaved(48000, 1), kWire);
  Driver driver{*converter};
  // Wrong input format: the microphone changed under the converter.
  auto other = toneBuffer(AudioFormat::float32NonInterleaved(44100, 1), 1024, 1000, 0.5, 0);
  EXPECT_EQ(driver.feed(other, 600), ConverterOutputStatus::error);
  EXPECT_EQ(driver.lengths.back(), 0u);
  // A length beyond the buffer's capacity.
  auto lying = toneBuffer(AudioFormat::float32NonInterleaved(48000, 1), 16, 1000, 0.5, 0);
  lying.frameLength = 1 << 20;
  std::string error;
  auto out = PCMBuffer::make(kWire, 600);
  bool supplied = false;
  auto block = [&](uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
    status = supplied ? ConverterInputStatus::noDataNow : ConverterInputStatus::haveData;
    return std::exchange(supplied, true) ? nullptr : &lying;
  };
  EXPECT_EQ(converter->convert(*out, block, &error), ConverterOutputStatus::error);
  EXPECT_FALSE(error.empty());
  // An output buffer that is not in the output format.
  auto wrongOut = PCMBuffer::make(AudioFormat::float32NonInterleaved(24000, 1), 600);
  EXPECT_EQ(converter->convert(*wrongOut, block), ConverterOutputStatus::error);
}

TEST(PCMBufferTest, LayoutOfInterleavedAndSeparateChannels) {
  auto separate = PCMBuffer::make(AudioFormat::float32NonInterleaved(48000, 2), 100);
  ASSERT_TRUE(separate);
  separate->frameLength = 10;
  EXPECT_EQ(separate->bufferCount(), 2u);
  EXPECT_EQ(separate->bufferByteSize(1), 40u);
  EXPECT_EQ(separate->stride(), 1u);
  EXPECT_EQ(separate->floatChannelData(1) - separate->floatChannelData(0), 100);
  EXPECT_EQ(separate->int16ChannelData(0), nullptr);
  EXPECT_EQ(separate->floatChannelData(2), nullptr);

  auto interleaved = PCMBuffer::make(AudioFormat::int16Interleaved(44100, 2), 100);
  interleaved->frameLength = 10;
  EXPECT_EQ(interleaved->bufferCount(), 1u);
  EXPECT_EQ(interleaved->bufferByteSize(0), 40u);
  EXPECT_EQ(interleaved->stride(), 2u);
  EXPECT_EQ(interleaved->int16ChannelData(1) - interleaved->int16ChannelData(0), 1);
  EXPECT_EQ(interleaved->floatChannelData(0), nullptr);
}

TEST(PCMBufferTest, AllocationFailsForBadRequestsAndWhenSwitchedOn) {
  EXPECT_FALSE(PCMBuffer::make(AudioFormat::float32NonInterleaved(48000, 1), 0));
  EXPECT_FALSE(PCMBuffer::make(AudioFormat::float32NonInterleaved(48000, 1), PCMBuffer::kMaximumFrameCapacity + 1));
  EXPECT_FALSE(PCMBuffer::make(AudioFormat::float32NonInterleaved(0, 1), 16));

  auto buffer = PCMBuffer::make(AudioFormat::float32NonInterleaved(48000, 1), 16);
  PCMBuffer::setAllocationFailureForTesting(true);
  EXPECT_FALSE(PCMBuffer::make(AudioFormat::float32NonInterleaved(48000, 1), 16));
  EXPECT_FALSE(buffer->copy());
  PCMBuffer::setAllocationFailureForTesting(false);
  EXPECT_TRUE(buffer->copy());
}

}  // namespace
}  // namespace rz::platform
