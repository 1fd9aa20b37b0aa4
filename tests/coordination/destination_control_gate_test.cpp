// The destination control gate: the cases that act at once, the one focus
// return in flight with a second press dropped, what a finished return
// decides, and a gate released while its return is outstanding.

#include "coordination/DestinationControlGate.h"

#include <gtest/gtest.h>

#include "accessibility/DestinationReturnFocusCoordinator.h"
#include "accessibility/editor_desktop.h"
#include "coordination/fake_gesture_flow.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "ui/controls/BubbleController.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using platform::Point;
using platform::Rect;
using State = DictationController::State;
using Intent = DestinationControlGate::Intent;

// Stands in for the real focus return by only recording each request. Nothing completes by itself,
// so a test can hold a return in flight, change the world, and then call the stored completion
// with the result it wants.
struct FakeFocusReturn final : DestinationControlGate::FocusReturn {
  // The request shows what the gate asked for, the token shows whether the gate has called the
  // return off, and the completion is the way back into the gate.
  struct Started {
    DestinationReturnFocusRequest request;
    platform::CancellationToken cancellation;
    Completion completion;
  };
  std::vector<Started> started;
  void restore(const DestinationReturnFocusRequest& request, platform::CancellationToken cancellation,
               Completion completion) override {
    started.push_back({request, cancellation, std::move(completion)});
  }
};

// Activation succeeds in every result, so confirmed is the one thing that varies. The stage and
// fallback words set here reappear in the gate's stage=focus line.
DestinationReturnFocusResult returned(bool confirmed) {
  DestinationReturnFocusResult result;
  result.activationAccepted = true;
  result.sourceIsFrontmost = true;
  result.focusConfirmed = confirmed;
  result.focusStage = confirmed ? "direct" : "failed";
  result.coordinateFallback = "not_attempted";
  return result;
}

// One desktop, bubble and gate; a table row builds its own.
struct GateWorld : DestinationControlGateHost {
  // The function is called afresh for each question, so a test can change the answer between two
  // questions within a single press.
  State dictationState() override { return state_(); }
  std::optional<EditableDestination> destination() override { return destination_; }
  void recordNotice(const std::string& text) override { notices_.push_back(text); }
  void playErrorSound(const std::string& reason) override { sounds_.push_back(reason); }

  // The members, the gate included, are already built when this body runs; the desktop and
  // destination are filled in afterwards, before any press.
  GateWorld() {
    test::addEditorOtherAndSpotlight(desktop_);
    field_ = desktop_.addElement({.pid = test::kEditor, .role = "AXTextField", .frame = Rect{{200, 200}, {300, 40}},
                                  .windowNumber = 7, .settable = {"AXValue"}});
    // The field belongs to the editor while another application is in front. This is what makes a
    // press need a focus return by default.
    desktop_.setFrontmost(test::kOther);
    // This frame has y 660 while the element above has y 200, so the request check can tell that
    // the captured frame was passed on rather than one read from the element.
    destination_ = EditableDestination{.target = field_,
                                       .frame = Rect{{200, 660}, {300, 40}},
                                       .capturedProcessIdentifier = test::kEditor,
                                       .windowServerIdentity = TrackpadWindowIdentity{test::kEditor, 7, false}};
    // This is the middle of the element's frame: 200 + 300 / 2 = 350 and 200 + 40 / 2 = 220. The
    // gate hands it on as the request's originalQuartzPoint.
    destination_->detection.screenPoint = {350, 220};
    // The control bubble shows the recording its controls act on.
    bubble_->setActivityState(BubbleActivityState::recording);
    bubble_->panel()->orderFrontRegardless();
  }

