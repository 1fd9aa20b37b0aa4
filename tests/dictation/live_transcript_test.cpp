// The speech stream's live transcript: which events are taken, how partials
// and turn checkpoints move the live text and its completed prefix, what
// the review and the owner receive, the one-time authority and the
// display-only capitalisation of the opening. The lane is driven through a
// host of the test's own; the controller's own admission and review lane
// through the controller.

#include <gtest/gtest.h>

#include "dictation/DictationController.h"
#include "dictation/SpeechStreamLiveLane.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/TranscriptAccumulator.h"
#include "transcript/TranscriptReviewing.h"
#include "transport/DictationRecordingReview.h"
#include "support/dictation_controller_fixture.h"
#include "support/fake_dictation_lanes.h"
#include "support/silent_reviewer.h"
#include "support/engine_capture_starter.h"
#include "platform/coro.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {
namespace {

using State = DictationController::State;
using test::CallLog;

// A checkpoint carries two texts: `transcript` is this turn alone, `completed` is the whole
// reviewable text up to and including it. For a second turn these could be "there" and "hello
// there". `pending` says that other turns are still open.
SpeechStreamTurnCheckpoint turn(int64_t id, std::string transcript, std::string completed, bool pending = false) {
  SpeechStreamTurnCheckpoint checkpoint;
  checkpoint.turnID = id;
  checkpoint.transcript = std::move(transcript);
  checkpoint.reviewableCompletedTranscript = std::move(completed);
  checkpoint.hasPendingTurns = pending;
  return checkpoint;
}

// The kinds of all events traced so far, in order. Tests compare the count before and after a
// call, or expect an empty list, to show that nothing was traced.
std::vector<std::string> traceKinds(DictationFeedbackTrace& trace) {
  std::vector<std::string> kinds;
  for (const auto& event : trace.snapshot().events) kinds.push_back(event.kind);
  return kinds;
}

constexpr uint64_t kSession = 7;

// The session as the lane reads it: session 7 takes events unless told
// otherwise; the owner's partials go into the shared log.
class FakeLiveHost final : public SpeechStreamLiveLane::Host {
 public:
  FakeLiveHost(CallLog& log, test::FakeLiveReviewing& reviewing, test::FakeOnDeviceProvisional& onDevice)
      : log_(log), reviewing_(reviewing), onDevice_(onDevice) {}
  // The lane must ask with the session the event came with; either a wrong session or a cleared
  // flag refuses it.
  bool takesLiveEvents(uint64_t sessionID) const override { return takes && sessionID == kSession; }
  bool recording() const override { return isRecording; }
  SupplementalDictationRecovering* supplementalRecovery() const override { return recovery.get(); }
  DictationRecordingReview* recordingReview() const override { return review.get(); }
  DictationLiveReviewing& reviewing() override { return reviewing_; }
  DictationOnDeviceProvisional* onDeviceProvisional() const override { return &onDevice_; }
  DictationFeedbackTrace* feedbackTrace() const override { return trace.get(); }
  bool preservesCommandText() const override { return terminal; }
  // Like the controller's feedback publisher, the shown text is traced.
  void publishPartial(const std::string& opening) override {
    // The owner's text goes into the same log as the calls to the review, so a single comparison
    // checks their order against each other.
    log_.push_back("owner '" + opening + "'");
    trace->append("presentation", {{"text", opening}});
  }

  // These are read at each call, so a test can change them between two events without building a
  // new lane.
  bool takes = true;
  bool isRecording = true;
  bool terminal = false;
  // Null unless a test sets it, as is the review below; the lane then runs without a batch
  // recovery and publishes to the owner.
  std::shared_ptr<SupplementalDictationRecovering> recovery;
  std::shared_ptr<DictationRecordingReview> review;
  std::shared_ptr<DictationFeedbackTrace> trace = std::make_shared<DictationFeedbackTrace>(1 << 20, nullptr);

 private:
  CallLog& log_;
  test::FakeLiveReviewing& reviewing_;
  test::FakeOnDeviceProvisional& onDevice_;
};

// Drives the lane without a controller. The fakes, the log and the captured diagnostics last for
// the whole test, while the live text, the host and the lane are replaced by restart(), so table
// tests clear the log and move `mark` themselves.
class LiveTranscriptTest : public ::testing::Test {
 protected:
  // A new recording: a fresh live text and host.
  void restart() {
    // The lane is built on the host and the live text, so it goes first, before either is replaced
    // beneath it.
    lane.reset();
    transcript = DictationLiveTranscript();
    host = std::make_unique<FakeLiveHost>(log, reviewing, onDevice);
    lane = std::make_unique<SpeechStreamLiveLane>(*host, time.clock(), transcript);
  }
  void SetUp() override { restart(); }

