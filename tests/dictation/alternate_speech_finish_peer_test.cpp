// The alternate provider's dictation end to end against the loopback peer:
// audio over a real WebSocket, the provider's events folding into the live
// text, the finish command per mode on the wire after the last chunk, the
// terminal receipts ("flush_done", "done", the documented close), a receipt
// held until the command's send returns, one that cannot prove the
// transcript drained, the 12-second watchdog, and the health probe's pings.
// A live repair replays the session to a new connection of the peer. A
// transport failure is seen where the owner and the log see it, and its
// stage where the network-quality tracker hears it.
// Sockets run in real time; every timer runs on virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechFinish.h"
#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationPendingOutcome.h"
#include "support/alternate_speech_connection.h"
#include "support/alternate_speech_peer.h"
#include "support/engine_capture_starter.h"
#include "support/loopback_controller_fixture.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using Mode = AlternateSpeechStreamingConfiguration::Mode;
using test::AlternateSpeechPeer;
using test::AlternateSpeechPeerScript;
using End = AlternateSpeechPeerScript::End;

// A tracker that also notes each transport failure it hears: session and
// stage.
class FailureNotingTracker final : public DictationNetworkQualityTracker {
 public:
  // The timers use the runtime's scheduler, so `advance` moves them. The probe test expects its
  // request after 2500 ms, the second of the figures passed here.
  FailureNotingTracker() : DictationNetworkQualityTracker(platform::Runtime::scheduler(), platform::MainLoop::shared(), 3000, 2500, 700) {}
  // Notes the failure, then hands it on. Without the call to the base class the tracker would give
  // no verdict, and the `[NetworkQuality]` line that the watchdog test reads would be missing.
  void transportFailed(uint64_t sessionID, const NetworkFailureSignal& signal) override {
    failures.push_back(std::to_string(sessionID) + " " + rawText(signal.stage));
    DictationNetworkQualityTracker::transportFailed(sessionID, signal);
  }
  // One entry for each failure, such as "1 finalization". Nothing here clears the list, so a test
  // with several cases makes a new tracker for each.
  std::vector<std::string> failures;
};

// The transcript is the whole turn so far and replaces what came before: "book a" followed by
// "book a table" ends as "book a table", not as both.
std::string turn(const std::string& type, const std::string& transcript) {
  return AlternateSpeechPeer::event(type, {{"transcript", transcript}});
}

// The text is a piece to be appended, unlike that of a turn, so a following piece carries its own
// leading space. It is not escaped and must hold no quotes or backslashes.
std::string finalText(const std::string& text) {
  return R"({"type":"transcript","is_final":true,"text":")" + text + R"("})";
}

// Holds one recording at a time: `record` replaces the controller, engine and connection, and the
// observer's callbacks append to the lists below. `record` does not empty those lists, so a test
// that records in a loop has to clear the ones it reads.
class AlternateSpeechFinishPeerTest : public test::LoopbackControllerFixture {
 protected:
  // A recording over a connection to `peer`, prepared before the gesture.
  std::shared_ptr<DictationController> record(AlternateSpeechPeer& peer, Mode mode,
                                              std::shared_ptr<DictationNetworkQualityTracker> tracker = nullptr,
                                              std::function<void(DictationController::Configuration&)> adjust = {}) {
    DictationController::Configuration c;
    c.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
    c.streamingConfiguration.mode = mode;
    // With no trailing capture the stop does not wait for more audio, so a test can go straight on
    // to the finish command.
    c.trailingCaptureMilliseconds = 0;
    c.networkQualityTracker = tracker;
    // Never calls its completion, so a recording cannot get a token for a further connection and
    // stays on the prepared one. The live repair test puts an answering function in its place.
    c.alternateSpeechAccessToken = [](double, DictationControllerConfiguration::AccessTokenCompletion) {};
    // Runs after the defaults, so a test can override them. The prepared connection is set further
    // down and would replace one set here.
    if (adjust) adjust(c);

    // Opened before the controller exists, as a connection made ahead of the gesture would be. The
    // fixture keeps its own reference so that a test can hold back the completions of its sends.
    connection = test::LoopbackAlternateSpeechConnection::open(peer.url(), world.scheduler());
    // Taken by this recording's start, once.
    c.preparedAlternateSpeechConnection =
        [pending = std::make_shared<std::optional<DictationPreparedConnection>>(
             test::prewarmed(connection, "peer", mode, platform::Runtime::clock().referenceDateSeconds()))] {
          // Hands the connection over and leaves `nullopt`, so a second request gets nothing. The
          // slot is behind a `shared_ptr`, which makes copies of this callback share the one
          // connection.
          return std::exchange(*pending, std::nullopt);
        };
    controller = makeController(std::move(c));
    engine = std::make_shared<test::ControllerEngine>(controller);
    // The observers are set before `start`, since a callback could otherwise be missed while the
    // recording begins.
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    observerOf(controller).onTranscript = [this](const std::string& text) {
      transcripts.push_back(text);
      // Taken inside the callback because the state could change again before the test looks. It
      // shows whether the session was already closed when the owner got the text.
      stateAtDelivery = controller->state();
    };
    observerOf(controller).onPartialTranscript = [this](const std::string& text) { partials.push_back(text); };
    observerOf(controller).onRecoveryAvailable = [this](const std::string& text) { recoveryOffers.push_back(text); };
    observerOf(controller).onAutomaticTurnCompleted = [this](const DictationController::AutomaticTurnCompletion& completion) {
      turns.push_back(completion);
    };
    // Grants audio capture at once, so the recording does not wait for an answer.
    observerOf(controller).onPrepareAudioCapture = [](std::function<void(bool)> answer) { answer(true); };
    // Flattens each change to a string, "recovered" or "degraded" with its reason, so that a test
    // can compare the whole history in order.
    observerOf(controller).onNetworkQualityChange = [this](const DictationNetworkQualityState& state) {
      quality.push_back(state.kind == DictationNetworkQualityState::Kind::recovered
                            ? std::string("recovered")
                            : std::string("degraded ") + rawText(state.assessment.reason));
    };
    // Each test's controller is new and its first recording is session 1, which is why the
    // expected lines can spell out `session=1`.
    controller->start(DictationAttempt::startedWithoutGesture());
    loop().runUntilIdle();
    EXPECT_EQ(controller->state(), State::recording);
    EXPECT_TRUE(eventually([&] { return !diagnostics.messages("[AlternateSpeech] session=1 connected").empty(); }));
    return controller;
  }

