// The alternate speech provider's recording start on the main loop and
// virtual time: the fresh connection that ends as not configured, prewarmed
// connections that fit the session or not, and the detached sender and
// receiver over a prewarmed connection. A transport failure is seen where the
// network-quality tracker hears it: its session and stage.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "support/dictation_controller_fixture.h"
#include "support/engine_capture_starter.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"
#include "fake_alternate_connection.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using Mode = AlternateSpeechStreamingConfiguration::Mode;

constexpr const char* kFallbackText = "Something went wrong with dictation. Please try again.";

using FakeConnection = test::FakeAlternateConnection;

// What the tracker is told of transport failures, as its log would say it.
class FailureRecordingTracker final : public DictationNetworkQualityTracker {
 public:
  // Runs on the process-wide scheduler and main loop, with the same three figures as the real
  // tracker that a later test builds.
  FailureRecordingTracker() : DictationNetworkQualityTracker(platform::Runtime::scheduler(), platform::MainLoop::shared(), 2000, 2000, 450) {}
  // Replaces the base behaviour without calling it, so no verdict of the real tracker is formed or
  // logged. A test that wants the verdict uses `trackerInUse`.
  void transportFailed(uint64_t sessionID, const NetworkFailureSignal& signal) override {
    failures.push_back(std::to_string(sessionID) + " " + signal.diagnosticDescription());
  }
  std::vector<std::string> failures;
};

class AlternateSpeechStartTest : public test::DictationControllerFixture {
 public:

  // `scheduler`: the controller's own time; none, the fixture's.
  std::shared_ptr<DictationController> make(Mode mode = Mode::manual, platform::Scheduler* scheduler = nullptr) {
    // The callbacks below capture the fixture, so what a test puts into its fields after this call
    // is still seen at the next start. The mode and the tracker are fixed here.
    DictationController::Configuration c;
    c.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
    c.streamingConfiguration.mode = mode;
    // Read once, while the controller is built, so `trackerInUse` has to be set before `make` is
    // called.
    c.networkQualityTracker = trackerInUse ? trackerInUse : tracker;
    // Completions are collected and left unanswered, so a test decides when the token arrives:
    // before capture, during it or after the session ended.
    c.alternateSpeechAccessToken = [this](double, DictationControllerConfiguration::AccessTokenCompletion done) {
      tokenRequests.push_back(std::move(done));
    };
    // The next start takes what the test prewarmed, once.
    c.preparedAlternateSpeechConnection = [this] { return std::exchange(nextPrepared, std::nullopt); };
    auto controller = makeController(scheduler ? *scheduler : world.scheduler(), std::move(c));
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    // Capture does not begin until the test calls the stored answer with true. This holds a start
    // at the point where the connection is already sought but no recording runs.
    observerOf(controller).onPrepareAudioCapture = [this](std::function<void(bool)> answer) { gates.push_back(std::move(answer)); };
    return controller;
  }
  DictationPreparedConnection prepared(std::shared_ptr<FakeConnection> connection, Mode mode) {
    DictationPreparedConnection value;
    value.id = "p1";
    value.connection = std::move(connection);
    // Unsettled when handed out. The test ends the handshake with `succeed`; until then the
    // connection counts as still opening and no audio is sent over it.
    value.handshake = std::make_shared<DictationPendingOutcome>();
    // The 1.5 seconds turn up in the log as `ageMilliseconds=1500` when a start takes the
    // connection.
    value.startedAt = platform::Runtime::clock().referenceDateSeconds() - 1.5;
    value.source = "prewarmed_connection";
    value.streamingConfiguration.mode = mode;
    return value;
  }

  std::shared_ptr<test::ControllerEngine> engine;
  std::optional<DictationPreparedConnection> nextPrepared;
  std::shared_ptr<FailureRecordingTracker> tracker = std::make_shared<FailureRecordingTracker>();
  // When set, the controller is given this tracker instead.
  std::shared_ptr<DictationNetworkQualityTracker> trackerInUse;
  std::vector<DictationControllerConfiguration::AccessTokenCompletion> tokenRequests;
  std::vector<std::function<void(bool)>> gates;
  std::vector<std::string> failures;
};

