// The dictation service's stream of a recording over a fake host: the
// start-up that attaches once or reports one failure, the calls it keeps
// quiet about (cancelled, stale), what stops reaching the host, the wait
// for the start-up that a finish relies on, and the stream of a recording an
// interrupted run left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dictation/SpeechStreamProviderSession.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "speechstream/connection_test_support.h"
#include "speechstream/session_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Kind = SpeechStreamSessionError::Kind;
using Session = SpeechStreamProviderSession;
using test::FakeConnection;

// The answer that a start counts as accepted. preparedOver queues it by default, so an ordinary
// start-up completes without further input from the test.
constexpr const char* kAck = R"({"sessionId":"provider-7"})";
constexpr const char* kHello = R"({"type":"transcript","transcript":"hello","turnId":1,"audioProcessedMs":400})";
// The one recording id these tests use. The host compares against it, and the expected report
// lines spell it out as 7, so both change together.
constexpr uint64_t kSession = 7;

// What the session told its host, one line per report.
class RecordingHost final : public Session::Host {
 public:
  // Depends on the flag as well as the id, so a test can make a start-up stale while
  // isCurrentSession still accepts the same id.
  bool startupIsCurrent(uint64_t sessionID) const override { return current && sessionID == kSession; }
  bool isCurrentSession(uint64_t sessionID) const override { return sessionID == kSession; }
  bool recordingReviewed() const override { return reviewed; }
  void consumeFailure(const SpeechStreamSessionError& error, uint64_t sessionID) override {
    reports.push_back("failure " + std::to_string(sessionID) + " " + SpeechStreamSessionError::name(error.kind()));
  }
  void consumePartial(const std::string& text, uint64_t sessionID) override {
    reports.push_back("partial " + std::to_string(sessionID) + " " + text);
  }
  void consumeCheckpoint(const SpeechStreamTurnCheckpoint&, uint64_t sessionID) override {
    reports.push_back("checkpoint " + std::to_string(sessionID));
  }
  // Leaves no line, so exact comparisons of the report list are unaffected by observations.
  void consumeObservation(const SpeechStreamTranscriptObservation&, uint64_t) override {}
  void recoveryChanged(bool reconnecting) override {
    reports.push_back(std::string("recovery ") + (reconnecting ? "reconnecting" : "caught up"));
  }
  void takePreparedConnection(SpeechStreamMode, std::function<void(std::shared_ptr<void>)> taken) override {
    reports.push_back("take");
    // The exchange empties the slot, so a second take yields null, and the session then has to ask
    // its preparation factory. The answer arrives inside the call itself.
    taken(std::exchange(prepared, nullptr));
  }
  bool durableRecoveryEnabled() const override { return false; }
  void makeRecoveryJournal(std::function<void(std::shared_ptr<SpeechStreamRecoveryJournal>)> completion) override {
    reports.push_back("journal");
    // Hands over a new journal on each request, before the call returns.
    completion(std::make_shared<SpeechStreamRecoveryJournal>(SpeechStreamRecoveryJournal::kRecordingByteLimit,
                                                             platform::Runtime::clock()));
  }
  void armRecoveryExpiry(const std::shared_ptr<DurableDictationJournal>&) override {}
  void bindToRecordingReview(SpeechStreamConnectionPreparation&) override { reports.push_back("bind"); }
  void bindRestoredToRecordingReview(SpeechStreamConnectionPreparation&) override {
    reports.push_back("bind restored");
  }
  void attached(uint64_t sessionID, bool recoveryPending) override {
    // The suffix appears when recovery is pending, so an expected "attached 7" also asserts that
    // nothing was pending.
    reports.push_back("attached " + std::to_string(sessionID) + (recoveryPending ? " pending" : ""));
  }
  std::shared_ptr<DictationFeedbackTrace> recordingTrace() const override { return nullptr; }

  bool current = true;
  bool reviewed = false;
  // Shared by two consumers: takePreparedConnection and the factory built in make(). Whichever
  // asks first empties it, and the "take" line together with `made` tells which one it was.
  std::shared_ptr<void> prepared;
  std::vector<std::string> reports;
};

