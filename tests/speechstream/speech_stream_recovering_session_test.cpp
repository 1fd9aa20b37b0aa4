// The recovering session over in-memory attempts, on virtual time:
// reconnects and exhaustion, continuity and held checkpoints, the
// attempt deadline, finish across a reconnect and called off by its caller,
// refused audio, and the retained-audio operations (manual retry and its
// inactivity check, branches, fresh attempts, durable markers, feedback
// hand-off, cancel).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/coro.h"
#include "recovery/CommittedTranscriptRecoveryPlan.h"
#include "speechstream/DraftWireTypes.h"
#include "speechstream/recovering_session_test_support.h"
#include "transcript/HybridTranscriptComposer.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::RecoveringSessionRig;
using Error = SpeechStreamSessionError;

// Matching runs on words, while the result keeps the committed text as written and appends the
// rest of the transcript unchanged. "Hello world" against "hello, World! How are you?" matches two
// words despite case and punctuation, and "How are you?" is appended after the committed spelling.
TEST(CommittedTranscriptMergeTest, AppendsOnlyWhatFollowsTheCommittedWords) {
  struct Case {
    std::string committed;
    // When present, this is the text the transcript must begin with, in place of the committed
    // text. With "Hello there" committed and "Hello world" as source, "Hello world and then some"
    // matches the source, and "and then some" lands behind "Hello there".
    std::optional<std::string> source;
    std::string transcript;
    // No value means the transcript could not be joined to the committed words, so callers must
    // tell that apart from a merge that adds nothing. "Hello, world." against the source "hello
    // world" adds nothing and still yields "Hello there".
    std::optional<std::string> result;
  };
  // The refusals are a transcript that stops before the source does, one whose first word differs,
  // a source made only of punctuation, and a transcript of only white space. The accepted oddities
  // are "cafe" matching "Café" and "Don t" matching "don't", so accents and apostrophes must not
  // break the match.
  const std::vector<Case> cases = {
      {"Hello world", std::nullopt, "hello, World! How are you?", "Hello world How are you?"},
      {"Hello there", "Hello world", "Hello world and then some", "Hello there and then some"},
      {"Hello there", "Hello world", "Hello", std::nullopt},
      {"Hello there", "Hello world", "Goodbye world and more", std::nullopt},
      {"Hello there", "hello world", "Hello, world.", "Hello there"},
      {"abc", "...", "more text", std::nullopt},
      {"abc", std::nullopt, " \n\t", std::nullopt},
      {"", std::nullopt, "  some words \n", "some words"},
      {"abc", "", "more text", "abc more text"},
      {"Coffee:", "Café au lait", "cafe au lait please", "Coffee: please"},
      {"don't stop", std::nullopt, "Don t stop now", "don't stop now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.committed + " | " + c.transcript);
    EXPECT_EQ((CommittedTranscriptRecoveryPlan{c.committed, c.source}.mergingWholeRecordingBatch(c.transcript)),
              c.result);
  }
  EXPECT_EQ(HybridTranscriptComposer::lexicalWords("Hello , world"), (std::vector<std::string>{"hello", "world"}));
  // The normalized word is lower case and loses its punctuation but keeps its accent. The merge
  // above still accepts "cafe" for "Café", so that leniency has to come from the comparison and
  // not from this function.
  EXPECT_EQ(HybridTranscriptComposer::normalizedLexicalWord("Café!"), std::optional<std::string>("café"));
  // Punctuation alone is no word at all, which is reported as no value and not as an empty word.
  // Otherwise a lone ellipsis would count when words are compared.
  EXPECT_EQ(HybridTranscriptComposer::normalizedLexicalWord("…"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Sessions over in-memory attempts

std::string partial(const std::string& text, int turn = 1) {
  // The transcript is the whole text of the turn so far, not an addition to it: a later partial
  // for the same turn replaces the earlier one, as "five six" replaces "five" further down.
  return nlohmann::json{{"type", "transcript"}, {"turnId", turn}, {"transcript", text}}.dump();
}
std::string complete(const std::string& text, int turn = 1, std::optional<int64_t> processed = std::nullopt) {
  nlohmann::json event{{"type", "speechComplete"}, {"turnId", turn}, {"transcript", text}};
  // The field is left out altogether when no position is given, so events without it can be tested
  // too. The position counts from the start of the audio that this connection received, not from
  // the start of the recording.
  if (processed) event["audioProcessedMs"] = *processed;
  return event.dump();
}

// Enough journaled audio (640 ms) for a replay to go out paced by the
// provider rather than in real time, so no pacing sleep waits on the
// virtual clock.
constexpr std::size_t kCatchUpFrames = 8;

// Each call of the factory adds one entry to `connections`, so its size counts the attempts made
// and its last element belongs to the newest one. Tests move virtual time with `advance`, then use
// `until` to let the main loop work off what that time released.
class SpeechStreamRecoveringSessionTest : public test::LoopbackTest {
 protected:
  SpeechStreamRecoveringSession::Factory factory() {
    return [this](std::shared_ptr<SpeechStreamAudioInput> input, SpeechStreamRealtimeSession::Callbacks callbacks) {
      auto connection = std::make_shared<FakeConnection>();
      // The greeting is queued before the attempt exists, so opening finds it waiting and needs no
      // help from the test. It does not count in `receivedEvents`, which the tests compare with
      // the number of events they deliver themselves.
      connection->deliver(R"({"sessionId":"attempt"})");
      // The connection is recorded before the factory can throw or stall, so a failing or hanging
      // call is still visible in the count. The test with the stalled factory waits for exactly
      // that.
      connections.push_back(connection);
      // Taking the error out while throwing it makes it good for one call only. A following
      // attempt in the same test gets a working connection.
      if (factoryError) std::rethrow_exception(std::exchange(factoryError, nullptr));
      if (stallFactory) return stalled();
      return test::startAttemptOver(connection, std::move(input), std::move(callbacks));
    };
  }

  // Makes the session, journals `frames` frames, opens the first attempt.
  std::shared_ptr<SpeechStreamRecoveringSession> start(std::size_t frames = 3) {
    auto session = rig.make(factory());
    // The checks here are the non-fatal kind because googletest's ASSERT macros return without a
    // value and so cannot be used in a function that returns the session.
    EXPECT_TRUE(rig.record(frames));
    auto opened = test::startOnMain(session->openAttempt());
    EXPECT_TRUE(finish(opened));
    EXPECT_TRUE(session->attempt());
    return session;
  }
  // The 10 s limit is time on the main loop and does not move the virtual clock. A condition that
  // depends on a session timer therefore needs an `advance` first, or this just runs out and
  // returns false.
  bool until(const std::function<bool()>& done) { return loop().runUntil(done, 10s); }
  // The current attempt's connection ends with `error`; waits for the session to see it.
  void failAttempt(const std::shared_ptr<SpeechStreamRecoveringSession>& session, Error error = Error::connectionClosed(1006)) {
    // The generation is read before the connection ends, since the failure itself moves it on. It
    // changes whether or not the session then plans a reconnect, so this helper also serves errors
    // that the policy refuses.
    const auto generation = session->generation();
    connections.back()->end(error);
    ASSERT_TRUE(until([&] { return session->generation() != generation; }));
  }
  // Lets the 0.2 s pause pass and waits for the new attempt.
  void reconnect(const std::shared_ptr<SpeechStreamRecoveringSession>& session) {
    // The count is taken before the pause runs out, as the new connection may be made while time
    // advances. Waiting for the attempt as well matters because the connection is recorded before
    // the session holds a finished attempt.
    const auto count = connections.size();
    advance(200ms);
    ASSERT_TRUE(until([&] { return connections.size() == count + 1 && session->attempt(); }));
  }
  // Answers the end of stream of the current attempt with `finals` and a clean close.
  void answerEndStream(const std::vector<std::string>& finals) {
    // The connection is held locally so that the wait, the finals and the close all address the
    // same attempt, even if a new one were opened meanwhile.
    auto connection = connections.back();
    ASSERT_TRUE(until([&] {
      const auto texts = connection->texts();
      return !texts.empty() && texts.back() == test::kEndStream;
    }));
    for (const auto& event : finals) connection->deliver(event);
    // The close comes after the finals because they must be queued ahead of it. Code 1000 is the
    // normal WebSocket closure, unlike the 1006 that `failAttempt` uses by default.
    connection->end(Error::connectionClosed(1000));
  }
  void deliver(const std::string& event) { connections.back()->deliver(event); }
  std::vector<std::string> lines(const std::string& phase) {
    return diagnostics.messages("[PrimarySpeechRecovery] session=7 phase=" + phase);
  }

  // The base class owns the virtual time, so it is already constructed when this initializer asks
  // for its scheduler. Tests that need another journal, capacity or clock build a rig of their
  // own.
  RecoveringSessionRig rig{vt.scheduler()};
  std::vector<std::shared_ptr<FakeConnection>> connections;
  std::exception_ptr factoryError;
  // The factory takes an hour to make its attempt.
  bool stallFactory = false;
  static platform::Task<std::shared_ptr<SpeechStreamRealtimeSession>> stalled() {
    // The sleep is far longer than the 30 s that the one test using it lets pass, so the factory
    // is still pending when the session's own limit strikes. The throw ends the coroutine without
    // a session.
    co_await platform::sleepFor(std::chrono::hours(1));
    throw Error::provider();
  }
};

// The budget is two reconnects, so three connections in all. Close 1006 and POSIX error 54 both
// count as retryable, and the third failure is the one that gets reported.
TEST_F(SpeechStreamRecoveringSessionTest, ReconnectsTwiceAfterRetryableFailuresThenKeepsTheAudioForARetry) {
  auto session = start();
  failAttempt(session);
  EXPECT_TRUE(session->isRecoveryPending());
  EXPECT_FALSE(session->attempt());
  // Nothing happens before the pause has passed.
  advance(199ms);
  EXPECT_EQ(connections.size(), 1u);
  advance(1ms);
  ASSERT_TRUE(until([&] { return session->attempt() != nullptr; }));
  EXPECT_EQ(connections.size(), 2u);
  failAttempt(session, Error::transportFailed("NSPOSIXErrorDomain", 54));
  reconnect(session);
  failAttempt(session);

  EXPECT_EQ(lines("reconnecting"),
            (std::vector<std::string>{
                "[PrimarySpeechRecovery] session=7 phase=reconnecting attempt=1 category=" +
                    Error::connectionClosed(1006).diagnosticCategory() + " retainedBytes=11520 capturePreserved=true",
                "[PrimarySpeechRecovery] session=7 phase=reconnecting attempt=2 category=" +
                    Error::transportFailed("NSPOSIXErrorDomain", 54).diagnosticCategory() +
                    " retainedBytes=11520 capturePreserved=true"}));
  // A generation is used up by each failure as well as by each new attempt. The first attempt has
  // 1, its failure makes 2, the first replay runs as 3, its failure makes 4, and the second replay
  // runs as 5.
  EXPECT_EQ(lines("replay_started"),
            (std::vector<std::string>{
                "[PrimarySpeechRecovery] session=7 phase=replay_started generation=3 bytes=11520 cursor=recording_origin",
                "[PrimarySpeechRecovery] session=7 phase=replay_started generation=5 bytes=11520 cursor=recording_origin"}));
  EXPECT_EQ(lines("retry_available"),
            std::vector<std::string>{"[PrimarySpeechRecovery] session=7 phase=retry_available category=" +
                                     Error::connectionClosed(1006).diagnosticCategory() +
                                     " retainedBytes=11520 audioDiscarded=false"});
  // Each failure that leads to a reconnect reports true. Neither replay showed any words, so
  // nothing ever reported false, and giving up does not report it either: recovery stays pending
  // while the audio waits.
  EXPECT_EQ(rig.reports->recovery, (std::vector<bool>{true, true}));
  // Only the final failure reaches the failure callback. The two before it show up as recovery
  // reports and log lines, so a listener does not see an error while the session is still trying.
  ASSERT_EQ(rig.reports->failures.size(), 1u);
  EXPECT_EQ(rig.reports->failures[0], Error::connectionClosed(1006));
  EXPECT_TRUE(session->isRecoveryPending());
  EXPECT_TRUE(session->hasRetainedAudioForRetry());
  EXPECT_EQ(session->retries(), 2);
  // No further attempt, however long one waits; finish answers the failure.
  advance(10s);
  EXPECT_EQ(connections.size(), 3u);
  auto finished = test::startOnMain(session->finish());
  rig.feed.end();
  ASSERT_TRUE(finish(finished));
  EXPECT_EQ(finished->sessionError(), Error::connectionClosed(1006));
  // The 11520 bytes are the three recorded frames of 3840 bytes each. Neither the failures nor the
  // finish that reported the last one may shorten the journal, or a retry would lose audio.
  EXPECT_EQ(rig.journal->byteCount(), 11520);
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, TheReconnectPauseRunsOnTheTimeTheSessionWasHanded) {
  // A session handed a time apart from the process's: the process's time
  // passing must not end its pause, its own time passing must.
  platform::VirtualScheduler own;
  // Only the scheduler differs from the shared rig. The factory is still the fixture's, so
  // attempts of this session are counted in the same `connections`.
  RecoveringSessionRig local(own);
  auto session = local.make(factory());
  ASSERT_TRUE(local.record(3));
  auto opened = test::startOnMain(session->openAttempt());
  ASSERT_TRUE(finish(opened));
  failAttempt(session);
  advance(10s);
  EXPECT_EQ(connections.size(), 1u) << "reconnected on the process's time";
  // Advancing a separate scheduler does not run the main loop by itself in this test, so the
  // callback drains it and work released by the timer gets its turn.
  own.advance(200ms, [&] { loop().runUntilIdle(); });
  EXPECT_TRUE(until([&] { return connections.size() == 2 && session->attempt(); }))
      << "did not reconnect on the session's own time";
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, AFailureThePolicyRefusesExhaustsAtOnceAndLateEventsChangeNothing) {
  auto session = start();
  auto first = connections.back();
  // Code 4000 is refused where 1006 is retried. The failure is therefore expected straight away,
  // without the 0.2 s pause, and with no reconnecting line in the log.
  failAttempt(session, Error::connectionClosed(4000));
  ASSERT_EQ(rig.reports->failures, std::vector<Error>{Error::connectionClosed(4000)});
  EXPECT_TRUE(lines("reconnecting").empty());
  advance(1s);
  EXPECT_EQ(connections.size(), 1u);
  // The superseded attempt's late words reach nobody.
  first->deliver(partial("late words"));
  loop().runUntilIdle();
  EXPECT_TRUE(rig.reports->partials.empty());
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, AReplayPublishesNothingUntilItShowsMoreWordsThanWereOnScreen) {
  auto session = start();
  deliver(R"({"type":"speechStart","turnId":1})");
  deliver(partial("one two three four five"));
  ASSERT_TRUE(until([&] { return rig.reports->partials.size() == 1; }));
  failAttempt(session);
  reconnect(session);
  const auto observationsBefore = rig.reports->observations.size();
  deliver(R"({"type":"speechStart","turnId":1})");
  deliver(partial("One two"));
  deliver(complete("One, two.", 1, 900));  // held: recovery is pending
  deliver(R"({"type":"speechStart","turnId":2})");
  deliver(complete("three four", 2, 1200));  // replaces the held one
  deliver(R"({"type":"speechStart","turnId":3})");
  deliver(partial("five", 3));  // five words: no more than were on screen
  // Nothing is published during the held replay, so there is no report to wait for. The count of
  // received events, one for each of the seven deliveries above, shows that all of them were
  // handled before the silence is checked.
  ASSERT_TRUE(until([&] { return session->attempt()->receivedEvents() == 7; }));
  EXPECT_EQ(rig.reports->partials, std::vector<std::string>{"one two three four five"});
  EXPECT_TRUE(rig.reports->checkpoints.empty());
  EXPECT_EQ(rig.reports->observations.size(), observationsBefore);
  EXPECT_TRUE(lines("continuity_restored").empty());

  deliver(partial("five six", 3));
  ASSERT_TRUE(until([&] { return rig.reports->partials.size() == 2; }));
  // The published text joins the completed turns "One, two." and "three four" with the open turn's
  // "five six". That is six words against the five on screen, the first moment the replay has
  // something new to show.
  EXPECT_EQ(rig.reports->partials.back(), "One, two. three four five six");
  EXPECT_EQ(rig.reports->recovery, (std::vector<bool>{true, false}));
  EXPECT_EQ(lines("continuity_restored"),
            std::vector<std::string>{"[PrimarySpeechRecovery] session=7 phase=continuity_restored generation=3 "
                                     "prefixCorroborated=true newWords=true"});
  EXPECT_FALSE(session->isRecoveryPending());
  // Only the last held checkpoint follows the first published partial.
  ASSERT_EQ(rig.reports->checkpoints.size(), 1u);
  // The held checkpoint covers both completed turns. Its turn is 1, where its text begins, while
  // its audio position of 1200 ms is the one that came with turn 2.
  EXPECT_EQ(rig.reports->checkpoints[0].turnID, 1);
  EXPECT_EQ(rig.reports->checkpoints[0].transcript, "One, two. three four");
  EXPECT_EQ(rig.reports->checkpoints[0].reviewableCompletedTranscript, "One, two. three four");
  EXPECT_EQ(rig.reports->checkpoints[0].audioProcessedMilliseconds, 1200);
  // Observations flow again.
  deliver(partial("five six seven", 3));
  ASSERT_TRUE(until([&] { return rig.reports->partials.size() == 3; }));
  EXPECT_GT(rig.reports->observations.size(), observationsBefore);
  // Live again: a timer of 30 s no longer ends it.
  advance(31s);
  EXPECT_TRUE(rig.reports->failures.empty());
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, AReplayThatNeverRestoresContinuityEndsAfterThirtySeconds) {
  auto session = start();
  failAttempt(session);
  reconnect(session);
  // The limit runs from the new attempt and not from the failure. The 200 ms pause has already
  // passed, so 30.199 s lie between the failure and this point, and still nothing has been
  // reported.
  advance(29'999ms);
  EXPECT_TRUE(rig.reports->failures.empty());
  advance(1ms);
  ASSERT_EQ(rig.reports->failures, std::vector<Error>{Error::finalizationTimedOut()});
  EXPECT_FALSE(session->attempt());
  // The session itself ends the connection, once, when the limit strikes. The peer did not close
  // it, so without this cancel the replay would stay open.
  EXPECT_EQ(connections.back()->cancels(), 1);
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, FinishRidesThroughAReconnectAndReturnsTheReplayMergedBehindCommittedText) {
  auto session = start(kCatchUpFrames);
  deliver(R"({"type":"speechStart","turnId":1})");
  deliver(complete("One two.", 1, 400));
  ASSERT_TRUE(until([&] { return rig.reports->checkpoints.size() == 1; }));
  EXPECT_EQ(session->completedTranscript(), "One two.");
  rig.feed.end();
  auto finished = test::startOnMain(session->finish());
  // Draining the loop lets finish get as far as waiting on the first attempt, so that the failure
  // hits a finish already under way.
  loop().runUntilIdle();
  failAttempt(session);
  // finish waits through the pause, polling on the virtual clock. The new
  // attempt may come up only after the pause's timers have all run (its
  // handshake crosses threads), so one more poll lets finish take it up.
  reconnect(session);
  advance(SpeechStreamRecoveringSession::kFinishPollInterval);
  answerEndStream({R"({"type":"speechStart","turnId":1})", complete("one two three", 1)});
  ASSERT_TRUE(until([&] { return finished->done; }));
  // The committed "One two." keeps its spelling, and only "three" is taken from the replay's "one
  // two three". Returning the replay's text alone would change words that were already committed.
  EXPECT_EQ(finished->value, "One two. three");
  EXPECT_EQ(rig.reports->partials.back(), "One two. three");
  // The failure reports true, the replay's third word reports false on restoring continuity, and
  // finish reports false again when it concludes. Listeners must accept the repeated false.
  EXPECT_EQ(rig.reports->recovery, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(rig.reports->failures.empty());
  EXPECT_FALSE(session->isRecoveryPending());
}

// When the caller of finish gives up.
enum class CalledOff { beforeTheCall, duringTheReconnectPause, whileTheAttemptFinishes };

class SpeechStreamRecoveringFinishCalledOffTest : public SpeechStreamRecoveringSessionTest,
                                                  public testing::WithParamInterface<CalledOff> {};

TEST_P(SpeechStreamRecoveringFinishCalledOffTest, TheCallerGetsTheCancellationAtOnceAndTheSessionGoesOn) {
  auto session = start(kCatchUpFrames);
  rig.feed.end();
  platform::CancellationSource caller;
  std::shared_ptr<test::Outcome<std::string>> calledOff;
  switch (GetParam()) {
    case CalledOff::beforeTheCall:
      caller.cancel();
      calledOff = test::startOnMain(session->finish(caller.token()));
      ASSERT_TRUE(until([&] { return calledOff->done; }));
      // Nothing was set going: the attempt was not asked to finish.
      EXPECT_FALSE(session->attempt()->isFinishing());
      break;
    case CalledOff::duringTheReconnectPause:
      failAttempt(session);
      calledOff = test::startOnMain(session->finish(caller.token()));
      loop().runUntilIdle();
      // A pending reconnect keeps finish waiting. It must not answer with the connection's failure
      // while an attempt is still to come.
      EXPECT_FALSE(calledOff->done);
      // The 20 ms poll ends at once, without time passing.
      caller.cancel();
      ASSERT_TRUE(until([&] { return calledOff->done; }));
      // The pause and the new attempt belong to the session and not to the caller, so the
      // reconnect must still happen after the caller's cancellation.
      reconnect(session);
      break;
    case CalledOff::whileTheAttemptFinishes:
      calledOff = test::startOnMain(session->finish(caller.token()));
      ASSERT_TRUE(until([&] { return session->attempt()->isFinishing(); }));
      caller.cancel();
      answerEndStream({R"({"type":"speechStart","turnId":1})", complete("one two", 1)});
      ASSERT_TRUE(until([&] { return calledOff->done; }));
      // The caller who gave up gets no transcript, and the session does not
      // conclude on its behalf.
      EXPECT_TRUE(rig.reports->recovery.empty());
      break;
  }
  EXPECT_TRUE(calledOff->cancelled());
  EXPECT_FALSE(session->isCancelled());
  EXPECT_TRUE(rig.reports->failures.empty());

  // A later finish collects the recording's transcript.
  auto finished = test::startOnMain(session->finish());
  // In the left-out case the attempt has already received its final transcript and its close, and
  // the later finish must pick up that result. In the other two cases this finish is the first to
  // ask for the end of stream, so it has to be answered here.
  if (GetParam() != CalledOff::whileTheAttemptFinishes) {
    answerEndStream({R"({"type":"speechStart","turnId":1})", complete("one two", 1)});
  }
  ASSERT_TRUE(until([&] { return finished->done; }));
  EXPECT_EQ(finished->value, "one two") << (finished->error ? finished->sessionError().what() : "");
  ASSERT_FALSE(rig.reports->recovery.empty());
  // Finish reports the end of recovery even where no failure came before it, as in the case
  // cancelled before the call. The last report is therefore checked, not the whole list.
  EXPECT_FALSE(rig.reports->recovery.back());
  session->cancel();
}

INSTANTIATE_TEST_SUITE_P(Moments, SpeechStreamRecoveringFinishCalledOffTest,
                         testing::Values(CalledOff::beforeTheCall, CalledOff::duringTheReconnectPause,
                                         CalledOff::whileTheAttemptFinishes),
                         [](const testing::TestParamInfo<CalledOff>& info) {
                           switch (info.param) {
                             case CalledOff::beforeTheCall:
                               return "BeforeTheCall";
                             case CalledOff::duringTheReconnectPause:
                               return "DuringTheReconnectPause";
                             case CalledOff::whileTheAttemptFinishes:
                               return "WhileTheAttemptFinishes";
                           }
                           // Reached only for a value outside the enumeration. It stands behind
                           // the switch so that the function returns a name on every path, as
                           // googletest needs a valid one for each instance.
                           return "Unknown";
                         });

// "gamma beta delta" has more words than the committed "alpha beta", but its first word differs,
// so the merge gives no value. The session fails instead of dropping committed words or joining
// unrelated text, and both the caller and the failure callback get the error.
TEST_F(SpeechStreamRecoveringSessionTest, AFinalTranscriptThatDoesNotBeginWithTheCommittedWordsFails) {
  auto session = start(kCatchUpFrames);
  deliver(R"({"type":"speechStart","turnId":1})");
  deliver(complete("alpha beta", 1));
  ASSERT_TRUE(until([&] { return rig.reports->checkpoints.size() == 1; }));
  failAttempt(session);
  reconnect(session);
  rig.feed.end();
  auto finished = test::startOnMain(session->finish());
  answerEndStream({R"({"type":"speechStart","turnId":1})", complete("gamma beta delta", 1)});
  ASSERT_TRUE(until([&] { return finished->done; }));
  EXPECT_EQ(finished->sessionError(), Error::missingSpeechComplete());
  EXPECT_EQ(rig.reports->failures, std::vector<Error>{Error::missingSpeechComplete()});
  EXPECT_TRUE(session->hasRetainedAudioForRetry());
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, CheckpointsPublishOnlyNewCommittedTextAndOneClearingOfPendingTurns) {
  auto session = start();
  deliver(R"({"type":"speechStart","turnId":1})");
  deliver(R"({"type":"speechStart","turnId":2})");
  deliver(complete("first", 1));  // turn 2 still open
  deliver(complete("first", 1));  // nothing new
  // Waiting for four events makes sure that the duplicate completion was handled before turn 2 is
  // closed. Otherwise its missing checkpoint could not be told from one that had not come yet.
  ASSERT_TRUE(until([&] { return session->attempt()->receivedEvents() == 4; }));
  deliver(R"({"type":"speechEnd","turnId":2})");
  deliver(R"({"type":"speechComplete","turnId":2,"transcript":""})");
  ASSERT_TRUE(until([&] { return session->attempt()->receivedEvents() == 6; }));
  // Of three completions exactly two are published: the first text, then the clearing of turn 2. A
  // third entry would mean that the duplicate was published as well.
  const auto& checkpoints = rig.reports->checkpoints;
  ASSERT_GE(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0].transcript, "first");
  EXPECT_TRUE(checkpoints[0].hasPendingTurns);
  // The turns cleared without new text: published once, with an empty transcript.
  if (checkpoints.size() == 2) {
    EXPECT_EQ(checkpoints[1].transcript, "");
    // The plain transcript holds only what this checkpoint adds, here nothing, whereas the
    // reviewable one holds all the committed text. Code that wants the full text must read the
    // latter.
    EXPECT_EQ(checkpoints[1].reviewableCompletedTranscript, "first");
    EXPECT_FALSE(checkpoints[1].hasPendingTurns);
    EXPECT_EQ(checkpoints[1].turnID, 2);
  } else {
    ADD_FAILURE() << "the clearing checkpoint was not published";
  }
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, RefusedAudioExhaustsWithBackpressureAndTheRetryIsRefused) {
  // There is room for exactly two frames, 7680 bytes, so the third offered frame is refused. No
  // attempt is opened here: the failure comes from the capture side alone.
  RecoveringSessionRig small(vt.scheduler(), nullptr, 2 * test::kWireFrameBytes);
  auto session = small.make(factory());
  small.feed.offer(3);  // the third frame does not fit
  ASSERT_TRUE(until([&] { return !small.reports->failures.empty(); }));
  EXPECT_EQ(small.reports->failures, std::vector<Error>{Error::audioBackpressure()});
  EXPECT_TRUE(session->coverageLost());
  EXPECT_EQ(small.journal->byteCount(), 2 * 3840);
  // After a refused frame the journal is closed, as a later frame would otherwise sit directly
  // behind the gap. The two frames before it stay, but a retry is refused because the recording is
  // no longer complete.
  EXPECT_TRUE(small.journal->isEnded());
  auto retried = test::startOnMain(session->retryRetainedAudio());
  ASSERT_TRUE(finish(retried));
  EXPECT_EQ(retried->sessionError(), Error::audioBackpressure());
  session->cancel();
}

// A session error passes through unchanged, a native URL error keeps its domain and code as a
// transport failure, and anything else becomes a provider error. No time is advanced, so all three
// fail at once without a reconnect.
TEST_F(SpeechStreamRecoveringSessionTest, TheFactorysErrorsFailTheAttemptAsTheirKind) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"session error", std::make_exception_ptr(Error::invalidCredential()), Error::invalidCredential()},
      {"URL error", std::make_exception_ptr(platform::NativeErrorException({"NSURLErrorDomain", -1200, "", nullptr})),
       Error::transportFailed("NSURLErrorDomain", -1200)},
      {"anything else", std::make_exception_ptr(std::runtime_error("boom")), Error::provider()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveringSessionRig local(vt.scheduler());
    auto session = local.make(factory());
    factoryError = c.thrown;
    auto opened = test::startOnMain(session->openAttempt());
    ASSERT_TRUE(finish(opened));
    // The error arrives through the failure callback while the opening call merely completes.
    // Callers must not look to its outcome alone for the state of the session.
    EXPECT_EQ(local.reports->failures, std::vector<Error>{c.expected});
    session->cancel();
  }
}

// ---------------------------------------------------------------------------
// Retained audio

TEST_F(SpeechStreamRecoveringSessionTest, AManualRetryReplaysFromTheOriginAndReturnsTheMergedTranscript) {
  auto session = start(kCatchUpFrames);
  // This error is not reconnected, so the session goes straight to its failed state with the audio
  // kept. That is the starting point a manual retry needs, reached without waiting for any pause.
  failAttempt(session, Error::invalidCredential());
  rig.feed.end();
  ASSERT_TRUE(until([&] { return rig.journal->isEnded(); }));
  auto retried = test::startOnMain(session->retryRetainedAudio());
  ASSERT_TRUE(until([&] { return connections.size() == 2 && session->attempt(); }));
  EXPECT_TRUE(session->manualRetry());
  EXPECT_EQ(lines("replay_started").size(), 1u);
  answerEndStream({R"({"type":"speechStart","turnId":1})", complete("found it", 1)});
  ASSERT_TRUE(until([&] { return retried->done; }));
  EXPECT_EQ(retried->value, "found it");
  // All eight frames go out again on the new connection, so the retry starts at the first byte and
  // not where the failed attempt stopped.
  EXPECT_EQ(connections.back()->binaryCount(), kCatchUpFrames);
}

TEST_F(SpeechStreamRecoveringSessionTest, AManualRetryIsNeverReconnectedAutomatically) {
  auto session = start(kCatchUpFrames);
  failAttempt(session, Error::invalidCredential());
  rig.feed.end();  // the recording has ended
  auto retried = test::startOnMain(session->retryRetainedAudio());
  ASSERT_TRUE(until([&] { return connections.size() == 2 && session->attempt(); }));
  // The same 1006 that earns an ordinary attempt a reconnect ends a manual retry. The error goes
  // to the caller of the retry, who decides whether to try again.
  failAttempt(session, Error::connectionClosed(1006));
  ASSERT_TRUE(until([&] { return retried->done; }));
  EXPECT_EQ(retried->sessionError(), Error::connectionClosed(1006));
  advance(1s);
  EXPECT_EQ(connections.size(), 2u);
  EXPECT_EQ(rig.reports->failures.back(), Error::connectionClosed(1006));
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, AManualRetryWithoutProgressEndsThirtySecondsAfterItWasArmed) {
  auto session = start(kCatchUpFrames);
  failAttempt(session, Error::invalidCredential());
  rig.feed.end();  // the recording has ended
  // Set only after `start`, so the first attempt opens normally and just the retry's factory call
  // hangs.
  stallFactory = true;
  auto retried = test::startOnMain(session->retryRetainedAudio());
  ASSERT_TRUE(until([&] { return connections.size() == 2; }));
  advance(29'999ms);
  EXPECT_FALSE(retried->done);
  // The one failure so far is the invalid credential that led to the retry. The next one must come
  // from the 30 s inactivity check.
  EXPECT_EQ(rig.reports->failures.size(), 1u);
  advance(1ms);
  ASSERT_TRUE(until([&] { return rig.reports->failures.size() == 2; }));
  EXPECT_EQ(rig.reports->failures.back(), Error::finalizationTimedOut());
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, AManualRetryIsBoundByTheAttemptsTwelveSecondFinishLimit) {
  auto session = start(kCatchUpFrames);
  failAttempt(session, Error::invalidCredential());
  rig.feed.end();
  auto retried = test::startOnMain(session->retryRetainedAudio());
  ASSERT_TRUE(until([&] { return connections.size() == 2 && session->attempt() && session->attempt()->isFinishing(); }));
  // Provider progress re-arms the inactivity check, but the attempt is
  // finishing from the start and its own limit still runs.
  deliver(R"({"type":"audioProgress","audioProcessedMs":80})");
  advance(11s);
  EXPECT_FALSE(retried->done);
  advance(1s);
  ASSERT_TRUE(until([&] { return retried->done; }));
  // The limit strikes at 11 s plus 1 s, long before 30 s without progress. The two timers give the
  // same error, so only the moment tells which one ended the attempt.
  EXPECT_EQ(retried->sessionError(), Error::finalizationTimedOut());
  EXPECT_EQ(rig.reports->failures.back(), Error::finalizationTimedOut());
  advance(60s);
  EXPECT_EQ(connections.size(), 2u);
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, InterruptingARetryKeepsTheAudioWithoutReportingAFailure) {
  auto session = start(kCatchUpFrames);
  failAttempt(session, Error::invalidCredential());
  rig.feed.end();  // the recording has ended
  auto retried = test::startOnMain(session->retryRetainedAudio());
  // Interrupted while the retry waits on its attempt.
  ASSERT_TRUE(until([&] { return connections.size() == 2 && session->attempt() && session->attempt()->isFinishing(); }));
  session->interruptRetainedRecovery();
  ASSERT_TRUE(until([&] { return retried->done; }));
  EXPECT_TRUE(retried->cancelled());
  EXPECT_EQ(rig.reports->failures.size(), 1u);
  EXPECT_TRUE(session->isRecoveryPending());
  EXPECT_TRUE(session->hasRetainedAudioForRetry());
  auto later = test::startOnMain(session->finish());
  ASSERT_TRUE(finish(later));
  // The interrupted session answers a later finish with a timeout error, not with the earlier
  // credential error and not with a cancellation. The audio stays available for another retry all
  // the while.
  EXPECT_EQ(later->sessionError(), Error::finalizationTimedOut());
  session->cancel();
}

// Age is measured on the wall clock and the limit is exclusive: 86,399 s passes and 86,400 s,
// exactly 24 hours, does not. Without a durable journal there is no age to check, and only the
// presence of audio counts.
TEST_F(SpeechStreamRecoveringSessionTest, ARetryNeedsAudioAndADurableJournalYoungerThanADay) {
  const auto now = vt.scheduler().clock().wallNow();
  struct Case {
    const char* name;
    std::optional<platform::Duration> durableAge;
    std::size_t frames;
    bool available;
  };
  const std::vector<Case> cases = {
      {"no durable journal", std::nullopt, 2, true},
      {"a second before a day", 86'399s, 2, true},
      {"a day old", 86'400s, 2, false},
      {"empty", std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto durable = c.durableAge ? std::make_shared<RecordingDurableDictationJournal>(false, now - *c.durableAge)
                                : nullptr;
    RecoveringSessionRig local(vt.scheduler(), durable);
    auto session = local.make(factory());
    ASSERT_TRUE(local.record(c.frames));
    EXPECT_EQ(session->hasRetainedAudioForRetry(), c.available);
    // Each frame lasts 80 ms, so two frames give 0.16 s. The length is reported even for the
    // journal that is too old, so it must not be used to decide whether a retry is possible.
    EXPECT_DOUBLE_EQ(session->retainedAudioSeconds(), c.frames * 0.08);
    if (!c.available) {
      auto retried = test::startOnMain(session->retryRetainedAudio());
      ASSERT_TRUE(finish(retried));
      EXPECT_EQ(retried->sessionError(), Error::provider());
    }
    session->cancel();
    EXPECT_FALSE(session->hasRetainedAudioForRetry());
  }
}

TEST_F(SpeechStreamRecoveringSessionTest, ABranchReplaysFromItsPointWithTheTranscriptStartedAfresh) {
  auto session = start(150);  // 12 s captured
  deliver(R"({"type":"speechStart","turnId":1})");
  deliver(complete("before the edit", 1));
  ASSERT_TRUE(until([&] { return rig.reports->checkpoints.size() == 1; }));
  // That is 576,000 bytes. A branch point is a byte offset into the whole recording and is
  // accepted from the current replay start up to and including this count.
  const int64_t captured = 150 * 3840;

  session->startAudioBranchAfterUserEdit(captured + 1);  // beyond the captured audio
  session->startAudioBranchAfterUserEdit(-1);  // before the replay start
  loop().runUntilIdle();
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(rig.journal->replayStart(), 0);

  // Byte 480,000 is the start of frame 125, at 10 s, which leaves 25 frames or 2 s for the new
  // attempt.
  session->startAudioBranchAfterUserEdit(480'000);
  ASSERT_TRUE(until([&] { return connections.size() == 2 && session->attempt(); }));
  EXPECT_EQ(rig.journal->replayStart(), 480'000);
  EXPECT_TRUE(session->completedTranscript().empty());
  EXPECT_FALSE(session->isRecoveryPending());
  // A branch opens its attempt without being a recovery: no pause, no pending state and no replay
  // line in the log.
  EXPECT_TRUE(lines("replay_started").empty());
  session->startAudioBranchAfterUserEdit(479'999);  // a branch point never moves back
  loop().runUntilIdle();
  EXPECT_EQ(rig.journal->replayStart(), 480'000);

  deliver(R"({"type":"speechStart","turnId":1})");
  deliver(partial("after"));
  deliver(complete("after the edit", 1, 250));
  ASSERT_TRUE(until([&] { return rig.reports->checkpoints.size() == 2; }));
  EXPECT_EQ(rig.reports->partials.back(), "after the edit");
  EXPECT_EQ(rig.reports->checkpoints[1].transcript, "after the edit");
  // The provider counts from the branch point, so its 250 ms is shifted by the 10,000 ms that
  // precede byte 480,000. Without the shift the position would point into audio from before the
  // edit.
  EXPECT_EQ(rig.reports->checkpoints[1].audioProcessedMilliseconds, 10'250);
  // The new branch's audio is what follows the branch point.
  ASSERT_TRUE(until([&] { return connections.back()->binaryCount() >= 1; }));

  // A later failure may again be reconnected twice.
  failAttempt(session);
  reconnect(session);
  EXPECT_EQ(session->retries(), 1);
  session->startAudioBranchAfterUserEdit(captured);  // equal to the captured count: accepted
  // The four connections are the first attempt, the first branch, its reconnect and this second
  // branch. The new branch also clears the one retry used so far.
  ASSERT_TRUE(until([&] { return connections.size() == 4 && session->attempt(); }));
  EXPECT_EQ(rig.journal->replayStart(), captured);
  EXPECT_EQ(session->retries(), 0);
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, PendingEditsOpenAFreshAttemptAtOnceUnderTheDeadline) {
  auto session = start();
  session->reconnectForPendingEdits();
  // No time is advanced before this wait, so the fresh attempt must not go through the 0.2 s pause
  // that follows a failure.
  ASSERT_TRUE(until([&] { return connections.size() == 2 && session->attempt(); }));
  EXPECT_EQ(connections[0]->cancels(), 1);
  EXPECT_TRUE(rig.reports->recovery.empty());
  EXPECT_TRUE(lines("reconnecting").empty());
  EXPECT_EQ(lines("replay_started").size(), 1u);
  advance(30s);
  EXPECT_EQ(rig.reports->failures, std::vector<Error>{Error::finalizationTimedOut()});
  // Ignored once failed.
  session->reconnectForPendingEdits();
  loop().runUntilIdle();
  EXPECT_EQ(connections.size(), 2u);
  session->cancel();
}

TEST_F(SpeechStreamRecoveringSessionTest, DurableMarkersAndCheckpointsGoToTheDurableJournal) {
  auto durable = std::make_shared<RecordingDurableDictationJournal>();
  RecoveringSessionRig local(vt.scheduler(), durable);
  auto session = local.make(factory());
  ASSERT_TRUE(local.record(2));
  auto opened = test::startOnMain(session->openAttempt());
  ASSERT_TRUE(finish(opened));
  deliver(R"({"type":"speechStart","turnId":1})");
  deliver(complete("kept words", 1));
  ASSERT_TRUE(until([&] { return local.reports->checkpoints.size() == 1; }));
  session->preserveAcceptedTranscript("kept words", "Kept words.");
  ServerDictationCheckpoint checkpoint;
  checkpoint.accepted.raw = "kept words more";
  checkpoint.accepted.text = "Kept words, more.";
  checkpoint.visible_raw = "kept words more and";
  session->preserveServerCheckpoint(checkpoint);
  session->markApplicationClosing();
  const std::vector<RecordingDurableDictationJournal::Accepted> accepted = {
      {"kept words", "Kept words.", std::nullopt}, {"kept words more", "Kept words, more.", encodeDraft(checkpoint)}};
  // The accepted pair comes from the checkpoint's accepted part, not from its longer visible text.
  // The encoded checkpoint is stored beside it, and a plain acceptance has none.
  EXPECT_EQ(durable->accepted(), accepted);
  EXPECT_EQ(decodeDraft<ServerDictationCheckpoint>(*durable->accepted()[1].serverCheckpoint), checkpoint);
  std::vector<uint8_t> types;
  for (const auto& record : durable->records()) types.push_back(record.type);
  // Six records stand for six steps in order: two journaled frames, the committed text, two
  // accepted transcripts and the closing mark. The third is checked below to hold just the bytes
  // of the committed text.
  EXPECT_EQ(types, (std::vector<uint8_t>{1, 1, 2, 4, 4, 7}));
  const std::string committed = "kept words";
  EXPECT_EQ(durable->records()[2].data, std::vector<uint8_t>(committed.begin(), committed.end()));
  session->cancel();
  EXPECT_EQ(durable->deleteCount(), 1);
}

TEST_F(SpeechStreamRecoveringSessionTest, FeedbackTakesTheWholeRecordingOnceAndCancelLeavesItIntact) {
  for (bool archived : {true, false}) {
    SCOPED_TRACE(archived);
    auto durable = std::make_shared<RecordingDurableDictationJournal>();
    durable->setFeedbackArchiveSucceeds(archived);
    RecoveringSessionRig local(vt.scheduler(), durable);
    auto session = local.make(factory());
    ASSERT_TRUE(local.record(2));
    local.feed.offer(1);  // possibly not journaled yet: the hand-off waits for it
    auto detached = test::startOnMain(session->detachRecordingForFeedback());
    local.feed.end();
    ASSERT_TRUE(until([&] { return detached->done; }));
    // The first test asks whether the call returned a value, the second whether that value is a
    // journal. Both are needed, because a completed call may return a null journal.
    ASSERT_TRUE(detached->value && *detached->value);
    EXPECT_EQ(*detached->value, local.journal);
    EXPECT_EQ(local.journal->byteCount(), 3 * 3840);
    EXPECT_TRUE(local.journal->isEnded());
    auto again = test::startOnMain(session->detachRecordingForFeedback());
    ASSERT_TRUE(finish(again));
    // The second call succeeds but hands over a null journal. The recording has a single new
    // owner, and a repeated request is not an error.
    EXPECT_EQ(again->value, std::optional<std::shared_ptr<SpeechStreamRecoveryJournal>>(nullptr));
    session->cancel();
    EXPECT_FALSE(local.journal->isDiscarded());
    EXPECT_EQ(local.journal->byteCount(), 3 * 3840);
    // Once handed over, the recording is no longer the session's to delete, so cancel leaves the
    // durable copy alone even when archiving it failed.
    EXPECT_EQ(durable->deleteCount(), 0);
  }
  EXPECT_EQ(diagnostics.messages("[PrimarySpeechRecovery] session=7 phase=feedback_archive_disposition"),
            (std::vector<std::string>{
                "[PrimarySpeechRecovery] session=7 phase=feedback_archive_disposition durableArchived=true",
                "[PrimarySpeechRecovery] session=7 phase=feedback_archive_disposition durableArchived=false"}));
  EXPECT_EQ(lines("feedback_recording_detached"),
            std::vector<std::string>(2, "[PrimarySpeechRecovery] session=7 phase=feedback_recording_detached "
                                        "retainedBytes=11520 socketClosed=true audioDiscarded=false"));
}

TEST_F(SpeechStreamRecoveringSessionTest, CancelDiscardsTheAudioAndSilencesTheAttempt) {
  auto session = start();
  auto attempt = connections.back();
  session->cancel();
  EXPECT_TRUE(rig.journal->isDiscarded());
  EXPECT_EQ(attempt->cancels(), 1);
  attempt->deliver(partial("after cancel"));
  loop().runUntilIdle();
  EXPECT_TRUE(rig.reports->partials.empty());
  EXPECT_TRUE(rig.reports->failures.empty());
  // A cancelled session answers finish with a cancellation and reports no failure, so callers can
  // tell a deliberate end from a broken one.
  auto finished = test::startOnMain(session->finish());
  ASSERT_TRUE(finish(finished));
  EXPECT_TRUE(finished->cancelled());
}

}  // namespace
}  // namespace rz
