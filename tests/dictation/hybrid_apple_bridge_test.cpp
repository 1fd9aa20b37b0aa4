// The on-device bridge against the simulated analyzer and a stepped
// microphone feeding a real fan-out: attachment within the bound replays the
// kept audio in order before live audio; an analyzer slower than the bound
// abandons the bridge once and leaves the provider's audio whole; stale or
// ineligible sessions attach nothing; failures reach the dictation flow as
// analyzer errors.

#include "dictation/HybridAppleBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/audio_engine.h"
#include "platform/cancellation.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using platform::AudioEngine;
using platform::MainLoop;
using platform::PCMBuffer;
using Provider = DevelopmentTranscriptionProvider;
using Case = AppleSpeechAnalyzerSessionError::Case;

// The session the bridge is started for. `FakeHost` begins with the same number, and a row makes
// the session stale by raising the host's number to 10 while the bridge keeps 9.
constexpr uint64_t kSession = 9;

// Buffer i carries i/4096 in its first sample; the analyzer runs at the
// microphone's rate, so its input passes through unchanged and a buffer it
// heard can be told by that stamp.
float stampOf(const PCMBuffer& buffer) { return buffer.floatChannelData(0)[0] * 4096.0f; }

// The end is left out: range(0, 3) gives 0, 1, 2. The values are floats so that they compare
// directly with the stamps.
std::vector<float> range(int from, int to) {
  std::vector<float> out;
  for (int i = from; i < to; ++i) out.push_back(float(i));
  return out;
}

// Plays the dictation flow: plain fields are what the bridge may ask, and the vectors and counters
// record what it told the flow. The callbacks from `host()` hold this object's address, so it must
// outlive the bridge and stay in place. Assigning a new `FakeHost` to the fixture's member resets
// the state that an earlier bridge's callbacks still read.
struct FakeHost {
  uint64_t sessionID = kSession;
  bool inProgress = true;
  Provider provider = Provider::speechStreamTranscribe;
  bool authority = false;
  std::shared_ptr<void> prepared;
  int takes = 0;
  std::vector<std::pair<std::string, uint64_t>> partials;
  std::vector<std::pair<Case, uint64_t>> failures;
  std::vector<std::string> republished;
  int monitoringStops = 0;
  int fallbackCancels = 0;

  HybridAppleBridge::Host host() {
    HybridAppleBridge::Host h;
    h.currentSessionID = [this] { return sessionID; };
    h.sessionInProgress = [this] { return inProgress; };
    h.activeProvider = [this] { return provider; };
    h.alternateAuthorityEstablished = [this] { return authority; };
    // The preparation is handed over once: the exchange leaves null behind, so the host keeps no
    // reference and a second take gets nothing. The counter rises even when there was nothing to
    // give.
    h.takePreparedAnalyzer = [this] {
      ++takes;
      return std::exchange(prepared, nullptr);
    };
    h.consumePartial = [this](const std::string& text, uint64_t id) { partials.emplace_back(text, id); };
    h.handleFailure = [this](const AppleSpeechAnalyzerSessionError& e, uint64_t id) {
      failures.emplace_back(e.errorCase(), id);
    };
    // Joined into one string so that a test can compare provider, session and event at once, in
    // the form "<provider> 9 apple_replay_abandoned".
    h.republish = [this](Provider p, uint64_t id, const std::string& event) {
      republished.push_back(developmentTranscriptionProviderName(p) + " " + std::to_string(id) + " " + event);
    };
    h.stopSupplementalMonitoring = [this] { ++monitoringStops; };
    h.cancelAlternateFallback = [this] { ++fallbackCancels; };
    return h;
  }
};

// Joins a stepped microphone, a real fan-out and a simulated analyzer under the bridge being
// tested. Buffers move only when a test renders them and time only when it advances the world, so
// a test decides what is captured before, during and after start-up. The table-driven tests share
// one fixture among their rows and so must put back the engine, the host and the bridge
// themselves.
class HybridAppleBridgeTest : public testing::Test {
 protected:
  HybridAppleBridgeTest() {
    engine.setClocking(AudioEngine::Clocking::stepped);
    platform::OnDeviceSpeech::Settings settings;
    settings.transcriberAvailable = true;
    settings.analyzerSampleRate = engine.inputPCMFormat().sampleRate;
    speech.configure(settings);
  }

