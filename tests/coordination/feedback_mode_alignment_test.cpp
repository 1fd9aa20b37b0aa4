// The feedback mode of the control bubble: how the two bubbles are tied
// together, and what opening and closing the mode does to the product
// dictation, its traces and the feedback split of its transcript, with the
// line's word counts; the hand-off from the original recording to the
// dedicated feedback recording and back, on the real split.
#include "coordination/FeedbackModeAlignment.h"
#include "support/recording_bubble_observer.h"

#include <gtest/gtest.h>

#include "coordination/FeedbackFlow.h"
#include "coordination/FeedbackReporting.h"
#include "coordination/TranscriptPresentation.h"
#include "foundation/Diagnostics.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "services/ProductUsageAnalytics.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {
namespace {

using State = DictationController::State;
using Transition = FeedbackFlow::RecordingTransition;

// Each call makes a separate object, which lets the tests tell the original's trace from the
// feedback's by comparing pointers.
std::shared_ptr<DictationFeedbackTrace> newTrace() {
  return std::make_shared<DictationFeedbackTrace>(1 << 20, nullptr);
}

// Reduces a trace to its event kinds in recorded order, so a test can compare a whole sequence at
// once. A null trace gives an empty list.
std::vector<std::string> kinds(const std::shared_ptr<DictationFeedbackTrace>& trace) {
  std::vector<std::string> result;
  if (!trace) return result;
  for (const auto& event : trace->snapshot().events) result.push_back(event.kind);
  return result;
}

// Records what the flow asks of the product dictation without acting on it. In particular start,
// finish and discard leave currentState alone, so a test must set it by hand wherever the real
// dictation would have moved on.
class FakeDictation final : public FeedbackModeDictation {
 public:
  State currentState = State::idle;
  std::shared_ptr<DictationFeedbackTrace> trace = newTrace();
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<DictationFeedbackTrace>> resumedTraces;

  State state() const override { return currentState; }
  std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const override { return trace; }
  // The trace handed over is only noted, and feedbackTrace() goes on answering the old one. A test
  // that needs the switch assigns the trace field itself.
  void setFeedbackTraceForResumedOriginal(std::shared_ptr<DictationFeedbackTrace> t) override {
    calls.push_back("resume_trace");
    resumedTraces.push_back(std::move(t));
  }
  // The session the calls act on: its attempt is what a stop or discard
  // answers, and a start replaces it.
  std::optional<DictationAttempt> session = DictationAttempt::requestedByParentApp("a1b2c3d4");
  // The log text is built before the attempt is moved into session, since the destination and id
  // must be read while it still holds them. A prose attempt with id a1b2c3d4 is logged as "start
  // prose a1b2c3d4".
  void start(DictationAttempt attempt) override {
    calls.push_back("start " + transcriptDestinationName(attempt.destination()) + " " + attempt.id());
    session = std::move(attempt);
  }
  // The session is returned but not cleared, so a later discard or finish still answers the same
  // attempt. That is how one id can be followed from "finish" through the feedback start to the
  // restart of the original.
  std::optional<DictationAttempt> finish() override {
    calls.push_back("finish");
    return session;
  }
  std::optional<DictationAttempt> discard(const std::string& reason) override {
    calls.push_back("discard " + reason);
    return session;
  }
  // Refuses to carry the draft over, so the flow treats the restarted provider as a fresh one that
  // hears only new words. The hand-off tests rely on this when they expect those words to be
  // joined to the original.
  bool prepareFeedbackDraftContinuation(const std::string&) override { return false; }
};

// A scripted split between original and feedback. It logs the calls that change the session and
// answers from fields, so the mode-change table can check which steps the flow takes apart from
// how the real split works out its text.
class FakeSession final : public FeedbackModeSession {
 public:
  // An empty string here is a draft that exists and has no words yet, which is different from no
  // draft at all.
  std::optional<std::string> feedbackDraft = std::string();
  // Four words, which is where originalWords=4 in the expected log lines comes from.
  std::string original = "please send the report";
  // Set to nothing, it makes restoreOriginal report that there is no original to bring back, and
  // closing then leaves the flow as it was.
  std::optional<std::string> restored = std::string("please send the report");
  FeedbackTranscriptBoundary currentBoundary;
  std::vector<std::string> calls;

