// The saved recording's recovery on its own, over a scripted session: which
// road the user's Retry takes, a replay's answer against its deadline, a
// journal an interrupted run left behind (offered, or transcribed once), and
// the 24-hour end of a durable recording. What the lane asks of the session
// is written into one list, in order.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/DictationRecoveryLane.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryRecording.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "recovery_fakes.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::ReplayingSession;
using test::ScriptedJournalStore;

// The texts the tests expect the lane to hand its host, compared whole. A changed word breaks a
// case here, and so does a changed apostrophe, since two of them use the typographic ’ and not '.
constexpr const char* kSavedRecordingGone = "The saved recording is no longer available. Start a new dictation.";
constexpr const char* kStillCouldNotConnect = "Still couldn’t connect. Retry or Discard.";
constexpr const char* kCouldNotVerify = "Recovery could not verify the complete recording. Retry or Discard.";
constexpr const char* kWordingNotVerified = "The saved wording could not be verified. Retry or Discard.";
constexpr const char* kInterruptedOffer = "The app closed during recording. Retry recovers the saved portion.";
constexpr const char* kCouldNotRecover = "We couldn’t recover that recording. Please try again.";
constexpr const char* kExpired = "The saved recording expired after 24 hours and was deleted.";

// The lane's host, reduced to a state string and a list of calls. The lane's questions are
// answered from the plain fields below, which a test sets beforehand. What the lane tells the host
// to do is appended to `calls`, so one comparison checks both the actions and their order.
class ScriptedSession final : public DictationRecoveryLane::Host {
 public:
  // Batch attempts.
  bool recovering() const override { return state == "recovering"; }
  void enterRecovering() override { enter("recovering"); }
  void enterRecoveryAvailable() override { enter("recoveryAvailable"); }
  void stopTransportKeepingRecording() override { calls.push_back("stop transport"); }
  // Sets the state without going through enter(), so a failure shows up as the single line "fail
  // '…'" with no "state idle" before it. The expected lists rely on that.
  void failSession(const std::string& message) override {
    state = "idle";
    calls.push_back("fail '" + message + "'");
  }
  void publishRecoveryAvailable(const std::string& message) override { calls.push_back("offer '" + message + "'"); }
  void attemptStarted(const AutomaticRecoveryAttempt& attempt) override {
    calls.push_back("attempt " + std::to_string(attempt.number));
  }
  void stageChanged(AlternateSpeechBatchTranscriptionStage) override {}
  // The completion is dropped, so a batch attempt that asks for a token gets no answer from this
  // host.
  void accessToken(double, TokenCompletion) override {}
  // Retry and restore.
  uint64_t sessionID() const override { return session; }
  bool idle() const override { return state == "idle"; }
  bool recoveryAvailable() const override { return state == "recoveryAvailable"; }
  std::string stateName() const override { return state; }
  std::shared_ptr<SpeechStreamSessionControlling> primarySpeechSession() const override { return speech; }
  // Refusing leaves no line in `calls`: the lane must then look for another road, and the expected
  // list shows only the road it took.
  bool finishThroughSupplementalRecovery() override {
    if (!supplementalOwnsText) return false;
    enter("finishing");
    calls.push_back("supplemental finish");
    return true;
  }
  std::shared_ptr<DictationRecordingReview> recordingReview() const override { return nullptr; }
  // The task is handed out and also kept in `finish`, so a later cancelFinish() cancels the very
  // task the lane was given.
  DictationTask holdFinish() override {
    calls.push_back("hold finish");
    return finish = makeDictationTask();
  }
  // The line is written even when no finish is held, so a needless cancel would show up in the
  // comparison too.
  void cancelFinish() override {
    calls.push_back("cancel finish");
    if (finish) finish->cancel();
  }
  // Goes idle first and records the text second, hence "state idle" before "complete '…'" in the
  // expected lists.
  void complete(const std::string& text, const std::string& reason) override {
    enter("idle");
    calls.push_back("complete '" + text + "' " + reason);
  }
  std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const override { return trace; }
  // Counts up before it writes: from the initial 4, the first session begun here is "session 5".
  uint64_t beginSession() override {
    calls.push_back("session " + std::to_string(++session));
    return session;
  }
  // From here on primarySpeechSession() answers with `restoredSpeech`, so a Retry after a restore
  // replays through that session. The trace is replaced by the restored run's.
  void adoptRestoredRecording(uint64_t sessionID, const RestoredDurableDictation& restored,
                              std::shared_ptr<DictationFeedbackTrace> restoredTrace) override {
    calls.push_back("adopt " + std::to_string(sessionID) + " " + restored.journal->id());
    trace = std::move(restoredTrace);
    speech = restoredSpeech;
  }
  void deliverRestoredTranscript(const std::string& text) override {
    enter("idle");
    calls.push_back("restored '" + text + "'");
  }
  // All three must hold: the ID is the current session's, the state is one that captures or
  // finishes, and the streamer still has its audio. The preservation test breaks the state and the
  // audio in turn.
  bool holdsPreservableRecording(uint64_t sessionID) const override {
    return sessionID == session && (state == "recording" || state == "finishing") && streamerHoldsAudio;
  }
  // Preservation has two steps: capture stops within this call, and the recording is made only
  // when the returned function is called. Each writes its own line, so a test can change the
  // session between them.
  std::function<std::shared_ptr<RecoverableAudioRecording>()> stopCaptureForPreservation() override {
    enter("finishing");
    calls.push_back("stop capture");
    return [this] {
      calls.push_back("finalize recording");
      return finishedRecording;
    };
  }
  // Changes the state and records it. Tests that only want to set the scene assign `state`
  // directly, which leaves `calls` empty.
  void enter(const std::string& next) {
    state = next;
    calls.push_back("state " + next);
  }

