// The control bubble on a simulated desktop: what it shows for each
// dictation state, when it hides and when it refuses to, its offers, its
// placement beside the target and at the bottom of the screen, its
// diagnostic description, and what it draws.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/controls.h"
#include "platform/desktop.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/main_loop.h"
#include "platform/render.h"
#include "platform/text_layout.h"
#include "platform/user_input.h"
#include "support/temp_home.h"
#include "ui/control_bubble_world.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/DictationBubbleLifecyclePolicy.h"
#include "ui/controls/CorrectionUndoButton.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using S = BubbleActivityState;
using platform::Point;
using platform::Rect;

// Crosses six dictation states with four gesture phases, 24 calls in all, against a policy
// function that needs no bubble. In five rows the phase makes no difference; only idle depends on
// it, giving finishing in the recording phase and idle in the other three.
TEST(DictationBubbleLifecyclePolicy, ActivityStateForEveryDictationStateAndGesturePhase) {
  using D = DictationController::State;
  using G = GestureInteractionPhase;
  // The position of a phase here is its column in Row::expected. Adding or moving one means
  // changing every row, the array size and the loop bound of 4 together, or the columns are
  // compared with the wrong phase.
  const G phases[] = {G::hidden, G::targetPrepared, G::activationCommitted, G::recording};
  struct Row {
    D state;
    S expected[4];  // by phase, in the order above
  };
  const Row rows[] = {
      {D::requestingPermission, {S::starting, S::starting, S::starting, S::starting}},
      {D::recording, {S::recording, S::recording, S::recording, S::recording}},
      {D::finishing, {S::finishing, S::finishing, S::finishing, S::finishing}},
      {D::recovering, {S::recovering, S::recovering, S::recovering, S::recovering}},
      {D::recoveryAvailable,
       {S::recoveryAvailable, S::recoveryAvailable, S::recoveryAvailable, S::recoveryAvailable}},
      // Idle while the gesture still records: the final text is on its way.
      {D::idle, {S::idle, S::idle, S::idle, S::finishing}},
  };
  for (const auto& row : rows) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(DictationBubbleLifecyclePolicy::activityState(row.state, phases[i]), row.expected[i])
          << static_cast<int>(row.state) << " × " << rawText(phases[i]);
    }
  }
}

using BubbleWorld = test::ControlBubbleWorld;

// Reads everything straight after construction, with no state set and nothing shown, so these are
// the defaults from which the other tests depart. The panel starts as a 52 by 52 square, the same
// 52 that the description reports as actionBarWidth.
TEST(ControlBubble, ConstructionLeavesAHiddenMicrophonePanel) {
  BubbleWorld w;
  const auto& panel = *w.bubble->panel();
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(panel.frame.size, (platform::Size{52, 52}));
  EXPECT_EQ(panel.level(), 101);
  EXPECT_EQ(panel.settings().collectionBehavior, 265u);
  EXPECT_EQ(panel.settings().styleMask, 128u);
  EXPECT_FALSE(panel.settings().hidesOnDeactivate);
  EXPECT_FALSE(panel.settings().hasShadow) << "glass carries its own edge from system 26";
  EXPECT_EQ(w.bubble->primaryActionSymbolName(), "mic.fill");
  EXPECT_EQ(w.bubble->views().button->toolTip, "Start dictation");

  // The description: 21 keys in their order.
  EXPECT_EQ(w.bubble->presentationDiagnosticDescription(),
            "visible=false activity=idle primarySymbol=mic.fill primaryActionEnabled=true microphoneVisible=false "
            "wordDeleteVisible=false developmentPlacement=none primaryShiftX=0 sendVisible=false "
            "feedbackVisible=false feedbackMode=false lastDictationVisible=false actionBarWidth=52.0 "
            "feedbackX=124.0 cancelX=184.0 discardVisible=false completionProgressVisible=false "
            "completionProgressAction=none completionProgressAnimating=false completionProgressDots=0 "
            "destinationReturn=false");
}

// The helper builds the controls before it is ready: building them sets up
// no fonts, on either system branch.
TEST(ControlBubble, BuildingMeasuresNoText) {
  for (const int os : {15, 26}) {
    // The count is taken before the world is built and compared afterwards, so text measured by
    // earlier tests or by the previous pass of the loop doesn't disturb the result.
    const std::size_t before = platform::measurementsAsked();
    test::ControlBubbleWorld w(os);
    EXPECT_EQ(platform::measurementsAsked(), before) << "macOS " << os;
  }
}

// Drives one bubble through its states, first reading the primary button's symbol, tool tip and
// enabled flag, then clicking it. While recording, the button is enabled only if there is a word
// to delete, or if a practice run turns it into a finish button.
TEST(ControlBubble, PrimaryControlFollowsTheActivityState) {
  BubbleWorld w;
  struct Row {
    S state;
    bool practice;
    bool wordDelete;
    const char* symbol;
    const char* toolTip;
    bool enabled;
  };
  const Row rows[] = {
      {S::idle, false, false, "mic.fill", "Start dictation", true},
      {S::starting, false, false, "ellipsis", "Starting microphone\u2026", true},
      {S::recording, false, false, "delete.backward", "Delete the last word", false},
      {S::recording, false, true, "delete.backward", "Delete the last word", true},
      {S::recording, true, false, "checkmark", "Finish practice", true},
      {S::finishing, false, false, "ellipsis", "Finishing transcription\u2026", false},
  };
  // The rows share one bubble, so each pass sets all four inputs again. The fourth row leaves word
  // deletion available, and the fifth must switch it off to show that practice alone enables the
  // button.
  for (const auto& row : rows) {
    w.bubble->setOnboardingPracticeCompletion(row.practice);
    w.bubble->setActivityState(row.state);
    w.bubble->setDraftHasVisibleWords(true);
    w.bubble->setWordDeleteAvailable(row.wordDelete);
    EXPECT_EQ(w.bubble->primaryActionSymbolName(), row.symbol) << rawText(row.state);
    EXPECT_EQ(w.bubble->views().button->toolTip, row.toolTip) << rawText(row.state);
    EXPECT_EQ(w.bubble->views().button->enabled, row.enabled) << rawText(row.state) << " practice=" << row.practice;
  }

  // The primary button is the real control: while recording it deletes the
  // last word, otherwise it starts or finishes the dictation.
  int clicks = 0, deletions = 0;
  // The two counters tell the callbacks apart. Three clicks follow, one each in idle, recording
  // and finishing; they must end as one click and one deletion, since the disabled button of the
  // last refuses and calls neither.
  w.observer.onClick = [&] { ++clicks; };
  w.observer.onDeleteWord = [&] {
    ++deletions;
    return true;
  };
  w.bubble->setOnboardingPracticeCompletion(false);
  w.bubble->setActivityState(S::idle);
  EXPECT_TRUE(w.bubble->views().button->performClick());
  w.recordBesideField();
  // Without this the click below would be refused: the table above shows the button disabled
  // during a recording that has no word to delete.
  w.bubble->setWordDeleteAvailable(true);
  EXPECT_TRUE(w.bubble->views().button->performClick());
  w.bubble->setActivityState(S::finishing);
  EXPECT_FALSE(w.bubble->views().button->performClick()) << "disabled while finishing";
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(deletions, 1);

  // Recovering hides the bubble outright.
  w.visibilityChanges = 0;
  // The bubble is still on screen from the recording, so the state change itself must take the
  // panel down, with no call to hide. The owner has to hear of it at least once; how often isn't
  // fixed here.
  w.bubble->setActivityState(S::recovering);
  EXPECT_FALSE(w.bubble->panel()->isVisible());
  EXPECT_EQ(w.bubble->primaryActionSymbolName(), "");
  EXPECT_GE(w.visibilityChanges, 1);
}

// Walks hide() through the states that refuse it, then through idle, which honours it, and last
// through feedback mode, which refuses it even in idle. The log is checked beside the panel
// because the reason for a refusal shows only there.
TEST(ControlBubble, HideIsDeferredWhileADictationRunsAndLogsEachDecisionOnce) {
  BubbleWorld w;
  w.recordBesideField();
  ASSERT_TRUE(w.bubble->panel()->isVisible());
  CorrectionUndoOffer offer;
  offer.sessionID = 7;
  offer.correction.id = 3;
  // The offer must be accepted first; otherwise its absence after the hide would prove nothing.
  ASSERT_TRUE(w.bubble->draftOffers().presentCorrectionUndo(offer));

  w.bubble->hide();
  w.bubble->hide();
  EXPECT_TRUE(w.bubble->panel()->isVisible());
  EXPECT_FALSE(w.bubble->draftOffers().developmentUndoOffer()) << "the offers go even when the hide is deferred";
  auto deferred = w.lines("[BubblePresentation] action=hide_deferred");
  ASSERT_EQ(deferred.size(), 1u) << "a repeated identical line is written once";
  EXPECT_TRUE(deferred[0].starts_with("[BubblePresentation] action=hide_deferred reason=activity visible=true "
                                      "activity=recording primarySymbol=delete.backward"))
      << deferred[0];

  for (S state : {S::starting, S::finishing}) {
    w.bubble->setActivityState(state);
    w.bubble->hide();
    EXPECT_TRUE(w.bubble->panel()->isVisible()) << rawText(state);
  }
  // Two hides while recording gave one line, and starting and finishing add one each, which makes
  // three. These aren't dropped as repeats because the activity is part of the text and so each
  // line differs from the one before.
  EXPECT_EQ(w.lines("[BubblePresentation] action=hide_deferred").size(), 3u);

  // Idle honours it, and tells the owner even when already hidden.
  w.bubble->setActivityState(S::idle);
  // Cleared after the change to idle, so that the count of 2 below comes from the two hide calls
  // alone.
  w.visibilityChanges = 0;
  w.bubble->hide();
  EXPECT_FALSE(w.bubble->panel()->isVisible());
  w.bubble->hide();
  EXPECT_EQ(w.visibilityChanges, 2);
  // The space at the end of the prefix keeps the hide_deferred lines out of the result. Two hides
  // reached the owner, yet one line is written, because the second would repeat the first.
  const auto hides = w.lines("[BubblePresentation] action=hide ");
  ASSERT_EQ(hides.size(), 1u);
  EXPECT_TRUE(hides[0].starts_with("[BubblePresentation] action=hide reason=normal visible=false activity=idle"));

  // Feedback mode keeps the bubble whatever the state.
  w.recordBesideField();
  w.bubble->setActivityState(S::idle);
  // The state is already idle, which would let the hide through, so feedback mode is the only
  // thing left to hold the panel. The refusal is logged twice under different tags: once for the
  // menu and once for the bubble.
  w.bubble->isFeedbackModePresented = true;
  w.bubble->hide();
  EXPECT_EQ(w.lines("[FeedbackMenu] action=hide_deferred state=idle closeRetained=true").size(), 1u);
  EXPECT_EQ(w.lines("[BubblePresentation] action=hide_deferred reason=feedback").size(), 1u);
}

