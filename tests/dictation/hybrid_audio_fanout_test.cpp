// The hybrid fan-out fed from a stepped microphone: the analyzer lane's
// backlog, replay, overflow and stop; the cancel's ordering; the queue it
// delivers on; flushes; the two copy-failure roads; and a paced run with the
// main thread attaching, snapshotting and cancelling while buffers flow.

#include "dictation/HybridProviderAudioFanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/audio_engine.h"
#include "platform/serial_queue.h"
#include "support/latch.h"

namespace rz {
namespace {

using platform::AudioEngine;
using platform::PCMBuffer;

// Every tap buffer is stamped with its index in sample 0 of channel 0, so a
// sink can tell which buffer it got.
float stampOf(const PCMBuffer& buffer) { return buffer.floatChannelData(0)[0]; }

// A sink that keeps the stamps it saw, from whichever thread.
struct Heard {
  std::mutex lock;
  std::vector<float> stamps;
  AudioBufferSink sink() {
    return [this](const PCMBuffer& buffer) {
      std::lock_guard guard(lock);
      stamps.push_back(stampOf(buffer));
    };
  }
  std::vector<float> get() {
    std::lock_guard guard(lock);
    return stamps;
  }
};

std::vector<float> range(int from, int to) {
  std::vector<float> out;
  for (int i = from; i < to; ++i) out.push_back(float(i));
  return out;
}

// A stepped microphone at 48 kHz mono whose tap stamps buffers and hands
// them to the fan-out.
struct Capture {
  platform::audio::AudioHardware hardware;
  AudioEngine engine{hardware};
  std::shared_ptr<HybridProviderAudioFanout> fanout;
  std::atomic<int> next{0};  // the render thread stamps, the test reads

