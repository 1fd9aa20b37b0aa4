// The alternate provider's events as one session consumes them, one row per
// case: the event's type, the streaming mode, the state, its request id and
// the session and connection it was stamped with, against what the owner
// sees and the lines written.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechFailureDiagnostic.h"
#include "dictation/DictationController.h"
#include "dictation/HybridAppleBridge.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "providers/AlternateSpeechEvent.h"
#include "support/dictation_controller_fixture.h"
#include "services/BetaServiceError.h"
#include "support/dictation_controller_access.h"

namespace rz {
namespace {

using State = DictationController::State;
using Mode = AlternateSpeechStreamingConfiguration::Mode;
using Failure = std::tuple<uint64_t, std::string, std::string>;

AlternateSpeechSTTEvent event(const std::string& json) { return AlternateSpeechSTTEvent::decode(json); }

class AlternateSpeechEventsTest : public test::DictationControllerFixture {
 protected:
  std::shared_ptr<DictationController> make(Mode mode, State state) {
    DictationController::Configuration c;
    c.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech;
    c.streamingConfiguration.mode = mode;
    auto controller = makeController(std::move(c));
    observerOf(controller).onPartialTranscript = [this](const std::string& text) { partials.push_back(text); };
    observerOf(controller).onTranscript = [this](const std::string& text) { transcripts.push_back(text); };
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    observerOf(controller).onAutomaticTurnCompleted = [this](const DictationController::AutomaticTurnCompletion& turn) {
      turns.push_back(turn);
    };
    DictationControllerTestAccess::onRecoverableTransportFailure(*controller) =
        [this](uint64_t session, const std::string& message, const std::string& stage) {
          transportFailures.emplace_back(session, message, stage);
        };
    AlternateSpeechStreamingConfiguration configuration;
    configuration.mode = mode;
    DictationControllerTestAccess::setActiveStreamingConfiguration(*controller, configuration);
    controller->setState(state);
    return controller;
  }
  // The flow's lines, without the per-event observation record.
  std::vector<std::string> lines(test::CapturedDiagnostics& captured) {
    std::vector<std::string> kept;
    for (const auto& line : captured.messages()) {
      if (line.starts_with("[AlternateSpeechTranscript]") || line.starts_with("[DictationState]") ||
          line.starts_with("[AlternateSpeechAudioSummary]"))
        continue;
      if (line.starts_with("[AlternateSpeech") || line.starts_with("[HybridTranscription]")) kept.push_back(line);
    }
    return kept;
  }