  std::optional<std::string> beginFeedback() override {
    calls.push_back("beginFeedback");
    return feedbackDraft;
  }
  // Not logged, because it only reads. The expected session calls therefore list just the steps
  // that change something.
  std::string originalTranscript() const override { return original; }
  std::optional<std::string> restoreOriginal() override {
    calls.push_back("restoreOriginal");
    return restored;
  }
  void beginRestoredOriginalProviderSession() override { calls.push_back("beginRestoredOriginalProviderSession"); }
  FeedbackTranscriptBoundary boundary() const override { return currentBoundary; }
};

// A real feedback flow, transcript and pair of bubbles around a fake dictation and a fake session.
// Member order matters: the flow is given pointers or references to the host, the reporting and
// the transcript, so it is declared after them and, as members are destroyed in reverse, goes
// before them.
struct FeedbackWorld {
  test::CapturedDiagnostics diagnostics;
  std::shared_ptr<BubbleController> bubble = std::make_shared<BubbleController>(true, std::chrono::seconds(10), platform::systemScheduler(),
                                                                                platform::MainLoop::shared());
  platform::SimulatedDesktop desktop;
  std::shared_ptr<DevelopmentStreamingBubbleController> speech = std::make_shared<DevelopmentStreamingBubbleController>(
      DevelopmentStreamingBubbleEnvironment::of(desktop, platform::systemScheduler(), platform::MainLoop::shared()),
      DevelopmentStreamingBubbleLabConfiguration::startConfiguration(),
      1000, DevelopmentSpeechIndicatorTiming{}, true, nullptr);
  TranscriptPresentation transcript{DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), {}),
                                    DevelopmentStreamingBubbleLabConfiguration::startConfiguration(),
                                    platform::Runtime::clock(), bubble};
  std::shared_ptr<FakeDictation> dictation = std::make_shared<FakeDictation>();
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  // The host answers search as the verified destination. A restarted original therefore shows up
  // as "start search", while a feedback recording shows up as "start prose", and the two kinds of
  // start can be told apart in the call log.
  struct Host final : FeedbackFlowHost {
    void busyWorkChanged() override {}
    TranscriptDestination verifiedTranscriptDestination() override { return TranscriptDestination::search; }
    GestureInteractionPhase gestureInteractionPhase() override { return GestureInteractionPhase::recording; }
  } host;
  FeedbackReporting reporting{{nullptr, nullptr, &Diagnostics::shared(), &platform::MainLoop::shared()},
                              platform::systemClock()};
  std::unique_ptr<FeedbackFlow> feedback;

  // The flow's constructor takes the feedback side, and the product side is attached afterwards. A
  // test can attach again with other parts to replace this wiring, as the hand-off world does.
  FeedbackWorld() {
    FeedbackFlow::Dependencies dependencies;
    dependencies.feedbackDictation = DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), {});
    dependencies.menu = std::make_shared<DictationFeedbackPanel>();
    dependencies.spokenFeedbackWindow = std::make_shared<DictationFeedbackPanel>();
    dependencies.failureWindow = std::make_shared<DictationFeedbackPanel>();
    dependencies.reporting = &reporting;
    dependencies.diagnostics = &Diagnostics::shared();
    feedback = std::make_unique<FeedbackFlow>(dependencies, host, platform::systemClock());
    feedback->attachProduct({dictation, session, bubble, speech, &transcript});
  }
  // The bracket is left open on purpose for matching: the text fits both the [FeedbackDictation]
  // and the [FeedbackRecovery] lines, so an unexpected line of either kind makes an exact
  // comparison fail.
  std::vector<std::string> lines() { return diagnostics.messages("[Feedback"); }
};

