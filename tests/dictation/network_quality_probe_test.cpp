// The dictation controller's network-quality ping probe, driven through the
// tracker's callbacks on virtual time while a recording on the alternate
// provider streams over a scripted connection prewarmed for it.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/NetworkQualityPingProbe.h"
#include "foundation/captured_diagnostics.h"
#include "platform/coro.h"
#include "support/dictation_controller_fixture.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace rz {
namespace {

using State = DictationController::State;
using Ping = AlternateSpeechStreamingConnection::PingResult;
using std::chrono::milliseconds;

// Answers each ping after its scripted delay; an unscripted ping never
// answers. Audio and commands are taken; a receive waits until the
// connection is cancelled or told to fail.
class ScriptedConnection final : public AlternateSpeechStreamingConnection {
 public:
  using Receive = std::function<void(std::optional<std::string>, std::exception_ptr)>;
  struct Answer {
    milliseconds after;
    Ping result;
  };
  // Fails what is still parked, so no receive is left without an answer when a test drops the
  // connection without cancelling it.
  ~ScriptedConnection() override { failReceives(); }
  void cancel() override { failReceives(); }
  // Completes inside the call with a null exception, meaning success, so audio never holds up the
  // session under test.
  void sendBinary(std::vector<uint8_t>, std::function<void(std::exception_ptr)> completion) override {
    completion(nullptr);
  }
  void sendCommand(std::string, std::function<void(std::exception_ptr)> completion) override { completion(nullptr); }
  // Only parks the completion. Receives are asked for on a background pool while tests look from
  // their own thread, hence the lock.
  void receiveText(Receive completion) override {
    std::lock_guard guard(lock);
    receives.push_back(std::move(completion));
  }
  std::size_t waitingReceives() {
    std::lock_guard guard(lock);
    return receives.size();
  }
  // Every waiting receive fails, as a dropped socket's would.
  void failReceives() {
    // The list is swapped out under the lock and the completions run after it is released. A
    // completion that asked for another receive would otherwise lock the same non-recursive mutex
    // again and hang. Such a new receive lands in the emptied list and is not failed by this pass.
    std::vector<Receive> waiting;
    {
      std::lock_guard guard(lock);
      waiting.swap(receives);
    }
    for (auto& receive : waiting) receive(std::nullopt, std::make_exception_ptr(std::runtime_error("socket closed")));
  }
  void sendPing(milliseconds timeout, std::function<void(Ping)> completion) override {
    // Recorded before the script is consulted, so a ping that gets no answer still counts as sent.
    timeouts.push_back(timeout);
    sentAt.push_back(std::chrono::duration_cast<milliseconds>(platform::Runtime::clock().continuous()));
    // The completion is dropped here. The timeout is only recorded, not enforced, so a test that
    // wants a timed-out ping must script a failure that arrives after that delay.
    if (script.empty()) return;
    Answer answer = script.front();
    script.pop_front();
    // The task holds the completion and the result but not the connection, so the answer still
    // arrives after the connection has been replaced or the controller destroyed. The late-answer
    // tests depend on that.
    platform::Runtime::scheduler().schedule(
        answer.after, platform::MainLoop::shared(),
        [completion = std::move(completion), result = answer.result] { completion(result); },
        platform::TimerClock::continuous);
  }
  std::deque<Answer> script;
  // One entry per ping, in step with sentAt, so the size of either is the number of pings sent.
  std::vector<milliseconds> timeouts;
  std::vector<milliseconds> sentAt;
  // Guards receives only. The script and the ping records are touched without it.
  std::mutex lock;
  std::vector<Receive> receives;
};

// Replaces the tracker's judgement with a log. Tests set needsProbe by hand and fire the inherited
// onStreamingStall and onStateChange callbacks, which the controller has hooked, then read what
// came back.
class FakeTracker final : public DictationNetworkQualityTracker {
 public:
  FakeTracker() : DictationNetworkQualityTracker(platform::Runtime::scheduler(), platform::MainLoop::shared(), 2000, 2000, 450) {}
  bool needsSocketProbe(uint64_t) const override { return needsProbe; }
  // All reports go into one list as text, so a test can compare their content and their order in a
  // single expectation.
  void markSocketResponsive(uint64_t sessionID, int64_t roundTrip) override {
    calls.push_back("responsive " + std::to_string(sessionID) + " " + std::to_string(roundTrip));
  }
  void markSocketProbeFailed(uint64_t sessionID, const std::string& domain, int64_t code) override {
    calls.push_back("failed " + std::to_string(sessionID) + " " + domain + " " + std::to_string(code));
  }
  void pathChanged(const NetworkPathSnapshot& path) override { paths.push_back(path); }
  // The "transport failed" prefix is what probeCalls() filters on; change both together.
  void transportFailed(uint64_t sessionID, const NetworkFailureSignal& signal) override {
    calls.push_back("transport failed " + std::to_string(sessionID) + " " + signal.diagnosticDescription());
  }
  bool needsProbe = true;
  std::vector<std::string> calls;
  std::vector<NetworkPathSnapshot> paths;
};

// A speech-stream session that claims to be reconnecting until the test clears pending. Its other
// operations finish at once with nothing.
class RecoveringSession final : public SpeechStreamSessionControlling {
 public:
  bool isRecoveryPending() const override { return pending; }
  platform::Task<std::string> finish() override { co_return ""; }
  platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
  void cancel() override {}
  bool pending = true;
};

Ping answered(int64_t roundTrip) { return Ping{roundTrip, false, "", 0}; }
// The missing round trip is what sets a failure apart from an answered ping; domain and code go on
// to the tracker as given.
Ping failure(std::string domain, int64_t code) { return Ping{std::nullopt, false, std::move(domain), code}; }

class NetworkQualityProbeTest : public test::DictationControllerFixture {
 protected:
  // A recording on `provider`; on the alternate one it streams over
  // `connection`, prewarmed for it, unless `prewarmed` is false (it then
  // waits for a token that never comes, without a connection).
  std::shared_ptr<DictationController> make(
      DevelopmentTranscriptionProvider provider = DevelopmentTranscriptionProvider::alternateSpeech,
      bool prewarmed = true) {
    DictationController::Configuration configuration;
    configuration.transcriptionProvider = provider;
    configuration.networkQualityTracker = tracker;
    // Never calls its completion, so no token arrives and the prewarmed connection is the only one
    // the recording can get.
    configuration.alternateSpeechAccessToken = [](double, DictationControllerConfiguration::AccessTokenCompletion) {};
    if (prewarmed) {
      DictationPreparedConnection prepared;
      prepared.id = "p1";
      prepared.connection = connection;
      prepared.source = "prewarmed_connection";
      // Hands the connection out once: the first call takes it and leaves nullopt for later ones.
      // The slot sits behind a shared_ptr so that copies of the lambda share it, and no copy can
      // hand out the same connection again.
      configuration.preparedAlternateSpeechConnection =
          [pending = std::make_shared<std::optional<DictationPreparedConnection>>(std::move(prepared))] {
            return std::exchange(*pending, std::nullopt);
          };
    }
    auto controller = makeController(std::move(configuration));
    observerOf(controller).onNetworkQualityChange = [this](const DictationNetworkQualityState& state) {
      verdicts.push_back(state);
    };
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    if (provider == DevelopmentTranscriptionProvider::alternateSpeech) {
      // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns
      // a value.
      EXPECT_EQ(controller->state(), State::recording);
    }
    return controller;
  }
  // Whether a probe still runs: another stall then finds it active.
  bool probeRuns(const DictationController& controller) {
    // The line count is compared first because the last line may be left over from an earlier
    // stall. Without that check, an old "already_active" would be read as a running probe when the
    // new stall writes nothing. Asking is not free of effects: if no probe runs and one is wanted,
    // the stall can start it.
    const std::size_t before = probeLines().size();
    stall(controller);
    const auto lines = probeLines();
    return lines.size() > before && lines.back().ends_with("phase=already_active");
  }
  // What the tracker heard of the probe (the transport's failures aside).
  std::vector<std::string> probeCalls() {
    std::vector<std::string> calls;
    for (const auto& call : tracker->calls)
      if (!call.starts_with("transport failed")) calls.push_back(call);
    return calls;
  }
  // Moves virtual time and lets the main loop work off what has come due, so thirty seconds of
  // probing cost no real waiting.
  void run(milliseconds by) { world.scheduler().advance(by, [] { platform::MainLoop::shared().runUntilIdle(); }); }
  // A nonzero offset makes the stall name a session other than the controller's current one.
  void stall(const DictationController& controller, uint64_t offset = 0) {
    tracker->onStreamingStall(controller.currentSessionID() + offset);
    drain();
  }
  std::vector<std::string> probeLines() { return diagnostics.messages("[NetworkQualityProbe]"); }

