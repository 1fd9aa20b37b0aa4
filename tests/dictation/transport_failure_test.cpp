// Transport failures of the streaming providers on the main loop and virtual
// time. The alternate provider: live repairs into fresh connections that
// replay the whole session, the deferral once repairs cannot help (the
// assembled configuration, where every token request fails, and the limit of
// two repairs), and the finish on the on-device text racing its allowance
// before the recording is kept. The speech stream: the classification of a
// failure it gave up on, as a table and through the controller.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/SpeechStreamFailurePolicy.h"
#include "foundation/UserFacingFailure.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"
#include "services/AppUpdateAdmission.h"
#include "services/BetaServiceError.h"
#include "speechstream/SpeechStreamErrors.h"
#include "support/dictation_controller_fixture.h"
#include "support/engine_capture_starter.h"
#include "support/fake_dictation_lanes.h"
#include "support/recording_alternate_connection.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using Provider = DevelopmentTranscriptionProvider;
using Action = SpeechStreamFailureAction;
using FactsState = SpeechStreamFailureFacts::State;
using test::CallLog;

// ---- Speech stream

TEST(SpeechStreamFailurePolicyTest, ClassifiesAFailureTheSpeechStreamGaveUpOn) {
  // The row's `bubble` is what the test expects of `notifiesSpeechBubble`. `requiresUpdate` has a
  // default, so rows whose failure leaves the update gate alone can leave it out.
  struct Row {
    const char* name;
    SpeechStreamFailureFacts facts;
    Action action;
    bool bubble;
    bool requiresUpdate = false;
  };
  // Starts from default facts, sets the state and then applies the row's change, so a row spells
  // out just the facts that differ from the defaults. An empty `change` is skipped, because
  // calling an empty std::function throws.
  const auto facts = [](FactsState state, std::function<void(SpeechStreamFailureFacts&)> change = {}) {
    SpeechStreamFailureFacts f;
    f.state = state;
    if (change) change(f);
    return f;
  };
  // A takeover needs both flags. With `supplementalRecovery` alone, the row "a recovery without
  // capture or text" ends in a plain `fail`.
  const auto captureAvailable = [](SpeechStreamFailureFacts& f) {
    f.supplementalRecovery = true;
    f.supplementalCaptureAvailable = true;
  };
  // Several rows differ in a single fact from a neighbour, and so pin which fact wins when more
  // than one applies. In this table the bubble is expected just in rows whose state is
  // `recording`, but that state alone is not enough: the first row records and still expects no
  // bubble.
  const Row rows[] = {
      {"update required, recording with a capture", facts(FactsState::recording, [&](auto& f) {
         // The same facts without the update end in `takeOverLive` with a bubble. The update
         // requirement turns the live takeover into keeping the audio, and drops the bubble.
         f.updateRequired = true;
         captureAvailable(f);
       }), Action::preserveForUpdate, false, true},
      {"update required with nothing kept", facts(FactsState::recording, [](auto& f) { f.updateRequired = true; }),
       Action::failRequiringUpdate, false, true},
      {"update required with retained audio", facts(FactsState::recording, [](auto& f) {
         // Retained audio is offered with or without an update. Compared with the row "retained
         // audio", just the gate changes.
         f.updateRequired = true;
         f.retainedAudioForRetry = true;
       }), Action::offerRetainedAudio, true, true},
      {"update required while finishing with a capture", facts(FactsState::finishing, [&](auto& f) {
         // Unlike the recording case, a required update does not change the action here: "takeover
         // while finishing" gives the same `takeOverFinishing`, without the gate.
         f.updateRequired = true;
         captureAvailable(f);
       }), Action::takeOverFinishing, false, true},
      // The pending stop ends as failed before the update requirement is
      // looked at: the gate stays as it was.
      {"update required during an explicit finish", facts(FactsState::finishing, [](auto& f) {
         f.updateRequired = true;
         f.explicitFinishPending = true;
       }), Action::failExplicitFinish, false, false},
      {"update required of another provider", facts(FactsState::recording, [](auto& f) {
         // Failures of a provider that is not the speech stream are ignored before the update flag
         // can raise the gate, so `requiresUpdate` stays at its default of false.
         f.updateRequired = true;
         f.speechStreamProvider = false;
       }), Action::ignore, false},
      {"update required while idle", facts(FactsState::idle, [](auto& f) { f.updateRequired = true; }),
       Action::ignore, false},
      {"takeover while recording", facts(FactsState::recording, captureAvailable), Action::takeOverLive, true},
      {"takeover before the microphone runs", facts(FactsState::requestingPermission, captureAvailable),
       Action::takeOverLive, false},
      {"batch already owns the text", facts(FactsState::finishing, [&](auto& f) {
         // The capture alone would give `takeOverFinishing`. Once the batch side owns the
         // presentation there is nothing left to take over, so the failure is only noted as
         // already handled.
         captureAvailable(f);
         f.supplementalOwnsPresentation = true;
       }), Action::batchAlreadyOwns, false},
      {"takeover while finishing", facts(FactsState::finishing, captureAvailable), Action::takeOverFinishing, false},
      {"batch owns the text but lost its capture", facts(FactsState::recording, [](auto& f) {
         // Owning the text without a capture gets an action of its own. It is neither the
         // takeover, which needs the capture, nor the plain `fail` of the next row, which has no
         // text to answer for.
         f.supplementalRecovery = true;
         f.supplementalOwnsPresentation = true;
       }), Action::failBatchOwnedWithoutCapture, true},
      {"a recovery without capture or text", facts(FactsState::recording, [](auto& f) {
         f.supplementalRecovery = true;
       }), Action::fail, true},
      {"retained audio", facts(FactsState::recording, [](auto& f) { f.retainedAudioForRetry = true; }),
       Action::offerRetainedAudio, true},
      {"retained audio while recovering", facts(FactsState::recovering, [](auto& f) { f.retainedAudioForRetry = true; }),
       Action::offerRetainedAudio, false},
      {"nothing kept", facts(FactsState::recording), Action::fail, true},
      {"history-only stop", facts(FactsState::finishing, [&](auto& f) {
         // The history snapshot wins over both other facts set here: the pending finish would give
         // `failExplicitFinish`, and the capture `takeOverFinishing`.
         f.historyFinishSnapshot = true;
         f.explicitFinishPending = true;
         captureAvailable(f);
       }), Action::ignore, false},
      {"explicit finish pending", facts(FactsState::finishing, [](auto& f) {
         // A pending explicit finish outranks retained audio: the stop that waits for an answer is
         // failed, and no retry is offered. Without the pending finish, retained audio leads to
         // `offerRetainedAudio`.
         f.explicitFinishPending = true;
         f.retainedAudioForRetry = true;
       }), Action::failExplicitFinish, false},
      {"explicit finish is only a stop's", facts(FactsState::recording, [](auto& f) { f.explicitFinishPending = true; }),
       Action::fail, true},
      {"idle", facts(FactsState::idle), Action::ignore, false},
      {"recovery already offered", facts(FactsState::recoveryAvailable), Action::ignore, false},
      {"another provider", facts(FactsState::recording, [](auto& f) { f.speechStreamProvider = false; }),
       Action::ignore, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decision = classifySpeechStreamFailure(row.facts);
    // Compares the names of the actions, so a failed row prints readable words instead of enum
    // values.
    EXPECT_EQ(speechStreamFailureActionName(decision.action), speechStreamFailureActionName(row.action));
    EXPECT_EQ(decision.notifiesSpeechBubble, row.bubble);
    EXPECT_EQ(decision.requiresUpdate, row.requiresUpdate);
  }
}

// A speech-stream session whose finish fails with a chosen error.
class FailingSpeechStreamSession final : public SpeechStreamSessionControlling {
 public:
  FailingSpeechStreamSession(SpeechStreamSessionError error, bool retained) : error_(error), retained_(retained) {}
  // Fixed per session by the constructor. In the test below this answer decides whether the failed
  // finish ends in `recoveryAvailable` or in `idle`.
  bool hasRetainedAudioForRetry() const override { return retained_; }
  platform::Task<std::string> finish() override {
    // The `co_return` after the throw is never reached, but it makes this function a coroutine.
    // The error is therefore raised inside the coroutine body and handed to the task's promise;
    // without it, this would be an ordinary function that throws straight at its caller.
    throw error_;
    co_return std::string();
  }
  platform::Task<std::string> retryRetainedAudio() override { co_return std::string(); }
  void cancel() override { ++cancels; }
  int cancels = 0;

 private:
  SpeechStreamSessionError error_;
  bool retained_;
};

// Adds nothing to the shared fixture; it gives the controller tests of the speech stream a suite
// name of their own.
class SpeechStreamFailureTest : public test::DictationControllerFixture {
 protected:
};

// The four rows cross two errors with retained audio present or absent. Retained audio decides the
// end state and whether the observer hears a failure or an offer; the kind of error decides the
// update gate, independently of that.
TEST_F(SpeechStreamFailureTest, AFailedFinishKeepsRetainedAudioForRetryOrEndsWithTheErrorsText) {
  struct Row {
    const char* name;
    SpeechStreamSessionError error;
    bool retained;
    State state;
    std::vector<std::string> failures;
    std::vector<std::string> offers;
    bool requiresUpdate;
  };
  // Both rows with retained audio expect this text, whichever error ended the stream: the offer
  // speaks of the recording, not of the cause.
  const std::string saved = "Your recording is saved. Try again when you’re ready, or choose Discard.";
  const Row rows[] = {
      {"the provider failed", SpeechStreamSessionError::provider(), false, State::idle,
       {UserFacingFailure::approved(SpeechStreamSessionError::provider().userText(), UserFacingFailure::dictation)}, {}, false},
      {"the provider failed with audio kept", SpeechStreamSessionError::provider(), true, State::recoveryAvailable,
       {}, {saved}, false},
      {"an update is required", SpeechStreamSessionError::updateRequired(), false, State::idle,
       {UserFacingFailure::approved(SpeechStreamSessionError::updateRequired().userText(), UserFacingFailure::dictation)}, {}, true},
      {"an update is required with audio kept", SpeechStreamSessionError::updateRequired(), true,
       State::recoveryAvailable, {}, {saved}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The admission object is shared and outlives a row, and the rows that require an update leave
    // it true. Without this reset, the value checked at the end of a row could come from an
    // earlier one.
    AppUpdateAdmission::shared().requiresUpdate = false;
    // The recording's stream is the failing one.
    auto session = std::make_shared<FailingSpeechStreamSession>(row.error, row.retained);
    DictationController::Configuration c;
    // Ignores the session number, the audio input and the reports, and hands out the one session
    // built for this row, so the controller's finish is sure to meet the chosen error.
    c.speechStreamSessionFactory = [session](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                             DictationSpeechStreamReports) { return session; };
    auto controller = makeController(std::move(c));
    test::ControllerEngine engine(controller);
    std::vector<std::string> failures, offers;
    observerOf(controller).onFailure = [&](const std::string& text) { failures.push_back(text); };
    observerOf(controller).onRecoveryAvailable = [&](const std::string& text) { offers.push_back(text); };
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(controller->state(), State::recording);
    controller->finishRecording(false);
    // Moves virtual time on while pumping the main loop, so that the stop can get through to the
    // session's `finish()` and the controller can act on the error before the checks.
    world.scheduler().advance(300ms, [] { platform::MainLoop::shared().runUntilIdle(); });
    EXPECT_EQ(controller->state(), row.state);
    EXPECT_EQ(failures, row.failures);
    EXPECT_EQ(offers, row.offers);
    EXPECT_EQ(AppUpdateAdmission::shared().requiresUpdate, row.requiresUpdate);
    // `empty()` has to be the opposite of `requiresUpdate`: the line is expected exactly when the
    // gate is raised. The provider rows stand first in the table, so no such line has been
    // captured when they check for none.
    EXPECT_EQ(diagnostics.messages("[AppUpdateRequired] phase=controller_failure").empty(), !row.requiresUpdate);
    controller->cleanUp();
  }
}

// ---- Alternate provider

class AlternateTransportFailureTest : public test::DictationControllerFixture {
 protected:

  // Builds a controller on the alternate provider whose tokens, connections and recording come
  // from the fixture's fields. `prewarmed` is read here, so set it before the call. `connections`
  // and `recoveryRecordingFails` are read when their factories run, so setting them before the
  // start is enough.
  std::shared_ptr<DictationController> make(std::function<void(DictationController::Configuration&)> adjust = {}) {
    DictationController::Configuration c;
    c.transcriptionProvider = Provider::alternateSpeech;
    // The completion is stored, not answered, so a test decides when a request succeeds or fails.
    // The size of `tokens` is therefore also the number of requests made, which the tests use to
    // tell whether a repair attempt ran.
    c.alternateSpeechAccessToken = [this](double, DictationControllerConfiguration::AccessTokenCompletion done) {
      tokens.push_back(std::move(done));
    };
    // The recovery recording keeps the session's audio in memory, where the
    // test reads it.
    c.alternateSpeechRecoveryRecordingFactory = [this](int64_t limit, std::function<void(const std::string&)> onFailure)
        -> std::shared_ptr<RecoveryRecordingWriting> {
      // Stands for a recording that cannot be created. The dictation still reaches `recording`
      // after this throw; what it loses is the source for a replay, which changes how a later
      // transport failure ends.
      if (recoveryRecordingFails) throw std::runtime_error("disk full");
      // The fixture shares ownership of the recording, so its chunk count can be read while the
      // controller writes to it. A later recording replaces the pointer.
      recoveryRecording = std::make_shared<InMemoryRecoveryRecording>(limit, std::move(onFailure), platform::MainLoop::shared());
      return recoveryRecording;
    };
    if (prewarmed) {
      DictationPreparedConnection prepared;
      prepared.id = "p1";
      prepared.connection = prewarmed;
      prepared.source = "prewarmed_connection";
      // `std::exchange` gives out the prepared connection on the first call and leaves nullopt for
      // later ones, so a repair cannot be handed the same connection again. Changing the captured
      // optional is why the lambda is `mutable`.
      c.preparedAlternateSpeechConnection = [once = std::optional(prepared)]() mutable { return std::exchange(once, std::nullopt); };
    }
    // Hands out `connections` from the front, one for each call, and a null pointer once they are
    // used up. The endpoint is noted before that, so `endpoints` also counts calls that got no
    // connection.
    c.alternateSpeechConnectionFactory = [this](const std::string& endpoint) {
      endpoints.push_back(endpoint);
      std::shared_ptr<AlternateSpeechStreamingConnection> next;
      if (!connections.empty()) {
        next = connections.front();
        connections.erase(connections.begin());
      }
      return next;
    };
    // Runs after the fixture's own settings and before the controller takes the configuration, so
    // a test can add to those settings or replace them.
    if (adjust) adjust(c);
    auto controller = makeController(std::move(c));
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    observerOf(controller).onTranscript = [this](const std::string& text) { delivered.push_back(text); };
    // Turns each state into one string, so a test can compare the whole sequence of reports. The
    // assessment's reason is read just for states other than `recovered`.
    observerOf(controller).onNetworkQualityChange = [this](const DictationNetworkQualityState& state) {
      quality.push_back(state.kind == DictationNetworkQualityState::Kind::recovered
                            ? std::string("recovered")
                            : std::string("degraded ") + rawText(state.assessment.reason));
    };
    observerOf(controller).onPrepareAudioCapture = [](std::function<void(bool)> answer) { answer(true); };
    observerOf(controller).onAutomaticRecoveryAttempt = [this](const AutomaticRecoveryAttempt& attempt) {
      recoveryLog.push_back("attempt " + std::to_string(attempt.number));
    };
    return controller;
  }
  // Answers the oldest unanswered token request with the account service's
  // answer in this build.
  void refuseToken() {
    // Requests are answered in the order they came. `answered` steps on while the entry stays in
    // `tokens`, so the request count is not disturbed. The assertion catches an answer given
    // before its request was made, which would index past the end.
    ASSERT_GT(tokens.size(), answered);
    tokens[answered++](std::nullopt, std::make_exception_ptr(BetaServiceError::unconfigured()));
    drain();
  }
  void grantToken() {
    ASSERT_GT(tokens.size(), answered);
    // A token with a null exception pointer is the success form of the completion; `refuseToken`
    // passes the reverse, no token and an error. The drain lets the controller open its connection
    // before the test goes on.
    tokens[answered++](std::string("token"), nullptr);
    drain();
  }
  // The start's connection fails at the credential step, and so does every
  // attempt of the repair that follows: the stream is deferred.
  void deferAsTheAssembledProgramDoes(DictationController& controller) {
    // The table test runs this once per row and the captured lines may hold an earlier row's
    // repair, so the check below asks for more lines than there were before the start.
    const auto deferredBefore = lines("[AlternateSpeechLiveRepair] session=").size();
    controller.start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(controller.state(), State::recording);
    // Three refusals are needed: the first fails the start's connection, the second the repair's
    // attempt 1, and the third attempt 2. The third request comes only after the 250 ms pause, so
    // without the advance there would be nothing to refuse.
    refuseToken();
    refuseToken();
    advance(250ms);
    refuseToken();
    const auto repairLines = lines("[AlternateSpeechLiveRepair] session=");
    ASSERT_GT(repairLines.size(), deferredBefore);
    ASSERT_NE(repairLines.back().find(" phase=terminal_batch_deferred "), std::string::npos) << repairLines.back();
    // The user goes on speaking into the recovery recording.
    ASSERT_EQ(engine->render(20), 20u);
    drain();
  }
  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }
  // Chunks the streamer has kept for a replay: each went to the recovery
  // recording too.
  int64_t keptChunks() const { return recoveryRecording ? recoveryRecording->chunkCount() : 0; }

  std::shared_ptr<test::ControllerEngine> engine;
  std::vector<DictationControllerConfiguration::AccessTokenCompletion> tokens;
  // Index of the next request to answer; the entries of `tokens` before it have had their answer.
  // It must be set to zero whenever `tokens` is cleared, or the next answer would miss the new
  // first request.
  std::size_t answered = 0;
  std::vector<std::string> endpoints;
  // Waiting connections for the factory, in the order the repairs will use them. The prewarmed
  // connection does not belong here, because it reaches the controller by another way.
  std::vector<std::shared_ptr<test::RecordingAlternateConnection>> connections;
  // The first recording's prewarmed connection, when set before `make`.
  std::shared_ptr<test::RecordingAlternateConnection> prewarmed;
  std::shared_ptr<InMemoryRecoveryRecording> recoveryRecording;
  bool recoveryRecordingFails = false;
  std::vector<std::string> failures;
  std::vector<std::string> delivered;
  std::vector<std::string> quality;
  CallLog recoveryLog;
};

TEST_F(AlternateTransportFailureTest, InTheAssembledProgramBothRepairAttemptsFailAtTheCredentialStepAndCaptureGoesOn) {
  auto controller = make();
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  const std::string message = "Could not connect to transcription: BetaServiceError.unconfigured";
  refuseToken();  // the start's connection
  EXPECT_EQ(tokens.size(), 2u) << "the repair's first attempt asks at once";
  refuseToken();
  // 249 ms and then 1 ms pin the pause from both sides: at 249 the count is still 2, at 250 it is
  // 3.
  advance(249ms);
  EXPECT_EQ(tokens.size(), 2u) << "the second attempt waits a quarter second";
  advance(1ms);
  EXPECT_EQ(tokens.size(), 3u);
  refuseToken();

  // Compares the full list, so an extra, lost or reordered line fails too. Both attempts carry
  // generation 2, since the number moves on with a repair and not with an attempt. `replayChunks`
  // is 0 because no audio was rendered before the refusals.
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair]"),
            (std::vector<std::string>{
                "[AlternateSpeechLiveRepair] session=1 phase=started repairStart=1 maximumStarts=2 "
                "transportGeneration=2 captureContinues=true",
                "[AlternateSpeechLiveRepair] session=1 phase=reconnecting transportGeneration=2 attempt=1 "
                "maximumAttempts=2 replayChunks=0 replayBytes=0 replayScope=whole_session captureContinues=true",
                "[AlternateSpeechLiveRepair] session=1 phase=attempt_failed transportGeneration=2 attempt=1 "
                "category=unconfigured",
                "[AlternateSpeechLiveRepair] session=1 phase=reconnecting transportGeneration=2 attempt=2 "
                "maximumAttempts=2 replayChunks=0 replayBytes=0 replayScope=whole_session captureContinues=true",
                "[AlternateSpeechLiveRepair] session=1 phase=attempt_failed transportGeneration=2 attempt=2 "
                "category=unconfigured",
                "[AlternateSpeechLiveRepair] session=1 phase=terminal_batch_deferred reason=attempts_exhausted "
                "repairStarts=1 captureContinues=true encryptedRecoveryContinues=true "
                "audioCursorAuthority=no_provider_audio_cursor"}));
  // One report comes from the start of the repair and one from its deferral. No "recovered" may
  // appear between or after them, as no attempt got a connection.
  EXPECT_EQ(quality, (std::vector<std::string>{"degraded live_transcription_repair", "degraded streaming_stalled"}));
  // The repair is over: no later attempt asks for a token.
  advance(2s);
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_TRUE(endpoints.empty()) << "no connection is opened without a token";

  // Capture and the recovery recording go on after the deferral.
  EXPECT_EQ(controller->state(), State::recording);
  EXPECT_EQ(engine->render(40), 40u);
  drain();
  // The transport was given up before any audio was rendered, so chunks counted here can only have
  // been kept after the deferral.
  EXPECT_GT(keptChunks(), 0);
  EXPECT_TRUE(failures.empty());

  // At the stop, without an on-device lane, the recording is kept at once.
  controller->finishRecording(false);
  advance(300ms);
  // The series' first attempt starts on the kept recording (it starts only
  // on one that holds audio) and moves the session to recovering.
  EXPECT_EQ(controller->state(), State::recovering);
  // One attempt and no failure text: the lost transport leads into the automatic recovery of the
  // recording, without an error shown to the user.
  EXPECT_EQ(recoveryLog, CallLog{"attempt 1"});
  EXPECT_EQ(lines("[AlternateSpeechBatchRecovery] source=automatic_transport_failure").size(), 1u);
  EXPECT_TRUE(failures.empty());
  controller->discard("test");
}

