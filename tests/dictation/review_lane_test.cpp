// The recording review lane on its own, over a scripted session: the speech
// bubble's view of the reviews and the server's phases, the hand-back after
// the batch recovery, the user's draft edits, the finish forms of a reviewed
// dictation on a virtual time of the test's own, and the feedback finish's
// draft. What the lane asks of the session is written into one list.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationProviderSession.h"
#include "dictation/DictationReviewLane.h"
#include "dictation/SpeechBubbleProcessing.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamSession.h"
#include "support/silent_reviewer.h"
#include "support/test_world.h"
#include "speechstream/DraftWireTypes.h"
#include "transcript/CorrectionUndo.h"
#include "transcript/SpeculativeTranscriptRecoveryState.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Event = SpeechBubbleProcessingEvent;
using Kind = SpeechBubbleProcessingEvent::Kind;

// Compared as part of a whole recorded call, so a change to the lane's wording, even to the
// typographic apostrophe, has to be made here too.
constexpr const char* kSavedDraftText = "The last words aren’t final yet. Your draft is saved in History.";
constexpr const char* kKeptWhileReconnectingText =
    "Your recording is kept while Dictation reconnects. Choose Retry or Discard.";

// Turns a bubble event into a short string so that tests can compare whole sequences. A ready
// event at revision 0 reads "ready 0", or "ready 0 refined" when its refined flag is set; started
// and ended carry no revision.
std::string describe(const Event& event) {
  switch (event.kind) {
    case Kind::started: return "started";
    case Kind::working: return "working " + std::to_string(event.revision);
    case Kind::refining: return "refining " + std::to_string(event.revision);
    case Kind::ready: return "ready " + std::to_string(event.revision) + (event.refined ? " refined" : "");
    case Kind::failed: return "failed " + std::to_string(event.revision);
    case Kind::ended: return "ended";
  }
  // The switch has no default, so a compiler can point out a kind added later. This line answers a
  // value that matches no case.
  return "?";
}

// Builds a request from the primary speech source, the kind the bubble shows. A test that needs
// another source changes the field afterwards.
SpeculativeTranscriptRewriteRequest request(uint64_t id, uint64_t revision) {
  SpeculativeTranscriptRewriteRequest made;
  made.id = id;
  made.sourceRevision = revision;
  made.evidenceSource = SpeculativeTranscriptEvidenceSource::primarySpeech;
  return made;
}

// A speech-stream session whose finish answers as scripted.
class Stream final : public SpeechStreamSessionControlling {
 public:
  bool isRecoveryPending() const override { return recoveryPending; }
  // The order of the steps is the script: count the call, hang if told to, raise the pending
  // reconnect, then fail or return the transcript. With both hangs and fails set, the error comes
  // only after the hang is resumed.
  platform::Task<std::string> finish() override {
    ++finishes;
    if (hangs) {
      std::function<void(std::function<void()>)> begin = [this](std::function<void()> resume) {
        // Keeps the way to resume in a field, so a test can either call it to let the finish go on
        // or clear it to abandon the wait.
        held = std::move(resume);
      };
      co_await platform::awaitCallback(begin);
    }
    // Set after the wait, so the lane meets an ordinary session when it starts to finish and finds
    // the pending reconnect only once the transcript is in.
    if (recoveryPendingAfterFinish) recoveryPending = true;
    // Thrown before the return, so a scripted transcript is ignored when the finish fails.
    if (fails) throw SpeechStreamSessionError::finalizationTimedOut();
    co_return transcript;
  }
  platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
  // Records positions in the order they come, so a branch wrongly started twice at one position
  // would show as a repeated entry.
  void startAudioBranchAfterUserEdit(int64_t position) override { branches.push_back(position); }
  void reconnectForPendingEdits() override { ++reconnects; }
  void preserveServerCheckpoint(const ServerDictationCheckpoint&) override { ++checkpointsKept; }
  void cancel() override {}

  std::string transcript;
  bool recoveryPending = false;
  bool recoveryPendingAfterFinish = false;
  bool fails = false;
  bool hangs = false;
  int finishes = 0;
  int reconnects = 0;
  int checkpointsKept = 0;
  std::vector<int64_t> branches;
  std::function<void()> held;
};

// Input is always sent at once.
class SentProvider final : public DictationProviderSession {
 public:
  // Resumes within the call, so waiting for input adds no delay to the times the finish tests
  // measure.
  void awaitInputSent(std::function<void()> resume) override { resume(); }
  void cancel() override {}
};

// Plays the batch recovery. A test sets whether it owns the shown text and which audio position an
// edit maps to, and reads back the edits it was told of in order.
class Recovery final : public SupplementalDictationRecovering {
 public:
  bool ownsPresentation() const override { return owns; }
  void stopMonitoring() override {}
  void cancel() override {}
  void prepareUserEdit(const std::string& source) override { calls.push_back("prepare '" + source + "'"); }
  // Answers with the scripted position, or with nothing when no position is set, in which case the
  // edit has no place in the audio to branch from.
  std::optional<int64_t> userEditedDraft(const std::string& draft) override {
    calls.push_back("edited '" + draft + "'");
    return position;
  }
  bool owns = false;
  std::optional<int64_t> position;
  std::vector<std::string> calls;
};

