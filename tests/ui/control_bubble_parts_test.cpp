// The control bubble's parts driven on their own, each through a fake of the
// bubble it serves: the completion progress, the hover prompts, the placement
// and the action bar. The views are those of an idle bubble on the simulated
// desktop (nothing of the bubble itself runs while it stays idle).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "control_bubble_world.h"
#include "platform/announcements.h"
#include "support/recording_bubble_observer.h"
#include "ui/controls/BubbleLiquidHover.h"
#include "ui/controls/ControlBubbleActionBar.h"
#include "ui/controls/ControlBubbleCompletionProgress.h"
#include "ui/controls/ControlBubbleHoverPrompts.h"
#include "ui/controls/ControlBubblePlacement.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/ToolbarGlassMotion.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz {
namespace {

using platform::Point;
using platform::Rect;
using Action = DevelopmentBubbleCompletionAction;

// ---------------------------------------------------------------------------
// The completion progress

struct FakeCompletionHost final : ControlBubbleCompletionProgressHost {
  // The fake starts as a shown recording that is not finishing. The tests flip these two flags
  // directly to play a bubble that moves on by itself.
  bool recording = true;
  bool finishing = false;
  // Calls are kept in the order they arrive, because the tests check the sequence as well as the
  // set.
  std::vector<std::string> calls;
  bool showsRecording() const override { return recording; }
  bool isFinishing() const override { return finishing; }
  // The two frames differ so that the anchor tells which control was used: the centre x is 320 for
  // Send and 120 for the other actions.
  Rect completionAnchorFrame(Action action) const override {
    return action == Action::send ? Rect{{300, 100}, {40, 40}} : Rect{{100, 100}, {40, 40}};
  }
  // Sets finishing as part of the callback, since the progress asks isFinishing() again later, for
  // the dots' steps and for a visible outcome.
  void completionBegan() override {
    finishing = true;
    calls.push_back("began");
  }
  void returnToIdle() override {
    // Cleared before the time-out is reported, so the fake is idle again by the time
    // completionTimedOut() arrives.
    finishing = false;
    calls.push_back("idle");
  }
  void completionTimedOut() override { calls.push_back("timed_out"); }
  void withdrawForVisibleOutcome() override { calls.push_back("withdrawn"); }
  void completionDismissed() override { calls.push_back("dismissed"); }
  // This text closes the log lines checked below, which shows that the host's description is
  // appended to them.
  std::string presentationDiagnosticDescription() const override { return "description"; }
};

// Members are built in the order written and destroyed in reverse. The progress comes last because
// it is handed the host, the view, the dots and the world's scheduler, so these exist before it
// and outlive it.
struct CompletionWorld {
  test::ControlBubbleWorld world;
  FakeCompletionHost host;
  std::shared_ptr<platform::View> view;
  std::vector<std::shared_ptr<platform::View>> dots;
  std::shared_ptr<platform::View> button = platform::View::make({{0, 0}, {44, 44}}, "button");
  // The view and the dots are still empty when passed in; a test below finds three dots in this
  // same vector. The ten seconds are the time-out that the tests count against.
  ControlBubbleCompletionProgress progress{host,
                                           view,
                                           dots,
                                           world.bubble->configuration(),
                                           std::chrono::seconds(10),
                                           world.time.scheduler(),
                                           platform::MainLoop::shared()};
  // Attaches the progress to a bare button, so these tests need no control of the real bar.
  CompletionWorld() { progress.configureView(*button); }
};

TEST(ControlBubbleCompletionProgress, OnlyADoneOrSendOfAShownRecordingStartsIt) {
  const struct {
    const char* name;
    bool recording;
    Action action;
    bool starts;
    double anchorX;
  } cases[] = {
      {"done", true, Action::done, true, 120},
      {"send, at the Send control", true, Action::send, true, 320},
      {"cancel", true, Action::cancel, false, 0},
      {"a close into the history", true, Action::historyOnly, false, 0},
      {"no recording shows", false, Action::done, false, 0},
  };
  // A new world per row, as a progress once started would show up in the next row.
  for (const auto& c : cases) {
    CompletionWorld w;
    w.host.recording = c.recording;
    w.progress.beginCompletionProgress(c.action);
    EXPECT_EQ(w.progress.completionProgressAction().has_value(), c.starts) << c.name;
    EXPECT_EQ(w.progress.completionTimeoutArmed(), c.starts) << c.name;
    // A refused action leaves no trace: no progress, no armed time-out and no call to the host.
    EXPECT_EQ(w.host.calls, c.starts ? std::vector<std::string>{"began"} : std::vector<std::string>{}) << c.name;
    if (c.starts) {
      // Read just for the rows that start, since the anchor is an optional. The expected value is
      // the middle of the fake's frame, 300 + 40 / 2 = 320 for Send.
      EXPECT_EQ(w.progress.anchor()->x, c.anchorX) << c.name;
    }
  }
}

// Three endings are compared: the time-out runs out, an outcome arrives while finishing, and an
// outcome arrives too late. They differ in what the host is told and in whether the action is
// cleared.
TEST(ControlBubbleCompletionProgress, TheTimeOutEndsAHeldProgressAndAVisibleOutcomeDisarmsIt) {
  {
    CompletionWorld w;
    w.progress.beginCompletionProgress(Action::send);
    // The clock is simulated, so the edge can be hit exactly: nothing happens at 9999 ms, and one
    // more millisecond ends the progress.
    w.world.advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"began"}));
    w.world.advance(std::chrono::milliseconds(1));
    // Idle first, then the owner hears of it with the progress gone.
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"began", "idle", "timed_out"}));
    EXPECT_FALSE(w.progress.completionProgressAction());
    EXPECT_FALSE(w.progress.completionTimeoutArmed());
    const auto lines = w.world.lines("[CompletionProgress] action=timed_out");
    ASSERT_EQ(lines.size(), 1u);
    // The line still names the kind and the elapsed time, although the action has already been
    // cleared when the test looks.
    EXPECT_EQ(lines[0], "[CompletionProgress] action=timed_out kind=send elapsedMilliseconds=10000 description");
  }
  {
    CompletionWorld w;
    w.progress.beginCompletionProgress(Action::done);
    w.world.advance(std::chrono::seconds(2));
    // A visible outcome withdraws the bubble and then reports the dismissal. It does not go
    // through returnToIdle(), so the calls hold no "idle".
    w.progress.dismissCompletionProgressAfterVisibleOutcome(CompletionProgressVisibleOutcome::submissionDispatched,
                                                            "attempt");
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"began", "withdrawn", "dismissed"}));
    EXPECT_FALSE(w.progress.completionProgressAction());
    // Goes well past the ten seconds, of which two had been used up, to show that the dismissal
    // cancelled the time-out.
    w.world.advance(std::chrono::seconds(20));
    EXPECT_EQ(w.host.calls.size(), 3u);  // the time-out never fires
    const auto lines = w.world.lines("[CompletionProgress] action=dismissed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[CompletionProgress] action=dismissed kind=done stage=submission_dispatched elapsedMilliseconds=2000 "
              "backgroundSettlementContinues=true description");
  }
  {
    // An outcome that arrives once the bubble left finishing only disarms.
    CompletionWorld w;
    w.progress.beginCompletionProgress(Action::done);
    // Changed behind the progress's back: the host has left finishing without the progress being
    // told.
    w.host.finishing = false;
    w.progress.dismissCompletionProgressAfterVisibleOutcome(CompletionProgressVisibleOutcome::pasteConfirmed, "a");
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"began"}));
    EXPECT_FALSE(w.progress.completionTimeoutArmed());
    // The action is still set here, unlike after a dismissal while finishing, and the host got
    // neither a withdrawal nor a dismissal.
    EXPECT_TRUE(w.progress.completionProgressAction());
  }
}

