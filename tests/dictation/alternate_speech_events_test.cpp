// The alternate provider's events as one recording's lane consumes them
// over a fake host, one row per case: the event's type, the streaming mode,
// the session's phase, its request id and the session and connection it was
// stamped with, against what the session is asked to show and do and the
// lines written. No recovery recording stands beside these streams, so a
// transport failure ends the session with its message.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechFailureDiagnostic.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/HybridAppleBridge.h"
#include "fake_alternate_lane_host.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "providers/AlternateSpeechEvent.h"
#include "services/BetaServiceError.h"

namespace rz {
namespace {

using Phase = DictationAlternateLane::Phase;
using Mode = AlternateSpeechStreamingConfiguration::Mode;
using Lines = std::vector<std::string>;

// Rows keep the event as raw JSON and decode it here, so what a row expects covers the decoding as
// well as the lane's answer to the decoded event.
AlternateSpeechSTTEvent event(const std::string& json) { return AlternateSpeechSTTEvent::decode(json); }

// The host and the tracker come from the base fixture and are shared by the rows of a test, while
// each row gets a lane of its own. `make` therefore resets both before building the lane, and the
// readers below sort what was recorded since into log lines, requests to the session and failures
// the tracker heard.
class AlternateSpeechEventsTest : public test::AlternateLaneFixture {
 protected:
  // A recording of session 0 under `mode`, its session in `phase`.
  std::unique_ptr<DictationAlternateLane> make(Mode mode, Phase phase) {
    // The session id and phase go into the host before the lane is built. The expected lines spell
    // out `session=0`, so another id here would break them.
    host.session = 0;
    host.currentPhase = phase;
    // A row can end with the alternate text in authority. Left set, the flag would let the next
    // row start as if its text had already covered the on-device words.
    host.authority = false;
    host.calls.clear();
    host.turns.clear();
    // `failedStages` and `failedSignals` read the tracker's whole list, so a failure left over
    // from the row before would be counted against this one.
    tracker->calls.clear();
    AlternateSpeechStreamingConfiguration configuration;
    configuration.mode = mode;
    auto lane = makeLane(configuration);
    // Forgetting comes last, so anything logged while the lane was being built stays out of the
    // row's expected lines.
    forgetLines();
    return lane;
  }
  // The flow's lines since `make`, without the per-event observation record.
  Lines lines() {
    // The two per-event records have to be skipped before the wider test:
    // `[AlternateSpeechTranscript]` also begins with `[AlternateSpeech` and would be kept. That
    // prefix has no closing bracket on purpose, since it must take in both `[AlternateSpeech]` and
    // `[AlternateSpeechTransport]`.
    Lines kept;
    for (const auto& line : linesStartingWith("[")) {
      if (line.starts_with("[AlternateSpeechTranscript]") || line.starts_with("[AlternateSpeechAudioSummary]"))
        continue;
      if (line.starts_with("[AlternateSpeech") || line.starts_with("[HybridTranscription]")) kept.push_back(line);
    }
    return kept;
  }
  // What the lane asked the session of one kind ("partial", "fail", ...),
  // without the kind.
  Lines asked(const std::string& kind) {
    // A call is recorded as its kind, a space and its text. Matching the kind with the space keeps
    // a longer kind that starts alike from matching, and `kind.size() + 1` cuts both off: "partial
    // hello world" gives "hello world".
    Lines texts;
    for (const auto& call : host.calls)
      if (call.starts_with(kind + " ")) texts.push_back(call.substr(kind.size() + 1));
    return texts;
  }
  // The stages of the transport failures the tracker heard.
  Lines failedStages() {
    // The marker " stage=" is 7 characters long, so the value starts at `at + 7` and runs to the
    // next space. When the stage is the last field, `find` returns `npos`; the length is then far
    // larger than the rest of the string and `substr` stops at its end. A call without a stage is
    // left out.
    Lines stages;
    for (const auto& call : tracker->calls) {
      const auto at = call.find(" stage=");
      if (call.starts_with("transport ") && at != std::string::npos)
        stages.push_back(call.substr(at + 7, call.find(' ', at + 1) - at - 7));
    }
    return stages;
  }
  // The same failures as the tracker heard them: what failed, where, and
  // its code.
  Lines failedSignals() {
    // Keeps the rest of the call from "signal=" on, dropping the space before it, so that signal,
    // stage and an optional code are compared as one string, such as "signal=provider_error
    // stage=provider_terminal code=503".
    Lines signals;
    for (const auto& call : tracker->calls) {
      const auto at = call.find(" signal=");
      if (call.starts_with("transport ") && at != std::string::npos) signals.push_back(call.substr(at + 1));
    }
    return signals;
  }
};

// Each row first brings the lane into a state with its `before` events, then measures one event
// alone. The five checks compare whole lists, so a row that leaves a field out claims that nothing
// of that kind happened.
TEST_F(AlternateSpeechEventsTest, EachEventHasItsEffectAndLine) {
  struct Case {
    const char* name;
    Mode mode;
    Phase phase;
    std::vector<std::string> before;  // consumed first, current stamps
    std::string event;
    // Added to the current session id. With 1, the event is stamped for session 1 while the host
    // is in session 0, and it must leave one stale line and no other effect.
    uint64_t sessionOffset = 0;
    // Added to the lane's connection number. A new lane is at 1, so an offset of 1 stamps the
    // event with generation 2, which is ignored because it differs from the current one.
    uint64_t generationOffset = 0;
    std::vector<std::string> lines;  // written by `event`
    std::vector<std::string> partials = {};
    // The session ended with this message, after this failure.
    std::vector<std::string> failures = {};
    // A transport failure goes two ways: its message ends the session and its signal reaches the
    // tracker. Rows that fail name both, so losing either one is noticed.
    std::vector<std::string> failedSignals = {};
    // The indexes of the turns the host was told of. An empty or duplicate turn end must add none,
    // and the first accepted one is number 1.
    std::vector<int64_t> turnIndexes = {};
  };
  // The on-device side has no words here, so the first final text covers it at once: "hello world"
  // counts as 2 words and 11 characters against 0 and 0.
  const std::string authority =
      "[HybridTranscription] session=0 phase=transcription_authoritative event=transcript "
      "authorityReason=coverage_catch_up elapsedMilliseconds=-1 replacement=true appleWords=0 appleCharacters=0 "
      "alternateSpeechWords=2 alternateSpeechCharacters=11 appleStopped=true turnAuthority=alternateSpeech";
  // Mode decides which events count: transcripts act in manual mode and turns in automatic mode,
  // and the crossed pairs expect silence. A request id is refused when it differs from the
  // connected one, yet a transcript carrying none is accepted. An interim transcript is logged
  // with its 11 characters but leaves the total at 0 and shows nothing. In the "done" row a turn
  // has been accepted, yet the session still fails, because no finish command was started or sent.
  const std::vector<Case> cases = {
      {"another session", Mode::manual, Phase::recording, {}, R"({"type":"transcript","is_final":true,"text":"hi"})",
       1, 0,
       {"[AlternateSpeechTransport] session=1 phase=stale_event_ignored eventGeneration=1 currentGeneration=1 "
        "type=transcript"}},
      {"an older connection", Mode::manual, Phase::recording, {}, R"({"type":"turn.end"})", 0, 1,
       {"[AlternateSpeechTransport] session=0 phase=stale_event_ignored eventGeneration=2 currentGeneration=1 "
        "type=turn.end"}},
      {"connected without a request", Mode::manual, Phase::recording, {}, R"({"type":"connected"})", 0, 0,
       {"[AlternateSpeechTransport] session=0 transportGeneration=1 phase=provider_connected requestIDPresent=false"}},
      {"a foreign request", Mode::manual, Phase::recording, {R"({"type":"connected","request_id":"r1"})"},
       R"({"type":"transcript","is_final":true,"text":"hello world","request_id":"r2"})", 0, 0,
       {"[AlternateSpeechTransport] session=0 transportGeneration=1 phase=request_id_mismatch_ignored "
        "type=transcript"}},
      {"a final transcript of the connected request", Mode::manual, Phase::recording,
       {R"({"type":"connected","request_id":"r1"})"},
       R"({"type":"transcript","is_final":true,"text":"hello world","request_id":"r1"})", 0, 0,
       {authority, "[AlternateSpeech] session=0 transcript final=true deltaCharacters=11 totalCharacters=11"},
       {"hello world"}},
      {"a transcript without a request id after connected", Mode::manual, Phase::recording,
       {R"({"type":"connected","request_id":"r1"})"}, R"({"type":"transcript","text":"hello world"})", 0, 0,
       {"[AlternateSpeech] session=0 transcript final=false deltaCharacters=11 totalCharacters=0"}},
      {"a transcript with automatic turns", Mode::automaticTurns, Phase::recording, {},
       R"({"type":"transcript","is_final":true,"text":"hi"})", 0, 0, {}},
      {"a turn in manual mode", Mode::manual, Phase::recording, {}, R"({"type":"turn.update","transcript":"hi"})", 0,
       0, {}},
      {"turn start", Mode::automaticTurns, Phase::recording, {}, R"({"type":"turn.start"})", 0, 0,
       {"[AlternateSpeech] session=0 automatic_turn type=turn.start"}},
      {"turn update", Mode::automaticTurns, Phase::recording, {R"({"type":"turn.start"})"},
       R"({"type":"turn.update","transcript":"hello world"})", 0, 0,
       {"[HybridTranscription] session=0 phase=transcription_authoritative event=turn.update "
        "authorityReason=coverage_catch_up elapsedMilliseconds=-1 replacement=true appleWords=0 appleCharacters=0 "
        "alternateSpeechWords=2 alternateSpeechCharacters=11 appleStopped=true turnAuthority=alternateSpeech",
        "[AlternateSpeech] session=0 automatic_turn type=turn.update totalCharacters=11"},
       {"hello world"}},
      {"turn end accepted", Mode::automaticTurns, Phase::recording,
       {R"({"type":"turn.start"})", R"({"type":"turn.update","transcript":"hello world"})"},
       R"({"type":"turn.end","transcript":"hello world"})", 0, 0,
       {"[AlternateSpeech] session=0 automatic_turn completed=true turnIndex=1 cumulativeWords=2 "
        "connectionContinues=true",
        "[AlternateSpeech] session=0 automatic_turn type=turn.end totalCharacters=11"},
       {"hello world"}, {}, {}, {1}},
      {"empty turn end", Mode::automaticTurns, Phase::recording, {R"({"type":"turn.resume"})"},
       R"({"type":"turn.end","transcript":"  "})", 0, 0,
       {"[AlternateSpeech] session=0 automatic_turn completed=false emptyTurnIgnored=true acceptedTurnCount=0 "
        "connectionContinues=true",
        "[AlternateSpeech] session=0 automatic_turn type=turn.end totalCharacters=0"}},
      {"turn end without a turn", Mode::automaticTurns, Phase::finishing, {}, R"({"type":"turn.end","transcript":"x"})",
       0, 0,
       {"[AlternateSpeech] session=0 automatic_turn completed=false duplicateFinalIgnored=true acceptedTurnCount=0 "
        "connectionContinues=false",
        "[AlternateSpeech] session=0 automatic_turn type=turn.end totalCharacters=0"}},
      {"error without details", Mode::manual, Phase::recording, {}, R"({"type":"error"})", 0, 0,
       {"[AlternateSpeechTransport] session=0 phase=failed provider_error code=none status=none "
        "encryptedRecovery=true"},
       {}, {"AlternateSpeech transcription failed."}, {"signal=provider_error stage=provider_terminal"}},
      {"error with code and status", Mode::automaticTurns, Phase::finishing, {},
       R"({"type":"error","error_code":"abc","status_code":503})", 0, 0,
       {"[AlternateSpeechTransport] session=0 phase=failed provider_error code=abc status=503 "
        "encryptedRecovery=true"},
       {}, {"AlternateSpeech transcription failed (abc)."},
       {"signal=provider_error stage=provider_terminal code=503"}},
      {"flush done while recording", Mode::manual, Phase::recording, {}, R"({"type":"flush_done"})", 0, 0, {}},
      {"flush done with automatic turns", Mode::automaticTurns, Phase::finishing, {}, R"({"type":"flush_done"})", 0, 0,
       {}},
      {"done in manual mode", Mode::manual, Phase::finishing, {}, R"({"type":"done"})", 0, 0, {}},
      {"done before any finish command", Mode::automaticTurns, Phase::finishing,
       {R"({"type":"turn.start"})", R"({"type":"turn.update","transcript":"ok"})",
        R"({"type":"turn.end","transcript":"ok"})"},
       R"({"type":"done"})", 0, 0,
       {"[AlternateSpeech] terminal received source=done finishCommandInitiated=false finishCommandSent=false "
        "finalTurn=true turnInProgress=false replacementContinuityUnresolved=false transcriptEmpty=false "
        "action=recover",
        "[AlternateSpeechTransport] session=0 phase=failed incomplete_terminal_receipt source=done "
        "finish_command_initiated=false finish_command_sent=false final_turn=true turn_in_progress=false "
        "transcript_empty=false encryptedRecovery=true"},
       {}, {"AlternateSpeech ended before the Auto-640 transcript drain was proven."},
       {"signal=incomplete_terminal stage=provider_terminal"}},
      {"an unknown type", Mode::manual, Phase::recording, {}, R"({"type":"speech.started","extra":1})", 0, 0,
       {"[AlternateSpeech] ignored event type=speech.started"}},
  };
  for (const auto& c : cases) {
    // The rows share the assertions below, so the name in the trace is what tells which row
    // failed.
    SCOPED_TRACE(c.name);
    auto lane = make(c.mode, c.phase);
    const uint64_t session = host.session;
    // Read from the lane instead of being written as 1, so that the offsets are always relative to
    // the connection this lane is really on.
    const uint64_t generation = lane->session().transportGeneration();
    // These carry the current stamps, since stale ones would be ignored and the state the row
    // depends on, such as a connected request id or an open turn, would never come about.
    for (const auto& earlier : c.before) lane->consumeEvent(session, generation, event(earlier));
    // Drops what the earlier events caused. The tracker's calls are not cleared here, so a
    // `before` event that made the transport fail would show up in the row's `failedSignals`.
    host.calls.clear();
    host.turns.clear();
    forgetLines();
    lane->consumeEvent(session + c.sessionOffset, generation + c.generationOffset, event(c.event));
    drain();
    // The order of the lines counts as well: a text that takes authority logs the change of
    // authority first and its own transcript or turn line second.
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(asked("partial"), c.partials);
    EXPECT_EQ(asked("fail"), c.failures);
    EXPECT_EQ(failedSignals(), c.failedSignals);
    EXPECT_EQ(host.turns, c.turnIndexes);
  }
}

// Texts are fed one after another and the lane compares word counts after each. Until the
// alternate text has as many words as the on-device one it is held and not shown; the text that
// closes the gap takes authority, and later texts are shown without another authority line.
TEST_F(AlternateSpeechEventsTest, TheAlternateTextIsHeldUntilItCoversTheOnDeviceWordsThenTakesAuthorityOnce) {
  struct Case {
    const char* name;
    // How many words the on-device lane claims to have. This is the bar that the alternate text
    // must reach; 0 means that the first word is enough.
    int64_t appleWords;
    // The pieces are joined as they stand, so a piece that starts a new word brings its own
    // leading space: "one" and " two" become "one two".
    std::vector<std::string> texts;  // successive final transcript texts
    // What the session was asked to show. A held text adds no entry, so two texts give one partial
    // in the first row and two in the second.
    std::vector<std::string> partials;
    std::vector<std::string> hybridLines;
  };
  // In the first row 4 words against 5 are held, and " five" makes it 5 against 5. Authority
  // passes with 23 characters against 24, so the words decide and the characters are merely
  // reported. In the second row 1 word against 0 is enough, and " two" then updates the text
  // without a second authority line.
  const std::vector<Case> cases = {
      {"five on-device words", 5, {"one two three four", " five"}, {"one two three four five"},
       {"[HybridTranscription] session=0 phase=transcription_catch_up_held event=transcript appleWords=5 "
        "appleCharacters=24 alternateSpeechWords=4 alternateSpeechCharacters=18 visibleAuthority=apple",
        "[HybridTranscription] session=0 phase=transcription_authoritative event=transcript "
        "authorityReason=coverage_catch_up elapsedMilliseconds=-1 replacement=true appleWords=5 appleCharacters=24 "
        "alternateSpeechWords=5 alternateSpeechCharacters=23 appleStopped=true turnAuthority=alternateSpeech"}},
      {"no on-device words", 0, {"one", " two"}, {"one", "one two"},
       {"[HybridTranscription] session=0 phase=transcription_authoritative event=transcript "
        "authorityReason=coverage_catch_up elapsedMilliseconds=-1 replacement=true appleWords=0 appleCharacters=0 "
        "alternateSpeechWords=1 alternateSpeechCharacters=3 appleStopped=true turnAuthority=alternateSpeech"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lane = make(Mode::manual, Phase::recording);
    const auto& bridge = onDevice.bridge();
    // The counters must be in place before the first event, because coverage is judged as each
    // text arrives.
    bridge->provisionalWords = c.appleWords;
    // The on-device text below is 23 characters long, while the counter says 24. The expected
    // lines show 24, which proves that the log takes the counter and does not measure the text.
    bridge->provisionalCharacters = c.appleWords == 0 ? 0 : 24;
    // Set in both rows, even where the word count is 0. That row still gives authority at the
    // first word, so the count is what holds the alternate text back, not the presence of
    // on-device text.
    bridge->latestProvisionalTranscript = "one two three four five";
    // The stamps 0 and 1 are the session set by `make` and the first connection of a new lane. The
    // text is pasted into the JSON without escaping, so a row's text must not hold quotes or
    // backslashes.
    for (const auto& text : c.texts)
      lane->consumeEvent(0, 1, event(R"({"type":"transcript","is_final":true,"text":")" + text + R"("})"));
    // A second establishment changes nothing and writes nothing.
    lane->establishAuthority(0, "turn.end", "explicit_finish_final_turn");
    EXPECT_EQ(asked("partial"), c.partials);
    // Read after the repeated establishment with its different event and reason, so a second
    // authority line from that call would make the lists differ.
    EXPECT_EQ(linesStartingWith("[HybridTranscription]"), c.hybridLines);
    EXPECT_TRUE(host.authority);
    // The on-device lane stopped; its counts stay for the session's record.
    EXPECT_EQ(bridge->session(), nullptr);
    EXPECT_EQ(bridge->latestProvisionalTranscript, "");
    EXPECT_EQ(bridge->provisionalWords, c.appleWords);
  }
}

// The lane receives failures already described: "m" is the message the session ends with and "d"
// the text put in the log line. The stage passed as "streamingReceive" reaches the tracker as
// "streaming_receive".
TEST_F(AlternateSpeechEventsTest, LaneFailuresAreStaleDocumentedClosesOrRecoverableFailures) {
  struct Case {
    const char* name;
    // Compared with the lane's connection, which is 1. The row with 7 expects the stale line
    // alone: neither the tracker nor the session hears of a failure from a connection no longer in
    // use.
    uint64_t generation;
    // Written to the log as `encryptedRecovery`. When true the tracker hears the failure too; when
    // false the session ends with the message and the tracker is told nothing.
    bool recover;
    // A documented close is first weighed as a terminal receipt. No turn was accepted here, so the
    // verdict is `action=recover` and the close goes on as an ordinary recoverable failure, which
    // explains that row's second line.
    bool documentedClose;
    std::vector<std::string> lines;
    // The stages the tracker heard of, and the messages the session ended with.
    std::vector<std::string> failedStages;
    std::vector<std::string> failures;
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
       {"streaming_receive"}, {"m"}},
      {"recoverable", 1, true, false, {"[AlternateSpeechTransport] session=0 phase=failed d encryptedRecovery=true"},
       {"streaming_receive"}, {"m"}},
      // Not the transport's to repair: the session ends at once.
      {"not recoverable", 1, false, false,
       {"[AlternateSpeechTransport] session=0 phase=failed d encryptedRecovery=false"}, {}, {"m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lane = make(Mode::automaticTurns, Phase::finishing);
    // The sink's delivery, as the transport's lanes make it.
    lane->consumeFailure(0, c.generation, "m", "d", "streamingReceive", c.recover, c.documentedClose);
    // Checked before `drain`, unlike in the event table: the line, the tracker's call and the end
    // of the session must have happened by the time `consumeFailure` returns.
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(failedStages(), c.failedStages);
    EXPECT_EQ(asked("fail"), c.failures);
    // Lets work still queued run while this row's lane exists, instead of leaving it for the next
    // row.
    drain();
  }
}

// Both readers take just the error, so no lane or host is needed. One gives the text for the log
// and the other decides whether the server's close counts as the documented one; each row states
// both answers for the same error.
TEST(AlternateSpeechFailureDiagnosticTest, DiagnosticsAndDocumentedClosesAreReadFromTheError) {
  using platform::NativeError;
  using platform::NativeErrorException;
  // Wraps an underlying error the way a failed WebSocket receive does, with the close code if
  // there was one. `std::nullopt` stands for a connection that broke without a close code.
  auto receive = [](std::optional<int> code, std::exception_ptr underlying) {
    return std::make_exception_ptr(AlternateSpeechWebSocketReceiveFailure(code, underlying));
  };
  const auto urlError = std::make_exception_ptr(NativeErrorException(NativeError{"NSURLErrorDomain", -1005, "lost"}));
  // Appears in the expected texts as code 57, the value `ENOTCONN` has on Apple platforms.
  const auto notConnected = std::make_exception_ptr(NativeErrorException(NativeError::posix(ENOTCONN)));
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string diagnostic;
    // True for close code 1000 whatever error it wraps, and for a socket that is not connected
    // when there is no code. Any other code makes it false, even over the same not-connected
    // error, as the 1006 row shows.
    bool documentedClose;
  };
  // For a failed receive the text names the wrapped error, not the wrapper, and adds the close
  // code when there is one. Account errors give a category in place of type, domain and code. The
  // 1000 and 1006 rows differ in nothing but the number in their text and still get opposite
  // verdicts.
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
