// The realtime session over an in-memory connection: the handshake, events
// to the main loop and their bound, provider errors, the finish sequence
// with its held final and deferred close, the clean-close rules and the
// finish limit on virtual time, and failed sends (also after the receive
// ended quietly).

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "speechstream/session_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::SessionHarness;
using Kind = SpeechStreamSessionError::Kind;

// The id is used again by the provider error test, whose frame carries the same one so that the
// log reports a match.
constexpr const char* kAck = R"({"sessionId":"provider-7"})";

// Gives each test a fake connection and a harness of its own, on top of the loopback fixture's
// main loop and captured log. A test scripts the provider with deliver and end, feeds audio
// through the harness, and then reads the reports, the counters and the log lines.
class SpeechStreamRealtimeSessionTest : public test::LoopbackTest {
 protected:
  // The acknowledgement is queued before the start, so the handshake finds its answer waiting. The
  // result can be null, which is why the callers assert it before use.
  std::shared_ptr<SpeechStreamRealtimeSession> start(SpeechStreamMode mode, int64_t bufferedBytes = 0) {
    connection->deliver(kAck);
    return harness.start(connection, mode, bufferedBytes);
  }
  // Runs the main loop until `done` holds (real time, bounded: the
  // session's sender and receiver run on threads of their own).
  bool until(const std::function<bool()>& done) { return loop().runUntil(done, 10s); }
  // Waits for the session's threads without running the main loop (bounded poll).
  static bool offLoopUntil(const std::function<bool()>& done) {
    // At most 10,000 sleeps of 1 ms, so a condition that never comes true fails the test after
    // some ten seconds instead of hanging it.
    for (int i = 0; i < 10'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  }
  // Begins a finish and returns its outcome without waiting, so a test can act while the finish is
  // still pending and complete it later.
  auto finishing(const std::shared_ptr<SpeechStreamRealtimeSession>& session) {
    return test::startOnMain(session->finish());
  }
  // Every line of the log starting with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }
  // Like lines, but keeps the whole diagnostic event, for tests that check the level as well as
  // the text.
  std::vector<DiagnosticEvent> events(const std::string& prefix) { return diagnostics.events(prefix); }

  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  SessionHarness harness;
};

TEST_F(SpeechStreamRealtimeSessionTest, StartPerformsTheHandshakeAndLogsTheStartLine) {
  auto session = start(SpeechStreamMode::endpointing);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->providerSessionID(), "provider-7");
  // The handshake is the one text message sent by a start. Later tests count on this: a total of
  // one text means that no end-of-stream message went out.
  EXPECT_EQ(connection->texts(), std::vector<std::string>{R"({"type":"session.start","capture":"manual"})"});
  // The audio figures hang together: 80 ms at 24,000 Hz is 1,920 samples, which at two bytes each
  // is 3,840 bytes a frame, and 30 seconds at 48,000 bytes a second is 1,440,000. The preparation
  // age is 0 because virtual time has not moved.
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=provider_ready"),
            std::vector<std::string>{
                "[SpeechStream] session=42 phase=provider_ready providerSessionIDPresent=true mode=ENDPOINTING "
                "preparationAgeMilliseconds=0 authenticationPhase=recording_start partialMode=CUMULATIVE "
                "audioEncoding=PCM_24KHZ wireSampleRateHz=24000 wireFrameDurationMilliseconds=80 "
                "wireFrameBytes=3840 localBufferDurationMilliseconds=30000 localBufferBytes=1440000 "
                "checkpointAuthority=speechComplete localSilenceAutoFinalize=false zdrOverride=true "
                "audioSenderLane=detached"});
  // A plain session keeps no audio for a retry, so the recovery questions answer no or zero and
  // asking for a retry throws.
  EXPECT_FALSE(session->isRecoveryPending());
  EXPECT_FALSE(session->hasRetainedAudioForRetry());
  EXPECT_EQ(session->retainedAudioSeconds(), 0);
  EXPECT_THROW(session->retryRetainedAudio(), SpeechStreamSessionError);
  session->cancel();
}