  explicit Capture(bool paced = false) {
    engine.setClocking(paced ? AudioEngine::Clocking::paced : AudioEngine::Clocking::stepped);
  }
  void start(HybridProviderAudioFanout::Options options) {
    options.inputFormat = engine.inputPCMFormat();
    fanout = HybridProviderAudioFanout::make(std::move(options));
    ASSERT_TRUE(engine.installTap(0, [this](const PCMBuffer& buffer, int64_t) {
      auto stamped = *buffer.copy();
      stamped.floatChannelData(0)[0] = float(next++);
      fanout->append(stamped);
    }));
    ASSERT_TRUE(engine.start());
  }
  void render(std::size_t count) { ASSERT_EQ(engine.renderBuffers(count), count); }
};

TEST(HybridAudioFanoutTest, LateAttachReplaysTheBacklogInOrderThenLiveBuffers) {
  Capture capture;
  Heard primary;
  Heard apple;
  capture.start({.awaitsAppleSink = true, .primaryProviderSink = primary.sink()});
  capture.render(141);  // 3 s of capture
  EXPECT_TRUE(capture.fanout->attachAppleSink(apple.sink()));
  capture.render(10);
  capture.fanout->flush(true);
  EXPECT_EQ(primary.get(), range(0, 151));
  EXPECT_EQ(apple.get(), range(0, 151));
  const auto snapshot = capture.fanout->snapshot();
  EXPECT_EQ(snapshot.capturedBuffers, 151);
  EXPECT_EQ(snapshot.capturedFrames, 151 * 1024);
  EXPECT_EQ(snapshot.replayedAppleBuffers, 141);
  EXPECT_FALSE(snapshot.appleReplayOverflowed);
  EXPECT_FALSE(capture.fanout->attachAppleSink(apple.sink()));  // attached already
}

TEST(HybridAudioFanoutTest, OverflowStopsTheLaneOnceWhileThePrimaryGetsEverything) {
  Capture capture;
  Heard primary;
  int overflows = 0;
  // 8 s at 48 kHz is 384,000 frames: 375 buffers fit, the 376th overflows.
  capture.start({.awaitsAppleSink = true,
                 .primaryProviderSink = primary.sink(),
                 .onAppleReplayOverflow = [&] { ++overflows; }});
  capture.render(375);
  capture.fanout->flush(false);
  EXPECT_EQ(overflows, 0);
  capture.render(25);
  capture.fanout->flush(false);
  EXPECT_EQ(overflows, 1);
  EXPECT_EQ(primary.get(), range(0, 400));
  const auto snapshot = capture.fanout->snapshot();
  EXPECT_TRUE(snapshot.appleReplayOverflowed);
  EXPECT_EQ(snapshot.appleFailureReason, std::optional<std::string>("bounded_overflow"));
  Heard apple;
  EXPECT_FALSE(capture.fanout->attachAppleSink(apple.sink()));
  capture.fanout->flush(true);
  EXPECT_TRUE(apple.get().empty());
}

TEST(HybridAudioFanoutTest, ALaneThatIsNotAwaitedRefusesAnAttachAndCostsNoCopy) {
  Capture capture;
  Heard primary;
  int copies = 0;
  capture.start({.awaitsAppleSink = false,
                 .primaryProviderSink = primary.sink(),
                 .bufferCopier = [&](const PCMBuffer& b) {
                   ++copies;
                   return HybridProviderAudioFanout::copyBuffer(b);
                 }});
  capture.render(3);
  EXPECT_EQ(copies, 3);
  Heard apple;
  EXPECT_FALSE(capture.fanout->attachAppleSink(apple.sink()));
}

TEST(HybridAudioFanoutTest, CancelOrdering) {
  Capture capture;
  Heard primary;
  test::Latch appleBusy;
  test::Latch releaseApple;
  Heard apple;
  capture.start({.awaitsAppleSink = true, .primaryProviderSink = primary.sink()});
  ASSERT_TRUE(capture.fanout->attachAppleSink([&](const PCMBuffer& buffer) {
    apple.sink()(buffer);
    appleBusy.release();
    releaseApple.wait();
  }));
  capture.render(5);                  // handed over before the cancel
  capture.fanout->flush(false);       // all five queued on the lane
  appleBusy.wait();                   // the analyzer is inside the first
  capture.fanout->cancel();
  releaseApple.release();
  capture.render(5);                  // after the cancel
  capture.fanout->flush(true);
  EXPECT_EQ(primary.get(), range(0, 5));
  EXPECT_EQ(apple.get(), range(0, 1));  // queued deliveries were dropped
  EXPECT_EQ(capture.fanout->snapshot().capturedBuffers, 5);
  EXPECT_FALSE(capture.fanout->attachAppleSink(apple.sink()));
}

TEST(HybridAudioFanoutTest, BuffersHandedOverBeforeTheCancelStillReachThePrimary) {
  Capture capture;
  test::Latch releasePrimary;
  Heard primary;
  capture.start({.awaitsAppleSink = false, .primaryProviderSink = [&](const PCMBuffer& buffer) {
                   releasePrimary.wait();
                   primary.sink()(buffer);
                 }});
  capture.render(4);  // the queue holds them behind the slow first delivery
  std::thread cancel([&] { capture.fanout->cancel(); });
  releasePrimary.release();
  cancel.join();
  capture.render(2);
  capture.fanout->flush(true);
  EXPECT_EQ(primary.get(), range(0, 4));
}

// Given a queue, the fan-out delivers on it, in order with the queue's other
// tasks (a task posted after three buffers sees all three delivered);
// without one it delivers on a queue of its own.
TEST(HybridAudioFanoutTest, TheCopiesGoOutOnTheQueueItIsGiven) {
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "given a queue" : "a queue of its own");
    platform::SerialQueue queue("com.rirerezudu.test.capture");
    Capture capture;
    Heard primary;
    std::atomic<int> onTheQueue{0};
    capture.start({.awaitsAppleSink = false,
                   .primaryProviderSink =
                       [&](const PCMBuffer& buffer) {
                         if (queue.runsTasksOnCurrentThread()) ++onTheQueue;
                         primary.sink()(buffer);
                       },
                   .processingQueue = given ? &queue : nullptr});
    capture.render(3);
    std::vector<float> seenByTheQueue;
    queue.post([&] { seenByTheQueue = primary.get(); });
    capture.render(2);
    capture.fanout->flush(false);
    queue.drain();
    EXPECT_EQ(primary.get(), range(0, 5));
    EXPECT_EQ(onTheQueue.load(), given ? 5 : 0);
    if (given) {
      EXPECT_EQ(seenByTheQueue, range(0, 3));
    }
  }
}

TEST(HybridAudioFanoutTest, FlushWaitsForTheAnalyzer) {
  Capture capture;
  Heard apple;
  capture.start({.awaitsAppleSink = true, .primaryProviderSink = [](const PCMBuffer&) {}});
  ASSERT_TRUE(capture.fanout->attachAppleSink([&](const PCMBuffer& buffer) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    apple.sink()(buffer);
  }));
  capture.render(20);
  capture.fanout->flush(true);
  EXPECT_EQ(apple.get(), range(0, 20));
}