// Startup suppression takes the panel away in idle and starting, and leaves it alone in recording
// and finishing. Feedback mode overrides this: the starting row that hides without it stays
// visible with it.
TEST(ControlBubble, StartupSuppressionHidesOnlyBeforeRecording) {
  struct Row {
    S state;
    bool feedbackMode;
    bool hides;
  };
  const Row rows[] = {{S::idle, false, true},     {S::starting, false, true}, {S::recording, false, false},
                      {S::finishing, false, false}, {S::starting, true, false}};
  for (const auto& row : rows) {
    BubbleWorld w;
    w.recordBesideField();
    w.bubble->setActivityState(row.state);
    // Puts the panel on screen whatever the state change did to it, so that a hidden panel
    // afterwards can only come from the suppression call.
    w.bubble->panel()->orderFrontRegardless();
    w.bubble->isFeedbackModePresented = row.feedbackMode;
    w.bubble->suppressDevelopmentControlDuringTranscriptStartup();
    EXPECT_EQ(!w.bubble->panel()->isVisible(), row.hides) << rawText(row.state) << " " << row.feedbackMode;
    // Only the refusal due to feedback mode is logged. The recording and finishing rows keep the
    // panel too, but write no such line.
    EXPECT_EQ(w.lines("[FeedbackMenu] action=startup_hide_deferred closeRetained=true").size(),
              row.feedbackMode ? 1u : 0u);
  }
}

// Begins a send, changes the state two seconds in, and steps the virtual clock to either side of
// the ten-second limit. Only finishing lets the time-out stand; a time-out that survived any of
// the other states would act on a dictation it doesn't belong to.
TEST(ControlBubble, CompletionTimeOutOnTheVirtualClock) {
  struct Row {
    const char* name;
    S after;  // the change made 2 s into the progress
    int timeouts;
  };
  const Row rows[] = {
      {"finishing keeps the time-out", S::finishing, 1},
      {"recording cancels it", S::recording, 0},
      {"idle cancels it", S::idle, 0},
      // A later dictation must not be discarded by the old time-out.
      {"starting cancels it", S::starting, 0},
      {"recovering cancels it", S::recovering, 0},
      {"recovery available cancels it", S::recoveryAvailable, 0},
  };
  for (const auto& row : rows) {
    BubbleWorld w;
    w.recordBesideField();
    w.bubble->completionProgress().beginCompletionProgress(DevelopmentBubbleCompletionAction::send);
    EXPECT_EQ(w.bubble->primaryActionSymbolName(), "animated_dots") << row.name;
    EXPECT_EQ(w.bubble->panel()->frame.size.width, 76) << row.name;
    w.advance(2s);
    w.bubble->setActivityState(row.after);
    // Cancelling must take effect with the state change itself, so the action and the armed flag
    // are read before the clock moves again. The count of time-outs further down then confirms
    // that no callback was left behind.
    if (row.after != S::finishing) {
      EXPECT_FALSE(w.bubble->completionProgress().completionProgressAction()) << row.name;
      EXPECT_FALSE(w.bubble->completionProgress().completionTimeoutArmed()) << row.name;
    }
    // Together with the two seconds above this makes 9.9 s, just short of the limit. The next step
    // of 200 ms ends at 10.1 s and so crosses it.
    w.advance(7900ms);
    EXPECT_EQ(w.timeouts, 0) << row.name;
    w.advance(200ms);
    EXPECT_EQ(w.timeouts, row.timeouts) << row.name;
    if (row.timeouts) {
      EXPECT_EQ(w.bubble->activityState(), S::idle);
      EXPECT_FALSE(w.bubble->panel()->isVisible());
      // The clock has moved 10.1 s, but the line must say 10000: the time-out runs at its due
      // moment and not at the end of the step. The line also shows visible=false and idle, so the
      // bubble is reset before it is written.
      const auto timedOut = w.diagnostics.events("[CompletionProgress] action=timed_out");
      ASSERT_EQ(timedOut.size(), 1u);
      EXPECT_TRUE(timedOut[0].message.starts_with(
          "[CompletionProgress] action=timed_out kind=send elapsedMilliseconds=10000 visible=false activity=idle"))
          << timedOut[0].message;
      EXPECT_EQ(timedOut[0].level, DiagnosticLevel::error);
    }
  }
}

// A progress begins only for done or send, and only on a visible panel that is still recording.
// Every refusal must leave no trace: no action, no armed time-out, the same state, the same
// visibility and no log line.
TEST(ControlBubble, CompletionProgressBeginsOnlyForAFinishOfAShownRecording) {
  using A = DevelopmentBubbleCompletionAction;
  struct Row {
    const char* name;
    A action;
    // Runs after the recording has been set up and before the progress is asked for, so each row
    // spoils one condition of a start that would otherwise succeed.
    std::function<void(test::ControlBubbleWorld&)> before;
    bool begins;
  };
  const Row rows[] = {
      {"done", A::done, [](auto&) {}, true},
      {"send", A::send, [](auto&) {}, true},
      {"cancel", A::cancel, [](auto&) {}, false},
      {"history only", A::historyOnly, [](auto&) {}, false},
      {"panel hidden", A::done, [](auto& w) { w.bubble->panel()->orderOut(); }, false},
      {"already finishing", A::send, [](auto& w) { w.bubble->setActivityState(S::finishing); }, false},
      {"recovering", A::done, [](auto& w) { w.bubble->setActivityState(S::recovering); }, false},
  };
  for (const auto& row : rows) {
    BubbleWorld w;
    w.recordBesideField();
    row.before(w);
    // Read after the row's own change, because a refused start must preserve what that change
    // left. In the recovering row, for instance, the panel is already hidden and has to remain so.
    const S stateBefore = w.bubble->activityState();
    const bool visibleBefore = w.bubble->panel()->isVisible();
    w.bubble->completionProgress().beginCompletionProgress(row.action);
    const auto began = w.lines("[CompletionProgress] action=began");
    if (!row.begins) {
      EXPECT_FALSE(w.bubble->completionProgress().completionProgressAction()) << row.name;
      EXPECT_FALSE(w.bubble->completionProgress().completionTimeoutArmed()) << row.name;
      EXPECT_EQ(w.bubble->activityState(), stateBefore) << row.name;
      EXPECT_EQ(w.bubble->panel()->isVisible(), visibleBefore) << row.name;
      EXPECT_TRUE(began.empty()) << row.name;
      continue;
    }
    EXPECT_EQ(w.bubble->completionProgress().completionProgressAction(), row.action) << row.name;
    EXPECT_TRUE(w.bubble->completionProgress().completionTimeoutArmed()) << row.name;
    EXPECT_EQ(w.bubble->activityState(), S::finishing) << row.name << ": the dots show without another call";
    EXPECT_EQ(w.bubble->primaryActionSymbolName(), "animated_dots") << row.name;
    EXPECT_TRUE(w.bubble->panel()->isVisible()) << row.name;
    ASSERT_EQ(began.size(), 1u) << row.name;
    // No Send shows in this world: both kinds wait at the primary control.
    const auto anchor = w.bubble->placement().dictationAnchorFrame().center();
    // The line gives the centre of the primary control in whole points, so the expected text
    // rounds it the same way. Only the head is compared; what follows the activity is left open,
    // and the anchor is read after the start because the button changes width.
    const std::string head = std::string("[CompletionProgress] action=began kind=") + rawText(row.action) +
                             " anchorX=" + std::to_string(std::llround(anchor.x)) +
                             " anchorY=" + std::to_string(std::llround(anchor.y)) + " visible=true activity=finishing";
    EXPECT_TRUE(began[0].starts_with(head)) << row.name << ": " << began[0];
  }
}

// Follows a progress from its start through the paste to the outcome that ends it. While the
// progress runs, hideWhileCompletedActionSettles() leaves the panel up and only logs; without one,
// the same call hides it.
TEST(ControlBubble, CompletionProgressDismissedOnceItsOutcomeIsVisible) {
  BubbleWorld w;
  w.recordBesideField();
  w.bubble->completionProgress().beginCompletionProgress(DevelopmentBubbleCompletionAction::done);
  w.bubble->hideWhileCompletedActionSettles();
  EXPECT_TRUE(w.bubble->panel()->isVisible()) << "the dots stay while the paste is dispatched";
  EXPECT_EQ(w.lines("[CompletionProgress] action=retained"),
            std::vector<std::string>{"[CompletionProgress] action=retained stage=paste_dispatch kind=done visible=true"});
  // The line says whether the dots are seen: a visible panel whose
  // progress view is hidden shows none.
  w.bubble->views().completionProgressView->hidden = true;
  w.bubble->hideWhileCompletedActionSettles();
  EXPECT_EQ(w.lines("[CompletionProgress] action=retained").back(),
            "[CompletionProgress] action=retained stage=paste_dispatch kind=done visible=false");
  w.bubble->views().completionProgressView->hidden = false;
  // The clock hasn't moved since the progress began, so this step alone accounts for
  // elapsedMilliseconds=1500 in the dismissal line.
  w.advance(1500ms);
  // Two outcomes arrive for the same action and the first one wins: the single dismissed line
  // carries submission_dispatched. The later confirmation finds no progress left and must neither
  // log nor change anything.
  w.bubble->completionProgress().dismissCompletionProgressAfterVisibleOutcome(CompletionProgressVisibleOutcome::submissionDispatched, "a1");
  w.bubble->completionProgress().dismissCompletionProgressAfterVisibleOutcome(CompletionProgressVisibleOutcome::pasteConfirmed, "a1");
  EXPECT_FALSE(w.bubble->panel()->isVisible());
  // Dismissal hides the panel but doesn't end the dictation, so the state is still finishing, in
  // keeping with backgroundSettlementContinues=true in the log line.
  EXPECT_EQ(w.bubble->activityState(), S::finishing);
  const auto dismissed = w.lines("[CompletionProgress] action=dismissed");
  ASSERT_EQ(dismissed.size(), 1u);
  EXPECT_TRUE(dismissed[0].starts_with("[CompletionProgress] action=dismissed kind=done stage=submission_dispatched "
                                       "elapsedMilliseconds=1500 backgroundSettlementContinues=true visible=false"))
      << dismissed[0];
  // Far beyond the ten-second limit. A time-out that outlived the dismissal would be counted here.
  w.advance(20s);
  EXPECT_EQ(w.timeouts, 0);

  // Without a progress the settling hides the panel at once.
  BubbleWorld plain;
  plain.recordBesideField();
  plain.bubble->setActivityState(S::finishing);
  plain.bubble->hideWhileCompletedActionSettles();
  EXPECT_FALSE(plain.bubble->panel()->isVisible());
}