// Each case arranges a state, changes the mode once and then checks five results: dictation calls,
// session calls, transition, log lines and live transcript. An empty list is an expectation too,
// as it says that nothing of that kind may happen.
TEST(FeedbackModeChange, OpeningAndClosing) {
  struct Case {
    const char* name;
    std::function<void(FeedbackWorld&)> arrange;
    bool active;
    std::vector<std::string> dictationCalls;
    std::vector<std::string> sessionCalls;
    Transition transition;
    std::vector<std::string> lines;
    std::string providerTranscript;  // the live transcript afterwards
  };
  // Three things decide the outcome besides the direction of the change: the recording transition,
  // whether a submission is being accepted, and whether the history is shown. Most closing cases
  // leave the dictation idle, so there it is the transition that leads to a restart and not the
  // dictation's state.
  const std::vector<Case> cases = {
      {"opening while recording pauses and finishes the original",
       [](FeedbackWorld& w) { w.dictation->currentState = State::recording; }, true, {"finish"},
       {"beginFeedback"}, Transition::finalizingOriginal,
       {"[FeedbackDictation] action=fresh_draft_opened originalWords=4 feedbackWords=0 providerBoundary=mapped"}, ""},
      {"opening while idle updates the transcript and logs nothing", [](FeedbackWorld&) {}, true, {},
       {"beginFeedback"}, Transition::none, {}, ""},
      {"opening during an accepted submission opens the draft without pausing",
       [](FeedbackWorld& w) { w.feedback->setSubmissionAcceptanceActive(true); }, true, {}, {"beginFeedback"},
       Transition::none,
       {"[FeedbackDictation] action=fresh_draft_opened originalWords=4 feedbackWords=0 providerBoundary=mapped"}, ""},
      {"opening counts no feedback words even with words past the boundary",
       [](FeedbackWorld& w) {
         w.dictation->currentState = State::recording;
         // Three provider words are waiting, yet the line must say feedbackWords=0. A draft that
         // has just been opened has no words of its own, whatever the provider has already heard.
         w.session->currentBoundary.providerWords = {"a", "b", "c"};
       },
       true, {"finish"}, {"beginFeedback"}, Transition::finalizingOriginal,
       {"[FeedbackDictation] action=fresh_draft_opened originalWords=4 feedbackWords=0 providerBoundary=mapped"}, ""},
      {"closing while the original still finishes cancels the entry",
       [](FeedbackWorld& w) {
         // The original has not delivered its final text yet, so restoreOriginal must not be
         // called here. The flow only marks the entry as cancelled and shows the original's words;
         // the restart waits until the original has ended.
         w.feedback->setRecordingTransition(Transition::finalizingOriginal);
         w.bubble->retainsFeedbackModeAcrossRecordingBoundary = true;
       },
       false, {}, {}, Transition::cancellingFeedbackEntry,
       {"[FeedbackDictation] action=original_restored originalWords=4 feedbackWords=0 providerBoundary=mapped"},
       "please send the report"},
      {"closing while feedback records restarts the original",
       [](FeedbackWorld& w) {
         w.feedback->setRecordingTransition(Transition::recordingFeedback);
         w.session->currentBoundary.providerWords = {"the", "comma", "is", "wrong"};
         // One of the four provider words belongs to the original, which leaves "comma is wrong",
         // hence feedbackWords=3 in the line.
         w.session->currentBoundary.consumedProviderBoundary = 1;
       },
       false, {"resume_trace", "discard controller_cleanup", "resume_trace", "start search a1b2c3d4"}, {"restoreOriginal"},
       Transition::restartingOriginal,
       {"[FeedbackDictation] action=original_restored originalWords=4 feedbackWords=3 providerBoundary=mapped"},
       "please send the report"},
      {"closing while feedback starts, the mode owning the exit, restarts nothing",
       [](FeedbackWorld& w) {
         w.feedback->setRecordingTransition(Transition::startingFeedback);
         // The same close without this flag would be free to end the recording itself. With it
         // set, the text is still restored and logged, but no discard or start is issued and the
         // transition stays at startingFeedback.
         w.feedback->setModeOwnedRecordingExit(true);
       },
       false, {}, {"restoreOriginal"}, Transition::startingFeedback,
       {"[FeedbackDictation] action=original_restored originalWords=4 feedbackWords=0 providerBoundary=mapped"},
       "please send the report"},
      {"closing during an accepted submission starts the restored provider session",
       [](FeedbackWorld& w) {
         w.feedback->setRecordingTransition(Transition::recordingFeedback);
         // While a submission is being accepted, closing does not discard or start the dictation
         // even though the transition says feedback is recording. The session opens a restored
         // provider session instead, and the transition falls back to none.
         w.feedback->setSubmissionAcceptanceActive(true);
       },
       false, {}, {"restoreOriginal", "beginRestoredOriginalProviderSession"}, Transition::none,
       {"[FeedbackDictation] action=original_restored originalWords=4 feedbackWords=0 providerBoundary=mapped"},
       "please send the report"},
      {"an ambiguous boundary counts no feedback words",
       [](FeedbackWorld& w) {
         w.session->currentBoundary.providerWords = {"the", "comma"};
         // Two words are present, but an ambiguous boundary cannot say whose they are. The count
         // is given as 0 and the line names the boundary as ambiguous instead of mapped.
         w.session->currentBoundary.hasAmbiguousContinuation = true;
       },
       false, {}, {"restoreOriginal"}, Transition::none,
       {"[FeedbackDictation] action=original_restored originalWords=4 feedbackWords=0 providerBoundary=ambiguous"},
       "please send the report"},
      {"a boundary at the end counts no feedback words",
       [](FeedbackWorld& w) {
         w.session->currentBoundary.providerWords = {"the", "comma"};
         // The boundary sits after both words, so 2 - 2 leaves nothing to count. This is the edge
         // next to the case above where one of four words is consumed.
         w.session->currentBoundary.consumedProviderBoundary = 2;
       },
       false, {}, {"restoreOriginal"}, Transition::none,
       {"[FeedbackDictation] action=original_restored originalWords=4 feedbackWords=0 providerBoundary=mapped"},
       "please send the report"},
      {"a session with nothing to restore changes nothing",
       [](FeedbackWorld& w) {
         // The transition and the live text below are planted so that a change to either would
         // show. With nothing to restore, the flow asks the session once and then stops, without a
         // log line.
         w.session->restored = std::nullopt;
         w.feedback->setRecordingTransition(Transition::recordingFeedback);
         w.transcript.setCurrentProviderTranscript("feedback words");
       },
       false, {}, {"restoreOriginal"}, Transition::recordingFeedback, {}, "feedback words"},
      {"with the history shown nothing but the trace is touched",
       [](FeedbackWorld& w) {
         // Recording is the state in which the first case pauses the original, so the missing
         // "finish" here can only come from the history being visible.
         w.dictation->currentState = State::recording;
         w.transcript.setHistoryVisible(true);
         w.transcript.setCurrentProviderTranscript("live words");
       },
       true, {}, {}, Transition::none, {}, "live words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps calls, log lines and transitions of one case out of the
    // next.
    FeedbackWorld world;
    c.arrange(world);
    world.feedback->feedbackDictationModeChanged(c.active);
    EXPECT_EQ(world.dictation->calls, c.dictationCalls);
    EXPECT_EQ(world.session->calls, c.sessionCalls);
    EXPECT_EQ(world.feedback->recordingTransition(), c.transition);
    EXPECT_EQ(world.lines(), c.lines);
    EXPECT_EQ(world.transcript.currentProviderTranscript(), c.providerTranscript);
  }
}

// Follows one trace through a pause and a resume. The feedback gets a trace of its own in between,
// so the test shows that the events written on return land on the original's trace.
TEST(FeedbackModeChange, PauseThenRestartKeepsTheOriginalsTrace) {
  FeedbackWorld world;
  world.dictation->currentState = State::recording;
  // The words on screen when the mode opens. They are expected both in the trace's first event and
  // in the report, so the text must be read before the bubble's contents change.
  world.speech->renderedVisibleFeedbackSnapshot.text = "please send";
  // Holds its own shared pointer, because the dictation's trace field is replaced further down and
  // the checks after that still need the first trace.
  const auto original = world.dictation->trace;
  const auto firstReportID = world.reporting.reportID();

  world.feedback->feedbackDictationModeChanged(true);
  EXPECT_EQ(kinds(original), (std::vector<std::string>{"feedback_opened", "user_action", "recording_paused"}));
  EXPECT_EQ(original->snapshot().events[0].fields.at("visible_text"), "please send");
  EXPECT_EQ(world.reporting.reportedTrace(), original);
  EXPECT_EQ(world.reporting.reportedVisibleText(), "please send");
  EXPECT_NE(world.reporting.reportID(), firstReportID) << "each opening is a new report";
  EXPECT_EQ(world.feedback->localPausedOriginalTrace(), original);
  EXPECT_TRUE(world.bubble->retainsFeedbackModeAcrossRecordingBoundary);

  // The feedback recording runs on a trace of its own.
  world.dictation->trace = newTrace();
  // The fake dictation announces nothing, so the test moves the flow to recordingFeedback by hand.
  // Without this step the flow would still be finishing the original, and closing would take the
  // cancelled-entry path.
  world.feedback->setRecordingTransition(Transition::recordingFeedback);
  world.feedback->feedbackDictationModeChanged(false);
  // Stops the test if the count differs, since the next two lines index into the list.
  ASSERT_EQ(world.dictation->resumedTraces.size(), 2u);
  EXPECT_EQ(world.dictation->resumedTraces[0], original) << "the reported trace, while the feedback is discarded";
  EXPECT_EQ(world.dictation->resumedTraces[1], original) << "then the paused original resumes on its trace";
  EXPECT_EQ(kinds(original).back(), "recording_resumed");
  EXPECT_EQ(world.feedback->localPausedOriginalTrace(), nullptr);
}

// A recovery that was put off while the mode was open is used up by closing it. If it belongs to
// the original, its state is shown and logged; if it belongs to the feedback, it is dropped
// without a line and the control bubble stays idle.
TEST(FeedbackModeChange, ClosingRestoresADeferredRecoveryOfTheOriginal) {
  struct Case {
    State state;
    bool belongsToOriginal;
    std::vector<std::string> recoveryLines;
    BubbleActivityState shown;
  };
  const std::vector<Case> cases = {
      {State::recoveryAvailable, true,
       {"[FeedbackRecovery] action=original_recovery_restored state=recoveryAvailable recordingPreserved=true"},
       BubbleActivityState::recoveryAvailable},
      {State::recovering, true,
       {"[FeedbackRecovery] action=original_recovery_restored state=recovering recordingPreserved=true"},
       BubbleActivityState::recovering},
      {State::recoveryAvailable, false, {}, BubbleActivityState::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DictationController::stateName(c.state) + (c.belongsToOriginal ? " original" : " feedback"));
    FeedbackWorld world;
    // The speech panel is brought up first so that the check below can see it being hidden. It
    // goes away for a recovery of the original and stays for one of the feedback.
    world.speech->panel()->orderFront();
    world.feedback->deferRecovery(c.state, "Your recording is saved.", c.belongsToOriginal);
    world.feedback->feedbackDictationModeChanged(false);
    EXPECT_FALSE(world.feedback->deferredRecoveryState());
    EXPECT_EQ(world.diagnostics.messages("[FeedbackRecovery]"), c.recoveryLines);
    EXPECT_EQ(world.speech->panel()->isVisible(), !c.belongsToOriginal);
    EXPECT_EQ(world.bubble->activityState(), c.shown) << "the control bubble shows the restored state";
  }
}

// With no session attached, the flow cannot keep original and feedback words apart. It still takes
// the report and writes feedback_opened, but does not finish the running original, unlike the same
// opening with a session.
TEST(FeedbackModeChange, WithoutTheSplitOnlyTheReportIsTaken) {
  FeedbackWorld world;
  // Attaches again over the constructor's wiring, this time with null for the session and for the
  // speech bubble.
  world.feedback->attachProduct({world.dictation, nullptr, world.bubble, nullptr, &world.transcript});
  world.dictation->currentState = State::recording;
  world.feedback->feedbackDictationModeChanged(true);
  EXPECT_EQ(world.reporting.reportedTrace(), world.dictation->trace);
  EXPECT_EQ(kinds(world.dictation->trace), std::vector<std::string>{"feedback_opened"});
  EXPECT_TRUE(world.dictation->calls.empty());
  EXPECT_TRUE(world.lines().empty());
}

// Counts discards and ignores the other calls, since a hand-off to feedback is expected to close
// the original's analytics record as a discard.
class CountingAnalytics final : public ProductDictationAnalytics {
 public:
  int discarded = 0;
  void startDictation(double) override {}
  void completeDictation(int, double) override {}
  void failDictation(const std::string&, double) override {}
  void discardDictation(double) override { ++discarded; }
};

// The flow over its own product session, as the coordinator wires it.
struct HandOffWorld : FeedbackWorld {
  CountingAnalytics analytics;
  // The base constructor has already attached the fake session. This second attach puts the flow's
  // own session in its place, so the tests below run on the real split. The dictation starts out
  // recording, so opening the mode finishes it.
  HandOffWorld() {
    feedback->attachProduct({dictation, feedback->productModeSession(), bubble, speech, &transcript, &analytics});
    dictation->currentState = State::recording;
  }
  std::string bubbleText() { return speech->renderedVisibleFeedbackSnapshot.text; }
};

// Walks the whole round trip: original, feedback, original again. The order is fixed: open the
// mode, let the original end with its final text, record the feedback, close the mode, and then
// report the restarted recording.
TEST(FeedbackHandOff, FeedbackRecordingThenTheOriginalAgainOnTheRealSplit) {
  HandOffWorld world;
  EXPECT_EQ(world.feedback->observeProductPartial("please send the report"), "please send the report");

  world.feedback->feedbackDictationModeChanged(true);
  ASSERT_EQ(world.feedback->recordingTransition(), Transition::finalizingOriginal);
  EXPECT_EQ(world.feedback->observeProductPartial("please send the report now"), "")
      << "nothing shows while the boundary is open";

  // The original ends with its final text: the feedback recording starts
  // as prose and the original's words are kept apart.
  world.dictation->currentState = State::idle;
  // The final text has one word more than the last partial shown before the mode opened. It is the
  // final text that becomes the original, so "now" is kept although the bubble did not show it.
  world.feedback->beginDedicatedFeedbackRecording(std::string("please send the report now"));
  EXPECT_EQ(world.feedback->recordingTransition(), Transition::startingFeedback);
  EXPECT_EQ(world.feedback->productSession().phase, FeedbackDictationSession::Phase::feedback);
  EXPECT_EQ(world.feedback->productSession().originalTranscript(), "please send the report now");
  EXPECT_EQ(world.transcript.currentProviderTranscript(), "");
  EXPECT_TRUE(world.bubble->retainsFeedbackModeAcrossRecordingBoundary);
  EXPECT_EQ(world.analytics.discarded, 1) << "the original's analytics record ends";
  EXPECT_EQ(world.dictation->calls, (std::vector<std::string>{"finish", "start prose a1b2c3d4"}));
  EXPECT_EQ(world.diagnostics.messages("[FeedbackDictation] action=original_boundary_confirmed"),
            std::vector<std::string>{"[FeedbackDictation] action=original_boundary_confirmed providerRestart=true "
                                     "feedbackAccepted=false terminal=transcript"});

  // The feedback recording speaks only its own words.
  world.feedback->setRecordingTransition(Transition::recordingFeedback);
  world.dictation->currentState = State::recording;
  EXPECT_EQ(world.feedback->observeProductPartial("the pause is too long"), "the pause is too long");

  // Leaving the mode throws the feedback away and restarts the original
  // into the field it was going to.
  world.feedback->feedbackDictationModeChanged(false);
  // Closing only asks for the restart. The transition stays here until originalRecordingRestarted
  // reports a recording, and then returns to none.
  EXPECT_EQ(world.feedback->recordingTransition(), Transition::restartingOriginal);
  EXPECT_EQ(world.transcript.currentProviderTranscript(), "please send the report now");
  EXPECT_EQ(world.dictation->calls.back(), "start search a1b2c3d4");
  world.feedback->originalRecordingRestarted(42);
  EXPECT_EQ(world.feedback->returnedRecordingID(), std::optional<uint64_t>(42));
  EXPECT_EQ(world.feedback->recordingTransition(), Transition::none);
  // The fake refused to carry the draft over, so this provider knows nothing of the earlier words.
  // The flow puts the original in front with a space between.
  EXPECT_EQ(world.feedback->observeProductPartial("and the minutes"), "please send the report now and the minutes")
      << "the restarted provider's words continue the original";
  // The terminal text replaces the partial and is not added to it: "and the minutes too" follows
  // the original once, without a second "and the minutes".
  EXPECT_EQ(world.feedback->productTerminalTranscript("and the minutes too"),
            "please send the report now and the minutes too");
}

// Two feedback recordings in a row, each on a dictation of its own: each
// goes on under the attempt of the dictation it paused, and that attempt
// goes when its feedback ends, whether the original is given back or
// resumed.
TEST(FeedbackHandOff, EachFeedbackGoesOnUnderTheDictationItPausedAndNoLonger) {
  HandOffWorld world;
  // Copied now, because the session is replaced by a new attempt later in the test.
  const std::string first = world.dictation->session->id();

  // The first: the feedback recording cannot start, and the original's
  // words come back without it going on.
  world.feedback->observeProductPartial("call me at noon");
  world.feedback->feedbackDictationModeChanged(true);
  world.dictation->currentState = State::idle;
  world.feedback->beginDedicatedFeedbackRecording(std::string("call me at noon"));
  EXPECT_EQ(world.dictation->calls.back(), "start prose " + first);
  // Ends the feedback without restarting the original. The paused attempt must be forgotten here,
  // or the next feedback could go on under the wrong dictation.
  world.feedback->restoreOriginalAfterFeedbackStartupFailure();
  EXPECT_FALSE(world.feedback->pausedAttempt()) << "the first feedback is over";
  world.feedback->feedbackDictationModeChanged(false);
  world.feedback->resetProductSession();  // the first dictation's interaction ends

  // The user dictates again and asks for feedback on the new dictation.
  world.dictation->session = DictationAttempt::requestedByParentApp("5e6f7a8b");
  world.dictation->currentState = State::recording;
  // Clears the first dictation's calls so that the exact comparison below covers the second
  // feedback alone.
  world.dictation->calls.clear();
  world.feedback->observeProductPartial("book the room");
  world.feedback->feedbackDictationModeChanged(true);
  world.dictation->currentState = State::idle;
  world.feedback->beginDedicatedFeedbackRecording(std::string("book the room"));
  world.feedback->setRecordingTransition(Transition::recordingFeedback);
  world.dictation->currentState = State::recording;
  // Leaving the mode discards the feedback and resumes the original.
  world.feedback->feedbackDictationModeChanged(false);
  // Both starts carry the second id. A paused attempt left over from the first feedback would show
  // up here as a1b2c3d4.
  EXPECT_EQ(world.dictation->calls,
            (std::vector<std::string>{"finish", "start prose 5e6f7a8b", "resume_trace", "discard controller_cleanup",
                                      "resume_trace", "start search 5e6f7a8b"}));
  EXPECT_FALSE(world.feedback->pausedAttempt()) << "the second feedback is over once its original resumes";
}

// Covers both ways out of finalizingOriginal, with and without a final text. A failed original has
// no final text; the feedback still starts in that case, and a cancelled entry falls back on the
// last words heard.
TEST(FeedbackHandOff, AnEndedOriginalHandsOverWithOrWithoutItsText) {
  struct Case {
    const char* name;
    std::optional<std::string> finalText;  // none: the original failed
    bool cancelledMeanwhile;               // the mode was left before the original ended
    Transition transition;
    std::string providerText;  // the live text afterwards
    std::string line;
    std::vector<std::string> dictationCalls;
  };
  const std::vector<Case> cases = {
      {"a failed original still starts the feedback", std::nullopt, false, Transition::startingFeedback, "",
       "[FeedbackDictation] action=original_boundary_confirmed providerRestart=true feedbackAccepted=false "
       "terminal=empty",
       {"finish", "start prose a1b2c3d4"}},
      {"a cancelled entry restores the final text and restarts the original", std::string("draft the letter"), true,
       Transition::restartingOriginal, "draft the letter",
       "[FeedbackDictation] action=entry_cancelled originalRestored=true providerRestart=true terminal=transcript",
       {"finish", "resume_trace", "start search a1b2c3d4"}},
      {"a cancelled entry of a failed original restores what was heard", std::nullopt, true,
       Transition::restartingOriginal, "draft the",
       "[FeedbackDictation] action=entry_cancelled originalRestored=true providerRestart=true terminal=empty",
       {"finish", "resume_trace", "start search a1b2c3d4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandOffWorld world;
    const auto original = world.dictation->trace;
    world.feedback->observeProductPartial("draft the");
    world.feedback->feedbackDictationModeChanged(true);
    // Heard while the boundary is still open. Nothing is shown for it, so the return value is not
    // checked, but the partial is part of what a failed original can still be restored from.
    world.feedback->observeProductPartial("draft the");
    if (c.cancelledMeanwhile) {
      // The mode is left before the original has ended, so closing only sets the cancelled
      // transition. The end of the original, with or without text, then arrives through
      // resumeOriginalAfterCancelledEntry instead of starting a feedback recording.
      world.feedback->feedbackDictationModeChanged(false);
      ASSERT_EQ(world.feedback->recordingTransition(), Transition::cancellingFeedbackEntry);
      world.feedback->resumeOriginalAfterCancelledEntry(c.finalText, true);
    } else {
      world.feedback->beginDedicatedFeedbackRecording(c.finalText);
    }
    EXPECT_EQ(world.feedback->recordingTransition(), c.transition);
    EXPECT_EQ(world.transcript.currentProviderTranscript(), c.providerText);
    EXPECT_EQ(world.diagnostics.messages(c.line).size(), 1u) << c.line;
    EXPECT_EQ(world.dictation->calls, c.dictationCalls);
    if (c.cancelledMeanwhile) {
      EXPECT_FALSE(world.bubble->retainsFeedbackModeAcrossRecordingBoundary);
      // One handover, against two when a running feedback is closed: no feedback recording exists
      // yet, so there is no discard that needs a trace first.
      ASSERT_EQ(world.dictation->resumedTraces.size(), 1u);
      EXPECT_EQ(world.dictation->resumedTraces[0], original) << "the original goes on in its own trace";
      EXPECT_EQ(kinds(original).back(), "recording_resumed");
      EXPECT_EQ(world.feedback->localPausedOriginalTrace(), nullptr);
    }
  }
}

// The way back when the feedback recording fails after the original has already ended. The
// original's text is returned and shown, the transition goes to none and the bubble stops holding
// the mode open. The original is not restarted, which the log line marks with
// historyFallback=true.
TEST(FeedbackHandOff, AFeedbackRecordingThatCannotStartGivesTheOriginalBack) {
  HandOffWorld world;
  world.feedback->observeProductPartial("call me at noon");
  world.feedback->feedbackDictationModeChanged(true);
  world.feedback->beginDedicatedFeedbackRecording(std::string("call me at noon"));
  ASSERT_EQ(world.feedback->recordingTransition(), Transition::startingFeedback);

  EXPECT_EQ(world.feedback->restoreOriginalAfterFeedbackStartupFailure(), "call me at noon");
  EXPECT_EQ(world.transcript.currentProviderTranscript(), "call me at noon");
  EXPECT_EQ(world.feedback->recordingTransition(), Transition::none);
  EXPECT_FALSE(world.bubble->retainsFeedbackModeAcrossRecordingBoundary);
  EXPECT_EQ(world.diagnostics.messages("[FeedbackDictation] action=feedback_start_failed"),
            std::vector<std::string>{
                "[FeedbackDictation] action=feedback_start_failed originalRestored=true historyFallback=true"});
}

TEST(FeedbackHandOff, AnAmbiguousBoundaryIsReportedOnceAndShowsNothing) {
  HandOffWorld world;
  // Must be a reference. A copy would take the values set below and leave the flow's own session
  // untouched.
  auto& session = world.feedback->productSession();
  session.phase = FeedbackDictationSession::Phase::feedback;
  session.boundary.providerWords = {"please", "send"};
  // Both words heard so far count as the original's, so feedback begins at the third word.
  session.boundary.consumedProviderBoundary = 2;
  const std::string warning =
      "[FeedbackDictation] providerBoundary=ambiguous surface=speech_bubble originalPreserved=true insertion=held";

  // The first two words still match the stored ones, so cutting them off leaves "more".
  EXPECT_EQ(world.feedback->observeProductPartial("please send more"), "more") << "the boundary still maps";
  EXPECT_TRUE(world.diagnostics.messages(warning).empty());
  // The stored words start with "please" and these with "resend", so there is no known place to
  // cut. Showing nothing avoids passing the original's words off as feedback.
  EXPECT_EQ(world.feedback->observeProductPartial("resend it"), "") << "the provider rewrote the original's words";
  EXPECT_EQ(world.feedback->observeProductPartial("resend it all"), "");
  // Two partials hit the ambiguous boundary, yet one line is expected. A provider can send many
  // partials, and each would otherwise repeat the warning.
  EXPECT_EQ(world.diagnostics.messages(warning).size(), 1u);
}

TEST(FeedbackWordCount, WhiteSpaceSeparatedWords) {
  // Runs of white space count as one separator, and those at either end add no empty word, so "
  // two  words " gives 2. The no-break space separates words as well; in UTF-8 it takes two bytes,
  // so a test of single ASCII bytes would miss it.
  const std::vector<std::pair<std::string, size_t>> table = {
      {"", 0}, {"   ", 0}, {"one", 1}, {" two  words ", 2}, {"tab\tand\nnewline", 3}, {"no\u00a0break", 2}};
  for (const auto& [text, count] : table) EXPECT_EQ(feedbackWordCount(text), count) << "'" << text << "'";
}

// Checks both directions of the tie: the speech bubble's callbacks act on the control bubble, and
// the control bubble's observer calls act on the speech bubble. Mode changes go on to the owner.
TEST(TranscriptFeedbackAlignment, WithASpeechBubble) {
  auto bubble = std::make_shared<BubbleController>(true, std::chrono::seconds(10), platform::systemScheduler(),
                                                                                platform::MainLoop::shared());
  platform::SimulatedDesktop desktop;
  auto speech = std::make_shared<DevelopmentStreamingBubbleController>(
      DevelopmentStreamingBubbleEnvironment::of(desktop, platform::systemScheduler(), platform::MainLoop::shared()),
      DevelopmentStreamingBubbleLabConfiguration::startConfiguration(),
      1000, DevelopmentSpeechIndicatorTiming{}, true, nullptr);
  std::vector<bool> forwarded;
  test::RecordingBubbleObserver owner;
  owner.onFeedbackModeChange = [&](bool active) { forwarded.push_back(active); };
  TranscriptFeedbackAlignment alignment(speech, bubble, owner);
  EXPECT_TRUE(bubble->usesCategoryFeedbackMenu);

  EXPECT_FALSE(speech->actionFrameForDrag()) << "no frame while the control bubble is hidden";
  bubble->panel()->frame = {{100, 100}, {220, 56}};
  bubble->panel()->orderFront();
  EXPECT_EQ(speech->actionFrameForDrag(), (platform::Rect{{100, 100}, {220, 56}}));
  // A drag of the speech bubble moves the control bubble by the same amount: 100 + 5 gives 105 and
  // 100 - 3 gives 97.
  speech->onDragTranslation({5, -3});
  EXPECT_EQ(bubble->panel()->frame.origin, (platform::Point{105, 97}));

  speech->onRenderedTranscriptPresenceChange(true);
  EXPECT_TRUE(bubble->draftHasVisibleWords());
  speech->onFeedbackCategoryChange(true);
  EXPECT_TRUE(bubble->localFeedbackCategorySelected);

  auto& observer = bubble->observer();
  observer.feedbackSubmissionPendingChanged(true);
  // A pending submission turns off both category buttons, and ending it must turn them on again.
  EXPECT_TRUE(speech->feedbackSubmissionPending);
  EXPECT_FALSE(speech->punctuationFeedbackButton->enabled);
  EXPECT_FALSE(speech->correctionFeedbackButton->enabled);
  observer.feedbackSubmissionPendingChanged(false);
  EXPECT_TRUE(speech->correctionFeedbackButton->enabled);

  speech->panel()->frame = {{200, 300}, {340, 120}};
  // The middle of the speech panel: 200 + 340 / 2 = 370.
  EXPECT_EQ(observer.feedbackMenuCenterX(), 370.0);

  observer.feedbackModeChanged(true);
  observer.feedbackModeChanged(false);
  EXPECT_EQ(forwarded, (std::vector<bool>{true, false}));

  // A closed speech bubble turns its answers into no-ops; the mode still
  // reaches the owner.
  speech.reset();
  // The test held the speech bubble's shared pointer and has just let it go. An alignment that
  // kept a strong pointer of its own would still answer 370 here.
  EXPECT_FALSE(observer.feedbackMenuCenterX());
  EXPECT_FALSE(observer.dictationSpeechSide(DevelopmentStreamingBubbleLabConfiguration::startConfiguration()));
  observer.feedbackSubmissionPendingChanged(true);
  observer.feedbackModeChanged(true);
  EXPECT_EQ(forwarded, (std::vector<bool>{true, false, true}));
}

TEST(TranscriptFeedbackAlignment, WithoutASpeechBubble) {
  auto bubble = std::make_shared<BubbleController>(true, std::chrono::seconds(10), platform::systemScheduler(),
                                                                                platform::MainLoop::shared());
  // Set to true first, so that the check for false shows the alignment clears it when there is no
  // speech bubble.
  bubble->usesCategoryFeedbackMenu = true;
  std::vector<bool> forwarded;
  test::RecordingBubbleObserver owner;
  owner.onFeedbackModeChange = [&](bool active) { forwarded.push_back(active); };
  // The owner has an answer ready. Getting none through the alignment shows that the question is
  // not passed on to the owner.
  owner.feedbackMenuCenterXProvider = [] { return 999.0; };
  int clicks = 0;
  owner.onClick = [&] { ++clicks; };
  {
    // The inner block ends the alignment's life before the last check, which needs its destructor
    // to have put the owner back as observer.
    TranscriptFeedbackAlignment alignment(nullptr, bubble, owner);
    EXPECT_FALSE(bubble->usesCategoryFeedbackMenu);
    // The alignment stands in front of the owner all the same: it answers
    // the speech bubble's questions itself and passes the rest on.
    ASSERT_EQ(&bubble->observer(), &alignment);
    EXPECT_FALSE(bubble->observer().feedbackMenuCenterX());
    bubble->observer().feedbackModeChanged(true);
    bubble->observer().feedbackModeChanged(false);
    bubble->observer().primaryClicked();
    EXPECT_EQ(forwarded, (std::vector<bool>{true, false}));
    EXPECT_EQ(clicks, 1);
  }
  // Gone, it leaves the owner as the bubble's observer.
  EXPECT_EQ(&bubble->observer(), &owner);
}

}  // namespace
}  // namespace rz