// The failure is made to arrive after the gate was opened, when audio is already being recorded.
// The user must not see it: the tracker hears of it, a repair starts and the recording stays on.
TEST_F(AlternateSpeechStartTest, AFreshConnectionThatFailsOnceCaptureRunsStartsALiveRepair) {
  struct Case {
    const char* name;
    // Null grants the token. The first row then still fails, but at the handshake, because the
    // fresh connection has no configured service behind it.
    std::exception_ptr tokenError;
    // The caught error's own signal and stage, as the tracker hears it.
    std::string signal;
    // Whether the latency log may show a credential as ready: yes once a token was obtained, even
    // if the connection failed afterwards, and no after an account error.
    bool credentialReady;
  };
  const std::vector<Case> cases = {
      {"token obtained", nullptr, "signal=other stage=handshake code=0", true},
      {"account error", std::make_exception_ptr(BetaServiceError::signInRequired()),
       "signal=service_error stage=credential serviceCategory=sign_in_required", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tokenRequests.clear();
    gates.clear();
    failures.clear();
    tracker->failures.clear();
    // Captured lines add up across the rows, and `since` looks only at those from this index on.
    // Without it the exact comparisons below would also find the first row's lines.
    const std::size_t linesBefore = diagnostics.messages().size();
    auto since = [&](const std::string& prefix) {
      const auto all = diagnostics.messages();
      std::vector<std::string> lines;
      for (std::size_t i = linesBefore; i < all.size(); ++i)
        if (all[i].starts_with(prefix)) lines.push_back(all[i]);
      return lines;
    };
    auto controller = make();
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(gates.size(), 1u);
    ASSERT_EQ(tokenRequests.size(), 1u) << "the connection is sought while the owner prepares capture";
    // Read from the controller for the lines up to the repair. The later ones spell out session 1,
    // so each row's new controller is expected to begin its numbering there.
    const std::string session = std::to_string(controller->currentSessionID());
    // Opens capture while the token is still out, which is why the line checked next says that the
    // network may still be connecting.
    gates[0](true);
    EXPECT_EQ(controller->state(), State::recording);
    EXPECT_EQ(since("[AlternateSpeech] session=" + session + " recording started"),
              std::vector<std::string>{"[AlternateSpeech] session=" + session +
                                       " recording started inputRate=48000 outputRate=16000 "
                                       "networkMayStillBeConnecting=true relativeToListeningCue=after"});
    // The completion takes either a token or an error, so exactly one of the two is filled in for
    // each row.
    tokenRequests[0](c.tokenError ? std::nullopt : std::optional<std::string>("token"), c.tokenError);
    drain();
    EXPECT_EQ(tracker->failures, std::vector<std::string>{session + " " + c.signal});
    // The recovery recording is usable, so capture goes on while the
    // connection is repaired.
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(controller->state(), State::recording);
    EXPECT_TRUE(engine->inputTapInstalled());
    EXPECT_EQ(since("[AlternateSpeechLiveRepair] session=" + session + " phase=started"),
              std::vector<std::string>{"[AlternateSpeechLiveRepair] session=" + session +
                                       " phase=started repairStart=1 maximumStarts=2 transportGeneration=2 "
                                       "captureContinues=true"});
    // The first request belongs to the start and the second to the repair. The token of the failed
    // connection is not used again.
    EXPECT_EQ(tokenRequests.size(), 2u) << "the repair asks for a token of its own";
    controller->discard("test");
    // The repair ended with the session: its token, answered late, opens
    // nothing, and no work is left that holds the account back.
    EXPECT_FALSE(controller->hasAccountMaintenanceWork());
    // Counted after the discard, which may log lines of its own, so that the comparison below
    // shows just what the late token causes.
    const std::size_t repairLines = since("[AlternateSpeechLiveRepair]").size();
    tokenRequests[1](std::string("token"), nullptr);
    drain();
    EXPECT_EQ(since("[AlternateSpeechLiveRepair]").size(), repairLines);
    EXPECT_FALSE(engine->inputTapInstalled());
    // The line carries other figures as well, so it is recognised by two fragments that must occur
    // together. The search covers the whole row, including the late token of the repair, which
    // must not produce a match in the error row.
    bool credentialReady = false;
    for (const auto& line : since("[DictationLatency]"))
      credentialReady |= line.find("phase=credential_ready") != std::string::npos &&
                         line.find("source=beta_service_parallel") != std::string::npos;
    EXPECT_EQ(credentialReady, c.credentialReady);
    // Exactly one line for the row, although a repair followed the start: the mode is announced
    // with the session and not again for a new transport.
    EXPECT_EQ(since("[AlternateSpeechEndpointing]"),
              std::vector<std::string>{"[AlternateSpeechEndpointing] session=1 phase=activated "
                                       "mode=manual_explicit_completion endpoint=/stt/websocket "
                                       "localSilenceAutoFinalize=false"});
    EXPECT_EQ(since("[HybridTranscription] session=1"),
              std::vector<std::string>{"[HybridTranscription] session=1 phase=transcription_bridge_unavailable "
                                       "alternateSpeechContinues=true"});
    // Nothing but the creation of the recording is logged here. A remembered transport failure
    // would add a line under the same prefix, so its absence shows that the failure went to a
    // repair.
    EXPECT_EQ(since("[EncryptedRecovery] session=1"),
              std::vector<std::string>{"[EncryptedRecovery] session=1 phase=created encrypted=true "
                                       "keyStorage=memory_only backupExcluded=true"});
  }
}

TEST_F(AlternateSpeechStartTest, APreparedConnectionOfAnotherConfigurationIsClosedAndAFreshOneSought) {
  // The controller wants automatic turns and the prepared connection was made for manual
  // completion. The mode is all the test sets differently from a connection that fits.
  auto controller = make(Mode::automaticTurns);
  auto connection = std::make_shared<FakeConnection>();
  auto mismatched = prepared(connection, Mode::manual);
  // The copy kept here shares its outcome with the one given to the controller, so the test can
  // see what became of the handshake after the start took the connection.
  auto handshake = mismatched.handshake;
  nextPrepared = mismatched;
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  EXPECT_EQ(connection->cancels, 1);
  // Closing the connection also has to settle its handshake, or whoever waits for the outcome
  // would go on waiting.
  EXPECT_TRUE(handshake->isSettled());
  EXPECT_EQ(diagnostics.messages("[DictationPrewarm]"),
            std::vector<std::string>{"[DictationPrewarm] cancelled id=p1 reason=streaming_configuration_mismatch"});
  // A request is open right after the start: the mismatch costs the prepared connection but does
  // not stop the session.
  EXPECT_EQ(tokenRequests.size(), 1u);
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechEndpointing]").front(),
            "[AlternateSpeechEndpointing] session=1 phase=activated mode=automatic_turns_640 "
            "endpoint=/stt/turns/websocket localSilenceAutoFinalize=false");
  controller->discard("discard_button");
}

