// Speech metrics, audio levels and voice activity: the arithmetic at its
// boundaries, the level throttle on the virtual clock, and the detector's
// hysteresis.

#include "dictation/AudioSpeechMetrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "platform/audio_buffer.h"
#include "platform/clock.h"
#include "support/test_world.h"

namespace rz {
namespace {

// Checks the audio arithmetic from raw samples up to voice transitions. Blocks of little-endian
// bytes go into the recorder, whose snapshot gives sample counts and dBFS levels. Float buffers go
// into the level reporter, which hands its results to a held runner, and plain lists of levels go
// into the detector. Time moves when a test advances the virtual clock and posted work runs when
// the test calls run, so the throttle and the publishing can be checked apart.
std::vector<uint8_t> pcm16(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes;
  for (int16_t s : samples) {
    // The cast to uint16_t keeps the bit pattern and makes the shift work on a non-negative value:
    // -32768 becomes 0x8000 and is written as 00 80.
    bytes.push_back(static_cast<uint8_t>(uint16_t(s) & 0xff));
    bytes.push_back(static_cast<uint8_t>(uint16_t(s) >> 8));
  }
  return bytes;
}

TEST(AudioSpeechMetricsTest, DerivedValuesAtTheVoicedBoundary) {
  struct Case {
    const char* name;
    AudioSpeechMetrics metrics;
    int64_t captured;
    int64_t voiced;
    bool speech;
  };
  // Milliseconds are cut off, not rounded: 1279 samples at 16 per millisecond are 79.9 and count
  // as 79, which is not speech, while 1280 give exactly 80 and are. A rate of 0 gives 0 for both
  // lengths instead of dividing by it.
  const std::vector<Case> cases = {
      {"no sample rate", {0, 16000, 16000, -20, -3}, 0, 0, false},
      {"79 ms voiced", {16000, 16000, 1264, -20, -3}, 1000, 79, false},
      {"one sample short of 80 ms", {16000, 16000, 1279, -20, -3}, 1000, 79, false},
      {"80 ms voiced", {16000, 16000, 1280, -20, -3}, 1000, 80, true},
      {"one sample past 80 ms", {16000, 16000, 1281, -20, -3}, 1000, 80, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.metrics.capturedMilliseconds(), c.captured);
    EXPECT_EQ(c.metrics.voicedMilliseconds(), c.voiced);
    EXPECT_EQ(c.metrics.speechDetected(), c.speech);
  }
  // Both levels are printed with one decimal, so -20.04 becomes -20.0 and -3.06 becomes -3.1.
  EXPECT_EQ((AudioSpeechMetrics{16000, 16000, 1280, -20.04, -3.06}).diagnosticDescription(),
            "capturedMilliseconds=1000 rmsDBFS=-20.0 peakDBFS=-3.1 voicedMilliseconds=80 speechDetected=true");
}

TEST(AudioSpeechMetricsTest, RecorderBlocks) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> blocks;
    int64_t samples;
    int64_t voiced;
    double rms;
    double peak;
  };
  std::vector<int16_t> quietWithOneSpike(1000, 1);  // -90 dBFS RMS
  quietWithOneSpike[500] = 500;                      // peak -36.3 dBFS
  auto oddLength = pcm16({1000, 1000});
  // Five bytes hold two samples and half of a third, and the lone byte must not be counted or read
  // as a sample.
  oddLength.push_back(0x7f);
  // Levels are relative to 32768, so a sample of -32768 is exactly 0 dBFS, and silence reports a
  // floor of -180 where the logarithm of 0 would be minus infinity. A block is voiced or not as a
  // whole, but the RMS runs over all blocks: 100 samples of 10 and one of 20000 give 101 samples,
  // 1 voiced, and about -24.3 dBFS.
  const std::vector<Case> cases = {
      {"full scale negative", {pcm16({-32768, -32768})}, 2, 2, 0.0, 0.0},
      {"silent block", {pcm16(std::vector<int16_t>(160, 0))}, 160, 0, -180.0, -180.0},
      {"one byte", {{0x7f}}, 0, 0, -180.0, -180.0},
      {"odd trailing byte ignored", {oddLength}, 2, 2, 20 * std::log10(1000 / 32768.0),
       20 * std::log10(1000 / 32768.0)},
      {"quiet block with one loud sample is voiced in full", {pcm16(quietWithOneSpike)}, 1000, 1000,
       20 * std::log10(std::sqrt((999.0 + 250000.0) / 1000.0) / 32768.0), 20 * std::log10(500 / 32768.0)},
      {"a quiet block is not voiced", {pcm16(std::vector<int16_t>(1000, 10))}, 1000, 0,
       20 * std::log10(10 / 32768.0), 20 * std::log10(10 / 32768.0)},
      {"voicing is per block", {pcm16(std::vector<int16_t>(100, 10)), pcm16({20000})}, 101, 1,
       20 * std::log10(std::sqrt((100 * 100.0 + 4e8) / 101.0) / 32768.0), 20 * std::log10(20000 / 32768.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioSpeechMetricsRecorder recorder;
    for (const auto& block : c.blocks) recorder.append(block);
    const auto metrics = recorder.snapshot();
    EXPECT_EQ(metrics.sampleRate, 16000);
    EXPECT_EQ(metrics.sampleCount, c.samples);
    EXPECT_EQ(metrics.voicedSampleCount, c.voiced);
    EXPECT_NEAR(metrics.rmsDBFS, c.rms, 1e-9);
    EXPECT_NEAR(metrics.peakDBFS, c.peak, 1e-9);
  }
}

// A main thread stand-in whose tasks run when the test says.
class HeldRunner final : public platform::TaskRunner {
 public:
  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  bool runsTasksOnCurrentThread() const override { return true; }
  void run() {
    while (!tasks.empty()) {
      // The task leaves the queue before it runs, so it may post more work, which the same loop
      // then picks up.
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
  std::deque<std::function<void()>> tasks;
};

platform::PCMBuffer floatBuffer(std::vector<float> samples, uint32_t channels = 1) {
  auto buffer = platform::PCMBuffer::make(platform::AudioFormat::float32NonInterleaved(48000, channels),
                                          static_cast<uint32_t>(samples.size()));
  // The sample count given to make is the capacity; the filled length is set on its own. Only
  // channel 0 receives the samples.
  buffer->frameLength = static_cast<uint32_t>(samples.size());
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  return *buffer;
}

TEST(AudioLevelReporterTest, ThrottleOnTheVirtualClockAndLevels) {
  test::TestWorld world;
  world.scheduler().advance(std::chrono::seconds(10));
  HeldRunner main;
  std::vector<double> levels;
  AlternateSpeechAudioLevelReporter reporter(world.clock(), [&](LocalAudioLevelSample s) { levels.push_back(s.amplitudeLevel); },
                                             main);
  const auto loud = floatBuffer(std::vector<float>(1024, 0.5f));
  auto int16 = platform::PCMBuffer::make(platform::AudioFormat::int16Interleaved(48000, 1), 1024);
  int16->frameLength = 1024;

  reporter.consume(loud);  // accepted
  world.scheduler().advance(std::chrono::milliseconds(50));
  reporter.consume(loud);  // 50 ms later: throttled
  world.scheduler().advance(std::chrono::milliseconds(10));
  // The interval counts from the last accepted buffer. The buffer dropped at 50 ms does not
  // restart it, or this one would come only 10 ms into a new interval and be dropped too.
  reporter.consume(loud);  // 60 ms after the accepted one
  EXPECT_TRUE(levels.empty());  // publishing waits for the main thread
  main.run();
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_DOUBLE_EQ(levels[0], 1.0);  // sqrt(0.5 * 8) is above 1

  world.scheduler().advance(std::chrono::milliseconds(60));
  reporter.consume(*int16);  // takes the slot, publishes nothing
  world.scheduler().advance(std::chrono::milliseconds(30));
  // The last loud buffer was accepted 90 ms ago, so this one would pass if the int16 buffer had
  // not used up the slot 30 ms ago.
  reporter.consume(loud);  // still inside the slot the int16 buffer took
  main.run();
  EXPECT_EQ(levels.size(), 2u);

  struct Case {
    const char* name;
    std::vector<float> samples;
    double level;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The level is the square root of eight times the RMS, held at 1. A constant 0.005 gives
  // sqrt(0.04) = 0.2. With two of four samples NaN the mean square halves but still divides by
  // four, which gives about 0.168. The square of 3e38 does not fit a float, yet the level has to
  // come out as 1.
  const std::vector<Case> cases = {
      {"silence", std::vector<float>(1024, 0), 0},
      {"quiet", std::vector<float>(1024, 0.005f), std::sqrt(0.005 * 8)},
      {"NaN counts as 0", {0.005f, nan, 0.005f, nan}, std::sqrt(std::sqrt(0.005 * 0.005 / 2) * 8)},
      {"infinities count as 0", {inf, -inf, 0, 0}, 0},
      {"huge but finite stays at 1", {3e38f, 3e38f}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    levels.clear();
    // Each row needs a slot of its own; without the 60 ms its buffer would be throttled and levels
    // would stay empty.
    world.scheduler().advance(std::chrono::milliseconds(60));
    reporter.consume(floatBuffer(c.samples));
    main.run();
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_NEAR(levels[0], c.level, 1e-6);
    EXPECT_GE(levels[0], 0.0);
    EXPECT_LE(levels[0], 1.0);
  }
}

TEST(VoiceActivityDetectorTest, Sequences) {
  using T = LocalVoiceActivityDetector::Transition;
  struct Case {
    const char* name;
    std::vector<double> levels;
    std::vector<T> expected;
  };
  // Six quiet levels pass without a transition; the seventh in a row reports the end.
  const std::vector<T> six(6, T::none);
  auto join = [](std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A start takes two levels in a row at 0.18 or more. While active, 0.1 counts towards the end
  // but 0.11 sets that count back to zero, so the fourth row needs seven more quiet levels after
  // it. In the last row infinity is silence, not a level capped at 1: it is the first of the seven
  // that end the voice.
  const std::vector<Case> cases = {
      {"an interrupted attack does not start", {0.2, 0.05, 0.2}, {T::none, T::none, T::none}},
      {"two levels at the threshold start", {0.18, 0.18}, {T::none, T::started}},
      {"seven quiet levels end",
       {0.2, 0.2, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
       join({T::none, T::started}, join(six, {T::ended}))},
      {"a level of 0.11 restarts the release count",
       {0.2, 0.2, 0.1, 0.1, 0.1, 0.11, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
       join({T::none, T::started}, join({T::none, T::none, T::none, T::none}, join(six, {T::ended})))},
      {"levels above 1 count as 1; non-finite and negative levels as silence",
       {2.0, 1.5, std::numeric_limits<double>::infinity(), std::nan(""), -1, 0, 0, 0, 0},
       {T::none, T::started, T::none, T::none, T::none, T::none, T::none, T::none, T::ended}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalVoiceActivityDetector detector;
    std::vector<T> got;
    for (double level : c.levels) got.push_back(detector.observe(level));
    EXPECT_EQ(got, c.expected);
  }

  LocalVoiceActivityDetector detector(0.5);
  detector.observe(0.6);
  EXPECT_EQ(detector.observe(0.6), T::started);
  // Reset ends the active state without reporting a transition and keeps the threshold given to
  // the constructor.
  detector.reset();
  EXPECT_FALSE(detector.isVoiceActive());
  EXPECT_EQ(detector.attackThreshold(), 0.5);
}

TEST(VoiceActivityDetectorTest, ThresholdNormalisation) {
  // A threshold is used as given when it is above 0.1 and at most 1; anything else, NaN included,
  // falls back to 0.18. The lower bound is exclusive: 0.1 is replaced, 0.1000001 is kept.
  const std::vector<std::pair<double, double>> cases = {
      {0.1, 0.18}, {0, 0.18}, {1.01, 0.18}, {-0.5, 0.18}, {std::nan(""), 0.18},
      {std::numeric_limits<double>::infinity(), 0.18}, {0.1000001, 0.1000001}, {1.0, 1.0}, {0.3, 0.3}};
  for (const auto& [given, used] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(LocalVoiceActivityDetector(given).attackThreshold(), used);
  }
}

}  // namespace
}  // namespace rz