  // Renders `buffers` of audio and waits until the peer has read all of it.
  void speak(AlternateSpeechPeer& peer, std::size_t buffers) {
    // Counted before rendering, as the socket may deliver while the loop runs. The wait ends as
    // soon as the count has grown; a test that depends on a certain amount of audio or on the
    // peer's answer waits for that itself.
    const std::size_t before = peer.audioBytes();
    EXPECT_EQ(engine->render(buffers), buffers);
    loop().runUntilIdle();
    EXPECT_TRUE(eventually([&] { return peer.audioBytes() > before; }));
  }
  // The lines since the last `forgetLines`.
  std::vector<std::string> lines(const std::string& prefix = "") {
    // Works on a copy of the messages and starts at `seen`, so earlier lines are skipped but not
    // deleted. The empty default prefix matches each of the remaining lines.
    const auto all = diagnostics.messages();
    std::vector<std::string> matching;
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].starts_with(prefix)) matching.push_back(all[i]);
    return matching;
  }
  // Needs the whole line to be equal, where `lines` is content with the beginning. Use this when
  // the fields at the end of the line matter.
  bool logged(const std::string& line) {
    for (const auto& message : lines()) {
      if (message == line) return true;
    }
    return false;
  }
  // Needed between the cases of one test: each new controller logs as session 1 again, so lines
  // from the case before would match the same prefixes.
  void forgetLines() { seen = diagnostics.messages().size(); }
  std::size_t seen = 0;

  std::shared_ptr<DictationController> controller;
  std::shared_ptr<test::ControllerEngine> engine;
  std::shared_ptr<test::LoopbackAlternateSpeechConnection> connection;
  std::vector<std::string> failures;
  std::vector<std::string> transcripts;
  std::vector<std::string> partials;
  std::vector<DictationController::AutomaticTurnCompletion> turns;
  std::vector<std::string> recoveryOffers;
  std::vector<std::string> quality;
  // Starts as `recording`, so a test that expects `idle` cannot pass on the initial value when no
  // transcript was delivered.
  State stateAtDelivery = State::recording;
};