TEST(ControlBubbleCompletionProgress, TheDotsStepWhileFinishingAndHideWhenStopped) {
  CompletionWorld w;
  ASSERT_EQ(w.dots.size(), 3u);
  // The dots exist from the configuration on, but no frames are reported until the animation
  // starts.
  EXPECT_TRUE(w.progress.completionProgressDotFramesForTesting().empty());
  w.progress.beginCompletionProgress(Action::send);
  // Beginning the progress and starting its animation are separate calls; the label and the frames
  // are checked after the second.
  w.progress.startAnimation();
  EXPECT_EQ(w.view->accessibilityLabel, "Finishing and sending transcription");
  EXPECT_EQ(w.progress.completionProgressDotFramesForTesting().size(), 3u);
  EXPECT_EQ(w.progress.completionProgressPhase(), 0);
  // A step takes 132 ms. Four of them from phase 0 run 1, 2, 0, 1.
  w.world.advance(std::chrono::milliseconds(132 * 4));
  EXPECT_EQ(w.progress.completionProgressPhase(), 1);  // 4 steps of a 3-phase cycle
  // Once the bubble is no longer finishing the steps end by themselves.
  w.host.finishing = false;
  w.world.advance(std::chrono::milliseconds(132 * 2));
  // Two further steps would have gone through 2 to 0, so a phase still at 1 shows that the
  // stepping ended.
  EXPECT_EQ(w.progress.completionProgressPhase(), 1);
  w.progress.stop();
  // stop() is what takes the dots away and hides the view. The end of the stepping alone left the
  // phase where it was.
  EXPECT_TRUE(w.progress.completionProgressDotFramesForTesting().empty());
  EXPECT_TRUE(w.view->hidden);
}

// ---------------------------------------------------------------------------
// The hover prompts

struct FakePromptsHost final : ControlBubbleHoverPromptsHost {
  // With these defaults the send, feedback and history prompts are available, so each row of the
  // table below can turn off one condition.
  BubbleActivityState state = BubbleActivityState::recording;
  bool feedbackMode = false;
  bool historyStep = true;
  // One entry per change, with an empty optional for a withdrawn prompt. Repeated requests that
  // change nothing must not add an entry.
  std::vector<std::optional<BubbleActionHoverPrompt>> changes;
  int acknowledgementChanges = 0;
  BubbleActivityState activityState() const override { return state; }
  bool feedbackModePresented() const override { return feedbackMode; }
  bool historyStepAvailable() const override { return historyStep; }
  bool reducesMotion() const override { return true; }
  void actionHoverPromptChanged(std::optional<BubbleActionHoverPrompt> prompt) override { changes.push_back(prompt); }
  void feedbackAcknowledgementChanged() override { ++acknowledgementChanges; }
  void noteDisplayChange() override {}
};

struct PromptsWorld {
  // The body runs after the members below have been built, so v() may already reach into the
  // world's bubble. An idle bubble does not show these controls, hence the flags set by hand.
  PromptsWorld() {
    // The controls a recording shows.
    for (const auto& surface : {v().sendButtonSurface, v().feedbackButtonSurface, v().discardButtonSurface,
                                v().lastDictationButtonSurface}) {
      surface->hidden = false;
    }
    v().lastDictationButton->enabled = true;
  }
  const ControlBubbleViews& v() const { return world.bubble->views(); }
  test::ControlBubbleWorld world;
  FakePromptsHost host;
  // Gets the same views that v() returns, so a flag set through v() is what the prompts see. It is
  // declared after the world and the host, which it needs when it is built.
  ControlBubbleHoverPrompts prompts{host, world.bubble->views(), world.desktop.announcements(), world.time.scheduler(),
                                    platform::MainLoop::shared()};
};

TEST(ControlBubbleHoverPrompts, APromptNamesAShownControlWhileRecordingAndOnlyItsOwnExitWithdrawsIt) {
  using P = BubbleActionHoverPrompt;
  // A prompt depends on the state, the feedback mode, the history step and its own control. The
  // undo row fails on the last of these: the control has not been created, and that must count as
  // unavailable.
  const struct {
    const char* name;
    BubbleActivityState state;
    bool feedbackMode;
    bool historyStep;
    P prompt;
    bool available;
  } cases[] = {
      {"send while recording", BubbleActivityState::recording, false, true, P::send, true},
      {"send while finishing", BubbleActivityState::finishing, false, true, P::send, false},
      {"feedback", BubbleActivityState::recording, false, true, P::feedback, true},
      {"feedback while its menu is open", BubbleActivityState::recording, true, true, P::feedback, false},
      {"history", BubbleActivityState::recording, false, true, P::history, true},
      {"history with no step back", BubbleActivityState::recording, false, false, P::history, false},
      {"undo, not made yet", BubbleActivityState::recording, false, true, P::undo, false},
  };
  for (const auto& c : cases) {
    PromptsWorld w;
    w.host.state = c.state;
    w.host.feedbackMode = c.feedbackMode;
    w.host.historyStep = c.historyStep;
    EXPECT_EQ(w.prompts.actionHoverPromptIsAvailable(c.prompt), c.available) << c.name;
    // The request repeats the availability check by itself: a pointer entering an unavailable
    // control leaves no prompt.
    w.prompts.setActionHoverPrompt(c.prompt, true, "pointer");
    EXPECT_EQ(w.prompts.actionHoverPrompt(), c.available ? std::optional(c.prompt) : std::nullopt) << c.name;
  }

  PromptsWorld w;
  w.prompts.setActionHoverPrompt(P::send, true, "pointer");
  w.prompts.setActionHoverPrompt(P::send, true, "pointer");  // no second change
  // Takes over from send directly. The list of changes below has close right after send, without
  // an empty entry between them.
  w.prompts.setActionHoverPrompt(P::close, true, "pointer");
  w.prompts.setActionHoverPrompt(P::send, false, "pointer");  // send's exit leaves close's prompt
  EXPECT_EQ(w.prompts.actionHoverPrompt(), std::optional(P::close));
  // The close prompt belongs to the discard button. The button's pointer flag goes on and off with
  // the prompt, so clearing the prompt also resets the button although no exit event came.
  EXPECT_TRUE(w.v().discardButton->isPointerInside);
  w.prompts.clearActionHoverPrompt("recording_lifecycle");
  EXPECT_FALSE(w.prompts.actionHoverPrompt());
  EXPECT_FALSE(w.v().discardButton->isPointerInside);
  // Five requests, three changes: the repeated enter and the exit of a control that no longer
  // holds the prompt are dropped.
  EXPECT_EQ(w.host.changes, (std::vector<std::optional<P>>{P::send, P::close, std::nullopt}));
  const auto lines = w.world.lines("[ActionHover]");
  ASSERT_EQ(lines.size(), 3u);
  // The line for a withdrawal names the prompt that was showing, along with the reason passed in.
  EXPECT_NE(lines[2].find("prompt=close visible=false reason=recording_lifecycle"), std::string::npos) << lines[2];
}

