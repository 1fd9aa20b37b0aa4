// Render-thread cost of the capture path: for each 1024-frame 48 kHz stereo
// float tap buffer, the hybrid fan-out's append (copies, lane check, one
// post to its queue) plus the level reporter's consume (throttle check and,
// one buffer in three, the RMS and a post to the main thread), timed buffer
// by buffer with the reporter on a virtual clock advanced 21.3 ms a buffer.
// Reports p50/p99/max in microseconds and the heap allocations per buffer on
// the calling (render) thread. Beside it, the speech metrics recorder's cost
// per 16 kHz 16-bit block. And each capture starter's installed tap block as
// a whole (first-buffer observation, the starter's handler, the level check)
// per buffer: the streamer handler (over a stand-in streamer that only takes
// the call, the alternate provider's converter not being built), the hybrid
// handler (the fan-out) and the on-device handler (conversion to the
// simulated analyzer's 16 kHz mono input and the hand-over to its stream).
// And the engine's own allocations on the render thread per buffer. And a
// recording's relay: the process CPU and voluntary context switches per
// 80 ms wire frame yielded by a task on the capture's queue and journaled by
// a recovering session's relay, frames 2 ms apart so that idle threads sleep
// between them as they do between real frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "counting_allocator.h"
#include "dictation/AudioSpeechMetrics.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/TimelineObservations.h"
#include "platform/main_loop.h"
#include "platform/on_device_speech.h"
#include "providers/AppleSpeechAnalyzer.h"
#include "speechstream/SpeechStreamRecoveringSession.h"
#include "platform/audio_buffer.h"
#include "platform/audio_devices.h"
#include "platform/audio_engine.h"
#include "platform/clock.h"
#include "support/test_world.h"