// Plays the dictation session that the lane reports to and questions. Answers come from plain
// fields, and requests go into the lists at the end. Tests reset it by assigning a fresh one,
// which keeps its address, so the fixture's reference to it stays good from one case to the next.
class ScriptedSession final : public DictationReviewLane::Host {
 public:
  uint64_t currentSessionID() const override { return session; }
  // Both this and finishing() derive from the one state string, so the two can't be true together,
  // and any other word makes both false.
  bool recording() const override { return state == "recording"; }
  bool finishing() const override { return state == "finishing"; }
  bool feedbackFinishActive() const override { return feedback; }
  TranscriptDestination destination() const override { return destinationShown; }
  std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const override { return nullptr; }
  std::optional<double> recordingStartedAt() const override { return std::nullopt; }
  std::optional<double> explicitFinishRequestedAt() const override { return std::nullopt; }
  void reviewBeginning() override { calls.push_back("review beginning"); }
  // Every offer is shown; a withdrawal leaves the last one's id and is
  // counted.
  bool offerUndo(const CorrectionUndoOffer* offer) override {
    if (offer) undoOffer = offer->correction.id;
    if (!offer) ++undoWithdrawals;
    return true;
  }
  bool offerRedo(const DraftRedoOffer* offer) override {
    if (offer) redoOffer = offer->id;
    if (!offer) ++redoWithdrawals;
    return true;
  }
  std::string liveTranscript() const override { return live; }
  std::string completedTranscript() const override { return completed; }
  // Empties both transcripts, since words heard before a user's edit must not be counted again
  // when the audio is replayed from the edit.
  void clearLiveForAudioBranch() override {
    live.clear();
    completed.clear();
  }
  // Returns the text unchanged, so the strings expected in the tests are the lane's own.
  std::string openingPresentation(const std::string& text, uint64_t) override { return text; }
  void publishPartial(const std::string& text, std::optional<LocalRecordingSource>, const std::string&) override {
    partials.push_back(text);
  }
  std::string shownPartial() const override { return shown; }
  std::string onDeviceEvidenceTranscript() const override { return evidence; }
  std::string onDeviceOpening() const override { return {}; }
  bool onDeviceListened() const override { return listened; }
  std::shared_ptr<SupplementalDictationRecovering> supplementalRecovery() const override { return recovery; }
  SpeechBubbleProcessing& speechBubble() override { return bubble; }
  // Opens the bubble only while recording. Its events go into the same list as those sent
  // directly, so one comparison covers both routes and their order.
  void beginSpeechBubbleProcessingIfNeeded() override {
    if (recording()) bubble.begin(session, [this](const Event& event) { events.push_back(describe(event)); });
  }
  void sendSpeechBubbleEvent(const Event& event) override { events.push_back(describe(event)); }
  std::shared_ptr<SpeechStreamSessionControlling> speechSession() const override { return stream; }
  // Allows for a null stream, which the case without a speech session uses.
  bool speechStreamRecoveryPending() const override { return stream && stream->isRecoveryPending(); }
  DictationProviderSession& speechStreamProvider() override { return provider; }
  void speechStreamFailed(const SpeechStreamSessionError& error, uint64_t sessionID) override {
    calls.push_back("stream failed " + std::to_string(sessionID) + " " + error.what());
  }
  void endCapture(const std::string& reason) override { calls.push_back("end capture: " + reason); }
  // The stream's drain and the finish's wait have separate task slots, so one can be called off
  // while the other goes on.
  DictationTask holdSpeechStreamFinish() override { return restartDictationTask(streamFinish); }
  void cancelSpeechStreamFinish() override { cancelDictationTask(streamFinish); }
  DictationTask restartFinishTask() override { return restartDictationTask(finishTask); }
  void cancelFinishTask() override { cancelDictationTask(finishTask); }
  // Leaves the finishing state as well as recording the call, so a step that runs later finds the
  // dictation already over. The other outcomes below change the state in the same way.
  void complete(const std::string& text, const std::string& source) override {
    state = "idle";
    calls.push_back("complete '" + text + "' " + source);
  }
  void closeEmpty() override {
    state = "idle";
    calls.push_back("close empty");
  }
  bool offerKeptRecording(const std::string& message) override {
    state = "recoveryAvailable";
    calls.push_back("offer '" + message + "'");
    // Tells the lane whether a manual Retry goes with the offer. It reappears as
    // manualRecoveryOffered in the diagnostics.
    return manualRetry;
  }
  // Returning true means the recording was kept and the lane must not fail the dictation as well.
  // With false nothing is recorded and the state stays as it was.
  bool keepRecordingAfterFailedFinish(uint64_t) override {
    if (keepsRecording) {
      state = "recoveryAvailable";
      calls.push_back("recording kept");
    }
    return keepsRecording;
  }
  void fail(const std::string& message) override {
    state = "idle";
    calls.push_back("fail '" + message + "'");
  }

  uint64_t session = 1;
  // Takes the words "recording", "finishing", "idle" and "recoveryAvailable". Tests also write it
  // directly to move the session on.
  std::string state = "recording";
  bool feedback = false;
  TranscriptDestination destinationShown = TranscriptDestination::prose;
  std::string live;
  std::string completed;
  std::string shown;
  std::string evidence;
  bool listened = false;
  bool keepsRecording = false;
  bool manualRetry = true;
  std::shared_ptr<Recovery> recovery;
  // Shared, because the lane is handed the same stream through speechSession(). Tests may set it
  // to null.
  std::shared_ptr<Stream> stream = std::make_shared<Stream>();
  SentProvider provider;
  SpeechBubbleProcessing bubble;
  DictationTask streamFinish;
  DictationTask finishTask;
  std::optional<uint64_t> undoOffer;  // the last offered
  std::optional<std::string> redoOffer;
  // Counted apart from the offers, because the last offered id stays in place after a withdrawal.
  int undoWithdrawals = 0;
  int redoWithdrawals = 0;
  // Three separate records: what the bubble was shown, what was published as the partial text, and
  // what the lane asked the session to do.
  std::vector<std::string> events;
  std::vector<std::string> partials;
  std::vector<std::string> calls;
};

// Builds a lane over the scripted session on the test world's virtual time. Tests call makeLane
// for a bare lane or reviewing for one with a review begun, then move time on by hand with
// advance.
class ReviewLaneTest : public ::testing::Test {
 public:
  void TearDown() override {
    // A hanging stream's finish holds the lane's task: let it go.
    session.stream->held = nullptr;
    // Runs after the resume callback is dropped, so what that releases is settled while the
    // session and the world still exist.
    drain();
  }
  void drain() { world.drain(); }
  void advance(platform::Duration by) { world.advance(by); }