  // The action given to the gate does nothing but note the control's word. An empty actions_
  // therefore means the press was held back or dropped, and a repeated word would show an action
  // run twice.
  void press(Intent intent) {
    gate_->perform(intent, [this, intent] { actions_.push_back(DestinationControlGate::logWord(intent)); });
  }
  // Keeps the lines under the two tags the gate's outcomes are checked by, in logged order. Since
  // callers compare the whole list, an extra line fails them too.
  std::vector<std::string> gateLines() {
    std::vector<std::string> lines;
    for (auto& line : diagnostics_.messages("[")) {
      // The bubble's own line for the progress it began is not the gate's.
      if (line.starts_with("[CompletionProgress] action=began")) continue;
      if (line.starts_with("[RecordingDestinationReturn]") || line.starts_with("[CompletionProgress]")) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The order matters: ax_ wraps the desktop's accessibility, and gate_ is built from ax_,
  // desktop_, bubble_ and focusReturn_. Being last, the gate is also destroyed first, while all it
  // refers to is still there.
  test::CapturedDiagnostics diagnostics_;
  platform::SimulatedDesktop desktop_;
  test::ScriptedAccessibility ax_{desktop_.accessibility()};
  ax::Element field_;
  std::shared_ptr<BubbleController> bubble_ = std::make_shared<BubbleController>(true, std::chrono::seconds(10), platform::systemScheduler(),
                                                                                platform::MainLoop::shared());
  std::function<State()> state_ = [] { return State::recording; };
  std::optional<EditableDestination> destination_;
  // Shared with the gate, so the recorded returns can still be read and completed after the gate
  // has been released.
  std::shared_ptr<FakeFocusReturn> focusReturn_ = std::make_shared<FakeFocusReturn>();
  std::vector<std::string> notices_, sounds_, actions_;
  // Held in an optional so that a test can destroy the gate alone with reset() and keep the rest
  // of the world to observe what follows.
  std::optional<DestinationControlGate> gate_{
      std::in_place,
      DestinationControlGate::Dependencies{
          {ax_, desktop_.workspace(), desktop_.screens(), desktop_.windows(), platform::Runtime::clock(), platform::MainLoop::shared()}, bubble_, focusReturn_},
      *this};
};

// The fixture is itself a GateWorld, so single-story tests use its members directly, while table
// tests build a new world for each row to keep bubble state and log lines apart.
class DestinationControlGateTest : public ::testing::Test, public GateWorld {};

TEST_F(DestinationControlGateTest, ActsAtOnceWhenNoFocusReturnIsNeeded) {
  using Progress = std::optional<DevelopmentBubbleCompletionAction>;
  const auto done = Progress(DevelopmentBubbleCompletionAction::done);
  const auto send = Progress(DevelopmentBubbleCompletionAction::send);
  // Each change is applied before the press. The progress column is what the bubble shows
  // afterwards: acting at once still begins progress for add and send while recording, but close
  // and the history controls have none.
  const struct {
    const char* name;
    Intent intent;
    std::function<void(GateWorld&)> change;
    Progress progress;
  } rows[] = {
      {"idle", Intent::add, [](auto& t) { t.state_ = [] { return State::idle; }; }, std::nullopt},
      {"finishing", Intent::send, [](auto& t) { t.state_ = [] { return State::finishing; }; }, std::nullopt},
      {"recovering", Intent::close, [](auto& t) { t.state_ = [] { return State::recovering; }; }, std::nullopt},
      {"asking for permission", Intent::historyOlder,
       [](auto& t) { t.state_ = [] { return State::requestingPermission; }; }, std::nullopt},
      {"recording ends as the progress begins", Intent::add,
       [](auto& t) {
         // The counter lives inside the lambda, so the first question is answered with recording
         // and later ones with finishing. The gate begins the progress on the first answer, then
         // finds the recording over and acts without a focus return.
         t.state_ = [calls = 0]() mutable { return calls++ == 0 ? State::recording : State::finishing; };
       },
       done},
      {"no destination", Intent::send, [](auto& t) { t.destination_.reset(); }, send},
      {"no destination, history", Intent::historyNewer, [](auto& t) { t.destination_.reset(); }, std::nullopt},
      {"process cannot be told",
       Intent::close,
       [](auto& t) {
         // Both sources of the process number have to go. With only the captured one missing, the
         // gate can still read it from the element, as the last row of WhatAFinishedReturnDecides
         // shows.
         t.destination_->capturedProcessIdentifier.reset();
         t.ax_.unreadablePid.insert(t.field_.identity);
       },
       std::nullopt},
      {"focus already in the field", Intent::add, [](auto& t) { t.desktop_.setFocusedElement(t.field_); }, done},
  };
  for (const auto& row : rows) {
    GateWorld t;
    row.change(t);
    t.press(row.intent);
    // The list must hold exactly one entry, so this also rules out an action that runs twice.
    EXPECT_EQ(t.actions_, std::vector<std::string>{DestinationControlGate::logWord(row.intent)}) << row.name;
    EXPECT_EQ(t.bubble_->completionProgress().completionProgressAction(), row.progress) << row.name;
    EXPECT_TRUE(t.focusReturn_->started.empty()) << row.name;
    EXPECT_FALSE(t.gate_->focusTask()) << row.name;
    EXPECT_EQ(t.gateLines(), std::vector<std::string>{}) << row.name << ": the gate logs nothing";
  }
}

// Add and send begin their progress at the press itself, before focus is back, while the action
// waits. The log names the editor as 501 and the application in front as 502.
TEST_F(DestinationControlGateTest, EachControlAsksForItsFocusReturnUnderItsOwnWord) {
  const struct {
    Intent intent;
    const char* word;
    std::optional<DevelopmentBubbleCompletionAction> progress;
  } rows[] = {
      {Intent::add, "add", DevelopmentBubbleCompletionAction::done},
      {Intent::send, "send", DevelopmentBubbleCompletionAction::send},
      {Intent::historyOlder, "history_older", std::nullopt},
      {Intent::historyNewer, "history_newer", std::nullopt},
      {Intent::close, "close", std::nullopt},
  };
  for (const auto& row : rows) {
    GateWorld t;
    t.press(row.intent);
    EXPECT_EQ(t.gateLines(), std::vector<std::string>{"[RecordingDestinationReturn] control=" + std::string(row.word) +
                                                      " stage=requested targetPID=501 frontmostPID=502"})
        << row.word;
    EXPECT_TRUE(t.actions_.empty()) << row.word << ": the action waits for focus";
    EXPECT_EQ(t.bubble_->completionProgress().completionProgressAction(), row.progress) << row.word;
    ASSERT_EQ(t.focusReturn_->started.size(), 1u) << row.word;
    const auto& request = t.focusReturn_->started[0].request;
    // These checks trace the request back to the destination set up in GateWorld: its element,
    // process, detection point, captured frame and window identity.
    EXPECT_EQ(request.target, t.field_);
    EXPECT_EQ(request.sourcePID, test::kEditor);
    EXPECT_EQ(request.originalQuartzPoint, (Point{350, 220}));
    EXPECT_EQ(request.capturedFieldFrame, (Rect{{200, 660}, {300, 40}}));
    EXPECT_EQ(request.capturedWindowIdentity, (TrackpadWindowIdentity{test::kEditor, 7, false}));
    EXPECT_TRUE(t.gate_->focusTask());
  }
}

TEST_F(DestinationControlGateTest, OneFocusReturnAtATimeAndASecondPressIsDroppedWithItsProgressRolledBack) {
  press(Intent::send);
  ASSERT_EQ(focusReturn_->started.size(), 1u);
  // Only the bubble has moved on: the host's dictation state is still recording, which is why the
  // finished return may go ahead further down.
  EXPECT_EQ(bubble_->activityState(), BubbleActivityState::finishing) << "the progress shows finishing";

  // The second send is dropped and takes the running progress back to recording. The close that
  // follows is dropped as well, but has no progress left to roll back, so one cancelled line
  // covers both.
  press(Intent::send);
  press(Intent::close);
  EXPECT_EQ(focusReturn_->started.size(), 1u) << "no second return";
  EXPECT_TRUE(actions_.empty());
  EXPECT_EQ(bubble_->activityState(), BubbleActivityState::recording);
  // The prefix names the send control, so the dropped close does not count towards the single
  // warning expected here.
  auto warnings = diagnostics_.events("[RecordingDestinationReturn] control=send action=ignored");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "[RecordingDestinationReturn] control=send action=ignored reason=focus_return_in_flight");
  EXPECT_EQ(warnings[0].level, DiagnosticLevel::warning);
  EXPECT_EQ(diagnostics_.messages("[CompletionProgress] action=cancelled"),
            std::vector<std::string>{"[CompletionProgress] action=cancelled reason=destination_focus_blocked"})
      << "rolled back once: the second drop found it recording";
  EXPECT_EQ(diagnostics_.messages("[CompletionProgress] action=began").size(), 1u)
      << "the second press found the first one's progress still running";

  // The dropped presses left the first return untouched: its completion still runs the first send,
  // although the bubble no longer shows that press's progress.
  focusReturn_->started[0].completion(returned(true));
  EXPECT_EQ(actions_, std::vector<std::string>{"send"}) << "the first press acts once focus is back";
  EXPECT_FALSE(gate_->focusTask());
  // Ending the prefix with "stage=" leaves out the action=ignored warning, so the list holds just
  // the three steps of the first return.
  EXPECT_EQ(diagnostics_.messages("[RecordingDestinationReturn] control=send stage="),
            (std::vector<std::string>{
                "[RecordingDestinationReturn] control=send stage=requested targetPID=501 frontmostPID=502",
                "[RecordingDestinationReturn] control=send stage=activation targetPID=501 accepted=true frontmost=true",
                "[RecordingDestinationReturn] control=send stage=focus targetPID=501 focusStage=direct confirmed=true "
                "coordinateFallback=not_attempted destinationMatches=true action=continued"}));

  press(Intent::add);
  EXPECT_EQ(focusReturn_->started.size(), 2u) << "a new press after the return ended starts another";
}

// A return goes ahead when the destination still matches and focus is confirmed; close needs the
// match alone. Anything else is blocked, with a notice, an error sound and the progress rolled
// back.
TEST_F(DestinationControlGateTest, WhatAFinishedReturnDecides) {
  const struct {
    const char* name;
    Intent intent;
    bool confirmed;
    std::function<void(GateWorld&)> meanwhile;
    bool proceeds;
    // Kept apart from proceeds because an unconfirmed focus blocks add although the destination
    // matches. The match also depends on the recording: once the state is finishing it is false,
    // even with the destination unchanged.
    bool destinationMatches;
  } rows[] = {
      {"focus confirmed", Intent::add, true, [](auto&) {}, true, true},
      {"focus not confirmed", Intent::add, false, [](auto&) {}, false, true},
      {"close goes on without confirmed focus", Intent::close, false, [](auto&) {}, true, true},
      {"close, destination now another process", Intent::close, false,
       [](auto& t) { t.destination_->capturedProcessIdentifier = test::kOther; }, false, false},
      {"recording ended meanwhile", Intent::add, true, [](auto& t) { t.state_ = [] { return State::finishing; }; },
       false, false},
      {"destination forgotten meanwhile", Intent::send, true, [](auto& t) { t.destination_.reset(); }, false, false},
      {"destination pid read from its element", Intent::add, true,
       [](auto& t) { t.destination_->capturedProcessIdentifier.reset(); }, true, true},
  };
  for (const auto& row : rows) {
    GateWorld t;
    t.press(row.intent);
    ASSERT_EQ(t.focusReturn_->started.size(), 1u) << row.name;
    // The change comes after the request was made and before its completion, so it can only
    // influence the decision taken when the return ends.
    row.meanwhile(t);
    t.focusReturn_->started[0].completion(returned(row.confirmed));

    const std::string word = DestinationControlGate::logWord(row.intent);
    EXPECT_EQ(t.actions_, row.proceeds ? std::vector<std::string>{word} : std::vector<std::string>{}) << row.name;
    EXPECT_FALSE(t.gate_->focusTask()) << row.name;
    auto focusLines = t.diagnostics_.messages("[RecordingDestinationReturn] control=" + word + " stage=focus");
    ASSERT_EQ(focusLines.size(), 1u) << row.name;
    // Only the end of the line is compared, since the focusStage and confirmed values before it
    // vary with the row's result.
    EXPECT_TRUE(focusLines[0].ends_with(std::string(" destinationMatches=") + (row.destinationMatches ? "true" : "false") +
                                        " action=" + (row.proceeds ? "continued" : "blocked")))
        << row.name << ": " << focusLines[0];
    if (row.proceeds) {
      EXPECT_TRUE(t.notices_.empty()) << row.name;
      EXPECT_TRUE(t.sounds_.empty()) << row.name;
      continue;
    }
    EXPECT_EQ(t.notices_, std::vector<std::string>{
                              "Couldn\u2019t return to the editor where dictation started. Your recording is still open."})
        << row.name;
    EXPECT_EQ(t.sounds_, std::vector<std::string>{"destination_control_focus_return_failed"}) << row.name;
    // The finishing progress the press began is rolled back to recording.
    EXPECT_FALSE(t.bubble_->completionProgress().completionProgressAction()) << row.name;
    EXPECT_EQ(t.bubble_->activityState(), BubbleActivityState::recording) << row.name << ": progress rolled back";
    // Close began no progress, so there is nothing to cancel and no line; the blocked add and send
    // rows each cancel theirs once.
    EXPECT_EQ(t.diagnostics_.messages("[CompletionProgress] action=cancelled").size(),
              row.intent == Intent::close ? 0u : 1u)
        << row.name;
  }
}

// The focus return can outlive the gate, so its completion must be harmless when it arrives after
// the gate is destroyed.
TEST_F(DestinationControlGateTest, GateReleasedWithItsReturnOutstandingDoesNothingLater) {
  press(Intent::add);
  ASSERT_EQ(focusReturn_->started.size(), 1u);
  // The copy keeps the token and completion at hand, so both can be used once the gate is gone.
  auto outstanding = focusReturn_->started[0];
  gate_.reset();
  EXPECT_TRUE(outstanding.cancellation.isCancelled()) << "the return is called off";
  // Even a confirmed result must not run the action, raise a notice or touch the destroyed gate.
  outstanding.completion(returned(true));
  EXPECT_TRUE(actions_.empty());
  EXPECT_TRUE(notices_.empty());
  // The activation line is the first one a finished return logs, as the full sequence in the
  // one-at-a-time test shows, so its absence means the late completion stopped before doing
  // anything visible.
  EXPECT_TRUE(diagnostics_.messages("[RecordingDestinationReturn] control=add stage=activation").empty());
}

}  // namespace
}  // namespace rz