TEST(ControlBubbleHoverPrompts, TheFeedbackAcknowledgementIsAnnouncedAndExpiresAfterTwoSeconds) {
  using P = BubbleActionHoverPrompt;
  PromptsWorld w;
  w.prompts.showFeedbackAcknowledgement();
  EXPECT_TRUE(w.prompts.isFeedbackAcknowledgementVisible());
  // The acknowledgement uses the same slot as the hover prompts, so it is read through the same
  // accessor and disappears from it on expiry.
  EXPECT_EQ(w.prompts.actionHoverPrompt(), std::optional(P::feedbackAcknowledged));
  const auto posted = w.world.desktop.announcements().posted();
  // Guards the back() on the next line, which is undefined on an empty list.
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().text, "Feedback noted");

  // A second thumbs-down restarts the two seconds.
  w.world.advance(std::chrono::milliseconds(1500));
  w.prompts.showFeedbackAcknowledgement();
  // Now 3000 ms after the first showing but 1500 after the second. A first timer left running
  // would have hidden it at 2000.
  w.world.advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(w.prompts.isFeedbackAcknowledgementVisible());
  // Completes exactly 2000 ms since the second showing.
  w.world.advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(w.prompts.isFeedbackAcknowledgementVisible());
  EXPECT_FALSE(w.prompts.actionHoverPrompt());
  EXPECT_EQ(w.host.acknowledgementChanges, 3);  // shown, shown again, hidden
  // One expiry for two showings, so the first timer was replaced and did not fire as well.
  EXPECT_EQ(w.world.lines("[FeedbackAcknowledgement] phase=hidden reason=expired").size(), 1u);

  // Clearing an acknowledgement that is not shown does nothing.
  w.prompts.clearFeedbackAcknowledgement("recording_lifecycle");
  EXPECT_EQ(w.host.acknowledgementChanges, 3);
}

// ---------------------------------------------------------------------------
// The placement

// The arrangement in force is scripted beside the host.
struct FakePlacementHost final : ControlBubblePlacementHost, ControlBubbleArrangement {
  // A real window of 220 by 52, so the tests can read back where the placement put it. With the
  // primary control at (4, 4) and 44 square, that control's centre is at (26, 26) in the window.
  std::shared_ptr<platform::Window> window = std::make_shared<platform::Window>(Rect{{0, 0}, {220, 52}}, "placed");
  BubbleActivityState state = BubbleActivityState::idle;
  bool lab = true;
  bool feedbackMode = false;
  bool field = false;
  std::optional<Point> feedbackAnchor;
  DevelopmentBubblePlacement configured = DevelopmentBubblePlacement::automatic;
  Rect primary{{4, 4}, {44, 44}};
  // Left empty, the bar has no Send and the caret lines up with the primary control; set, it lines
  // up with the gap between the two.
  std::optional<Rect> send;
  std::vector<std::string> calls;
  // The primary frames given out in screen coordinates. An empty entry means that the frame was
  // taken back.
  std::vector<std::optional<Rect>> published;
  double dragged = 0;

  platform::Window& panel() const override { return *window; }
  BubbleActivityState activityState() const override { return state; }
  bool interactionLabEnabled() const override { return lab; }
  bool feedbackModePresented() const override { return feedbackMode; }
  bool fieldDraftActionsActive() const override { return field; }
  std::optional<Point> feedbackModePrimaryAnchor() const override { return feedbackAnchor; }
  DevelopmentBubblePlacement configuredPlacement() const override { return configured; }
  // The settled and the current frame agree because nothing moves in this fake.
  Rect settledPrimaryFrame() const override { return primary; }
  std::optional<Rect> settledSendFrame() const override { return send; }
  Rect primaryFrame() const override { return primary; }
  void cancelMotion() override { calls.push_back("cancel"); }
  // The state passed in may differ from the current one; its name is recorded so that a test can
  // tell a layout for a coming state from a plain one.
  void layOut(std::optional<BubbleActivityState> as) override {
    calls.push_back(as ? std::string("layout ") + rawText(*as) : std::string("layout"));
  }
  void launchPendingEntrance() override { calls.push_back("entrance"); }
  // Really orders the window out, since the tests check its visibility and not just the recorded
  // call.
  void withdraw() override {
    window->orderOut();
    calls.push_back("withdraw");
  }
  void recordVisibilityDecision(const std::string& action, const std::string& reason) override {
    calls.push_back("decision " + action + " " + reason);
  }
  void recordTimeline() override { calls.push_back("timeline"); }
  void destinationReturnChanged() override { calls.push_back("destination"); }
  void draggedBy(double dx) override { dragged += dx; }
  void primaryFrameChanged(std::optional<Rect> frame) override { published.push_back(frame); }
};

struct PlacementWorld {
  test::ControlBubbleWorld world;
  FakePlacementHost host;
  // The one fake implements both interfaces, so it is passed twice: once as the host and once as
  // the arrangement.
  ControlBubblePlacement placement{host, host};
  Rect screen{{0, 0}, {1440, 875}};
};