// Whatever stops the handshake, the start must release what it was given: the connection is
// cancelled once and the caller's input stream is ended. The last row is the counterpart, an id at
// the limit that succeeds and cancels nothing.
TEST_F(SpeechStreamRealtimeSessionTest, AFailedHandshakeCancelsTheConnectionAndTheGivenInput) {
  struct Case {
    const char* name;
    std::optional<std::string> handshake;
    std::optional<std::string> acknowledgement;
    std::optional<Kind> error;  // none: the start succeeds
  };
  const std::string id1024(1024, 'a');
  // A missing handshake message is a configuration error even though a good acknowledgement is
  // waiting; the other refusals come from the acknowledgement itself.
  const std::vector<Case> cases = {
      {"no handshake message", std::nullopt, kAck, Kind::notConfigured},
      {"empty session id", "{}", R"({"sessionId":""})", Kind::invalidHandshake},
      {"not JSON", "{}", "hello", Kind::invalidHandshake},
      {"1,025 bytes", "{}", test::SpeechStreamPeer::acknowledgementFor(id1024 + "a"), Kind::invalidHandshake},
      {"1,024 bytes", "{}", test::SpeechStreamPeer::acknowledgementFor(id1024), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Connection and harness are made afresh for each row, so a cancel count of 0 or 1 belongs to
    // this row alone.
    auto fake = std::make_shared<FakeConnection>();
    if (c.acknowledgement) fake->deliver(*c.acknowledgement);
    SessionHarness local;
    // An input of its own, so its cancellation shows as the end of its stream.
    auto given = std::make_shared<SpeechStreamAudioInput>(platform::AudioFormat::float32NonInterleaved(48000, 1),
                                                          [](const SpeechStreamSessionError&) {});
    auto started = local.startOutcome(fake, SpeechStreamMode::pushToTalk, 0, given, c.handshake);
    ASSERT_TRUE(started->done);
    if (!c.error) {
      ASSERT_FALSE(started->error);
      // Comparing with id1024 is enough here, since a single row expects success.
      EXPECT_EQ((*started->value)->providerSessionID(), id1024);
      EXPECT_EQ(fake->cancels(), 0);
      (*started->value)->cancel();
      continue;
    }
    // The error kind tells a missing configuration from a bad reply; the clean-up after it is the
    // same for both.
    EXPECT_EQ(started->sessionError().kind(), *c.error);
    EXPECT_EQ(fake->cancels(), 1);
    EXPECT_TRUE(given->stream().isEnded());
  }
}

TEST_F(SpeechStreamRealtimeSessionTest, CancellingTheStartCancelsTheConnectionAtOnce) {
  // No acknowledgement arrives; the start is cancelled while it waits.
  platform::CancellationSource cancel;
  auto preparation = harness.prepare(connection, SpeechStreamMode::pushToTalk);
  // startPrepared is called directly so that the test holds the cancellation token.
  auto started = test::startOnMain(SpeechStreamRealtimeSession::startPrepared(
      preparation, platform::AudioFormat::float32NonInterleaved(48000, 1), 42, SpeechStreamMode::pushToTalk,
      std::nullopt, nullptr, harness.callbacks(), platform::MainLoop::shared(), cancel.token()));
  loop().runUntilIdle();
  // Proves that the start is really waiting for the acknowledgement; otherwise the cancel below
  // would test nothing.
  EXPECT_FALSE(started->done);
  cancel.cancel();
  // Checked before the main loop runs again: the token must reach the connection inside cancel
  // itself, not through a task queued for later.
  EXPECT_EQ(connection->cancels(), 1);
  ASSERT_TRUE(finish(started));
  // The outcome is a cancellation and not a session error, so a caller can tell its own cancel
  // from a failure.
  EXPECT_TRUE(started->cancelled());
}

// Six frames are sent but five events arrive, because audioProgress only updates the sender's
// state and never takes a place in the main loop's queue.
TEST_F(SpeechStreamRealtimeSessionTest, EventsReachTheOwnerInOrderAndProgressStaysOffTheMainLoop) {
  auto session = start(SpeechStreamMode::endpointing);
  ASSERT_TRUE(session);
  connection->deliver(R"({"type":"audioProgress","audioProcessedMs":320})");
  connection->deliver(R"({"type":"speechStart","turnId":1})");
  connection->deliver(R"({"type":"transcript","transcript":"hello","turnId":1,"audioProcessedMs":400})");
  connection->deliver(R"({"type":"transcript","transcript":"hello","turnId":1})");
  connection->deliver(R"({"type":"speechComplete","transcript":"hello there","turnId":1})");
  connection->deliver(R"({"type":"mystery"})");
  ASSERT_TRUE(until([&] { return session->receivedEvents() == 5; }));

  const auto& reports = *harness.reports;
  // The repeated "hello" is reported once, as the text did not change, while the text of
  // speechComplete is reported as a partial as well as a checkpoint.
  EXPECT_EQ(reports.partials, (std::vector<std::string>{"hello", "hello there"}));
  ASSERT_EQ(reports.checkpoints.size(), 1u);
  EXPECT_EQ(reports.checkpoints[0].transcript, "hello there");
  // Every event but audio progress is observed, the unchanged partial too.
  ASSERT_EQ(reports.observations.size(), 5u);
  EXPECT_EQ(reports.observations[2].eventType, "transcript");
  // This counter takes in both transcript frames, the unchanged one included, but not
  // speechComplete.
  EXPECT_EQ(session->receivedPartials(), 2);
  EXPECT_EQ(session->receivedSpeechStarts(), 1);
  EXPECT_EQ(session->receivedCheckpoints(), 1);

  const auto m = session->audioSenderState()->snapshot();
  // Progress is read from whichever frame carries audioProcessedMs: 320 from audioProgress, then
  // 400 from the transcript, which makes two progress events with 400 as the latest.
  EXPECT_EQ(m.latestProviderProcessedMilliseconds, 400);
  EXPECT_EQ(m.wireProgressEvents, 2);
  // Both the count and the bytes must return to zero once the events are handled, or the bound on
  // waiting events would fill up over a long session.
  EXPECT_EQ(m.pendingEvents, 0);
  EXPECT_EQ(m.pendingEventBytes, 0);
  auto received = lines("[SpeechStream] session=42 phase=event_received");
  ASSERT_EQ(received.size(), 5u);
  // The delay is 0 because it is measured on virtual time, which stands still here.
  EXPECT_EQ(received[0], "[SpeechStream] session=42 phase=event_received type=speechStart wireToMainActorMilliseconds=0");
  EXPECT_EQ(lines("[SpeechStreamTurn]"),
            std::vector<std::string>{
                "[SpeechStreamTurn] session=42 phase=speech_started turnIDPresent=true speechStarts=1"});
  // "hello there" has 11 characters; the log gives the length and not the words.
  EXPECT_EQ(lines("[SpeechStreamCheckpoint]"),
            std::vector<std::string>{"[SpeechStreamCheckpoint] session=42 accepted=true duplicateIgnored=false "
                                     "turnIDPresent=true checkpointCount=1 characters=11 audioCursorAuthority=none"});
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=unknown_event_ignored").size(), 1u);
  session->cancel();
}

// The bound is tested from both sides: 256 waiting events are accepted, and one more fails the
// session. Both sessions log into the fixture's one log.
TEST_F(SpeechStreamRealtimeSessionTest, MoreThan256WaitingEventsFailTheSession) {
  for (int events : {256, 257}) {
    SCOPED_TRACE(events);
    auto fake = std::make_shared<FakeConnection>();
    fake->deliver(kAck);
    SessionHarness local;
    auto session = local.start(fake, SpeechStreamMode::endpointing, 0);
    ASSERT_TRUE(session);
    // The main loop is not run while the receiver queues them.
    for (int i = 0; i < events; ++i) fake->deliver(R"({"type":"speaker"})");
    // Waiting for receive number 258 also settles a race: the receiver asks for another frame
    // after dealing with the last event, so the pending count read next is final.
    if (events == 256) {
      // The handshake, 256 events and the receive now waiting.
      ASSERT_TRUE(offLoopUntil([&] { return fake->receives() == 258; }));
      EXPECT_EQ(session->audioSenderState()->snapshot().pendingEvents, 256);
      EXPECT_EQ(fake->cancels(), 0);
      // Once the main loop runs, the full queue is delivered and the session carries on without a
      // failure.
      ASSERT_TRUE(until([&] { return session->receivedEvents() == 256; }));
      EXPECT_TRUE(local.reports->failures.empty());
      session->cancel();
      continue;
    }
    // The main loop has not run yet, so it is the receiving side that cancels the connection as
    // soon as the bound is passed.
    ASSERT_TRUE(offLoopUntil([&] { return fake->cancels() == 1; }));
    // The event that breaks the bound is not queued, so the count stays at 256.
    EXPECT_EQ(session->audioSenderState()->snapshot().pendingEvents, 256);
    ASSERT_TRUE(until([&] { return !local.reports->failures.empty(); }));
    EXPECT_EQ(local.reports->failures, std::vector<SpeechStreamSessionError>{
                                           SpeechStreamSessionError::eventBackpressure()});
    // Events queued before the overflow are still delivered; the failure does not discard them.
    EXPECT_EQ(session->receivedEvents(), 256);
    // At least one, since the receiver's cancel may be followed by another when the failure is
    // handled on the main loop.
    EXPECT_GE(fake->cancels(), 1);
    EXPECT_EQ(lines("[SpeechStream] session=42 phase=failed category=event_backpressure").size(), 1u)
        << diagnostics.rawLog();
  }
}

// Once failed, a session keeps its first error: the waiting finish, a later cancel and a second
// finish all meet the same one, with a single report and a single log line.
TEST_F(SpeechStreamRealtimeSessionTest, AProviderErrorIsLoggedWithoutItsTextAndFailsTheSessionOnce) {
  auto session = start(SpeechStreamMode::endpointing);
  ASSERT_TRUE(session);
  // Started before the error arrives, so that the error has a waiting finish to end.
  auto finished = finishing(session);
  connection->deliver(R"({"type":"error","message":"secret words","sessionId":"provider-7"})");
  connection->deliver(R"({"type":"speechStart","turnId":1})");
  ASSERT_TRUE(finish(finished));
  EXPECT_EQ(finished->sessionError(), SpeechStreamSessionError::provider());
  EXPECT_EQ(harness.reports->failures.size(), 1u);
  // The error frame itself counts as an event; the speechStart behind it does not.
  EXPECT_EQ(session->receivedEvents(), 1);
  // The receiver stopped after the error frame.
  EXPECT_EQ(connection->receives(), 2);

  const auto log = diagnostics.rawLog();
  // The whole raw log is searched, not just the error line, because the provider's text may repeat
  // what the user said.
  EXPECT_EQ(log.find("secret words"), std::string::npos);
  auto errorLines = events("[SpeechStream] session=42 phase=provider_error");
  ASSERT_EQ(errorLines.size(), 1u);
  EXPECT_EQ(errorLines[0].level, DiagnosticLevel::warning);
  // "secret words" is 12 characters and fits none of the classification rules, hence reason=other.
  EXPECT_TRUE(errorLines[0].message.starts_with(
      "[SpeechStream] session=42 phase=provider_error reason=other messageCharacters=12 messageSHA256Prefix="));
  EXPECT_NE(errorLines[0].message.find(" providerSessionIDMatches=true audioProcessedMilliseconds=0 "),
            std::string::npos);
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=event_received type=error").size(), 1u);

  // Later failures and cancels report nothing more.
  session->cancel();
  // The cancel in between must not turn the stored provider error into a cancellation.
  auto again = finishing(session);
  ASSERT_TRUE(finish(again));
  EXPECT_EQ(again->sessionError(), SpeechStreamSessionError::provider());
  EXPECT_EQ(harness.reports->failures.size(), 1u);
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=failed").size(), 1u);
}

// The sessions below count their frames as buffered at the start, so the
// sender is provider-paced and needs no real-time sleeps.
TEST_F(SpeechStreamRealtimeSessionTest, FinishSendsTheEndOfStreamMessageAfterTheAudioAndReturnsTheTranscript) {
  // Seven frames of 3,840 bytes, 26,880 in all, are counted as already buffered.
  auto session = start(SpeechStreamMode::endpointing, 7 * 3840);
  ASSERT_TRUE(session);
  harness.feed.offer(7);
  // The acknowledgement follows the audio, so every send leads it by all it sent.
  ASSERT_TRUE(until([&] { return session->audioSenderState()->snapshot().sentChunks == 7; }));
  connection->deliver(R"({"type":"speechStart","turnId":1})");
  connection->deliver(R"({"type":"speechComplete","transcript":"all done","turnId":1,"audioProcessedMs":560})");
  ASSERT_TRUE(until([&] { return session->receivedEvents() == 2; }));
  // Two finishes wait together; they must share one end-of-stream message and get the same text.
  auto first = finishing(session);
  auto second = finishing(session);
  // The feed ends after finish is called, because the end-of-stream message has to wait for the
  // audio to drain.
  harness.feed.end();
  ASSERT_TRUE(until([&] { return session->endStreamSent(); }));
  EXPECT_EQ(connection->binaryCount(), 7u);
  EXPECT_EQ(connection->texts().back(), R"({"type":"endStream"})");
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=end_stream_sent"),
            std::vector<std::string>{"[SpeechStream] session=42 phase=end_stream_sent afterAudioDrain=true "
                                     "sentChunks=7 sentBytes=26880 audioSenderLane=detached "
                                     "recoveryPacingActivations=1 recoveryPacingWaits=0 "
                                     "maximumRecoveryAudioLeadMilliseconds=560 mainThreadSendCount=0"});
  // Closing after endStreamSent keeps this on the ordinary path; a close that comes during the
  // send is deferred, as the push-to-talk test shows.
  connection->end(SpeechStreamSessionError::connectionClosed(1000));
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(finish(second));
  EXPECT_EQ(first->value, "all done");
  EXPECT_EQ(second->value, "all done");
  EXPECT_TRUE(harness.reports->failures.empty());
  EXPECT_EQ(connection->cancels(), 0);  // a clean close needs no cancel

  auto closed = events("[SpeechStream] session=42 phase=connection_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].level, DiagnosticLevel::info);
  // The log shows how far the finish had come when the close arrived; here each step was complete.
  EXPECT_EQ(closed[0].message,
            "[SpeechStream] session=42 phase=connection_closed closeCode=1000 isFinishing=true "
            "endStreamSendInitiated=true endStreamSent=true transportDomain=none transportCode=0");
  // The space at the end of the prefix matters: without it phase=normal_close_deferred would match
  // too.
  auto normal = lines("[SpeechStream] session=42 phase=normal_close ");
  ASSERT_EQ(normal.size(), 1u);
  // The shortfall is 0 because 560 ms were sent and 560 acknowledged. partials=0 although text
  // arrived, since speechComplete is counted as a checkpoint.
  EXPECT_TRUE(normal[0].starts_with(
      "[SpeechStream] session=42 phase=normal_close closeCode=1000 terminalClose=websocket_1000 "
      "fullAudioAcknowledged=true audioAcknowledgementShortfallMilliseconds=0 sentChunks=7 sentBytes=26880 "
      "wireAudioEncoding=PCM_24KHZ wireSampleRateHz=24000 wireFrameDurationMilliseconds=80 wireFrameBytes=3840 "
      "mode=ENDPOINTING checkpointAuthority=speechComplete events=2 partials=0 speechStarts=1 speechEnds=0 "
      "checkpoints=1 audioProcessedMilliseconds=560 wireProgressEvents=1 audioProgressLane=detached "
      "senderElapsedMilliseconds=0 senderStage=waiting_audio "))
      << normal[0];

  // Once concluded, finish answers at once with the same text.
  auto late = finishing(session);
  // The connection has ended, so this late finish must be answered from the stored result without
  // further traffic.
  loop().runUntilIdle();
  ASSERT_TRUE(late->done);
  EXPECT_EQ(late->value, "all done");
}

// Audio never waits for the main loop: with the main loop held (it runs
// nothing while the test waits), every frame still goes, in the order it was
// yielded, and none of the sends begins on the main thread.
TEST_F(SpeechStreamRealtimeSessionTest, TheAudioGoesInOrderWhileTheMainLoopIsBusy) {
  // Enough buffered audio that the sender goes paced by the provider, not
  // by the (virtual) clock.
  auto session = start(SpeechStreamMode::endpointing, 7 * 3840);
  ASSERT_TRUE(session);
  harness.feed.offer(7);
  // Waits with sleeps alone. The until helper would run the main loop and spoil the test.
  ASSERT_TRUE(offLoopUntil([&] { return session->audioSenderState()->snapshot().sentChunks == 7; }));
  // The frames carry their own index as fill byte, so this list shows the order and that none is
  // lost or repeated.
  EXPECT_EQ(connection->binaryFills(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(connection->binariesSentOnTheMainThread(), 0u);
  EXPECT_EQ(session->audioSenderState()->snapshot().mainThreadSendCount, 0);
  session->cancel();
}

// In push-to-talk the final transcript is the checkpoint, and it counts only after the
// end-of-stream message. One that arrives during that send is kept, and so is a close, until the
// send returns.
TEST_F(SpeechStreamRealtimeSessionTest, APushToTalkFinalDuringTheEndOfStreamSendIsHeldThenAccepted) {
  auto session = start(SpeechStreamMode::pushToTalk);
  ASSERT_TRUE(session);
  // A final before finish is ignored.
  connection->deliver(R"({"type":"transcript","transcript":"early","final":true})");
  ASSERT_TRUE(until([&] { return session->receivedEvents() == 1; }));
  // Ignored means not accepted as a checkpoint; the event is still counted.
  EXPECT_EQ(lines("[SpeechStreamCheckpoint] session=42 accepted=false reason=before_end_stream").size(), 1u);

  // Keeps the end-of-stream send in flight until releaseEndStream, which opens the short window
  // this test is about.
  connection->holdEndStream = true;
  auto finished = finishing(session);
  harness.feed.end();
  ASSERT_TRUE(until([&] { return connection->endStreamHeld(); }));
  connection->deliver(R"({"type":"transcript","transcript":"the final words","final":true})");
  ASSERT_TRUE(until([&] { return session->receivedEvents() == 2; }));
  // The text is shown at once as a partial; it is just the checkpoint that waits.
  EXPECT_EQ(harness.reports->partials.back(), "the final words");
  EXPECT_TRUE(harness.reports->checkpoints.empty());
  EXPECT_EQ(lines("[SpeechStreamCheckpoint] session=42 accepted=false reason=end_stream_send_pending"),
            std::vector<std::string>{"[SpeechStreamCheckpoint] session=42 accepted=false "
                                     "reason=end_stream_send_pending authority=finalTranscript checkpointCount=0"});
  // The close arrives while the send is still in flight: deferred.
  connection->end(SpeechStreamSessionError::connectionClosed(1000));
  ASSERT_TRUE(until([&] {
    return !lines("[SpeechStream] session=42 phase=normal_close_deferred").empty();
  }));
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=normal_close_deferred"),
            std::vector<std::string>{"[SpeechStream] session=42 phase=normal_close_deferred "
                                     "reason=end_stream_send_suspended terminalClose=websocket_1000"});
  // Had the close been acted on now, the finish would have ended before the held final was
  // accepted.
  EXPECT_FALSE(finished->done);

  // From here the order is fixed: the send returns, the held final is accepted, the send is
  // logged, and then the deferred close completes the finish.
  connection->releaseEndStream();
  ASSERT_TRUE(finish(finished));
  EXPECT_EQ(finished->value, "the final words");
  ASSERT_EQ(harness.reports->checkpoints.size(), 1u);
  // The final was accepted before the end-stream-sent line, the completion after it.
  const auto all = diagnostics.messages("[SpeechStream");
  auto position = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].starts_with(prefix)) return i;
    // A line that is not found gets a place after the last one, so a missing left-hand line fails
    // the comparisons below.
    return all.size();
  };
  EXPECT_LT(position("[SpeechStreamCheckpoint] session=42 accepted=true"),
            position("[SpeechStream] session=42 phase=end_stream_sent"));
  EXPECT_LT(position("[SpeechStream] session=42 phase=end_stream_sent"),
            position("[SpeechStream] session=42 phase=normal_close "));
}