  std::vector<std::string> partials;
  std::vector<std::string> transcripts;
  std::vector<std::string> failures;
  std::vector<DictationController::AutomaticTurnCompletion> turns;
  std::vector<Failure> transportFailures;
};

TEST_F(AlternateSpeechEventsTest, EachEventHasItsEffectAndLine) {
  struct Case {
    const char* name;
    Mode mode;
    State state;
    std::vector<std::string> before;  // consumed first, current stamps
    std::string event;
    uint64_t sessionOffset = 0;
    uint64_t generationOffset = 0;
    std::vector<std::string> lines;  // written by `event`
    std::vector<std::string> partials = {};
    std::vector<Failure> failures = {};
    std::vector<int64_t> turnIndexes = {};
  };
  const std::string authority =
      "[HybridTranscription] session=0 phase=transcription_authoritative event=transcript "
      "authorityReason=coverage_catch_up elapsedMilliseconds=-1 replacement=true appleWords=0 appleCharacters=0 "
      "alternateSpeechWords=2 alternateSpeechCharacters=11 appleStopped=true turnAuthority=alternateSpeech";
  const std::vector<Case> cases = {
      {"another session", Mode::manual, State::recording, {}, R"({"type":"transcript","is_final":true,"text":"hi"})",
       1, 0,
       {"[AlternateSpeechTransport] session=1 phase=stale_event_ignored eventGeneration=1 currentGeneration=1 "
        "type=transcript"}},
      {"an older connection", Mode::manual, State::recording, {}, R"({"type":"turn.end"})", 0, 1,
       {"[AlternateSpeechTransport] session=0 phase=stale_event_ignored eventGeneration=2 currentGeneration=1 "
        "type=turn.end"}},
      {"connected without a request", Mode::manual, State::recording, {}, R"({"type":"connected"})", 0, 0,
       {"[AlternateSpeechTransport] session=0 transportGeneration=1 phase=provider_connected requestIDPresent=false"}},
      {"a foreign request", Mode::manual, State::recording, {R"({"type":"connected","request_id":"r1"})"},
       R"({"type":"transcript","is_final":true,"text":"hello world","request_id":"r2"})", 0, 0,
       {"[AlternateSpeechTransport] session=0 transportGeneration=1 phase=request_id_mismatch_ignored "
        "type=transcript"}},
      {"a final transcript of the connected request", Mode::manual, State::recording,
       {R"({"type":"connected","request_id":"r1"})"},
       R"({"type":"transcript","is_final":true,"text":"hello world","request_id":"r1"})", 0, 0,
       {authority, "[AlternateSpeech] session=0 transcript final=true deltaCharacters=11 totalCharacters=11"},
       {"hello world"}},
      {"a transcript without a request id after connected", Mode::manual, State::recording,
       {R"({"type":"connected","request_id":"r1"})"}, R"({"type":"transcript","text":"hello world"})", 0, 0,
       {"[AlternateSpeech] session=0 transcript final=false deltaCharacters=11 totalCharacters=0"}},
      {"a transcript with automatic turns", Mode::automaticTurns, State::recording, {},
       R"({"type":"transcript","is_final":true,"text":"hi"})", 0, 0, {}},
      {"a turn in manual mode", Mode::manual, State::recording, {}, R"({"type":"turn.update","transcript":"hi"})", 0,
       0, {}},
      {"turn start", Mode::automaticTurns, State::recording, {}, R"({"type":"turn.start"})", 0, 0,
       {"[AlternateSpeech] session=0 automatic_turn type=turn.start"}},
      {"turn update", Mode::automaticTurns, State::recording, {R"({"type":"turn.start"})"},
       R"({"type":"turn.update","transcript":"hello world"})", 0, 0,
       {"[HybridTranscription] session=0 phase=transcription_authoritative event=turn.update "
        "authorityReason=coverage_catch_up elapsedMilliseconds=-1 replacement=true appleWords=0 appleCharacters=0 "
        "alternateSpeechWords=2 alternateSpeechCharacters=11 appleStopped=true turnAuthority=alternateSpeech",
        "[AlternateSpeech] session=0 automatic_turn type=turn.update totalCharacters=11"},
       {"hello world"}},
      {"turn end accepted", Mode::automaticTurns, State::recording,
       {R"({"type":"turn.start"})", R"({"type":"turn.update","transcript":"hello world"})"},
       R"({"type":"turn.end","transcript":"hello world"})", 0, 0,
       {"[AlternateSpeech] session=0 automatic_turn completed=true turnIndex=1 cumulativeWords=2 "
        "connectionContinues=true",
        "[AlternateSpeech] session=0 automatic_turn type=turn.end totalCharacters=11"},
       {"hello world"}, {}, {1}},
      {"empty turn end", Mode::automaticTurns, State::recording, {R"({"type":"turn.resume"})"},
       R"({"type":"turn.end","transcript":"  "})", 0, 0,
       {"[AlternateSpeech] session=0 automatic_turn completed=false emptyTurnIgnored=true acceptedTurnCount=0 "
        "connectionContinues=true",
        "[AlternateSpeech] session=0 automatic_turn type=turn.end totalCharacters=0"}},
      {"turn end without a turn", Mode::automaticTurns, State::finishing, {}, R"({"type":"turn.end","transcript":"x"})",
       0, 0,
       {"[AlternateSpeech] session=0 automatic_turn completed=false duplicateFinalIgnored=true acceptedTurnCount=0 "
        "connectionContinues=false",
        "[AlternateSpeech] session=0 automatic_turn type=turn.end totalCharacters=0"}},
      {"error without details", Mode::manual, State::recording, {}, R"({"type":"error"})", 0, 0,
       {"[AlternateSpeechTransport] session=0 phase=failed provider_error code=none status=none "
        "encryptedRecovery=true"},
       {}, {{0, "AlternateSpeech transcription failed.", "providerTerminal"}}},
      {"error with code and status", Mode::automaticTurns, State::finishing, {},
       R"({"type":"error","error_code":"abc","status_code":503})", 0, 0,
       {"[AlternateSpeechTransport] session=0 phase=failed provider_error code=abc status=503 "
        "encryptedRecovery=true"},
       {}, {{0, "AlternateSpeech transcription failed (abc).", "providerTerminal"}}},
      {"flush done while recording", Mode::manual, State::recording, {}, R"({"type":"flush_done"})", 0, 0, {}},
      {"flush done with automatic turns", Mode::automaticTurns, State::finishing, {}, R"({"type":"flush_done"})", 0, 0,
       {}},
      {"done in manual mode", Mode::manual, State::finishing, {}, R"({"type":"done"})", 0, 0, {}},
      {"done before any finish command", Mode::automaticTurns, State::finishing,
       {R"({"type":"turn.start"})", R"({"type":"turn.update","transcript":"ok"})",
        R"({"type":"turn.end","transcript":"ok"})"},
       R"({"type":"done"})", 0, 0,
       {"[AlternateSpeech] terminal received source=done finishCommandInitiated=false finishCommandSent=false "
        "finalTurn=true turnInProgress=false replacementContinuityUnresolved=false transcriptEmpty=false "
        "action=recover",
        "[AlternateSpeechTransport] session=0 phase=failed incomplete_terminal_receipt source=done "
        "finish_command_initiated=false finish_command_sent=false final_turn=true turn_in_progress=false "
        "transcript_empty=false encryptedRecovery=true"},
       {}, {{0, "AlternateSpeech ended before the Auto-640 transcript drain was proven.", "providerTerminal"}}},
      {"an unknown type", Mode::manual, State::recording, {}, R"({"type":"speech.started","extra":1})", 0, 0,
       {"[AlternateSpeech] ignored event type=speech.started"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    partials.clear();
    turns.clear();
    transportFailures.clear();
    auto controller = make(c.mode, c.state);
    const uint64_t session = controller->currentSessionID();
    const uint64_t generation = DictationControllerTestAccess::alternateSpeechTransportGeneration(*controller);
    for (const auto& earlier : c.before)
      DictationControllerTestAccess::consumeAlternateSpeechEvent(*controller, session, generation, event(earlier));
    partials.clear();
    turns.clear();
    test::CapturedDiagnostics captured;
    DictationControllerTestAccess::consumeAlternateSpeechEvent(*controller, session + c.sessionOffset,
                                                               generation + c.generationOffset, event(c.event));
    platform::MainLoop::shared().runUntilIdle();
    EXPECT_EQ(lines(captured), c.lines);
    EXPECT_EQ(partials, c.partials);
    EXPECT_EQ(transportFailures, c.failures);
    std::vector<int64_t> indexes;
    for (const auto& turn : turns) indexes.push_back(turn.turnIndex);
    EXPECT_EQ(indexes, c.turnIndexes);
  }
}

TEST_F(AlternateSpeechEventsTest, TheAlternateTextIsHeldUntilItCoversTheOnDeviceWordsThenTakesAuthorityOnce) {
  struct Case {
    const char* name;
    int64_t appleWords;
    std::vector<std::string> texts;  // successive final transcript texts
    std::vector<std::string> partials;
    std::vector<std::string> hybridLines;
  };
  const std::vector<Case> cases = {
      {"five on-device words", 5, {"one two three four", "five"}, {"one two three four five"},
       {"[HybridTranscription] session=0 phase=transcription_catch_up_held event=transcript appleWords=5 "
        "appleCharacters=24 alternateSpeechWords=4 alternateSpeechCharacters=18 visibleAuthority=apple",
        "[HybridTranscription] session=0 phase=transcription_authoritative event=transcript "
        "authorityReason=coverage_catch_up elapsedMilliseconds=-1 replacement=true appleWords=5 appleCharacters=24 "
        "alternateSpeechWords=5 alternateSpeechCharacters=23 appleStopped=true turnAuthority=alternateSpeech"}},
      {"no on-device words", 0, {"one", "two"}, {"one", "one two"},
       {"[HybridTranscription] session=0 phase=transcription_authoritative event=transcript "
        "authorityReason=coverage_catch_up elapsedMilliseconds=-1 replacement=true appleWords=0 appleCharacters=0 "
        "alternateSpeechWords=1 alternateSpeechCharacters=3 appleStopped=true turnAuthority=alternateSpeech"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    partials.clear();
    auto controller = make(Mode::manual, State::recording);
    DictationControllerTestAccess::hybridAppleBridge(*controller)->provisionalWords = c.appleWords;
    DictationControllerTestAccess::hybridAppleBridge(*controller)->provisionalCharacters = c.appleWords == 0 ? 0 : 24;
    test::CapturedDiagnostics captured;
    for (const auto& text : c.texts)
      DictationControllerTestAccess::consumeAlternateSpeechEvent(
          *controller, 0, 1, event(R"({"type":"transcript","is_final":true,"text":")" + text + R"("})"));
    // A second establishment changes nothing and writes nothing.
    DictationControllerTestAccess::establishAlternateSpeechAuthority(*controller, 0, "turn.end",
                                                                     "explicit_finish_final_turn");
    EXPECT_EQ(partials, c.partials);
    EXPECT_EQ(captured.messages("[HybridTranscription]"), c.hybridLines);
    EXPECT_TRUE(DictationControllerTestAccess::hybridAlternateSpeechAuthorityEstablished(*controller));
    // The on-device lane stopped; its counts stay for the session's record.
    EXPECT_EQ(DictationControllerTestAccess::hybridAppleBridge(*controller)->session(), nullptr);
    EXPECT_EQ(DictationControllerTestAccess::hybridAppleBridge(*controller)->latestProvisionalTranscript, "");
    EXPECT_EQ(DictationControllerTestAccess::hybridAppleBridge(*controller)->provisionalWords, c.appleWords);
  }
}

TEST_F(AlternateSpeechEventsTest, FlushDoneCompletesAFinishingManualSessionOnce) {
  auto controller = make(Mode::manual, State::finishing);
  test::CapturedDiagnostics captured;
  DictationControllerTestAccess::consumeAlternateSpeechEvent(
      *controller, 0, 1, event(R"({"type":"transcript","is_final":true,"text":"done now"})"));
  DictationControllerTestAccess::consumeAlternateSpeechEvent(*controller, 0, 1, event(R"({"type":"flush_done"})"));
  DictationControllerTestAccess::consumeAlternateSpeechEvent(*controller, 0, 1, event(R"({"type":"flush_done"})"));
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(transcripts, std::vector<std::string>{"done now"});
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(controller->state(), State::idle);
  // The second arrives while the first one's completion is in flight.
  EXPECT_EQ(captured.messages("[AlternateSpeech] session=0 flush_done"),
            std::vector<std::string>(2, "[AlternateSpeech] session=0 flush_done received mode=manual"));
  EXPECT_EQ(captured.messages("[AlternateSpeech] duplicate"),
            std::vector<std::string>{"[AlternateSpeech] duplicate flush_done ignored session=0"});
}

TEST_F(AlternateSpeechEventsTest, LaneFailuresAreStaleDocumentedClosesOrRecoverableFailures) {
  struct Case {
    const char* name;
    uint64_t generation;
    bool recover;
    bool documentedClose;
    std::vector<std::string> lines;
    std::vector<Failure> failures;
    std::vector<std::string> ownerFailures;
  };
  const std::vector<Case> cases = {
      {"older connection", 7, true, false,
       {"[AlternateSpeechTransport] session=0 phase=stale_failure_ignored eventGeneration=7 currentGeneration=1"},
       {}, {}},
      {"documented close without a final turn", 1, true, true,
       {"[AlternateSpeech] terminal received source=server_close finishCommandInitiated=false "
        "finishCommandSent=false finalTurn=false turnInProgress=false replacementContinuityUnresolved=false "
        "transcriptEmpty=true action=recover",
        "[AlternateSpeechTransport] session=0 phase=failed d encryptedRecovery=true"},
       {{0, "m", "streamingReceive"}}, {}},
      {"recoverable", 1, true, false, {"[AlternateSpeechTransport] session=0 phase=failed d encryptedRecovery=true"},
       {{0, "m", "streamingReceive"}}, {}},
      {"not recoverable", 1, false, false,
       {"[AlternateSpeechTransport] session=0 phase=failed d encryptedRecovery=false"}, {},
       {"Something went wrong with dictation. Please try again."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transportFailures.clear();
    failures.clear();
    auto controller = make(Mode::automaticTurns, State::finishing);
    test::CapturedDiagnostics captured;
    // The sink's delivery, as the lanes make it.
    DictationControllerTestAccess::consumeAlternateSpeechFailure(*controller, 0, c.generation, "m", "d",
                                                                 "streamingReceive", c.recover, c.documentedClose);
    EXPECT_EQ(lines(captured), c.lines);
    EXPECT_EQ(transportFailures, c.failures);
    // What a recoverable failure costs the owner is the failure ladder's.
    if (!c.recover) EXPECT_EQ(failures, c.ownerFailures);
  }
}

TEST(AlternateSpeechFailureDiagnosticTest, DiagnosticsAndDocumentedClosesAreReadFromTheError) {
  using platform::NativeError;
  using platform::NativeErrorException;
  auto receive = [](std::optional<int> code, std::exception_ptr underlying) {
    return std::make_exception_ptr(AlternateSpeechWebSocketReceiveFailure(code, underlying));
  };
  const auto urlError = std::make_exception_ptr(NativeErrorException(NativeError{"NSURLErrorDomain", -1005, "lost"}));
  const auto notConnected = std::make_exception_ptr(NativeErrorException(NativeError::posix(ENOTCONN)));
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string diagnostic;
    bool documentedClose;
  };
  const std::vector<Case> cases = {
      {"revoked account", std::make_exception_ptr(BetaServiceError::revoked()), "category=revoked", false},
      {"unconfigured account", std::make_exception_ptr(BetaServiceError::unconfigured()), "category=unconfigured",
       false},
      {"rate limited", std::make_exception_ptr(BetaServiceError::signInRateLimited()),
       "category=sign_in_rate_limited", false},
      {"close 4000 over a URL error", receive(4000, urlError),
       "type=NativeErrorException domain=NSURLErrorDomain code=-1005 webSocketCloseCode=4000", false},
      {"close 1000", receive(1000, notConnected),
       "type=NativeErrorException domain=NSPOSIXErrorDomain code=57 webSocketCloseCode=1000", true},
      {"close 1006", receive(1006, notConnected),
       "type=NativeErrorException domain=NSPOSIXErrorDomain code=57 webSocketCloseCode=1006", false},
      // A close code after opening decides alone, whatever error carried it.
      {"close 1000 over a URL error", receive(1000, urlError),
       "type=NativeErrorException domain=NSURLErrorDomain code=-1005 webSocketCloseCode=1000", true},
      {"close 1001", receive(1001, notConnected),
       "type=NativeErrorException domain=NSPOSIXErrorDomain code=57 webSocketCloseCode=1001", false},
      {"close 1011", receive(1011, urlError),
       "type=NativeErrorException domain=NSURLErrorDomain code=-1005 webSocketCloseCode=1011", false},
      {"a URL error without a close code", receive(std::nullopt, urlError),
       "type=NativeErrorException domain=NSURLErrorDomain code=-1005", false},
      {"not connected without a close code", receive(std::nullopt, notConnected),
       "type=NativeErrorException domain=NSPOSIXErrorDomain code=57", true},
      {"bare not connected", notConnected, "type=NativeErrorException domain=NSPOSIXErrorDomain code=57", true},
      {"connection lost", urlError, "type=NativeErrorException domain=NSURLErrorDomain code=-1005", false},
      {"malformed event",
       std::make_exception_ptr(AlternateSpeechProtocolError(AlternateSpeechProtocolError::Case::malformedEvent)),
       "type=AlternateSpeechProtocolError domain=rz.error code=0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlternateSpeechFailureDiagnostic::value(c.error), c.diagnostic);
    EXPECT_EQ(AlternateSpeechAutomaticServerClosePolicy::matches(c.error), c.documentedClose);
  }
}

}  // namespace
}  // namespace rz