// The caret's point is matched to a point of the bar, then the window is kept 24 points inside the
// screen. The primary's centre gives 700 - 26 = 674. With Send at 64 the gap from 48 to 64 has its
// middle at 56, giving 644. The field's trailing slot lies at 220 - 26 = 194, giving 506. At the
// right edge the limit is 1440 - 24 - 220 = 1196.
TEST(ControlBubblePlacement, TheControlsStandBesideTheCaretKeptInsideTheScreen) {
  using P = DevelopmentBubblePlacement;
  const struct {
    const char* name;
    Point at;
    bool field;
    std::optional<Rect> send;
    P configured;
    Point origin;
    bool north;
    const char* anchor;
  } cases[] = {
      {"the primary control on the caret", {700, 400}, false, std::nullopt, P::automatic, {674, 374}, true, "plus"},
      {"the gap between primary and Send", {700, 400}, false, Rect{{64, 4}, {44, 44}}, P::automatic, {644, 374},
       true, "send_plus_gap"},
      {"the field's trailing slot", {700, 400}, true, std::nullopt, P::automatic, {506, 374}, true,
       "field_right_edge"},
      {"at the right edge", {1430, 400}, false, std::nullopt, P::automatic, {1196, 374}, true, "plus"},
      {"in the bottom-left corner", {5, 10}, false, std::nullopt, P::automatic, {24, 24}, true, "plus"},
      {"above the middle grows south", {700, 600}, false, std::nullopt, P::automatic, {674, 574}, false, "plus"},
      {"a configured south-west", {700, 400}, false, std::nullopt, P::southwest, {674, 374}, false, "plus"},
      {"a configured north-east", {700, 600}, false, std::nullopt, P::northeast, {674, 574}, true, "plus"},
  };
  for (const auto& c : cases) {
    PlacementWorld w;
    w.host.field = c.field;
    w.host.send = c.send;
    w.host.configured = c.configured;
    // The order matters: preparing is refused during a recording, so the state is starting here
    // and moves to recording before the controls are shown.
    w.host.state = BubbleActivityState::starting;
    ASSERT_TRUE(w.placement.prepareDevelopmentDictationControls(c.at, c.at, w.screen)) << c.name;
    w.host.state = BubbleActivityState::recording;
    w.placement.showDevelopmentDictationControls(c.at, c.at, w.screen);
    EXPECT_EQ(w.host.window->frame.origin, c.origin) << c.name;
    EXPECT_TRUE(w.host.window->isVisible()) << c.name;
    // With the automatic placement the speech grows towards the larger part of the screen: north
    // from y = 400 and south from 600 on a height of 875. A configured corner overrides this, as
    // the last two rows show.
    EXPECT_EQ(w.placement.developmentDictationSpeechGrowsNorth(), c.north) << c.name;
    const auto lines = w.world.lines("[DictationCursorPlacement] anchor=");
    // One line for preparing and showing together, not one for each.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // rfind with position 0 tests for a prefix. The space after the anchor's name makes sure that
    // the whole name matched.
    EXPECT_EQ(lines[0].rfind(std::string("[DictationCursorPlacement] anchor=") + c.anchor + " ", 0), 0u)
        << c.name << ": " << lines[0];
  }
}

TEST(ControlBubblePlacement, PreparedHiddenThenShownAndPublishedWhileBesideTheCursor) {
  using S = BubbleActivityState;
  const Point at{700, 400};
  // The primary control on the screen: the window's origin (674, 374) plus the control's (4, 4)
  // inside it.
  const Rect anchorFrame{{678, 378}, {44, 44}};
  {
    // Refused: outside the lab, while recording, in the feedback mode.
    PlacementWorld w;
    w.host.lab = false;
    EXPECT_FALSE(w.placement.prepareDevelopmentDictationControls(at, at, w.screen));
    w.host.lab = true;
    w.host.state = S::recording;
    EXPECT_FALSE(w.placement.prepareDevelopmentDictationControls(at, at, w.screen));
    w.host.state = S::idle;
    w.host.feedbackMode = true;
    EXPECT_FALSE(w.placement.prepareDevelopmentDictationControls(at, at, w.screen));
    // A refusal happens before the host is touched, so the bar that is showing stays as it was.
    EXPECT_TRUE(w.host.calls.empty());
  }
  PlacementWorld w;
  // Shown first, so that the check for a hidden window below proves something.
  w.host.window->orderFront();
  w.host.state = S::starting;
  EXPECT_EQ(w.placement.prepareDevelopmentDictationControls(at, at, w.screen), anchorFrame);
  // The bar is hidden before it is laid out, and laid out for recording although the state is
  // still starting. The frame returned is therefore the one the recording will use.
  EXPECT_EQ(w.host.calls, (std::vector<std::string>{"withdraw", "layout recording"}));
  EXPECT_FALSE(w.host.window->isVisible()) << "prepared hidden";
  EXPECT_EQ(w.placement.preparedDevelopmentDictationPrimaryFrame(), anchorFrame);
  // Preparing returns the frame to its caller but does not publish it; that waits until the
  // controls are shown.
  EXPECT_TRUE(w.host.published.empty());
  // A start keeps the prepared frame; the recording shows it.
  w.placement.recordingEnded(S::starting);
  EXPECT_EQ(w.placement.preparedDevelopmentDictationPrimaryFrame(), anchorFrame);
  EXPECT_TRUE(w.host.published.empty());

  w.host.state = S::recording;
  w.host.calls.clear();
  w.placement.showDevelopmentDictationControls(at, at, w.screen);
  // The show needs no further layout after the prepared one. The pending entrance is launched
  // before the show decision is recorded.
  EXPECT_EQ(w.host.calls, (std::vector<std::string>{"entrance", "decision show show_rigid"}));
  EXPECT_TRUE(w.placement.hasDevelopmentDictationCursorPlacement());
  // The prepared frame is used up by the show; from here on the cursor placement holds the
  // position.
  EXPECT_FALSE(w.placement.preparedDevelopmentDictationPrimaryFrame());
  EXPECT_EQ(w.host.published, (std::vector<std::optional<Rect>>{anchorFrame}));
  // The deltas compare the shown frame with the prepared one. Zero means that the controls did not
  // jump when the recording began.
  EXPECT_EQ(w.world.lines("[DictationStartupPlacement] phase=recording"),
            (std::vector<std::string>{"[DictationStartupPlacement] phase=recording primaryDeltaX=0 primaryDeltaY=0"}));

  // Dragged with the speech bubble: moved, the menu's centre follows, the
  // new frame is published; a still drag does nothing.
  w.placement.translateForSpeechBubbleDrag({-30, 15});
  // The frame moves by the whole drag: 678 - 30 = 648 and 378 + 15 = 393.
  EXPECT_EQ(w.placement.dictationAnchorFrame(), (Rect{{648, 393}, {44, 44}}));
  // The host is told just the horizontal part of the drag.
  EXPECT_EQ(w.host.dragged, -30);
  EXPECT_EQ(w.host.published.back(), (Rect{{648, 393}, {44, 44}}));
  w.placement.translateForSpeechBubbleDrag({0, 0});
  // One entry from the show and one from the real drag; the still drag added none.
  EXPECT_EQ(w.host.published.size(), 2u);

  // The recording ends: the placement ends and its frame is withdrawn.
  w.placement.recordingEnded(S::idle);
  EXPECT_FALSE(w.placement.hasDevelopmentDictationCursorPlacement());
  // The empty entry tells listeners that the frame they hold is no longer valid.
  EXPECT_EQ(w.host.published.back(), std::nullopt);
}