// Checks the manual path in order: partial text while recording, the last audio, `finalize`, the
// closing text, `flush_done`, one transcript and the closing of the socket.
TEST_F(AlternateSpeechFinishPeerTest, AManualDictationSendsFinalizeAfterItsLastChunkAndDeliversOnFlushDone) {
  AlternateSpeechPeerScript script;
  // The first text follows 3200 bytes of audio and the rest follows the command. The delivered
  // transcript must therefore join what was heard before the stop with what came after it.
  script.afterAudio = {{3200, {finalText("hello there")}}};
  script.afterCommand = {finalText(" general kenobi"), AlternateSpeechPeer::event("flush_done")};
  AlternateSpeechPeer peer(&authority, script);
  record(peer, Mode::manual);
  speak(peer, 10);
  ASSERT_TRUE(eventually([&] { return !partials.empty(); }));
  EXPECT_EQ(partials, std::vector<std::string>{"hello there"});

  controller->finishRecording(false);
  // Waits for either outcome, so a failed dictation ends the wait at once and shows its message
  // below instead of running into the time limit.
  ASSERT_TRUE(eventually([&] { return !transcripts.empty() || !failures.empty(); }));
  loop().runUntilIdle();
  EXPECT_EQ(transcripts, std::vector<std::string>{"hello there general kenobi"});
  // The session is already idle when the owner receives the text, so the owner may act on the
  // transcript, or start again, from within the callback.
  EXPECT_EQ(stateAtDelivery, State::idle);
  EXPECT_TRUE(failures.empty());
  // Every chunk went out before the command, and the command is the last
  // text on the wire.
  const auto texts = peer.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "finalize");
  // Finds the last audio frame and the command among the frames in the order the peer read them.
  // Were the command missing, `command` would stay 0 and the comparison below would fail.
  std::size_t lastBinary = 0, command = 0;
  const auto frames = peer.server().frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].kind == test::PeerFrame::Kind::binary) lastBinary = i;
    if (frames[i].kind == test::PeerFrame::Kind::text && frames[i].payload == "finalize") command = i;
  }
  EXPECT_LT(lastBinary, command);
  // Starting the send and its completion are logged separately. A receipt that arrives between the
  // two is the case covered by the test that holds back the completions.
  EXPECT_EQ(lines("[AlternateSpeech] session=1 finish_command"),
            (std::vector<std::string>{
                "[AlternateSpeech] session=1 finish_command send_started mode=manual_explicit_completion "
                "trigger=explicit_action",
                "[AlternateSpeech] session=1 finish_command sent mode=manual_explicit_completion "
                "trigger=explicit_action"}));
  EXPECT_TRUE(logged("[AlternateSpeech] session=1 flush_done received mode=manual"));
  const std::size_t bytes = peer.audioBytes();
  // Chunks hold 3200 bytes and the last may be shorter, so the count is rounded up: 7000 bytes
  // would be 2 full chunks and 1 partial one, 3 in all.
  EXPECT_TRUE(logged("[AlternateSpeech] session=1 transportGeneration=1 audio upload drained chunks=" +
                     std::to_string(bytes / 3200 + (bytes % 3200 ? 1 : 0)) + " bytes=" + std::to_string(bytes)));
  EXPECT_EQ(lines("[FinishWatchdog]"), std::vector<std::string>{"[FinishWatchdog] session=1 action=cancelled"});
  // The closed session's socket went with code 1001.
  ASSERT_TRUE(eventually([&] { return peer.ending().has_value(); }));
  EXPECT_EQ(peer.ending()->closeCode, std::optional<int>(1001));
  // The watchdog never fires once cancelled.
  advance(13s);
  // The 13 seconds just passed go beyond the 12-second limit, so a watchdog still running would
  // have logged a failure by now.
  EXPECT_TRUE(lines("[AlternateSpeechTransport] session=1 phase=failed").empty());
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(controller->state(), State::idle);
}

// The turn is committed before the stop and nothing remains to be asked of the provider. The
// transcript can therefore be delivered on the spot, without a tail, a command or a watchdog.
TEST_F(AlternateSpeechFinishPeerTest, ACommittedFinalTurnCompletesAtTheStopWithoutACommand) {
  AlternateSpeechPeerScript script;
  // The turn opens, grows and ends while the recording is still running. The end is what makes the
  // stop immediate; with the turn still open, a finish command would be needed.
  script.afterAudio = {{3200, {AlternateSpeechPeer::event("turn.start"), turn("turn.update", "book a"),
                               turn("turn.end", "book a table")}}};
  AlternateSpeechPeer peer(&authority, script);
  record(peer, Mode::automaticTurns);
  speak(peer, 10);
  ASSERT_TRUE(eventually([&] { return !turns.empty(); }));
  EXPECT_EQ(turns, (std::vector<DictationController::AutomaticTurnCompletion>{{"book a table", 1, 1}}));

  controller->finishRecording(false);
  // One run of the loop is enough and there is no wait on the socket, because the delivery must
  // not depend on an answer from the peer.
  loop().runUntilIdle();
  EXPECT_EQ(transcripts, std::vector<std::string>{"book a table"});
  EXPECT_TRUE(logged("[AudioTail] session=1 capture=skipped configuredDurationMilliseconds=0 "
                     "reason=final_turn_already_committed"));
  EXPECT_TRUE(logged("[AlternateSpeechFinish] session=1 action=complete_immediately finalTurn=true "
                     "turnInProgress=false transcriptEmpty=false replacementContinuityUnresolved=false "
                     "pendingTransportFailure=false"));
  // The path is part of the line, so this tells the immediate delivery from one that came after a
  // terminal receipt.
  EXPECT_TRUE(lines("[AlternateSpeechFinish] session=1 action=transcript_callback path=final_turn_immediate")
                  .size() == 1);
  EXPECT_TRUE(lines("[AlternateSpeech] session=1 finish_command").empty());
  EXPECT_TRUE(lines("[FinishWatchdog]").empty());
  // Waits until the connection is over, so that the peer's list of texts is complete before it is
  // searched for a command that must not be there.
  ASSERT_TRUE(eventually([&] { return peer.ending().has_value(); }));
  for (const auto& text : peer.texts()) EXPECT_NE(text, AlternateSpeechPeer::kAutomaticFinish);
}