  // Starts from the current settings, so whatever an earlier call or the constructor set stays
  // unless `change` touches it.
  void script(const std::function<void(platform::OnDeviceSpeech::Settings&)>& change) {
    auto settings = speech.settings();
    change(settings);
    speech.configure(settings);
  }

  // A fan-out awaiting the analyzer, fed by the stepped microphone; its
  // overflow reaches the bridge through a main-loop task, as the recording
  // start wires it.
  void startCapture(bool awaitsApple = true) {
    HybridProviderAudioFanout::Options options;
    options.inputFormat = engine.inputPCMFormat();
    options.awaitsAppleSink = awaitsApple;
    // The provider's copy of the audio, kept apart from the analyzer's so that a test can show it
    // whole when the bridge gives up. The lock pairs with `primaryHeard`, as this sink may run on
    // another thread than the test.
    options.primaryProviderSink = [this](const PCMBuffer& buffer) {
      std::lock_guard guard(lock);
      primary.push_back(stampOf(buffer));
    };
    options.onAppleReplayOverflow = [this] {
      // The bridge and the session number are copied when the overflow happens, not when the task
      // runs. The task thus keeps that bridge alive and names that session even if the test has
      // replaced either since.
      world.mainThread().post([bridge = bridge, id = fake.sessionID] { bridge->handleReplayOverflow(id); });
    };
    fanout = HybridProviderAudioFanout::make(std::move(options));
    // The current bridge is armed before any audio flows, so a test must have put its `fake` and
    // `bridge` in place before it calls `startCapture`.
    bridge->arm(fanout);
    ASSERT_TRUE(engine.installTap(0, [this](const PCMBuffer& buffer, int64_t) {
      // The tap's buffer is const, so the stamp goes into a copy.
      auto stamped = *buffer.copy();
      // Dividing by a power of two keeps the stamp exact in a float: buffer 165 carries 165/4096,
      // and `stampOf` multiplies it back to exactly 165, so tests can compare with equality.
      stamped.floatChannelData(0)[0] = float(next++) / 4096.0f;
      fanout->append(stamped);
    }));
    ASSERT_TRUE(engine.start());
  }
  void render(std::size_t count) { ASSERT_EQ(engine.renderBuffers(count), count); }
  // Passes the fixed number, not the host's current one; the difference between the two is what
  // makes a session stale.
  void startBridge() { bridge->start(kSession, engine.inputPCMFormat(), fanout, fake.provider); }
  // The steps follow the audio's path. Time goes first so that a start-up that has come due can
  // finish, then the fan-out is flushed towards its sinks, then the analysis works through what it
  // got, and the main-thread tasks come last because the earlier steps may have posted them. With
  // the default of 0 ms no time passes.
  void settle(platform::Duration by = 0ms) {
    world.advance(by);
    fanout->flush(true);
    if (auto analysis = speech.latestAnalysis()) analysis->drain();
    world.drain();
  }
  // Stamps of what the latest analysis received, in order. Empty both when no analysis was made
  // and when one was made but got no audio, so a test that cares must check `analyses()` as well.
  std::vector<float> heard() {
    std::vector<float> stamps;
    if (auto analysis = speech.latestAnalysis()) {
      for (const auto& buffer : analysis->received()) stamps.push_back(stampOf(buffer));
    }
    return stamps;
  }
  std::vector<float> primaryHeard() {
    std::lock_guard guard(lock);
    return primary;
  }
  // False when there is no analysis at all. It waits for the cancellation instead of reading it
  // once, since that may arrive after the call that caused it.
  bool analyzerCancelled() {
    auto analysis = speech.latestAnalysis();
    return analysis && world.eventually([&] { return analysis->cancelled(); });
  }