TEST(ControlBubblePlacement, TheDestinationReturnWaitsAtTheBottomCentreAndComesBackToTheField) {
  const Point at{700, 400};
  PlacementWorld w;
  w.host.state = BubbleActivityState::recording;
  // Works without a prior prepare, as the assertion on the next line confirms.
  w.placement.showDevelopmentDictationControls(at, at, w.screen);
  ASSERT_TRUE(w.placement.hasDevelopmentDictationCursorPlacement());
  // Kept as a count, so the later check does not depend on how many entries the show itself
  // published.
  const size_t publishedBefore = w.host.published.size();
  w.host.calls.clear();

  // Nothing to clear yet.
  w.placement.clearDestinationReturnPresentation();
  // Clearing without a destination return has no effect, not even a cancelled motion.
  EXPECT_TRUE(w.host.calls.empty());

  const Rect other{{1440, 0}, {1280, 775}};
  const Rect target = w.placement.presentDestinationReturn("Notes", other, true);
  // Centred on the other screen, 1440 + (1280 - 220) / 2 = 1970, and 12 points above its bottom
  // edge instead of the 24 kept beside the caret.
  EXPECT_EQ(target, (Rect{{1970, 12}, {220, 52}}));
  EXPECT_EQ(w.host.window->frame, target);
  EXPECT_EQ(w.placement.destinationReturnApplicationName(), std::optional<std::string>("Notes"));
  // A running motion is cancelled before the layout, and the change is announced last, when the
  // window is in place.
  EXPECT_EQ(w.host.calls, (std::vector<std::string>{"cancel", "layout", "destination"}));
  // Away from the field the controls' frame is not the caret's business.
  w.placement.translateForSpeechBubbleDrag({10, 0});
  EXPECT_EQ(w.host.published.size(), publishedBefore);
  // The history resized the bar: it is centred again, kept on that screen.
  w.host.window->frame.size.width = 300;
  w.placement.recentreDestinationReturn();
  // The wider bar is centred anew: 1440 + (1280 - 300) / 2 = 1930.
  EXPECT_EQ(w.host.window->frame, (Rect{{1930, 12}, {300, 52}}));
  // Sets the width back without centring again, so x stays at 1930. The next check can then tell
  // an untouched window from one that was moved.
  w.host.window->frame.size.width = 220;
  // The show beside the caret waits while the other application is used.
  w.placement.showDevelopmentDictationControls(at, at, w.screen);
  // The show leaves the window alone as long as the destination return is in force; moving it
  // would pull the bar off the other screen.
  EXPECT_EQ(w.host.window->frame.origin, (Point{1930, 12}));

  w.host.calls.clear();
  const Rect back = w.placement.restoreFieldPresentation({700, 400}, false);
  // Back on the caret by the usual rule, 700 - 26 = 674 and 400 - 26 = 374, with the width of 220
  // set above.
  EXPECT_EQ(back, (Rect{{674, 374}, {220, 52}}));
  EXPECT_FALSE(w.placement.destinationReturnApplicationName());
  // The motion is cancelled twice on this path and no layout is asked for; the change is again
  // announced last.
  EXPECT_EQ(w.host.calls, (std::vector<std::string>{"cancel", "cancel", "destination"}));
  EXPECT_TRUE(w.placement.hasDevelopmentDictationCursorPlacement()) << "the caret placement is kept";
  // The primary's frame is published again, as it was withheld while the bar stood on the other
  // screen.
  EXPECT_EQ(w.host.published.back(), (Rect{{678, 378}, {44, 44}}));
  // Nothing left to recentre.
  w.placement.recentreDestinationReturn();
  // With the application's name gone recentring must do nothing; otherwise it would drag the bar
  // away from the caret.
  EXPECT_EQ(w.host.window->frame, back);
}

// ---------------------------------------------------------------------------
// The action bar

struct FakeActionBarHost final : ControlBubbleActionBarHost, ControlBubbleArrangement {
  // The defaults describe a shown recording in the lab with nothing in the way, in which Send,
  // close and thumbs down go through. Each row of the tables below changes just what it is about.
  BubbleActivityState state = BubbleActivityState::recording;
  bool feedbackMode = false;
  bool submissionPending = false;
  bool practice = false;
  bool lab = true;
  bool field = false;
  bool lastDictation = false;
  std::optional<std::string> destination;
  ControlBubbleHistory historyControls;
  DestinationSendPresentation send = DestinationSendPresentation::message;
  bool visible = true;
  std::string symbol = "delete.backward";
  bool motion = false;
  bool launch = false;
  bool acknowledged = false;
  // Null until ActionBarWorld sets it. Some rows reset it to null to test a bar without an owner.
  BubbleControllerObserver* owner = nullptr;
  // What the bar asks of its host. What reaches the owner is recorded apart, in
  // ActionBarWorld::heard, so a row can tell the two apart.
  std::vector<std::string> calls;

  BubbleActivityState activityState() const override { return state; }
  bool feedbackModePresented() const override { return feedbackMode; }
  bool feedbackSubmissionPending() const override { return submissionPending; }
  bool onboardingPractice() const override { return practice; }
  bool interactionLabEnabled() const override { return lab; }
  bool fieldDraftActionsActive() const override { return field; }
  bool lastDictationActionAvailable() const override { return lastDictation; }
  const std::optional<std::string>& destinationReturnApplicationName() const override { return destination; }
  const ControlBubbleHistory& history() const override { return historyControls; }
  DestinationSendPresentation sendPresentation() const override { return send; }
  bool panelVisible() const override { return visible; }
  const std::string& primaryActionSymbolName() const override { return symbol; }
  // A launch is also a motion, so setting launch alone blocks whatever waits for either. The
  // reverse does not hold: motion alone is not a launch.
  bool motionRunning() const override { return motion || launch; }
  bool launchRunning() const override { return launch; }
  bool feedbackAcknowledgementVisible() const override { return acknowledged; }
  void clearActionHoverPrompt(const std::string& reason) override { calls.push_back("clear " + reason); }
  void showFeedbackAcknowledgement() override { calls.push_back("acknowledge"); }
  void dismissFeedbackMode(const std::string& reason) override { calls.push_back("dismiss " + reason); }
  void undoClicked() override { calls.push_back("undo"); }
  void redoClicked() override { calls.push_back("redo"); }
  BubbleControllerObserver* observer() const override { return owner; }
};