  // A lane recording `session.session`, with the bubble's processing open.
  std::unique_ptr<DictationReviewLane> makeLane(DictationReviewLane::Settings settings = {}) {
    // A fresh token for each lane. The lane's callbacks act only while it lives, so a test can end
    // the ownership by resetting it while the lane itself is still there.
    owner = std::make_shared<int>(0);
    auto lane = std::make_unique<DictationReviewLane>(session, owner, world.scheduler(), world.mainThread(),
                                                  std::move(settings));
    session.beginSpeechBubbleProcessingIfNeeded();
    // Drops the event of the bubble opening, so tests compare only what their own steps cause.
    session.events.clear();
    return lane;
  }
  // A server-owned lane gets no reviewer and follows the service's draft; a local one gets a
  // reviewer that stays silent. The "review beginning" call is cleared, as the first test covers
  // it.
  std::unique_ptr<DictationReviewLane> reviewing(bool serverOwned) {
    auto lane = makeLane({serverOwned ? nullptr : std::make_shared<test::SilentReviewer>(), serverOwned});
    lane->begin(session.session);
    session.calls.clear();
    return lane;
  }
  // The live transcript's feed of one heard turn: its text, then its end.
  void hearTurn(DictationReviewLane& lane, int64_t turn, const std::string& text, const std::string& whole) {
    // The host's whole transcript is updated before the lane is told, because the lane may ask for
    // it while handling the event. For a second turn, text is "friend" while whole is "hello there
    // friend".
    session.live = whole;
    lane.consumeApprovedDictationReview("transcript", text, std::nullopt);
    // The completed transcript catches up only at the turn's end, so between the two events live
    // is ahead of completed.
    session.completed = whole;
    lane.consumeApprovedDictationReview("speechComplete", text, turn);
  }

  // Everything a mirror tells its host besides its offers: an edit, a
  // draft, a resynchronisation, a checkpoint, a phase and a review's start.
  static void tellEverythingButOffers(DictationReviewLane::SessionReviewHost& host) {
    host.publishUserEdit("edited by the user");
    host.publishDraft("the service's draft");
    host.resyncNeeded();
    host.serverCheckpoint(ServerDictationCheckpoint{});
    host.serverPhase("started");
    // Revision 0, as the mirror has received nothing yet. This and the "started" phase each put a
    // "refining 0" in the events.
    host.reviewStarted(request(1, 0));
  }

  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  std::shared_ptr<int> owner;
  // Declared last and so destroyed first, while the world and the captured diagnostics are still
  // there.
  ScriptedSession session;
};

// ---- Beginning a review

TEST_F(ReviewLaneTest, AReviewBeginsOnlyWhenConfiguredAndItsHostActsForItsOwnSessionOnly) {
  // The first half checks which settings give a review and whether it follows a mirror. The second
  // tells a host everything twice, once for the running session and once after a newer one has
  // replaced it.
  struct Case {
    const char* name;
    bool serverOwned;
    bool reviewer;
    bool review;
    bool mirror;  // the review follows the service's draft
  };
  const std::vector<Case> cases = {
      {"neither", false, false, false, false},
      {"a reviewer", false, true, true, false},
      {"server-owned", true, false, true, true},
      {"server-owned with a reviewer", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    auto lane = makeLane({c.reviewer ? std::make_shared<test::SilentReviewer>() : nullptr, c.serverOwned});
    lane->begin(session.session);
    // Stops the test on a mismatch, because the review is dereferenced next.
    ASSERT_EQ(lane->review() != nullptr, c.review);
    if (c.review) {
      EXPECT_EQ(lane->review()->remote() != nullptr, c.mirror);
    }
    // The session hears of the beginning even in the case where neither setting creates a review.
    EXPECT_EQ(session.calls, std::vector<std::string>{"review beginning"});
  }
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "the review of an earlier session" : "the current review");
    session = ScriptedSession();
    auto lane = reviewing(true);
    DictationReviewLane::SessionReviewHost host(*lane, session.session);
    if (earlier) {
      // A discard and a new dictation: the bubble belongs to the new one.
      session.bubble.end({});
      // The host was built for session 1, so raising the id to 2 makes it outdated although the
      // lane and the owner are unchanged.
      session.session = 2;
      session.beginSpeechBubbleProcessingIfNeeded();
      session.events.clear();
    }

    tellEverythingButOffers(host);
    const CorrectionUndoOffer undo{CorrectionUndo{1, "a", "b"}, session.session, 0};
    // The answer tells the mirror whether the offer was shown, so an outdated host has to answer
    // false and not merely stay quiet.
    EXPECT_EQ(host.offerUndo(undo), !earlier);
    EXPECT_EQ(host.offerRedo(DraftRedoOffer{"redo", session.session}), !earlier);
    EXPECT_EQ(session.partials, (earlier ? std::vector<std::string>{}
                                         : std::vector<std::string>{"edited by the user", "the service's draft"}));
    // A resynchronisation reaches the stream as a reconnect for the pending edits, and a
    // checkpoint as one to be kept.
    EXPECT_EQ(session.stream->reconnects, earlier ? 0 : 1);
    EXPECT_EQ(session.stream->checkpointsKept, earlier ? 0 : 1);
    EXPECT_EQ(session.events,
              (earlier ? std::vector<std::string>{} : std::vector<std::string>{"refining 0", "refining 0"}));
    EXPECT_EQ(session.undoOffer.has_value(), !earlier);
    EXPECT_EQ(session.redoOffer.has_value(), !earlier);
  }
}

TEST_F(ReviewLaneTest, AReviewsHostWhoseOwnerIsGoneDoesNothing) {
  auto lane = reviewing(true);
  DictationReviewLane::SessionReviewHost host(*lane, session.session);
  // The lane, the session and its id are all still valid here, so the lost owner is the one thing
  // that can stop these calls.
  owner.reset();
  tellEverythingButOffers(host);
  const CorrectionUndoOffer undo{CorrectionUndo{1, "a", "b"}, session.session, 0};
  EXPECT_FALSE(host.offerUndo(undo));
  EXPECT_TRUE(session.partials.empty());
  EXPECT_TRUE(session.events.empty());
  EXPECT_EQ(session.stream->reconnects, 0);
  EXPECT_EQ(session.stream->checkpointsKept, 0);
  EXPECT_FALSE(session.undoOffer);
}