TEST(ControlBubble, TheDescriptionReadsTheProgressViewsAndTheDotAnimation) {
  BubbleWorld w;
  w.recordBesideField();
  // Cuts the four progress keys out of the full description, from completionProgressVisible up to
  // the space before destinationReturn. It relies on those keys standing together and on
  // destinationReturn coming straight after them.
  const auto progress = [&] {
    const auto d = w.bubble->presentationDiagnosticDescription();
    const auto from = d.find("completionProgressVisible=");
    return d.substr(from, d.find(" destinationReturn=") - from);
  };
  w.bubble->completionProgress().beginCompletionProgress(DevelopmentBubbleCompletionAction::send);
  EXPECT_EQ(progress(), "completionProgressVisible=true completionProgressAction=send "
                        "completionProgressAnimating=true completionProgressDots=3");
  // The panel gone from the screen: the progress is not seen, yet its
  // animation still runs and its three dots stay laid out.
  w.bubble->panel()->orderOut();
  EXPECT_EQ(progress(), "completionProgressVisible=false completionProgressAction=send "
                        "completionProgressAnimating=true completionProgressDots=3");
  w.bubble->completionProgress().dismissCompletionProgressAfterVisibleOutcome(
      CompletionProgressVisibleOutcome::pasteConfirmed, "a1");
  EXPECT_EQ(progress(), "completionProgressVisible=false completionProgressAction=none "
                        "completionProgressAnimating=false completionProgressDots=0");
}

// Leads undo and redo offers through the events that end them: no recording, a selected history
// page, a dismissal, a suppressed Send and a new start. The present calls return whether the offer
// was taken, so a refusal is checked by its result.
TEST(ControlBubble, OffersLiveOnlyWithinOneRecording) {
  BubbleWorld w;
  CorrectionUndoOffer undo;
  undo.sessionID = 9;
  undo.correction.id = 4;
  DraftRedoOffer redo{"step-1", 9};

  EXPECT_FALSE(w.bubble->draftOffers().presentCorrectionUndo(undo)) << "not recording";
  EXPECT_FALSE(w.bubble->draftOffers().presentRedo(redo));
  w.recordBesideField();
  EXPECT_TRUE(w.bubble->draftOffers().presentCorrectionUndo(undo));
  EXPECT_EQ(w.lines("[CorrectionUndo] phase=displayed"),
            std::vector<std::string>{"[CorrectionUndo] phase=displayed session=9 correction=4 width=44 height=44"});
  EXPECT_TRUE(w.bubble->draftOffers().presentRedo(redo));
  // With an undo and a redo both held the panel is 412 points wide, 60 more than the 352 that a
  // draft with words has without offers.
  EXPECT_EQ(w.bubble->panel()->frame.size.width, 412);
  EXPECT_TRUE(w.bubble->views().redoButton->enabled);

  // A history page drops the undo and keeps the redo held but refused.
  w.bubble->setDevelopmentTranscriptHistory(3, 2, true, false);
  EXPECT_FALSE(w.bubble->draftOffers().developmentUndoOffer());
  EXPECT_FALSE(w.bubble->draftOffers().presentCorrectionUndo(undo));
  w.bubble->setDevelopmentTranscriptHistory(3, std::nullopt, false, false);

  ASSERT_TRUE(w.bubble->draftOffers().presentRedo(redo));
  w.bubble->draftOffers().dismissRedo();
  EXPECT_EQ(w.lines("[DraftRedo]").back(), "[DraftRedo] phase=offer_retired visible=false available=false");
  w.bubble->draftOffers().dismissRedo();  // nothing held: nothing logged
  EXPECT_EQ(w.lines("[DraftRedo]").size(), 2u);
  // No undo was clicked in this test, so it is the accepted redo offer that set the flag.
  // Dismissing the offer doesn't clear it; the change to starting near the end does.
  EXPECT_TRUE(w.bubble->draftOffers().hasUndoneCurrentDraft()) << "survives until the next start";

  ASSERT_TRUE(w.bubble->draftOffers().presentCorrectionUndo(undo));
  // Suppressing Send withdraws the undo offer as well, and the panel shrinks to 172 points, so the
  // width checks that the bar was laid out again.
  w.bubble->setSendActionSuppressed(true);
  EXPECT_FALSE(w.bubble->draftOffers().developmentUndoOffer());
  EXPECT_EQ(w.bubble->panel()->frame.size.width, 172);

  w.bubble->setActivityState(S::starting);
  EXPECT_FALSE(w.bubble->draftOffers().hasUndoneCurrentDraft());

  // Negative counts are stored as none; a disabled lab ignores the counters.
  w.bubble->setDevelopmentTranscriptHistory(-4, std::nullopt, false, false);
  EXPECT_EQ(w.bubble->developmentTranscriptHistory().count, 0);
  // The first argument turns the lab off. Every value passed below differs from the default, so a
  // controller that stored even one of them would fail the comparison with an empty
  // HistoryControls.
  BubbleController noLab(false, 10s, w.time.scheduler(), platform::MainLoop::shared());
  noLab.setDevelopmentTranscriptHistory(5, 1, true, true);
  EXPECT_EQ(noLab.developmentTranscriptHistory(), BubbleController::HistoryControls{});
}

// Sets three presentations and expects two lines, because the second terminal changes nothing. A
// hidden Send still reports a width of 44 but has no title; search brings a title back and is
// logged as simple.
TEST(ControlBubble, SendPresentationLogsOnlyChanges) {
  BubbleWorld w;
  w.recordBesideField();
  w.bubble->setDestinationSendPresentation(DestinationSendPresentation::terminal);
  w.bubble->setDestinationSendPresentation(DestinationSendPresentation::terminal);
  w.bubble->setDestinationSendPresentation(DestinationSendPresentation::hidden);
  EXPECT_EQ(w.lines("[SendPresentation]"),
            (std::vector<std::string>{"[SendPresentation] mode=terminal visible=true width=112 simple=false",
                                      "[SendPresentation] mode=hidden visible=false width=44 simple=false"}));
  EXPECT_EQ(w.bubble->views().sendButton->title, "");
  w.bubble->setDestinationSendPresentation(DestinationSendPresentation::search);
  EXPECT_EQ(w.bubble->views().sendButton->title, "Search");
  EXPECT_TRUE(w.lines("[SendPresentation]").back().ends_with(" simple=true"));
}

// Takes the words away from a draft and checks the contraction with and without reduced motion.
// Both ways end at the same frame, and differ only in the width that the panel has right after the
// change.
TEST(ControlBubble, DraftWordsReshapeTheBarInTheField) {
  for (const bool reduce : {true, false}) {
    SCOPED_TRACE(reduce);
    BubbleWorld w;
    w.bubble->reduceToolbarMotionForTesting = reduce;
    w.recordBesideField();
    const Rect withWords = w.bubble->panel()->frame;
    EXPECT_EQ(withWords.size.width, 352);
    w.bubble->setDraftHasVisibleWords(false);
    w.bubble->setDraftHasVisibleWords(false);  // unchanged: nothing
    const auto lines = w.lines("[DraftActionBar]");
    // The first line comes from setting up the recording with its words, the second from losing
    // them. The repeated call with false must add none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[DraftActionBar] wordsVisible=true fieldLayout=true expanded=true closeLeftmost=true "
                        "historyVisible=true feedbackVisible=true directActions=true width=352");
    // While the capsule contracts the panel keeps its width.
    EXPECT_EQ(lines[1], std::string("[DraftActionBar] wordsVisible=false fieldLayout=true expanded=false "
                                    "closeLeftmost=true historyVisible=false feedbackVisible=false "
                                    "directActions=true width=") +
                            (reduce ? "52" : "352"));
    // Long enough for the animated contraction to finish. With reduced motion the panel was at 52
    // already, so the wait changes nothing there.
    w.advance(std::chrono::milliseconds(300));
    // The right end stays on the caret while the bar shrinks.
    EXPECT_EQ(w.bubble->panel()->frame.size.width, 52);
    // The width falls from 352 to 52 while the right edge stays, so the left edge moves 300 points
    // to the right.
    EXPECT_EQ(w.bubble->panel()->frame.maxX(), withWords.maxX());
  }
}