// Joins the real views of an idle bubble, the fake host and a recording owner. The owner's
// callbacks capture this, so a world is built in place in each test and must not be copied or
// moved.
struct ActionBarWorld {
  ActionBarWorld() {
    // The controls a recording shows, enabled.
    for (const auto& surface : {v().buttonSurface, v().sendButtonSurface, v().feedbackButtonSurface,
                                v().discardButtonSurface, v().lastDictationButtonSurface}) {
      surface->hidden = false;
    }
    // The list needs one element type. The Send button has a pointer type of its own, so it is
    // converted by name; without that the type of the list could not be deduced.
    for (const auto& button : {v().button, std::shared_ptr<HoverTrackingButton>(v().sendButton), v().feedbackButton,
                               v().discardButton, v().lastDictationButton}) {
      button->hidden = false;
      button->enabled = true;
    }
    owner.onClick = [this] { heard.push_back("click"); };
    // Unlike the others this callback returns a value. With it the deleteWord hotkey counts as
    // run, and without an owner it does not.
    owner.onDeleteWord = [this] {
      heard.push_back("delete");
      return true;
    };
    owner.onSend = [this](SubmissionShortcut) { heard.push_back("send"); };
    owner.onDiscard = [this] { heard.push_back("discard"); };
    owner.onThumbsDownFeedback = [this] { heard.push_back("thumbs down"); };
    owner.onHistoryBack = [this] { heard.push_back("back"); };
    owner.onHistoryForward = [this] { heard.push_back("forward"); };
    owner.onUseLastDictation = [this] { heard.push_back("last dictation"); };
    host.owner = &owner;
  }
  const ControlBubbleViews& v() const { return world.bubble->views(); }
  test::ControlBubbleWorld world;
  test::RecordingBubbleObserver owner;
  std::vector<std::string> heard;
  FakeActionBarHost host;
  // Declared last, because it is built from the host and from the views of the world's bubble.
  ControlBubbleActionBar bar{host, host, world.bubble->views()};
};

TEST(ControlBubbleActionBar, EachClickPassesItsGuardsBeforeTheOwnerHearsOfIt) {
  using S = BubbleActivityState;
  using Bar = ControlBubbleActionBar;
  // The last two columns separate the effects: heard is what the owner receives, asked is what the
  // bar requests from its host. A guard that stops a click at the start leaves both empty.
  const struct {
    const char* name;
    std::function<void(FakeActionBarHost&)> set;
    // Holds either a pointer to a member function or a lambda, since std::function calls both with
    // the bar as its argument.
    std::function<void(Bar&)> click;
    std::vector<std::string> heard;
    std::vector<std::string> asked;
  } cases[] = {
      {"primary while recording", [](auto&) {}, &Bar::clicked, {"delete"}, {}},
      {"primary in the practice", [](auto& h) { h.practice = true; }, &Bar::clicked, {"click"}, {}},
      {"primary while idle", [](auto& h) { h.state = S::idle; }, &Bar::clicked, {"click"}, {}},
      {"primary while the bar launches", [](auto& h) { h.launch = true; }, &Bar::clicked, {}, {}},
      {"primary in the feedback mode", [](auto& h) { h.feedbackMode = true; }, &Bar::clicked, {}, {}},
      {"send while recording", [](auto&) {}, [](Bar& b) { b.sendClicked(); }, {"send"}, {}},
      {"send while finishing", [](auto& h) { h.state = S::finishing; }, [](Bar& b) { b.sendClicked(); }, {}, {}},
      {"send without an owner", [](auto& h) { h.owner = nullptr; }, [](Bar& b) { b.sendClicked(); }, {}, {}},
      {"close while recording", [](auto&) {}, &Bar::discardClicked, {"discard"}, {"clear close_clicked"}},
      {"close while the bar launches", [](auto& h) { h.launch = true; }, &Bar::discardClicked, {}, {}},
      {"close while the field's bar launches",
       [](auto& h) {
         // Together with the row above: a launch blocks close in general, but not when the field's
         // draft actions are active.
         h.launch = true;
         h.field = true;
       },
       &Bar::discardClicked, {"discard"}, {"clear close_clicked"}},
      {"close in the feedback mode", [](auto& h) { h.feedbackMode = true; }, &Bar::discardClicked, {},
       {"clear close_clicked", "dismiss cancelled"}},
      {"close while feedback is submitted",
       [](auto& h) {
         // The prompt is cleared, but the mode stays open while the submission is pending, so the
         // click does not cancel it. Without the pending flag the row above dismisses the mode.
         h.feedbackMode = true;
         h.submissionPending = true;
       },
       &Bar::discardClicked, {}, {"clear close_clicked"}},
      {"thumbs down", [](auto&) {}, &Bar::feedbackClicked, {"thumbs down"},
       {"clear feedback_recorded", "acknowledge"}},
      {"thumbs down while a motion runs", [](auto& h) { h.motion = true; }, &Bar::feedbackClicked, {}, {}},
      {"thumbs down without an owner", [](auto& h) { h.owner = nullptr; }, &Bar::feedbackClicked, {}, {}},
      {"history with entries",
       [](auto& h) { h.historyControls.count = 2; },
       &Bar::lastDictationClicked, {"back"}, {"clear history_opened"}},
      {"history with none saved", [](auto&) {}, &Bar::lastDictationClicked, {}, {}},
      {"the last dictation outside the lab",
       [](auto& h) {
         // Outside the lab the same control uses the last dictation instead of opening the
         // history, and no prompt is cleared. It still depends on a dictation being available, as
         // the next row shows.
         h.lab = false;
         h.lastDictation = true;
       },
       &Bar::lastDictationClicked, {"last dictation"}, {}},
      {"the last dictation unavailable", [](auto& h) { h.lab = false; }, &Bar::lastDictationClicked, {}, {}},
      {"an older entry while paging",
       [](auto& h) { h.historyControls = {3, 2, true, false}; },
       &Bar::developmentHistoryBackwardClicked, {"back"}, {}},
      {"no newer entry while paging",
       [](auto& h) { h.historyControls = {3, 2, true, false}; },
       &Bar::developmentHistoryForwardClicked, {}, {}},
      {"a newer entry while paging",
       [](auto& h) { h.historyControls = {3, 2, true, true}; },
       &Bar::developmentHistoryForwardClicked, {"forward"}, {}},
      {"paging outside a recording",
       [](auto& h) {
         // A newer entry exists, as in the row before, so it is the state alone that stops the
         // click.
         h.historyControls = {3, 2, true, true};
         h.state = S::finishing;
       },
       &Bar::developmentHistoryForwardClicked, {}, {}},
  };
  for (const auto& c : cases) {
    ActionBarWorld w;
    c.set(w.host);
    c.click(w.bar);
    EXPECT_EQ(w.heard, c.heard) << c.name;
    // Order counts here as well: the prompt is cleared before the feedback mode is dismissed or
    // the acknowledgement is shown.
    EXPECT_EQ(w.host.calls, c.asked) << c.name;
  }
}