  // The default is the state in which Retry is offered; tests that need another one assign it
  // after resetting the host.
  std::string state = "recoveryAvailable";
  // The starting number is part of the expectations: "session 5" after a restore, and "session=4"
  // in the preservation diagnostics.
  uint64_t session = 4;
  std::shared_ptr<ReplayingSession> speech;
  std::shared_ptr<ReplayingSession> restoredSpeech = std::make_shared<ReplayingSession>();
  bool supplementalOwnsText = false;
  bool streamerHoldsAudio = true;
  std::shared_ptr<RecoverableAudioRecording> finishedRecording;
  DictationTask finish;
  std::shared_ptr<DictationFeedbackTrace> trace = std::make_shared<DictationFeedbackTrace>(4096, nullptr);
  std::vector<std::string> calls;
};

// A saved recording with something in it. The content matters only in that it is not empty, since
// the preservation cases treat an empty recording as unavailable.
std::shared_ptr<InMemoryRecoveryRecording> savedAudio() {
  auto recording = std::make_shared<InMemoryRecoveryRecording>(100000, nullptr, platform::MainLoop::shared());
  recording->append(std::vector<uint8_t>(3200, 1));
  return recording;
}

// The members are public because the cases' lambdas reach them through a RecoveryLaneTest
// reference, and a test class derived from this one may not use protected members that way.
class RecoveryLaneTest : public ::testing::Test {
 public:
  void drain() { world.drain(); }
  void advance(platform::Duration by) { world.advance(by); }
  bool eventually(const std::function<bool()>& done) { return world.eventually(done); }
  std::unique_ptr<DictationRecoveryLane> makeLane(DictationRecoveryLane::Settings settings = {}) {
    // Set here for every lane, so no test can reach a real journal directory by leaving the store
    // out of its settings.
    settings.journalStore = store;
    // Each lane has an owner of its own, as each controller is its lane's.
    owner = std::make_shared<int>(0);
    return std::make_unique<DictationRecoveryLane>(session, owner, std::move(settings), world.scheduler(),
                                                   world.mainThread());
  }
  // Restores from the scripted store and waits for the answer.
  std::optional<bool> restore(DictationRecoveryLane& lane) {
    // Stays empty until the lane answers, which keeps "no answer yet" apart from the answer false.
    std::optional<bool> answer;
    lane.restorePending(std::filesystem::path("/journals"), std::nullopt, [&](bool taken) { answer = taken; });
    // The store is read on the background pool, so the answer needs waiting for; the drain after
    // it runs whatever the answer left queued on the main thread.
    EXPECT_TRUE(eventually([&] { return answer.has_value(); }));
    drain();
    return answer;
  }
  // Wraps the fixture's current `journal`, so a test that wants a fresh one must replace that
  // member before calling this. The audio comes in two chunks, 4800 and 2400 bytes, to show
  // whether they are joined.
  RestoredDurableDictation journalled(std::optional<DurableDictationJournal::Accepted> accepted, bool interrupted) {
    RestoredDurableDictation restored;
    restored.journal = journal;
    restored.audio = {std::vector<uint8_t>(4800, 1), std::vector<uint8_t>(2400, 2)};
    restored.prefix = "hello world";
    restored.accepted = std::move(accepted);
    restored.interrupted = interrupted;
    return restored;
  }