// Against the speech bubble's facing edge the bar's panel lays its top (the
// speech grows north) or its bottom on that edge; when the screen's margin
// pushes it off the edge, the owner hears by how much, so that the speech
// bubble can follow, and only then.
TEST(ControlBubble, TheBarStandsOnTheSpeechBubblesEdgeAndReportsWhatTheScreenMovedIt) {
  struct Case {
    const char* name;
    // The flag says whether the speech grows north, and the number is the y of the shared edge.
    // With true the bar hangs below the edge, so {true, 500} puts the 52-point panel at 448; with
    // false it stands on it, so {false, 300} gives 300.
    std::pair<bool, double> edge;
    double minY;
    std::vector<platform::Point> heard;
  };
  // The screen keeps a margin of 24 points. An edge at 10 is lifted to 24, reported as +14. An
  // edge at 890 asks for a bottom of 838, but the visible top of 875 less 24 and 52 allows 799,
  // reported as -39.
  const Case cases[] = {
      {"growing north: the bar's top on the edge", {true, 500}, 448, {}},
      {"growing south: the bar's bottom on the edge", {false, 300}, 300, {}},
      {"an edge in the bottom margin: pushed up", {false, 10}, 24, {{0, 14}}},
      {"an edge in the top margin: pushed down", {true, 890}, 875 - 24 - 52, {{0, -39}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BubbleWorld w;
    w.recordBesideField();
    std::vector<platform::Point> heard;
    // Installed after the recording has been placed, so movements during that setup aren't
    // counted. The list is compared whole: an empty one means silence, and a push by the screen
    // must be reported exactly once.
    w.observer.onActionBarResizeBoundaryTranslation = [&](platform::Point by) { heard.push_back(by); };
    w.bubble->updateLayout(std::nullopt, c.edge);
    EXPECT_EQ(w.bubble->panel()->frame.minY(), c.minY);
    EXPECT_EQ(heard, c.heard);
  }
}

// One bubble goes through a full round of placements: prepared while starting, shown while
// recording, moved to the bottom of another screen, returned to the field, dragged and finally
// idle. The steps depend on each other, since a placement can be refused because of the one before
// it.
TEST(ControlBubble, PlacementBesideTheTargetAndAtTheBottomCentre) {
  BubbleWorld w;
  std::vector<std::optional<Rect>> published;
  // Collects every frame given to the owner. The checks read the last entry only, so intermediate
  // reports during a move are allowed.
  w.observer.onPrimaryFrameChange = [&](std::optional<Rect> r) { published.push_back(r); };
  w.bubble->setActivityState(S::starting);
  // Preparing works out where the primary control will be and returns its frame, but leaves the
  // panel hidden. It has to come before the recording state; the end of this test shows that it is
  // refused afterwards.
  const auto prepared = w.bubble->placement().prepareDevelopmentDictationControls({700, 400}, {700, 400}, w.visible());
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(w.bubble->panel()->isVisible());
  // The trailing primary slot lies under the pointer, centred on the anchor line.
  EXPECT_EQ(prepared->center(), (Point{700, 400}));
  EXPECT_EQ(w.lines("[DictationStartupPlacement]"),
            std::vector<std::string>{"[DictationStartupPlacement] phase=prepared state=starting controlsHidden=true"});

  w.bubble->setActivityState(S::recording);
  w.bubble->setDraftHasVisibleWords(true);
  w.bubble->placement().showDevelopmentDictationControls({700, 400}, {700, 400}, w.visible());
  EXPECT_TRUE(w.bubble->panel()->isVisible());
  // The control is 44 by 44 and centred on (700, 400), so its origin is 22 less on each axis:
  // (678, 378). That is the spot prepared during starting, which is why the log reports a delta of
  // 0 on both axes.
  EXPECT_EQ(w.bubble->placement().dictationAnchorFrame(), (Rect{{678, 378}, {44, 44}}));
  EXPECT_EQ(w.lines("[DictationCursorPlacement]"),
            std::vector<std::string>{"[DictationCursorPlacement] anchor=field_right_edge offsetX=0 "
                                     "edgeAdjustedX=false edgeAdjustedY=false contained=true"});
  EXPECT_EQ(w.lines("[DictationStartupPlacement] phase=recording"),
            std::vector<std::string>{"[DictationStartupPlacement] phase=recording primaryDeltaX=0 primaryDeltaY=0"});
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), (Rect{{678, 378}, {44, 44}}));
  EXPECT_EQ(w.lines("[BubblePresentation] action=show reason=show_rigid").size(), 1u);

  // Another application is active: the bar goes to the bottom centre,
  // 12 points above the visible frame's bottom, never clamped.
  const Rect other{{1440, 0}, {1000, 800}};
  // The returned rectangle must be the panel's real frame. Its bottom is 0 + 12, which is nearer
  // the edge than the 24-point margin kept beside a field, and its middle lies at 1440 + 500 =
  // 1940 on the second screen.
  const Rect target = w.bubble->placement().presentDestinationReturn("Notes", other, true);
  EXPECT_EQ(target.minY(), 12);
  EXPECT_EQ(target.center().x, other.center().x);
  EXPECT_EQ(w.bubble->panel()->frame, target);
  EXPECT_TRUE(w.bubble->presentationDiagnosticDescription().ends_with("destinationReturn=true"));
  w.bubble->placement().showDevelopmentDictationControls({10, 10}, {10, 10}, w.visible());  // detached: nothing
  EXPECT_EQ(w.bubble->panel()->frame, target);

  // Back to the field: the primary control lands on the given centre.
  const Rect back = w.bubble->placement().restoreFieldPresentation({700, 400}, false);
  EXPECT_EQ(w.bubble->placement().dictationAnchorFrame().center(), (Point{700, 400}));
  EXPECT_EQ(back, w.bubble->panel()->frame);

  // A drag moves the bar by the same vector; a zero drag does nothing.
  w.bubble->placement().translateForSpeechBubbleDrag({-30, 15});
  EXPECT_EQ(w.bubble->placement().dictationAnchorFrame().center(), (Point{670, 415}));
  w.bubble->placement().translateForSpeechBubbleDrag({0, 0});
  EXPECT_EQ(w.bubble->placement().dictationAnchorFrame().center(), (Point{670, 415}));
  EXPECT_EQ(published.back(), w.bubble->placement().dictationAnchorFrame());

  // Preparing again while recording is refused.
  EXPECT_FALSE(w.bubble->placement().prepareDevelopmentDictationControls({700, 400}, {700, 400}, w.visible()));
  w.bubble->setActivityState(S::idle);
  // Leaving the recording publishes an empty value, which tells the owner that there is no primary
  // control left to align with.
  EXPECT_EQ(published.back(), std::nullopt);
}

// Places the bar near three edges on two adjoining screens. The whole panel is kept 24 points
// inside the visible frame, so the primary control, which sits 4 points inside the panel's
// trailing end, moves with it and may leave the pointer.
TEST(ControlBubble, PlacementClampsToTheScreenOfThePointer) {
  struct Row {
    const char* name;
    Point at;
    const char* line;
    Rect anchorFrame;
  };
  // At x = 10 the control would start at -12, but a 352-point panel starting at 24 puts it at 328:
  // an offset of 340. In the corner 1435 - 22 = 1413 becomes 1416 - 48 = 1368, or -45. On the
  // second screen 2378 becomes 2368, or -10, and its y needs no change.
  const Row rows[] = {
      {"left edge", {10, 400},
       "[DictationCursorPlacement] anchor=field_right_edge offsetX=340 edgeAdjustedX=true edgeAdjustedY=false "
       "contained=true",
       {{24 + 304, 378}, {44, 44}}},
      {"bottom right corner", {1435, 5},
       "[DictationCursorPlacement] anchor=field_right_edge offsetX=-45 edgeAdjustedX=true edgeAdjustedY=true "
       "contained=true",
       {{1416 - 48, 28}, {44, 44}}},
      {"second screen", {2400, 700},
       "[DictationCursorPlacement] anchor=field_right_edge offsetX=-10 edgeAdjustedX=true edgeAdjustedY=false "
       "contained=true",
       {{2416 - 48, 678}, {44, 44}}},
  };
  for (const auto& row : rows) {
    BubbleWorld w;
    w.desktop.screens().setScreens(
        {{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}, {{{1440, 0}, {1000, 800}}, {{1440, 0}, {1000, 800}}}});
    // The second screen begins at x = 1440, so only the point at 2400 belongs to it. Passing the
    // first screen's frame there would pull the bar back across the border.
    const Rect visible = row.at.x > 1440 ? Rect{{1440, 0}, {1000, 800}} : w.visible();
    // Prepare has to run in the starting state and show in the recording state. The words are set
    // in between, because they give the panel the full width on which the expected offsets rest.
    w.bubble->setActivityState(S::starting);
    w.bubble->placement().prepareDevelopmentDictationControls(row.at, row.at, visible);
    w.bubble->setActivityState(S::recording);
    w.bubble->setDraftHasVisibleWords(true);
    w.bubble->placement().showDevelopmentDictationControls(row.at, row.at, visible);
    EXPECT_EQ(w.lines("[DictationCursorPlacement]").back(), row.line) << row.name;
    EXPECT_EQ(w.bubble->placement().dictationAnchorFrame(), row.anchorFrame) << row.name;
  }
}

