// The capture starters over the simulated engine: which consumer each
// starter's tap feeds, the first-buffer and engine timeline events, the
// engine that will not start, the tap removal and engine stop, zero-length
// buffers, and what a paced capture puts on the main loop.

#include "dictation/DictationAudioCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/LaunchMicrophone.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/DictationLatencyTrace.h"
#include "foundation/NativeErrorEvidence.h"
#include "foundation/TimelineObservations.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "providers/AppleSpeechAnalyzer.h"
#include "support/fake_event_history.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using platform::AudioEngine;
using platform::PCMBuffer;
using Provider = DevelopmentTranscriptionProvider;

// The expected log lines in the first test spell this id out as session=31, so a new value here
// has to be carried into those strings by hand.
constexpr uint64_t kSession = 31;
// Compared whole with what the capture passes to fail, so the typographic apostrophes count: a
// plain ' here would break the match.
const char* const kMicrophoneText = "We couldn’t use your microphone. Check it’s connected and try again.";

// Timeline events reach the history asynchronously, so a test has to wait here before it reads
// them. The wait queues a callback behind the pending events and blocks until it runs, for at most
// ten seconds. A timeout records a fatal failure but returns from this helper alone, and the
// caller carries on.
void drainTimeline() {
  std::promise<void> done;
  auto future = done.get_future();
  DiagnosticTimeline::afterPendingEvents([&done] { done.set_value(); });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
}

// Stands in for a streaming provider and keeps nothing but a count. The counter is atomic so that
// it stays correct when append runs on a thread other than the test's.
struct CountingStreamer final : AlternateSpeechAudioInput {
  std::atomic<int> buffers{0};
  void append(const PCMBuffer&) override { ++buffers; }
};

// Records what the capture tells its host, so tests can check calls by their counts, order and
// arguments. Declaration order matters in two places: world precedes the trace and tracker that
// are built from it, and engine_ precedes driver_, which is constructed from the member after the
// parameter has been moved away.
class FakeHost final : public DictationAudioCapture::Host {
 public:
  FakeHost(test::TestWorld& world, std::shared_ptr<AudioEngine> engine)
      : world(world), engine_(std::move(engine)), driver_(std::make_shared<SystemMicrophoneInputPrewarmDriver>(engine_)) {}

  platform::AudioEngine& audioEngine() override { return *engine_; }
  MicrophoneInputPrewarmDriving& microphoneInputPrewarmDriver() override { return *driver_; }
  // This is the host's own flag, separate from whether the engine really has a tap. The removal
  // test checks both, because the capture must keep them in step.
  bool inputTapInstalled() const override { return tapInstalled; }
  void setInputTapInstalled(bool installed) override { tapInstalled = installed; }
  std::shared_ptr<DictationLatencyTrace> latencyTrace() override { return trace; }
  void consumeFirstTapMicrophonePreparation() override { ++firstTapConsumed; }
  void clearPreparedMicrophoneInputForFirstTap() override { ++firstTapCleared; }
  // Keeps the time in an optional and the fact in a bool, so a test can tell that the call never
  // came from a call that brought the time zero.
  void captureStarted(double at) override {
    recordingStartedAt = at;
    recording = true;
  }
  std::shared_ptr<DictationNetworkQualityTracker> networkQualityTracker() override { return tracker; }
  Provider activeTranscriptionProvider() const override { return provider; }
  void recordStartupPhase(const std::string& phase, const std::string& detail) override {
    phases.push_back(phase + " " + detail);
  }
  // No failure in these tests may ask for an app update, so the flag is checked here at each call
  // and the tests compare the messages alone.
  void fail(const std::string& message, bool requiresAppUpdate) override {
    failures.push_back(message);
    EXPECT_FALSE(requiresAppUpdate);
  }

  test::TestWorld& world;
  bool tapInstalled = false;
  // Filled by the trace's callback below through this. It is declared before the trace so that it
  // exists first and is destroyed last, and the captured pointer means a host must stay at the
  // address where it was built.
  std::vector<std::pair<DictationLatencyTrace::Stage, int64_t>> marks;
  std::shared_ptr<DictationLatencyTrace> trace = std::make_shared<DictationLatencyTrace>(
      world.clock(), [this](DictationLatencyTrace::Stage stage, int64_t ms) { marks.emplace_back(stage, ms); });
  int firstTapConsumed = 0;
  int firstTapCleared = 0;
  std::optional<double> recordingStartedAt;
  bool recording = false;
  std::shared_ptr<DictationNetworkQualityTracker> tracker = std::make_shared<DictationNetworkQualityTracker>(world.scheduler(), world.mainThread(), 2000, 2000, 450);
  // The hybrid row expects this provider's name in both its phase and its log line, so changing
  // the default changes that row.
  Provider provider = Provider::speechStreamTranscribe;
  std::vector<std::string> phases;
  std::vector<std::string> failures;