namespace {

using rz::platform::AudioFormat;
using rz::platform::PCMBuffer;

// Discards what the level reporter posts to the main thread.
class Discard final : public rz::platform::TaskRunner {
 public:
  void post(std::function<void()>) override {}
  bool runsTasksOnCurrentThread() const override { return false; }
};

PCMBuffer toneBuffer(const AudioFormat& format, uint64_t start) {
  auto buffer = PCMBuffer::make(format, 1024);
  buffer->frameLength = 1024;
  for (uint32_t c = 0; c < format.channelCount; ++c) {
    float* samples = buffer->floatChannelData(c);
    for (uint32_t f = 0; f < 1024; ++f)
      samples[f] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * double(start + f) / format.sampleRate));
  }
  return *buffer;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * double(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

void BM_RenderThreadFanoutAndLevel48kStereo(benchmark::State& state) {
  rz::test::TestWorld world;
  const auto format = AudioFormat::float32NonInterleaved(48000, 2);
  std::vector<PCMBuffer> buffers;
  for (int i = 0; i < 64; ++i) buffers.push_back(toneBuffer(format, uint64_t(i) * 1024));
  Discard mainThread;
  std::vector<double> micros;
  uint64_t allocations = 0;
  uint64_t handled = 0;
  for (auto _ : state) {
    // One recording: the analyzer lane waits, then attaches a third of the way in.
    auto fanout = rz::HybridProviderAudioFanout::make({.inputFormat = format,
                                                       .awaitsAppleSink = true,
                                                       .primaryProviderSink = [](const PCMBuffer&) {}});
    rz::AlternateSpeechAudioLevelReporter reporter(world.clock(), [](rz::LocalAudioLevelSample) {},
                                                   mainThread);
    for (std::size_t i = 0; i < 1024; ++i) {
      if (i == 341) fanout->attachAppleSink([](const PCMBuffer&) {});
      const PCMBuffer& buffer = buffers[i % buffers.size()];
      const uint64_t allocationsBefore = rz::bench::allocationsOnThisThread;
      const auto start = std::chrono::steady_clock::now();
      fanout->append(buffer);
      reporter.consume(buffer);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      allocations += rz::bench::allocationsOnThisThread - allocationsBefore;
      micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
      world.scheduler().advance(std::chrono::microseconds(21333));
    }
    fanout->flush(true);
    handled += 1024;
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["max_us"] = *std::max_element(micros.begin(), micros.end());
  state.counters["allocsPerBuffer"] = double(allocations) / double(handled);
}
BENCHMARK(BM_RenderThreadFanoutAndLevel48kStereo)->Unit(benchmark::kMillisecond)->Iterations(20);

class StandInStreamer final : public rz::AlternateSpeechAudioInput {
 public:
  void append(const PCMBuffer& buffer) override { benchmark::DoNotOptimize(buffer.frameLength); }
};

// A running on-device session over the simulated analyzer, started on the
// main loop of this thread.
std::shared_ptr<rz::AppleSpeechAnalyzerSession> analyzerSession(rz::test::TestWorld& world,
                                                                rz::platform::OnDeviceSpeech& speech,
                                                                const AudioFormat& format) {
  world.mainThread().bindToCurrentThread();
  rz::platform::OnDeviceSpeech::Settings settings;
  settings.transcriberAvailable = true;
  speech.configure(settings);
  const rz::AppleSpeechAnalyzerPlatform analyzer{speech, world.mainThread(), world.clock()};
  std::shared_ptr<rz::AppleSpeechAnalyzerPreparation> preparation;
  rz::AppleSpeechAnalyzerPreparation::prepare(analyzer, 1, [&](auto p, std::exception_ptr) { preparation = p; });
  world.eventually([&] { return preparation != nullptr; });
  std::shared_ptr<rz::AppleSpeechAnalyzerSession> session;
  rz::AppleSpeechAnalyzerSession::start(analyzer, format, 1, preparation, true, {},
                                        [&](auto s, std::exception_ptr) { session = s; });
  world.eventually([&] { return session != nullptr; });
  return session;
}

// range(0): 0 the streamer starter's block, 1 the hybrid starter's, 2 the
// on-device starter's.
void BM_InstalledTapBlock48kStereo(benchmark::State& state) {
  rz::test::TestWorld world;
  const auto format = AudioFormat::float32NonInterleaved(48000, 2);
  std::vector<PCMBuffer> buffers;
  for (int i = 0; i < 64; ++i) buffers.push_back(toneBuffer(format, uint64_t(i) * 1024));
  Discard mainThread;
  rz::platform::OnDeviceSpeech speech;
  std::shared_ptr<rz::AppleSpeechAnalyzerSession> session;
  if (state.range(0) == 2) session = analyzerSession(world, speech, format);
  std::vector<double> micros;
  uint64_t allocations = 0;
  uint64_t handled = 0;
  for (auto _ : state) {
    auto reporter = std::make_shared<rz::AlternateSpeechAudioLevelReporter>(
        world.clock(), [](rz::LocalAudioLevelSample) {}, mainThread);
    std::shared_ptr<rz::HybridProviderAudioFanout> fanout;
    rz::DictationAudioCapture::TapHandler handler;
    switch (state.range(0)) {
      case 0: handler = rz::DictationAudioCapture::makeAudioTapHandler(std::make_shared<StandInStreamer>(), reporter); break;
      case 1:
        fanout = rz::HybridProviderAudioFanout::make(
            {.inputFormat = format, .primaryProviderSink = [](const PCMBuffer&) {}});
        handler = rz::DictationAudioCapture::makeHybridProviderAudioTapHandler(fanout, reporter);
        break;
      default: handler = rz::DictationAudioCapture::makeAppleSpeechAudioTapHandler(session, reporter); break;
    }
    auto observation = std::make_shared<rz::FirstAudioBufferObservation>(
        world.clock().systemUptime(), std::nullopt, nullptr, nullptr, world.clock());
    const auto block = rz::DictationAudioCapture::observedAudioTap(std::move(handler), observation);
    for (std::size_t i = 0; i < 1024; ++i) {
      const PCMBuffer& buffer = buffers[i % buffers.size()];
      const uint64_t allocationsBefore = rz::bench::allocationsOnThisThread;
      const auto start = std::chrono::steady_clock::now();
      block(buffer, int64_t(i) * 1024);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      allocations += rz::bench::allocationsOnThisThread - allocationsBefore;
      micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
      world.scheduler().advance(std::chrono::microseconds(21333));
      // Keep the analyzer's bounded input from filling: it consumes on its
      // own queue, which a tight loop would outrun.
      if (session && i % 64 == 63) session->analysis()->drain();
    }
    if (fanout) fanout->flush(false);
    handled += 1024;
  }
  if (session && session->audioInput()->finished()) state.SkipWithError("the analyzer input failed");
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["max_us"] = *std::max_element(micros.begin(), micros.end());
  state.counters["allocsPerBuffer"] = double(allocations) / double(handled);
}
BENCHMARK(BM_InstalledTapBlock48kStereo)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(20);

// The engine's own share of a buffer on the render thread: heap allocations
// between one delivery to the installed block (the observed tap over a
// handler that only takes the call) and the next, in stepped clocking.
void BM_EngineRenderThreadPerBuffer(benchmark::State& state) {
  rz::test::TestWorld world;
  rz::platform::audio::AudioHardware hardware;
  rz::platform::AudioEngine engine(hardware);
  engine.setClocking(rz::platform::AudioEngine::Clocking::stepped);
  auto observation = std::make_shared<rz::FirstAudioBufferObservation>(world.clock().systemUptime(), std::nullopt,
                                                                       nullptr, nullptr, world.clock());
  uint64_t delivered = 0;
  uint64_t between = 0;
  uint64_t lastSeen = 0;
  const auto handler = [&](const PCMBuffer& buffer) {
    benchmark::DoNotOptimize(buffer.frameLength);
    const uint64_t now = rz::bench::allocationsOnThisThread;
    if (delivered++ > 0) between += now - lastSeen;
    lastSeen = rz::bench::allocationsOnThisThread;
  };
  if (!engine.installTap(0, rz::DictationAudioCapture::observedAudioTap(handler, observation)) || !engine.start()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  for (auto _ : state) {
    if (engine.renderBuffers(64) != 64) state.SkipWithError("the engine stopped");
  }
  engine.stop();
  engine.removeTap(0);
  state.counters["renderAllocsPerBuffer"] = delivered > 1 ? double(between) / double(delivered - 1) : 0;
}
BENCHMARK(BM_EngineRenderThreadPerBuffer)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_SpeechMetricsRecorderBlock(benchmark::State& state) {
  const auto samples = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> block(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto value = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 220 * double(i) / 16000));
    block[2 * i] = static_cast<uint8_t>(uint16_t(value) & 0xff);
    block[2 * i + 1] = static_cast<uint8_t>(uint16_t(value) >> 8);
  }
  rz::AudioSpeechMetricsRecorder recorder;
  const uint64_t allocationsBefore = rz::bench::allocationsOnThisThread;
  for (auto _ : state) recorder.append(block);
  state.counters["allocsPerBlock"] = double(rz::bench::allocationsOnThisThread - allocationsBefore) / double(state.iterations());
  state.counters["audioSeconds"] =
      benchmark::Counter(double(samples) / 16000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(recorder.snapshot());
}
BENCHMARK(BM_SpeechMetricsRecorderBlock)->Arg(320)->Arg(1600)->Unit(benchmark::kMicrosecond);


void BM_RecordingRelayPerWireFrame(benchmark::State& state) {
  rz::test::TestWorld world;
  constexpr int kFrames = 200;
  rz::platform::SerialQueue& capture = rz::speechStreamCaptureQueue();
  const auto processCPU = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
  };
  const auto voluntarySwitches = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_nvcsw);
  };
  double micros = 0;
  double switches = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    auto [stream, producer] = rz::SpeechStreamAudioStream::make(
        rz::platform::StreamBuffering::bufferingOldest(rz::SpeechStreamAudioInput::kMaximumBufferedFrames));
    rz::SpeechStreamAudioInput::Options options;
    options.canonicalStream = stream;
    auto source = std::make_shared<rz::SpeechStreamAudioInput>(rz::SpeechStreamAudioInput::outputFormat(),
                                                               [](const rz::SpeechStreamSessionError&) {},
                                                               std::move(options));
    auto journal = std::make_shared<rz::SpeechStreamRecoveryJournal>(
        rz::SpeechStreamRecoveryJournal::kRecordingByteLimit, world.clock());
    // No attempt is opened: only the relay runs.
    auto session = rz::SpeechStreamRecoveringSession::make(source, 1, journal, 2, std::chrono::seconds(30), "",
                                                           nullptr, {}, world.scheduler(), world.mainThread());
    const double cpuBefore = processCPU();
    const double switchesBefore = voluntarySwitches();
    for (int i = 0; i < kFrames; ++i) {
      capture.post([producer = producer, i] {
        producer.yield(std::vector<uint8_t>(rz::SpeechStreamAudioInput::kFrameBytes, uint8_t(i)));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    micros += processCPU() - cpuBefore;
    switches += voluntarySwitches() - switchesBefore;
    frames += kFrames;
    for (int spin = 0; spin < 1000 && journal->byteCount() < int64_t(kFrames * rz::SpeechStreamAudioInput::kFrameBytes);
         ++spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (journal->byteCount() != int64_t(kFrames * rz::SpeechStreamAudioInput::kFrameBytes))
      state.SkipWithError("a frame was not journaled");
    session->cancel();
  }
  state.counters["cpuMicrosPerFrame"] = micros / double(frames);
  // The benchmark thread's own sleep and the capture task's wake are two of them.
  state.counters["switchesPerFrame"] = switches / double(frames);
}
BENCHMARK(BM_RecordingRelayPerWireFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
