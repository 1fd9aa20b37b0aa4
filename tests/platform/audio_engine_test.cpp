/*
 * Runs audio engines against a scripted AudioHardware and checks what reaches their taps and
 * observers. A microphone source set on the hardware passes through an engine's input to the
 * single tap on bus 0, whose block runs on the engine's render thread. A stepped engine renders
 * the buffers a test asks for with renderBuffers, while a paced one follows the scheduler's clock,
 * virtual inside a TestWorld and real elsewhere. Sources and clocking are set before start, and
 * results are read after a call that waits for the render thread, or under a lock or through an
 * atomic.
 */
#include "platform/audio_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wav_file.h"
#include "support/audio_signal.h"
#include "support/temp_home.h"
#include "support/test_world.h"
#include "support/wav_writer.h"

namespace rz::platform {
namespace {

TEST(AudioEngineTest, ObserversRunOnThePostingThreadUntilRemoved) {
  audio::AudioHardware hardware;
  AudioEngine engine(hardware);
  AudioEngine other(hardware);
  std::thread::id ranOn;
  int calls = 0;
  const auto token = engine.addConfigurationChangeObserver([&] {
    ranOn = std::this_thread::get_id();
    ++calls;
  });

  std::thread poster([&engine] { engine.postConfigurationChange(); });
  // Read before the join, since a joined thread object no longer has the id of the thread it ran.
  // The join also makes the observer's plain writes visible here.
  const auto posterID = poster.get_id();
  poster.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ranOn, posterID);

  other.postConfigurationChange();  // another engine's change is not ours
  EXPECT_EQ(calls, 1);

