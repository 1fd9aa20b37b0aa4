// A recording on the alternate provider over a fake host: what its start
// builds before and after the owner's gate, which rung a transport failure
// takes for the state the session is in, the socket ping of a stalled
// connection, and the transcript's observation record with the session's
// audio.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/HybridOnDeviceLane.h"
#include "fake_alternate_connection.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "providers/AlternateSpeechEvent.h"
#include "providers/AppleSpeechAnalyzer.h"
#include "recovery/RecoveryRecording.h"

namespace rz {
namespace {

using Phase = DictationAlternateLane::Phase;
using Provider = DevelopmentTranscriptionProvider;
using Calls = std::vector<std::string>;

constexpr const char* kProbeFailure = "AlternateSpeech stopped responding to its health check.";

// The on-device lane's view of the session: nothing of it is looked at
// here.
class QuietOnDeviceHost final : public HybridOnDeviceLane::Host {
 public:
  uint64_t currentSessionID() const override { return 1; }
  Provider activeProvider() const override { return Provider::alternateSpeech; }
  bool sessionInProgress() const override { return true; }
  bool finishing() const override { return false; }
  bool serverAuthorityEstablished() const override { return false; }
  void describeSession(HybridProvisionalText::Context&) override {}
  void republishServerTranscript(Provider, uint64_t, const std::string&) override {}
  void stopSupplementalMonitoring() override {}
  void cancelFinishWatchdog() override {}
  void complete(const std::string&, const std::string&) override {}
  int operatingSystemMajorVersion() const override { return 26; }
};

// A recovery recording that keeps nothing.
class KeptRecording final : public RecoveryRecordingWriting {
 public:
  void append(std::span<const uint8_t>) override {}
  void discard() override {}
  std::shared_ptr<RecoverableAudioRecording> finalizedRecording() override { return nullptr; }
  bool recoveryUnavailable() const override { return false; }
};

// What the tracker is told about the socket and the transport.
class RecordingTracker final : public DictationNetworkQualityTracker {
 public:
  explicit RecordingTracker(platform::Scheduler& scheduler)
      : DictationNetworkQualityTracker(scheduler, platform::MainLoop::shared(), 2000, 2000, 450) {}
  bool needsSocketProbe(uint64_t) const override { return true; }
  void markSocketResponsive(uint64_t sessionID, int64_t roundTrip) override {
    calls.push_back("responsive " + std::to_string(sessionID) + " " + std::to_string(roundTrip));
  }
  void markSocketProbeFailed(uint64_t sessionID, const std::string& domain, int64_t code) override {
    calls.push_back("probe failed " + std::to_string(sessionID) + " " + domain + " " + std::to_string(code));
  }
  void transportFailed(uint64_t sessionID, const NetworkFailureSignal& signal) override {
    calls.push_back("transport " + std::to_string(sessionID) + " " + signal.diagnosticDescription());
  }
  Calls calls;
};

// The session as the lane sees it, and what the lane asked of it.
class FakeLaneHost final : public DictationAlternateLane::Host {
 public:
  explicit FakeLaneHost(HybridOnDeviceLane& onDevice) : onDevice(onDevice) {}
  uint64_t currentSessionID() const override { return session; }
  Phase phase() const override { return currentPhase; }
  Provider provider() const override { return activeProvider; }
  bool captureContinuesWhileFinishing() const override { return captureContinues; }
  void enterFinishing() override {
    calls.push_back("enter finishing");
    currentPhase = Phase::finishing;
  }
  void fail(const std::string& message) override { calls.push_back("fail " + message); }
  void complete(const std::string& transcript, const std::string& source,
                std::optional<AudioSpeechMetrics> metrics) override {
    calls.push_back("complete '" + transcript + "' " + source + (metrics ? " with metrics" : ""));
  }
  void completeFinishedSession(uint64_t sessionID, const std::string& marker) override {
    calls.push_back("complete finished " + std::to_string(sessionID) + " " + marker);
  }
  void preserveRecording(uint64_t sessionID, const std::string& message) override {
    calls.push_back("preserve " + std::to_string(sessionID) + " " + message);
  }
  void recordStartupPhase(const std::string& phase, const std::string&) override {
    calls.push_back("startup " + phase);
  }
  std::optional<platform::AudioFormat> openMicrophone() override {
    calls.push_back("open microphone");
    return microphone;
  }
  void prepareAudioCapture(uint64_t sessionID, std::function<void(bool)> completion) override {
    calls.push_back("gate " + std::to_string(sessionID));
    gates.push_back(std::move(completion));
  }
  bool startCapture(const platform::AudioFormat&, const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer,
                    const std::shared_ptr<HybridProviderAudioFanout>&,
                    const std::shared_ptr<AlternateSpeechAudioLevelReporter>& reporter, uint64_t sessionID) override {
    calls.push_back("capture " + std::to_string(sessionID) + (streamer && reporter ? " into the streamer" : ""));
    return true;
  }
  std::optional<double> recordingStartedAt() const override { return 100.0; }
  void publishAudioLevel(double, uint64_t) override {}
  void publishPartial(const std::string& text) override { calls.push_back("partial " + text); }
  void trace(const std::string&, const std::map<std::string, std::string>&) override {}
  void automaticTurnCompleted(const std::string&, uint64_t, int64_t) override {}
  AudioSpeechMetrics speechMetricsSnapshot() override { return metrics; }
  std::string diagnosticTraceID() const override { return "T1"; }
  HybridOnDeviceLane& onDeviceLane() override { return onDevice; }
  bool appleSpeechAvailable() const override { return false; }
  void startOnDeviceBridge(uint64_t, const platform::AudioFormat&,
                           const std::shared_ptr<HybridProviderAudioFanout>&) override {
    calls.push_back("on-device bridge");
  }
  bool authorityEstablished() const override { return authority; }
  void setAuthorityEstablished(bool established) override { authority = established; }
  void adoptFanout(std::shared_ptr<HybridProviderAudioFanout> adopted) override { fanoutHeld = std::move(adopted); }
  std::shared_ptr<HybridProviderAudioFanout> fanout() const override { return fanoutHeld; }
  int operatingSystemMajorVersion() const override { return 26; }
  void endCapture() override { calls.push_back("end capture"); }
  DictationTask holdFinishWatchdog() override { return makeDictationTask(); }
  void releaseFinishWatchdog(const DictationTask&) override {}
  void cancelFinishWatchdog() override {}
  void repairStarted() override { calls.push_back("repair started"); }
  void repairWaitEnded() override {}
  void transportDegraded(bool repair) override { calls.push_back(repair ? "degraded repair" : "degraded deferred"); }
  void preparedConnectionReleased() override {}