// Goes through one connection's life in order: taken by the start, held back by its handshake,
// sending and receiving, failing on a send, and silent after its teardown. Each stage relies on
// the state the one before left.
TEST_F(AlternateSpeechStartTest, AnInjectedConnectionCarriesTheAudioAndItsFailuresReachTheFlow) {
  auto controller = make();
  auto connection = std::make_shared<FakeConnection>();
  auto matching = prepared(connection, Mode::manual);
  auto handshake = matching.handshake;
  nextPrepared = matching;
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  EXPECT_EQ(diagnostics.messages("[DictationPrewarm]"),
            std::vector<std::string>{"[DictationPrewarm] consumed id=p1 ageMilliseconds=1500"});
  // The prepared connection fits, so the start needs no credential. Later checks can thus blame
  // the injected connection for the failures they see.
  EXPECT_TRUE(tokenRequests.empty());
  ASSERT_EQ(gates.size(), 1u);
  gates[0](true);
  ASSERT_EQ(controller->state(), State::recording);

  // Audio waits in the streamer until the handshake ends.
  EXPECT_EQ(engine->render(30), 30u);
  advance(250ms);
  EXPECT_EQ(connection->sentCount(), 0u);
  handshake->succeed();
  drain();
  EXPECT_EQ(diagnostics.messages("[AlternateSpeech] session=1 connected"),
            std::vector<std::string>{"[AlternateSpeech] session=1 connected version=2026-03-01 endpoint=/stt/websocket "
                                     "mode=manual_explicit_completion source=prewarmed_connection "
                                     "waitAfterCaptureMilliseconds=250"});
  // 30 buffers at 48 kHz make 0.64 s: six whole chunks.
  ASSERT_TRUE(eventually([&] { return connection->sentCount() >= 6; }));
  {
    // The sender runs apart from the test, so the chunks themselves are read under the
    // connection's own lock.
    std::lock_guard guard(connection->lock);
    // 100 ms at the output rate of 16000 samples a second are 1600 samples, at two bytes each 3200
    // bytes. A short remainder must not be sent as a chunk while the stream goes on.
    for (const auto& chunk : connection->sent) EXPECT_EQ(chunk.size(), 3200u);
  }

  // Events are handed over one at a time; a malformed one ends the receiver.
  ASSERT_TRUE(eventually([&] { return connection->receiverCount() == 1; }));
  // A good event leads to a second receive and to no failure. That second receive stays pending
  // and is answered after the teardown.
  connection->answer(0, R"({"type":"transcript","text":"hello"})");
  ASSERT_TRUE(eventually([&] { return connection->receiverCount() == 2; }));
  EXPECT_TRUE(tracker->failures.empty());

  // A failed send reaches the flow as a recoverable transport failure.
  connection->failSends = true;
  // About 213 ms more audio, enough for at least one further chunk. Without it no send would take
  // place and the flag would have no effect.
  EXPECT_EQ(engine->render(10), 10u);
  ASSERT_TRUE(eventually([&] { return !tracker->failures.empty(); }));
  // The stage names the lane that broke: `streaming_send` here, `streaming_receive` for a
  // malformed event.
  EXPECT_EQ(tracker->failures, std::vector<std::string>{"1 signal=other stage=streaming_send code=0"});
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechTransport]").front(),
            "[AlternateSpeechTransport] session=1 phase=failed type=runtime_error domain=rz.error code=0 "
            "encryptedRecovery=true");
  // The connection is torn down and repaired under a new generation while
  // capture goes on.
  EXPECT_EQ(controller->state(), State::recording);
  EXPECT_EQ(connection->cancels, 1);
  EXPECT_TRUE(engine->inputTapInstalled());
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechLiveRepair] session=1 phase=started"),
            std::vector<std::string>{"[AlternateSpeechLiveRepair] session=1 phase=started repairStart=1 "
                                     "maximumStarts=2 transportGeneration=2 captureContinues=true"});

  // A late receive of the torn-down connection is not reported.
  connection->answer(1, "not json");
  drain();
  EXPECT_EQ(tracker->failures.size(), 1u);
  controller->discard("test");
}