  engine.removeObserver(token);
  engine.removeObserver(token);  // twice is harmless
  engine.postConfigurationChange();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(engine.observerCount(), 0u);
}

TEST(AudioEngineTest, AnObserverMayRemoveItselfWhileBeingTold) {
  audio::AudioHardware hardware;
  AudioEngine engine(hardware);
  int calls = 0;
  AudioEngine::ObserverToken token = 0;
  // The token is captured by reference because it gets its value only when this call returns. A
  // copy would still hold 0 and remove nothing of ours. The second post below then shows that the
  // removal took effect.
  token = engine.addConfigurationChangeObserver([&] {
    ++calls;
    engine.removeObserver(token);
  });
  engine.postConfigurationChange();
  engine.postConfigurationChange();
  EXPECT_EQ(calls, 1);
}

// What a tap saw: copies of the buffers, their sample times, and whether each
// arrived on the engine's render thread.
struct TapRecord {
  // No lock guards these fields: the render thread fills them, and the tests read them after
  // renderBuffers has returned or the render thread has been waited for.
  std::vector<PCMBuffer> buffers;
  std::vector<int64_t> sampleTimes;
  bool allOnRenderThread = true;
};

// Both arguments are captured by reference, so they must stay in place as long as the tap can be
// called. The ASSERT leaves only this helper on failure, not the test that called it.
void recordInto(AudioEngine& engine, TapRecord& record) {
  ASSERT_TRUE(engine.installTap(0, [&engine, &record](const PCMBuffer& buffer, int64_t sampleTime) {
    record.buffers.push_back(*buffer.copy());
    record.sampleTimes.push_back(sampleTime);
    // The flag only ever goes from true to false, so a single buffer on a wrong thread is enough
    // to fail the test.
    if (!engine.runsOnRenderThread() || std::this_thread::get_id() == std::thread::id()) record.allOnRenderThread = false;
  }));
}

// A sample of a recording as an input node hands it on: float, 16-bit
// samples scaled by 1/32768.
float sampleOf(const PCMBuffer& buffer, uint32_t channel, std::size_t frame) {
  // A null float pointer means 16-bit samples. Scaling those by a power of two is exact in float,
  // 16384 giving 0.5, which is why the tests can compare with plain equality instead of a
  // tolerance.
  if (const float* samples = buffer.floatChannelData(channel)) return samples[frame * buffer.stride()];
  return static_cast<float>(buffer.int16ChannelData(channel)[frame * buffer.stride()]) * (1.0f / 32768.0f);
}

TEST(AudioEngineTapTest, AWavMicrophoneArrivesThroughTheTapSampleExactInOrderAsFloat) {
  const std::vector<AudioFormat> formats = {AudioFormat::float32Interleaved(48000, 2),
                                            AudioFormat::int16Interleaved(44100, 1),
                                            AudioFormat::int16Interleaved(16000, 1)};
  for (const auto& [format, streamed] : std::vector<std::pair<AudioFormat, bool>>{
           {formats[0], false}, {formats[1], false}, {formats[2], false}, {formats[0], true}, {formats[1], true}}) {
    SCOPED_TRACE(std::to_string(format.sampleRate) + (streamed ? " read as it plays" : " decoded whole"));
    const uint32_t frames = 2500;  // two whole buffers and part of a third
    // The second channel has half the level and the opposite sign, so swapped or mixed channels
    // cannot pass as correct.
    const PCMBuffer tone = testing::toneBuffer(format, frames, 440, 0.5, 0, {1.0, -0.5});
    const auto path = test::currentTmp() / "microphone.wav";
    testing::writeWAV(path, tone);
    audio::AudioHardware hardware;
    if (streamed) {
      // The recording comes from either the reader or the decoded buffer: here the buffer is null,
      // and the other branch leaves the reader out. The 440 and 0.25 must not affect the sound,
      // since the tap is expected to hear the file's own samples.
      hardware.setMicrophoneSource({audio::MicrophoneSource::Kind::wav, 440, 0.25, nullptr, WAVFileReader::open(path)});
    } else {
      hardware.setMicrophoneSource({audio::MicrophoneSource::Kind::wav, 440, 0.25,
                                    std::make_shared<const PCMBuffer>(readWAVFile(path))});
    }
    AudioEngine engine(hardware);
    engine.setClocking(AudioEngine::Clocking::stepped);
    // The file's rate and channels, in the samples every input node delivers.
    const AudioFormat delivered = AudioFormat::float32NonInterleaved(format.sampleRate, format.channelCount);
    EXPECT_EQ(engine.inputPCMFormat(), delivered);
    TapRecord record;
    recordInto(engine, record);
    ASSERT_TRUE(engine.start());
    // Four buffers are 4096 frames against 2500 in the file, so the third goes silent partway
    // through and the fourth is silence from its first frame.
    EXPECT_EQ(engine.renderBuffers(4), 4u);

    ASSERT_EQ(record.buffers.size(), 4u);
    EXPECT_TRUE(record.allOnRenderThread);
    // Differences are counted and checked once at the end, so one shifted buffer gives one failure
    // rather than thousands.
    std::size_t mismatches = 0;
    std::size_t nonSilentAfterTheEnd = 0;
    for (std::size_t i = 0; i < record.buffers.size(); ++i) {
      const PCMBuffer& buffer = record.buffers[i];
      EXPECT_EQ(buffer.frameLength, AudioEngine::kTapBufferFrames);
      EXPECT_EQ(buffer.format, delivered);
      EXPECT_EQ(record.sampleTimes[i], int64_t(i) * AudioEngine::kTapBufferFrames);
      for (uint32_t c = 0; c < format.channelCount; ++c) {
        for (std::size_t f = 0; f < buffer.frameLength; ++f) {
          // Position in the recording, counted across buffers. Frame 452 of buffer 2 is 2048 + 452
          // = 2500, the first one past the end.
          const std::size_t at = i * AudioEngine::kTapBufferFrames + f;
          const float heard = sampleOf(buffer, c, f);
          if (at < frames) {
            mismatches += heard != sampleOf(tone, c, at);
          } else {
            nonSilentAfterTheEnd += heard != 0.0f;  // silence once the file has ended
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(nonSilentAfterTheEnd, 0u);

    engine.removeTap(0);
    EXPECT_FALSE(engine.hasTap());
    EXPECT_EQ(engine.renderBuffers(2), 2u);  // still rendering, nobody listening
    EXPECT_EQ(record.buffers.size(), 4u);
  }
}

// A recording longer than the engine reads from its file at once plays
// through whole, silence after its end, and from its start again after a
// stop and a start.
TEST(AudioEngineTapTest, ALongWavMicrophonePlaysWholeAndAgainAfterARestart) {
  const AudioFormat format = AudioFormat::float32Interleaved(48000, 2);
  // That is 71980 frames. Of the 73 buffers rendered first, number 70 holds the last 300 frames
  // followed by silence, and the two after it are silent throughout.
  const uint32_t frames = 70 * AudioEngine::kTapBufferFrames + 300;
  const PCMBuffer tone = testing::toneBuffer(format, frames, 440, 0.5, 0, {1.0, -0.5});
  const auto path = test::currentTmp() / "long-microphone.wav";
  testing::writeWAV(path, tone);
  audio::AudioHardware hardware;
  hardware.setMicrophoneSource({audio::MicrophoneSource::Kind::wav, 440, 0.25, nullptr, WAVFileReader::open(path)});
  AudioEngine engine(hardware);
  engine.setClocking(AudioEngine::Clocking::stepped);
  TapRecord record;
  recordInto(engine, record);
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.renderBuffers(73), 73u);
  // The tap stays installed across the stop, so the second run's buffers are appended to the same
  // record.
  engine.stop();
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.renderBuffers(2), 2u);
  engine.stop();

  ASSERT_EQ(record.buffers.size(), 75u);
  std::size_t mismatches = 0;
  std::size_t nonSilentAfterTheEnd = 0;
  for (std::size_t i = 0; i < record.buffers.size(); ++i) {
    // Buffers 73 and 74 belong to the second run and map back to frames 0 and 1024, because a
    // restart plays the file from its beginning.
    const std::size_t first = (i < 73 ? i : i - 73) * AudioEngine::kTapBufferFrames;
    for (uint32_t c = 0; c < 2; ++c) {
      for (std::size_t f = 0; f < AudioEngine::kTapBufferFrames; ++f) {
        const float heard = sampleOf(record.buffers[i], c, f);
        if (first + f < frames) {
          mismatches += heard != sampleOf(tone, c, first + f);
        } else {
          nonSilentAfterTheEnd += heard != 0.0f;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(nonSilentAfterTheEnd, 0u);
}

TEST(AudioEngineTapTest, OneTapAtATimeOnBusZero) {
  audio::AudioHardware hardware;
  AudioEngine engine(hardware);
  auto block = [](const PCMBuffer&, int64_t) {};
  // A refused bus must not use up the one tap: bus 0 is still free on the next line. A second tap
  // there is refused, not swapped in, until the first is removed.
  EXPECT_FALSE(engine.installTap(1, block));
  EXPECT_TRUE(engine.installTap(0, block));
  EXPECT_FALSE(engine.installTap(0, block));
  engine.removeTap(0);
  EXPECT_TRUE(engine.installTap(0, block));
}

// A tap may remove itself while it runs: what it captured lives until the
// call returns, and later buffers reach nobody.
TEST(AudioEngineTapTest, ATapRemovingItselfKeepsItsCapturesUntilItReturns) {
  audio::AudioHardware hardware;
  AudioEngine engine(hardware);
  engine.setClocking(AudioEngine::Clocking::stepped);
  auto state = std::make_shared<int>(0);
  std::weak_ptr<int> watched = state;
  int calls = 0;
  bool alivePastRemoval = false;
  // The shared pointer is moved into the block, leaving the test with only the weak one. Its
  // expiry therefore tells when the engine has let go of the block and its captures.
  ASSERT_TRUE(engine.installTap(0, [&, state = std::move(state)](const PCMBuffer&, int64_t) {
    ++calls;
    ++*state;
    engine.removeTap(0);
    // Reads a capture after the removal. If removeTap destroyed the running block at once, the
    // pointer would have expired here.
    alivePastRemoval = !watched.expired() && *state == 1;
  }));
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.renderBuffers(3), 3u);
  // The other two buffers were still rendered, as the returned 3 shows, but they had no tap to go
  // to.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(alivePastRemoval);
  EXPECT_TRUE(watched.expired());  // gone once the call that removed it returned
  EXPECT_FALSE(engine.hasTap());
  engine.stop();
}

TEST(AudioEngineTapTest, PacedRenderingFollowsTheVirtualClock) {
  test::TestWorld world;
  audio::AudioHardware hardware;
  hardware.setMicrophoneSource({audio::MicrophoneSource::Kind::tone, 440, 0.5, nullptr});
  AudioEngine engine(hardware);
  TapRecord record;
  recordInto(engine, record);
  ASSERT_TRUE(engine.start());
  // Given to each advance so that the render thread has finished its work before the record is
  // read. Without it the counts would depend on thread timing.
  const auto drain = [&] { engine.waitForRenderThread(); };
  // 1024 frames at 48 kHz take 21.33 ms.
  world.scheduler().advance(std::chrono::milliseconds(21), drain);
  EXPECT_EQ(record.buffers.size(), 0u);
  world.scheduler().advance(std::chrono::milliseconds(1), drain);
  EXPECT_EQ(record.buffers.size(), 1u);
  // The clock now stands at 1022 ms. Buffer 47 was due at about 1002.7 ms and buffer 48 is due at
  // 1024 ms.
  world.scheduler().advance(std::chrono::milliseconds(1000), drain);
  EXPECT_EQ(record.buffers.size(), 47u);  // 1022 ms hold 47 whole buffers
  EXPECT_TRUE(record.allOnRenderThread);
  // The second buffer is checked because a sine that starts at phase zero has a zero as its very
  // first sample. Frame 1024 lies about 9.39 cycles into the tone.
  EXPECT_NE(record.buffers[1].floatChannelData(0)[0], 0.0f);

  engine.stop();
  // Long enough for nine more buffers, so a tick that survived the stop would be seen. The timer
  // count then shows that none is left waiting.
  world.scheduler().advance(std::chrono::milliseconds(200), drain);
  EXPECT_EQ(record.buffers.size(), 47u);
  EXPECT_EQ(world.scheduler().pendingTimers(), 0u);
}

// Under the real clock the render thread keeps its own time: buffers come in
// order, never ahead of the audio they hold, stop for good at a stop, and a
// new start paces from its own beginning.
TEST(AudioEngineTapTest, PacedRenderingKeepsRealTimeUnderTheSystemClock) {
  // The sleeps below only mean something on the real clock, so a virtual scheduler still in force
  // must end the test here.
  ASSERT_EQ(Runtime::currentScheduler().get(), &systemScheduler());
  audio::AudioHardware hardware;
  hardware.setMicrophoneSource({audio::MicrophoneSource::Kind::tone, 440, 0.5, nullptr});
  AudioEngine engine(hardware);
  // Guards the lists and the flag, which the tap writes on the render thread while this thread
  // clears and reads them.
  std::mutex mutex;
  std::vector<int64_t> sampleTimes;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  bool onRenderThread = true;
  ASSERT_TRUE(engine.installTap(0, [&](const PCMBuffer&, int64_t sampleTime) {
    std::lock_guard guard(mutex);
    sampleTimes.push_back(sampleTime);
    arrivals.push_back(std::chrono::steady_clock::now());
    onRenderThread = onRenderThread && engine.runsOnRenderThread();
  }));
  const auto bufferTime = std::chrono::duration<double>(AudioEngine::kTapBufferFrames / 48000.0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "second start");
    {
      std::lock_guard guard(mutex);
      sampleTimes.clear();
      arrivals.clear();
    }
    // Taken before start, so the measured times can only be longer than the engine's own. The
    // lower bound below then holds however slowly start returns.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine.stop();
    // A buffer already under way at the stop may still arrive. Waiting for it first makes the
    // count below final.
    engine.waitForRenderThread();
    std::size_t heard;
    {
      std::lock_guard guard(mutex);
      heard = sampleTimes.size();
      ASSERT_GE(heard, 3u);  // 9 are due; a loaded machine may run late, never early
      for (std::size_t i = 0; i < heard; ++i) {
        EXPECT_EQ(sampleTimes[i], int64_t(i) * AudioEngine::kTapBufferFrames);
        // Buffer i holds the audio up to (i + 1) buffer times after the start.
        EXPECT_GE(arrivals[i] - started, (i + 1) * bufferTime) << "buffer " << i;
      }
      EXPECT_TRUE(onRenderThread);
    }
    // Nearly three buffer times, enough for a pacer that was still running to deliver again.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard guard(mutex);
    EXPECT_EQ(sampleTimes.size(), heard);  // nothing after the stop
  }
}

// The render thread sleeps until its next buffer is due; whoever hands it
// work meanwhile wakes it at once, whether it sleeps on a tick far ahead or
// on nothing at all, and the engine's end does not wait for that tick.
TEST(AudioEngineTapTest, ASleepingRenderThreadIsWokenByWhoeverHandsItWork) {
  ASSERT_EQ(Runtime::currentScheduler().get(), &systemScheduler());
  using Seconds = std::chrono::duration<double>;
  const auto timed = [](const std::function<void()>& step) {
    const auto started = std::chrono::steady_clock::now();
    step();
    return Seconds(std::chrono::steady_clock::now() - started).count();
  };
  constexpr double kPrompt = 5;  // the first tick is due in 1024 s
  audio::AudioHardware hardware;
  hardware.setMicrophoneSource({audio::MicrophoneSource::Kind::tone, 440, 0.5, nullptr});
  // Held by pointer so that the destruction itself can be timed at the end.
  auto engine = std::make_unique<AudioEngine>(hardware);
  // At one frame per second a buffer lasts 1024 s. A render thread that slept on until its tick
  // would exceed the five-second limit by far, so the limit needs no fine tuning.
  engine->setInputFormatForTesting({1, 1});
  // Atomic because the tap counts on the render thread while the test reads from its own.
  std::atomic<int> heard{0};
  ASSERT_TRUE(engine->installTap(0, [&](const PCMBuffer&, int64_t) { ++heard; }));

  ASSERT_TRUE(engine->start());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // asleep on the far tick
  EXPECT_LT(timed([&] { engine->waitForRenderThread(); }), kPrompt) << "paced, tick far ahead";
  engine->stop();
  EXPECT_LT(timed([&] { engine->waitForRenderThread(); }), kPrompt) << "stopped, no tick";

  engine->setClocking(AudioEngine::Clocking::stepped);
  ASSERT_TRUE(engine->start());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // asleep with nothing to do
  std::size_t rendered = 0;
  EXPECT_LT(timed([&] { rendered = engine->renderBuffers(3); }), kPrompt) << "stepped";
  EXPECT_EQ(rendered, 3u);
  // Just the three stepped buffers: the paced run before them was stopped long before its first
  // tick.
  EXPECT_EQ(heard.load(), 3);
  engine->stop();

  engine->setClocking(AudioEngine::Clocking::paced);
  ASSERT_TRUE(engine->start());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LT(timed([&] { engine.reset(); }), kPrompt) << "destroyed while asleep on a tick";
  // Still three, so destroying the engine did not render the buffer it was waiting for.
  EXPECT_EQ(heard.load(), 3);
}

TEST(AudioEngineTapTest, ScriptedFailures) {
  audio::AudioHardware hardware;
  {
    // Each case has its own engine, so a failure switched on in one cannot carry over into the
    // next. Here the same engine must start once the switch is off again.
    AudioEngine engine(hardware);
    engine.failStartForTesting(true);
    EXPECT_FALSE(engine.start());
    EXPECT_FALSE(engine.isRunning());
    engine.failStartForTesting(false);
    EXPECT_TRUE(engine.start());
  }
  {
    AudioEngine engine(hardware);
    engine.setInputFormatForTesting({0, 0});
    EXPECT_EQ(engine.inputFormat().channelCount, 0u);
    EXPECT_FALSE(engine.start());
  }
  {
    AudioEngine engine(hardware);
    // Without an input unit the engine answers with error codes and a zero sample rate, and start
    // fails instead of running with no input.
    engine.setInputUnitMissingForTesting(true);
    EXPECT_FALSE(engine.hasInputUnit());
    EXPECT_NE(engine.setInputDevice(73), audio::kNoError);
    EXPECT_NE(engine.inputDevice().status, audio::kNoError);
    EXPECT_EQ(engine.inputFormat().sampleRate, 0);
    EXPECT_FALSE(engine.start());
  }
}

TEST(AudioEngineTapTest, DevicesCarryTheirFormatAndUnpluggingStopsBoundEngines) {
  for (const auto how : {audio::AudioHardware::Unplug::gone, audio::AudioHardware::Unplug::notAlive}) {
    audio::AudioHardware hardware;
    hardware.setDevices({audio::AudioDevice{73, "BuiltIn", "Built-in Microphone"},
                         audio::AudioDevice{90, "USB-1", "USB Mic", audio::kTransportTypeUSB, true, true, true, true,
                                            44100, 2}});
    AudioEngine bound(hardware);
    // Never bound to device 90, so it has to keep running and hear of no change when that device
    // goes.
    AudioEngine other(hardware);
    ASSERT_EQ(bound.setInputDevice(90), audio::kNoError);
    EXPECT_EQ(bound.inputPCMFormat(), AudioFormat::float32NonInterleaved(44100, 2));
    bound.setClocking(AudioEngine::Clocking::stepped);
    ASSERT_TRUE(bound.start());
    ASSERT_TRUE(other.start());
    int boundChanges = 0;
    int otherChanges = 0;
    bound.addConfigurationChangeObserver([&] { ++boundChanges; });
    other.addConfigurationChangeObserver([&] { ++otherChanges; });

    // The counters are plain ints read straight afterwards, so the stop and the observer calls
    // must be complete when unplug returns.
    hardware.unplug(90, how);
    EXPECT_FALSE(bound.isRunning());
    EXPECT_EQ(bound.renderBuffers(1), 0u);
    EXPECT_EQ(boundChanges, 1);
    EXPECT_TRUE(other.isRunning());
    EXPECT_EQ(otherChanges, 0);
    // A device that is gone leaves the list, while one that is not alive stays listed. Bound
    // engines stop in both cases.
    EXPECT_EQ(hardware.device(90).has_value(), how == audio::AudioHardware::Unplug::notAlive);
  }
}

TEST(AudioEngineTapTest, AnEngineDestroyedByAnotherEnginesObserverIsNotToldAfterwards) {
  audio::AudioHardware hardware;
  auto first = std::make_unique<AudioEngine>(hardware);
  auto second = std::make_unique<AudioEngine>(hardware);
  ASSERT_EQ(first->setInputDevice(73), audio::kNoError);
  ASSERT_EQ(second->setInputDevice(73), audio::kNoError);
  int told = 0;
  // Whoever owns the first engine drops the second when the device goes.
  first->addConfigurationChangeObserver([&] {
    ++told;
    second.reset();
  });
  second->addConfigurationChangeObserver([&] { ++told; });
  // Both engines are bound to device 73, so both are due to be told. The first one's observer
  // destroys the second during that round, and the hardware must not call into it afterwards. A
  // count of 1 also needs the first engine to be told first.
  hardware.unplug(73, audio::AudioHardware::Unplug::gone);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(second);
}

TEST(AudioEngineTapTest, UnpluggingTheDefaultInputMovesTheDefault) {
  audio::AudioHardware hardware;
  hardware.setDevices({audio::AudioDevice{73, "BuiltIn", "Built-in Microphone"},
                       audio::AudioDevice{80, "Speaker", "Speakers", audio::kTransportTypeBuiltIn, false},
                       audio::AudioDevice{90, "USB-1", "USB Mic"}});
  // Device 80 comes next in the list but must be passed over in favour of the microphone at 90.
  // Once that is unplugged too, the default becomes the unknown id, although 80 is still present.
  hardware.unplug(73, audio::AudioHardware::Unplug::gone);
  EXPECT_EQ(hardware.defaultInputDevice().value, 90u);
  hardware.unplug(90, audio::AudioHardware::Unplug::gone);
  EXPECT_EQ(hardware.defaultInputDevice().value, audio::kAudioObjectUnknown);
}

}  // namespace
}  // namespace rz::platform