 private:
  std::shared_ptr<AudioEngine> engine_;
  std::shared_ptr<SystemMicrophoneInputPrewarmDriver> driver_;
};

class DictationAudioCaptureTest : public testing::Test {
 protected:
  // The history and the log tool set here are process-wide, and the destructor puts them back.
  // Stepped clocking means buffers come when a test calls renderBuffers, which makes the counts
  // exact. The log tool is replaced by a command that does nothing and succeeds.
  DictationAudioCaptureTest() {
    engine->setClocking(AudioEngine::Clocking::stepped);
    UnifiedEventHistory::setShared(history);
    DiagnosticTimeline::setSystemLogTool(SystemLogTool{"/bin/true", {}, "MESSAGE"});
    host.tracker->beginSession(kSession, NetworkPathSnapshot::of(platform::NetworkPath{}));
    platform::OnDeviceSpeech::Settings settings;
    settings.transcriberAvailable = true;
    // At the microphone's rate the analyzer's input passes unconverted.
    settings.analyzerSampleRate = engine->inputPCMFormat().sampleRate;
    speech.configure(settings);
  }
  // The order matters. Removing the tap and stopping the engine come first so that no further
  // buffer adds events, the drain then lets the pending ones finish while the history is still
  // installed, and only after that are the process-wide settings cleared for the next test.
  ~DictationAudioCaptureTest() override {
    engine->removeTap(0);
    engine->stop();
    drainTimeline();
    UnifiedEventHistory::setShared(nullptr);
    DiagnosticTimeline::setSystemLogTool(std::nullopt);
  }

  // Builds a ready session in two asynchronous steps, since the start needs the finished
  // preparation. Each wait also keeps the local that its callback writes to by reference alive
  // until the result has arrived. The callbacks ignore the error argument, so a failed step shows
  // up as a pointer that stays null.
  std::shared_ptr<AppleSpeechAnalyzerSession> analyzerSession() {
    std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation;
    AppleSpeechAnalyzerPreparation::prepare({speech, world.mainThread(), world.clock()}, 1, [&](auto p, std::exception_ptr) { preparation = p; });
    world.eventually([&] { return preparation != nullptr; });
    std::shared_ptr<AppleSpeechAnalyzerSession> session;
    AppleSpeechAnalyzerSession::start({speech, world.mainThread(), world.clock()}, engine->inputPCMFormat(), kSession, preparation, true, {},
                                      [&](auto s, std::exception_ptr) { session = s; });
    world.eventually([&] { return session != nullptr; });
    return session;
  }

  // The capture's own timeline events, in order, each with its fields.
  std::vector<std::string> captureEvents() {
    drainTimeline();
    // The history also takes events from other code, so anything outside this set is skipped. An
    // event name newly added to the capture stays invisible to these tests until it is listed
    // here.
    static const std::set<std::string> mine = {"audio_prepare_begin", "audio_prepare_end", "audio_start_begin",
                                               "audio_start_end",     "audio_cleanup",     "first_audio_buffer",
                                               "native_error"};
    std::vector<std::string> names;
    for (const auto& event : history->external()) {
      const auto name = event.metadata.at("event");
      if (!mine.contains(name)) continue;
      EXPECT_EQ(event.category, "OnboardingSystem");
      std::string described = name;
      // The fields are appended in this fixed order, and only when present, which gives strings
      // such as "audio_start_end engineRunning=true" or "native_error operation=audio_start".
      for (const auto& key : {"engineRunning", "operation"}) {
        if (event.metadata.contains(key)) described += std::string(" ") + key + "=" + event.metadata.at(key);
      }
      // The elapsed time is checked for presence but left out of the string, because the tests
      // compare whole strings and are not about its value.
      if (name.ends_with("_end") || name == "first_audio_buffer") {
        EXPECT_TRUE(event.metadata.contains("elapsedMs"));
      }
      names.push_back(described);
    }
    return names;
  }

