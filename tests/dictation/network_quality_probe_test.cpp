// The dictation controller's network-quality ping probe, driven through the
// tracker's callbacks on virtual time with a scripted connection.

#include <gtest/gtest.h>

#include <deque>
#include <tuple>

#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "foundation/captured_diagnostics.h"
#include "platform/coro.h"
#include "support/dictation_controller_fixture.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/dictation_controller_access.h"

namespace rz {
namespace {

using State = DictationController::State;
using Ping = AlternateSpeechStreamingConnection::PingResult;
using std::chrono::milliseconds;

// Answers each ping after its scripted delay; an unscripted ping never
// answers.
class ScriptedConnection final : public AlternateSpeechStreamingConnection {
 public:
  struct Answer {
    milliseconds after;
    Ping result;
  };
  void cancel() override {}
  void sendPing(milliseconds timeout, std::function<void(Ping)> completion) override {
    timeouts.push_back(timeout);
    sentAt.push_back(std::chrono::duration_cast<milliseconds>(platform::Runtime::clock().continuous()));
    if (script.empty()) return;
    Answer answer = script.front();
    script.pop_front();
    platform::Runtime::scheduler().schedule(
        answer.after, platform::MainLoop::shared(),
        [completion = std::move(completion), result = answer.result] { completion(result); },
        platform::TimerClock::continuous);
  }
  std::deque<Answer> script;
  std::vector<milliseconds> timeouts;
  std::vector<milliseconds> sentAt;
};

class FakeTracker final : public DictationNetworkQualityTracker {
 public:
  FakeTracker() : DictationNetworkQualityTracker(platform::Runtime::scheduler(), 2000, 2000, 450) {}
  bool needsSocketProbe(uint64_t) const override { return needsProbe; }
  void markSocketResponsive(uint64_t sessionID, int64_t roundTrip) override {
    calls.push_back("responsive " + std::to_string(sessionID) + " " + std::to_string(roundTrip));
  }
  void markSocketProbeFailed(uint64_t sessionID, const std::string& domain, int64_t code) override {
    calls.push_back("failed " + std::to_string(sessionID) + " " + domain + " " + std::to_string(code));
  }
  void pathChanged(const NetworkPathSnapshot& path) override { paths.push_back(path); }
  void transportFailed(uint64_t sessionID, const NetworkFailureSignal& signal) override {
    calls.push_back("transport failed " + std::to_string(sessionID) + " " + signal.diagnosticDescription());
  }
  bool needsProbe = true;
  std::vector<std::string> calls;
  std::vector<NetworkPathSnapshot> paths;
};

class RecoveringSession final : public SpeechStreamSessionControlling {
 public:
  bool isRecoveryPending() const override { return pending; }
  platform::Task<std::string> finish() override { co_return ""; }
  platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
  void cancel() override {}
  bool pending = true;
};

Ping answered(int64_t roundTrip) { return Ping{roundTrip, false, "", 0}; }
Ping failure(std::string domain, int64_t code) { return Ping{std::nullopt, false, std::move(domain), code}; }

class NetworkQualityProbeTest : public test::DictationControllerFixture {
 protected:
  std::shared_ptr<DictationController> make(DevelopmentTranscriptionProvider provider =
                                                DevelopmentTranscriptionProvider::alternateSpeech) {
    DictationController::Configuration configuration;
    configuration.transcriptionProvider = provider;
    configuration.networkQualityTracker = tracker;
    auto controller = makeController(std::move(configuration));
    controller->onNetworkQualityChange = [this](const DictationNetworkQualityState& state) {
      verdicts.push_back(state);
    };
    controller->setState(State::recording);
    DictationControllerTestAccess::setConnection(*controller, connection);
    return controller;
  }
  void run(milliseconds by) { time->advance(by, [] { platform::MainLoop::shared().runUntilIdle(); }); }
  void stall(const DictationController& controller, uint64_t offset = 0) {
    tracker->onStreamingStall(controller.currentSessionID() + offset);
    drain();
  }
  std::vector<std::string> probeLines() { return diagnostics.messages("[NetworkQualityProbe]"); }