  // The log lines of the live transcript, in order.
  std::vector<std::string> lines() {
    std::vector<std::string> all;
    // The last head has no closing bracket on purpose: it takes the lines of both
    // [HybridTranscription] and [HybridTranscriptionUI].
    for (const auto& line : messagesSince("["))
      for (const char* head : {"[SpeechStreamReview]", "[DictationBackupRecovery]", "[HybridTranscription"})
        if (line.starts_with(head)) all.push_back(line);
    return all;
  }

  // Records written since `mark` whose message starts with `prefix`.
  std::vector<std::string> messagesSince(const std::string& prefix) {
    std::vector<std::string> texts;
    const auto all = diagnostics.events();
    // `mark` is an index into all captured records, not just those with this prefix, so it must be
    // taken from events().size().
    for (std::size_t i = mark; i < all.size(); ++i)
      if (all[i].message.starts_with(prefix)) texts.push_back(all[i].message);
    return texts;
  }

  // `line` with its "=S " standing for this test's session.
  static std::vector<std::string> forSession(const std::vector<std::string>& lines) {
    std::vector<std::string> expected;
    // Turns "session=S phase" into "session=7 phase". Each line must contain "=S ": if it is not
    // found, replace() throws for a position out of range.
    for (auto line : lines) expected.push_back(line.replace(line.find("=S "), 3, "=" + std::to_string(kSession) + " "));
    return expected;
  }

