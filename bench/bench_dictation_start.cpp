// The start of a dictation against the loopback speech-stream peer (TLS on
// 127.0.0.1, in this process), in real time: the controller's engine plays
// a tone at the microphone's pace and the owner lets capture begin at once.
//
// BM_ToggleToFirstAudio/<prepared>/<launchEngine>: from `toggle` to the
// first captured buffer reaching the tap (counter toFirstBufferMs) and to
// the first audio frame read by the peer (toFirstFrameMs), averaged over the
// iterations; with and without a connection prepared ahead of the start,
// and with and without an engine prepared at launch.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_home.h"
#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/LaunchMicrophone.h"
#include "foundation/DictationLatencyTrace.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "support/engine_capture_starter.h"
#include "support/speech_stream_peer.h"
#include "support/speech_stream_socket_preparation.h"
#include "support/test_tls.h"
#include "transport/DictationRelay.h"

namespace {

using namespace rz;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Completion = DictationControllerConfiguration::PreparationCompletion;

// Counts over the whole life of the server, so frames from earlier iterations are included. A
// caller interested in one start has to compare against a count taken before it.
std::size_t binaryFrames(const test::WebSocketTestServer& server) {
  std::size_t count = 0;
  for (const auto& frame : server.frames())
    if (frame.kind == test::PeerFrame::Kind::binary) ++count;
  return count;
}

// Keeps the fraction: 1,500 microseconds come back as 1.5.
double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The peer, its certificates and the desktop are shared by all iterations of one argument pair,
// while the controller, engine and trace are made anew in each. Preparation runs with the timer
// paused, so the measured span starts just before `start` and ends once the peer holds a new
// binary frame.
void BM_ToggleToFirstAudio(benchmark::State& state) {
  const bool preparedConnection = state.range(0) != 0;
  const bool launchEngine = state.range(1) != 0;
  auto& loop = platform::MainLoop::shared();
  loop.bindToCurrentThread();
  const fs::path folder = fs::path(getenv("TMPDIR")) / platform::makeUUID();
  test::TestCertificateAuthority authority{folder / "tls"};
  test::ScopedCertificateFile trust{authority.caCertificateFile()};
  test::SpeechStreamPeerScript script;
  script.reportAudioProgress = true;
  test::SpeechStreamPeer peer(&authority, script);
  const std::string url = peer.url();
  platform::SimulatedDesktop desktop;
  desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::authorized);
  desktop.audioHardware().setMicrophoneSource({platform::audio::MicrophoneSource::Kind::tone, 440, 0.25, nullptr});

  double toFirstBuffer = 0;
  double toFirstFrame = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DictationController::Configuration c;
    c.transcriptionProvider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
    c.speechStreamMode = SpeechStreamMode::pushToTalk;
    c.microphoneAuthorization = &desktop.microphoneAuthorization();
    c.audioHardware = &desktop.audioHardware();
    // The URL is captured by value, so the factory doesn't depend on this scope once the
    // configuration has been moved into the controller.
    c.speechStreamPreparationFactory = [url](uint64_t generation, SpeechStreamMode mode, Completion done) {
      platform::spawnOnMain(test::prepareSpeechStreamOverSocket(url, generation, mode, std::move(done)));
    };
    auto controller = DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), std::move(c));
    // The engine renders at the microphone's pace; the start's latency trace
    // marks the first buffer on the render thread.
    test::ControllerEngine engine(controller, platform::AudioEngine::Clocking::paced);
    // Written by the trace's callback on the render thread and polled here, hence atomic. Zero
    // means no buffer yet. The callback shares ownership, so a late mark still has somewhere to
    // write.
    auto firstBuffer = std::make_shared<std::atomic<int64_t>>(0);
    auto trace = std::make_shared<DictationLatencyTrace>(platform::Runtime::clock(), [firstBuffer](DictationLatencyTrace::Stage stage, int64_t) {
      if (stage != DictationLatencyTrace::Stage::firstAudio) return;
      int64_t none = 0;
      // Only a zero is replaced, so the first mark wins: after 5,000 is stored, a later 7,000
      // fails the comparison and changes nothing but the local `none`, which is therefore set
      // afresh on each call.
      firstBuffer->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    });
    if (preparedConnection) {
      controller->providerPreparation().prepareForLikelyStart();
      loop.runUntil([&] { return controller->preparationState() == DictationController::PreparationState::ready; },
                    10s);
    }
    if (launchEngine) {
      controller->prepareMicrophoneAtLaunch([&desktop] {
        return PreparedLaunchMicrophone::prepare("", desktop.microphoneAuthorization(), desktop.audioHardware(),
                                                platform::Runtime::clock());
      });
      loop.runUntil([&] { return controller->microphoneRoute().pendingLaunchMicrophone() != nullptr; }, 10s);
    }
    // Taken after the preparations and just before the start: if the peer already holds 40 binary
    // frames, the wait below needs a 41st.
    const std::size_t framesBefore = binaryFrames(peer.server());
    state.ResumeTiming();

    const auto start = Clock::now();
    controller->start(rz::DictationAttempt::acceptedGesture(rz::DictationAttemptTrigger::trackpadDoubleTap,
                                                           rz::TranscriptDestination::prose,
                                                           rz::platform::Runtime::clock().referenceDateSeconds(), trace));
    // This wait doesn't inflate the buffer figure, because the callback stamped the time itself.
    // The frame figure has no such stamp and includes the delay until the loop notices the frame.
    loop.runUntil([&] { return firstBuffer->load() != 0; }, 10s);
    loop.runUntil([&] { return binaryFrames(peer.server()) > framesBefore; }, 10s);
    const auto end = Clock::now();

    state.PauseTiming();
    // Either wait may have ended by its timeout, so both conditions are read again. Leaving the
    // loop here keeps a zero stamp out of the sums.
    if (firstBuffer->load() == 0 || binaryFrames(peer.server()) == framesBefore) {
      state.SkipWithError("the start did not reach the peer");
      break;
    }
    // The stored ticks come from the same steady clock as `start`, so they convert straight back.
    // With nanosecond ticks, a start at 5,000,000 and a stamp of 17,500,000 add 12.5 ms.
    toFirstBuffer += millisecondsBetween(start, Clock::time_point(Clock::duration(firstBuffer->load())));
    toFirstFrame += millisecondsBetween(start, end);
    ++runs;
    controller->discard("benchmark");
    // The condition never holds, so the loop runs for the full 20 ms and can process what the
    // discard left queued before the controller goes out of scope.
    loop.runUntil([] { return false; }, 20ms);
    state.ResumeTiming();
  }
  // When the first iteration fails there is nothing to average, and the counters are left out
  // rather than divided by zero.
  if (runs > 0) {
    state.counters["toFirstBufferMs"] = toFirstBuffer / double(runs);
    state.counters["toFirstFrameMs"] = toFirstFrame / double(runs);
  }
  // The error code overload keeps a failed removal from throwing after the results are in.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
// Four combinations with ten starts each. Wall time is reported because a start mostly waits on
// paced audio and on other threads, which this thread's CPU time would miss.
BENCHMARK(BM_ToggleToFirstAudio)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"prepared", "launchEngine"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("dictation_start", argc, argv); }