// The command reaches the peer and is answered while its send still counts as pending on this
// side. The receipt must be kept, neither acted on nor lost, until the send is reported complete.
TEST_F(AlternateSpeechFinishPeerTest, ADoneThatArrivesWhileTheCloseCommandIsSendingWaitsForTheSend) {
  AlternateSpeechPeerScript script;
  script.afterAudio = {{3200, {AlternateSpeechPeer::event("turn.start"), turn("turn.update", "call mum")}}};
  script.afterCommand = {turn("turn.end", "call mum tonight"), AlternateSpeechPeer::event("done")};
  AlternateSpeechPeer peer(&authority, script);
  record(peer, Mode::automaticTurns);
  speak(peer, 10);
  ASSERT_TRUE(eventually([&] { return !partials.empty(); }));
  // Set after the first partial and before the stop, so that the completion held back is that of
  // the finish command.
  connection->holdCommandCompletions();

  controller->finishRecording(false);
  ASSERT_TRUE(eventually([&] { return logged("[AlternateSpeech] session=1 terminal deferred=true source=done "
                                             "reason=finish_command_pending"); }));
  EXPECT_TRUE(transcripts.empty());
  EXPECT_EQ(controller->state(), State::finishing);
  // The peer already has the command, so what is pending is just the report of the send. The
  // session stays in `finishing` and delivers nothing in the meantime.
  EXPECT_EQ(peer.texts().back(), AlternateSpeechPeer::kAutomaticFinish);

  // Completing the send must take up the stored `done` by itself, since the peer sends no second
  // one.
  connection->releaseCommandCompletions();
  ASSERT_TRUE(eventually([&] { return !transcripts.empty(); }));
  loop().runUntilIdle();
  EXPECT_EQ(transcripts, std::vector<std::string>{"call mum tonight"});
  // The same receipt is judged twice. The two lines differ in `finishCommandSent` and in the
  // action, so the completed send alone turns the deferral into completion.
  EXPECT_EQ(lines("[AlternateSpeech] terminal received"),
            (std::vector<std::string>{
                "[AlternateSpeech] terminal received source=done finishCommandInitiated=true finishCommandSent=false "
                "finalTurn=true turnInProgress=false replacementContinuityUnresolved=false transcriptEmpty=false "
                "action=defer_until_finish_command_sent",
                "[AlternateSpeech] terminal received source=done finishCommandInitiated=true finishCommandSent=true "
                "finalTurn=true turnInProgress=false replacementContinuityUnresolved=false transcriptEmpty=false "
                "action=complete"}));
  EXPECT_TRUE(logged("[AlternateSpeech] session=1 terminal deferred=false source=done reason=finish_command_sent"));
  EXPECT_TRUE(lines("[AlternateSpeechTransport] session=1 phase=failed").empty());
}

// A provider that repeats its terminal receipt ("done" twice, then its
// documented close) still gives the owner one outcome.
TEST_F(AlternateSpeechFinishPeerTest, RepeatedTerminalReceiptsCompleteTheDictationOnce) {
  AlternateSpeechPeerScript script;
  script.afterAudio = {{3200, {AlternateSpeechPeer::event("turn.start"), turn("turn.update", "water the")}}};
  // The first `done` completes the session. The second one and the close with code 1000 then reach
  // a session that is already over and must change nothing.
  script.afterCommand = {turn("turn.end", "water the plants"), AlternateSpeechPeer::event("done"),
                         AlternateSpeechPeer::event("done")};
  script.endAfterCommand = End::closeFrame;
  script.closeCode = 1000;
  AlternateSpeechPeer peer(&authority, script);
  record(peer, Mode::automaticTurns);
  speak(peer, 10);
  ASSERT_TRUE(eventually([&] { return !partials.empty(); }));
  controller->finishRecording(false);
  ASSERT_TRUE(eventually([&] { return !transcripts.empty(); }));
  // The second "done" and the close frame follow on the wire.
  loop().runUntil([] { return false; }, 300ms);
  // The pause above never meets its condition and so lasts its full 300 ms of real time, giving
  // the repeated receipts the chance to cause a second delivery.
  EXPECT_EQ(transcripts, std::vector<std::string>{"water the plants"});
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(lines("[AlternateSpeechTransport] session=1 phase=failed").empty());
  EXPECT_EQ(controller->state(), State::idle);
  // The prefix stops before the path, so a second delivery by any other path would be counted as
  // well.
  EXPECT_EQ(lines("[AlternateSpeechFinish] session=1 action=transcript_callback").size(), 1u);
}

// The manual receipt repeated: the second one arrives while the first
// one's completion is in flight, and the owner hears one outcome.
TEST_F(AlternateSpeechFinishPeerTest, ARepeatedFlushDoneCompletesTheManualDictationOnce) {
  AlternateSpeechPeerScript script;
  // No text is sent during the audio, so the whole transcript comes between the command and the
  // first `flush_done`.
  script.afterCommand = {finalText("done now"), AlternateSpeechPeer::event("flush_done"),
                         AlternateSpeechPeer::event("flush_done")};
  AlternateSpeechPeer peer(&authority, script);
  record(peer, Mode::manual);
  speak(peer, 10);
  controller->finishRecording(false);
  ASSERT_TRUE(eventually([&] { return !transcripts.empty() || !failures.empty(); }));
  // The second receipt is read after the first one's outcome; a loaded
  // machine may take longer than any fixed pause to get to it.
  ASSERT_TRUE(eventually([&] { return !lines("[AlternateSpeech] duplicate").empty(); }));
  loop().runUntil([] { return false; }, 100ms);
  EXPECT_EQ(transcripts, std::vector<std::string>{"done now"});
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(controller->state(), State::idle);
  // Both receipts are logged as received, and the second is then reported as ignored by the line
  // checked next. One receipt line would mean that the repeated event never arrived.
  EXPECT_EQ(lines("[AlternateSpeech] session=1 flush_done"),
            std::vector<std::string>(2, "[AlternateSpeech] session=1 flush_done received mode=manual"));
  EXPECT_EQ(lines("[AlternateSpeech] duplicate"),
            std::vector<std::string>{"[AlternateSpeech] duplicate flush_done ignored session=1"});
}