// Checks the size, position and timing of the three dots. The phase advances every 132 ms, and
// each step shifts the same three widths one place to the left, so the row's total width never
// changes.
TEST(ControlBubble, CompletionDotsPulseThroughTheirPhases) {
  BubbleWorld w;
  w.recordBesideField();
  EXPECT_TRUE(w.bubble->completionProgress().completionProgressDotFramesForTesting().empty()) << "no dots while recording";
  w.bubble->completionProgress().beginCompletionProgress(DevelopmentBubbleCompletionAction::send);
  auto widths = [&] {
    std::vector<double> out;
    for (const auto& frame : w.bubble->completionProgress().completionProgressDotFramesForTesting()) out.push_back(frame.size.width);
    return out;
  };
  EXPECT_EQ(widths(), (std::vector<double>{8.7, 10.5, 9.5}));
  const auto frames = w.bubble->completionProgress().completionProgressDotFramesForTesting();
  // The row is centred in the primary button, widened while it finishes.
  const auto button = w.bubble->views().button->frame.size;
  // The row measures 8.7 + 10.5 + 9.5 plus two gaps of 7, which is 42.7. Half of what the button
  // has left over lies on either side.
  EXPECT_NEAR(frames[0].origin.x, (button.width - 42.7) / 2, 1e-9);
  EXPECT_NEAR(frames[2].maxX(), (button.width + 42.7) / 2, 1e-9);
  EXPECT_NEAR(frames[1].origin.x - frames[0].maxX(), 7, 1e-9);
  EXPECT_NEAR(frames[1].center().y, button.height / 2, 1e-9);
  EXPECT_NEAR(w.bubble->views().completionProgressDots[1]->alpha, 0.98, 1e-9);
  EXPECT_EQ(w.bubble->views().completionProgressView->accessibilityLabel, "Finishing and sending transcription");
  // One millisecond short of a step, so the phase must still be 0; the next millisecond completes
  // the 132.
  w.advance(131ms);
  EXPECT_EQ(w.bubble->completionProgress().completionProgressPhase(), 0);
  w.advance(1ms);
  EXPECT_EQ(widths(), (std::vector<double>{10.5, 9.5, 8.7}));
  w.advance(132ms);
  EXPECT_EQ(widths(), (std::vector<double>{9.5, 8.7, 10.5}));
  w.advance(132ms);
  EXPECT_EQ(w.bubble->completionProgress().completionProgressPhase(), 0) << "three phases, then again";

  w.bubble->completionProgress().dismissCompletionProgressAfterVisibleOutcome(CompletionProgressVisibleOutcome::pasteConfirmed, "a1");
  EXPECT_TRUE(w.bubble->completionProgress().completionProgressDotFramesForTesting().empty());
  EXPECT_TRUE(w.bubble->views().completionProgressView->hidden);
  w.advance(1s);
  // Had the steps gone on, one second would have held seven of them (7 × 132 = 924 ms) and left
  // the phase at 1. A value of 0 therefore shows that they stopped.
  EXPECT_EQ(w.bubble->completionProgress().completionProgressPhase(), 0) << "the steps ended with the progress";
}

// Reads the labels and tool tips of Send, discard, feedback and the history control from one
// recording bubble while its inputs change. The texts are compared in full because they are what
// VoiceOver and the pointer give the user.
TEST(ControlBubble, ActionBarLabelsAndToolTipsFollowTheState) {
  using P = DestinationSendPresentation;
  BubbleWorld w;
  w.recordBesideField();
  struct SendRow {
    P presentation;
    const char* label;
    const char* toolTip;
  };
  const SendRow sends[] = {
      {P::message, "Finish dictation and send", "Finish, insert, and send \u2014 hold Command for Command-Return"},
      {P::terminal, "Insert transcription and press Enter", "Insert transcription and press Enter"},
      {P::search, "Insert transcription and search", "Insert transcription and search"},
      {P::reply, "Insert transcription and reply", "Insert transcription and reply"},
      {P::addAndReturn, "Insert transcription and press Return", "Insert transcription and press Return"},
  };
  for (const auto& row : sends) {
    w.bubble->setDestinationSendPresentation(row.presentation);
    EXPECT_EQ(w.bubble->views().sendButton->accessibilityLabel, row.label) << rawText(row.presentation);
    EXPECT_EQ(w.bubble->views().sendButton->toolTip, row.toolTip) << rawText(row.presentation);
  }

  struct DiscardRow {
    bool feedbackMode, pending;
    const char* label;
    const char* toolTip;
    bool enabled;
  };
  for (const auto& row : {DiscardRow{false, false, "Stop dictation and save to History",
                                     "Stop listening and save recognized text to History without inserting it", true},
                          DiscardRow{true, false, "Close feedback menu", "Return to dictation controls", true},
                          DiscardRow{true, true, "Submitting feedback", "Submitting feedback", false}}) {
    // These two flags are plain fields that a test writes directly, so updateAppearance() must
    // follow before the button is read. A pending submission outranks the open menu: the same
    // button turns from a way back into a disabled notice.
    w.bubble->isFeedbackModePresented = row.feedbackMode;
    w.bubble->isFeedbackSubmissionPending = row.pending;
    w.bubble->updateAppearance();
    const auto& discard = *w.bubble->views().discardButton;
    EXPECT_EQ(discard.accessibilityLabel, row.label);
    EXPECT_EQ(discard.toolTip, row.toolTip);
    EXPECT_EQ(discard.enabled, row.enabled);
  }
  w.bubble->isFeedbackModePresented = false;
  w.bubble->isFeedbackSubmissionPending = false;
  EXPECT_EQ(w.bubble->views().feedbackButton->toolTip, "Report a problem");

  // The history control: an entry, disabled without saved transcriptions,
  // then the navigator of a selected page.
  const auto& v = w.bubble->views();
  w.bubble->setDevelopmentTranscriptHistory(0, std::nullopt, false, false);
  EXPECT_EQ(v.lastDictationButton->accessibilityLabel, "No saved transcriptions");
  EXPECT_EQ(v.lastDictationButton->toolTip, "No saved transcriptions in this session");
  EXPECT_FALSE(v.lastDictationButton->enabled);
  w.bubble->setDevelopmentTranscriptHistory(3, std::nullopt, true, false);
  EXPECT_EQ(v.lastDictationButton->accessibilityLabel, "Browse transcription history");
  EXPECT_TRUE(v.lastDictationButton->enabled);
  w.bubble->setDevelopmentTranscriptHistory(5, 2, true, true);
  // The label puts the selected page before the total, so page 2 of 5 reads 2/5 and the page isn't
  // counted from zero. The navigator takes the place of the entry button, which is hidden from
  // here on.
  EXPECT_EQ(v.historyPositionLabel->text, "2/5");
  EXPECT_TRUE(v.lastDictationButton->hidden);
  EXPECT_EQ(v.historyBackwardButton->toolTip, "Show the next older transcription");
}

// Calls the click handlers directly, bypassing the buttons' enabled flags, so that the guards
// inside the handlers are what is tested. Each callback adds a word to one list, which checks the
// order of the calls and the absence of others.
TEST(ControlBubble, ClicksPassTheirGuardsBeforeTheirCallbacks) {
  BubbleWorld w;
  std::vector<std::string> calls;
  w.observer.onClick = [&] { calls.push_back("click"); };
  w.observer.onDeleteWord = [&] {
    calls.push_back("delete");
    return true;
  };
  w.observer.onSend = [&](SubmissionShortcut key) { calls.push_back(key == SubmissionShortcut::returnKey ? "send return" : "send command return"); };
  w.observer.onDiscard = [&] { calls.push_back("discard"); };
  w.observer.onHistoryBack = [&] { calls.push_back("back"); };
  w.observer.onHistoryForward = [&] { calls.push_back("forward"); };
  w.observer.onThumbsDownFeedback = [&] { calls.push_back("thumbs down"); };

  w.bubble->actionBar().sendClicked();
  w.bubble->actionBar().lastDictationClicked();
  EXPECT_TRUE(calls.empty()) << "Send and history act only while recording";

  w.recordBesideField();
  w.bubble->setWordDeleteAvailable(true);
  w.bubble->actionBar().clicked();
  w.bubble->actionBar().sendClicked();
  w.bubble->setDevelopmentTranscriptHistory(0, std::nullopt, false, false);
  w.bubble->actionBar().lastDictationClicked();  // nothing saved: refused
  // The callbacks here only record, so the test plays the owner and sets the history itself after
  // each step. Opening the newest page and going one page older both arrive as back, which is why
  // that word appears twice.
  w.bubble->setDevelopmentTranscriptHistory(2, std::nullopt, true, false);
  w.bubble->actionBar().lastDictationClicked();  // opens the newest
  w.bubble->actionBar().developmentHistoryForwardClicked();  // no page selected: refused
  w.bubble->setDevelopmentTranscriptHistory(2, 1, true, false);
  w.bubble->actionBar().developmentHistoryBackwardClicked();
  w.bubble->actionBar().developmentHistoryForwardClicked();  // nothing newer: refused
  EXPECT_EQ(calls, (std::vector<std::string>{"delete", "send return", "back", "back"}));

  calls.clear();
  w.bubble->isFeedbackModePresented = true;
  // With a submission pending even the discard button is refused, and it alone logs the reason.
  // The primary and Send clicks are dropped without a line.
  w.bubble->isFeedbackSubmissionPending = true;
  w.bubble->actionBar().clicked();
  w.bubble->actionBar().sendClicked();
  w.bubble->actionBar().discardClicked();
  EXPECT_TRUE(calls.empty()) << "feedback mode takes the bar";
  EXPECT_EQ(w.lines("[FeedbackMenu]"),
            std::vector<std::string>{"[FeedbackMenu] action=close_rejected reason=submission_pending state=recording"});
  w.bubble->isFeedbackModePresented = false;
  w.bubble->isFeedbackSubmissionPending = false;
  w.bubble->actionBar().discardClicked();
  EXPECT_EQ(calls, std::vector<std::string>{"discard"});

  calls.clear();
  w.bubble->setOnboardingPracticeCompletion(true);
  // Word deletion is still available from above, so without the practice flag this click would
  // have deleted a word.
  w.bubble->actionBar().clicked();
  EXPECT_EQ(calls, std::vector<std::string>{"click"}) << "the practice finishes instead of deleting";
}