  test::CapturedDiagnostics diagnostics;
  platform::VirtualScheduler time;
  std::size_t mark = 0;
  CallLog log;
  // Takes the log by reference at construction, so the log has to be declared above it.
  test::FakeLiveReviewing reviewing{log};
  test::FakeOnDeviceProvisional onDevice;
  DictationLiveTranscript transcript;
  std::unique_ptr<FakeLiveHost> host;
  // Declared last and so destroyed first, while the host and the live text it refers to still
  // exist.
  std::unique_ptr<SpeechStreamLiveLane> lane;
};

// The result is only what the new completed text adds, trimmed: "Hello" and then "Hello there"
// give "there". No value means that the prefix must stay as it is, because the text was rewritten,
// got shorter or gained nothing.
TEST(NewlyReviewableTextTest, AdvancesOnlyByContiguousExtensionOfWholeCharacters) {
  struct Case {
    // The completed text held so far; `ordered` is the one a new checkpoint brings, in full and
    // not as a difference.
    std::string existing;
    std::string ordered;
    std::optional<std::string> added;
  };
  const std::vector<Case> cases{
      {"Hello", "Hello there", "there"},
      {"Hello", "Help me", std::nullopt},          // rewrites earlier words
      {"", "  hi ", "hi"},
      {" Hello ", "Hello", std::nullopt},          // equal once trimmed
      {"Hello", "", std::nullopt},
      {"", "", std::nullopt},
      {"Hello there", "Hello", std::nullopt},      // an older, shorter checkpoint
      {"Hello", "Hello\n", std::nullopt},          // nothing added but white space
      // Characters, not bytes: a combining accent equals the composed letter,
      // and a bare letter is not a prefix of the accented one.
      {"caf\u00e9", "cafe\u0301 au lait", "au lait"},
      {"cafe", "caf\u00e9 au lait", std::nullopt},
      // An emoji with its skin tone is one character; without the tone it is
      // a different one.
      {"\U0001F44D\U0001F3FD", "\U0001F44D\U0001F3FD ok", "ok"},
      {"\U0001F44D", "\U0001F44D\U0001F3FD ok", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DictationLiveTranscript::newlyReviewableCompletedText(c.existing, c.ordered), c.added)
        << "'" << c.existing << "' -> '" << c.ordered << "'";
}

// Each of the stream's entry points asks the host before it touches the
// live text, the review, the owner, the trace or the log.
TEST_F(LiveTranscriptTest, EventsTheSessionDoesNotTakeAreDroppedWithoutALine) {
  struct Case {
    const char* name;
    bool takes;
    uint64_t session;
  };
  const std::vector<Case> cases{
      {"foreign session", true, kSession + 1},
      {"not taken by the session", false, kSession},
      {"taken", true, kSession},
  };
  for (const auto& c : cases) {
    // A fresh lane for each case; text left by an earlier one would hide whether this one's events
    // were taken.
    restart();
    log.clear();
    mark = diagnostics.events().size();
    host->takes = c.takes;
    // Both conditions have to hold: the session must match and must be taking events.
    const bool taken = c.takes && c.session == kSession;
    lane->consumePartial("hello", c.session);
    // Publishing is asked for, so a checkpoint that slipped through would show in the completed
    // text, the log and the trace.
    lane->consumeCheckpoint(turn(1, "there", "hello there"), c.session, true);
    SpeechStreamTranscriptObservation start;
    start.eventType = "speechStart";
    lane->consumeObservation(start, c.session);
    if (taken) {
      // The checkpoint moved the completed prefix to "hello there" but left the live text alone,
      // since a checkpoint fills the live text only when that is empty.
      EXPECT_EQ(lane->transcript().transcript(), "hello") << c.name;
      EXPECT_EQ(lane->transcript().completedTranscript(), "hello there") << c.name;
      EXPECT_FALSE(log.empty()) << c.name;
    } else {
      EXPECT_EQ(lane->transcript().transcript(), "") << c.name;
      EXPECT_EQ(lane->transcript().completedTranscript(), "") << c.name;
      EXPECT_TRUE(log.empty()) << c.name;
      EXPECT_TRUE(lines().empty()) << c.name;
      EXPECT_TRUE(traceKinds(*host->trace).empty()) << c.name;
    }
  }
}

// A speech-stream recording on a stream stood in for its connection: the
// test speaks through the reports the controller handed the stream. Its
// finish fails keeping the audio for a Retry, which waits.
class ControllerLiveTranscriptTest : public test::DictationControllerFixture {
 public:
  // Its answers steer the controller: a failed finish with retained audio leads to the offer of a
  // Retry, and the Retry then stays open.
  class StandInStream final : public SpeechStreamSessionControlling {
   public:
    bool hasRetainedAudioForRetry() const override { return true; }
    platform::Task<std::string> finish() override {
      throw SpeechStreamSessionError::transportFailed("NSPOSIXErrorDomain", 57);
      // Never reached, but it makes the function a coroutine, so the error is delivered through
      // the task and not thrown out of the call itself.
      co_return "";
    }
    platform::Task<std::string> retryRetainedAudio() override {
      // Kept as a local of the coroutine, so the function outlives the suspension that uses it.
      // The tests here don't call `held`, which keeps the controller in the recovering state.
      std::function<void(std::function<void()>)> wait = [this](std::function<void()> resume) {
        held = std::move(resume);
      };
      co_await platform::awaitCallback(wait);
      co_return "";
    }
    platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> detachRecordingForFeedback() override {
      co_return nullptr;
    }
    void cancel() override {}
    std::function<void()> held;
  };

  std::shared_ptr<DictationController> make(DevelopmentTranscriptionProvider provider,
                                            std::shared_ptr<TranscriptReviewing> reviewer = nullptr) {
    Configuration configuration;
    configuration.transcriptionProvider = provider;
    configuration.dictationReviewer = std::move(reviewer);
    configuration.speechStreamSessionFactory = [this](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                                      DictationSpeechStreamReports made) {
      // One entry for each stream, in the order they were made: front() speaks for the first
      // recording and back() for the latest, which is how an event of an old session is produced.
      reports.push_back(std::move(made));
      return std::make_shared<StandInStream>();
    };
    auto controller = makeController(std::move(configuration));
    // The engine is made from the controller, so it follows it, and every call to make() replaces
    // the one before.
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onPartialTranscript = [this](const std::string& text) { owner.push_back(text); };
    return controller;
  }
  void record(DictationController& controller) {
    controller.start(DictationAttempt::startedWithoutGesture());
    drain();
    // A failed ASSERT leaves only this helper; the calling test goes on, so its later checks may
    // fail as a consequence.
    ASSERT_EQ(controller.state(), State::recording);
  }

  std::shared_ptr<test::ControllerEngine> engine;
  std::vector<DictationSpeechStreamReports> reports;
  CallLog owner;
};

// The controller's session takes the stream's events only for its current
// session on the speech stream, from asking for permission to recovering:
// a stream runs only from the recording on, and only on that provider.
TEST_F(ControllerLiveTranscriptTest, TakesEventsOfItsSpeechStreamSessionBetweenPermissionAndRecovery) {
  using Stand = std::function<void(ControllerLiveTranscriptTest&, DictationController&)>;
  const Stand recording = [](auto& t, auto& c) { t.record(c); };
  // The same start call ends a running recording. Without advancing the clock the controller stays
  // in the audio tail, before the stream's finish is asked for.
  const Stand finishing = [](auto& t, auto& c) {
    t.record(c);
    c.start(DictationAttempt::startedWithoutGesture());  // the audio tail runs
    ASSERT_EQ(c.state(), State::finishing);
  };
  const Stand offered = [](auto& t, auto& c) {
    t.record(c);
    c.start(DictationAttempt::startedWithoutGesture());
    t.advance(std::chrono::milliseconds(300));  // the finish fails, keeping the audio
    ASSERT_EQ(c.state(), State::recoveryAvailable);
  };
  struct Case {
    // `stand` brings the controller into the state under test and `taken` says whether the first
    // stream's events count there.
    const char* name;
    Stand stand;
    bool taken;
  };
  const std::vector<Case> cases{
      {"foreign session",
       [](auto& t, auto& c) {
         // The first recording is discarded and a second one started, so the reports used below
         // belong to the session that is gone, even though the controller is recording.
         t.record(c);
         c.discard("discard_button");
         c.start(DictationAttempt::startedWithoutGesture());  // a new recording on a stream of its own
         t.drain();
         ASSERT_EQ(c.state(), State::recording);
       },
       false},
      {"idle after the recording was cleaned up",
       [](auto& t, auto& c) {
         t.record(c);
         c.cleanUp();
       },
       false},
      {"recovery offered", offered, false},
      {"recording", recording, true},
      {"finishing", finishing, true},
      {"recovering",
       [offered](auto& t, auto& c) {
         // Goes through the failed finish first, because a Retry can only be taken from an offer.
         // `offered` is captured by copy.
         offered(t, c);
         c.start(DictationAttempt::startedWithoutGesture());  // Retry: the stream replays its audio
         t.drain();
         ASSERT_EQ(c.state(), State::recovering);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    owner.clear();
    auto controller = make(DevelopmentTranscriptionProvider::speechStreamTranscribe);
    c.stand(*this, *controller);
    // Guards front() below: without a stream there would be no reports to speak through.
    ASSERT_FALSE(reports.empty());
    // Reaching the state leaves trace events of its own, so the check is for no further ones and
    // not for an empty trace.
    const auto before = traceKinds(*controller->feedbackTrace()).size();
    // front() is the stream of the first recording, which matters in the foreign-session case
    // where a second stream exists.
    reports.front().partial("hello");
    SpeechStreamTranscriptObservation start;
    start.eventType = "speechStart";
    reports.front().observation(start);
    // The speech start adds nothing here; only the partial reaches the owner.
    EXPECT_EQ(owner, c.taken ? CallLog{"hello"} : CallLog{});
    if (!c.taken) {
      EXPECT_EQ(traceKinds(*controller->feedbackTrace()).size(), before);
    }
    controller->cleanUp();
  }

  // No stream runs while permission is asked for, nor for the other
  // providers.
  desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::notDetermined);
  // The question is left unanswered, which holds the controller in requestingPermission for as
  // long as the test looks.
  desktop.microphoneAuthorization().setRequestAnswer(platform::MicrophoneAuthorization::RequestAnswer::pending);
  for (const auto provider : {DevelopmentTranscriptionProvider::speechStreamTranscribe,
                              DevelopmentTranscriptionProvider::alternateSpeech,
                              DevelopmentTranscriptionProvider::appleSpeechAnalyzer}) {
    SCOPED_TRACE(developmentTranscriptionProviderName(provider));
    reports.clear();
    auto controller = make(provider);
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    EXPECT_EQ(controller->state(), State::requestingPermission);
    // The factory has not been called, so no stream exists that could send an event in this state.
    EXPECT_TRUE(reports.empty());
    controller->cleanUp();
  }
}

TEST_F(LiveTranscriptTest, PartialsGiveTheReviewTheTextAfterTheCompletedPrefix) {
  const uint64_t session = kSession;
  lane->consumePartial("hello there", session);
  lane->consumeCheckpoint(turn(1, "hello there", "hello there"), session, true);
  // Drops the lines of the setup. The trace is not cleared, which is why the first "hello there"
  // still counts among the revisions below.
  log.clear();
  // The completed prefix is "hello there", so the review gets "how are you" while the owner gets
  // the whole text. The next partial equals the prefix and leaves the review an empty turn.
  lane->consumePartial("hello there how are you", session);
  lane->consumePartial("hello there", session);
  // The service rewrote earlier words
  lane->consumePartial("yellow there now", session);
  // Cleans to nothing: no change
  lane->consumePartial("\u2026", session);
  // Every taken partial goes through the same three steps: the review is told, the owner is shown
  // the text, the review is told of the acceptance. The ellipsis leaves no entry.
  EXPECT_EQ(log, (CallLog{"review transcript turn='how are you' id=nil", "owner 'hello there how are you'",
                          "reviewAccepted", "review transcript turn='' id=nil", "owner 'hello there'",
                          "reviewAccepted", "review transcript turn='yellow there now' id=nil",
                          "owner 'yellow there now'", "reviewAccepted"}));
  EXPECT_EQ(lane->transcript().transcript(), "yellow there now");
  // One revision per taken partial; the raw text is traced.
  const auto events = host->trace->snapshot().events;
  std::vector<std::string> revisions;
  for (const auto& event : events)
    if (event.kind == "recognition_revision") revisions.push_back(event.fields.at("text"));
  EXPECT_EQ(revisions, (std::vector<std::string>{"hello there", "hello there how are you", "hello there",
                                                 "yellow there now"}));
  // The revision is traced before the text is shown, and the ellipsis after it adds no event, so a
  // presentation comes last.
  EXPECT_EQ(events.back().kind, "presentation");
}

// The review must not get a word twice or in the wrong order, so a checkpoint is consumed only if
// it continues the completed prefix; otherwise it is logged as deferred and changes nothing.
TEST_F(LiveTranscriptTest, CheckpointsAdvanceTheCompletedPrefixOnlyContiguously) {
  struct Case {
    const char* name;
    std::vector<SpeechStreamTurnCheckpoint> checkpoints;
    std::string completed;
    CallLog reviewed;
    std::vector<std::string> lines;
  };
  // In the out-of-order case turn 2 brings both words, so the review gets "hello there" under ID
  // 2, while characters=5 counts only the turn's own "there". Turn 1 then arrives with a shorter
  // text and is deferred.
  const std::vector<Case> cases{
      {"contiguous",
       {turn(1, "hello", "hello"), turn(2, "there", "hello there")},
       "hello there",
       {"review speechComplete turn='hello' id=1", "review speechComplete turn='there' id=2"},
       {"[SpeechStreamReview] session=S phase=checkpoint_consumed turnID=1 trigger=speech_complete characters=5",
        "[SpeechStreamReview] session=S phase=checkpoint_consumed turnID=2 trigger=speech_complete characters=5"}},
      {"rewrites earlier words",
       {turn(1, "Hello", "Hello"), turn(2, "me", "Help me")},
       "Hello",
       {"review speechComplete turn='Hello' id=1"},
       {"[SpeechStreamReview] session=S phase=checkpoint_consumed turnID=1 trigger=speech_complete characters=5",
        "[SpeechStreamReview] session=S phase=checkpoint_deferred turnID=2 reason=no_contiguous_prefix_advance"}},
      {"out of order",
       {turn(2, "there", "hello there"), turn(1, "hello", "hello")},
       "hello there",
       {"review speechComplete turn='hello there' id=2"},
       {"[SpeechStreamReview] session=S phase=checkpoint_consumed turnID=2 trigger=speech_complete characters=5",
        "[SpeechStreamReview] session=S phase=checkpoint_deferred turnID=1 reason=no_contiguous_prefix_advance"}},
      {"repeated, and without a turn id",
       {turn(0, "hi", "hi"), turn(0, "hi", "hi")},
       "hi",
       {"review speechComplete turn='hi' id=0"},
       {"[SpeechStreamReview] session=S phase=checkpoint_consumed turnID=0 trigger=speech_complete characters=2",
        "[SpeechStreamReview] session=S phase=checkpoint_deferred turnID=0 reason=no_contiguous_prefix_advance"}},
      {"a completed text that cleans to nothing",
       {turn(3, "\u2026", "\u2026")},
       "",
       {},
       {"[SpeechStreamReview] session=S phase=checkpoint_deferred turnID=3 reason=no_contiguous_prefix_advance"}},
  };
  for (const auto& c : cases) {
    restart();
    log.clear();
    // Taken after restart(), so that only lines written by this case's checkpoints are compared.
    mark = diagnostics.events().size();
    const uint64_t session = kSession;
    // Publishing is off, so the log holds the completed turns for the review and nothing for the
    // owner.
    for (const auto& checkpoint : c.checkpoints)
      lane->consumeCheckpoint(checkpoint, session, false);
    EXPECT_EQ(lane->transcript().completedTranscript(), c.completed) << c.name;
    EXPECT_EQ(log, c.reviewed) << c.name;
    std::vector<std::string> expected;
    for (auto line : c.lines) expected.push_back(line.replace(line.find("=S "), 3, "=" + std::to_string(session) + " "));
    EXPECT_EQ(lines(), expected) << c.name;
  }
}

TEST_F(LiveTranscriptTest, ACheckpointFillsAnEmptyLiveTextAndPublishesWhenAsked) {
  const uint64_t session = kSession;
  // The live text is still empty, so the checkpoint fills it with "good", and because publishing
  // is asked for the owner sees it at once.
  lane->consumeCheckpoint(turn(1, "good", "good"), session, true);
  // The same words as the completed prefix: the review gets an empty turn, yet the text is
  // published again.
  lane->consumePartial("good", session);
  lane->consumePartial("", session);  // empty: the live text stays
  // Live text present: a checkpoint leaves it; the next one completes.
  lane->consumeCheckpoint(turn(2, "  morning ", "good morning"), session, true);
  // Turn 2 completed "good morning", but the live text waits for the service's own partial. The
  // review gets "morning" without its spaces and the owner is shown "good" once more.
  EXPECT_EQ(lane->transcript().transcript(), "good");
  EXPECT_EQ(log, (CallLog{"review speechComplete turn='good' id=1", "owner 'good'", "reviewAccepted",
                          "review transcript turn='' id=nil", "owner 'good'", "reviewAccepted",
                          "review speechComplete turn='morning' id=2", "owner 'good'", "reviewAccepted"}));

  // Empty live text: completed prefix joined with the checkpoint's turn.
  restart();
  // Without publishing the live text is filled all the same; the flag decides only whether the
  // text is shown.
  lane->consumeCheckpoint(turn(1, "good", "good"), kSession, false);
  EXPECT_EQ(lane->transcript().transcript(), "good");
  lane->consumePartial("\u2026", kSession);
  EXPECT_EQ(lane->transcript().transcript(), "good");
}

// The hand-back needs a recording in progress, no pending turns, a completed text equal to the
// live text and a turn ID not settled before.
TEST_F(LiveTranscriptTest, TheBackupGoesBackOncePerSettledTurnWhileRecording) {
  struct Case {
    const char* name;
    State state;
    std::vector<SpeechStreamTurnCheckpoint> checkpoints;
    // The IDs the lane remembers as settled. They are what stops a repeated checkpoint from
    // handing back twice, and two turns with the same words still count as two.
    std::set<int64_t> settled;
    int handBacks;
  };
  const std::vector<Case> cases{
      {"settled turn, repeated", State::recording, {turn(1, "hello", "hello"), turn(1, "hello", "hello")}, {1}, 1},
      {"turns still pending", State::recording, {turn(1, "hello", "hello", true)}, {}, 0},
      {"finishing", State::finishing, {turn(1, "hello", "hello")}, {}, 0},
      {"completed text differs from the live text", State::recording, {turn(1, "hel", "hel")}, {}, 0},
      {"two settled turns", State::recording,
       {turn(1, "hello", "hello"), turn(2, "hello", "hello")}, {1, 2}, 2},
  };
  for (const auto& c : cases) {
    log.clear();
    restart();
    // The host exposes only whether it is recording, so the finishing case comes down to false
    // here.
    host->isRecording = c.state == State::recording;
    auto recovery = std::make_shared<test::FakeBatchRecovery>(log);
    host->recovery = recovery;
    const uint64_t session = kSession;
    // Sets the live text that the checkpoints are compared with: "hello" matches, "hel" does not
    // and settles nothing.
    lane->consumePartial("hello", session);
    for (const auto& checkpoint : c.checkpoints)
      lane->consumeCheckpoint(checkpoint, session, true);
    EXPECT_EQ(lane->transcript().settledCheckpointIDs(), c.settled) << c.name;
    // Counts this one entry because the log also holds the review's and the owner's, which differ
    // from case to case.
    EXPECT_EQ(std::count(log.begin(), log.end(), "primaryTurnCompleted 'hello'"), c.handBacks) << c.name;
  }
}

// The lane goes on listening: partials still move the live text and are passed to the recovery as
// evidence. What is held back is the review, the owner, the completed prefix and the authority.
TEST_F(LiveTranscriptTest, WhileTheBatchRecoveryOwnsThePresentationNothingReachesReviewOrOwner) {
  auto recovery = std::make_shared<test::FakeBatchRecovery>(log);
  recovery->owns = true;
  // The on-device text for the same speech. It differs from the service's "hello", so the log
  // shows which text was passed in which place.
  onDevice.evidence = "hallo";
  host->recovery = recovery;
  const uint64_t session = kSession;
  lane->consumePartial("hello", session);
  // Other turns are still open, so the presentation can't be handed back yet, and the deferral is
  // logged with that reason.
  lane->consumeCheckpoint(turn(1, "hello", "hello", true), session,
                                                               true);
  SpeechStreamTranscriptObservation start;
  start.eventType = "speechStart";
  lane->consumeObservation(start, session);
  // A direct request to publish is refused as well, not only the publications that follow from
  // events.
  lane->publishIfReady(session, "apple_failed");
  EXPECT_EQ(log, (CallLog{"observe apple='hallo' meta='hello'"}));
  EXPECT_EQ(lane->transcript().transcript(), "hello");
  // The checkpoint was not consumed. Had the prefix moved, the settling checkpoint below would add
  // nothing and the review would miss the turn.
  EXPECT_EQ(lane->transcript().completedTranscript(), "");
  EXPECT_FALSE(lane->transcript().authorityEstablished());
  EXPECT_EQ(lines(), (std::vector<std::string>{"[DictationBackupRecovery] session=" + std::to_string(session) +
                                               " phase=primary_completion_deferred reason=primary_turn_pending"}));

  // The checkpoint that settles the turn hands the presentation back and is
  // itself consumed and published.
  log.clear();
  lane->consumeCheckpoint(turn(1, "hello", "hello"), session, true);
  // The hand-back comes first. Only after it may the same checkpoint reach the review and the
  // owner, so the turn isn't lost between the two.
  EXPECT_EQ(log, (CallLog{"primaryTurnCompleted 'hello'", "review speechComplete turn='hello' id=1", "owner 'hello'",
                          "reviewAccepted"}));
}

// Completed turns reach the review through consumeCheckpoint and text through consumePartial, so
// passing on those two observations as well would report them twice.
TEST_F(LiveTranscriptTest, OnlySpeechStartAndEndObservationsReachTheReview) {
  const uint64_t session = kSession;
  // The speech end has no turn ID, which must arrive as absent and not as zero, since zero occurs
  // as an ID.
  for (const auto& [type, id] : std::vector<std::pair<std::string, std::optional<int64_t>>>{
           {"speechStart", 4}, {"speechComplete", 4}, {"speechEnd", std::nullopt}, {"transcript", 5}}) {
    SpeechStreamTranscriptObservation observation;
    observation.eventType = type;
    observation.turnID = id;
    lane->consumeObservation(observation, session);
  }
  EXPECT_EQ(log, (CallLog{"review speechStart turn=nil id=4", "review speechEnd turn=nil id=nil"}));
}

using test::SilentReviewer;

// Until the review has text the owner is shown the live text directly; from then on the
// publication goes through the review's presentation. The switch happens within one recording.
TEST_F(LiveTranscriptTest, OnceTheReviewHasTextPublicationsGoToItsPresentation) {
  const uint64_t session = kSession;
  auto review = DictationRecordingReview::make(std::make_shared<SilentReviewer>(), false, session, nullptr, {}, time,
                                               platform::MainLoop::shared());
  host->review = review;
  // The review holds no text yet
  lane->consumePartial("hello", session);
  DictationRecordingReview::ProviderEvent event;
  event.eventType = "transcript";
  event.transcript = "hello world";
  event.turnText = "hello world";
  // Fed by hand: the host's reviewing is a fake that only logs, so the lane's own events don't
  // reach this review.
  review->consume(event);
  const std::string shown = review->presentation();
  // With an empty presentation the lane would still publish to the owner and the comparison below
  // would test the wrong path.
  ASSERT_FALSE(shown.empty());
  lane->consumePartial("hello world", session);
  EXPECT_EQ(log, (CallLog{"review transcript turn='hello' id=nil", "owner 'hello'", "reviewAccepted",
                          "review transcript turn='hello world' id=nil", "reviewPresentation '" + shown + "'",
                          "reviewAccepted"}));
}

// The controller's own review lane feeds the review first; the owner is
// shown the review's text, and the first text shown gives the service
// authority, once per recording.
TEST_F(ControllerLiveTranscriptTest, ItsOwnReviewLaneShowsTheOwnerTheReviewsText) {
  auto controller = make(DevelopmentTranscriptionProvider::speechStreamTranscribe, std::make_shared<SilentReviewer>());
  // Looks up the session ID at every call, so after a new recording it counts only the new
  // session's lines and starts again at zero.
  const auto authorityLines = [&] {
    return diagnostics.messages("[HybridTranscription] session=" + std::to_string(controller->currentSessionID()) +
                                " phase=dictation_authoritative").size();
  };
  record(*controller);
  reports.back().partial("hello world");
  // The checkpoint changes no word but is published too, which is why the owner's list below has
  // "hello world" twice.
  reports.back().checkpoint(turn(1, "hello world", "hello world"));
  reports.back().partial("hello world again");
  // The completed turn reached the review, whose text the owner is shown
  // at each change.
  EXPECT_EQ(diagnostics.messages("[SpeechStreamReview] session=" + std::to_string(controller->currentSessionID())),
            std::vector<std::string>{"[SpeechStreamReview] session=" + std::to_string(controller->currentSessionID()) +
                                     " phase=checkpoint_consumed turnID=1 trigger=speech_complete characters=11"});
  EXPECT_EQ(owner, (CallLog{"hello world", "hello world", "hello world again"}));
  // Three publications, one line: authority is logged at the first and not repeated.
  EXPECT_EQ(authorityLines(), 1u);
  // A new recording starts without authority.
  controller->cleanUp();
  record(*controller);
  // Recording alone gives no authority; it takes the first text, which follows on the next line.
  EXPECT_EQ(authorityLines(), 0u);
  reports.back().partial("hello");
  EXPECT_EQ(authorityLines(), 1u);
  controller->cleanUp();
}

TEST_F(LiveTranscriptTest, AuthorityPassesOnceAtTheFirstNonEmptyPublication) {
  // Two on-device words stand before the service's first text, so the line below reports a
  // replacement, with appleWords=2 against dictationWords=3.
  onDevice.words = 2;
  const uint64_t session = kSession;
  // Nothing live yet
  lane->publishIfReady(session, "apple_failed");
  EXPECT_FALSE(lane->transcript().authorityEstablished());
  // Passes the authority through a checkpoint, since a completed turn can be the first text to be
  // shown; the logged event is therefore speechComplete. The partial after it finds the authority
  // established.
  lane->consumeCheckpoint(turn(1, "Good morning all", "Good morning all"), session, true);
  lane->consumePartial("Good morning all", session);
  EXPECT_TRUE(lane->transcript().authorityEstablished());
  // The on-device text is cleared once, with the change of authority, and not again at the second
  // publication.
  EXPECT_EQ(onDevice.clears, 1);
  EXPECT_EQ(messagesSince("[HybridTranscription]"),
            (std::vector<std::string>{"[HybridTranscription] session=" + std::to_string(session) +
                                      " phase=dictation_authoritative event=speechComplete "
                                      "authorityReason=first_nonempty_dictation_partial replacement=true appleWords=2 "
                                      "dictationWords=3 appleStopped=false appleHidden=true appleGPTContext=true "
                                      "turnAuthority=primary"}));
}

// The capital hides the seam where the service's text replaces on-device words. It is applied to
// what the owner is shown, while the review and the live text keep the text as it came.
TEST_F(LiveTranscriptTest, TheOpeningIsCapitalisedForDisplayOnlyAfterOnDeviceWords) {
  struct Case {
    const char* name;
    // With zero nothing was shown before, so the text is left as it is and no line is written.
    int64_t appleWords;
    bool terminal;
    std::string text;
    std::string shown;
    std::vector<std::string> lines;
  };
  const std::string capitalised = "[HybridTranscriptionUI] session=S phase=dictation_opening_capitalized "
                                  "displayOnly=true reviewed=false";
  const std::string terminal = "[HybridTranscriptionUI] session=S phase=terminal_casing_preserved";
  const std::vector<Case> cases{
      {"no on-device word", 0, false, "hello", "hello", {}},
      {"after an on-device word", 1, false, "hello", "Hello", {capitalised}},
      {"already capitalised", 1, false, "Hello", "Hello", {}},
      {"terminal destination", 1, true, "hello", "hello", {terminal}},
      {"upper-cases to two letters", 1, false, "\u00dfo gut", "SSo gut", {capitalised}},
      {"combining accent", 1, false, "e\u0301te\u0301", "E\u0301te\u0301", {capitalised}},
      {"emoji first", 1, false, "\U0001F44D\U0001F3FD ok", "\U0001F44D\U0001F3FD ok", {}},
  };
  for (const auto& c : cases) {
    restart();
    log.clear();
    mark = diagnostics.events().size();
    // The on-device fake survives restart(), so the count is set for each case, including back to
    // zero.
    onDevice.words = c.appleWords;
    host->terminal = c.terminal;
    lane->consumePartial(c.text, kSession);
    // The review's entry has the text as received and the owner's has the shown form; comparing
    // both in one log proves that the capital stays out of the review.
    EXPECT_EQ(log, (CallLog{"review transcript turn='" + c.text + "' id=nil", "owner '" + c.shown + "'",
                            "reviewAccepted"}))
        << c.name;
    // The live text keeps the service's casing.
    EXPECT_EQ(lane->transcript().transcript(), c.text) << c.name;
    // The closing bracket in the prefix keeps out the [HybridTranscription] authority line, which
    // the first publication can write as well.
    EXPECT_EQ(messagesSince("[HybridTranscriptionUI]"), forSession(c.lines)) << c.name;
  }
}

}  // namespace
}  // namespace rz