TEST(HybridAudioFanoutTest, CopyFailuresTakeTheirSeparateRoads) {
  {
    SCOPED_TRACE("provider copy");
    Capture capture;
    Heard primary;
    Heard apple;
    int copyFailures = 0;
    int overflows = 0;
    int calls = 0;
    capture.start({.awaitsAppleSink = true,
                   .primaryProviderSink = primary.sink(),
                   .onAppleReplayOverflow = [&] { ++overflows; },
                   .onAudioCopyFailure = [&] { ++copyFailures; },
                   .bufferCopier = [&](const PCMBuffer& b) -> std::shared_ptr<PCMBuffer> {
                     // The provider copy of the second buffer (calls 3) fails.
                     if (++calls == 3) return nullptr;
                     return HybridProviderAudioFanout::copyBuffer(b);
                   }});
    capture.render(3);
    ASSERT_TRUE(capture.fanout->attachAppleSink(apple.sink()));
    capture.fanout->flush(true);
    EXPECT_EQ(copyFailures, 1);
    EXPECT_EQ(overflows, 0);
    EXPECT_EQ(primary.get(), (std::vector<float>{0, 2}));  // lost for every consumer
    EXPECT_EQ(apple.get(), (std::vector<float>{0, 2}));
  }
  {
    SCOPED_TRACE("analyzer copy");
    Capture capture;
    Heard primary;
    int copyFailures = 0;
    int overflows = 0;
    int calls = 0;
    capture.start({.awaitsAppleSink = true,
                   .primaryProviderSink = primary.sink(),
                   .onAppleReplayOverflow = [&] { ++overflows; },
                   .onAudioCopyFailure = [&] { ++copyFailures; },
                   .bufferCopier = [&](const PCMBuffer& b) -> std::shared_ptr<PCMBuffer> {
                     // The analyzer copy of the second buffer (call 4) fails.
                     if (++calls == 4) return nullptr;
                     return HybridProviderAudioFanout::copyBuffer(b);
                   }});
    capture.render(5);
    capture.fanout->flush(true);
    EXPECT_EQ(copyFailures, 0);
    EXPECT_EQ(overflows, 1);
    EXPECT_EQ(primary.get(), range(0, 5));
    const auto snapshot = capture.fanout->snapshot();
    EXPECT_EQ(snapshot.appleFailureReason, std::optional<std::string>("buffer_copy_failed"));
    EXPECT_FALSE(snapshot.appleReplayOverflowed);
    Heard apple;
    EXPECT_FALSE(capture.fanout->attachAppleSink(apple.sink()));
  }
}

// The default copies are reused once delivered: every consumer still gets
// each buffer whole (no sample of an earlier one left), a late analyzer's
// backlog included, whether the queue keeps up or buffers pile up; and a
// copy that finds no memory is lost as before.
TEST(HybridAudioFanoutTest, RecycledCopiesCarryEveryBufferWhole) {
  const auto format = platform::AudioFormat::float32NonInterleaved(48000, 2);
  auto buffer = [&](int index) {
    auto made = PCMBuffer::make(format, 1024);
    made->frameLength = 1024;
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t f = 0; f < 1024; ++f) made->floatChannelData(c)[f] = float(index * 10000 + c * 2000 + f);
    return *made;
  };
  struct Whole {
    std::mutex lock;
    std::vector<std::vector<float>> buffers;
    std::vector<const float*> storage;
    AudioBufferSink sink() {
      return [this](const PCMBuffer& b) {
        std::vector<float> samples(b.floatChannelData(0), b.floatChannelData(0) + b.frameLength);
        samples.insert(samples.end(), b.floatChannelData(1), b.floatChannelData(1) + b.frameLength);
        std::lock_guard guard(lock);
        buffers.push_back(std::move(samples));
        storage.push_back(b.floatChannelData(0));
      };
    }
  };
  auto expected = [&](int index) {
    const PCMBuffer b = buffer(index);
    std::vector<float> samples(b.floatChannelData(0), b.floatChannelData(0) + 1024);
    samples.insert(samples.end(), b.floatChannelData(1), b.floatChannelData(1) + 1024);
    return samples;
  };
  for (const bool flushEach : {true, false}) {
    SCOPED_TRACE(flushEach ? "queue keeps up" : "buffers pile up");
    Whole primary, secondary, apple;
    int copyFailures = 0;
    auto fanout = HybridProviderAudioFanout::make({.inputFormat = format,
                                                   .awaitsAppleSink = true,
                                                   .primaryProviderSink = primary.sink(),
                                                   .secondaryProviderSink = secondary.sink(),
                                                   .onAudioCopyFailure = [&] { ++copyFailures; }});
    for (int i = 0; i < 40; ++i) {
      if (i == 20) {
        ASSERT_TRUE(fanout->attachAppleSink(apple.sink()));
      }
      const PCMBuffer next = buffer(i);
      if (i == 30) PCMBuffer::setAllocationFailureForTesting(true);
      fanout->append(next);
      if (i == 30) PCMBuffer::setAllocationFailureForTesting(false);
      if (flushEach) fanout->flush(true);
    }
    fanout->flush(true);
    EXPECT_EQ(copyFailures, 1);
    for (Whole* heard : {&primary, &secondary, &apple}) {
      ASSERT_EQ(heard->buffers.size(), 39u);
      for (int i = 0, got = 0; i < 40; ++i) {
        if (i == 30) continue;  // lost for every consumer
        EXPECT_EQ(heard->buffers[got++], expected(i)) << "buffer " << i;
      }
    }
    if (flushEach) {
      // Two copies a buffer, handed back after each delivery. A flush may
      // return before a delivered copy is back among the spares, and the
      // next buffer then takes a fresh one, so a loaded machine sees a few
      // more than two; far fewer than the 78 copies made all the same.
      std::set<const float*> distinct(primary.storage.begin(), primary.storage.end());
      distinct.insert(secondary.storage.begin(), secondary.storage.end());
      EXPECT_LT(distinct.size(), 20u);
    }
  }
}