TEST_F(AlternateSpeechStartTest, AStreamerThatCanTakeNoMoreAudioIsATimedOutSendToTheTracker) {
  // The tracker the product has, so its verdict is seen as its log says it.
  trackerInUse = std::make_shared<DictationNetworkQualityTracker>(world.scheduler(), platform::MainLoop::shared(),
                                                                  2000, 2000, 450);
  // Built after `trackerInUse` was set, since the tracker is chosen at this point.
  auto controller = make();
  // A prepared connection whose handshake never ends: the streamer keeps
  // the audio until its five seconds are full.
  nextPrepared = prepared(std::make_shared<FakeConnection>(), Mode::manual);
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(gates.size(), 1u);
  gates[0](true);
  ASSERT_EQ(controller->state(), State::recording);
  // Serves as the loop's stop signal and as the start of the line checked afterwards.
  const std::string failed = "[NetworkQuality] session=1 phase=transport_failed";
  // Six seconds of the microphone, 21 ms a buffer.
  for (int i = 0; i < 70 && diagnostics.messages(failed).empty(); ++i) {
    // Four buffers of about 21.3 ms are some 85 ms, the same as the time step, so audio and clock
    // advance together. Five seconds are reached near round 59 of the 70, and the loop ends as
    // soon as the failure is logged.
    EXPECT_EQ(engine->render(4), 4u);
    advance(85ms);
  }
  // No exception is behind this failure, so the line has a fixed phrase where others give an error
  // type and code.
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechTransport] session=1 phase=failed"),
            std::vector<std::string>{"[AlternateSpeechTransport] session=1 phase=failed audio_queue_unavailable "
                                     "encryptedRecovery=true"});
  const auto lines = diagnostics.messages(failed);
  // One line in all: later buffers that the full streamer cannot take must not be reported as
  // further failures.
  ASSERT_EQ(lines.size(), 1u);
  // The beginning and the end of the line are compared and the figures between them left open. A
  // full queue is judged as a response timeout on the sending stage.
  EXPECT_TRUE(lines[0].starts_with(failed + " attribution=transport_degraded confidence=medium "
                                            "reason=request_timed_out warning=true "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" signal=response_timeout stage=streaming_send")) << lines[0];
  controller->discard("test");
}