// An end is judged by several things: whether the end-of-stream message was sent, how the
// connection ended, how much audio was acknowledged, and whether a turn or a final transcript is
// still owed.
TEST_F(SpeechStreamRealtimeSessionTest, TheEndOfTheConnectionIsCleanOnlyAfterTheEndOfStreamAndWithTheAudioAcknowledged) {
  // This end has no close code, so the acknowledged audio has to show that the provider heard
  // everything.
  const SpeechStreamSessionError tlsEnd =
      SpeechStreamSessionError::connectionClosed(std::nullopt, "NSOSStatusErrorDomain", -9805);
  struct Case {
    const char* name;
    SpeechStreamMode mode;
    std::optional<int64_t> acknowledged;  // "audioProcessedMs" reported before the close
    std::vector<std::string> events;
    SpeechStreamSessionError close;
    bool finishFirst;
    std::optional<std::string> text;  // success
    std::optional<SpeechStreamSessionError> error;
  };
  const auto closed1000 = SpeechStreamSessionError::connectionClosed(1000);
  // Seven frames are 560 ms of audio. An acknowledgement of 480 ms is 80 short, exactly one frame,
  // and still passes; 479 is 81 short and fails with the close error itself. A close with 1000
  // does not excuse an unfinished turn: endpointing needs its speechComplete and push-to-talk its
  // final transcript.
  const std::vector<Case> cases = {
      {"1000 before finish", SpeechStreamMode::endpointing, {}, {}, closed1000, false, std::nullopt, closed1000},
      {"TLS end, all acknowledged", SpeechStreamMode::endpointing, 560, {}, tlsEnd, true, "", std::nullopt},
      {"TLS end, 80 ms short", SpeechStreamMode::endpointing, 480, {}, tlsEnd, true, "", std::nullopt},
      {"TLS end, 81 ms short", SpeechStreamMode::endpointing, 479, {}, tlsEnd, true, std::nullopt, tlsEnd},
      {"TLS end, nothing acknowledged", SpeechStreamMode::endpointing, {}, {}, tlsEnd, true, std::nullopt, tlsEnd},
      {"open turn, endpointing", SpeechStreamMode::endpointing, 560, {R"({"type":"speechStart","turnId":3})"},
       closed1000, true, std::nullopt, SpeechStreamSessionError::missingSpeechComplete()},
      {"no final, push-to-talk", SpeechStreamMode::pushToTalk, 560, {R"({"type":"transcript","transcript":"half"})"},
       closed1000, true, std::nullopt, SpeechStreamSessionError::missingFinalTranscript()},
      {"close 4000", SpeechStreamMode::endpointing, 560, {}, SpeechStreamSessionError::connectionClosed(4000), true,
       std::nullopt, SpeechStreamSessionError::connectionClosed(4000)},
      {"transport failure", SpeechStreamMode::endpointing, 560, {},
       SpeechStreamSessionError::transportFailed("NSPOSIXErrorDomain", 54), true, std::nullopt,
       SpeechStreamSessionError::transportFailed("NSPOSIXErrorDomain", 54)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeConnection>();
    fake->deliver(kAck);
    SessionHarness local;
    // Counting the seven frames as buffered makes the sending follow the provider and not the
    // clock, as in the tests above.
    auto session = local.start(fake, c.mode, 7 * 3840);
    ASSERT_TRUE(session);
    local.feed.offer(7);
    if (c.acknowledged) {
      fake->deliver(R"({"type":"audioProgress","audioProcessedMs":)" + std::to_string(*c.acknowledged) + "}");
    }
    for (const auto& event : c.events) fake->deliver(event);
    // Progress and events are waited for separately, because an audioProgress frame raises
    // wireProgressEvents and leaves receivedEvents alone. Closing sooner could cut off frames the
    // case relies on.
    ASSERT_TRUE(until([&] {
      const auto m = session->audioSenderState()->snapshot();
      return m.sentChunks == 7 && m.wireProgressEvents == (c.acknowledged ? 1 : 0) &&
             session->receivedEvents() == static_cast<int64_t>(c.events.size());
    }));
    std::shared_ptr<test::Outcome<std::string>> finished;
    if (c.finishFirst) {
      finished = finishing(session);
      local.feed.end();
      ASSERT_TRUE(until([&] { return session->endStreamSent(); }));
    }
    fake->end(c.close);
    if (!finished) {
      // In the case without a finish, the session must conclude by the close alone; asking earlier
      // would change the case being tested.
      ASSERT_TRUE(until([&] { return session->isConcluded(); }));
      finished = finishing(session);
    }
    ASSERT_TRUE(finish(finished));
    if (c.text) {
      EXPECT_EQ(finished->value, c.text);
      EXPECT_TRUE(local.reports->failures.empty());
    } else {
      // The finish and the failure report must carry the same error, and the report comes once.
      EXPECT_EQ(finished->sessionError(), *c.error);
      EXPECT_EQ(local.reports->failures, std::vector<SpeechStreamSessionError>{*c.error});
      EXPECT_GE(fake->cancels(), 1);
    }
  }
  // Every connection end was logged; the missing turns after their normal-close line.
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=connection_closed").size(), 8u);
  // Of the nine cases, eight are connection ends and one is a transport failure. Four reach the
  // normal-close line: the two clean TLS ends, plus the open turn and the missing final, which
  // fail just after it.
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=normal_close ").size(), 4u);
  // Seven of the nine cases fail; the two TLS ends within one frame of the full audio are the
  // successes.
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=failed category=").size(), 7u);
}

// The time limit also covers the draining of audio, so a provider that stops acknowledging cannot
// hold a finish open for ever.
TEST_F(SpeechStreamRealtimeSessionTest, TheFinishLimitIsTwelveSecondsFromTheFirstFinishEvenWhileDraining) {
  // 60 frames buffered, nothing acknowledged: the sender stalls after 50.
  auto session = start(SpeechStreamMode::endpointing, 60 * 3840);
  ASSERT_TRUE(session);
  harness.feed.offer(60);
  // The stall comes at 50 frames of 80 ms, a lead of 4,000 ms over an acknowledgement that never
  // arrives.
  ASSERT_TRUE(until([&] { return connection->binaryCount() == 50; }));
  // The 50th send returns before the sender takes the next frame and starts
  // waiting for the provider; on a loaded machine the limit below could
  // otherwise fall before it does.
  ASSERT_TRUE(until([&] { return session->audioSenderState()->snapshot().recoveryPacingWaitCount == 1; }));
  auto finished = finishing(session);
  harness.feed.end();
  // Lets the finish start its time limit before virtual time moves; otherwise the 12 seconds would
  // be counted from a later moment.
  loop().runUntilIdle();
  // 11,999 ms must leave the finish waiting and one more must end it, which pins the limit to
  // exactly 12,000 ms.
  advance(11999ms);
  EXPECT_FALSE(finished->done);
  advance(1ms);
  ASSERT_TRUE(finish(finished));
  EXPECT_EQ(finished->sessionError(), SpeechStreamSessionError::finalizationTimedOut());
  EXPECT_EQ(connection->texts().size(), 1u);  // no end-of-stream message was sent
  EXPECT_TRUE(lines("[SpeechStream] session=42 phase=end_stream_sent").empty());
  auto failed = lines("[SpeechStream] session=42 phase=failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" sentChunks=50 "), std::string::npos);
  // The stage and the counts in the failure line show where the audio stopped: 50 of 60 frames
  // sent, with the sender waiting on the provider's pace.
  EXPECT_NE(failed[0].find(" senderStage=pacing "), std::string::npos);
  EXPECT_NE(failed[0].find(" recoveryPacingWaits=1 "), std::string::npos);
}

TEST_F(SpeechStreamRealtimeSessionTest, AFailedSendFailsTheSessionWithoutAnEndOfStreamMessage) {
  // The index counts from zero, so the first frame goes out and the second send fails.
  connection->failBinaryAt = 1;
  auto session = start(SpeechStreamMode::endpointing, 7 * 3840);
  ASSERT_TRUE(session);
  harness.feed.offer(7);
  // The finish waits for a drain that can no longer complete, so the send error has to end it
  // rather than the 12-second limit.
  auto finished = finishing(session);
  harness.feed.end();
  ASSERT_TRUE(finish(finished));
  EXPECT_EQ(finished->sessionError(), SpeechStreamSessionError::transportFailed("NSPOSIXErrorDomain", 32));
  EXPECT_TRUE(session->audioSenderState()->senderFailed());
  // Just the handshake: an end-of-stream message after a failed send would tell the provider that
  // the audio was complete.
  EXPECT_EQ(connection->texts().size(), 1u);
  EXPECT_TRUE(lines("[SpeechStream] session=42 phase=end_stream_sent").empty());
  EXPECT_EQ(harness.reports->failures.size(), 1u);
}

TEST_F(SpeechStreamRealtimeSessionTest, ASendFailingAfterTheReceiveWasCalledOffElsewhereFailsTheSessionAtOnce) {
  // The connection is torn down by someone else (the dictation service's
  // draft mirror cancels its request when it refuses a frame): the receive
  // ends as if cancelled, and the send that fails next is the only word of
  // it the session gets.
  auto session = start(SpeechStreamMode::endpointing);
  ASSERT_TRUE(session);
  connection->tearDownReceive();
  ASSERT_TRUE(offLoopUntil([&] { return connection->tornDownReceives() == 1; }));
  // The condition never holds, so this simply runs the main loop for 50 ms and gives an unwanted
  // failure time to show itself.
  loop().runUntil([] { return false; }, 50ms);
  EXPECT_TRUE(harness.reports->failures.empty()) << "a quiet end of the receive is no failure by itself";

  // Index 0 makes the very first frame fail.
  connection->failBinaryAt = 0;
  harness.feed.offer(1);
  ASSERT_TRUE(until([&] { return !harness.reports->failures.empty(); }));
  const auto broken = SpeechStreamSessionError::transportFailed("NSPOSIXErrorDomain", 32);
  EXPECT_EQ(harness.reports->failures, std::vector<SpeechStreamSessionError>{broken});
  EXPECT_TRUE(session->audioSenderState()->senderFailed());
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=failed").size(), 1u);
  // Failed before anyone asked to finish: no finish time-out involved.
  auto finished = finishing(session);
  // The stored error is handed to a finish that begins after the failure.
  ASSERT_TRUE(finish(finished));
  EXPECT_EQ(finished->sessionError(), broken);
  EXPECT_EQ(connection->texts().size(), 1u) << "no end-of-stream message";
}

// A cancel is not a failure: no report and no failed line, and the finish ends as cancelled
// whether it was waiting or begins afterwards.
TEST_F(SpeechStreamRealtimeSessionTest, CancelStopsEverythingQuietly) {
  auto session = start(SpeechStreamMode::pushToTalk);
  ASSERT_TRUE(session);
  auto finished = finishing(session);
  // Gives the finish time to reach its waiting state, so that the cancel has something to
  // interrupt.
  loop().runUntilIdle();
  session->cancel();
  session->cancel();
  ASSERT_TRUE(finish(finished));
  EXPECT_TRUE(finished->cancelled());
  // The second cancel does nothing more, so callers may repeat it.
  EXPECT_EQ(connection->cancels(), 1);
  EXPECT_TRUE(harness.reports->failures.empty());
  EXPECT_TRUE(lines("[SpeechStream] session=42 phase=failed").empty());
  auto late = finishing(session);
  ASSERT_TRUE(finish(late));
  EXPECT_TRUE(late->cancelled());
}

// Detaching ends the session in the same way as a cancel, and also answers with the recording,
// which for this kind of session is a null pointer.
TEST_F(SpeechStreamRealtimeSessionTest, HandingTheRecordingToFeedbackEndsTheSessionAndGivesNoJournal) {
  auto session = start(SpeechStreamMode::pushToTalk);
  ASSERT_TRUE(session);
  auto finished = finishing(session);
  loop().runUntilIdle();
  auto detached = test::startOnMain(session->detachRecordingForFeedback());
  ASSERT_TRUE(finish(detached));
  ASSERT_FALSE(detached->error);
  // The outcome has to exist before it is read: "no recording" is a null pointer inside a
  // completed result, not a missing result.
  ASSERT_TRUE(detached->value);
  EXPECT_EQ(*detached->value, nullptr) << "a plain session has no recording to hand over";
  EXPECT_EQ(connection->cancels(), 1) << "the connection closes with the report";
  ASSERT_TRUE(finish(finished));
  EXPECT_TRUE(finished->cancelled()) << "a waiting finish ends as on cancel";
  EXPECT_TRUE(harness.reports->failures.empty());
}

TEST_F(SpeechStreamRealtimeSessionTest, LostAudioInTheSessionsOwnInputFailsTheSessionOnce) {
  // Audio the input could not take cannot be made good, so the session fails
  // rather than finishing later on a recording with a hole in it.
  connection->deliver(kAck);
  auto preparation = harness.prepare(connection, SpeechStreamMode::endpointing);
  // No input is passed in, so the session makes its own, and audioInput returns it for the appends
  // below.
  auto started = test::startOnMain(SpeechStreamRealtimeSession::startPrepared(
      preparation, platform::AudioFormat::float32NonInterleaved(48000, 1), 42, SpeechStreamMode::endpointing,
      std::nullopt, nullptr, harness.callbacks(), platform::MainLoop::shared()));
  ASSERT_TRUE(finish(started));
  ASSERT_FALSE(started->error);
  auto session = *started->value;
  auto buffer = platform::PCMBuffer::make(platform::AudioFormat::float32NonInterleaved(48000, 1), 1024);
  ASSERT_TRUE(buffer);
  buffer->frameLength = 1024;
  // The switch is static and so outlives this buffer; it is turned off straight after the one
  // append that should fail, or later allocations would fail as well.
  platform::PCMBuffer::setAllocationFailureForTesting(true);
  session->audioInput()->append(*buffer);
  platform::PCMBuffer::setAllocationFailureForTesting(false);
  // A good buffer after the lost one neither repairs the session nor causes a second report.
  session->audioInput()->append(*buffer);

  auto finished = finishing(session);
  ASSERT_TRUE(finish(finished));
  // The finish gets the input's own error, so the caller learns that audio was lost and not merely
  // that the connection closed.
  EXPECT_EQ(finished->sessionError(), SpeechStreamSessionError::audioBufferUnavailable());
  EXPECT_EQ(harness.reports->failures,
            std::vector<SpeechStreamSessionError>{SpeechStreamSessionError::audioBufferUnavailable()});
  EXPECT_EQ(connection->cancels(), 1);
  EXPECT_EQ(lines("[SpeechStream] session=42 phase=failed category=").size(), 1u);
}

}  // namespace
}  // namespace rz