// Clicks undo and then redo with callbacks that report success or failure. The clicked offer is
// used up either way, while hasUndoneCurrentDraft() follows what the undo callback returned.
TEST(ControlBubble, UndoAndRedoClicksLogWhatTheyRestoredAndUseUpTheirOffer) {
  struct Row {
    const char* name;
    bool restored;
    bool callbackOffersAgain;
  };
  const Row rows[] = {{"restored", true, false}, {"nothing restored", false, false}, {"a new offer", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BubbleWorld w;
    w.recordBesideField();
    CorrectionUndoOffer undo;
    undo.sessionID = 3;
    undo.correction.id = 5;
    // Stamped from the runtime's clock, which the world's advance() moves. The 250 ms step below
    // is thus exactly what the click logs as elapsedMs.
    undo.presentedAt = platform::Runtime::clock().systemUptimeSeconds();
    CorrectionUndoOffer next = undo;
    next.correction.id = 6;
    std::vector<uint64_t> undone;
    w.observer.onCorrectionUndo = [&](uint64_t id) {
      undone.push_back(id);
      // The new offer is made from inside the click on the old one. It must still be there
      // afterwards, so retiring the clicked offer may not wipe out whatever the callback has just
      // presented.
      if (row.callbackOffersAgain) w.bubble->draftOffers().presentCorrectionUndo(next);
      return row.restored;
    };
    ASSERT_TRUE(w.bubble->draftOffers().presentCorrectionUndo(undo));
    w.advance(250ms);
    EXPECT_TRUE(w.bubble->views().undoButton->performClick());
    EXPECT_EQ(undone, std::vector<uint64_t>{5});
    // The prefix stops at click so that it finds both clicked and click_result. The first is
    // written with the elapsed time and the second with the outcome, and both name correction 5
    // even when correction 6 has been offered meanwhile.
    EXPECT_EQ(w.lines("[CorrectionUndo] phase=click"),
              (std::vector<std::string>{
                  "[CorrectionUndo] phase=clicked session=3 correction=5 elapsedMs=250",
                  std::string("[CorrectionUndo] phase=click_result session=3 correction=5 restored=") +
                      (row.restored ? "true" : "false")}));
    EXPECT_EQ(w.bubble->draftOffers().hasUndoneCurrentDraft(), row.restored);
    EXPECT_EQ(w.bubble->draftOffers().developmentUndoOffer(), row.callbackOffersAgain ? std::optional(next) : std::nullopt);

    std::vector<std::string> redone;
    w.observer.onRedo = [&](const std::string& id) {
      redone.push_back(id);
      return row.restored;
    };
    ASSERT_TRUE(w.bubble->draftOffers().presentRedo({"step-1", 3}));
    w.advance(300ms);  // the redo control has moved in
    EXPECT_TRUE(w.bubble->views().redoButton->performClick());
    EXPECT_EQ(redone, std::vector<std::string>{"step-1"});
    EXPECT_EQ(w.lines("[DraftRedo] phase=clicked"),
              std::vector<std::string>{std::string("[DraftRedo] phase=clicked restored=") +
                                       (row.restored ? "true" : "false")});
    EXPECT_FALSE(w.bubble->draftOffers().redoOffer()) << "the clicked offer is retired";
  }
}

// Compares the simulated screen with and without the bar, then records the drawing calls of the
// panel. Pixels prove where the bar is, and recorded operations prove what it contains without
// reading text out of an image.
TEST(ControlBubble, DrawsTheBarBesideTheFieldDuringADictation) {
  BubbleWorld w;
  w.recordBesideField();
  w.bubble->setDestinationSendPresentation(DestinationSendPresentation::search);
  const auto before = platform::renderScreen(w.desktop);
  const Rect frame = w.bubble->panel()->frame;
  ASSERT_FALSE(before.empty());
  // The capsule is drawn where the panel is; the screen beside it is not.
  auto pixelAt = [&](const platform::Bitmap& image, Point p) {
    // Desktop points count upwards from the bottom, while the bitmap's rows count downwards from
    // the top. A point at y = 0 therefore reads the last row, height - 1.
    return image.pixel(static_cast<int>(p.x), image.height() - 1 - static_cast<int>(p.y));
  };
  w.bubble->hide();
  // The hide above this line is deferred because the recording still runs. The state must be idle
  // before the second one can clear the screen for the comparison.
  w.bubble->setActivityState(S::idle);
  w.bubble->hide();
  const auto after = platform::renderScreen(w.desktop);
  int differing = 0;
  // Samples the middle line every 6 points, keeping 8 points away from the rounded ends. For a
  // panel 352 wide that would be 56 samples, of which more than 44 have to differ, so a few
  // matching pixels are tolerated.
  for (double x = frame.minX() + 8; x < frame.maxX() - 8; x += 6) {
    if (pixelAt(before, {x, frame.center().y}) != pixelAt(after, {x, frame.center().y})) ++differing;
  }
  EXPECT_GT(differing, static_cast<int>((frame.size.width - 16) / 6 * 0.8)) << "the capsule covers its frame";
  const Point outside{frame.minX() - 40, frame.center().y};
  EXPECT_EQ(pixelAt(before, outside), pixelAt(after, outside));

  // The symbols and the titled Send are drawn inside their surfaces.
  const auto panelImage = [&] {
    // The bar was hidden for the comparison, so it is brought back and given its Search title
    // again. The recording context below draws this same panel and relies on that having happened.
    w.recordBesideField();
    w.bubble->setDestinationSendPresentation(DestinationSendPresentation::search);
    return platform::renderPanel(*w.bubble->panel());
  }();
  platform::RecordingGraphicsContext recorded;
  platform::drawView(recorded, *w.bubble->panel()->contentView());
  bool sawSearch = false;
  for (const auto& text : recorded.of(platform::DrawingOperation::Kind::text)) {
    sawSearch = sawSearch || text.text == "Search";
  }
  // The discard's cross, the primary's symbol and the others are strokes
  // and fills in their surfaces.
  EXPECT_GE(recorded.of(platform::DrawingOperation::Kind::strokePath).size(), 4u);
  EXPECT_TRUE(sawSearch);
  std::string error;
  test::TempDir out{"rz-control-bubble-frames"};
  EXPECT_TRUE(panelImage.writePNG((out.path() / "control-bubble.png").string(), error)) << error;
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// Sets up six situations and asks for each whether the six hotkeys could run, then performs some
// of them to see which callback they reach. Asking and performing are separate calls, and only the
// second involves the owner.
TEST(ControlBubbleHotkeys, EachActionRunsOnlyWhenItsControlIsThere) {
  using A = BubbleHotkeyAction;
  struct Row {
    const char* name;
    std::function<void(BubbleWorld&)> set;
    // send, paste, undo, redo, deleteWord, close
    bool can[6];
  };
  // The order has to match the columns of Row::can, since the two are paired by index alone.
  const A actions[] = {A::send, A::paste, A::undo, A::redo, A::deleteWord, A::close};
  const Row rows[] = {
      {"hidden idle bubble", [](BubbleWorld&) {}, {false, false, false, false, false, false}},
      {"recording, no word to delete, no offer", [](BubbleWorld& w) { w.recordBesideField(); },
       {true, true, false, false, false, true}},
      {"recording with a word and both offers",
       [](BubbleWorld& w) {
         // The recording must come first, because both offers are refused outside one and the row
         // would then expect controls that aren't there.
         w.recordBesideField();
         w.bubble->setWordDeleteAvailable(true);
         CorrectionUndoOffer undo;
         undo.sessionID = 1;
         w.bubble->draftOffers().presentCorrectionUndo(undo);
         w.bubble->draftOffers().presentRedo({"r", 1});
       },
       {true, true, true, true, true, true}},
      {"Send hidden for the destination",
       [](BubbleWorld& w) {
         w.recordBesideField();
         // Only Send disappears with its control. Paste and close stay available, so a destination
         // without a Send action can still take the text.
         w.bubble->setDestinationSendPresentation(DestinationSendPresentation::hidden);
       },
       {false, true, false, false, false, true}},
      {"practice", [](BubbleWorld& w) {
         w.recordBesideField();
         w.bubble->setOnboardingPracticeCompletion(true);
       },
       {false, false, false, false, false, false}},
      {"finishing runs none", [](BubbleWorld& w) {
         w.recordBesideField();
         w.bubble->setActivityState(S::finishing);
       },
       {false, false, false, false, false, false}},
  };
  for (const auto& row : rows) {
    BubbleWorld w;
    row.set(w);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(w.bubble->actionBar().canPerformHotkey(actions[i]), row.can[i]) << row.name << " action " << i;
    }
  }

  // Without an owner the send hotkey still reports success.
  BubbleWorld w;
  w.recordBesideField();
  w.bubble->setObserver(nullptr);
  EXPECT_TRUE(w.bubble->actionBar().performHotkey(A::send));
  // The callbacks are set on the observer after it has been attached again, so the ownerless send
  // above leaves nothing in the list. After that paste arrives as an ordinary click, close as a
  // discard, and the refused undo adds no entry.
  w.bubble->setObserver(&w.observer);
  std::vector<std::string> calls;
  w.observer.onSend = [&](SubmissionShortcut s) {
    calls.push_back(s == SubmissionShortcut::returnKey ? "send:return" : "send:command");
  };
  w.observer.onClick = [&] { calls.push_back("click"); };
  w.observer.onDiscard = [&] { calls.push_back("discard"); };
  EXPECT_TRUE(w.bubble->actionBar().performHotkey(A::send));
  EXPECT_TRUE(w.bubble->actionBar().performHotkey(A::paste));
  EXPECT_FALSE(w.bubble->actionBar().performHotkey(A::undo)) << "no undo offer";
  EXPECT_TRUE(w.bubble->actionBar().performHotkey(A::close));
  EXPECT_EQ(calls, (std::vector<std::string>{"send:return", "click", "discard"}));
}

// Returns a plain C string, so the results are compared by content with EXPECT_STREQ or stored as
// std::string; comparing the pointers would say nothing about the text. An absent prompt becomes
// none.
const char* promptText(const std::optional<BubbleActionHoverPrompt>& prompt) {
  return prompt ? rawText(*prompt) : "none";
}

// Moves the pointer over the controls and watches three outputs: the current prompt, the changes
// forwarded to the owner, and the log. A prompt belongs to the control that raised it, so a late
// exit from another control must not remove it.
TEST(ControlBubble, HoverPromptsNameTheHoveredActionAndOnlyItsOwnExitWithdrawsIt) {
  BubbleWorld w;
  std::vector<std::string> forwarded;
  w.observer.onActionHoverPromptChange = [&](std::optional<BubbleActionHoverPrompt> prompt) {
    forwarded.push_back(promptText(prompt));
  };
  w.observer.onDiscard = [] {};
  const auto& v = w.bubble->views();
  v.sendButton->mouseEntered();
  v.sendButton->mouseExited();
  EXPECT_TRUE(forwarded.empty()) << "no prompt outside a recording";

  w.recordBesideField();
  w.bubble->setDestinationSendPresentation(DestinationSendPresentation::search);
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* current;
  } steps[] = {
      {"Send names the destination's action", [&] { v.sendButton->mouseEntered(); }, "search"},
      {"discard takes over", [&] { v.discardButton->mouseEntered(); }, "close"},
      {"leaving Send withdraws nothing", [&] { v.sendButton->mouseExited(); }, "close"},
      {"leaving discard withdraws its own", [&] { v.discardButton->mouseExited(); }, "none"},
      {"feedback", [&] { v.feedbackButton->mouseEntered(); }, "submit_feedback"},
      {"the same prompt again changes nothing", [&] { w.bubble->hoverPrompts().setActionHoverPrompt(BubbleActionHoverPrompt::feedback, true, "pointer"); }, "submit_feedback"},
      {"a redo control that is not shown", [&] { w.bubble->hoverPrompts().setActionHoverPrompt(BubbleActionHoverPrompt::redo, true, "pointer"); }, "submit_feedback"},
      {"a click clears it", [&] { v.feedbackButton->mouseExited(); v.discardButton->mouseEntered(); w.bubble->actionBar().discardClicked(); }, "none"},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_STREQ(promptText(w.bubble->hoverPrompts().actionHoverPrompt()), step.current) << step.name;
  }
  // Eight steps give seven changes. Three of them (the late exit from Send, the repeated prompt
  // and the redo that isn't shown) forward nothing, and the last step forwards three. Going from
  // Send to discard sends close directly, with no none in between.
  EXPECT_EQ(forwarded, (std::vector<std::string>{"search", "close", "none", "submit_feedback", "none", "close", "none"}));
  // Send's width depends on its title, so it is read from the laid-out surface and rounded like
  // the logged value. The other controls in the log are a fixed 44 points wide.
  const auto sendWidth = std::to_string(static_cast<int>(std::lround(v.sendButtonSurface->frame.size.width)));
  EXPECT_EQ(w.lines("[ActionHover]"),
            (std::vector<std::string>{
                "[ActionHover] prompt=search visible=true reason=pointer actionWidth=" + sendWidth + " state=recording",
                "[ActionHover] prompt=close visible=true reason=pointer actionWidth=44 state=recording",
                "[ActionHover] prompt=close visible=false reason=pointer actionWidth=44 state=recording",
                "[ActionHover] prompt=submit_feedback visible=true reason=pointer actionWidth=44 state=recording",
                "[ActionHover] prompt=submit_feedback visible=false reason=pointer actionWidth=44 state=recording",
                "[ActionHover] prompt=close visible=true reason=pointer actionWidth=44 state=recording",
                "[ActionHover] prompt=close visible=false reason=close_clicked actionWidth=44 state=recording",
            }));

  // The recording's end withdraws a prompt still up (logged before the new
  // state is stored).
  v.discardButton->mouseExited();
  v.discardButton->mouseEntered();
  w.bubble->setActivityState(S::finishing);
  EXPECT_FALSE(w.bubble->hoverPrompts().actionHoverPrompt());
  EXPECT_EQ(w.lines("[ActionHover]").back(),
            "[ActionHover] prompt=close visible=false reason=recording_lifecycle actionWidth=44 state=recording");
}