// Each case stops with a turn still open and lets the connection end in a way that does not prove
// the whole transcript arrived. The result must be one failure line and a preserved recording, and
// no transcript even though some text is already on show.
TEST_F(AlternateSpeechFinishPeerTest, TerminalReceiptsThatCannotProveTheDrainGoToRecovery) {
  struct Case {
    const char* name;
    std::vector<std::string> afterCommand;
    End end;
    int closeCode;
    // The failure's line, which tells the stage it came from.
    std::string line;
  };
  // Code 1000 is the documented close, but it does not help while the turn is open. In the last
  // case the turn has ended, and the close still fails because 4000 is not the documented code.
  // The receipt has a line of its own, while the closes are logged as receive errors with their
  // close code.
  const std::vector<Case> cases = {
      {"done while the turn is still open", {AlternateSpeechPeer::event("done")}, End::readOn, 1000,
       "[AlternateSpeechTransport] session=1 phase=failed incomplete_terminal_receipt source=done "
       "finish_command_initiated=true finish_command_sent=true final_turn=false turn_in_progress=true "
       "transcript_empty=false encryptedRecovery=true"},
      {"normal close while the turn is still open", {}, End::closeFrame, 1000,
       "[AlternateSpeechTransport] session=1 phase=failed type=NativeErrorException domain=NSPOSIXErrorDomain "
       "code=57 webSocketCloseCode=1000 encryptedRecovery=true"},
      {"close with a code of the provider's own", {turn("turn.end", "see you")}, End::closeFrame, 4000,
       "[AlternateSpeechTransport] session=1 phase=failed type=NativeErrorException domain=NSPOSIXErrorDomain "
       "code=57 webSocketCloseCode=4000 encryptedRecovery=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transcripts and partials have to go as well: a partial from the case before would end
    // the wait below before this peer has sent anything.
    forgetLines();
    transcripts.clear();
    partials.clear();
    AlternateSpeechPeerScript script;
    script.afterAudio = {{3200, {AlternateSpeechPeer::event("turn.start"), turn("turn.update", "see you")}}};
    script.afterCommand = c.afterCommand;
    script.endAfterCommand = c.end;
    script.closeCode = c.closeCode;
    AlternateSpeechPeer peer(&authority, script);
    record(peer, Mode::automaticTurns);
    speak(peer, 10);
    ASSERT_TRUE(eventually([&] { return !partials.empty(); }));
    controller->finishRecording(false);
    ASSERT_TRUE(eventually([&] { return !lines("[AlternateSpeechTransport] session=1 phase=failed").empty(); }));
    loop().runUntilIdle();
    // Compares the whole list, so a failure reported twice, once for the receipt and once for the
    // socket, would be caught.
    EXPECT_EQ(lines("[AlternateSpeechTransport] session=1 phase=failed"), std::vector<std::string>{c.line});
    // Capture had ended: the failure keeps the recording and retries it.
    ASSERT_TRUE(eventually([&] { return !lines("[EncryptedRecovery] session=1 phase=preserved").empty(); }));
    // Compares just the beginning, up to the reason; what follows in the line is not part of this
    // test.
    EXPECT_TRUE(lines("[EncryptedRecovery] session=1 phase=preserved")[0].starts_with(
        "[EncryptedRecovery] session=1 phase=preserved reason=transport_failure "));
    EXPECT_TRUE(transcripts.empty());
    // The peer belongs to this pass of the loop, so the fixture lets go of the controller and then
    // the connection while the peer they talk to still exists.
    controller.reset();
    connection.reset();
  }
}

// The counterpart of the failing closes above: with the final turn received and the finish command
// sent, a close with code 1000 serves as the terminal receipt, and no `done` is needed.
TEST_F(AlternateSpeechFinishPeerTest, TheDocumentedCloseAfterTheFinalTurnDeliversTheLiveTranscript) {
  AlternateSpeechPeerScript script;
  script.afterAudio = {{3200, {AlternateSpeechPeer::event("turn.start"), turn("turn.update", "all good")}}};
  // The final turn is the only event after the command. Its text, not the partial "all good", must
  // be the one delivered.
  script.afterCommand = {turn("turn.end", "all good here")};
  script.endAfterCommand = End::closeFrame;
  script.closeCode = 1000;
  AlternateSpeechPeer peer(&authority, script);
  record(peer, Mode::automaticTurns);
  speak(peer, 10);
  ASSERT_TRUE(eventually([&] { return !partials.empty(); }));
  controller->finishRecording(false);
  // Also ends on a failure line, so a close judged wrongly is reported by the checks below and not
  // as a wait that ran out.
  ASSERT_TRUE(eventually([&] {
    return !transcripts.empty() || !lines("[AlternateSpeechTransport] session=1 phase=failed").empty();
  }));
  loop().runUntilIdle();
  EXPECT_EQ(transcripts, std::vector<std::string>{"all good here"});
  EXPECT_TRUE(logged("[AlternateSpeechTransport] session=1 phase=server_close_completed "
                     "action=deliver_live_transcript finalTurn=true"));
  EXPECT_TRUE(lines("[AlternateSpeechTransport] session=1 phase=failed").empty());
}

// The watchdog's limit is checked from both sides: at 11.9 seconds the session is still finishing,
// and the next 100 ms make 12 seconds and end the wait.
TEST_F(AlternateSpeechFinishPeerTest, APeerThatNeverAnswersTheCommandIsGivenUpAfterTwelveSeconds) {
  AlternateSpeechPeerScript script;
  // There is no answer to the command in this script, so the peer takes `finalize` and stays quiet
  // with the socket open. Nothing but the timer can end the wait.
  script.afterAudio = {{3200, {finalText("almost")}}};
  AlternateSpeechPeer peer(&authority, script);
  auto tracker = std::make_shared<FailureNotingTracker>();
  record(peer, Mode::manual, tracker);
  speak(peer, 10);
  controller->finishRecording(false);
  // The command travels in real time and the watchdog runs in virtual time. Moving the clock
  // before the send is complete could use up the limit while the command is still on its way.
  ASSERT_TRUE(eventually([&] { return !lines("[AlternateSpeech] session=1 finish_command sent").empty(); }));
  advance(11900ms);
  EXPECT_EQ(controller->state(), State::finishing);
  advance(100ms);
  // The network warning hears a response that never came, not an unknown
  // failure.
  EXPECT_EQ(tracker->failures, std::vector<std::string>{"1 finalization"});
  // The line is checked at its beginning and its end, which leaves the fields in between free. The
  // beginning holds the verdict and its reason, the end the signal and stage it came from.
  const auto verdicts = lines("[NetworkQuality] session=1 phase=transport_failed");
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_TRUE(verdicts.front().starts_with("[NetworkQuality] session=1 phase=transport_failed "
                                           "attribution=transport_degraded confidence=medium "
                                           "reason=request_timed_out warning=true"))
      << verdicts.front();
  EXPECT_TRUE(verdicts.front().ends_with(" signal=response_timeout stage=finalization")) << verdicts.front();
  // Without an on-device lane the failure ladder keeps the recording.
  EXPECT_NE(controller->state(), State::finishing);
  EXPECT_TRUE(transcripts.empty());
  // A watchdog that is stopped in time logs `action=cancelled`, as the manual test shows. This one
  // ran out, so that line must not appear.
  EXPECT_TRUE(lines("[FinishWatchdog]").empty());
}

// Runs the same stall against a peer that answers pings and one that does not. Both must start one
// probe; an answer ends it quietly, while silence becomes a transport failure although the socket
// never closed.
TEST_F(AlternateSpeechFinishPeerTest, ASilentSocketFailsItsPingsAndEntersTheFailureLadderWhileRecording) {
  AlternateSpeechPeerScript answering;
  AlternateSpeechPeerScript silent;
  // The peer takes the first byte of audio and then goes quiet, so the recording starts as usual
  // and the silence sets in afterwards.
  silent.holdAfterAudioBytes = 1;
  struct Case {
    const char* name;
    AlternateSpeechPeerScript script;
    bool answers;
  };
  for (const auto& c : std::vector<Case>{{"the peer answers", answering, true}, {"the peer is silent", silent, false}}) {
    SCOPED_TRACE(c.name);
    forgetLines();
    auto tracker = std::make_shared<FailureNotingTracker>();
    AlternateSpeechPeer peer(&authority, c.script);
    record(peer, Mode::manual, tracker);
    speak(peer, 10);
    // Continuous speech with no transcript for the stall time: the tracker
    // asks for a probe.
    for (int i = 0; i < 10 && lines("[NetworkQuality] session=1 phase=streaming_probe_requested").empty(); ++i) {
      // The level is reported before each step so that the speech counts as continuous. Five steps
      // of 500 ms reach the 2500 ms at which the probe is expected; the bound of 10 steps keeps a
      // tracker that never asks from looping forever.
      tracker->observeAudioLevel(1, 0.5);
      advance(500ms);
    }
    ASSERT_EQ(lines("[NetworkQuality] session=1 phase=streaming_probe_requested"),
              std::vector<std::string>{"[NetworkQuality] session=1 phase=streaming_probe_requested "
                                       "elapsedMilliseconds=2500"});
    loop().runUntilIdle();
    ASSERT_TRUE(eventually([&] { return !lines("[NetworkQualityProbe] session=1 phase=attempt").empty(); }));
    if (c.answers) {
      // The peer read the ping and answered it.
      ASSERT_TRUE(eventually([&] { return peer.server().pingCount() == 1; }));
      // The ping having arrived does not yet mean that its answer is back. This waits until the
      // tracker itself no longer asks for a probe.
      ASSERT_TRUE(eventually([&] { return !tracker->needsSocketProbe(1); }));
      // The probe ended with the answer: another stall finds none running.
      tracker->onStreamingStall(1);
      loop().runUntilIdle();
      // A probe still running would answer the second stall with `already_active`. The check after
      // the branch also finds no second attempt, since the tracker no longer needs one.
      EXPECT_TRUE(lines("[NetworkQualityProbe] session=1 phase=already_active").empty());
      EXPECT_TRUE(tracker->failures.empty());
    } else {
      // The user keeps speaking: a pause would end the stall and with it
      // the probe.
      for (int i = 0; i < 19; ++i) {
        // 19 steps of 100 ms make 1900 ms without a failure, and the 20th step below reaches 2000
        // ms and brings it. The limit is so pinned to within one step.
        tracker->observeAudioLevel(1, 0.5);
        advance(100ms);
      }
      EXPECT_TRUE(tracker->failures.empty());
      tracker->observeAudioLevel(1, 0.5);
      advance(100ms);
      EXPECT_EQ(tracker->failures, std::vector<std::string>{"1 health_probe"});
      EXPECT_EQ(lines("[AlternateSpeechTransport] session=1 phase=failed"),
                std::vector<std::string>{"[AlternateSpeechTransport] session=1 phase=failed health_probe_failed "
                                         "domain=Rirerezudu.AlternateSpeechWebSocketConnectionError code=3 "
                                         "encryptedRecovery=true"});
    }
    // Checked for both peers: one attempt each, caused by the stall. In the answering case this
    // also covers the extra stall raised above.
    EXPECT_EQ(lines("[NetworkQualityProbe] session=1 phase=attempt"),
              std::vector<std::string>{"[NetworkQualityProbe] session=1 phase=attempt attempt=1 "
                                       "reason=streaming_stalled"});
    // The next case makes its own peer, so this recording is dropped while the present one is
    // still there.
    controller.reset();
    connection.reset();
  }
}

// Three connections fail in turn. The first two failures each start a repair, which opens a
// connection and replays the session; the third finds both repairs used up, so live text stops
// while capture and the recovery recording go on.
TEST_F(AlternateSpeechFinishPeerTest, ALiveRepairReplaysTheSessionToANewConnectionAndTheThirdFailureDefersAtTheLimit) {
  const std::string overloaded = AlternateSpeechPeer::event("error", {{"error_code", "overloaded"}});
  AlternateSpeechPeerScript first;
  // The error follows a text in the same reply, so there is already something on screen that the
  // repair has to preserve.
  first.afterAudio = {{3200, {finalText("hello there"), overloaded}}};
  AlternateSpeechPeerScript second;
  second.onOpen = {R"({"type":"connected","request_id":"request-2"})"};
  // The byte counts are those of this connection and include the replayed audio. The peer first
  // repeats the text of the replayed part, then adds new words, and fails at 19200 bytes, which is
  // reached after the second, longer stretch of live audio.
  second.afterAudio = {{3200, {finalText("hello there")}}, {9600, {finalText(" general kenobi")}}, {19200, {overloaded}}};
  AlternateSpeechPeerScript third;
  third.onOpen = {R"({"type":"connected","request_id":"request-3"})"};
  // Fails on the first byte it hears, so this connection never gets to replay the session and the
  // limit is met at once.
  third.afterAudio = {{1, {overloaded}}};
  AlternateSpeechPeer peer(&authority, {first, second, third});
  int tokenRequests = 0;
  std::vector<std::string> endpoints;
  // Held here so that none is let go on its own socket thread by a late
  // send completion.
  std::vector<std::shared_ptr<test::LoopbackAlternateSpeechConnection>> made;
  record(peer, Mode::manual, nullptr, [&](DictationController::Configuration& c) {
    // Answers at once and counts the requests. The count later shows that reaching the limit asks
    // for no further token.
    c.alternateSpeechAccessToken = [&tokenRequests](double,
                                                    DictationControllerConfiguration::AccessTokenCompletion done) {
      ++tokenRequests;
      done(std::string("token"), nullptr);
    };
    // Called for repairs, as the first connection came prepared. It captures the test's locals by
    // reference, so the controller must be gone before they are.
    c.alternateSpeechConnectionFactory = [&](const std::string& endpoint) {
      endpoints.push_back(endpoint);
      made.push_back(test::LoopbackAlternateSpeechConnection::open(peer.url(endpoint), world.scheduler()));
      return std::shared_ptr<AlternateSpeechStreamingConnection>(made.back());
    };
  });
  const std::string started = "[AlternateSpeechLiveRepair] session=1 phase=started";
  EXPECT_TRUE(lines(started).empty());

  // The first connection shows text, then the provider fails.
  speak(peer, 10);
  ASSERT_TRUE(eventually([&] { return lines(started).size() == 1; }));
  // The prepared connection was generation 1, so the first repair moves to 2. Events still
  // arriving from the old connection can be told apart by that number.
  EXPECT_EQ(lines(started), std::vector<std::string>{started + " repairStart=1 maximumStarts=2 transportGeneration=2 "
                                                               "captureContinues=true"});
  EXPECT_EQ(quality, std::vector<std::string>{"degraded live_transcription_repair"});
  EXPECT_EQ(endpoints, std::vector<std::string>{"/stt/websocket"});
  // The failed connection went away as going away.
  ASSERT_TRUE(eventually([&] { return peer.ending(0).has_value(); }));
  EXPECT_EQ(peer.ending(0)->closeCode, std::optional<int>(1001));

  // The new connection hears the session from its first byte, then live
  // audio.
  const std::string before = peer.audio(0);
  // Makes sure there is enough audio for the comparison below; a replay of nothing would match
  // trivially.
  ASSERT_GE(before.size(), 3200u);
  ASSERT_TRUE(eventually([&] { return peer.audioBytes(1) >= before.size(); }));
  EXPECT_EQ(engine->render(10), 10u);
  loop().runUntilIdle();
  ASSERT_TRUE(eventually([&] { return peer.audioBytes(1) >= before.size() + 3200; }));
  // Compared after live audio has followed, so this shows both that the replay is byte for byte
  // the same and that no live audio got in ahead of it.
  EXPECT_EQ(peer.audio(1).substr(0, before.size()), before);
  // The second connection sends "hello there" again for the replayed audio. The text must hold it
  // once, so the repaired transcript replaces the old one and is not appended to it.
  ASSERT_TRUE(eventually([&] { return !partials.empty() && partials.back() == "hello there general kenobi"; }));
  EXPECT_TRUE(logged("[AlternateSpeechTransport] session=1 transportGeneration=2 phase=provider_connected "
                     "requestIDPresent=true"));

  // The repaired text alone does not end the visible wait: the owner has to
  // show it. Once it does, quality is back, once.
  const std::string restored = "[AlternateSpeechLiveRepair] session=1 phase=visible_authority_restored";
  // The right text has been handed to the owner but not yet acknowledged, so the quality must
  // still read as degraded here.
  EXPECT_TRUE(lines(restored).empty());
  EXPECT_EQ(quality, std::vector<std::string>{"degraded live_transcription_repair"});
  controller->acknowledgeVisibleTranscript("hello there general kenobi");
  controller->acknowledgeVisibleTranscript("hello there general kenobi");
  // The text was acknowledged twice, and the second time must neither log nor report a recovery
  // again.
  EXPECT_EQ(lines(restored).size(), 1u);
  EXPECT_EQ(quality, (std::vector<std::string>{"degraded live_transcription_repair", "recovered"}));

  // A later failure of the new connection starts repair 2.
  EXPECT_EQ(engine->render(20), 20u);
  loop().runUntilIdle();
  ASSERT_TRUE(eventually([&] { return lines(started).size() == 2; }));
  EXPECT_EQ(lines(started).back(), started + " repairStart=2 maximumStarts=2 transportGeneration=3 captureContinues=true");
  ASSERT_TRUE(eventually([&] { return peer.audioBytes(2) > 0; }));
  // Two repairs made two connections here. The first one never went through the factory, which is
  // why the peer counts three in the end.
  EXPECT_EQ(endpoints.size(), 2u);
  // Noted after the second repair has its connection, so the comparison further down concerns the
  // third failure alone.
  const int tokensBeforeLimit = tokenRequests;

  // The third connection fails too: the limit is reached, the stream defers
  // without another connection and capture goes on.
  ASSERT_TRUE(
      eventually([&] { return !lines("[AlternateSpeechLiveRepair] session=1 phase=terminal_batch_deferred").empty(); }));
  loop().runUntilIdle();
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=terminal_batch_deferred"),
            std::vector<std::string>{"[AlternateSpeechLiveRepair] session=1 phase=terminal_batch_deferred "
                                     "reason=session_repair_limit repairStarts=2 captureContinues=true "
                                     "encryptedRecoveryContinues=true audioCursorAuthority=no_provider_audio_cursor"});
  // The limit counts starts: both are spent after two repairs, and the third failure must add
  // neither a start nor an endpoint.
  EXPECT_EQ(lines("[AlternateSpeechLiveRepair] session=1 phase=started").size(), 2u);
  EXPECT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(tokenRequests, tokensBeforeLimit);
  EXPECT_EQ(peer.server().connectionCount(), 3u);
  // The user is still recording and has heard of no failure; just the live text has stopped, and
  // the audio goes on to be transcribed in one piece later.
  EXPECT_EQ(controller->state(), State::recording);
  EXPECT_TRUE(failures.empty());
  // Ends the recording that is still running. The controller is then released before the test's
  // locals go, since its token and connection callbacks refer to them.
  controller->discard("test");
  controller.reset();
  connection.reset();
}

}  // namespace
}  // namespace rz