// The lane's review is told by the service's frames and tells the lane's
// host: the draft becomes the partial and is kept; a review phase reaches
// the bubble. Once the session ends, the review it had tells nobody.
TEST_F(ReviewLaneTest, TheServicesDraftReachesTheSessionThroughTheLanesReview) {
  auto lane = reviewing(true);
  // Held by the test, because endSession makes the lane drop its review and the frames below must
  // still have somewhere to go.
  const auto review = lane->review();
  test::MirrorLink link;
  review->remote()->bind(link.connection);
  review->remote()->receive(test::snapshotFrame(test::acceptedDraft()));
  drain();
  EXPECT_EQ(session.partials, std::vector<std::string>{"Hello world"});
  EXPECT_EQ(session.stream->checkpointsKept, 1);
  session.events.clear();
  review->remote()->receive(test::reviewFrame("started"));
  // Expected right after receive, with no drain between, so the phase is passed on within the
  // call. The revision is 1 because the snapshot came first; without one the other tests see 0.
  EXPECT_EQ(session.events, std::vector<std::string>{"refining 1"});

  lane->endSession();
  session.events.clear();
  // The same frame as before through the same review, so the silence comes from the ended session.
  review->remote()->receive(test::reviewFrame("started"));
  EXPECT_TRUE(session.events.empty());
  link.connection->cancelImmediately();
  drain();
}

// ---- The speech bubble's view of the reviews

