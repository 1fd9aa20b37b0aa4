// The control bubble's parts driven on their own, each through a fake of the
// bubble it serves: the completion progress and the hover prompts. The views
// are those of an idle bubble on the simulated desktop (nothing of the
// bubble itself runs while it stays idle).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "control_bubble_world.h"
#include "platform/announcements.h"
#include "ui/controls/ControlBubbleCompletionProgress.h"
#include "ui/controls/ControlBubbleHoverPrompts.h"
#include "ui/controls/HoverTrackingButton.h"

namespace rz {
namespace {

using platform::Rect;
using Action = DevelopmentBubbleCompletionAction;

// ---------------------------------------------------------------------------
// The completion progress

struct FakeCompletionHost final : ControlBubbleCompletionProgressHost {
  bool recording = true;
  bool finishing = false;
  std::vector<std::string> calls;
  bool showsRecording() const override { return recording; }
  bool isFinishing() const override { return finishing; }
  Rect completionAnchorFrame(Action action) const override {
    return action == Action::send ? Rect{{300, 100}, {40, 40}} : Rect{{100, 100}, {40, 40}};
  }
  void completionBegan() override {
    finishing = true;
    calls.push_back("began");
  }
  void returnToIdle() override {
    finishing = false;
    calls.push_back("idle");
  }
  void completionTimedOut() override { calls.push_back("timed_out"); }
  void withdrawForVisibleOutcome() override { calls.push_back("withdrawn"); }
  void completionDismissed() override { calls.push_back("dismissed"); }
  std::string presentationDiagnosticDescription() const override { return "description"; }
};

struct CompletionWorld {
  test::ControlBubbleWorld world;
  FakeCompletionHost host;
  std::shared_ptr<platform::View> view;
  std::vector<std::shared_ptr<platform::View>> dots;
  std::shared_ptr<platform::View> button = platform::View::make({{0, 0}, {44, 44}}, "button");
  ControlBubbleCompletionProgress progress{host,
                                           view,
                                           dots,
                                           world.bubble->configuration(),
                                           std::chrono::seconds(10),
                                           *world.time,
                                           platform::MainLoop::shared()};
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
  for (const auto& c : cases) {
    CompletionWorld w;
    w.host.recording = c.recording;
    w.progress.beginCompletionProgress(c.action);
    EXPECT_EQ(w.progress.completionProgressAction().has_value(), c.starts) << c.name;
    EXPECT_EQ(w.progress.completionTimeoutArmed(), c.starts) << c.name;
    EXPECT_EQ(w.host.calls, c.starts ? std::vector<std::string>{"began"} : std::vector<std::string>{}) << c.name;
    if (c.starts) EXPECT_EQ(w.progress.anchor()->x, c.anchorX) << c.name;
  }
}

TEST(ControlBubbleCompletionProgress, TheTimeOutEndsAHeldProgressAndAVisibleOutcomeDisarmsIt) {
  {
    CompletionWorld w;
    w.progress.beginCompletionProgress(Action::send);
    w.world.advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"began"}));
    w.world.advance(std::chrono::milliseconds(1));
    // Idle first, then the owner hears of it with the progress gone.
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"began", "idle", "timed_out"}));
    EXPECT_FALSE(w.progress.completionProgressAction());
    EXPECT_FALSE(w.progress.completionTimeoutArmed());
    const auto lines = w.world.lines("[CompletionProgress] action=timed_out");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[CompletionProgress] action=timed_out kind=send elapsedMilliseconds=10000 description");
  }
  {
    CompletionWorld w;
    w.progress.beginCompletionProgress(Action::done);
    w.world.advance(std::chrono::seconds(2));
    w.progress.dismissCompletionProgressAfterVisibleOutcome(CompletionProgressVisibleOutcome::submissionDispatched,
                                                            "attempt");
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"began", "withdrawn", "dismissed"}));
    EXPECT_FALSE(w.progress.completionProgressAction());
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
    w.host.finishing = false;
    w.progress.dismissCompletionProgressAfterVisibleOutcome(CompletionProgressVisibleOutcome::pasteConfirmed, "a");
    EXPECT_EQ(w.host.calls, (std::vector<std::string>{"began"}));
    EXPECT_FALSE(w.progress.completionTimeoutArmed());
    EXPECT_TRUE(w.progress.completionProgressAction());
  }
}