  test::CapturedDiagnostics diagnostics;
  // Must stay declared before `journal`, whose initializer reads this world's clock; members are
  // initialized in the order of declaration.
  test::TestWorld world;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  ScriptedSession session;
  std::shared_ptr<ScriptedJournalStore> store = std::make_shared<ScriptedJournalStore>();
  // Stamped with the virtual clock's time, so the age of the journal and the timers that end it
  // run on the same clock.
  std::shared_ptr<RecordingDurableDictationJournal> journal = [this] {
    auto made = std::make_shared<RecordingDurableDictationJournal>(
        false, std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                   world.clock().wallNow()));
    made->setID("J-1");
    return made;
  }();
};

TEST_F(RecoveryLaneTest, RetryTakesTheRoadWhatTheSessionHoldsAllows) {
  struct Case {
    const char* name;
    std::string state;
    bool supplemental;
    std::optional<bool> speechRetains;  // none: no speech session of the main provider
    bool savedRecording;
    std::vector<std::string> calls;
    int64_t manualAttempts;
    // Stands for two expectations: a replay was started once, and the manual deadline is armed.
    // The other roads must do neither.
    bool replays;
  };
  // The rows also fix the order of precedence. With everything at hand the supplemental recovery
  // wins; without it, retained audio is replayed even though a saved recording exists; only then
  // is the saved recording transcribed in a batch attempt.
  const std::vector<Case> cases{
      {"nothing offered", "recovering", false, true, true, {}, 0, false},
      {"the supplemental recovery owns the text", "recoveryAvailable", true, true, true,
       {"state finishing", "supplemental finish"}, 0, false},
      // The stream gave up and kept nothing; the whole recording is the
      // supplemental recovery's.
      {"the supplemental recovery owns the text the stream kept nothing of", "recoveryAvailable", true, false, false,
       {"state finishing", "supplemental finish"}, 0, false},
      {"retained audio is replayed", "recoveryAvailable", false, true, true, {"state recovering", "hold finish"}, 0,
       true},
      {"no retained audio, no saved recording", "recoveryAvailable", false, false, false,
       {"fail '" + std::string(kSavedRecordingGone) + "'"}, 0, false},
      {"no retained audio, a saved recording", "recoveryAvailable", false, false, true,
       {"stop transport", "state recovering", "attempt 1"}, 1, false},
      {"another provider's saved recording", "recoveryAvailable", false, std::nullopt, true,
       {"stop transport", "state recovering", "attempt 1"}, 1, false},
      {"another provider without a recording", "recoveryAvailable", false, std::nullopt, false, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning a fresh value resets the state and the calls but keeps the object at its address.
    session = ScriptedSession();
    session.state = c.state;
    session.supplementalOwnsText = c.supplemental;
    // Without a value the host has no speech session at all, which differs from a session that
    // retained nothing. With no saved recording either, the first leaves Retry without effect,
    // while the second ends the session with a message.
    if (c.speechRetains) {
      session.speech = std::make_shared<ReplayingSession>();
      session.speech->retained = *c.speechRetains;
    }
    auto lane = makeLane();
    if (c.savedRecording) lane->holdRecording(savedAudio());
    lane->retry();
    // Compared before the loop has run, so these calls must be made within retry() itself. The
    // replay count is read only after the drain.
    EXPECT_EQ(session.calls, c.calls);
    EXPECT_EQ(lane->manualAttemptCount(), c.manualAttempts);
    EXPECT_EQ(lane->hasManualDeadline(), c.replays);
    drain();
    if (session.speech) {
      EXPECT_EQ(session.speech->replays, c.replays ? 1 : 0);
    }
  }
}

TEST_F(RecoveryLaneTest, AReplayDeliversItsAnswerOrGivesUpAtItsDeadline) {
  // Ten seconds retained: the deadline is 30 s + 2 × 10 s after the Retry.
  struct Case {
    const char* name;
    // Runs one second before the deadline, with the replay already waiting for its answer.
    std::function<void(RecoveryLaneTest&, DictationRecoveryLane&)> meanwhile;
    std::vector<std::string> calls;
    int interrupts;
  };
  // Only the silent replay reaches the deadline, so only there is the finish cancelled and the
  // session interrupted. A replay that fails leads back to the offer at once, with a different
  // message from the one for a timeout.
  const std::vector<Case> cases{
      {"the replay answers",
       [](auto& t, auto&) { t.session.speech->answerReplay("hello again"); },
       {"state idle", "complete 'hello again' primary_recovered"}, 0},
      {"the replay fails",
       [](auto& t, auto&) {
         // Set before the answer, because the replay reads the flag as soon as it is resumed.
         t.session.speech->failReplay = true;
         t.session.speech->answerReplay("");
       },
       {"state recoveryAvailable", "offer '" + std::string(kCouldNotVerify) + "'"}, 0},
      {"the replay stays silent", [](auto&, auto&) {},
       {"cancel finish", "state recoveryAvailable", "offer '" + std::string(kStillCouldNotConnect) + "'"}, 1},
      {"the session ended first",
       [](auto& t, auto& lane) {
         lane.endSessionDeadlines();
         t.session.state = "idle";
         t.session.speech->answerReplay("too late");
       },
       {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    session.speech = std::make_shared<ReplayingSession>();
    auto lane = makeLane();
    lane->retry();
    // Lets the replay start and store its resume function. An answer given earlier would find
    // nothing to resume, and the replay would then wait for good.
    drain();
    // Drops what the Retry itself wrote, so the lists below hold only the outcome.
    session.calls.clear();
    // One second short of the 50 seconds that ten retained seconds allow.
    advance(49s);
    EXPECT_TRUE(session.calls.empty()) << "nothing before the deadline";
    c.meanwhile(*this, *lane);
    drain();
    // Brings the time to exactly 50 seconds. For the cases already settled, it shows that their
    // deadline no longer fires.
    advance(1s);
    EXPECT_EQ(session.calls, c.calls);
    EXPECT_EQ(session.speech->interrupts, c.interrupts);
    EXPECT_FALSE(lane->hasManualDeadline());
    // A later answer of the same replay changes nothing.
    session.calls.clear();
    // Only the silent replay is still waiting here, so this really resumes it and its late text
    // must be ignored. In the other cases nothing is pending, and the 60 seconds show that no
    // timer is left.
    session.speech->answerReplay("later");
    advance(60s);
    EXPECT_TRUE(session.calls.empty());
  }
}

TEST_F(RecoveryLaneTest, ARestoredJournalIsOfferedWithItsWordingOrTranscribedOnce) {
  // Offered: a replay must open with what the run had heard.
  for (const auto& [replayed, expected] :
       std::vector<std::pair<std::string, std::string>>{
           {"hello world and more", "complete 'Hello, world! and more' primary_recovered"},
           {"goodbye", "offer '" + std::string(kWordingNotVerified) + "'"}}) {
    SCOPED_TRACE(replayed);
    session = ScriptedSession();
    session.state = "idle";
    // The accepted pair is the text as heard and the wording shown for it. A replay of "hello
    // world and more" opens with "hello world", so that part becomes "Hello, world!" and " and
    // more" follows. "goodbye" does not open with it, so the recording is offered again.
    store->restored = {journalled(DurableDictationJournal::Accepted{"hello world", "Hello, world!", std::nullopt}, true)};
    // With no batch transcriber in the settings, the restored journal is offered to the user. The
    // second half of the test supplies one and expects a transcription without asking.
    auto lane = makeLane({.durableRecoveryEnabled = true});
    EXPECT_EQ(restore(*lane), true);
    EXPECT_EQ(session.calls, (std::vector<std::string>{"session 5", "adopt 5 J-1", "state recoveryAvailable",
                                                       "offer '" + std::string(kInterruptedOffer) + "'"}));
    EXPECT_TRUE(lane->restoredDurableRecovery());
    EXPECT_TRUE(lane->hasDurableExpiry());
    // With no transcriber the store is not asked to limit itself to interrupted runs; with one,
    // below, it is.
    EXPECT_FALSE(store->askedInterruptedOnly);
    session.calls.clear();
    lane->retry();
    drain();
    session.restoredSpeech->answerReplay(replayed);
    drain();
    // Stops the test before back() is called on an empty list.
    ASSERT_FALSE(session.calls.empty());
    // Only the last call is compared, since the Retry and the change of state have written lines
    // before it.
    EXPECT_EQ(session.calls.back(), expected);
    // A new recording's wording is its own.
    lane->beginRecording();
    EXPECT_FALSE(lane->restoredDurableRecovery());
  }

  // Transcribed once: the journal is claimed only with a transcript in hand.
  struct Case {
    const char* name;
    std::optional<std::string> transcript;
    std::vector<std::string> calls;
    bool claimed;
  };
  // Neither list has an "adopt" line: the host is not handed this journal, only the finished text
  // or the failure. A failed upload leaves the journal unclaimed.
  const std::vector<Case> cases{
      {"a transcript", "hello world again",
       {"session 5", "state recovering", "state idle", "restored 'Hello, world! again'"}, true},
      {"the upload failed", std::nullopt,
       {"session 5", "state recovering", "fail '" + std::string(kCouldNotRecover) + "'"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    session.state = "idle";
    // A new journal for each case, because the first one ends up claimed. It has to be in place
    // before journalled() picks it up.
    journal = std::make_shared<RecordingDurableDictationJournal>();
    journal->setID("J-2");
    store->restored = {journalled(DurableDictationJournal::Accepted{"hello world", "Hello, world!", std::nullopt}, true)};
    std::size_t heard = 0;
    // The transcriber answers within its own call, so the lane must cope with a completion that
    // arrives before the call returns.
    auto lane = makeLane({.durableRecoveryEnabled = true,
                          .interruptedBatchTranscribe = [&](std::vector<uint8_t> audio,
                                                            DictationRecoveryLane::TextCompletion done) {
                            heard = audio.size();
                            if (c.transcript) {
                              done(c.transcript, nullptr);
                            } else {
                              done(std::nullopt, std::make_exception_ptr(std::runtime_error("offline")));
                            }
                          }});
    // The answer is true even when the upload fails: it says the journal was taken up, not that a
    // text came out of it.
    EXPECT_EQ(restore(*lane), true);
    EXPECT_TRUE(store->askedInterruptedOnly);
    // 4800 + 2400 bytes, handed over in one upload.
    EXPECT_EQ(heard, 7200u) << "the journal's chunks, joined";
    EXPECT_EQ(session.calls, c.calls);
    EXPECT_EQ(journal->claimed(), c.claimed);
    EXPECT_FALSE(lane->restoredDurableRecovery());
  }
}

TEST_F(RecoveryLaneTest, ADurableRecordingEndsTheSessionStillHoldingItAfterADay) {
  struct Case {
    const char* name;
    std::function<void(RecoveryLaneTest&, DictationRecoveryLane&)> meanwhile;
    std::vector<std::string> calls;
  };
  // The last two cases change the host without telling the lane, so the timer still fires and the
  // lane has to check both the session's number and its state at that moment.
  const std::vector<Case> cases{
      {"still held", [](auto&, auto&) {}, {"fail '" + std::string(kExpired) + "'"}},
      {"the session ended", [](auto&, auto& lane) { lane.endSessionDeadlines(); }, {}},
      {"another session", [](auto& t, auto&) { ++t.session.session; }, {}},
      {"the session is idle", [](auto& t, auto&) { t.session.state = "idle"; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    session.state = "recording";
    // Created an hour ago: 23 hours are left.
    auto created = std::make_shared<RecordingDurableDictationJournal>(
        false, std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                   world.clock().wallNow() - 1h));
    auto lane = makeLane({.durableRecoveryEnabled = true});
    // The deadline counts from the journal's creation, not from this call: a journal already an
    // hour old has 23 hours to go.
    lane->armExpiry(created);
    // Stops one second before the end to show that the expiry does not come early.
    advance(23h - 1s);
    EXPECT_TRUE(session.calls.empty());
    c.meanwhile(*this, *lane);
    advance(1s);
    EXPECT_EQ(session.calls, c.calls);
  }
}

// An InMemoryRecoveryRecording of `bytes` in one chunk.
std::shared_ptr<InMemoryRecoveryRecording> audioOf(std::size_t bytes) {
  // With 0 bytes an empty chunk is appended, which gives the preservation test its empty
  // recording.
  auto recording = std::make_shared<InMemoryRecoveryRecording>(100000, nullptr, platform::MainLoop::shared());
  recording->append(std::vector<uint8_t>(bytes, 1));
  return recording;
}

TEST_F(RecoveryLaneTest, TheSavedRecordingIsHeldTakenAndDeletedOnlyWhenItGoes) {
  auto lane = makeLane();
  AudioSpeechMetrics measured;
  measured.sampleRate = 16000;
  measured.voicedSampleCount = 1600;
  auto earlier = audioOf(100);
  lane->holdRecording(earlier, measured);
  EXPECT_EQ(lane->recording(), earlier);
  EXPECT_EQ(lane->recordingMetrics(), measured);

  // The same recording again is not one that supersedes itself.
  lane->supersedeRecording(earlier, measured, "alternateSpeech");
  EXPECT_FALSE(earlier->isDeleted());
  // A whole session's recording supersedes one held from earlier.
  auto whole = audioOf(5000);
  // The metrics go with the recording they were measured on: passing none clears the earlier ones
  // instead of keeping them.
  lane->supersedeRecording(whole, std::nullopt, "alternateSpeech");
  EXPECT_TRUE(earlier->isDeleted());
  EXPECT_EQ(lane->recording(), whole);
  EXPECT_FALSE(lane->recordingMetrics());

  // Taken, it is the taker's: the lane neither holds nor deletes it.
  EXPECT_EQ(lane->takeRecording(), whole);
  EXPECT_EQ(lane->recording(), nullptr);
  // With nothing held, this deletes nothing and writes no diagnostic, as the two-line list at the
  // end confirms.
  lane->discardRecording("alternateSpeech", "cleanup");
  EXPECT_FALSE(whole->isDeleted());

  auto kept = audioOf(640);
  lane->holdRecording(kept, measured);
  // The provider name given here is the one the diagnostic line carries.
  lane->discardRecording("speechStreamTranscribe", "cleanup");
  EXPECT_TRUE(kept->isDeleted());
  EXPECT_EQ(lane->recording(), nullptr);
  EXPECT_FALSE(lane->recordingMetrics());
  // The whole list is compared, so it also proves that superseding a recording with itself and
  // discarding after a take were silent.
  EXPECT_EQ(diagnostics.messages("[EncryptedRecovery]"),
            (std::vector<std::string>{"[EncryptedRecovery] provider=alternateSpeech phase=deleted "
                                      "reason=superseded_by_finished_recording chunks=1 bytes=100",
                                      "[EncryptedRecovery] provider=speechStreamTranscribe phase=deleted "
                                      "reason=cleanup chunks=1 bytes=640"}));
}

TEST_F(RecoveryLaneTest, APreservedRecordingStartsTheSeriesOrTheSessionEndsWithTheFailure) {
  const std::string message = "Could not connect.";
  const std::string unavailable = message + " The encrypted recovery recording was unavailable.";
  struct Case {
    const char* name;
    std::string state;
    bool streamerHoldsAudio;
    // Built once with the table and used by one case each, so a deletion in one case cannot show
    // up in another.
    std::shared_ptr<InMemoryRecoveryRecording> finished;
    // Before the finalized recording comes back.
    std::function<void(ScriptedSession&)> meanwhile;
    std::vector<std::string> calls;
    // Whether the lane ends up with the finished recording. If so, the one held earlier is deleted
    // and the series has made its first attempt; if not, the earlier one must survive.
    bool held;
  };
  // Capture is stopped only where the host still holds a preservable recording; otherwise the
  // session fails at once with the plain message. When capture was stopped but gave nothing
  // usable, the message says so in an added sentence. If the session changed meanwhile, nothing
  // more is done to it.
  const std::vector<Case> cases{
      {"recording", "recording", true, audioOf(3200), {},
       {"state finishing", "stop capture", "finalize recording", "stop transport", "state recovering", "attempt 1"},
       true},
      {"finishing", "finishing", true, audioOf(3200), {},
       {"state finishing", "stop capture", "finalize recording", "stop transport", "state recovering", "attempt 1"},
       true},
      {"not capturing", "recoveryAvailable", true, audioOf(3200), {}, {"fail '" + message + "'"}, false},
      {"the streamer lost its audio", "recording", false, audioOf(3200), {}, {"fail '" + message + "'"}, false},
      {"no recording could be made", "recording", true, nullptr, {},
       {"state finishing", "stop capture", "finalize recording", "fail '" + unavailable + "'"}, false},
      {"an empty recording", "recording", true, audioOf(0), {},
       {"state finishing", "stop capture", "finalize recording", "fail '" + unavailable + "'"}, false},
      {"the session moved on", "recording", true, audioOf(3200), [](ScriptedSession& s) { ++s.session; },
       {"state finishing", "stop capture", "finalize recording"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    session.state = c.state;
    session.streamerHoldsAudio = c.streamerHoldsAudio;
    session.finishedRecording = c.finished;
    auto lane = makeLane();
    auto earlier = audioOf(100);
    // An older recording is already held, to show that it is given up only once a usable newer one
    // has arrived.
    lane->holdRecording(earlier);
    const uint64_t id = session.session;
    lane->preserveAfterTransportFailure(id, message);
    // A second failure while the first is preserved is not a second series.
    if (lane->preservationSessionID()) lane->preserveAfterTransportFailure(id, message);
    // Must come before the drain, which is what lets the finalized recording come back to the
    // lane.
    if (c.meanwhile) c.meanwhile(session);
    drain();
    EXPECT_EQ(session.calls, c.calls);
    // In the case without a recording `finished` is null, yet the comparison is still false as
    // expected, because the lane goes on holding `earlier`.
    EXPECT_EQ(lane->recording() == c.finished, c.held);
    EXPECT_EQ(earlier->isDeleted(), c.held);
    if (c.finished) {
      // A recording that comes back for a session no longer current is deleted by the lane; in the
      // other cases it is left undeleted.
      EXPECT_EQ(c.finished->isDeleted(), c.name == std::string("the session moved on"));
    }
    EXPECT_EQ(lane->attempts().attemptCount(), c.held ? 1 : 0);
    // Ends the series the held cases started, before the next case resets the host it reports to.
    lane->attempts().cancel();
  }
  // Five of the seven cases get as far as stopping capture, and each ignores its second failure
  // once. The two that fail at once have no preservation under way, so the second call is not made
  // for them.
  EXPECT_EQ(diagnostics.messages("[EncryptedRecovery] session=4 duplicate_preservation_ignored=true").size(), 5u);
}

TEST_F(RecoveryLaneTest, AFeedbackFinishsAudioIsKeptForItsLifetimeThenDiscarded) {
  auto lane = makeLane();
  auto recording = audioOf(640);
  auto memoryJournal = std::make_shared<SpeechStreamRecoveryJournal>(100000, world.clock());
  // Retained once with a journal and once, next, without one: either way the recording is kept and
  // its bytes are reported.
  lane->retainFeedbackAudio(memoryJournal, recording);
  lane->retainFeedbackAudio(nullptr, audioOf(320));
  EXPECT_EQ(lane->retainedFeedbackAudio().size(), 2u);
  EXPECT_EQ(diagnostics.messages("[FeedbackCapture]"),
            (std::vector<std::string>{"[FeedbackCapture] action=unfinished_audio_retained bytes=640 "
                                      "retryPresented=false",
                                      "[FeedbackCapture] action=unfinished_audio_retained bytes=320 "
                                      "retryPresented=false"}));
  // Both were retained at the same virtual moment, so both are still there one second before the
  // lifetime ends and both go together when it does.
  advance(DictationRecoveryLane::kRetainedFeedbackAudioLifetime - 1s);
  EXPECT_EQ(lane->retainedFeedbackAudio().size(), 2u);
  EXPECT_FALSE(recording->isDeleted());
  advance(1s);
  EXPECT_TRUE(lane->retainedFeedbackAudio().empty());
  EXPECT_TRUE(recording->isDeleted());
}

TEST_F(RecoveryLaneTest, TheDurableOptionOffMakesAnInMemoryJournalAndTouchesNoStore) {
  auto lane = makeLane();
  std::shared_ptr<SpeechStreamRecoveryJournal> journal;
  lane->makeJournal([&](std::shared_ptr<SpeechStreamRecoveryJournal> made) { journal = made; });
  // Checked straight after the call, with no wait: with the durable option off the journal must be
  // handed over before makeJournal() returns.
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(journal->durable(), nullptr);
  EXPECT_EQ(journal->byteLimit(), 86'400'000);
  EXPECT_EQ(store->reads, 0);
  EXPECT_EQ(store->creates, 0);
}

TEST_F(RecoveryLaneTest, TheRecordingJournalIsDurableWhenItCanBeCreated) {
  for (bool createFails : {false, true}) {
    SCOPED_TRACE(createFails ? "creation fails" : "created");
    store->createFails = createFails;
    session = ScriptedSession();
    // The diagnostics pile up over both passes of the loop, so the count taken here marks where
    // this pass begins.
    const auto linesBefore = diagnostics.messages("[DurableRecovery]").size();
    DictationRecoveryLane::Settings settings;
    settings.durableRecoveryEnabled = true;
    settings.interruptedBatchTranscribe = [](std::vector<uint8_t>, DictationRecoveryLane::TextCompletion) {};
    auto lane = makeLane(std::move(settings));
    std::shared_ptr<SpeechStreamRecoveryJournal> journal;
    lane->makeJournal([&](std::shared_ptr<SpeechStreamRecoveryJournal> made) { journal = made; });
    // Here the journal has to be waited for, unlike the in-memory one above, because the durable
    // option goes through the store.
    ASSERT_TRUE(eventually([&] { return journal != nullptr; }));
    EXPECT_EQ(journal->byteLimit(), 86'400'000);
    EXPECT_EQ(store->createdIn, DictationRecoveryLane::journalDirectory().value());
    EXPECT_TRUE(store->createdIn.filename().string().starts_with("Recovery-"));
    std::vector<DictationFeedbackTraceEvent> recoveryEvents;
    for (const auto& event : session.trace->snapshot().events)
      if (event.kind == "recovery") recoveryEvents.push_back({event.kind, event.fields});  // when is not compared
    const auto all = diagnostics.messages("[DurableRecovery]");
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end());
    if (createFails) {
      // A failed creation does not fail the recording: the journal still arrives, with the same
      // byte limit, but in memory only and with no entry in the feedback trace.
      EXPECT_EQ(journal->durable(), nullptr);
      EXPECT_TRUE(recoveryEvents.empty());
      EXPECT_EQ(lines, std::vector<std::string>{"[DurableRecovery] phase=unavailable retainedInMemory=true"});
    } else {
      ASSERT_NE(journal->durable(), nullptr);
      EXPECT_TRUE(journal->durable()->capturesActivity());
      // The trace names the journal by the ID the store gave it, which ties a feedback report to
      // the recording on disk.
      EXPECT_EQ(recoveryEvents, (std::vector<DictationFeedbackTraceEvent>{{"recovery", {{"journal", "J-NEW"}}}}));
    }
  }
}

}  // namespace
}  // namespace rz