TEST(ControlBubbleActionBar, HotkeysRunOnlyWhatTheBarOffersNow) {
  using A = BubbleHotkeyAction;
  // ran is the return value, which says whether the key was handled. It is not the same as
  // something being heard: Send without an owner is handled and heard by nobody, whereas deleting
  // a word without an owner is not handled.
  const struct {
    const char* name;
    std::function<void(FakeActionBarHost&)> set;
    A action;
    bool ran;
    std::vector<std::string> heard;
  } cases[] = {
      {"send", [](auto&) {}, A::send, true, {"send"}},
      // Nobody hears it, yet the key counts as handled.
      {"send without an owner", [](auto& h) { h.owner = nullptr; }, A::send, true, {}},
      {"send with the panel hidden", [](auto& h) { h.visible = false; }, A::send, false, {}},
      {"send in the practice", [](auto& h) { h.practice = true; }, A::send, false, {}},
      {"send while the bar launches", [](auto& h) { h.launch = true; }, A::send, false, {}},
      {"paste", [](auto&) {}, A::paste, true, {"click"}},
      {"paste while the primary control finishes", [](auto& h) { h.symbol = "checkmark"; }, A::paste, false, {}},
      {"delete a word", [](auto&) {}, A::deleteWord, true, {"delete"}},
      {"delete a word without an owner", [](auto& h) { h.owner = nullptr; }, A::deleteWord, false, {}},
      {"undo without an offer's control", [](auto&) {}, A::undo, false, {}},
  };
  for (const auto& c : cases) {
    ActionBarWorld w;
    c.set(w.host);
    // Paste arrives as a click in a state where clicking the primary control deletes a word, so
    // the hotkey does not simply press that control.
    EXPECT_EQ(w.bar.performHotkey(c.action), c.ran) << c.name;
    EXPECT_EQ(w.heard, c.heard) << c.name;
  }
}

TEST(ControlBubbleActionBar, TheSendControlNamesWhatItDoesForTheDestination) {
  using P = DestinationSendPresentation;
  // The plain message names the destination when there is one; the search row has a destination
  // too, but its label leaves the name out.
  const struct {
    P presentation;
    std::optional<std::string> destination;
    const char* title;
    const char* symbol;
    const char* label;
    BubbleActionHoverPrompt prompt;
  } cases[] = {
      {P::message, std::nullopt, "", "paperplane.fill", "Finish dictation and send", BubbleActionHoverPrompt::send},
      {P::message, "Notes", "", "paperplane.fill", "Send the transcription in Notes", BubbleActionHoverPrompt::send},
      {P::terminal, std::nullopt, "Enter ", "", "Insert transcription and press Enter", BubbleActionHoverPrompt::enter},
      {P::search, "Notes", "Search", "", "Insert transcription and search", BubbleActionHoverPrompt::search},
      {P::reply, std::nullopt, "Reply", "", "Insert transcription and reply", BubbleActionHoverPrompt::reply},
      {P::addAndReturn, std::nullopt, "Go", "", "Insert transcription and press Return",
       BubbleActionHoverPrompt::addAndReturn},
  };
  for (const auto& c : cases) {
    ActionBarWorld w;
    w.host.send = c.presentation;
    w.host.destination = c.destination;
    w.bar.configureSendButton();
    const auto& b = *w.v().sendButton;
    // Title and symbol exclude each other in these rows: a plain message shows the symbol alone
    // and the others a title alone. The space after "Enter" is part of the expected title.
    EXPECT_EQ(b.title, c.title) << c.label;
    EXPECT_EQ(b.symbolName, c.symbol) << c.label;
    EXPECT_EQ(b.accessibilityLabel, c.label);
    EXPECT_EQ(w.bar.sendHoverPrompt(), c.prompt) << c.label;
  }
}

TEST(ControlBubbleActionBar, TheHistoryControlPagesOnlyWhileAnEntryShows) {
  ActionBarWorld w;
  // Three entries with the second one showing, an older one available and no newer one. That gives
  // "2/3", with the backward button enabled and the forward button disabled.
  w.host.historyControls = {3, 2, true, false};
  w.bar.configureLastDictationButton();
  const auto& v = w.v();
  // While an entry shows, the paging buttons take the place of the single history button.
  EXPECT_TRUE(v.lastDictationButton->hidden);
  EXPECT_FALSE(v.historyBackwardButton->hidden);
  EXPECT_TRUE(v.historyBackwardButton->enabled);
  EXPECT_FALSE(v.historyForwardButton->enabled);
  EXPECT_EQ(v.historyPositionLabel->text, "2/3");

  // No position means that no entry shows, so the single button returns. With a count of 0 it
  // stays visible but disabled, and its label explains why.
  w.host.historyControls = {0, std::nullopt, false, false};
  w.host.destination = "Notes";
  w.bar.configureLastDictationButton();
  EXPECT_FALSE(v.lastDictationButton->hidden);
  EXPECT_TRUE(v.historyBackwardButton->hidden);
  EXPECT_EQ(v.lastDictationButton->accessibilityLabel, "No saved transcriptions for Notes");
  EXPECT_FALSE(v.lastDictationButton->enabled);

  // Outside the history mode the control offers the previous dictation.
  w.host.lab = false;
  // Removes the name as well, so that what follows tests the bar outside the lab without a
  // destination return.
  w.host.destination.reset();
  w.bar.configureLastDictationButton();
  EXPECT_EQ(v.lastDictationButton->title, "Use what I just said");
  EXPECT_EQ(v.lastDictationButton->titleFont, platform::Font::system(13, platform::FontWeight::semibold));
  // Enabled although the host reports no last dictation; the click itself checks for one, as the
  // table of clicks shows.
  EXPECT_TRUE(v.lastDictationButton->enabled);
}

TEST(ControlBubbleActionBar, TheBarsSymbolsAreSetAt20PointsAndTheFeedbackSymbolAt18) {
  ActionBarWorld w;
  // Entries exist but none is showing. The symbols of the paging buttons are checked all the same,
  // so they have to be right before paging starts.
  w.host.historyControls = {3, std::nullopt, false, false};
  w.bar.configureSendButton();
  w.bar.configureDiscardButton();
  w.bar.configureFeedbackButton();
  w.bar.configureLastDictationButton();
  const auto& v = w.v();
  struct Row {
    const char* name;
    // Plain pointers are enough, since the bubble's views own the buttons and outlive the loop.
    const HoverTrackingButton* button;
    const char* symbol;
    double size;
  };
  for (const Row& row : {Row{"send", v.sendButton.get(), "paperplane.fill", 20},
                         Row{"discard", v.discardButton.get(), "xmark", 20},
                         Row{"history", v.lastDictationButton.get(), "clock.arrow.circlepath", 20},
                         Row{"older", v.historyBackwardButton.get(), "chevron.left", 20},
                         Row{"newer", v.historyForwardButton.get(), "chevron.right", 20},
                         Row{"feedback", v.feedbackButton.get(), "hand.thumbsdown", 18}}) {
    EXPECT_EQ(row.button->symbolName, row.symbol) << row.name;
    EXPECT_EQ(row.button->symbolPointSize, row.size) << row.name;
  }
}

// ---------------------------------------------------------------------------
// The liquid hover

struct FakeLiquidHoverHost final : BubbleLiquidHoverHost {
  // Has to be set before the hover asks for the views, because barViews() dereferences it without
  // a check.
  const ControlBubbleViews* views = nullptr;
  bool motion = false;
  bool reduce = true;
  const ControlBubbleViews& barViews() const override { return *views; }
  bool motionRunning() const override { return motion; }
  bool reducesMotion() const override { return reduce; }
};