TEST(ControlBubbleCompletionProgress, TheDotsStepWhileFinishingAndHideWhenStopped) {
  CompletionWorld w;
  ASSERT_EQ(w.dots.size(), 3u);
  EXPECT_TRUE(w.progress.completionProgressDotFramesForTesting().empty());
  w.progress.beginCompletionProgress(Action::send);
  w.progress.startAnimation();
  EXPECT_EQ(w.view->accessibilityLabel, "Finishing and sending transcription");
  EXPECT_EQ(w.progress.completionProgressDotFramesForTesting().size(), 3u);
  EXPECT_EQ(w.progress.completionProgressPhase(), 0);
  w.world.advance(std::chrono::milliseconds(132 * 4));
  EXPECT_EQ(w.progress.completionProgressPhase(), 1);  // 4 steps of a 3-phase cycle
  // Once the bubble is no longer finishing the steps end by themselves.
  w.host.finishing = false;
  w.world.advance(std::chrono::milliseconds(132 * 2));
  EXPECT_EQ(w.progress.completionProgressPhase(), 1);
  w.progress.stop();
  EXPECT_TRUE(w.progress.completionProgressDotFramesForTesting().empty());
  EXPECT_TRUE(w.view->hidden);
}

// ---------------------------------------------------------------------------
// The hover prompts

struct FakePromptsHost final : ControlBubbleHoverPromptsHost {
  BubbleActivityState state = BubbleActivityState::recording;
  bool feedbackMode = false;
  bool historyStep = true;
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
  ControlBubbleHoverPrompts prompts{host, world.bubble->views(), world.desktop.announcements(), *world.time,
                                    platform::MainLoop::shared()};
};

TEST(ControlBubbleHoverPrompts, APromptNamesAShownControlWhileRecordingAndOnlyItsOwnExitWithdrawsIt) {
  using P = BubbleActionHoverPrompt;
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
    w.prompts.setActionHoverPrompt(c.prompt, true, "pointer");
    EXPECT_EQ(w.prompts.actionHoverPrompt(), c.available ? std::optional(c.prompt) : std::nullopt) << c.name;
  }

  PromptsWorld w;
  w.prompts.setActionHoverPrompt(P::send, true, "pointer");
  w.prompts.setActionHoverPrompt(P::send, true, "pointer");  // no second change
  w.prompts.setActionHoverPrompt(P::close, true, "pointer");
  w.prompts.setActionHoverPrompt(P::send, false, "pointer");  // send's exit leaves close's prompt
  EXPECT_EQ(w.prompts.actionHoverPrompt(), std::optional(P::close));
  EXPECT_TRUE(w.v().discardButton->isPointerInside);
  w.prompts.clearActionHoverPrompt("recording_lifecycle");
  EXPECT_FALSE(w.prompts.actionHoverPrompt());
  EXPECT_FALSE(w.v().discardButton->isPointerInside);
  EXPECT_EQ(w.host.changes, (std::vector<std::optional<P>>{P::send, P::close, std::nullopt}));
  const auto lines = w.world.lines("[ActionHover]");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("prompt=close visible=false reason=recording_lifecycle"), std::string::npos) << lines[2];
}

TEST(ControlBubbleHoverPrompts, TheFeedbackAcknowledgementIsAnnouncedAndExpiresAfterTwoSeconds) {
  using P = BubbleActionHoverPrompt;
  PromptsWorld w;
  w.prompts.showFeedbackAcknowledgement();
  EXPECT_TRUE(w.prompts.isFeedbackAcknowledgementVisible());
  EXPECT_EQ(w.prompts.actionHoverPrompt(), std::optional(P::feedbackAcknowledged));
  const auto posted = w.world.desktop.announcements().posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().text, "Feedback noted");

  // A second thumbs-down restarts the two seconds.
  w.world.advance(std::chrono::milliseconds(1500));
  w.prompts.showFeedbackAcknowledgement();
  w.world.advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(w.prompts.isFeedbackAcknowledgementVisible());
  w.world.advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(w.prompts.isFeedbackAcknowledgementVisible());
  EXPECT_FALSE(w.prompts.actionHoverPrompt());
  EXPECT_EQ(w.host.acknowledgementChanges, 3);  // shown, shown again, hidden
  EXPECT_EQ(w.world.lines("[FeedbackAcknowledgement] phase=hidden reason=expired").size(), 1u);

  // Clearing an acknowledgement that is not shown does nothing.
  w.prompts.clearFeedbackAcknowledgement("recording_lifecycle");
  EXPECT_EQ(w.host.acknowledgementChanges, 3);
}

}  // namespace
}  // namespace rz