TEST(HybridAudioFanoutTest, CopyBufferKeepsFormatAndFrames) {
  auto source = PCMBuffer::make(platform::AudioFormat::float32NonInterleaved(44100, 2), 2048);
  source->frameLength = 1000;
  source->floatChannelData(1)[999] = 0.25f;
  const auto copy = HybridProviderAudioFanout::copyBuffer(*source);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->format, source->format);
  EXPECT_EQ(copy->frameLength, 1000u);
  EXPECT_EQ(copy->frameCapacity(), 1000u);
  EXPECT_EQ(copy->floatChannelData(1)[999], 0.25f);
  PCMBuffer::setAllocationFailureForTesting(true);
  EXPECT_FALSE(HybridProviderAudioFanout::copyBuffer(*source));
  PCMBuffer::setAllocationFailureForTesting(false);
}

TEST(BufferedAudioSinkTest, AMaximumOfZeroFramesIsOne) {
  int overflows = 0;
  auto lane = BufferedAudioSink::make(true, 0, [&] { ++overflows; });
  EXPECT_EQ(lane->maximumFrames(), 1);
  auto one = PCMBuffer::make(platform::AudioFormat::float32NonInterleaved(48000, 1), 1);
  one->frameLength = 1;
  lane->append(std::make_shared<PCMBuffer>(*one));
  EXPECT_EQ(overflows, 0);
  lane->append(std::make_shared<PCMBuffer>(*one));
  EXPECT_EQ(overflows, 1);
  lane->append(std::make_shared<PCMBuffer>(*one));  // stopped: ignored, no second report
  EXPECT_EQ(overflows, 1);
}

TEST(HybridAudioFanoutStressTest, PacedCaptureWhileTheMainThreadAttachesSnapshotsAndCancels) {
  // 1024 frames at 384 kHz: a buffer every 2.7 ms on real time.
  Capture capture(/*paced=*/true);
  capture.hardware.setDevices({platform::audio::AudioDevice{73, "BuiltIn", "Built-in Microphone",
                                                             platform::audio::kTransportTypeBuiltIn, true, true,
                                                             true, true, 384000, 1}});
  Heard primary;
  Heard apple;
  capture.start({.awaitsAppleSink = true, .primaryProviderSink = primary.sink()});
  int64_t lastCaptured = -1;
  for (int i = 0; i < 40; ++i) {
    const auto snapshot = capture.fanout->snapshot();
    EXPECT_GE(snapshot.capturedBuffers, lastCaptured);
    lastCaptured = snapshot.capturedBuffers;
    if (i == 15) {
      EXPECT_TRUE(capture.fanout->attachAppleSink(apple.sink()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  capture.fanout->cancel();
  const auto atCancel = primary.get().size();
  // The microphone goes on: the buffers it renders after the cancel reach
  // the cancelled fan-out, and none of them may reach the provider.
  const int stampedAtCancel = capture.next.load();
  for (int i = 0; i < 10'000 && capture.next.load() < stampedAtCancel + 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(capture.next.load(), stampedAtCancel + 8);
  capture.engine.stop();
  capture.engine.waitForRenderThread();
  capture.fanout->flush(true);

  const auto primaryStamps = primary.get();
  const auto appleStamps = apple.get();
  EXPECT_EQ(primaryStamps.size(), atCancel);
  EXPECT_GT(primaryStamps.size(), 20u);
  EXPECT_EQ(primaryStamps, range(0, int(primaryStamps.size())));  // each once, in order, none missing
  ASSERT_FALSE(appleStamps.empty());
  // The analyzer saw a gapless prefix starting with the first buffer.
  EXPECT_EQ(appleStamps, range(0, int(appleStamps.size())));
  EXPECT_LE(appleStamps.size(), primaryStamps.size());
}

}  // namespace
}  // namespace rz