  std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
  std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();
  std::vector<DictationNetworkQualityState> verdicts;
};

TEST_F(NetworkQualityProbeTest, AStallIsProbedOnlyWhenItBelongsToTheRecordingAlternateSession) {
  struct Case {
    const char* name;
    DevelopmentTranscriptionProvider provider;
    uint64_t sessionOffset;
    State state;
    std::vector<std::string> lines;
  };
  const auto alternate = DevelopmentTranscriptionProvider::alternateSpeech;
  for (const auto& c : std::vector<Case>{
           {"speech stream", DevelopmentTranscriptionProvider::speechStreamTranscribe, 0, State::recording, {}},
           {"on-device", DevelopmentTranscriptionProvider::appleSpeechAnalyzer, 0, State::recording, {}},
           {"old session", alternate, 7, State::recording,
            {"[NetworkQualityProbe] session=7 phase=unavailable reason=stale_or_inactive_session"}},
           {"finishing", alternate, 0, State::finishing,
            {"[NetworkQualityProbe] session=0 phase=unavailable reason=stale_or_inactive_session"}},
       }) {
    test::CapturedDiagnostics lines;
    auto controller = make(c.provider);
    controller->setState(c.state);
    stall(*controller, c.sessionOffset);
    run(milliseconds(10'000));
    EXPECT_EQ(lines.messages("[NetworkQualityProbe]"), c.lines) << c.name;
    EXPECT_FALSE(DictationControllerTestAccess::networkQualityPingProbe(*controller).isRunning()) << c.name;
    EXPECT_TRUE(connection->sentAt.empty()) << c.name;
  }
}

TEST_F(NetworkQualityProbeTest, TheFirstAnsweredPingEndsTheProbe) {
  auto controller = make();
  connection->script = {{milliseconds(35), answered(35)}};
  stall(*controller);
  stall(*controller);  // a second stall while the first probe runs
  run(milliseconds(10'000));
  EXPECT_EQ(probeLines(), (std::vector<std::string>{
                              "[NetworkQualityProbe] session=0 phase=attempt attempt=1 reason=streaming_stalled",
                              "[NetworkQualityProbe] session=0 phase=already_active"}));
  EXPECT_EQ(tracker->calls, std::vector<std::string>{"responsive 0 35"});
  EXPECT_EQ(connection->timeouts, std::vector<milliseconds>{milliseconds(2000)});
  EXPECT_FALSE(DictationControllerTestAccess::networkQualityPingProbe(*controller).isRunning());
}

TEST_F(NetworkQualityProbeTest, FailedPingsAreReportedAndRepeatedAfterPausePlusTimeOut) {
  // The probe on its own: in a dictation the first failure already hands
  // the connection to the failure ladder, which replaces it.
  NetworkQualityPingProbe probe(*time);
  NetworkQualityPingProbe::Hooks hooks;
  hooks.stillWanted = [](uint64_t, const AlternateSpeechStreamingConnection*) { return true; };
  hooks.answered = [this](uint64_t sessionID, int64_t roundTrip) { tracker->markSocketResponsive(sessionID, roundTrip); };
  int failures = 0;
  hooks.failed = [this, &failures](uint64_t sessionID, const std::string& domain, int64_t code) {
    ++failures;
    tracker->markSocketProbeFailed(sessionID, domain, code);
  };
  connection->script = {{milliseconds(2000), failure("NSURLErrorDomain", -1001)},
                        {milliseconds(2000), failure("NSPOSIXErrorDomain", 60)},
                        {milliseconds(10), failure("some.other domain", 0)},
                        {milliseconds(80), answered(80)}};
  probe.start(0, connection, std::move(hooks));
  platform::MainLoop::shared().runUntilIdle();
  run(milliseconds(30'000));
  EXPECT_EQ(probeLines(),
            (std::vector<std::string>{"[NetworkQualityProbe] session=0 phase=attempt attempt=1 reason=streaming_stalled",
                                      "[NetworkQualityProbe] session=0 phase=attempt attempt=2 reason=streaming_stalled",
                                      "[NetworkQualityProbe] session=0 phase=attempt attempt=3 reason=streaming_stalled",
                                      "[NetworkQualityProbe] session=0 phase=attempt attempt=4 reason=streaming_stalled"}));
  EXPECT_EQ(tracker->calls, (std::vector<std::string>{"failed 0 NSURLErrorDomain -1001", "failed 0 NSPOSIXErrorDomain 60",
                                                      "failed 0 some.other domain 0", "responsive 0 80"}));
  const auto start = connection->sentAt.front();
  std::vector<milliseconds> offsets;
  for (auto at : connection->sentAt) offsets.push_back(at - start);
  EXPECT_EQ(offsets, (std::vector<milliseconds>{milliseconds(0), milliseconds(4000), milliseconds(8000),
                                                milliseconds(10'010)}));
  EXPECT_EQ(failures, 3);
  EXPECT_FALSE(probe.isRunning());
}

TEST_F(NetworkQualityProbeTest, ThePauseAfterAFailedPingIsTimedOnTheClockTheProbeIsGiven) {
  NetworkQualityPingProbe probe(otherTime);
  NetworkQualityPingProbe::Hooks hooks;
  hooks.stillWanted = [](uint64_t, const AlternateSpeechStreamingConnection*) { return true; };
  hooks.answered = [this](uint64_t sessionID, int64_t roundTrip) { tracker->markSocketResponsive(sessionID, roundTrip); };
  hooks.failed = [this](uint64_t sessionID, const std::string& domain, int64_t code) {
    tracker->markSocketProbeFailed(sessionID, domain, code);
  };
  // The connection answers on the process's time.
  connection->script = {{milliseconds(10), failure("NSURLErrorDomain", -1001)}, {milliseconds(10), answered(10)}};
  probe.start(0, connection, std::move(hooks));
  drain();
  run(milliseconds(30'000));
  EXPECT_EQ(tracker->calls, std::vector<std::string>{"failed 0 NSURLErrorDomain -1001"});
  EXPECT_EQ(connection->sentAt.size(), 1u) << "the pause runs on the probe's own time";
  otherTime.advance(NetworkQualityPingProbe::kPauseAfterFailure - milliseconds(1), [this] { drain(); });
  EXPECT_EQ(connection->sentAt.size(), 1u);
  otherTime.advance(milliseconds(1), [this] { drain(); });
  EXPECT_EQ(connection->sentAt.size(), 2u);
  run(milliseconds(10));
  EXPECT_EQ(tracker->calls, (std::vector<std::string>{"failed 0 NSURLErrorDomain -1001", "responsive 0 10"}));
  EXPECT_FALSE(probe.isRunning());
}

TEST_F(NetworkQualityProbeTest, TheProbeStopsWhenItIsNoLongerWanted) {
  struct Case {
    const char* name;
    std::function<void(DictationController&)> change;
  };
  for (const auto& c : std::vector<Case>{
           {"tracker satisfied", [this](DictationController&) { tracker->needsProbe = false; }},
           {"connection replaced",
            [](DictationController& controller) { DictationControllerTestAccess::setConnection(controller, std::make_shared<ScriptedConnection>()); }},
           {"state left recording", [](DictationController& controller) { controller.setState(State::finishing); }},
       }) {
    tracker->needsProbe = true;
    tracker->calls.clear();
    connection = std::make_shared<ScriptedConnection>();
    connection->script = {{milliseconds(2000), failure("NSURLErrorDomain", -1001)},
                          {milliseconds(10), answered(10)}};
    auto controller = make();
    stall(*controller);
    run(milliseconds(1000));
    c.change(*controller);
    run(milliseconds(20'000));
    EXPECT_TRUE(tracker->calls.empty()) << c.name;
    EXPECT_EQ(connection->sentAt.size(), 1u) << c.name;
    EXPECT_FALSE(DictationControllerTestAccess::networkQualityPingProbe(*controller).isRunning()) << c.name;
  }
}

TEST_F(NetworkQualityProbeTest, ARecoveredVerdictCancelsTheProbeBeforeTheOwnerHearsIt) {
  auto controller = make();
  connection->script = {{milliseconds(1500), answered(1500)}};
  stall(*controller);
  run(milliseconds(500));
  const uint64_t generation = DictationControllerTestAccess::networkQualityPingProbe(*controller).generation();
  tracker->onStateChange(DictationNetworkQualityState::recovered());
  EXPECT_EQ(probeLines().back(), "[NetworkQualityProbe] session=0 phase=cancelled reason=warning_recovered");
  EXPECT_EQ(verdicts, std::vector<DictationNetworkQualityState>{DictationNetworkQualityState::recovered()});
  EXPECT_EQ(DictationControllerTestAccess::networkQualityPingProbe(*controller).generation(), generation + 1);
  run(milliseconds(5000));
  EXPECT_TRUE(tracker->calls.empty());  // the late answer is dropped

  // A degraded verdict passes through untouched.
  tracker->onStateChange(DictationNetworkQualityState::degraded(NetworkQualityAssessment::warning(
      NetworkFailureAttribution::transportDegraded, NetworkEvidenceConfidence::medium,
      NetworkQualityReason::streamingStalled, NetworkPathSnapshot::unknown())));
  EXPECT_EQ(verdicts.size(), 2u);
}

TEST_F(NetworkQualityProbeTest, VerdictsWaitOutAPendingRecoveryAndCancellingNothingIsSilent) {
  auto controller = make();
  auto session = std::make_shared<RecoveringSession>();
  DictationControllerTestAccess::setSpeechStreamSession(*controller, session);
  connection->script = {{milliseconds(1500), answered(1500)}};
  stall(*controller);
  tracker->onStateChange(DictationNetworkQualityState::recovered());
  tracker->onStateChange(DictationNetworkQualityState::degraded(NetworkQualityAssessment::warning(
      NetworkFailureAttribution::transportDegraded, NetworkEvidenceConfidence::medium,
      NetworkQualityReason::streamingStalled, NetworkPathSnapshot::unknown())));
  EXPECT_TRUE(verdicts.empty());
  EXPECT_TRUE(DictationControllerTestAccess::networkQualityPingProbe(*controller).isRunning());  // not cancelled by a dropped verdict
  run(milliseconds(2000));
  EXPECT_FALSE(DictationControllerTestAccess::networkQualityPingProbe(*controller).isRunning());

  const uint64_t generation = DictationControllerTestAccess::networkQualityPingProbe(*controller).generation();
  const auto before = probeLines().size();
  DictationControllerTestAccess::cancelNetworkQualityPingProbe(*controller, "session_replaced");
  EXPECT_EQ(DictationControllerTestAccess::networkQualityPingProbe(*controller).generation(), generation);
  EXPECT_EQ(probeLines().size(), before);
}

TEST_F(NetworkQualityProbeTest, AMissingConnectionIsAProbeFailure) {
  auto controller = make();
  DictationControllerTestAccess::setConnection(*controller, nullptr);
  stall(*controller);
  EXPECT_EQ(tracker->calls, (std::vector<std::string>{"failed 0 Rirerezudu.NetworkQualityProbe 1",
                                                       "transport failed 0 signal=other stage=health_probe code=1"}));
  EXPECT_FALSE(DictationControllerTestAccess::networkQualityPingProbe(*controller).isRunning());
}

TEST_F(NetworkQualityProbeTest, AFailedPingOfTheRecordingAlternateSessionEntersTheFailureLadder) {
  using Failure = std::tuple<uint64_t, std::string, std::string>;
  struct Case {
    const char* name;
    DevelopmentTranscriptionProvider provider;
    State state;
    uint64_t sessionOffset;
    std::vector<std::string> lines;
    std::vector<Failure> failures;
    std::vector<std::string> trackerAfterProbe;  // what the tracker hears after the probe failure
  };
  const auto alternate = DevelopmentTranscriptionProvider::alternateSpeech;
  for (const auto& c : std::vector<Case>{
           {"current recording", alternate, State::recording, 0,
            {"[AlternateSpeechTransport] session=0 phase=failed health_probe_failed domain=NSURLErrorDomain "
             "code=-1001 encryptedRecovery=true"},
            {{0, "AlternateSpeech stopped responding to its health check.", "healthProbe"}},
            // The ping's domain and code travel with it.
            {"transport failed 0 signal=url_error stage=health_probe code=-1001"}},
           {"older session", alternate, State::recording, 3,
            {"[AlternateSpeechTransport] session=3 phase=stale_failure_ignored eventGeneration=0 currentGeneration=0"},
            {}},
           {"finishing", alternate, State::finishing, 0, {}, {}},
           {"speech stream", DevelopmentTranscriptionProvider::speechStreamTranscribe, State::recording, 0, {}, {}},
       }) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics lines;
    tracker->calls.clear();
    auto controller = make(c.provider);
    controller->setState(c.state);
    std::vector<Failure> failures;
    DictationControllerTestAccess::onRecoverableTransportFailure(*controller) =
        [&](uint64_t session, const std::string& message, const std::string& stage) {
          failures.emplace_back(session, message, stage);
        };
    const uint64_t session = controller->currentSessionID() + c.sessionOffset;
    DictationControllerTestAccess::handleNetworkQualityPingProbeFailure(*controller, session, "NSURLErrorDomain",
                                                                        -1001);
    std::vector<std::string> told{"failed " + std::to_string(session) + " NSURLErrorDomain -1001"};
    told.insert(told.end(), c.trackerAfterProbe.begin(), c.trackerAfterProbe.end());
    EXPECT_EQ(tracker->calls, told);
    EXPECT_EQ(lines.messages("[AlternateSpeechTransport]"), c.lines);
    EXPECT_EQ(failures, c.failures);
  }
}

TEST_F(NetworkQualityProbeTest, CleanUpCancelsAndCallbacksOutliveTheController) {
  auto controller = make();
  connection->script = {{milliseconds(1500), answered(1500)}};
  stall(*controller);
  controller->cleanUp();
  EXPECT_EQ(probeLines().back(), "[NetworkQualityProbe] session=0 phase=cancelled reason=dictation_cleanup");
  controller.reset();
  // The tracker may call long after its controller is gone.
  tracker->onStreamingStall(0);
  tracker->onStateChange(DictationNetworkQualityState::recovered());
  run(milliseconds(5000));
  EXPECT_TRUE(tracker->calls.empty());
  EXPECT_TRUE(verdicts.empty());
}

class CountingPathObserver final : public NetworkPathSnapshotProviding {
 public:
  NetworkPathSnapshot currentSnapshot() const override { return NetworkPathSnapshot::unknown(); }
  void startIfNeeded() override { ++starts; }
  int starts = 0;
};

TEST_F(NetworkQualityProbeTest, PathChangesReachTheTrackerWhileItLives) {
  auto observer = std::make_shared<CountingPathObserver>();
  DictationController::Configuration configuration;
  configuration.networkQualityTracker = tracker;
  configuration.networkPathObserver = observer;
  auto controller = DictationController::make(*time, platform::MainLoop::shared(), std::move(configuration));
  EXPECT_EQ(observer->starts, 1);
  NetworkPathSnapshot offline;
  offline.status = NetworkPathSnapshotStatus::unsatisfied;
  observer->onUpdate(offline);
  EXPECT_EQ(tracker->paths, std::vector<NetworkPathSnapshot>{offline});
  tracker.reset();
  controller.reset();
  observer->onUpdate(offline);  // the tracker is gone: nothing to tell
}

}  // namespace
}  // namespace rz