TEST_F(AlternateSpeechStartTest, AMalformedProviderEventFailsTheReceiveLane) {
  auto controller = make();
  auto connection = std::make_shared<FakeConnection>();
  auto matching = prepared(connection, Mode::manual);
  // Settled before the start, so the connection is usable at once and the receiver can begin as
  // soon as capture is allowed.
  matching.handshake->succeed();
  nextPrepared = matching;
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  gates.at(0)(true);
  ASSERT_TRUE(eventually([&] { return connection->receiverCount() == 1; }));
  // Valid JSON but an array and not an object, so it is the shape of the event that fails here and
  // not the parsing of the text.
  connection->answer(0, "[1,2]");
  ASSERT_TRUE(eventually([&] { return !tracker->failures.empty(); }));
  EXPECT_EQ(tracker->failures, std::vector<std::string>{"1 signal=other stage=streaming_receive code=0"});
  EXPECT_EQ(diagnostics.messages("[AlternateSpeechTransport] session=1 phase=failed"),
            std::vector<std::string>{"[AlternateSpeechTransport] session=1 phase=failed "
                                     "type=AlternateSpeechProtocolError domain=rz.error code=0 "
                                     "encryptedRecovery=true"});
  // The connection had been announced once before the event broke it, and the repair has not
  // announced another.
  EXPECT_EQ(diagnostics.messages("[AlternateSpeech] session=1 connected").size(), 1u);
}

// The token is answered only after the discard, once with a token and once with an error. Neither
// may look like a network failure, since the user ended the session.
TEST_F(AlternateSpeechStartTest, ATokenThatArrivesAfterTheSessionEndedIsACancellationNotAFailure) {
  for (const bool tokenGiven : {true, false}) {
    SCOPED_TRACE(tokenGiven ? "token" : "account error");
    // Each row builds a new controller on the same fixture, so the lists it fills are emptied
    // first and index 0 is this row's request.
    tokenRequests.clear();
    gates.clear();
    failures.clear();
    tracker->failures.clear();
    auto controller = make();
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    gates.at(0)(true);
    ASSERT_EQ(controller->state(), State::recording);
    controller->discard("test");
    ASSERT_EQ(controller->state(), State::idle);
    // Counted after the discard, as the session has logged phases by then. An unchanged count
    // shows that a late token is not recorded as a ready credential.
    const std::size_t phasesBefore = diagnostics.messages("[DictationLatency]").size();
    tokenRequests.at(0)(tokenGiven ? std::optional<std::string>("token") : std::nullopt,
                        tokenGiven ? nullptr : std::make_exception_ptr(BetaServiceError::unconfigured()));
    drain();
    EXPECT_TRUE(tracker->failures.empty());
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(diagnostics.messages("[DictationLatency]").size(), phasesBefore);
    // The whole capture is searched, both rows included, so a single failure line from either one
    // would be found.
    EXPECT_TRUE(diagnostics.messages("[AlternateSpeechTransport]").empty());
  }
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// A controller given a time of its own, a day away from the process's,
// measures on it alone: the start's latency and the recording's start date
// would be a day off if any step still read the process-wide clock.
TEST_F(AlternateSpeechStartTest, AStartIsTimedOnTheClockTheControllerIsGiven) {
  // Declared before the controller and so destroyed after it; the controller holds on to this
  // scheduler for its timing.
  platform::VirtualScheduler own;
  // The offset is far larger than any wait in the test. A step that mixed the two clocks would be
  // wrong by some 86,400,000 ms and could not pass by chance.
  own.setWallTime(world.clock().wallNow() + std::chrono::hours(24));
  auto controller = make(Mode::manual, &own);
  auto connection = std::make_shared<FakeConnection>();
  auto matching = prepared(connection, Mode::manual);
  auto handshake = matching.handshake;
  nextPrepared = matching;
  // Kept in a variable because its id is needed to find this attempt's latency line.
  const auto attempt = DictationAttempt::startedWithoutGesture();
  controller->start(attempt);
  drain();
  ASSERT_EQ(gates.size(), 1u);
  // Half a millisecond over: the figure is truncated from reference-date seconds.
  own.advance(250500us, [this] { drain(); });
  gates[0](true);
  ASSERT_EQ(controller->state(), State::recording);
  const auto captured = diagnostics.messages("[DictationLatency] attempt=" + attempt.id() + " phase=audio_capture_started");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_NE(captured[0].find(" elapsedMilliseconds=250 "), std::string::npos) << captured[0];
  // The connection's wait is counted from the recording's start date.
  own.advance(40ms, [this] { drain(); });
  // The prepared connection becomes ready 40 ms into the recording, and the connected line written
  // now carries the measured wait.
  handshake->succeed();
  drain();
  const auto connected = diagnostics.messages("[AlternateSpeech] session=1 connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_TRUE(connected[0].ends_with(" waitAfterCaptureMilliseconds=40")) << connected[0];
  controller->discard("test");
  // Lets work queued by the discard run while the test's own scheduler still exists.
  drain();
}

}  // namespace
}  // namespace rz