TEST(BubbleLiquidHover, TheLensTakesAnEligibleControlAndLeavesItWhenAMotionRuns) {
  test::ControlBubbleWorld world;
  const auto& v = world.bubble->views();
  for (const auto& surface : {v.sendButtonSurface, v.discardButtonSurface}) surface->hidden = false;
  v.sendButton->enabled = true;
  // Its surface is visible, so being disabled is the one thing that keeps the lens off this
  // control.
  v.discardButton->enabled = false;
  FakeLiquidHoverHost host;
  host.views = &v;
  BubbleLiquidHover hover(host);
  hover.configure();

  v.discardButton->mouseEntered();
  EXPECT_FALSE(hover.hoveredControl()) << "a disabled control gets no lens";
  // The pointer leaves before it enters the next control, as a real one would, so the second enter
  // starts from a clean state.
  v.discardButton->mouseExited();

  v.sendButton->mouseEntered();
  // Guards the frame checks below, which mean nothing unless the hover has taken the Send button.
  ASSERT_EQ(hover.hoveredControl(), v.sendButton.get());
  const Rect send = v.sendButtonSurface->frame;
  // The lens area is the control's surface drawn in by 2 on each side, so the width and the height
  // shrink by 4.
  EXPECT_EQ(hover.controlFrame(),
            (Rect{{send.origin.x + 2, send.origin.y + 2}, {send.size.width - 4, send.size.height - 4}}));
  EXPECT_EQ(world.lines("[LiquidHover] phase=entered").size(), 1u);
  // Under reduced motion the lens stays put as the pointer moves.
  v.sendButton->mouseMoved({send.size.width, send.size.height / 2});
  EXPECT_EQ(hover.highlight()->lens()->frame.minX(), hover.controlFrame().minX());

  // A toolbar motion makes every control ineligible: the next relayout
  // takes the lens away.
  host.motion = true;
  // Changing the host's flag does nothing by itself; the hover looks at eligibility again when it
  // is refreshed.
  hover.refresh();
  EXPECT_FALSE(hover.hoveredControl());
  EXPECT_EQ(world.lines("[LiquidHover] phase=cleared"),
            (std::vector<std::string>{"[LiquidHover] phase=cleared reason=action_unavailable"}));
}

// ---------------------------------------------------------------------------
// The toolbar motion

struct FakeMotionHost final : ToolbarGlassMotionHost, ControlBubbleArrangement {
  // A new window is not visible until it is ordered front. The rows for a hidden bar depend on
  // that.
  std::shared_ptr<platform::Window> window = std::make_shared<platform::Window>(Rect{{0, 0}, {220, 52}}, "moved");
  const ControlBubbleViews* views = nullptr;
  BubbleActivityState state = BubbleActivityState::recording;
  bool feedbackMode = false;
  bool reduce = false;
  bool hiddenAllowed = false;
  // Counted because a finished motion should ask for one relayout, not one for each surface it
  // moved.
  int relayouts = 0;
  std::vector<std::string> cleared;
  platform::Window& panel() const override { return *window; }
  const ControlBubbleViews& barViews() const override { return *views; }
  BubbleActivityState activityState() const override { return state; }
  bool feedbackModePresented() const override { return feedbackMode; }
  bool fieldDraftActionsActive() const override { return false; }
  bool reducesMotion() const override { return reduce; }
  bool allowsHiddenMotion() const override { return hiddenAllowed; }
  void clearLiquidHover(const std::string& reason) override { cleared.push_back(reason); }
  void relayout() override { ++relayouts; }
};

TEST(ToolbarGlassMotion, TheOwedEntranceLaunchesOnlyForAShownRecordingAndSettlesWithARelayout) {
  using S = BubbleActivityState;
  // launches and stillOwed are not simply opposites. A hidden bar, a finishing one or the feedback
  // mode keeps the entrance owed for a later call, whereas reduced motion gives it up without
  // playing it.
  const struct {
    const char* name;
    S state;
    bool feedbackMode;
    bool shown;
    bool beforeOrdering;
    bool reduce;
    bool launches;
    bool stillOwed;
    // The default lets the other rows leave this column out; one row sets it to let a hidden bar
    // launch.
    bool hiddenAllowed = false;
  } cases[] = {
      {"a shown recording", S::recording, false, true, false, false, true, false},
      {"about to be ordered in", S::recording, false, false, true, false, true, false},
      {"hidden", S::recording, false, false, false, false, false, true},
      {"hidden, hidden motion allowed", S::recording, false, false, false, false, true, false, true},
      {"reduced motion", S::recording, false, true, false, true, false, false},
      {"finishing", S::finishing, false, true, false, false, false, true},
      {"the feedback mode", S::recording, true, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    test::ControlBubbleWorld world;
    const auto& v = world.bubble->views();
    v.sendButtonSurface->hidden = false;
    // Taken before the motion starts, as it is the frame the surface has to come back to.
    // Afterwards the surface holds the animated frame.
    const Rect sendEnd = v.sendButtonSurface->frame;
    FakeMotionHost host;
    host.views = &v;
    host.state = c.state;
    host.feedbackMode = c.feedbackMode;
    host.reduce = c.reduce;
    host.hiddenAllowed = c.hiddenAllowed;
    if (c.shown) host.window->orderFront();
    ToolbarGlassMotion motion(host, host, world.time.scheduler(), platform::MainLoop::shared());
    motion.pendingEntrance = true;
    // The argument says that the window is about to be ordered in, which lets a bar that is not
    // yet visible launch.
    motion.animatePendingEntrance(c.beforeOrdering);
    EXPECT_EQ(motion.launchRunning(), c.launches) << c.name;
    EXPECT_EQ(motion.pendingEntrance, c.stillOwed) << c.name;
    if (!c.launches) {
      // A launch that does not take place must leave the liquid hover alone.
      EXPECT_TRUE(host.cleared.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(host.cleared, (std::vector<std::string>{"toolbar_motion"})) << c.name;
    EXPECT_NE(v.sendButtonSurface->frame, sendEnd) << c.name << ": it grows out of the primary slot";
    EXPECT_EQ(v.sendButtonSurface->alpha, 0) << c.name;
    // During the motion the surface's own frame is of no use for layout. settledFrame() gives the
    // place where it will end, so code that needs the final position has to ask for that.
    EXPECT_EQ(motion.settledFrame(*v.sendButtonSurface), sendEnd) << c.name;
    // By now the launch has run its course: the kind is gone, and frame and alpha are at their
    // final values.
    world.advance(std::chrono::milliseconds(300));
    EXPECT_FALSE(motion.kind()) << c.name;
    EXPECT_EQ(v.sendButtonSurface->frame, sendEnd) << c.name;
    EXPECT_EQ(v.sendButtonSurface->alpha, 1) << c.name;
    EXPECT_EQ(host.relayouts, 1) << c.name;
    EXPECT_EQ(world.lines("[ToolbarGlassMotion] phase=completed"),
              (std::vector<std::string>{"[ToolbarGlassMotion] phase=completed kind=launch"}))
        << c.name;
  }
}

}  // namespace
}  // namespace rz