TEST_F(AlternateTransportFailureTest, ARepairReplaysTheWholeSessionAndAfterTwoRepairsTheNextFailureDefers) {
  auto first = std::make_shared<test::RecordingAlternateConnection>();
  auto second = std::make_shared<test::RecordingAlternateConnection>();
  auto third = std::make_shared<test::RecordingAlternateConnection>();
  // These two serve repair 1 and repair 2. The first connection is prewarmed and bypasses both the
  // factory and the token request, so the first token asked for in this test is already a
  // repair's.
  connections = {second, third};
  prewarmed = first;
  auto controller = make();
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  EXPECT_EQ(lines("[DictationPrewarm] consumed id=p1").size(), 1u);

  // 30 buffers at 48 kHz are six whole chunks; the first connection takes
  // them, then fails.
  EXPECT_EQ(engine->render(30), 30u);
  ASSERT_TRUE(eventually([&] { return first->sentCount() == 6; }));
  // Set only after six chunks were counted as sent, so those six are known to be accepted and the
  // failure falls on later audio.
  first->failSends = true;
  EXPECT_EQ(engine->render(10), 10u);
  // The repair starts under the next transport generation and asks for a
  // token.
  ASSERT_TRUE(eventually([&] { return tokens.size() == 1u; }));
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=started"),
            std::vector<std::string>{"[AlternateSpeechLiveRepair] session=1 phase=started repairStart=1 "
                                     "maximumStarts=2 transportGeneration=2 captureContinues=true"});
  // The repair must let go of the failed connection. The check asks for at least one cancel, since
  // the exact number is not part of the rule.
  EXPECT_GE(first->cancels.load(), 1);
  grantToken();
  // A single endpoint shows that the factory was used once, for the repair.
  EXPECT_EQ(endpoints, std::vector<std::string>{"/stt/websocket"});
  // The new stream runs: no later attempt asks for a token.
  advance(2s);
  EXPECT_EQ(tokens.size(), 1u);

  // The new connection hears the session from its first chunk, then live
  // audio.
  const int64_t replayed = keptChunks();
  // 30 buffers made six chunks, so the 40 rendered so far make eight. The audio that met the
  // failed connection must therefore be among the kept chunks, not just the six that were
  // accepted.
  EXPECT_GE(replayed, 8);
  EXPECT_EQ(engine->render(5), 5u);
  // The count must match the recording and also exceed `replayed`. The first part shows that
  // nothing was lost or sent twice, the second that live audio follows the replay on the same
  // connection.
  ASSERT_TRUE(eventually([&] {
    return static_cast<int64_t>(second->sentCount()) == keptChunks() &&
           static_cast<int64_t>(second->sentCount()) > replayed;
  }));
  const auto firstSent = first->sent();
  const auto secondSent = second->sent();
  // Holds the replay to the same order and content as the first time: chunk 0 of the new
  // connection equals chunk 0 of the old one, and so on for what the first connection took.
  for (std::size_t i = 0; i < firstSent.size(); ++i) EXPECT_EQ(secondSent[i], firstSent[i]) << "chunk " << i;
  // The size is 3200 bytes for each chunk, so a replay of 8 chunks is logged as 25600 bytes.
  // `replayed` was read before the five further buffers, because the line describes the moment of
  // reconnecting.
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=reconnecting"),
            std::vector<std::string>{"[AlternateSpeechLiveRepair] session=1 phase=reconnecting transportGeneration=2 "
                                     "attempt=1 maximumAttempts=2 replayChunks=" + std::to_string(replayed) +
                                     " replayBytes=" + std::to_string(replayed * 3200) +
                                     " replayScope=whole_session captureContinues=true"});

  // The visible wait ends once the owner shows text that moved on.
  EXPECT_NE(quality.back(), "recovered");
  // A working connection is not enough to end the degraded state, as the check above shows. It
  // takes this call, with text, to bring the "recovered" report.
  controller->acknowledgeVisibleTranscript("hello");
  EXPECT_EQ(quality.back(), "recovered");

  // A later failure starts repair 2; after two starts the next one defers
  // without asking for a token.
  second->failSends = true;
  // The failing flag shows its effect on a send, so some audio has to be rendered before the
  // controller can notice the failure and start the repair.
  EXPECT_EQ(engine->render(5), 5u);
  ASSERT_TRUE(eventually([&] { return tokens.size() == 2u; }));
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=started repairStart=2"),
            std::vector<std::string>{"[AlternateSpeechLiveRepair] session=1 phase=started repairStart=2 "
                                     "maximumStarts=2 transportGeneration=3 captureContinues=true"});
  grantToken();
  // Both repairs have had their token by now. The number is kept to show that the third failure
  // asks for none.
  const std::size_t tokensBefore = tokens.size();
  third->failSends = true;
  EXPECT_EQ(engine->render(5), 5u);
  ASSERT_TRUE(eventually(
      [&] { return !lines("[AlternateSpeechLiveRepair] session=1 phase=terminal_batch_deferred").empty(); }));
  // The reason tells the two ways into the deferral apart: here `session_repair_limit`, because
  // two repairs were already started, against `attempts_exhausted` when both attempts of one
  // repair failed.
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=terminal_batch_deferred"),
            std::vector<std::string>{"[AlternateSpeechLiveRepair] session=1 phase=terminal_batch_deferred "
                                     "reason=session_repair_limit repairStarts=2 captureContinues=true "
                                     "encryptedRecoveryContinues=true audioCursorAuthority=no_provider_audio_cursor"});
  drain();
  EXPECT_EQ(tokens.size(), tokensBefore);
  // No third repair: nothing started under a fourth generation.
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=started").size(), 2u);
  // Giving up the transport must not end the dictation: the user keeps recording and sees no
  // failure.
  EXPECT_EQ(controller->state(), State::recording);
  EXPECT_TRUE(failures.empty());
  controller->discard("test");
}