  HybridOnDeviceLane& onDevice;
  uint64_t session = 1;
  Phase currentPhase = Phase::starting;
  Provider activeProvider = Provider::alternateSpeech;
  bool captureContinues = false;
  bool authority = false;
  std::optional<platform::AudioFormat> microphone =
      platform::AudioFormat{48000, 1, platform::AudioCommonFormat::float32, false};
  AudioSpeechMetrics metrics;
  std::shared_ptr<HybridProviderAudioFanout> fanoutHeld;
  std::vector<std::function<void(bool)>> gates;
  Calls calls;
};

class DictationAlternateLaneTest : public ::testing::Test {
 protected:
  static HybridAppleBridge::Analyzer noAnalyzer() {
    HybridAppleBridge::Analyzer analyzer;
    analyzer.prepare = [](uint64_t, AppleSpeechAnalyzerPreparation::Completion) {};
    analyzer.start = [](const platform::AudioFormat&, uint64_t, std::shared_ptr<AppleSpeechAnalyzerPreparation>, bool,
                        AppleSpeechAnalyzerSession::Handlers, AppleSpeechAnalyzerSession::Completion) {};
    return analyzer;
  }
  std::unique_ptr<DictationAlternateLane> makeLane() {
    DictationAlternateLane::Settings settings;
    // Only a prewarmed connection is ever used here; a fresh one would wait
    // for the token for ever.
    settings.connections = [](const std::string&) { return std::shared_ptr<AlternateSpeechStreamingConnection>(); };
    settings.accessToken = [](double, DictationControllerConfiguration::AccessTokenCompletion) {};
    settings.networkQualityTracker = tracker;
    auto made = std::make_unique<DictationAlternateLane>(host, owner, scheduler.clock(), scheduler,
                                                         platform::MainLoop::shared(), std::move(settings));
    made->session().setRecoveryRecordingFactory(
        [](int64_t, std::function<void(const std::string&)>) { return std::make_shared<KeptRecording>(); });
    made->beginRecording(AlternateSpeechStreamingConfiguration{});
    return made;
  }
  // A lane whose recording started over a prewarmed connection.
  std::unique_ptr<DictationAlternateLane> started() {
    auto made = makeLane();
    DictationPreparedConnection prepared;
    prepared.id = "p1";
    prepared.connection = connection;
    prepared.source = "prewarmed_connection";
    made->session().setPreparedConnection(prepared);
    made->start(host.session);
    drain();
    host.calls.clear();
    return made;
  }
  void drain() { platform::MainLoop::shared().runUntilIdle(); }
  void forgetLines() { seen = diagnostics.messages().size(); }
  // The lines since the last `forgetLines` that start with `prefix`.
  Calls linesStartingWith(const std::string& prefix) {
    const auto all = diagnostics.messages();
    Calls lines;
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].starts_with(prefix)) lines.push_back(all[i]);
    return lines;
  }