  // The order of these fields is a dependency chain: the world supplies clocks and threads to the
  // rest, the engine is built on the hardware, the host on the engine, and the capture on the
  // host. Destruction runs in reverse, so each is gone before what it refers to.
  test::TestWorld world;
  test::CapturedDiagnostics diagnostics;
  std::shared_ptr<test::FakeEventHistory> history = std::make_shared<test::FakeEventHistory>();
  platform::audio::AudioHardware hardware;
  std::shared_ptr<AudioEngine> engine = std::make_shared<AudioEngine>(hardware);
  FakeHost host{world, engine};
  DictationAudioCapture capture{host, world.clock()};
  platform::OnDeviceSpeech speech;
  std::shared_ptr<AlternateSpeechAudioLevelReporter> levels =
      std::make_shared<AlternateSpeechAudioLevelReporter>(world.clock(), [](LocalAudioLevelSample) {},
                                                          world.mainThread());
};

// Runs each starter against the same engine with six buffers, and checks the consumer that should
// be fed as well as the ones that should not. A tap wired to two consumers would therefore fail
// just as one wired to none.
TEST_F(DictationAudioCaptureTest, EachStarterFeedsItsOwnConsumerAndReportsTheStartOnce) {
  enum class Starter { streamer, streamerWithFanout, hybrid, apple };
  struct Row {
    const char* name;
    Starter starter;
    bool streamerFed, fanoutFed, analyzerFed, trackerTold;
    std::string phase;
    std::string line;
  };
  // The second row passes both a streamer and a fan-out: the fan-out must get the audio and the
  // streamer nothing, while the phase and log line stay those of the plain streamer. The last row
  // is the one where the network tracker must not be told, in line with its network=false.
  const Row rows[] = {
      {"streamer", Starter::streamer, true, false, false, true,
       "audio_capture_started relativeToListeningCue=after",
       "[AlternateSpeech] session=31 recording started inputRate=48000 outputRate=16000 "
       "networkMayStillBeConnecting=true relativeToListeningCue=after"},
      {"streamer starter given a fan-out", Starter::streamerWithFanout, false, true, false, true,
       "audio_capture_started relativeToListeningCue=after",
       "[AlternateSpeech] session=31 recording started inputRate=48000 outputRate=16000 "
       "networkMayStillBeConnecting=true relativeToListeningCue=after"},
      {"hybrid", Starter::hybrid, false, true, false, true,
       "audio_capture_started provider=speechStreamTranscribe relativeToListeningCue=after",
       "[HybridTranscription] session=31 phase=recording_started inputRate=48000 relativeToListeningCue=after "
       "primaryProvider=speechStreamTranscribe primaryBuffered=true"},
      {"apple", Starter::apple, false, false, true, false,
       "audio_capture_started provider=appleSpeechAnalyzer relativeToListeningCue=after",
       "[AppleSpeechAnalyzer] session=31 phase=recording_started inputRate=48000 relativeToListeningCue=after "
       "network=false"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture of log lines, a fresh history and a fresh host per row keep the exact counts
    // below from including earlier rows. The fixture's history pointer is swapped too, because
    // captureEvents reads that one and not the shared setting.
    test::CapturedDiagnostics lines;
    auto events = std::make_shared<test::FakeEventHistory>();
    UnifiedEventHistory::setShared(events);
    history = events;
    FakeHost rowHost{world, engine};
    rowHost.tracker->beginSession(kSession, NetworkPathSnapshot::of(platform::NetworkPath{}));
    DictationAudioCapture rowCapture{rowHost, world.clock()};
    auto streamer = std::make_shared<CountingStreamer>();
    std::atomic<int> fanoutBuffers{0};
    HybridProviderAudioFanout::Options options;
    options.inputFormat = engine->inputPCMFormat();
    options.primaryProviderSink = [&](const PCMBuffer&) { ++fanoutBuffers; };
    auto fanout = HybridProviderAudioFanout::make(options);
    // Only the Apple row pays for a real session. In the others it stays null, which is why the
    // later uses test it first.
    auto session = row.starter == Starter::apple ? analyzerSession() : nullptr;
    const auto format = engine->inputPCMFormat();

    bool started = false;
    switch (row.starter) {
      case Starter::streamer:
        started = rowCapture.startAudioCapture(format, streamer, nullptr, levels, kSession, "after");
        break;
      case Starter::streamerWithFanout:
        started = rowCapture.startAudioCapture(format, streamer, fanout, levels, kSession, "after");
        break;
      case Starter::hybrid:
        started = rowCapture.startHybridProviderAudioCapture(format, fanout, levels, kSession, "after");
        break;
      case Starter::apple:
        started = rowCapture.startAppleSpeechAudioCapture(format, session, levels, kSession, "after");
        break;
    }
    ASSERT_TRUE(started);
    ASSERT_EQ(engine->renderBuffers(6), 6u);
    // Rendering the buffers does not by itself mean that the consumers are done with them. The
    // flush and the analysis drain wait for that, and without them the counts below could be read
    // too early.
    fanout->flush(false);
    if (session) session->analysis()->drain();

    EXPECT_EQ(streamer->buffers.load(), row.streamerFed ? 6 : 0);
    EXPECT_EQ(fanoutBuffers.load(), row.fanoutFed ? 6 : 0);
    // Six buffers of 1024 frames give 6144. The count holds because the fixture sets the analyzer
    // to the microphone's rate, so no conversion changes the number of frames.
    EXPECT_EQ(session ? session->analysis()->receivedFrames() : 0, row.analyzerFed ? 6 * 1024 : 0);
    EXPECT_TRUE(rowHost.recording);
    EXPECT_TRUE(rowHost.recordingStartedAt.has_value());
    EXPECT_TRUE(rowHost.tapInstalled);
    EXPECT_EQ(rowHost.firstTapConsumed, 1);
    EXPECT_TRUE(rowHost.failures.empty());
    EXPECT_EQ(rowHost.phases, std::vector<std::string>{row.phase});
    // Six buffers arrived but there is one mark, so the trace is marked for the first buffer and
    // not for each.
    ASSERT_EQ(rowHost.marks.size(), 1u);
    EXPECT_EQ(rowHost.marks[0].first, DictationLatencyTrace::Stage::firstAudio);
    // The search text is the expected line cut before " inputRate", for example "[AlternateSpeech]
    // session=31 recording started". Comparing the result with a one-element list checks both the
    // full wording and that the line was logged once.
    EXPECT_EQ(lines.messages(row.line.substr(0, row.line.find(" inputRate"))), std::vector<std::string>{row.line});
    EXPECT_EQ(lines.messages("[NetworkQuality] session=31 phase=capture_started").size(), row.trackerTold ? 1u : 0u);
    EXPECT_EQ(captureEvents(),
              (std::vector<std::string>{"audio_prepare_begin", "audio_prepare_end", "audio_start_begin",
                                        "audio_start_end engineRunning=true", "first_audio_buffer"}));
    // The engine outlives the row, so its tap has to go before the row's host, counters and
    // streamer are destroyed and before the next row installs its own.
    engine->removeTap(0);
    engine->stop();
  }
}

// All three starters must fail alike: one message to the host, no sign of a started recording, and
// a timeline that ends in the error.
TEST_F(DictationAudioCaptureTest, AnEngineThatFailsToStartFailsTheSessionWithTheMicrophoneText) {
  for (int starter = 0; starter < 3; ++starter) {
    SCOPED_TRACE(starter);
    test::CapturedDiagnostics lines;
    auto events = std::make_shared<test::FakeEventHistory>();
    UnifiedEventHistory::setShared(events);
    history = events;
    FakeHost rowHost{world, engine};
    rowHost.tracker->beginSession(kSession, NetworkPathSnapshot::of(platform::NetworkPath{}));
    DictationAudioCapture rowCapture{rowHost, world.clock()};
    // The engine is shared by the passes, so a tap left by the previous one is cleared before the
    // next starter runs.
    engine->removeTap(0);
    engine->failStartForTesting(true);
    auto fanout = HybridProviderAudioFanout::make({.inputFormat = engine->inputPCMFormat(),
                                                   .primaryProviderSink = [](const PCMBuffer&) {}});
    const auto format = engine->inputPCMFormat();
    // Starts as true so that the check below passes only if a starter really ran and returned
    // false.
    bool started = true;
    if (starter == 0) started = rowCapture.startAudioCapture(format, std::make_shared<CountingStreamer>(), nullptr,
                                                             levels, kSession, "after");
    if (starter == 1) started = rowCapture.startHybridProviderAudioCapture(format, fanout, levels, kSession, "after");
    // A null session is enough here, because the engine does not start and the test renders no
    // buffers for the tap to hand on.
    if (starter == 2) started = rowCapture.startAppleSpeechAudioCapture(format, std::shared_ptr<AppleSpeechAnalyzerSession>(), levels, kSession, "after");

    EXPECT_FALSE(started);
    EXPECT_EQ(rowHost.failures, std::vector<std::string>{kMicrophoneText});
    EXPECT_FALSE(rowHost.recording);
    EXPECT_TRUE(rowHost.phases.empty());
    EXPECT_EQ(rowHost.firstTapConsumed, 0);
    EXPECT_TRUE(lines.messages("[AlternateSpeech]").empty());
    EXPECT_TRUE(lines.messages("[HybridTranscription]").empty());
    EXPECT_TRUE(lines.messages("[AppleSpeechAnalyzer]").empty());
    EXPECT_TRUE(lines.messages("[NetworkQuality] session=" + std::to_string(kSession) + " phase=capture_started")
                    .empty());
    // The preparation still completes as a pair. The start has its begin event, but native_error
    // takes the place of audio_start_end.
    EXPECT_EQ(captureEvents(), (std::vector<std::string>{"audio_prepare_begin", "audio_prepare_end",
                                                         "audio_start_begin", "native_error operation=audio_start"}));
  }
  engine->failStartForTesting(false);
}

// Shows that the history is picked up when the capture starts, not at each buffer. It is absent
// during the start and restored before three buffers are rendered, yet no first_audio_buffer event
// may appear.
TEST_F(DictationAudioCaptureTest, NoEventHistoryNoEventsEvenForBuffersThatFollow) {
  UnifiedEventHistory::setShared(nullptr);
  ASSERT_TRUE(capture.startHybridProviderAudioCapture(
      engine->inputPCMFormat(),
      HybridProviderAudioFanout::make({.inputFormat = engine->inputPCMFormat(), .primaryProviderSink = [](auto&) {}}),
      levels, kSession, "after"));
  UnifiedEventHistory::setShared(history);
  ASSERT_EQ(engine->renderBuffers(3), 3u);
  capture.removeInputTapIfNeeded();
  UnifiedEventHistory::setShared(nullptr);
  EXPECT_EQ(captureEvents(), std::vector<std::string>{"audio_cleanup engineRunning=true"})
      << "only the removal, which found a history when it ran";
  EXPECT_EQ(host.marks.size(), 1u) << "the latency trace does not depend on the history";
}

// Stopping the engine must leave the tap, and removing the tap must leave the engine running.
// Either may be called again, or with nothing to do, without further effect.
TEST_F(DictationAudioCaptureTest, RemovingTheTapAndStoppingTheEngineAreSeparateAndRepeatable) {
  capture.removeInputTapIfNeeded();
  EXPECT_TRUE(captureEvents().empty()) << "no tap, no event";

  ASSERT_TRUE(capture.startAudioCapture(engine->inputPCMFormat(), std::make_shared<CountingStreamer>(), nullptr,
                                        levels, kSession, "after"));
  capture.stopAudioEngineAndReleaseFirstTapPreparation("recording finalized");
  EXPECT_FALSE(engine->isRunning());
  EXPECT_TRUE(engine->hasTap()) << "the stop leaves the tap";
  EXPECT_EQ(host.firstTapCleared, 1);
  capture.stopAudioEngineAndReleaseFirstTapPreparation("dictation cleanup");
  EXPECT_FALSE(engine->isRunning());

  capture.removeInputTapIfNeeded();
  capture.removeInputTapIfNeeded();
  EXPECT_FALSE(engine->hasTap());
  EXPECT_FALSE(host.tapInstalled);
  const auto events = captureEvents();
  // The tap was removed twice, so a count of one shows that the second removal recorded nothing.
  // The field reads false because the engine had been stopped before the removal.
  EXPECT_EQ(std::count(events.begin(), events.end(), "audio_cleanup engineRunning=false"), 1);

  // The removal leaves a running engine running.
  ASSERT_TRUE(capture.startAudioCapture(engine->inputPCMFormat(), std::make_shared<CountingStreamer>(), nullptr,
                                        levels, kSession, "after"));
  capture.removeInputTapIfNeeded();
  EXPECT_TRUE(engine->isRunning());
  // The history still holds the events of the first half of the test, so the last one is the one
  // that belongs to this removal.
  EXPECT_EQ(captureEvents().back(), "audio_cleanup engineRunning=true");
}

// Calls the tap block by hand instead of through the engine, because the engine's rendered buffers
// are full ones. The observation gets the history directly, so no starter is involved and no other
// capture events are recorded.
TEST_F(DictationAudioCaptureTest, AZeroLengthBufferReachesNoConsumerAndIsNotTheFirstBuffer) {
  std::atomic<int> delivered{0};
  std::atomic<int> copyFailures{0};
  auto fanout = HybridProviderAudioFanout::make({.inputFormat = engine->inputPCMFormat(),
                                                 .primaryProviderSink = [&](const PCMBuffer&) { ++delivered; },
                                                 .onAudioCopyFailure = [&] { ++copyFailures; }});
  auto observation = std::make_shared<FirstAudioBufferObservation>(world.clock().systemUptime(),
                                                                   std::nullopt, history, nullptr,
                                                                   world.clock());
  auto block = DictationAudioCapture::observedAudioTap(
      DictationAudioCapture::makeHybridProviderAudioTapHandler(fanout, levels), observation);
  // The 1024 is room for frames, not frames held: the buffer counts as empty until frameLength is
  // set, as is done for the copy below.
  auto empty = *PCMBuffer::make(engine->inputPCMFormat(), 1024);
  auto full = empty;
  full.frameLength = 1024;

  // Empty buffers are sent both before and after the full one. The first must not use up the
  // first-buffer observation, and the last must not be delivered once audio is flowing.
  block(empty, 0);
  EXPECT_FALSE(observation->observed);
  block(full, 0);
  block(empty, 1024);
  fanout->flush(false);
  EXPECT_EQ(delivered.load(), 1);
  // An empty buffer is skipped before any copy is tried, so it counts neither as captured nor as a
  // failed copy.
  EXPECT_EQ(copyFailures.load(), 0);
  EXPECT_EQ(fanout->snapshot().capturedBuffers, 1);
  drainTimeline();
  // One event with 1024 frames shows that the observation came from the full buffer. Had the first
  // empty one triggered it, the count would be 0.
  ASSERT_EQ(history->external().size(), 1u);
  EXPECT_EQ(history->external()[0].metadata.at("frameCount"), "1024");
}

// Guards the main loop against work per buffer. The test counts the tasks run there during a
// second of audio and requires the count to equal the number of levels published.
TEST_F(DictationAudioCaptureTest, WithAPacedSourceOnlyTheLevelReporterReachesTheMainLoop) {
  engine->setClocking(AudioEngine::Clocking::paced);
  std::atomic<int> published{0};
  auto reporter = std::make_shared<AlternateSpeechAudioLevelReporter>(world.clock(),
                                                                      [&](LocalAudioLevelSample) { ++published; },
                                                                      world.mainThread());
  std::atomic<int> providerBuffers{0};
  auto fanout = HybridProviderAudioFanout::make({.inputFormat = engine->inputPCMFormat(),
                                                 .awaitsAppleSink = true,
                                                 .primaryProviderSink = [&](const PCMBuffer&) { ++providerBuffers; }});
  // Drained before and after the start so that tasks left from the setup, or posted by the starter
  // itself, are not counted as caused by buffers.
  world.drain();
  ASSERT_TRUE(capture.startHybridProviderAudioCapture(engine->inputPCMFormat(), fanout, reporter, kSession, "after"));
  world.drain();

  std::size_t mainLoopTasks = 0;
  for (int step = 0; step < 100; ++step) {
    // A hundred steps of 10 ms make one simulated second. The callback waits for the render
    // thread, so that the audio work of a step is finished before the main loop's tasks are run
    // and counted.
    world.scheduler().advance(10ms, [&] { engine->waitForRenderThread(); });
    mainLoopTasks += world.mainThread().runUntilIdle();
  }
  fanout->flush(false);
  mainLoopTasks += world.mainThread().runUntilIdle();

  // One second at 48 kHz is 46 or 47 buffers; one level at most every 60 ms.
  EXPECT_GE(providerBuffers.load(), 46);
  // Buffers of 1024 frames are about 21.3 ms apart, so the first one past the 60 ms limit is the
  // third, at 64 ms. That gives 1000 / 64, or about 15.6 levels in the second, and the bounds
  // leave a little room on either side.
  EXPECT_GE(published.load(), 14);
  EXPECT_LE(published.load(), 17);
  // If the fan-out or the tap posted even one task per buffer, the left side would be larger by 46
  // or more.
  EXPECT_EQ(mainLoopTasks, std::size_t(published.load()));
}

}  // namespace
}  // namespace rz