  // Shared with the controller, so a test can go on firing the tracker's callbacks after the
  // controller is gone.
  std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
  std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();
  std::vector<DictationNetworkQualityState> verdicts;
};

TEST_F(NetworkQualityProbeTest, AStallIsProbedOnlyWhenItBelongsToTheRecordingAlternateSession) {
  struct Case {
    const char* name;
    DevelopmentTranscriptionProvider provider;
    uint64_t sessionOffset;
    bool finishing;
    std::vector<std::string> lines;
  };
  const auto alternate = DevelopmentTranscriptionProvider::alternateSpeech;
  // Other providers ignore the stall without a line, while the alternate one says why it declines.
  // Each controller begins at session 1, so the old-session case with offset 7 reports session 8.
  for (const auto& c : std::vector<Case>{
           {"speech stream", DevelopmentTranscriptionProvider::speechStreamTranscribe, 0, false, {}},
           {"on-device", DevelopmentTranscriptionProvider::appleSpeechAnalyzer, 0, false, {}},
           {"old session", alternate, 7, false,
            {"[NetworkQualityProbe] session=8 phase=unavailable reason=stale_or_inactive_session"}},
           {"finishing", alternate, 0, true,
            {"[NetworkQualityProbe] session=1 phase=unavailable reason=stale_or_inactive_session"}},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each round, so lines from an earlier case can't satisfy or spoil this
    // one.
    test::CapturedDiagnostics lines;
    auto controller = make(c.provider);
    if (c.finishing) {
      controller->finishRecording(false);
      ASSERT_EQ(controller->state(), State::finishing);
    }
    // Fired directly instead of through stall(), which drains the main loop. The lines are checked
    // before any drain, so the refusal has to be written within the callback itself.
    tracker->onStreamingStall(controller->currentSessionID() + c.sessionOffset);
    EXPECT_EQ(lines.messages("[NetworkQualityProbe]"), c.lines);
    drain();
    // Gives a ping that was merely delayed time to go out before the check that none was sent.
    run(milliseconds(10'000));
    EXPECT_TRUE(connection->sentAt.empty());
    controller->discard("test");
  }
}

TEST_F(NetworkQualityProbeTest, TheFirstAnsweredPingEndsTheProbe) {
  auto controller = make();
  connection->script = {{milliseconds(35), answered(35)}};
  stall(*controller);
  stall(*controller);  // a second stall while the first probe runs
  // Far longer than the 35 ms answer, so a probe that kept going after success would have sent
  // another ping by now.
  run(milliseconds(10'000));
  EXPECT_EQ(probeLines(), (std::vector<std::string>{
                              "[NetworkQualityProbe] session=1 phase=attempt attempt=1 reason=streaming_stalled",
                              "[NetworkQualityProbe] session=1 phase=already_active"}));
  EXPECT_EQ(tracker->calls, std::vector<std::string>{"responsive 1 35"});
  // A single entry shows that the second stall sent no ping of its own.
  EXPECT_EQ(connection->timeouts, std::vector<milliseconds>{milliseconds(2000)});
  // probeRuns() raises another stall, which could start a new probe. With none needed, the result
  // speaks only of the one that should have ended.
  tracker->needsProbe = false;
  EXPECT_FALSE(probeRuns(*controller));
}

TEST_F(NetworkQualityProbeTest, FailedPingsAreReportedAndRepeatedAfterPausePlusTimeOut) {
  // The probe on its own: in a dictation the first failure already hands
  // the connection to the failure ladder, which replaces it.
  NetworkQualityPingProbe probe(world.scheduler(), platform::MainLoop::shared());
  NetworkQualityPingProbe::Hooks hooks;
  // Always wanted, so nothing but an answered ping can end this probe.
  hooks.stillWanted = [](uint64_t, const AlternateSpeechStreamingConnection*) { return true; };
  hooks.answered = [this](uint64_t sessionID, int64_t roundTrip) { tracker->markSocketResponsive(sessionID, roundTrip); };
  int failures = 0;
  hooks.failed = [this, &failures](uint64_t sessionID, const std::string& domain, int64_t code) {
    ++failures;
    tracker->markSocketProbeFailed(sessionID, domain, code);
  };
  // Each ping is followed 2000 ms after its failure by the next. Sent at 0 and failed at 2000, the
  // second goes out at 4000; failed at 6000, the third goes at 8000. That one fails after only 10
  // ms, so the fourth goes at 10,010: the pause runs from the failure, not from the send.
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
  // Times are taken relative to the first ping, so the clock's starting value doesn't matter.
  const auto start = connection->sentAt.front();
  std::vector<milliseconds> offsets;
  for (auto at : connection->sentAt) offsets.push_back(at - start);
  EXPECT_EQ(offsets, (std::vector<milliseconds>{milliseconds(0), milliseconds(4000), milliseconds(8000),
                                                milliseconds(10'010)}));
  EXPECT_EQ(failures, 3);
  EXPECT_FALSE(probe.isRunning());
}

TEST_F(NetworkQualityProbeTest, ThePauseAfterAFailedPingIsTimedOnTheClockTheProbeIsGiven) {
  // Two clocks are in play: the probe times its pause on otherTime, while the scripted answers
  // come on the clock that run() moves. Advancing one at a time shows which of them a step depends
  // on.
  NetworkQualityPingProbe probe(otherTime, platform::MainLoop::shared());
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
  // The failure arrives after 10 ms of this time. The rest would cover the pause many times over
  // if it were measured on the wrong clock.
  run(milliseconds(30'000));
  EXPECT_EQ(tracker->calls, std::vector<std::string>{"failed 0 NSURLErrorDomain -1001"});
  EXPECT_EQ(connection->sentAt.size(), 1u) << "the pause runs on the probe's own time";
  // Stops one millisecond short of the pause, then adds the last one, so a pause that is too short
  // or too long by a millisecond fails.
  otherTime.advance(NetworkQualityPingProbe::kPauseAfterFailure - milliseconds(1), [this] { drain(); });
  EXPECT_EQ(connection->sentAt.size(), 1u);
  otherTime.advance(milliseconds(1), [this] { drain(); });
  EXPECT_EQ(connection->sentAt.size(), 2u);
  // The second answer is again due on the process's time, so otherTime alone would not bring it.
  run(milliseconds(10));
  EXPECT_EQ(tracker->calls, (std::vector<std::string>{"failed 0 NSURLErrorDomain -1001", "responsive 0 10"}));
  EXPECT_FALSE(probe.isRunning());
}

TEST_F(NetworkQualityProbeTest, TheProbeStopsWhenItIsNoLongerWanted) {
  struct Case {
    const char* name;
    // Applied while the first ping is still waiting for its answer.
    std::function<void(DictationController&)> change;
    // A line the change writes, when it has one.
    const char* changed;
  };
  for (const auto& c : std::vector<Case>{
           {"tracker satisfied", [this](DictationController&) { tracker->needsProbe = false; }, nullptr},
           // The socket drops: a live repair takes the connection away.
           {"connection replaced",
            [this](DictationController&) {
              // The receive is asked for on the background pool.
              ASSERT_TRUE(eventually([&] { return connection->waitingReceives() > 0; }));
              connection->failReceives();
            },
            "[AlternateSpeechLiveRepair] session=1 phase=started"},
           {"state left recording", [](DictationController& controller) { controller.finishRecording(false); }, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics lines;
    tracker->needsProbe = true;
    tracker->calls.clear();
    // Must come before make(), which gives the current connection to the controller. A new one per
    // case also starts with no recorded pings.
    connection = std::make_shared<ScriptedConnection>();
    // The second answer is bait: a probe that wrongly went on would send another ping and report
    // "responsive".
    connection->script = {{milliseconds(2000), failure("NSURLErrorDomain", -1001)},
                          {milliseconds(10), answered(10)}};
    auto controller = make();
    stall(*controller);
    // Halfway to the failure due at 2000 ms, so the change falls between a ping and its answer.
    // When the failure arrives, it must be neither reported nor followed by another ping.
    run(milliseconds(1000));
    c.change(*controller);
    run(milliseconds(20'000));
    // Uses probeCalls() because dropping the socket can make the transport report a failure of its
    // own, which is no result of the probe.
    EXPECT_EQ(probeCalls(), std::vector<std::string>{});
    EXPECT_EQ(connection->sentAt.size(), 1u);
    // Confirms that the repair really began; otherwise the case could pass without the connection
    // ever being replaced.
    if (c.changed) {
      EXPECT_EQ(lines.messages(c.changed).size(), 1u);
    }
    // Not cancelled: the probe found itself no longer wanted.
    EXPECT_TRUE(lines.messages("[NetworkQualityProbe] session=1 phase=cancelled").empty());
    controller->discard("test");
  }
}

TEST_F(NetworkQualityProbeTest, ARecoveredVerdictCancelsTheProbeBeforeTheOwnerHearsIt) {
  auto controller = make();
  connection->script = {{milliseconds(1500), answered(1500)}};
  stall(*controller);
  // The ping is due at 1500 ms and so is still unanswered when the verdict comes.
  run(milliseconds(500));
  tracker->onStateChange(DictationNetworkQualityState::recovered());
  // Checked without a drain: the cancellation is written within the tracker's callback.
  EXPECT_EQ(probeLines().back(), "[NetworkQualityProbe] session=1 phase=cancelled reason=warning_recovered");
  EXPECT_EQ(verdicts, std::vector<DictationNetworkQualityState>{DictationNetworkQualityState::recovered()});
  run(milliseconds(5000));
  EXPECT_TRUE(tracker->calls.empty());  // the late answer is dropped

  // A degraded verdict passes through untouched.
  tracker->onStateChange(DictationNetworkQualityState::degraded(NetworkQualityAssessment::warning(
      NetworkFailureAttribution::transportDegraded, NetworkEvidenceConfidence::medium,
      NetworkQualityReason::streamingStalled, NetworkPathSnapshot::unknown())));
  // The recovered verdict and this degraded one.
  EXPECT_EQ(verdicts.size(), 2u);
}

TEST_F(NetworkQualityProbeTest, VerdictsWaitOutAPendingRecovery) {
  // A speech-stream recording whose stream is reconnecting.
  auto session = std::make_shared<RecoveringSession>();
  // Set up by hand because make() has no session factory, and this test needs a session whose
  // recovery state it can switch.
  DictationController::Configuration configuration;
  configuration.networkQualityTracker = tracker;
  // Drops its completion, so preparation never finishes; the recording has to begin without it.
  configuration.speechStreamPreparationFactory = [](uint64_t, SpeechStreamMode,
                                                    DictationControllerConfiguration::PreparationCompletion) {};
  // Returns the session the test holds, so clearing pending later changes what the controller
  // sees.
  configuration.speechStreamSessionFactory = [session](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                                       DictationSpeechStreamReports) { return session; };
  auto controller = makeController(std::move(configuration));
  observerOf(controller).onNetworkQualityChange = [this](const DictationNetworkQualityState& state) {
    verdicts.push_back(state);
  };
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  const auto degraded = DictationNetworkQualityState::degraded(NetworkQualityAssessment::warning(
      NetworkFailureAttribution::transportDegraded, NetworkEvidenceConfidence::medium,
      NetworkQualityReason::streamingStalled, NetworkPathSnapshot::unknown()));
  // Both kinds of verdict are held back, a recovery as well as a warning.
  tracker->onStateChange(DictationNetworkQualityState::recovered());
  tracker->onStateChange(degraded);
  EXPECT_TRUE(verdicts.empty());
  // Once the stream has caught up, the next verdict reaches the owner.
  session->pending = false;
  tracker->onStateChange(degraded);
  // Exactly one entry: the two verdicts that came during the recovery were dropped, not queued for
  // delivery once it ended.
  EXPECT_EQ(verdicts, std::vector<DictationNetworkQualityState>{degraded});
  controller->discard("test");
}

TEST_F(NetworkQualityProbeTest, AMissingConnectionIsAProbeFailure) {
  // Still waiting for its token: no connection is up yet.
  auto controller = make(DevelopmentTranscriptionProvider::alternateSpeech, false);
  stall(*controller);
  // The failure is told twice, first as a probe result and then as a transport failure with the
  // same code. This is checked before probeRuns(), whose extra stall may add further calls.
  EXPECT_EQ(tracker->calls, (std::vector<std::string>{"failed 1 Rirerezudu.NetworkQualityProbe 1",
                                                       "transport failed 1 signal=other stage=health_probe code=1"}));
  EXPECT_FALSE(probeRuns(*controller));
}

TEST_F(NetworkQualityProbeTest, CleanUpCancelsAndCallbacksOutliveTheController) {
  auto controller = make();
  connection->script = {{milliseconds(1500), answered(1500)}};
  stall(*controller);
  controller->cleanUp();
  // The ping is still unanswered here, as no virtual time has passed since the stall.
  EXPECT_EQ(probeLines().back(), "[NetworkQualityProbe] session=1 phase=cancelled reason=dictation_cleanup");
  controller.reset();
  // The tracker may call long after its controller is gone.
  tracker->onStreamingStall(1);
  tracker->onStateChange(DictationNetworkQualityState::recovered());
  // Passes the 1500 ms mark, so the scripted answer is delivered with the controller already
  // destroyed. It must reach neither the tracker nor the owner.
  run(milliseconds(5000));
  EXPECT_TRUE(tracker->calls.empty());
  EXPECT_TRUE(verdicts.empty());
}

// Counts how often it is started and reports no path of its own; the test sends changes through
// the inherited onUpdate.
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
  auto controller = DictationController::make(world.scheduler(), platform::MainLoop::shared(), std::move(configuration));
  // Observing begins when the controller is made, before any recording is started.
  EXPECT_EQ(observer->starts, 1);
  NetworkPathSnapshot offline;
  offline.status = NetworkPathSnapshotStatus::unsatisfied;
  observer->onUpdate(offline);
  // Checked without a drain, so the change is passed on within the onUpdate call.
  EXPECT_EQ(tracker->paths, std::vector<NetworkPathSnapshot>{offline});
  // Gives up the fixture's reference and then the controller, while the observer and its callback
  // stay. The last update passes if it does nothing and doesn't crash.
  tracker.reset();
  controller.reset();
  observer->onUpdate(offline);  // the tracker is gone: nothing to tell
}

}  // namespace
}  // namespace rz