  test::CapturedDiagnostics diagnostics;
  std::size_t seen = 0;
  platform::VirtualScheduler scheduler;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  QuietOnDeviceHost onDeviceHost;
  HybridOnDeviceLane onDevice{onDeviceHost, owner, scheduler.clock(), platform::MainLoop::shared(), noAnalyzer(),
                              nullptr};
  FakeLaneHost host{onDevice};
  std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>(scheduler);
  std::shared_ptr<test::FakeAlternateConnection> connection = std::make_shared<test::FakeAlternateConnection>();
};

TEST_F(DictationAlternateLaneTest, TheStartBuildsTheStreamAtOnceAndCapturesOnlyPastTheOwnersGate) {
  struct Row {
    const char* name;
    bool microphoneOpens;
    std::optional<bool> gateAnswer;
    Calls calls;
    bool streamer;
  };
  const Row rows[] = {
      {"the owner lets capture begin", true, true,
       {"startup credential_ready", "open microphone", "startup listening_cue_started", "gate 1", "startup listening_cue_finished",
        "capture 1 into the streamer"},
       true},
      {"the owner refuses", true, false,
       {"startup credential_ready", "open microphone", "startup listening_cue_started", "gate 1"}, true},
      {"the gate is still open", true, std::nullopt,
       {"startup credential_ready", "open microphone", "startup listening_cue_started", "gate 1"}, true},
      {"the microphone cannot be opened", false, std::nullopt, {"startup credential_ready", "open microphone"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host.calls.clear();
    host.gates.clear();
    host.authority = false;
    if (!row.microphoneOpens) host.microphone.reset();
    auto lane = makeLane();
    DictationPreparedConnection prepared;
    prepared.id = "p1";
    prepared.connection = connection;
    prepared.source = "prewarmed_connection";
    lane->session().setPreparedConnection(prepared);
    lane->start(1);
    // The connection is sought while the owner prepares capture.
    EXPECT_TRUE(lane->session().hasTransportTasks());
    if (row.gateAnswer) {
      ASSERT_EQ(host.gates.size(), 1u);
      host.gates[0](*row.gateAnswer);
    }
    EXPECT_EQ(host.calls, row.calls);
    EXPECT_EQ(lane->streamer() != nullptr, row.streamer);
    // Without the on-device analyzer the stream has authority from the
    // start, and no fan-out stands between the tap and the streamer.
    EXPECT_EQ(host.authority, row.streamer);
    EXPECT_EQ(host.fanoutHeld, nullptr);
    host.microphone = platform::AudioFormat{48000, 1, platform::AudioCommonFormat::float32, false};
  }
}

TEST_F(DictationAlternateLaneTest, ATransportFailureTakesTheRungOfTheSessionsState) {
  const std::string message = "the connection dropped";
  struct Row {
    const char* name;
    bool start;
    Phase phase;
    bool captureContinues;
    uint64_t session;
    Calls calls;
    // "repair" under way, failure "deferred" to the finish, or "".
    std::string ladder;
  };
  const Row rows[] = {
      {"another session", true, Phase::recording, false, 2, {}, ""},
      {"no recording kept beside the stream", false, Phase::recording, false, 1, {"fail " + message}, ""},
      {"still starting", true, Phase::starting, false, 1, {"fail " + message}, ""},
      {"after the session", true, Phase::other, false, 1, {"fail " + message}, ""},
      {"recording", true, Phase::recording, false, 1, {"repair started", "degraded repair"}, "repair"},
      // No repair once the user stopped: the finish settles the failure.
      {"finishing while the tail is captured", true, Phase::finishing, true, 1, {}, "deferred"},
      // The stream already has authority: nothing on the device can finish it.
      {"finishing after capture", true, Phase::finishing, false, 1, {"preserve 1 " + message}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lane = row.start ? started() : makeLane();
    host.calls.clear();
    host.currentPhase = row.phase;
    host.captureContinues = row.captureContinues;
    tracker->calls.clear();
    lane->transportFailed(row.session, message, "streamingReceive");
    EXPECT_EQ(host.calls, row.calls);
    const auto& ladder = lane->repairLadder();
    EXPECT_EQ(ladder.inProgress() ? "repair" : ladder.pendingTransportFailureMessage() == message ? "deferred" : "",
              row.ladder);
    // The tracker hears of every failure of the current session.
    EXPECT_EQ(tracker->calls.empty(), row.session != host.session);
    drain();
  }
}

TEST_F(DictationAlternateLaneTest, AFailedPingIsEvidenceAndATransportFailureOnlyWhileRecordingOnTheProvider) {
  struct Row {
    const char* name;
    Provider provider;
    Phase phase;
    uint64_t session;
    Calls calls;
    Calls lines;
  };
  const Row rows[] = {
      {"recording", Provider::alternateSpeech, Phase::recording, 1, {"repair started", "degraded repair"},
       {"[AlternateSpeechTransport] session=1 phase=failed health_probe_failed domain=NSURLErrorDomain code=-1001 "
        "encryptedRecovery=true"}},
      {"finishing", Provider::alternateSpeech, Phase::finishing, 1, {}, {}},
      {"another provider", Provider::speechStreamTranscribe, Phase::recording, 1, {}, {}},
      {"an older session", Provider::alternateSpeech, Phase::recording, 0, {},
       {"[AlternateSpeechTransport] session=0 phase=stale_failure_ignored eventGeneration=1 currentGeneration=1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lane = started();
    forgetLines();
    tracker->calls.clear();
    host.activeProvider = row.provider;
    host.currentPhase = row.phase;
    lane->pingProbeFailed(row.session, "NSURLErrorDomain", -1001);
    EXPECT_EQ(host.calls, row.calls);
    EXPECT_EQ(linesStartingWith("[AlternateSpeechTransport]"), row.lines);
    ASSERT_FALSE(tracker->calls.empty());
    EXPECT_EQ(tracker->calls[0], "probe failed " + std::to_string(row.session) + " NSURLErrorDomain -1001");
    if (!row.calls.empty())
      EXPECT_EQ(tracker->calls, (Calls{tracker->calls[0], "transport 1 signal=url_error stage=health_probe code=-1001"}));
    drain();
  }
}

TEST_F(DictationAlternateLaneTest, AStallIsProbedOnlyOverTheOpenConnectionOfTheRecordingSession) {
  // Without a connection to ping the stall counts as a failed probe.
  host.currentPhase = Phase::recording;
  auto lane = makeLane();
  lane->startPingProbe(1);
  EXPECT_EQ(tracker->calls.front(), "probe failed 1 Rirerezudu.NetworkQualityProbe 1");
  EXPECT_FALSE(lane->pingProbe().isRunning());

  // A session that is not recording is not probed.
  lane = started();
  forgetLines();
  host.currentPhase = Phase::finishing;
  lane->startPingProbe(1);
  EXPECT_EQ(linesStartingWith("[NetworkQualityProbe]"),
            Calls{"[NetworkQualityProbe] session=1 phase=unavailable reason=stale_or_inactive_session"});
  EXPECT_FALSE(lane->pingProbe().isRunning());

  // Recording over a connection: one probe, whatever the stalls; a cancel
  // says why.
  forgetLines();
  host.currentPhase = Phase::recording;
  lane->session().setConnection(connection);
  lane->startPingProbe(1);
  lane->startPingProbe(1);
  EXPECT_TRUE(lane->pingProbe().isRunning());
  lane->cancelPingProbe("warning_recovered");
  // Cancelling nothing changes nothing and is silent.
  const uint64_t generation = lane->pingProbe().generation();
  lane->cancelPingProbe("session_replaced");
  EXPECT_EQ(lane->pingProbe().generation(), generation);
  EXPECT_FALSE(lane->pingProbe().isRunning());
  EXPECT_EQ(linesStartingWith("[NetworkQualityProbe]"),
            (Calls{"[NetworkQualityProbe] session=1 phase=already_active",
                   "[NetworkQualityProbe] session=1 phase=cancelled reason=warning_recovered"}));
}

TEST_F(DictationAlternateLaneTest, TheTranscriptsObservationRecordCarriesTheSessionsAudio) {
  struct Row {
    const char* name;
    int64_t sampleRate;
    std::string audio;
  };
  const Row rows[] = {
      {"a second with a quarter voiced", 16000, "audioCapturedMilliseconds=1000 audioVoicedMilliseconds=250"},
      {"no audio format yet", 0, "audioCapturedMilliseconds=0 audioVoicedMilliseconds=0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lane = started();
    forgetLines();
    host.currentPhase = Phase::recording;
    host.metrics.sampleRate = row.sampleRate;
    host.metrics.sampleCount = 16000;
    host.metrics.voicedSampleCount = 4000;
    lane->consumeEvent(1, lane->session().transportGeneration(),
                       AlternateSpeechSTTEvent::decode(R"({"type":"transcript","is_final":true,"text":"hello world"})"));
    const auto lines = linesStartingWith("[AlternateSpeechTranscript]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "[AlternateSpeechTranscript] session=1 trace=T1 mode=manual_explicit_completion event=transcript "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" " + row.audio)) << lines[0];
    EXPECT_EQ(host.calls, Calls{"partial hello world"});
    // The best transcript is the stream's, with the streamer's audio.
    host.calls.clear();
    lane->completeWithBestTranscript();
    EXPECT_EQ(host.calls, Calls{"complete 'hello world' live_stream with metrics"});
    drain();
  }
}

TEST(DictationAlternateLaneConfigurationTest, OnlyTheAlternateProvidersRecordUnderTheConfiguredStreaming) {
  AlternateSpeechStreamingConfiguration configured;
  configured.mode = AlternateSpeechStreamingConfiguration::Mode::automaticTurns;
  const std::pair<Provider, bool> rows[] = {{Provider::alternateSpeech, true},
                                            {Provider::retiredSpeechV2Realtime, true},
                                            {Provider::speechStreamTranscribe, false},
                                            {Provider::appleSpeechAnalyzer, false}};
  for (const auto& [provider, configuredApplies] : rows) {
    SCOPED_TRACE(developmentTranscriptionProviderName(provider));
    const auto effective = DictationAlternateLane::effectiveStreamingConfiguration(provider, configured);
    EXPECT_EQ(effective.mode, configuredApplies ? AlternateSpeechStreamingConfiguration::Mode::automaticTurns
                                                : AlternateSpeechStreamingConfiguration::Mode::manual);
  }
}

}  // namespace
}  // namespace rz