TEST_F(AlternateTransportFailureTest, ARepairCalledOffDuringItsPauseEndsWithoutAnotherLine) {
  struct Case {
    const char* name;
    std::function<void(DictationController&)> meanwhile;
    bool cancelled;  // the repair task itself was cancelled
  };
  const std::vector<Case> cases{
      {"discarded", [](DictationController& c) { c.discard("test"); }, true},
      // A stop moves the state on without cancelling the repair: attempt 2
      // finds its session no longer recording and asks for no token.
      {"no longer recording", [](DictationController& c) { c.finishRecording(false); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests of the previous row are dropped together with their index, so the count of 2
    // checked below belongs to this row alone.
    tokens.clear();
    answered = 0;
    auto controller = make();
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    refuseToken();
    refuseToken();  // attempt 1
    // Taken while the repair waits between its attempts: attempt 1 has failed and attempt 2 is not
    // due for another 250 ms.
    const auto before = lines("[AlternateSpeechLiveRepair]");
    c.meanwhile(*controller);
    // One second is well beyond the 250 ms pause, so a repair that had not been called off would
    // have asked for its third token and logged attempt 2 by now.
    advance(1s);
    EXPECT_EQ(lines("[AlternateSpeechLiveRepair]"), before);
    EXPECT_EQ(tokens.size(), 2u);
    EXPECT_TRUE(lines("[AlternateSpeechLiveRepair] session=" + std::to_string(controller->currentSessionID()) +
                      " phase=terminal_batch_deferred").empty());
    // The row that merely stopped still has a session to end before the next controller is made.
    // For the discarded row this is a second call.
    controller->discard("test");
    drain();
  }
}

TEST_F(AlternateTransportFailureTest, AFailureDuringTheAudioTailIsRememberedAndTakenUpAtTheFinish) {
  auto connection = std::make_shared<test::RecordingAlternateConnection>();
  prewarmed = connection;
  auto controller = make();
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  EXPECT_EQ(engine->render(30), 30u);
  ASSERT_TRUE(eventually([&] { return connection->sentCount() == 6; }));

  // The stop's audio tail still captures when the connection fails: no
  // repair starts, the failure waits for the finish.
  controller->finishRecording(false);
  // No virtual time has passed since the stop, so the tail is still open when the connection
  // starts to fail.
  ASSERT_EQ(controller->state(), State::finishing);
  connection->failSends = true;
  // That all ten buffers are taken shows that capture still runs in `finishing`; they also supply
  // the sends that fail.
  EXPECT_EQ(engine->render(10), 10u);
  ASSERT_TRUE(eventually([&] { return !lines("[EncryptedRecovery] session=1 phase=transport_failed").empty(); }));
  EXPECT_EQ(lines("[EncryptedRecovery] session=1 phase=transport_failed"),
            std::vector<std::string>{"[EncryptedRecovery] session=1 phase=transport_failed captureContinues=true"});
  EXPECT_TRUE(lines("[AlternateSpeechLiveRepair]").empty()) << "the transport stays at its first generation";
  EXPECT_GE(connection->cancels.load(), 1);

  // The tail ends: without an on-device lane the recording is kept and the
  // series' first attempt starts on it.
  advance(300ms);
  EXPECT_EQ(controller->state(), State::recovering);
  EXPECT_EQ(recoveryLog, CallLog{"attempt 1"});
  EXPECT_TRUE(failures.empty());
  controller->discard("test");
}

TEST_F(AlternateTransportFailureTest, WithoutAUsableRecoveryRecordingAFailureIsTerminalAtOnce) {
  // Must be set before the start, since the controller asks the factory for its recording and gets
  // the exception instead.
  recoveryRecordingFails = true;
  auto controller = make();
  controller->start(DictationAttempt::startedWithoutGesture());
  drain();
  ASSERT_EQ(controller->state(), State::recording);
  refuseToken();
  // With no recorded audio there is nothing to replay or to keep, so the first refusal ends the
  // dictation. The user gets a general text, not the account service's error.
  EXPECT_EQ(failures, std::vector<std::string>{"Something went wrong with dictation. Please try again."});
  EXPECT_EQ(controller->state(), State::idle);
  EXPECT_TRUE(lines("[AlternateSpeechLiveRepair]").empty());
  // The one request is the start's own; a repair would have asked for a second token at once.
  EXPECT_EQ(tokens.size(), 1u);
}

TEST_F(AlternateTransportFailureTest, AtTheStopTheOnDeviceTextRacesItsAllowanceBeforeTheRecordingIsKept) {
  struct Row {
    const char* name;
    // Answers the held finisher (none: it never answers).
    std::function<void(DictationControllerConfiguration::TextCompletion&)> answer;
    // Counted from the moment the finisher has been asked, 300 ms after the stop. Rows that answer
    // stay below the allowance of 6000 ms.
    platform::Duration answerAfter;
    std::vector<std::string> delivered;
    State state;
    CallLog recoveryLog;
    bool timedOut;
  };
  const Row rows[] = {
      {"the analyzer answers in time",
       [](DictationControllerConfiguration::TextCompletion& done) { done(std::string("hello there"), nullptr); },
       2000ms, {"hello there"}, State::idle, {}, false},
      {"the analyzer cannot finish",
       [](DictationControllerConfiguration::TextCompletion& done) {
         done(std::nullopt, std::make_exception_ptr(AppleSpeechAnalyzerSessionError(
                                AppleSpeechAnalyzerSessionError::Case::analysisFailed)));
       },
       1000ms, {}, State::recovering, {"attempt 1"}, false},
      {"the allowance runs out", {}, 0ms, {}, State::recovering, {"attempt 1"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The controllers of the rows share the fixture's logs, so the previous row's requests and
    // results are cleared before they can be compared with this row's expectations.
    tokens.clear();
    answered = 0;
    delivered.clear();
    failures.clear();
    recoveryLog.clear();
    platform::OnDeviceSpeech::Settings settings;
    settings.transcriberAvailable = true;
    settings.analyzerSampleRate = 48000;
    desktop.onDeviceSpeech().configure(settings);
    std::vector<DictationControllerConfiguration::TextCompletion> held;
    auto controller = make([&](DictationController::Configuration& c) {
      c.appleSpeechAvailabilityProvider = appleSpeechAvailability(desktop.onDeviceSpeech());
      c.appleSpeechPreparationFactory = appleSpeechPreparation({desktop.onDeviceSpeech(), platform::MainLoop::shared(), platform::Runtime::clock()});
      c.onDeviceSpeech = &desktop.onDeviceSpeech();
      // Holds the finisher's completion, so the row decides whether the on-device text comes in
      // time, fails or comes too late.
      c.hybridAppleFallbackFinisher = [&held](uint64_t, DictationControllerConfiguration::TextCompletion done) {
        held.push_back(std::move(done));
      };
    });
    deferAsTheAssembledProgramDoes(*controller);
    // The on-device analyzer runs beside the deferred stream.
    ASSERT_NE(desktop.onDeviceSpeech().latestAnalysis(), nullptr);
    const std::string id = std::to_string(controller->currentSessionID());
    // Remembers how many lines were there before the stop, so that the phases checked below start
    // with this row's finish.
    const std::size_t before = lines("[HybridTranscription]").size();
    controller->finishRecording(false);
    advance(300ms);
    ASSERT_EQ(held.size(), 1u);
    // The transport has already failed, yet the session is not recovering: the on-device text gets
    // its chance first.
    EXPECT_EQ(controller->state(), State::finishing);
    if (row.answer) {
      advance(row.answerAfter);
      auto done = held[0];
      row.answer(done);
      drain();
    }
    // Goes past the allowance in each row. In the first, 2000 ms plus 6000 ms have passed since
    // the finisher was asked, so a timer left running after the answer would show up as an extra
    // timeout phase.
    advance(6000ms);
    if (row.timedOut) {
      // The timer won: the analyzer it let go answers too late to count.
      auto done = held[0];
      // The recording has gone to recovery by now. If this answer still counted, "too late" would
      // appear in `delivered`, which the row expects to be empty.
      done(std::string("too late"), nullptr);
      drain();
    }
    EXPECT_EQ(delivered, row.delivered);
    EXPECT_EQ(controller->state(), row.state);
    EXPECT_EQ(recoveryLog, row.recoveryLog);
    EXPECT_TRUE(failures.empty());
    auto all = lines("[HybridTranscription]");
    std::vector<std::string> phases;
    for (std::size_t i = before; i < all.size(); ++i) {
      const auto at = all[i].find("phase=");
      // Cuts from "phase=" up to the next space, so "phase=apple_fallback_timeout
      // primaryProvider=alternateSpeech" becomes "phase=apple_fallback_timeout". If the phase ends
      // the line, `substr` stops at the end by itself.
      phases.push_back(all[i].substr(at, all[i].find(' ', at) - at));
    }
    // The two opening phases are common to the rows, and each row adds exactly one outcome.
    // Comparing the whole list shows that the text and the timer do not both win.
    std::vector<std::string> expected{"phase=transcription_failure_apple_fallback_started",
                                      "phase=apple_fallback_finalizing"};
    if (row.timedOut) expected.push_back("phase=apple_fallback_timeout");
    if (!row.delivered.empty()) expected.push_back("phase=apple_fallback_completed");
    // An empty `delivered` fits the failure and the timeout alike, so this row is picked by its
    // name. The conversion to std::string compares the characters rather than two pointers.
    if (row.name == std::string("the analyzer cannot finish")) expected.push_back("phase=apple_fallback_failed");
    EXPECT_EQ(phases, expected);
    EXPECT_EQ(all[before], "[HybridTranscription] session=" + id +
                               " phase=transcription_failure_apple_fallback_started reason=pending_transport_failure "
                               "alternateSpeechAuthoritative=false allowanceMilliseconds=6000");
    if (row.timedOut) {
      // The logged action matches the row's state: after the timeout the kept recording is
      // recovered, which is the "attempt 1" expected in `recoveryLog`.
      EXPECT_EQ(lines("[HybridTranscription] session=" + id + " phase=apple_fallback_timeout"),
                std::vector<std::string>{"[HybridTranscription] session=" + id +
                                         " phase=apple_fallback_timeout primaryProvider=alternateSpeech "
                                         "allowanceMilliseconds=6000 action=encrypted_recovery"});
    }
    controller->cleanUp();
  }
}

}  // namespace
}  // namespace rz