// Runs the thumbs-down acknowledgement with and without reduced motion: symbol, tint, label,
// prompt, announcement and animation when it appears, and their return when it ends. Only the
// spring depends on the motion setting.
TEST(ControlBubble, AThumbsDownIsAcknowledgedForTwoSecondsAfterTheLatestClick) {
  for (const bool reduce : {false, true}) {
    BubbleWorld w;
    w.bubble->reduceToolbarMotionForTesting = reduce;
    int thumbsDown = 0;
    w.observer.onThumbsDownFeedback = [&] { ++thumbsDown; };
    w.recordBesideField();
    const auto& feedback = *w.bubble->views().feedbackButton;

    w.bubble->actionBar().feedbackClicked();
    EXPECT_EQ(thumbsDown, 1);
    EXPECT_TRUE(w.bubble->hoverPrompts().isFeedbackAcknowledgementVisible());
    EXPECT_EQ(feedback.symbolName, "checkmark");
    EXPECT_EQ(feedback.contentTintColor, std::optional<std::string>("systemGreen"));
    EXPECT_EQ(feedback.accessibilityLabel, "Feedback noted");
    EXPECT_STREQ(promptText(w.bubble->hoverPrompts().actionHoverPrompt()), "feedback_noted");
    // Posted from the feedback control at medium priority, and journalled.
    const std::vector<platform::Announcement> noted{
        {"Feedback noted", platform::AnnouncementPriority::medium, feedback.identifier()}};
    EXPECT_EQ(w.desktop.announcements().posted(), noted);
    // The same announcement is checked in the journal, where the medium priority is written as the
    // number 50 and the control by its identifier.
    const auto journalled = w.desktop.journal().entries(platform::Announcements::kJournalKind);
    ASSERT_EQ(journalled.size(), 1u);
    EXPECT_EQ(journalled[0].fields, (std::map<std::string, std::string>{
                                        {"element", "feedback"}, {"priority", "50"}, {"text", "Feedback noted"}}));
    const auto* pop = feedback.animation("feedbackAcknowledgement");
    if (reduce) {
      EXPECT_FALSE(pop) << "no spring under Reduce Motion";
    } else {
      ASSERT_TRUE(pop);
      EXPECT_EQ(pop->kind, platform::Animation::Kind::spring);
      EXPECT_EQ(pop->keyPath, "transform.scale");
      EXPECT_EQ(pop->values, (std::vector<double>{0.8, 1.0}));
      EXPECT_EQ(pop->stiffness, 240);
      EXPECT_EQ(pop->damping, 20);
    }

    // The first click alone would expire at 2 s. The second comes at 1.5 s and moves the end to
    // 3.5 s, so 1999 ms later, at 3.499 s, the acknowledgement still shows, and one more
    // millisecond removes it.
    w.advance(1500ms);
    w.bubble->actionBar().feedbackClicked();  // a second click restarts the two seconds
    w.advance(1999ms);
    EXPECT_TRUE(w.bubble->hoverPrompts().isFeedbackAcknowledgementVisible()) << "3.5 s after the first click";
    w.advance(1ms);
    EXPECT_FALSE(w.bubble->hoverPrompts().isFeedbackAcknowledgementVisible());
    EXPECT_EQ(feedback.symbolName, "hand.thumbsdown");
    EXPECT_EQ(feedback.accessibilityLabel, "Report a problem");
    EXPECT_FALSE(feedback.animation("feedbackAcknowledgement"));
    EXPECT_FALSE(w.bubble->hoverPrompts().actionHoverPrompt());
    // The second click logs and announces a new shown without a hidden in between, so restarting
    // isn't treated as an end. One expiry follows for the two clicks.
    EXPECT_EQ(w.lines("[FeedbackAcknowledgement]"),
              (std::vector<std::string>{"[FeedbackAcknowledgement] phase=shown state=recording",
                                        "[FeedbackAcknowledgement] phase=shown state=recording",
                                        "[FeedbackAcknowledgement] phase=hidden reason=expired"}));
    EXPECT_EQ(w.desktop.announcements().texts(), (std::vector<std::string>{"Feedback noted", "Feedback noted"}));

    // The draft losing its words, or the recording ending, takes it down at once.
    w.bubble->actionBar().feedbackClicked();
    // Losing the words ends the acknowledgement with its own reason. The words come back at once
    // because the feedback control is needed for another click, which the end of the recording
    // then cuts short.
    w.bubble->setDraftHasVisibleWords(false);
    w.bubble->setDraftHasVisibleWords(true);
    w.advance(300ms);  // the bar has launched again
    w.bubble->actionBar().feedbackClicked();
    w.bubble->setActivityState(S::finishing);
    // Goes past the two-second limits of both interrupted acknowledgements. A timer that was still
    // live would add a second expired line to the three expected below.
    w.advance(3s);
    const auto lines = w.lines("[FeedbackAcknowledgement] phase=hidden");
    EXPECT_EQ(lines, (std::vector<std::string>{"[FeedbackAcknowledgement] phase=hidden reason=expired",
                                              "[FeedbackAcknowledgement] phase=hidden reason=draft_empty",
                                              "[FeedbackAcknowledgement] phase=hidden reason=recording_lifecycle"}))
        << "an expiry after a clearing does nothing";
  }
}

}  // namespace
}  // namespace rz