  // Takes the device as an argument because one test uses a device of its own for each row, still
  // on the shared world's thread and clock.
  AppleSpeechAnalyzerPlatform analyzerOf(platform::OnDeviceSpeech& device) {
    return {device, world.mainThread(), world.clock()};
  }

  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  platform::audio::AudioHardware hardware;
  AudioEngine engine{hardware};
  platform::OnDeviceSpeech speech;
  FakeHost fake;
  // Built from `fake`, `speech` and `world`, so it has to be declared after them.
  std::shared_ptr<HybridAppleBridge> bridge =
      HybridAppleBridge::make(fake.host(), HybridAppleBridge::Analyzer::over(analyzerOf(speech)), world.mainThread());
  std::shared_ptr<HybridProviderAudioFanout> fanout;
  int next = 0;
  std::mutex lock;
  std::vector<float> primary;
};

// The backlog is 100 buffers captured before the start plus 40 during it, and 25 live ones follow.
// Both the analyzer and the provider must therefore hear 0 to 164, without a gap, repeat or swap
// where replay gives way to live audio.
TEST_F(HybridAppleBridgeTest, AnAttachWithinTheBoundReplaysTheKeptAudioInOrderBeforeLiveBuffers) {
  struct Row {
    const char* name;
    Provider provider;
    // none, the product's own preparation, or an opaque object of another kind
    enum { nothing, analyzer, foreign } prepared;
    bool prewarmHit;
    const char* role;
  };
  const Row rows[] = {
      {"speech stream, prepared", Provider::speechStreamTranscribe, Row::analyzer, true,
       "first_word_then_background_gpt_context"},
      {"speech stream, nothing prepared", Provider::speechStreamTranscribe, Row::nothing, false,
       "first_word_then_background_gpt_context"},
      {"alternate, prepared", Provider::alternateSpeech, Row::analyzer, true, "provisional"},
      {"alternate, a preparation of another kind", Provider::alternateSpeech, Row::foreign, false, "provisional"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::CapturedDiagnostics lines;
    // The preparation made ahead needs no waiting at these settings, so draining the world is
    // enough to finish it.
    script([](auto& s) {
      s.preparationLatency = 0ms;
      s.startLatency = 0ms;
    });
    fake = FakeHost{};
    fake.provider = row.provider;
    // The engine and tap outlive a row, so both are taken down before `startCapture` sets them up
    // again. The stamps restart at 0 with them.
    engine.removeTap(0);
    engine.stop();
    next = 0;
    primary.clear();
    bridge = HybridAppleBridge::make(fake.host(), HybridAppleBridge::Analyzer::over(analyzerOf(speech)), world.mainThread());
    if (row.prepared == Row::analyzer) {
      // Prepared under number 77 and not `kSession`, so a request made here can be told from one
      // the bridge makes itself.
      appleSpeechPreparation(analyzerOf(speech))(77, [this](std::shared_ptr<void> p, std::exception_ptr) { fake.prepared = p; });
      world.drain();
      ASSERT_TRUE(fake.prepared);
    } else if (row.prepared == Row::foreign) {
      // A `shared_ptr<void>` hides its type, so the bridge has to recognise that this is not its
      // own kind of preparation. The row expects it to prepare anew and report no prewarm hit.
      fake.prepared = std::make_shared<std::string>("a speech-stream preparation");
    }
    // Read after the preparation above, so the later difference counts only what the bridge asked
    // for.
    const auto requestsBefore = speech.preparationRequests().size();
    script([](auto& s) {
      s.preparationLatency = 300ms;
      s.startLatency = 700ms;
    });

    startCapture();
    render(100);  // captured before the bridge starts
    startBridge();
    render(40);  // captured while the analyzer comes up
    // One millisecond short of ready. With a preparation in hand only the 700 ms start remains, so
    // 699; without one, 300 ms of preparing comes first, 1000 in all, so 999. The extra
    // millisecond below must then bring the session up.
    settle(row.prepared == Row::analyzer ? 699ms : 999ms);
    EXPECT_EQ(bridge->session(), nullptr) << "not yet started";
    settle(1ms);
    ASSERT_TRUE(bridge->session());
    EXPECT_EQ(bridge->session()->prewarmHit(), row.prewarmHit);
    EXPECT_EQ(speech.preparationRequests().size() - requestsBefore, row.prewarmHit ? 0u : 1u);
    if (!row.prewarmHit) {
      EXPECT_EQ(speech.preparationRequests().back(), kSession);
    }
    render(25);  // live
    settle();

    EXPECT_EQ(heard(), range(0, 165));
    EXPECT_EQ(primaryHeard(), range(0, 165));
    EXPECT_EQ(fake.takes, 1);
    EXPECT_TRUE(fake.failures.empty());
    EXPECT_FALSE(bridge->startupFailed());
    // The speech stream does not wait for the replay before it reads the
    // counts, so the replayed count it logs may be any part of the backlog.
    auto logged = lines.messages("[HybridTranscription]");
    // Asserted, not expected, because the first element is read straight after.
    ASSERT_EQ(logged.size(), 1u);
    if (row.provider == Provider::speechStreamTranscribe) {
      logged[0] = std::regex_replace(logged[0], std::regex("replayedBuffers=\\d+"), "replayedBuffers=140");
    }
    // Both counts are 140, the 100 and 40 buffers of the backlog, since the line is logged before
    // the 25 live buffers are rendered.
    EXPECT_EQ(logged[0], "[HybridTranscription] session=9 phase=apple_bridge_ready primaryProvider=" +
                             developmentTranscriptionProviderName(row.provider) + " role=" + row.role +
                             " replayedBuffers=140 capturedBuffers=140");
  }
}

TEST_F(HybridAppleBridgeTest, AnAnalyzerSlowerThanTheBoundIsAbandonedOnceAndTheProviderKeepsItsAudio) {
  struct Row {
    Provider provider;
    // What the bridge must still hold after giving up. The speech stream keeps the 3 words and 14
    // characters set below and stops supplemental monitoring; the alternate provider has its
    // provisional text cleared and stops nothing.
    int64_t wordsAfter;
    int64_t charactersAfter;
    int monitoringStops;
  };
  const Row rows[] = {
      {Provider::speechStreamTranscribe, 3, 14, 1},
      {Provider::alternateSpeech, 0, 0, 0},
  };
  for (const auto& row : rows) {
    const std::string provider = developmentTranscriptionProviderName(row.provider);
    SCOPED_TRACE(provider);
    test::CapturedDiagnostics lines;
    fake = FakeHost{};
    fake.provider = row.provider;
    engine.removeTap(0);
    engine.stop();
    next = 0;
    primary.clear();
    bridge = HybridAppleBridge::make(fake.host(), HybridAppleBridge::Analyzer::over(analyzerOf(speech)), world.mainThread());
    script([](auto& s) {
      s.preparationLatency = 0ms;
      // Longer than the 8 s of audio that the fan-out keeps, so the start cannot win against the
      // bound.
      s.startLatency = 10s;
    });
    startCapture();
    startBridge();
    bridge->provisionalWords = 3;
    bridge->provisionalCharacters = 14;
    bridge->latestProvisionalTranscript = "hello there";
    // At 400 buffers the backlog is 25 past the bound. No virtual time is advanced here, so it is
    // the amount of kept audio, not elapsed time, that ends the attempt.
    render(400);  // 8 s at 48 kHz is 375 buffers
    settle();
    EXPECT_TRUE(bridge->startupFailed());
    EXPECT_FALSE(bridge->hasStartupTask());
    // Must change nothing: the checks below still find one republished event, one cancelled
    // fallback and one log line.
    bridge->handleReplayOverflow(kSession);  // a second notice
    // Passes the analyzer's 10 s start latency, so a late session would have had its chance to
    // attach before the checks.
    settle(10s);

    EXPECT_EQ(bridge->session(), nullptr);
    // Called off while still preparing, the analyzer is never started; one
    // that came up meanwhile is cancelled. Either way none runs unattached.
    EXPECT_TRUE(speech.analyses().empty() || analyzerCancelled());
    EXPECT_TRUE(heard().empty());
    EXPECT_EQ(primaryHeard(), range(0, 400));
    EXPECT_EQ(fake.republished, std::vector<std::string>{provider + " 9 apple_replay_abandoned"});
    EXPECT_EQ(fake.monitoringStops, row.monitoringStops);
    EXPECT_EQ(fake.fallbackCancels, 1) << "the fallback task goes with the bridge, once";
    EXPECT_EQ(bridge->provisionalWords, row.wordsAfter);
    EXPECT_EQ(bridge->provisionalCharacters, row.charactersAfter);
    EXPECT_EQ(bridge->latestProvisionalTranscript.empty(), row.wordsAfter == 0);
    EXPECT_TRUE(fake.failures.empty());
    // The line reports 3 words and 14 characters in both rows, though the alternate row ends at
    // zero. The counts must be taken before they are cleared.
    EXPECT_EQ(lines.messages("[HybridTranscription]"),
              std::vector<std::string>{"[HybridTranscription] session=9 phase=apple_replay_abandoned "
                                       "reason=bounded_overflow primaryProvider=" + provider +
                                       " abandonedAppleWords=3 abandonedAppleCharacters=14 "
                                       "providerAudioPreserved=true appleFallbackAvailable=false"});
    EXPECT_EQ(lines.events("[HybridTranscription]").at(0).level, DiagnosticLevel::warning);
  }
}

TEST_F(HybridAppleBridgeTest, AStaleOrIneligibleSessionAttachesNothing) {
  struct Row {
    const char* name;
    std::function<void(FakeHost&)> before;  // before the bridge starts
    std::function<void(FakeHost&)> during;  // while the analyzer comes up
    // Whether an analysis is made at all. An alternate authority does not prevent the start even
    // when it stands beforehand, but the analyzer that comes up is cancelled; a stale number,
    // another provider or no recording stops the bridge before that.
    bool analyzerStarted;
  };
  const Row rows[] = {
      {"alternate authority already established", [](FakeHost& h) {
         h.provider = Provider::alternateSpeech;
         h.authority = true;
       }, [](FakeHost&) {}, true},
      {"alternate authority established meanwhile", [](FakeHost& h) { h.provider = Provider::alternateSpeech; },
       [](FakeHost& h) { h.authority = true; }, true},
      {"session replaced meanwhile", [](FakeHost&) {}, [](FakeHost& h) { ++h.sessionID; }, true},
      {"recording ended meanwhile", [](FakeHost&) {}, [](FakeHost& h) { h.inProgress = false; }, true},
      {"stale before the start", [](FakeHost& h) { ++h.sessionID; }, [](FakeHost&) {}, false},
      {"another provider", [](FakeHost& h) { h.provider = Provider::appleSpeechAnalyzer; }, [](FakeHost&) {}, false},
      {"no recording", [](FakeHost& h) { h.inProgress = false; }, [](FakeHost&) {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::CapturedDiagnostics lines;
    auto settings = speech.settings();
    settings.startLatency = 100ms;
    fake = FakeHost{};
    engine.removeTap(0);
    engine.stop();
    next = 0;
    primary.clear();
    // A new device for each row starts with no analyses, so the count below can be compared with
    // exactly 0 or 1.
    std::shared_ptr<platform::OnDeviceSpeech> own = std::make_shared<platform::OnDeviceSpeech>();
    own->configure(settings);
    bridge = HybridAppleBridge::make(fake.host(), HybridAppleBridge::Analyzer::over(analyzerOf(*own)), world.mainThread());
    appleSpeechPreparation(analyzerOf(*own))(1, [this](std::shared_ptr<void> p, std::exception_ptr) { fake.prepared = p; });
    world.drain();
    // Watches the preparation without owning it. It expires only when the host and everything the
    // preparation was handed to have let go, which has to hold even in rows where the bridge
    // refuses to start.
    std::weak_ptr<void> preparation = fake.prepared;
    startCapture();
    render(10);
    row.before(fake);
    // The "another provider" row needs the host and the call to disagree: the host reports the
    // Apple analyzer as active while the start names the speech stream.
    bridge->start(kSession, engine.inputPCMFormat(), fanout, fake.provider == Provider::appleSpeechAnalyzer
                                                                   ? Provider::speechStreamTranscribe
                                                                   : fake.provider);
    // Runs before any time is advanced, so the change falls within the 100 ms that the analyzer
    // needs to start.
    row.during(fake);
    settle(100ms);
    render(5);
    settle();

    EXPECT_EQ(bridge->session(), nullptr);
    EXPECT_EQ(fake.takes, 1);
    EXPECT_TRUE(preparation.expired()) << "the handed-over preparation is let go";
    EXPECT_EQ(own->analyses().size(), row.analyzerStarted ? 1u : 0u);
    if (row.analyzerStarted) {
      auto analysis = own->latestAnalysis();
      EXPECT_TRUE(world.eventually([&] { return analysis->cancelled(); }));
      EXPECT_EQ(analysis->receivedBuffers(), 0);
    }
    EXPECT_EQ(fanout->snapshot().replayedAppleBuffers, 0);
    // The 10 buffers before the start and the 5 after it all reach the provider, whatever became
    // of the bridge.
    EXPECT_EQ(primaryHeard(), range(0, 15));
    EXPECT_TRUE(fake.failures.empty());
    EXPECT_TRUE(fake.republished.empty());
    EXPECT_TRUE(lines.messages("[HybridTranscription]").empty());
  }
}

TEST_F(HybridAppleBridgeTest, PreparationAndStartFailuresReachTheFlowAsAnalyzerErrors) {
  struct Row {
    const char* name;
    std::function<void(HybridAppleBridge::Analyzer&)> analyzer;
    Case expected;
  };
  auto failingPrepare = [](std::exception_ptr error) {
    return [error](uint64_t, AppleSpeechAnalyzerPreparation::Completion completion) {
      MainLoop::shared().post([completion, error] { completion(nullptr, error); });
    };
  };
  const Row rows[] = {
      {"foreign error while preparing",
       [&](auto& a) { a.prepare = failingPrepare(std::make_exception_ptr(std::runtime_error("socket closed"))); },
       Case::analysisFailed},
      {"analyzer error while preparing",
       [&](auto& a) {
         a.prepare = failingPrepare(std::make_exception_ptr(AppleSpeechAnalyzerSessionError(Case::localeUnavailable)));
       },
       Case::localeUnavailable},
      {"foreign error while starting",
       [](auto& a) {
         a.start = [](const platform::AudioFormat&, uint64_t, auto, bool, auto, AppleSpeechAnalyzerSession::Completion c) {
           MainLoop::shared().post([c] { c(nullptr, std::make_exception_ptr(std::logic_error("no"))); });
         };
       },
       Case::analysisFailed},
      {"a start that answers nothing", [](auto& a) {
         a.start = [](const platform::AudioFormat&, uint64_t, auto, bool, auto, AppleSpeechAnalyzerSession::Completion c) {
           // Neither a session nor an error. The bridge has to treat this as a failed analysis and
           // not wait on or attach a null session.
           MainLoop::shared().post([c] { c(nullptr, nullptr); });
         };
       },
       Case::analysisFailed},
      {"the platform refuses the assets", [this](auto&) {
         // Changes the shared device and not the analyzer passed in, and nothing undoes it. The
         // row therefore comes last: the two rows that replace only `start` still need the
         // device's own preparation to succeed.
         script([](auto& s) {
           s.assetsInstalled = false;
           s.preparationFailure = platform::OnDeviceSpeechFailure::assetInstallationFailed;
         });
       },
       Case::assetInstallationFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake = FakeHost{};
    engine.removeTap(0);
    engine.stop();
    auto analyzer = HybridAppleBridge::Analyzer::over(analyzerOf(speech));
    // The replacement is made before the analyzer is handed to `make`, so the bridge starts out
    // with the altered steps.
    row.analyzer(analyzer);
    bridge = HybridAppleBridge::make(fake.host(), analyzer, world.mainThread());
    startCapture();
    startBridge();
    settle();
    // Exactly one failure, carrying the session's number. A foreign exception becomes
    // `analysisFailed`, while an error that is already the analyzer's keeps its own case.
    EXPECT_EQ(fake.failures, (std::vector<std::pair<Case, uint64_t>>{{row.expected, kSession}}));
    EXPECT_EQ(bridge->session(), nullptr);
    EXPECT_FALSE(bridge->startupFailed()) << "the server provider goes on; the flow decides";
    EXPECT_FALSE(bridge->hasStartupTask());
  }
}

// The same path as a failing start, with a cancellation as the error. The start-up must still end
// and leave no session, but the flow hears of no failure.
TEST_F(HybridAppleBridgeTest, AStartCalledOffIsNoFailureOfTheAnalyzer) {
  auto analyzer = HybridAppleBridge::Analyzer::over(analyzerOf(speech));
  analyzer.start = [](const platform::AudioFormat&, uint64_t, auto, bool, auto, AppleSpeechAnalyzerSession::Completion c) {
    MainLoop::shared().post([c] { c(nullptr, std::make_exception_ptr(platform::CancellationError())); });
  };
  bridge = HybridAppleBridge::make(fake.host(), analyzer, world.mainThread());
  startCapture();
  startBridge();
  settle();
  EXPECT_TRUE(fake.failures.empty());
  EXPECT_EQ(bridge->session(), nullptr);
  EXPECT_FALSE(bridge->hasStartupTask());
}

TEST_F(HybridAppleBridgeTest, ARefusedAttachCancelsTheAnalyzerAndAbandonsOnce) {
  test::CapturedDiagnostics lines;
  // A fan-out that does not await the analyzer refuses the attach. The refusal comes only once the
  // analyzer is up, so it has to be cancelled and not merely dropped.
  startCapture(/*awaitsApple=*/false);
  startBridge();
  settle();
  EXPECT_EQ(bridge->session(), nullptr);
  EXPECT_TRUE(analyzerCancelled());
  EXPECT_TRUE(bridge->startupFailed());
  EXPECT_EQ(lines.messages("[HybridTranscription]").size(), 1u);
  EXPECT_EQ(fake.republished.size(), 1u);

  // Abandonment is final for the session: a later start does not pass.
  const auto analysesBefore = speech.analyses().size();
  startBridge();
  settle();
  EXPECT_EQ(speech.analyses().size(), analysesBefore);
}

TEST_F(HybridAppleBridgeTest, TheAnalyzersTextAndFailuresReachTheFlowWithTheSession) {
  // The text is due after two buffers' worth of audio, at 1024 frames a buffer, so the three
  // rendered below are enough to bring it out.
  script([](auto& s) { s.partials = {{1024 * 2, "first words"}}; });
  startCapture();
  startBridge();
  settle();
  ASSERT_TRUE(bridge->session());
  render(3);
  settle();
  speech.latestAnalysis()->fail(platform::OnDeviceSpeechFailure::analysisFailed);
  speech.latestAnalysis()->drain();
  // The failure crosses to the main thread before the host records it, hence the wait. Its result
  // is not used, as the comparison below fails if nothing came.
  world.eventually([&] { return !fake.failures.empty(); });
  EXPECT_EQ(fake.partials, (std::vector<std::pair<std::string, uint64_t>>{{"first words", kSession}}));
  EXPECT_EQ(fake.failures, (std::vector<std::pair<Case, uint64_t>>{{Case::analysisFailed, kSession}}));

  // A clean-up lets the session go and silences it.
  auto analysis = speech.latestAnalysis();
  // The analysis is held in a local beforehand, so its cancelled state can still be read after the
  // bridge has let its session go.
  bridge->reset();
  EXPECT_TRUE(world.eventually([&] { return analysis->cancelled(); }));
}

}  // namespace
}  // namespace rz