TEST_F(ReviewLaneTest, TurnsGateTheBubblesRefiningAndReadyEvents) {
  // Plays turn events, then begins a review and checks that it is shown and counted as current
  // only if no turn is still open.
  struct Step {
    std::string event;
    std::optional<int64_t> turn;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool turnActive;
  };
  // An end closes the turn it names: after starts of 1 and 2, completing 1 leaves 2 open, and an
  // end for 4 doesn't close 3. A start without a number is closed by a completion without one.
  const std::vector<Case> cases = {
      {"an unidentified turn that completes", {{"speechStart", std::nullopt}, {"speechComplete", std::nullopt}}, false},
      {"turn 3 starts, turn 4 ends", {{"speechStart", 3}, {"speechEnd", 4}}, true},
      {"turn 3 starts and ends", {{"speechStart", 3}, {"speechEnd", 3}}, false},
      {"two turns, one ends", {{"speechStart", 1}, {"speechStart", 2}, {"speechComplete", 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    auto lane = reviewing(false);
    for (const auto& step : c.steps)
      lane->observeSpeechBubbleActivity(step.event, session.session, false, step.turn);
    EXPECT_EQ(session.bubble.turnActive(), c.turnActive);
    // Each start is activity: working.
    std::size_t starts = 0;
    for (const auto& step : c.steps) starts += step.event == "speechStart" ? 1 : 0;
    // Ends and completions add no event, so two starts and one completion give two events.
    EXPECT_EQ(session.events.size(), starts);
    session.events.clear();
    const auto fresh = request(5, 0);
    lane->beginSpeechBubbleReview(fresh, session.session);
    EXPECT_EQ(session.events, c.turnActive ? std::vector<std::string>{} : std::vector<std::string>{"refining 0"});
    // Being current follows the same rule as being shown, so a review begun during an open turn
    // can't present its answer later.
    EXPECT_EQ(lane->speechBubbleReviewIsCurrent(fresh, session.session), !c.turnActive);
  }
}

// Takes the conditions one at a time: request id, source revision, session, speech since the
// beginning, retirement, evidence source and recording state.
TEST_F(ReviewLaneTest, OnlyTheNewestReviewWithNoSpeechSinceItBeganIsCurrent) {
  auto lane = reviewing(false);
  const uint64_t id = session.session;
  lane->observeSpeechBubbleActivity("speechComplete", id, false, std::nullopt);
  session.events.clear();
  // Request 7 begins before the older 6. The late 6 must neither be shown nor push 7 out as the
  // current one.
  lane->beginSpeechBubbleReview(request(7, 0), id);
  // Older: never shown as refining
  lane->beginSpeechBubbleReview(request(6, 0), id);
  EXPECT_EQ(session.events, (std::vector<std::string>{"refining 0"}));
  EXPECT_FALSE(lane->speechBubbleReviewIsCurrent(request(6, 0), id));
  EXPECT_TRUE(lane->speechBubbleReviewIsCurrent(request(7, 0), id));
  EXPECT_FALSE(lane->speechBubbleReviewIsCurrent(request(7, 1), id)) << "another revision";
  EXPECT_FALSE(lane->speechBubbleReviewIsCurrent(request(7, 0), id + 1)) << "another session";
  // The user speaks again: the review is stale.
  lane->observeSpeechBubbleActivity("transcript", id, true, std::nullopt);
  EXPECT_FALSE(lane->speechBubbleReviewIsCurrent(request(7, 0), id));
  // A retired request is not current either.
  lane->beginSpeechBubbleReview(request(8, 0), id);
  ASSERT_TRUE(lane->speechBubbleReviewIsCurrent(request(8, 0), id));
  // Retiring needs both the request id and the session, and here they name the current review, so
  // it stops being current with no speech or newer request involved.
  lane->retireSpeechBubbleReview(8, id);
  EXPECT_FALSE(lane->speechBubbleReviewIsCurrent(request(8, 0), id));
  // Another evidence source never reaches the bubble.
  session.events.clear();
  auto scribe = request(9, 0);
  // The id is newer than any before, so the evidence source is the only reason it is held back.
  scribe.evidenceSource = SpeculativeTranscriptEvidenceSource::thoughtfulScribe;
  lane->beginSpeechBubbleReview(scribe, id);
  EXPECT_TRUE(session.events.empty());
  // Nor does anything once the session stops recording.
  session.state = "finishing";
  lane->observeSpeechBubbleActivity("speechStart", id, true, std::nullopt);
  lane->beginSpeechBubbleReview(request(10, 0), id);
  EXPECT_TRUE(session.events.empty());
}

// Speaks to the lane as the mirror would, through the review's host, and mixes in speech to see
// which answers still reach the bubble.
TEST_F(ReviewLaneTest, ServerPhasesBecomeBubbleEventsUnlessTheUserSpokeSinceTheReviewStarted) {
  auto lane = reviewing(true);
  DictationReviewLane::SessionReviewHost review(*lane, session.session);
  const uint64_t id = session.session;
  review.serverPhase("started");
  review.serverPhase("accepted");
  EXPECT_EQ(session.events, (std::vector<std::string>{"refining 0", "ready 0 refined"}));

  // Speech after the start: the answer no longer describes the draft.
  session.events.clear();
  review.serverPhase("started");
  lane->observeSpeechBubbleActivity("speechStart", id, false, std::nullopt);
  // The turn is closed again before the answer comes. No turn is open by then, so it is the speech
  // since "started" that holds the failure back.
  lane->observeSpeechBubbleActivity("speechComplete", id, false, std::nullopt);
  review.serverPhase("failed");
  // "working 0" comes from the speech start. There is no "failed 0" after it.
  EXPECT_EQ(session.events, (std::vector<std::string>{"refining 0", "working 0"}));

  // While a turn is active, nothing.
  lane->observeSpeechBubbleActivity("speechStart", id, false, 2);
  // Cleared after the turn's start, whose own "working" event would otherwise be in the list.
  session.events.clear();
  review.serverPhase("started");
  review.serverPhase("failed");
  EXPECT_TRUE(session.events.empty());
  lane->observeSpeechBubbleActivity("speechEnd", id, false, 2);
  // A new start after the turn has ended clears the earlier mark of speech, so this time the
  // failure is shown.
  review.serverPhase("started");
  review.serverPhase("failed");
  EXPECT_EQ(session.events, (std::vector<std::string>{"refining 0", "failed 0"}));

  // A phase word the bubble does not know changes nothing.
  session.events.clear();
  review.serverPhase("queued");
  EXPECT_TRUE(session.events.empty());

  // Not while finishing.
  session.state = "finishing";
  review.serverPhase("started");
  EXPECT_TRUE(session.events.empty());
}

// While the batch recovery owns the text, an accepted review is remembered as a flag. It is shown
// later, when the session's transcripts have caught up with the wording the service accepted.
TEST_F(ReviewLaneTest, AReviewAcceptedUnderTheBatchRecoveryIsShownOnceTheTextMatchesAfterTheHandBack) {
  session.recovery = std::make_shared<Recovery>();
  session.recovery->owns = true;
  auto lane = reviewing(true);
  const auto mirror = lane->review()->remote();
  DictationReviewLane::SessionReviewHost review(*lane, session.session);
  const uint64_t id = session.session;
  ServerDictationCheckpoint checkpoint;
  checkpoint.accepted = ServerDictationAccepted{"hello there", "Hello there.", {}};
  checkpoint.visible_raw = "hello there";
  // Gives the mirror an accepted raw text of "hello there", with nothing visible beyond it. That
  // is the text the session's transcripts have to reach below.
  mirror->restore(checkpoint);
  session.events.clear();
  const std::string restored =
      "[RecoveryPresentation] session=" + std::to_string(id) + " phase=review_restored outline=completing";

  review.serverPhase("started");
  review.serverPhase("accepted");
  EXPECT_TRUE(session.events.empty()) << "only flags while the recovery owns the text";
  EXPECT_TRUE(session.bubble.supplementalRecoveryAcceptedReview);

  // Handed back, but the session's transcripts do not match yet.
  session.recovery->owns = false;
  struct Step {
    const char* name;
    std::string live;
    std::string completed;
    bool shown;
  };
  // The steps build on one another and the flag survives each mismatch. Live text equal to "hello
  // there" isn't enough while its turn is open, as completed is still empty.
  const std::vector<Step> steps{
      {"nothing heard since", "", "", false},
      {"a partial only", "hello", "", false},
      {"the whole partial, the turn not completed", "hello there", "", false},
      {"the completed turn matches what the service accepted", "hello there", "hello there", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    session.live = step.live;
    session.completed = step.completed;
    session.events.clear();
    lane->completeReviewAcceptedDuringSupplementalRecovery(id);
    // Counts lines from the whole test, so the matching step has to be the last one in the list.
    EXPECT_EQ(diagnostics.messages(restored).size(), step.shown ? 1u : 0u);
    EXPECT_EQ(session.events, step.shown ? std::vector<std::string>{"ready " +
                                                                    std::to_string(mirror->revision()) +
                                                                    " refined"}
                                         : std::vector<std::string>{});
  }
  // Cleared once the review is shown, which is what makes a repeated call do nothing.
  EXPECT_FALSE(session.bubble.supplementalRecoveryAcceptedReview);
  // Once only.
  session.events.clear();
  lane->completeReviewAcceptedDuringSupplementalRecovery(id);
  EXPECT_TRUE(session.events.empty());
  EXPECT_EQ(diagnostics.messages(restored).size(), 1u);
}

// ---- The user's draft edits

TEST_F(ReviewLaneTest, UserEditsReachTheBatchRecoveryAndOneAudioPositionStartsOneBranch) {
  // Steps back and forth with undo and redo under a batch recovery, to see what the recovery is
  // told and when an edit makes the stream listen to the audio again.
  session.recovery = std::make_shared<Recovery>();
  auto lane = reviewing(false);
  EXPECT_FALSE(lane->canDeleteLastWord()) << "a local draft has no mirror to delete from";
  // A local draft with an undo step: the edit the user makes.
  hearTurn(*lane, 1, "hello there", "hello there");
  // A second turn gives the draft an earlier version to return to, which the history check below
  // confirms.
  hearTurn(*lane, 2, "friend", "hello there friend");
  const auto review = lane->review();
  const auto continuation = review->feedbackContinuation(std::nullopt);
  ASSERT_TRUE(continuation && continuation->history);
  ASSERT_GE(continuation->history->entries.size(), 1u);
  // The undo is looked for only after the controls are ready, since the offer is made to the
  // session's controls and its id is needed for the calls that follow.
  review->recordingControlsDidBecomeReady();
  ASSERT_TRUE(session.undoOffer);

  // Not owning the presentation: the recovery hears of the edit, no branch.
  ASSERT_TRUE(lane->undoCorrection(*session.undoOffer, 0));
  // The recovery gets the text as it was before the edit, then the draft after it. In the other
  // order the edit would already have replaced the source.
  ASSERT_EQ(session.recovery->calls.size(), 2u);
  EXPECT_EQ(session.recovery->calls[0], "prepare 'hello there friend'");
  EXPECT_EQ(session.recovery->calls[1], "edited '" + lane->presentation() + "'");
  EXPECT_TRUE(session.stream->branches.empty());

  // Owning it, with a position: the transcripts heard so far no longer
  // count and the session hears the audio again from there; the same
  // position a second time starts nothing.
  session.recovery->owns = true;
  session.recovery->position = 9600;
  // The redo exists because of the undo just made, and each redo in turn makes the undo possible
  // again, so the test can alternate between them.
  ASSERT_TRUE(session.redoOffer);
  ASSERT_TRUE(lane->redoLastChange(*session.redoOffer));
  EXPECT_EQ(session.stream->branches, std::vector<int64_t>{9600});
  // The last position is remembered, and this is what a later edit is compared with: 9600 again
  // starts nothing, 12800 starts a second branch.
  EXPECT_EQ(lane->state().lastUserAudioBranch, std::optional<int64_t>(9600));
  EXPECT_TRUE(session.live.empty());
  EXPECT_TRUE(session.completed.empty());
  // A real edit that succeeds, but at the position already branched from, so the list of branches
  // stays at one entry.
  ASSERT_TRUE(lane->undoCorrection(*session.undoOffer, 0));
  EXPECT_EQ(session.stream->branches, std::vector<int64_t>{9600});
  session.recovery->position = 12800;
  ASSERT_TRUE(session.redoOffer);
  ASSERT_TRUE(lane->redoLastChange(*session.redoOffer));
  EXPECT_EQ(session.stream->branches, (std::vector<int64_t>{9600, 12800}));

  // Only while recording.
  session.state = "finishing";
  // The offer's id is the one last accepted, so the refusal comes from the state and not from an
  // unknown id.
  EXPECT_FALSE(lane->undoCorrection(*session.undoOffer, 0));
  EXPECT_FALSE(lane->deleteLastWord());
}

// ---- The finish

TEST_F(ReviewLaneTest, ANormalStopWaitsForTheFinalTranscriptOrFailsWithTheSavedDraftOnce) {
  // Covers a stop that must end in exactly one outcome: the final transcript delivered, the
  // dictation failed with the saved-draft message, or the recording kept.
  struct Case {
    const char* name;
    bool stream;
    bool fails;
    bool recoveryPendingAfter;
    std::string transcript;
    bool keepsRecording;
    std::vector<std::string> after;  // what the lane asks after ending capture
    std::optional<std::string> deferredReason;
  };
  const std::string saved = "fail '" + std::string(kSavedDraftText) + "'";
  // A missing session is reported like a failing one, as provider_failure. A pending reconnect or
  // a transcript of blanks counts as an unsettled draft, even where the stream did return words.
  const std::vector<Case> cases = {
      {"the final transcript", true, false, false, "hello there", false,
       {"complete 'hello there' dictation_recognition_complete"}, std::nullopt},
      {"the session's finish fails", true, true, false, "", false, {saved}, "provider_failure"},
      {"no session", false, false, false, "", false, {saved}, "provider_failure"},
      {"a reconnect is still pending", true, false, true, "hello there", false, {saved}, "unsettled_draft"},
      {"an empty final transcript", true, false, false, "  ", false, {saved}, "unsettled_draft"},
      {"the finish fails with a recording to keep", true, true, false, "", true, {"recording kept"},
       "provider_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    session.keepsRecording = c.keepsRecording;
    if (c.stream) {
      session.stream->fails = c.fails;
      session.stream->recoveryPendingAfterFinish = c.recoveryPendingAfter;
      session.stream->transcript = c.transcript;
    } else {
      session.stream = nullptr;
    }
    auto lane = reviewing(false);
    session.live = "hello";
    // Gives the review a partial word. It has something to lose, so the stop can't close empty,
    // and the failing cases show that the bare partial is never delivered.
    lane->consumeApprovedDictationReview("transcript", std::string("hello"), std::nullopt);
    const std::string id = std::to_string(session.session);
    // The diagnostics pile up over the cases, so the lines written before this point are skipped
    // in the comparison.
    const auto mark = diagnostics.messages("[SpeechFinish]").size();

    session.state = "finishing";
    const int redoWithdrawals = session.redoWithdrawals;
    lane->finish(session.session, false);
    // Checked before the drain: the finish is marked pending at once, while its outcome is still
    // open.
    EXPECT_TRUE(lane->state().explicitFinishPending);
    EXPECT_GT(session.redoWithdrawals, redoWithdrawals) << "the review was told of the finish";
    drain();

    std::vector<std::string> calls{"end capture: explicit speech completion"};
    // Capture ends before any outcome, whichever case it is.
    calls.insert(calls.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(session.calls, calls);
    std::vector<std::string> expected{"[SpeechFinish] phase=waiting session=" + id +
                                      " reason=finish_waiting_for_coverage newReview=false"};
    // elapsedMs is 0 because draining runs the waiting work without moving the virtual time on.
    expected.push_back(c.deferredReason ? "[SpeechFinish] phase=deferred session=" + id + " reason=" +
                                              *c.deferredReason + " partialDelivered=false"
                                        : "[SpeechFinish] phase=recognized session=" + id +
                                              " reason=terminal_receipt elapsedMs=0 newReview=false");
    const auto all = diagnostics.messages("[SpeechFinish]");
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()), expected);
    EXPECT_FALSE(lane->state().explicitFinishPending);

    // A later stream failure cannot fail the finish a second time.
    session.state = "finishing";
    // The state is put back to "finishing" so that it can't be what stops the second failure. The
    // cleared pending mark has to do that.
    session.calls.clear();
    lane->failExplicitFinish(session.session, "provider_failure");
    EXPECT_TRUE(session.calls.empty());
  }
}

// Closing empty needs three things together: the on-device lane listened, it heard nothing, and
// the review holds no words. Each of the other cases breaks one of them.
TEST_F(ReviewLaneTest, AStopClosesEmptyOnlyWhenTheOnDeviceLaneListenedAndHeardNothing) {
  struct Case {
    const char* name;
    bool listened;
    std::string evidence;
    bool heardByTheReview;
    bool closesEmpty;
  };
  const std::vector<Case> cases{
      {"listened, heard nothing", true, "", false, true},
      {"never listened", false, "", false, false},
      {"listened and heard words", true, "hello", false, false},
      {"the review holds words", true, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    session.listened = c.listened;
    session.evidence = c.evidence;
    // The stream would return words in every case, so a finish that wrongly asked it would show up
    // as a completed transcript.
    session.stream->transcript = "hello";
    auto lane = reviewing(false);
    if (c.heardByTheReview) hearTurn(*lane, 1, "hello", "hello");
    session.state = "finishing";
    lane->finish(session.session, false);
    drain();
    // The first call is the end of capture, so the outcome is the second. This guards the index
    // below.
    ASSERT_GE(session.calls.size(), 2u);
    EXPECT_EQ(session.calls[1] == "close empty", c.closesEmpty);
    // An empty close never asks the stream to finish; the other cases ask it once.
    EXPECT_EQ(session.stream->finishes, c.closesEmpty ? 0 : 1);
  }
}

// A history-only stop doesn't wait for the stream's end. It takes what there is after 200 ms,
// preferring the review's text to the words shown.
TEST_F(ReviewLaneTest, AHistoryOnlyStopDeliversTheReviewsTextOrTheWordsShownAtItsShortDeadline) {
  struct Case {
    const char* name;
    bool heard;
    std::string shown;
    std::string delivered;
  };
  // The first case has different words on screen to show that the review's text wins. In the last,
  // an empty text is still delivered as a completion, not reported as a failure.
  const std::vector<Case> cases{
      {"the review's text", true, "other words", "hello there"},
      {"the words shown while the review holds none", false, "hello team", "hello team"},
      {"nothing at all", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    session.stream->hangs = true;  // the stream never ends: the deadline decides
    session.shown = c.shown;
    auto lane = reviewing(false);
    if (c.heard) hearTurn(*lane, 1, "hello there", "hello there");
    session.state = "finishing";
    lane->finish(session.session, true);
    // The snapshot mark replaces the pending mark of an ordinary stop, so a stream failure during
    // the wait isn't taken for a failed explicit finish.
    EXPECT_TRUE(lane->state().historyFinishSnapshot);
    EXPECT_FALSE(lane->state().explicitFinishPending);
    // One millisecond short of the deadline, then the last one: together they fix the delivery at
    // exactly 200 ms.
    advance(199ms);
    EXPECT_EQ(session.calls, std::vector<std::string>{"end capture: approved Dictation recording finalized"});
    EXPECT_EQ(session.stream->finishes, 1) << "the drain ends the stream beside the wait";
    advance(1ms);
    EXPECT_EQ(session.calls.back(), "complete '" + c.delivered + "' dictation_history_snapshot");
    EXPECT_FALSE(lane->state().historyFinishSnapshot);
    // Otherwise the hanging stream finish would stay on after the dictation was delivered.
    EXPECT_FALSE(session.streamFinish) << "the drain is called off";
    session.stream->held = nullptr;
    drain();
  }
}

// A feedback stop checks repeatedly whether the review covers the speech. It delivers at 400 ms if
// so, and after 9.5 seconds without coverage it offers the recording.
TEST_F(ReviewLaneTest, AFeedbackStopWaitsForCoverageThenDeliversOrKeepsTheRecordingForRetry) {
  struct Case {
    const char* name;
    bool covered;  // the stream ends and the review holds the text
    bool manualRetry;
    platform::Duration decidedAfter;
    std::vector<std::string> lines;
    std::string outcome;
  };
  const std::string waiting = "[DictationCorrection] phase=finish_waiting_for_coverage newReview=false";
  // The two uncovered cases differ in the scripted manualRetry alone. The message to the user is
  // the same, and just the manualRecoveryOffered value in the diagnostics changes.
  const std::vector<Case> cases{
      {"covered by the first check", true, true, 400ms,
       {"[DictationCorrection] phase=delivery_selected recoveryPending=false newReview=false"},
       "complete 'hello there' dictation_reviewed_best_ready"},
      {"never covered, a manual Retry", false, true, 9500ms,
       {waiting, "[DictationCorrection] phase=delivery_deferred recoveryPending=true manualRecoveryOffered=true"},
       "offer '" + std::string(kKeptWhileReconnectingText) + "'"},
      {"never covered, an interrupted-recording transcriber", false, false, 9500ms,
       {waiting, "[DictationCorrection] phase=delivery_deferred recoveryPending=true manualRecoveryOffered=false"},
       "offer '" + std::string(kKeptWhileReconnectingText) + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    session.feedback = true;
    session.manualRetry = c.manualRetry;
    session.stream->transcript = "hello there";
    if (!c.covered) {
      // Both are needed for lasting lack of coverage: the reconnect stays pending and the stream's
      // finish never returns.
      session.stream->recoveryPending = true;  // a reconnect that never catches up
      session.stream->hangs = true;
    }
    auto lane = reviewing(false);
    hearTurn(*lane, 1, "hello there", "hello there");
    const auto mark = diagnostics.messages("[DictationCorrection]").size();
    session.state = "finishing";
    lane->finish(session.session, false);
    // Neither outcome is due yet: the drain is still required, and this isn't a history snapshot,
    // as the stop wasn't history-only.
    EXPECT_TRUE(lane->requiresDrain());
    EXPECT_FALSE(lane->state().historyFinishSnapshot);
    // Stops 1 ms before the decision, so an early delivery is caught as well as a late one.
    advance(c.decidedAfter - 1ms);
    EXPECT_EQ(session.state, "finishing");
    advance(1ms);
    EXPECT_EQ(session.calls.back(), c.outcome);
    const auto all = diagnostics.messages("[DictationCorrection]");
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()), c.lines)
        << "the wait is written once, not on every check";
    // A delivered dictation leaves the drain's task in its slot, while an offered recording clears
    // it.
    EXPECT_EQ(session.streamFinish != nullptr, c.covered) << "a kept recording calls the drain off";
    session.stream->held = nullptr;
    drain();
  }
}

// Moves the session on in the middle of a finish, for both forms, and checks that neither the
// stream's late answer nor a deadline delivers the old words into the new dictation.
TEST_F(ReviewLaneTest, AFinishWhoseSessionMovedOnDeliversNothing) {
  for (const bool historyOnly : {false, true}) {
    SCOPED_TRACE(historyOnly ? "history-only" : "normal");
    session = ScriptedSession();
    session.stream->hangs = true;
    session.stream->transcript = "hello";
    auto lane = reviewing(false);
    hearTurn(*lane, 1, "hello", "hello");
    session.state = "finishing";
    lane->finish(session.session, historyOnly);
    // Lets the finish run until it hangs, which is when held is filled in. Without this the call
    // to held below would throw on an empty function.
    drain();
    // The state stays "finishing", so the session id is the only sign that the dictation has been
    // replaced.
    session.session = 2;  // a discard and a new dictation
    session.stream->held();
    // Longer than both the 200 ms and the 9.5 second limits, so any deadline left running would
    // have fired.
    advance(10s);
    // The one call is the end of capture, made before the session changed.
    EXPECT_EQ(session.calls.size(), 1u) << session.calls.back();
  }
}

// ---- The feedback finish's draft

TEST_F(ReviewLaneTest, TheDraftContinuationIsMatchedOnThePresentedTextAndUsedUpEitherWay) {
  ServerDictationCheckpoint checkpoint;
  checkpoint.accepted.raw = "weather today?";
  checkpoint.accepted.text = "weather today?";
  checkpoint.visible_raw = "weather today?";
  struct Case {
    TranscriptDestination destination;
    std::string preserved;
    bool restored;
  };
  // A search field is shown "weather today?" without its question mark, so there the bare words
  // match and the original doesn't. Prose keeps the mark and matches the text as it stands.
  for (const auto& c : std::vector<Case>{{TranscriptDestination::search, "weather today", true},
                                         {TranscriptDestination::search, "weather today?", false},
                                         {TranscriptDestination::prose, "weather today?", true},
                                         {TranscriptDestination::prose, "something else", false}}) {
    SCOPED_TRACE(c.preserved);
    session = ScriptedSession();
    session.destinationShown = c.destination;
    auto lane = reviewing(false);
    ASSERT_TRUE(lane->review()->restoreFeedbackContinuation(checkpoint));
    // Copies the review's draft into the lane. The continuation is then held apart from the review
    // itself.
    lane->captureFeedbackContinuation();
    ASSERT_TRUE(lane->feedbackDraftContinuation());
    EXPECT_EQ(lane->prepareFeedbackDraftContinuation(c.preserved), c.restored);
    // On a match the draft moves from the kept slot to the pending one, where the next review
    // picks it up. Otherwise both slots end empty.
    EXPECT_EQ(lane->pendingFeedbackDraftContinuation().has_value(), c.restored);
    EXPECT_FALSE(lane->feedbackDraftContinuation());
    // Reads the newest line, since earlier cases have written theirs. The depth is 0 because this
    // checkpoint has no undo history.
    EXPECT_EQ(diagnostics.messages("[FeedbackUndo] phase=restart").back(),
              c.restored ? "[FeedbackUndo] phase=restart historyRestored=true depth=0"
                         : "[FeedbackUndo] phase=restart historyRestored=false reason=no_matching_draft");
    EXPECT_FALSE(lane->prepareFeedbackDraftContinuation(c.preserved)) << "used up";
  }
}

// Follows a draft with one undo step through the end of its session, and on into a new one if the
// end was a feedback finish.
TEST_F(ReviewLaneTest, AKeptDraftSurvivesOnlyAFeedbackFinishAndContinuesIntoTheNextReview) {
  ServerDictationCheckpoint checkpoint;
  checkpoint.accepted.raw = "hello word";
  checkpoint.accepted.text = "Hello world.";
  checkpoint.visible_raw = "hello word";
  // The text moved from "Hello word." to "Hello world.", and the one entry holds the earlier
  // wording. This is the depth of 1 reported at the end.
  checkpoint.history = DictationHistoryCheckpoint{1, "Hello world.", {DictationHistoryEntry{1, "Hello word.", {}, {}}},
                                                  std::nullopt};
  for (const bool feedback : {false, true}) {
    SCOPED_TRACE(feedback ? "a feedback finish" : "any other end");
    session = ScriptedSession();
    auto lane = reviewing(false);
    // Kept by the test so that its cancellation can still be seen after the lane has let go of it.
    const auto earlier = lane->review();
    ASSERT_TRUE(earlier->restoreFeedbackContinuation(checkpoint));
    lane->captureFeedbackContinuation();
    // Set before endSession, which decides by it whether the kept draft is dropped.
    session.feedback = feedback;
    lane->endSession();
    EXPECT_TRUE(earlier->cancelled());
    EXPECT_EQ(lane->review(), nullptr);
    EXPECT_EQ(lane->feedbackDraftContinuation().has_value(), feedback);
    if (!feedback) continue;
    // Makes the kept draft pending. The text is the accepted wording, which prose shows unchanged,
    // so it matches.
    ASSERT_TRUE(lane->prepareFeedbackDraftContinuation("Hello world."));

    session.session = 2;
    lane->begin(session.session);
    ASSERT_NE(lane->review(), nullptr);
    // Taken by begin, so a later dictation can't inherit the same draft again.
    EXPECT_FALSE(lane->pendingFeedbackDraftContinuation()) << "consumed by the new review";
    const auto continued = lane->review()->feedbackContinuation(std::nullopt);
    ASSERT_TRUE(continued && continued->history);
    EXPECT_EQ(continued->history->entries.size(), 1u);
    // One line for the whole test: beginning a review with no pending draft writes none, and just
    // the feedback round begins a second review.
    EXPECT_EQ(diagnostics.messages("[FeedbackUndo] phase=owner_restored"),
              std::vector<std::string>{"[FeedbackUndo] phase=owner_restored session=2 depth=1"});
  }
}

}  // namespace
}  // namespace rz