namespace rz {
namespace {

// The leftmost and rightmost x of a path's points (its curves' control
// points included).
std::pair<double, double> horizontalExtent(const platform::Path& path) {
  using K = platform::Path::Element::Kind;
  // The starting values lie far outside any drawing, so the first point replaces both. A path
  // without points returns them unchanged, with low above high.
  double low = 1e9, high = -1e9;
  auto take = [&](double x) {
    low = std::min(low, x);
    high = std::max(high, x);
  };
  for (const auto& e : path.elements()) {
    // A curve stays within the hull of its end and control points, and an arc is counted below as
    // its full circle. The range can therefore be wider than the ink but never narrower, which
    // makes it a strict test for staying inside the button.
    if (e.kind == K::move || e.kind == K::line || e.kind == K::curve) take(e.point.x);
    if (e.kind == K::curve) {
      take(e.control1.x);
      take(e.control2.x);
    }
    if (e.kind == K::arc) {
      take(e.center.x - e.radius);
      take(e.center.x + e.radius);
    }
  }
  return {low, high};
}

// Send shows the destination's own action as drawn: a terminal's "Enter "
// with the return key after it, a titled action's title with its glyph to
// the right (the comment bubble raised a point more), a message's paper
// plane; and its hover names that action above the speech bubble.
TEST(ControlBubble, SendDrawsEachPresentationsTitleAndGlyph) {
  using P = DestinationSendPresentation;
  using G = ActionGlyph;
  using H = BubbleActionHoverPrompt;
  // The fonts are built here from size and weight and compared with those of the recorded text, so
  // a change to either in the button shows up as a mismatch.
  const auto titledFont = platform::Font::system(19, platform::FontWeight::medium);
  const auto terminalFont = platform::Font::monospacedSystem(16, platform::FontWeight::medium);
  struct Row {
    P presentation;
    const char* title;  // "": the paper plane only
    std::optional<G> attachment;
    std::optional<G> image;
    double lift;
    H prompt;
  };
  const Row rows[] = {
      {P::message, "", std::nullopt, std::nullopt, 1, H::send},
      {P::webMessage, "", std::nullopt, std::nullopt, 1, H::send},
      {P::terminal, "Enter ", G::returnKey, std::nullopt, 1, H::enter},
      {P::search, "Search", std::nullopt, G::search, 1, H::search},
      {P::post, "Post", std::nullopt, G::post, 1, H::post},
      {P::reply, "Reply", std::nullopt, G::reply, 1, H::reply},
      {P::comment, "Comment", std::nullopt, G::comment, 2, H::comment},
      {P::addAndReturn, "Go", std::nullopt, G::addAndReturn, 1, H::addAndReturn},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(rawText(row.presentation));
    BubbleWorld w;
    std::vector<std::optional<H>> prompts;
    w.observer.onActionHoverPromptChange = [&](std::optional<H> prompt) { prompts.push_back(prompt); };
    w.recordBesideField();
    w.bubble->setDestinationSendPresentation(row.presentation);
    const auto& send = *w.bubble->views().sendButton;
    // Here titled means that the glyph is a separate image. A terminal has a title too, but its
    // return key is attached to the text, so it counts as not titled and doesn't use the trailing
    // layout.
    const bool titled = row.image.has_value();

    EXPECT_EQ(send.title, row.title);
    EXPECT_EQ(send.symbolName, std::string(*row.title ? "" : "paperplane.fill"));
    EXPECT_EQ(send.titleAttachment, row.attachment);
    EXPECT_EQ(send.image.has_value(), titled);
    if (titled) {
      EXPECT_EQ(send.image->glyph, *row.image);
      EXPECT_EQ(send.image->side, 23);
      EXPECT_EQ(send.image->accessibilityDescription, row.title) << "the image is described by the title";
    }
    EXPECT_EQ(send.cell.usesTrailingActionLayout, titled);
    EXPECT_EQ(send.cell.iconOpticalLift, row.lift);

    // What is drawn: the title in its font, then the glyph to its right,
    // inside the button.
    platform::RecordingGraphicsContext drawn;
    // Paints the button alone and not the whole panel, so the strokes recorded belong to Send.
    // That is what allows the check for exactly one glyph.
    send.paint(drawn);
    const auto texts = drawn.of(platform::DrawingOperation::Kind::text);
    const auto strokes = drawn.of(platform::DrawingOperation::Kind::strokePath);
    if (*row.title) {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0].text, row.title);
      EXPECT_EQ(texts[0].font, row.attachment ? terminalFont : titledFont);
      // The text's origin is its left end, so adding the measured width gives the right one. For
      // Enter the width includes the trailing space, which is the only gap demanded there; titled
      // actions must leave 12 points more.
      const double titleEnd = texts[0].origin.x + platform::textWidth(row.title, texts[0].font);
      ASSERT_EQ(strokes.size(), 1u) << "one glyph";
      // The line of an image is scaled with its side of 23 points: 2.0 × 23 / 24 is about 1.917.
      // The attached return key has its own thinner line of about 1.667.
      EXPECT_NEAR(strokes[0].lineWidth, row.attachment ? 1.6666666666666667 : 2.0 * 23 / 24, 1e-9);
      EXPECT_EQ(strokes[0].cap, platform::LineCap::round);
      const auto [left, right] = horizontalExtent(strokes[0].path);
      // A titled action keeps 12 points between its title and its image.
      EXPECT_GE(left, titleEnd + (titled ? 12 : 0)) << "right of the title";
      EXPECT_LE(right, send.bounds().size.width) << "inside the button";
      EXPECT_GT(texts[0].origin.x, 0) << "inside the button";
    } else {
      EXPECT_TRUE(texts.empty());
    }

    // The hover names the action above the speech bubble.
    w.bubble->views().sendButton->mouseEntered();
    ASSERT_FALSE(prompts.empty());
    EXPECT_EQ(prompts.back(), std::optional<H>(row.prompt));
  }
}

// The configured glass strength darkens the shared capsule once on either
// system: before the newer glass as the black wash of a plain view (nothing
// else fills the capsule), from it as the glass's own tint (a light
// backdrop's black).
TEST(ControlBubble, TheGlassStrengthDarkensTheCapsuleOnceOnEitherSystem) {
  for (const int os : {15, 26}) {
    SCOPED_TRACE("macOS " + std::to_string(os));
    test::ControlBubbleWorld w(os);
    w.recordBesideField();
    const auto& capsule = *w.bubble->views().sharedCapsuleSurface;
    platform::RecordingGraphicsContext drawn;
    platform::drawView(drawn, *w.bubble->panel()->contentView());
    // The capsule is matched by shape, in its own coordinates with the origin at zero. Fills of
    // any other path in the panel are skipped, so the counts concern the shared capsule alone.
    const Rect shape{{0, 0}, capsule.frame.size};
    int washes = 0;
    int capsuleFills = 0;
    for (const auto& fill : drawn.of(platform::DrawingOperation::Kind::fillPath)) {
      if (fill.path != platform::Path::roundedRect(shape, capsule.cornerRadius)) continue;
      ++capsuleFills;
      if (fill.color == platform::Color::black(0.2)) ++washes;
    }
    EXPECT_EQ(washes, 1);
    // Before system 26 the wash must be the only fill, so one fill and one wash are the same
    // operation. From 26 on the number of other fills is left open, and only the single wash is
    // required.
    if (os < 26) {
      EXPECT_EQ(capsuleFills, 1) << "no material under the wash";
    }
  }
}

// The undo and redo controls name themselves, so a user of VoiceOver (or the
// desktop's press by name) finds them.
TEST(ControlBubble, UndoAndRedoAreNamedForAccessibility) {
  BubbleWorld w;
  w.recordBesideField();
  std::vector<std::string> calls;
  w.observer.onCorrectionUndo = [&](uint64_t id) {
    calls.push_back("undo " + std::to_string(id));
    return true;
  };
  w.observer.onRedo = [&](const std::string& id) {
    calls.push_back("redo " + id);
    return true;
  };
  CorrectionUndoOffer undo;
  undo.sessionID = 3;
  undo.correction.id = 5;
  ASSERT_TRUE(w.bubble->draftOffers().presentCorrectionUndo(undo));
  // Gives the new control time to move into the bar before it is pressed by name; the redo below
  // waits likewise.
  w.advance(300ms);
  std::string why;
  EXPECT_TRUE(platform::pressPanelControl(w.desktop, "Undo last dictation change", &why)) << why;
  ASSERT_TRUE(w.bubble->draftOffers().presentRedo({"step-1", 3}));
  w.advance(300ms);
  EXPECT_TRUE(platform::pressPanelControl(w.desktop, "Redo last undone dictation change", &why)) << why;
  EXPECT_EQ(calls, (std::vector<std::string>{"undo 5", "redo step-1"}));
}

// A click on Send carries the keys held with it: Command asks for
// Command-Return, as the tool tip promises; the Return hotkey never does.
TEST(ControlBubble, SendWithCommandHeldAsksForCommandReturn) {
  struct Row {
    const char* name;
    platform::EventFlags held;
    SubmissionShortcut expected;
  } rows[] = {
      {"plain click", {}, SubmissionShortcut::returnKey},
      {"Command held", {.command = true}, SubmissionShortcut::commandReturn},
      {"Command and Shift held", {.command = true, .shift = true}, SubmissionShortcut::commandReturn},
      {"Option held", {.option = true}, SubmissionShortcut::returnKey},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BubbleWorld w;
    std::vector<SubmissionShortcut> sent;
    w.observer.onSend = [&](SubmissionShortcut shortcut) { sent.push_back(shortcut); };
    w.recordBesideField();
    std::string why;
    ASSERT_TRUE(platform::pressPanelControl(w.desktop, "send", &why, row.held)) << why;
    // The same press where the Send button is drawn.
    const auto& button = *w.bubble->views().sendButton;
    // Converting to no view yields coordinates within the panel. The panel's origin is added below
    // to reach the desktop point that clickAt() expects, so the click follows the bar wherever it
    // was placed.
    const Point middle = button.convertRect(button.bounds(), nullptr).center();
    const Point origin = w.bubble->panel()->frame.origin;
    EXPECT_TRUE(platform::clickAt(w.desktop, {origin.x + middle.x, origin.y + middle.y}, row.held));
    EXPECT_EQ(sent, (std::vector<SubmissionShortcut>{row.expected, row.expected}));
  }
}

// The delete-word hotkey reports what its owner did: only a word taken back
// counts as performed (and so as dispatched).
TEST(ControlBubbleHotkeys, DeleteWordReportsWhetherTheOwnerDeletedAWord) {
  struct Row {
    const char* name;
    std::optional<bool> ownerDeletes;  // none: no owner
    bool performed;
  } rows[] = {
      {"a word deleted", true, true},
      {"nothing to delete", false, false},
      {"no owner", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BubbleWorld w;
    w.recordBesideField();
    w.bubble->setWordDeleteAvailable(true);
    int asked = 0;
    // Tests whether a value is present, not what it is: the row with false still gets an owner,
    // one that is asked and declines. Only the empty value detaches the observer.
    if (row.ownerDeletes) {
      w.observer.onDeleteWord = [&] {
        ++asked;
        return *row.ownerDeletes;
      };
    } else {
      w.bubble->setObserver(nullptr);
    }
    // The hotkey is available in all three rows, even without an owner, since this depends on the
    // control and not on who listens. The difference appears only in the result of performing it,
    // where send reports success without an owner but this action reports failure.
    ASSERT_TRUE(w.bubble->actionBar().canPerformHotkey(BubbleHotkeyAction::deleteWord));
    EXPECT_EQ(w.bubble->actionBar().performHotkey(BubbleHotkeyAction::deleteWord), row.performed);
    EXPECT_EQ(asked, row.ownerDeletes ? 1 : 0);
  }
}

}  // namespace
}  // namespace rz