class SpeechStreamProviderSessionTest : public ::testing::Test {
 protected:
  ~SpeechStreamProviderSessionTest() override {
    // Cancelling and then draining the loop lets queued callbacks run while the host and the other
    // members they refer to still exist; members are destroyed after this body.
    if (session) session->cancel();
    loop().runUntilIdle();
  }
  static platform::MainLoop& loop() { return platform::MainLoop::shared(); }
  bool until(const std::function<bool()>& done) { return loop().runUntil(done, 10s); }
  // Waits for the stream's own threads without running the main loop.
  static bool offLoopUntil(const std::function<bool()>& done) {
    // At least ten seconds of polling in 1 ms sleeps, with one last check as the result. Events
    // the stream posts to the main loop stay queued meanwhile.
    for (int i = 0; i < 10'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  }

  void make() {
    // The factory lambda reads factoryError when it is called, not when the session is built, so a
    // test can let the start-up succeed and refuse a later connection.
    session = std::make_shared<Session>(host, owner, loop(), platform::Runtime::scheduler(),
                                        [this](uint64_t generation, SpeechStreamMode, auto done) {
                                          // Noted before the error check, so refused requests
                                          // count in `made` too.
                                          made.push_back(generation);
                                          if (factoryError) {
                                            done(nullptr, factoryError);
                                            return;
                                          }
                                          // A restored recording gets its connection here, without
                                          // a "take" line. With nothing prepared, both arguments
                                          // are null.
                                          done(std::exchange(host.prepared, nullptr), nullptr);
                                        });
  }
  // A connection prepared in push-to-talk mode that answers the start with
  // `acknowledgement` (none: it never answers).
  std::shared_ptr<void> preparedOver(const std::shared_ptr<FakeConnection>& connection,
                                     std::optional<std::string> acknowledgement = kAck) {
    // Queued ahead of the start, so the answer is already waiting when the stream first reads.
    if (acknowledgement) connection->deliver(*acknowledgement);
    return harness.prepare(connection, SpeechStreamMode::pushToTalk);
  }
  // Starts the recording's stream; `ended` turns true once its start-up
  // ended, however it ended.
  void start() {
    // An existing session is reused; a test that loops over cases resets `session` first so that
    // each case gets a fresh one.
    if (!session) make();
    session->beginRecording(SpeechStreamMode::pushToTalk);
    ASSERT_TRUE(session->makeAudioInput(kSession, platform::AudioFormat::float32NonInterleaved(48000, 1), nullptr));
    session->start({kSession, platform::AudioFormat::float32NonInterleaved(48000, 1), std::nullopt, false, false});
    // Has to follow start(): with no start-up under way the callback runs at once, and `ended`
    // would turn true before anything had begun.
    session->awaitInputSent([this] { ended = true; });
  }
  bool reported(const std::string& line) const {
    return std::find(host.reports.begin(), host.reports.end(), line) != host.reports.end();
  }

  test::CapturedDiagnostics diagnostics;
  test::SessionHarness harness;
  RecordingHost host;
  // Stands in for the object that owns the session. Resetting it plays that object's destruction,
  // after which queued events must not reach the host.
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::exception_ptr factoryError;
  std::vector<uint64_t> made;
  // Declared after `host`, which the session reports to, so this pointer is released first.
  std::shared_ptr<Session> session;
  bool ended = false;
};

TEST_F(SpeechStreamProviderSessionTest, AStartOnThePreparedConnectionAttachesOnceAndPassesTheStreamOn) {
  auto connection = std::make_shared<FakeConnection>();
  host.prepared = preparedOver(connection);
  start();
  ASSERT_TRUE(until([&] { return ended; }));
  // The whole list is compared, so a second attach or a stray failure would fail here as well as a
  // missing line.
  EXPECT_EQ(host.reports, (std::vector<std::string>{"take", "attached 7"}));
  // Empty because the take supplied a connection; the factory is asked when the take yields
  // nothing.
  EXPECT_TRUE(made.empty());
  ASSERT_TRUE(session->stream());
  EXPECT_FALSE(session->hasStartupTask());
  EXPECT_EQ(diagnostics.messages("[SpeechStream] session=7 phase=controller_attached"),
            std::vector<std::string>{
                "[SpeechStream] session=7 phase=controller_attached mode=PUSH_TO_TALK appleProvisional=false"});

  connection->deliver(kHello);
  ASSERT_TRUE(until([&] { return reported("partial 7 hello"); }));
  session->cancel();
  EXPECT_FALSE(session->stream());
  EXPECT_FALSE(session->input());
  // Exactly one: cancelling the session closes its connection once, with no repeat from the stream
  // being dropped.
  EXPECT_EQ(connection->cancels(), 1);
}

TEST_F(SpeechStreamProviderSessionTest, AReviewedRecordingAttachesARecoveringStreamWithItsJournal) {
  auto connection = std::make_shared<FakeConnection>();
  // Set before start(): a reviewed recording asks for its journal before it takes the connection,
  // hence "journal" ahead of "take" below.
  host.reviewed = true;
  host.prepared = preparedOver(connection);
  start();
  ASSERT_TRUE(until([&] { return ended; }));
  // The first attempt takes the prepared connection; nothing is made.
  EXPECT_EQ(host.reports, (std::vector<std::string>{"journal", "take", "attached 7"}));
  EXPECT_TRUE(made.empty());
  ASSERT_TRUE(session->stream());
  EXPECT_FALSE(session->recoveryPending());
}

// A reconnect told to the host as under way ends one way or another: the
// host's "still listening" must not outlive a stream that gave up.
TEST_F(SpeechStreamProviderSessionTest, AReconnectThatGivesUpIsToldOverBeforeTheFailure) {
  struct Case {
    const char* name;
    SpeechStreamSessionError cut;  // how the live connection ends
    std::vector<std::string> reports;
  };
  // The first row traces a full round: close code 1006 starts a reconnect, the factory refuses it
  // with notConfigured, the reconnect is told over, and then the failure is reported. In the
  // second row the cut itself is notConfigured, so no reconnect is announced.
  const std::vector<Case> cases = {
      {"a dropped connection whose reconnect cannot be made", SpeechStreamSessionError::connectionClosed(1006),
       {"journal", "take", "attached 7", "recovery reconnecting", "recovery caught up", "failure 7 notConfigured"}},
      // Nothing was told as under way: the failure alone.
      {"a refusal that is never retried", SpeechStreamSessionError(Kind::notConfigured),
       {"journal", "take", "attached 7", "failure 7 notConfigured"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the flags, the prepared slot and the report lines in place; the host object itself
    // stays the same, so a session still referring to it remains valid.
    host = RecordingHost();
    made.clear();
    ended = false;
    session.reset();
    host.reviewed = true;
    auto connection = std::make_shared<FakeConnection>();
    host.prepared = preparedOver(connection);
    start();
    ASSERT_TRUE(until([&] { return ended; }));
    // Every fresh connection the reconnect asks for is refused.
    factoryError = std::make_exception_ptr(SpeechStreamSessionError(Kind::notConfigured));
    // The refusal has to be in place before this cut, because the reconnect may ask the factory as
    // soon as the connection ends. The prepared slot is already empty, so the factory is where it
    // must turn.
    connection->end(c.cut);
    // rfind with position 0 is a prefix test on the newest line; the emptiness check guards
    // back().
    ASSERT_TRUE(until([&] { return !host.reports.empty() && host.reports.back().rfind("failure", 0) == 0; }));
    // Runs whatever is still queued, so a line reported after the failure would show up in the
    // comparison.
    loop().runUntilIdle();
    EXPECT_EQ(host.reports, c.reports);
    factoryError = nullptr;
  }
}

TEST_F(SpeechStreamProviderSessionTest, AStartUpThatEndsWithoutAStreamReportsOnlyARealFailure) {
  struct Case {
    const char* name;
    bool prepared;                         // a prepared connection is taken
    // Used when `prepared` is set; without a value the connection stays silent and the start keeps
    // waiting.
    std::optional<std::string> answer;     // the connection's answer to the start
    std::exception_ptr factoryError;       // the preparation factory fails
    bool stale;                            // the recording moved on before the take
    bool cancelWhileWaiting;               // the start is called off awaiting the answer
    std::vector<std::string> reports;
    // False in the factory rows, where the fake connection is created but never handed to the
    // session.
    bool connectionClosed;
  };
  // Each row ends with no stream but expects its own reports. An error of the stream's own type
  // keeps its kind, while ENOSPC and a runtime_error both come out as "provider". The answer
  // "hello" is no acknowledgement, so it gives invalidHandshake. The stale and cancelled rows stop
  // after "take": they report no failure, yet the connection they took must be closed.
  const std::vector<Case> cases = {
      {"the factory's failure", false, std::nullopt,
       std::make_exception_ptr(SpeechStreamSessionError(Kind::notConfigured)), false, false,
       {"take", "failure 7 notConfigured"}, false},
      // Failures that are not the stream's own are the provider's, never a
      // lost connection.
      {"a local failure", false, std::nullopt,
       std::make_exception_ptr(platform::NativeErrorException(platform::NativeError::posix(ENOSPC, "write"))), false,
       false, {"take", "failure 7 provider"}, false},
      {"an account failure", false, std::nullopt, std::make_exception_ptr(std::runtime_error("no account session")),
       false, false, {"take", "failure 7 provider"}, false},
      {"a refused start", true, "hello", nullptr, false, false, {"take", "failure 7 invalidHandshake"}, true},
      {"a stale start-up closes what it took", true, kAck, nullptr, true, false, {"take"}, true},
      {"a start called off is no failure", true, std::nullopt, nullptr, false, true, {"take"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host = RecordingHost();
    made.clear();
    ended = false;
    session.reset();
    auto connection = std::make_shared<FakeConnection>();
    if (c.prepared) host.prepared = preparedOver(connection, c.answer);
    factoryError = c.factoryError;
    // Set after the host was replaced, which would have restored it to true, and before the
    // start-up consults it.
    host.current = !c.stale;
    start();
    if (c.cancelWhileWaiting) {
      // A receive shows that the start has reached its wait for the answer. Cancelling earlier
      // would exercise a different point of the start-up.
      ASSERT_TRUE(until([&] { return connection->receives() > 0; }));
      EXPECT_FALSE(ended);
      session->cancel();
    }
    // A waiter on the start-up is released after failure, staleness and cancellation alike, so a
    // finish does not hang on a start that produced no stream.
    ASSERT_TRUE(until([&] { return ended; }));
    loop().runUntilIdle();
    EXPECT_EQ(host.reports, c.reports);
    EXPECT_FALSE(session->stream());
    // Compares whether the connection was closed, not how often.
    EXPECT_EQ(connection->cancels() > 0, c.connectionClosed);
    // One factory request when the take came back empty, none when it supplied a connection, even
    // if that start then failed.
    EXPECT_EQ(made.size(), c.prepared ? 0u : 1u);
    factoryError = nullptr;
  }
}

TEST_F(SpeechStreamProviderSessionTest, EventsInFlightReachNoOneOnceTheSessionIsCancelledOrItsOwnerGone) {
  for (const bool ownerGone : {false, true}) {
    SCOPED_TRACE(ownerGone ? "owner gone" : "cancelled");
    host = RecordingHost();
    ended = false;
    // The owner-gone round resets this token, so each round needs a live one before start() passes
    // it to the new session.
    owner = std::make_shared<int>(0);
    session.reset();
    auto connection = std::make_shared<FakeConnection>();
    host.prepared = preparedOver(connection);
    start();
    ASSERT_TRUE(until([&] { return ended; }));
    // Read before the delivery, because the wait below looks for a rise above this value.
    const int receives = connection->receives();
    // The transcript is read and its event queued for the main loop before
    // the session is called off.
    connection->deliver(kHello);
    // Running the main loop here would deliver the partial before the session is called off, and
    // the case would no longer test an event in flight.
    ASSERT_TRUE(offLoopUntil([&] { return connection->receives() > receives; }));
    if (ownerGone) {
      owner.reset();
    } else {
      session->cancel();
    }
    // Gives the queued transcript event its chance to run; the list must still end at "attached
    // 7", with no partial.
    loop().runUntilIdle();
    EXPECT_EQ(host.reports, (std::vector<std::string>{"take", "attached 7"}));
  }
}

TEST_F(SpeechStreamProviderSessionTest, AwaitInputSentWaitsForTheStartUpToHandTheInputToTheStream) {
  make();
  bool resumed = false;
  // Without a start-up there is nothing to wait for.
  session->awaitInputSent([&] { resumed = true; });
  // No loop has run since the call, so the callback must have been invoked synchronously.
  EXPECT_TRUE(resumed);

  auto connection = std::make_shared<FakeConnection>();
  // Without an acknowledgement the start-up stays held at the handshake until the test delivers
  // one.
  host.prepared = preparedOver(connection, std::nullopt);
  start();
  resumed = false;
  bool streamAtResume = false;
  session->awaitInputSent([&] {
    resumed = true;
    // Sampled inside the callback, since a check after the wait could not tell whether the stream
    // was attached before or after the waiter resumed.
    streamAtResume = session->stream() != nullptr;
  });
  ASSERT_TRUE(until([&] { return connection->receives() > 0; }));
  // Everything runnable has run, so a waiter released too early would be caught by the next check.
  loop().runUntilIdle();
  EXPECT_FALSE(resumed);
  connection->deliver(kAck);
  ASSERT_TRUE(until([&] { return resumed; }));
  EXPECT_TRUE(streamAtResume);
  // The waiter that start() registered was released as well: several callers can wait on the same
  // start-up.
  EXPECT_TRUE(ended);
}

TEST_F(SpeechStreamProviderSessionTest, ARestoredRecordingReplaysItsAudioOnAFreshConnectionAfterTheRunsWording) {
  struct Case {
    const char* name;
    // The row with this set expects the replay's connection to be bound to the review ("bind
    // restored"); the other row expects no report at all.
    bool serverOwned;
    std::optional<std::string> acceptedRaw;  // what the run had accepted
    std::string prefix;                      // the run's transcript
    std::optional<std::string> transcript;   // none: the replay fails as `failure`
    std::optional<Kind> failure;
    std::vector<std::string> reports;
  };
  // In the first row the replay's "hello world how are you" continues the accepted "hello world",
  // so it is returned whole, although the prefix "good morning" does not match it. In the second
  // row nothing was accepted, so the prefix is what the replay is held against; it does not match,
  // and the Retry fails with missingSpeechComplete.
  const std::vector<Case> cases{
      {"the accepted wording, which the replay confirms", false, "hello world", "good morning",
       "hello world how are you", std::nullopt, {}},
      {"only the run's transcript, which the replay contradicts", true, std::nullopt, "good morning", std::nullopt,
       Kind::missingSpeechComplete, {"bind restored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = RecordingHost();
    made.clear();
    session.reset();
    // Not start(), which would create a microphone input and a start-up; here adoptRestored
    // supplies the stream.
    make();
    session->beginRecording(SpeechStreamMode::pushToTalk);
    auto connection = std::make_shared<FakeConnection>();
    // Left for the factory to hand out. Had the session taken it as a prepared connection, a
    // "take" line would appear in the reports.
    host.prepared = preparedOver(connection);
    RestoredDurableDictation restored;
    // 0.32 s of 24 kHz audio in two chunks.
    restored.audio = {std::vector<uint8_t>(9'600, 3), std::vector<uint8_t>(5'760, 4)};
    restored.prefix = c.prefix;
    if (c.acceptedRaw) restored.accepted = DurableDictationJournal::Accepted{*c.acceptedRaw, "", std::nullopt};
    session->adoptRestored(kSession, restored, c.serverOwned);
    ASSERT_TRUE(session->stream());
    EXPECT_FALSE(session->input()) << "the restored audio is the stream's own";
    loop().runUntilIdle();
    EXPECT_TRUE(host.reports.empty()) << "nothing is opened before the Retry";

    auto retried = test::startOnMain(session->stream()->retryRetainedAudio());
    // The end marker as the newest text means the replay has finished sending, so the final
    // transcript below answers the whole recording.
    ASSERT_TRUE(until([&] {
      const auto texts = connection->texts();
      return !texts.empty() && texts.back() == test::kEndStream;
    }));
    connection->deliver(R"({"type":"transcript","turnId":1,"transcript":"hello world how are you","final":true})");
    // Close code 1000 is a normal closure, and it follows the final transcript so that the replay
    // ends with its wording already received.
    connection->end(SpeechStreamSessionError::connectionClosed(1000));
    ASSERT_TRUE(until([&] { return retried->done; }));
    // In the failing row both sides are empty; the error kind is then checked separately.
    EXPECT_EQ(retried->value, c.transcript);
    if (c.failure) {
      EXPECT_EQ(retried->sessionError().kind(), *c.failure);
    }
    // The factory made the replay's connection: a prepared one would belong
    // to the next recording.
    EXPECT_EQ(made, std::vector<uint64_t>{kSession});
    // One binary message for each restored chunk, two here: the replay neither merges, splits nor
    // repeats them.
    EXPECT_EQ(connection->binaryCount(), restored.audio.size());
    // The stream's own reports reach no one: the Retry reads its end.
    EXPECT_EQ(host.reports, c.reports);
  }
}

}  // namespace
}  // namespace rz
