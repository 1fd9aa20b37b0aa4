// The gesture objects: what a hold would act on by dictation state and
// pending work, how long its target stays valid, the selection put back
// after release, and the lazily built objects' own callbacks.

#include "coordination/GestureObjects.h"

#include <gtest/gtest.h>

#include "accessibility/editor_desktop.h"
#include "coordination/PointerDestinations.h"
#include "coordination/fake_gesture_flow.h"
#include "foundation/DiagnosticRepeatGate.h"
#include "foundation/captured_diagnostics.h"
#include "gestures/MouseHoldActivation.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using platform::Point;
using platform::Rect;
using State = DictationController::State;

// The field's frame runs from x 200 to 500 and y 200 to 240, so this is its centre. The opaque
// point lies in window 9, which covers x 1000 to 1300 and y 100 to 400.
constexpr Point kFieldPoint{350, 220};  // Quartz, inside the editor's field
constexpr Point kOpaquePoint{1100, 200};
// Process, window number 7 as on the field element, and a flag. The resolver hands this out as the
// window identity of the field.
const TrackpadWindowIdentity kEditorWindow{test::kEditor, 7, false};

// One desktop, flow and set of gesture objects; a table row builds its own.
struct HoldWorld {
  // The world starts idle with the editor in front and a field that resolves, so a row has to
  // state only what it changes.
  HoldWorld() {
    test::addEditorOtherAndSpotlight(desktop_);
    field_ = desktop_.addElement({.pid = test::kEditor, .role = "AXTextField", .frame = Rect{{200, 200}, {300, 40}},
                                  .windowNumber = 7, .settable = {"AXValue"}});
    // Kept apart from `field_` so that a row can make the resolver find something else, or
    // nothing, while the original element stays at hand.
    resolvedField_ = field_;
    desktop_.addWindow({.number = 9, .ownerPid = test::kOther, .frame = {{1000, 100}, {300, 300}}});
    desktop_.setFrontmost(test::kEditor);
    // The gate is shared by the whole process and outlives a world. It is flushed here because the
    // tests compare exact lines, which must not depend on what an earlier row logged.
    DiagnosticRepeatGate::shared().flush();
    // Ignores the points and reads the members at call time, so a change made after a target
    // exists shows up the next time the target resolves its point. It captures `this`, so a world
    // has to stay where it was built.
    flow_->doubleTapResolver = [this](Point, Point) -> std::optional<std::pair<EditableDestination, std::string>> {
      if (!resolvedField_) return std::nullopt;
      EditableDestination destination{.target = *resolvedField_, .capturedProcessIdentifier = resolvedPID_,
                                      .windowServerIdentity = resolvedWindow_};
      return std::pair{destination, std::string("hit_test")};
    };
  }

  // The opaque probe passes at `kOpaquePoint` over the other application.
  void opaqueWindowUnderThePointer() {
    // Without this the ordinary field would still resolve and the opaque probe would not be the
    // one to answer.
    resolvedField_.reset();
    desktop_.setFrontmost(test::kOther);
    // The pointer location counts y from the bottom, the Quartz point from the top: 900 - 200 =
    // 700. The two must name the same spot, or the capture is rejected with
    // `cursor_point_mismatch`.
    desktop_.pointer().setLocation({kOpaquePoint.x, 900 - kOpaquePoint.y});
    desktop_.pointer().setSystemCursor(platform::Cursor::iBeam());
    // Besides making the hit test fail, this set error is what the table test looks at to choose
    // `kOpaquePoint` over `kFieldPoint`.
    ax_.hitError = ax::kCannotComplete;
    opaqueAnswer_ = OpaqueIBeamTarget{.processIdentifier = test::kOther, .window = {9, test::kOther, {}}};
  }

  // The bracket is left open so that both the `[MouseHoldTarget]` and `[MouseHoldSelection]` lines
  // are covered.
  std::vector<std::string> holdLines() { return diagnostics_.messages("[MouseHold"); }

  // The order of the members matters from here down. Later ones take references to earlier ones,
  // so `objects_` stands last: it is built when the rest exists and destroyed before any of it.
  test::CapturedDiagnostics diagnostics_;
  platform::SimulatedDesktop desktop_;
  test::ScriptedAccessibility ax_{desktop_.accessibility()};
  // Takes the scripted `ax_` rather than the desktop's own accessibility, so that `hitError`
  // reaches the code under test.
  AXFacilities facilities_{ax_, desktop_.workspace(), desktop_.screens(), desktop_.windows(), platform::Runtime::clock(), platform::MainLoop::shared()};
  ax::Element field_;
  std::optional<ax::Element> resolvedField_;
  std::optional<int32_t> resolvedPID_ = test::kEditor;
  std::optional<TrackpadWindowIdentity> resolvedWindow_ = kEditorWindow;
  // Empty by default, so the opaque probe finds nothing unless a test asks for it. The callback
  // given to `pointer_` reads it anew on each call.
  std::optional<OpaqueIBeamTarget> opaqueAnswer_;
  PointerDestinations pointer_{{facilities_, desktop_.windowInfoList(), desktop_.pointer(), desktop_.events(),
                                platform::systemScheduler(), platform::MainLoop::shared()},
                               [this](Point) { return opaqueAnswer_; },
                               [] { return false; }};
  // Tests reset this pointer to play the coordinator going away, so nothing in the fixture may
  // keep a second strong reference to it.
  std::shared_ptr<test::FakeGestureFlow> flow_ = std::make_shared<test::FakeGestureFlow>();
  int selectionCaptures_ = 0;
  // What the restorer reports as put back. The pair 2 and 5 comes out in the flow's record as
  // `setSelection 2,5`; an empty value means there was nothing to restore.
  std::optional<std::pair<int64_t, int64_t>> restoredRange_ = std::pair<int64_t, int64_t>{2, 5};
  int restores_ = 0;
  // An optional, so that a test can destroy the gesture objects while the flow and a hold taken
  // from them live on.
  std::optional<GestureObjects> objects_{std::in_place, facilities_, flow_, pointer_, platform::systemScheduler(),
                                         platform::MainLoop::shared(),
                                         [this](const AXElement&) -> std::optional<MouseHoldSelection::Restorer> {
                                           // Counts when a selection is remembered, which happens
                                           // as the target is made. `restores_` below counts the
                                           // restorer actually running, which may come later or
                                           // not at all.
                                           ++selectionCaptures_;
                                           return MouseHoldSelection::Restorer([this] {
                                             ++restores_;
                                             return restoredRange_;
                                           });
                                         }};
};

// The single-case tests use the inherited world directly. The table tests build a new one per row
// instead.
class GestureObjectsTest : public ::testing::Test, public HoldWorld {};

TEST_F(GestureObjectsTest, HoldTargetByStateAndPendingWork) {
  const std::string rejected = "[MouseHoldTarget] phase=rejected reason=";
  const struct {
    const char* name;
    // Applied before the target is asked for; the validity tests further down apply theirs
    // afterwards.
    std::function<void(HoldWorld&)> change;
    bool target;
    // Whether the target carries a callback for the release. It goes with remembering a selection,
    // so it also gives the expected capture count: one for the idle field, none for the opaque
    // window, which offers no element to read.
    bool afterRelease;
    // The exact lines in order. Onboarding, secure input and a point without a screen log the same
    // idle line with both pending flags false, so the log alone does not tell them apart.
    std::vector<std::string> lines;
  } rows[] = {
      {"idle over a field", [](auto&) {}, true, true, {"[MouseHoldTarget] phase=prepared action=dictate"}},
      {"recovery offered", [](auto& t) { t.flow_->state = State::recoveryAvailable; }, true, false,
       {"[MouseHoldTarget] phase=prepared action=present_recovery"}},
      {"finishing", [](auto& t) { t.flow_->state = State::finishing; }, false, false,
       {rejected + "engine_or_transaction state=finishing insertionPending=false focusPending=false"}},
      {"asking for permission", [](auto& t) { t.flow_->state = State::requestingPermission; }, false, false,
       {rejected + "engine_or_transaction state=requestingPermission insertionPending=false focusPending=false"}},
      {"recovering", [](auto& t) { t.flow_->state = State::recovering; }, false, false,
       {rejected + "engine_or_transaction state=recovering insertionPending=false focusPending=false"}},
      {"insertion pending", [](auto& t) { t.flow_->pastePending = true; }, false, false,
       {rejected + "engine_or_transaction state=idle insertionPending=true focusPending=false"}},
      {"focus commitment pending", [](auto& t) { t.flow_->focusPending = true; }, false, false,
       {rejected + "engine_or_transaction state=idle insertionPending=false focusPending=true"}},
      {"onboarding hides the presentation", [](auto& t) { t.flow_->suppressed = true; }, false, false,
       {rejected + "engine_or_transaction state=idle insertionPending=false focusPending=false"}},
      {"secure input", [](auto& t) { t.flow_->secureInput = true; }, false, false,
       {rejected + "engine_or_transaction state=idle insertionPending=false focusPending=false"}},
      {"point without an AppKit equivalent", [](auto& t) { t.desktop_.screens().setScreens({}); }, false, false,
       {rejected + "engine_or_transaction state=idle insertionPending=false focusPending=false"}},
      {"field without a process", [](auto& t) { t.resolvedPID_.reset(); }, false, false,
       {rejected + "no_editable_target"}},
      {"nothing under the point", [](auto& t) { t.resolvedField_.reset(); }, false, false,
       {"[OpaqueIBeamCapture] action=rejected reason=cursor_point_mismatch", rejected + "no_editable_target"}},
      {"opaque text cursor", [](auto& t) { t.opaqueWindowUnderThePointer(); }, true, false,
       {"[MouseHoldTarget] phase=prepared action=dictate"}},
      {"recording, on another field", [](auto& t) { t.flow_->state = State::recording; }, false, false, {}},
      {"recording, on the recording field",
       [](auto& t) {
         t.flow_->state = State::recording;
         // Recording by itself yields no target. This flag makes the difference, and neither case
         // logs a line.
         t.flow_->recordingFieldMatches = true;
       },
       true, false, {}},
  };
  for (const auto& row : rows) {
    HoldWorld t;
    row.change(t);
    const Point point = t.ax_.hitError ? kOpaquePoint : kFieldPoint;
    auto target = t.objects_->developmentMouseHoldTarget(point, false);
    EXPECT_EQ(target.has_value(), row.target) << row.name;
    if (target) {
      EXPECT_EQ(static_cast<bool>(target->afterRelease), row.afterRelease) << row.name;
    }
    EXPECT_EQ(t.selectionCaptures_, row.afterRelease ? 1 : 0) << row.name << ": the selection is remembered";
    std::vector<std::string> lines;
    // Collects the hold and opaque capture lines in one list, since the order between the two
    // kinds is checked too. Other diagnostics are left out.
    for (auto& line : t.diagnostics_.messages("[")) {
      if (line.starts_with("[MouseHold") || line.starts_with("[OpaqueIBeamCapture]")) lines.push_back(line);
    }
    EXPECT_EQ(lines, row.lines) << row.name;
  }
}

// While recording, a hold on the recording field ends in a paste instead of a new dictation, and
// the flow is told which trigger caused it.
TEST_F(GestureObjectsTest, RecordingFieldTargetPastesWithTheHoldTrigger) {
  flow_->state = State::recording;
  flow_->recordingFieldMatches = true;
  auto target = objects_->developmentMouseHoldTarget(kFieldPoint, false);
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->remainsValid(kFieldPoint));
  EXPECT_TRUE(target->activate(kFieldPoint));
  EXPECT_EQ(flow_->calls, std::vector<std::string>{"paste mouse_hold"});
  EXPECT_TRUE(flow_->activations.empty()) << "no new dictation starts";
  // The target asks the flow again on each check instead of keeping the answer from when it was
  // made.
  flow_->recordingFieldMatches = false;
  EXPECT_FALSE(target->remainsValid(kFieldPoint));
}

TEST_F(GestureObjectsTest, FieldTargetIsInvalidatedByAnyChangeSinceItWasMade) {
  const struct {
    const char* name;
    std::function<void(HoldWorld&)> change;
    bool valid;
  } rows[] = {
      {"nothing changed", [](auto&) {}, true},
      {"dictation left idle", [](auto& t) { t.flow_->state = State::recording; }, false},
      {"Space switched", [](auto& t) { ++t.flow_->spaceSequence; }, false},
      {"field's application left the front", [](auto& t) { t.desktop_.setFrontmost(test::kOther); }, false},
      {"insertion started", [](auto& t) { t.flow_->pastePending = true; }, false},
      {"focus commitment started", [](auto& t) { t.flow_->focusPending = true; }, false},
      {"onboarding hides the presentation", [](auto& t) { t.flow_->suppressed = true; }, false},
      {"secure input", [](auto& t) { t.flow_->secureInput = true; }, false},
      {"another field under the point",
       [](auto& t) { t.resolvedField_ = ax::Element{t.field_.identity + 1000, test::kEditor}; }, false},
      {"same field, another window in front", [](auto& t) { t.resolvedWindow_ = TrackpadWindowIdentity{test::kOther, 9, false}; },
       false},
      {"nothing under the point", [](auto& t) { t.resolvedField_.reset(); }, false},
      {"point without an AppKit equivalent", [](auto& t) { t.desktop_.screens().setScreens({}); }, false},
  };
  for (const auto& row : rows) {
    HoldWorld t;
    auto target = t.objects_->developmentMouseHoldTarget(kFieldPoint, false);
    ASSERT_TRUE(target) << row.name;
    // The target already exists here, so the row tests the comparison with what it captured. The
    // replaced element keeps the editor's process and differs only in identity, and the replaced
    // window keeps the field, so each part is seen to count by itself.
    row.change(t);
    EXPECT_EQ(target->remainsValid(kFieldPoint), row.valid) << row.name;
  }
}

// With no element to compare, validity rests on the front process, the captured window and the
// Space. Changing the window from 9 to 10 within the same process is enough to end it.
TEST_F(GestureObjectsTest, OpaqueTargetIsValidWhileItsProcessIsFrontAndItsWindowUnderThePoint) {
  const struct {
    const char* name;
    std::function<void(HoldWorld&)> change;
    bool valid;
  } rows[] = {
      {"nothing changed", [](auto&) {}, true},
      {"another application in front", [](auto& t) { t.desktop_.setFrontmost(test::kEditor); }, false},
      {"another window of the same process", [](auto& t) { t.opaqueAnswer_->window.windowID = 10; }, false},
      {"no window captured any more", [](auto& t) { t.opaqueAnswer_.reset(); }, false},
      {"Space switched", [](auto& t) { ++t.flow_->spaceSequence; }, false},
  };
  for (const auto& row : rows) {
    HoldWorld t;
    t.opaqueWindowUnderThePointer();
    auto target = t.objects_->developmentMouseHoldTarget(kOpaquePoint, false);
    ASSERT_TRUE(target) << row.name;
    row.change(t);
    EXPECT_EQ(target->remainsValid(kOpaquePoint), row.valid) << row.name;
  }
}

TEST_F(GestureObjectsTest, ExistingFocusIsRequiredOnlyWhenAsked) {
  // The field resolves, but the desktop has no focused element yet. The refusal is silent, unlike
  // the rejections in the first table.
  EXPECT_FALSE(objects_->developmentMouseHoldTarget(kFieldPoint, true)) << "the field has no focus";
  EXPECT_EQ(holdLines(), std::vector<std::string>{}) << "without a line";
  EXPECT_TRUE(objects_->developmentMouseHoldTarget(kFieldPoint, false));

  desktop_.setFocusedElement(field_);
  auto target = objects_->developmentMouseHoldTarget(kFieldPoint, true);
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->remainsValid(kFieldPoint));
  // The requirement stays with the target: losing focus later makes both the check and the
  // activation fail, and no activation reaches the flow.
  desktop_.setFocusedElement(std::nullopt);
  EXPECT_FALSE(target->remainsValid(kFieldPoint)) << "focus left the field";
  EXPECT_FALSE(target->activate(kFieldPoint));
  EXPECT_TRUE(flow_->activations.empty());
}

TEST_F(GestureObjectsTest, SelectionComesBackOnlyForTheActivationTheHoldStarted) {
  // An accepted hold that reached recording on the field.
  auto startRecording = [](test::FakeGestureFlow& flow) {
    // Captures a reference, not the shared pointer. A hook that owned its own flow would keep it
    // alive and defeat the row that releases the coordinator.
    flow.onActivation = [&flow] {
      flow.state = State::recording;
      flow.phase = GestureInteractionPhase::recording;
      flow.focusCommitted = true;
      flow.generation = 7;
    };
  };
  const struct {
    const char* name;
    std::function<void(HoldWorld&)> beforeActivation;
    std::function<void(HoldWorld&)> beforeRelease;
    bool restored;
  } rows[] = {
      {"same activation, same field", [&](auto& t) { startRecording(*t.flow_); }, [](auto&) {}, true},
      {"the hold was refused", [](auto& t) { t.flow_->acceptsActivation = false; }, [](auto&) {}, false},
      {"focus never committed",
       [&](auto& t) {
         startRecording(*t.flow_);
         // Replaces the hook installed on the line above. It sets the same state, phase and
         // generation but leaves `focusCommitted` alone, so that flag is the only thing that can
         // stop the restoration.
         t.flow_->onActivation = [f = t.flow_.get()] {
           f->state = State::recording;
           f->phase = GestureInteractionPhase::recording;
           f->generation = 7;
         };
       },
       [](auto&) {}, false},
      {"a later activation", [&](auto& t) { startRecording(*t.flow_); }, [](auto& t) { t.flow_->generation = 8; },
       false},
      {"recording already finishing", [&](auto& t) { startRecording(*t.flow_); },
       [](auto& t) { t.flow_->state = State::finishing; }, false},
      {"Space switched", [&](auto& t) { startRecording(*t.flow_); }, [](auto& t) { ++t.flow_->spaceSequence; },
       false},
      {"application switched", [&](auto& t) { startRecording(*t.flow_); },
       [](auto& t) { ++t.flow_->applicationSequence; }, false},
      {"insertion started", [&](auto& t) { startRecording(*t.flow_); }, [](auto& t) { t.flow_->pastePending = true; },
       false},
      {"destination replaced", [&](auto& t) { startRecording(*t.flow_); },
       [](auto& t) { t.flow_->currentDestination->target = ax::Element{t.field_.identity + 1000, test::kEditor}; },
       false},
      {"destination forgotten", [&](auto& t) { startRecording(*t.flow_); },
       [](auto& t) { t.flow_->currentDestination.reset(); }, false},
      {"coordinator released", [&](auto& t) { startRecording(*t.flow_); }, [](auto& t) { t.flow_.reset(); }, false},
  };
  for (const auto& row : rows) {
    HoldWorld t;
    auto target = t.objects_->developmentMouseHoldTarget(kFieldPoint, false);
    ASSERT_TRUE(target && target->afterRelease) << row.name;
    // Names the same field and window as the target, so the destination matches unless a row
    // replaces or forgets it.
    t.flow_->currentDestination = EditableDestination{.target = t.field_, .windowServerIdentity = kEditorWindow};
    row.beforeActivation(t);
    const bool accepted = target->activate(kFieldPoint);
    EXPECT_EQ(accepted, t.flow_->acceptsActivation) << row.name;
    // Weak, because a strong copy would keep the flow alive through the row that resets `flow_`.
    std::weak_ptr<test::FakeGestureFlow> watched = t.flow_;
    row.beforeRelease(t);
    // Called even after a refused hold or a released coordinator; the callback itself has to
    // decide that there is nothing to do.
    target->afterRelease();
    // A failed check must stop before the restorer runs, not merely before the flow is told the
    // range.
    EXPECT_EQ(t.restores_, row.restored ? 1 : 0) << row.name;
    const std::vector<std::string> selection = {"setSelection 2,5"};
    if (auto flow = watched.lock()) {
      EXPECT_EQ(flow->calls, row.restored ? selection : std::vector<std::string>{}) << row.name;
    }
    // One line exactly when the selection is not restored, whichever check failed, and none on
    // success.
    const auto unavailable = t.diagnostics_.messages("[MouseHoldSelection] phase=restore outcome=recording_unavailable");
    EXPECT_EQ(unavailable.size(), row.restored ? 0u : 1u) << row.name;
  }
}

TEST_F(GestureObjectsTest, NothingToPutBackLeavesTheDestinationAlone) {
  restoredRange_.reset();
  auto target = objects_->developmentMouseHoldTarget(kFieldPoint, false);
  ASSERT_TRUE(target);
  flow_->currentDestination = EditableDestination{.target = field_, .windowServerIdentity = kEditorWindow};
  flow_->onActivation = [f = flow_.get()] {
    f->state = State::recording;
    f->phase = GestureInteractionPhase::recording;
    f->focusCommitted = true;
    f->generation = 1;
  };
  ASSERT_TRUE(target->activate(kFieldPoint));
  target->afterRelease();
  // The restorer did run, so the checks on the activation passed. Its empty answer is what keeps
  // `setSelection` from being called.
  EXPECT_EQ(restores_, 1);
  EXPECT_TRUE(flow_->calls.empty());
  EXPECT_TRUE(diagnostics_.messages("[MouseHoldSelection]").empty()) << "the restorer speaks for itself";
}

TEST_F(GestureObjectsTest, LazyObjectsAreBuiltOnceAndTheirCallbacksFollowTheFlow) {
  // The `created` accessors only look. Asking them must not build the object, or the expectations
  // on `busy` below could not tell whether a callback had done so.
  EXPECT_FALSE(objects_->createdMouseHold());
  EXPECT_FALSE(objects_->createdMouseSpeechAnticipation());
  EXPECT_FALSE(objects_->createdFirstTapSpeechAnticipation());
  EXPECT_FALSE(objects_->createdMicrophonePrewarm());

  auto& hold = objects_->developmentMouseHold();
  EXPECT_EQ(&objects_->developmentMouseHold(), &hold);
  EXPECT_EQ(&objects_->firstTapSpeechAnticipation(), &objects_->firstTapSpeechAnticipation());
  EXPECT_NE(&objects_->firstTapSpeechAnticipation(), &objects_->mouseSpeechAnticipation())
      << "each gesture has its own preparation";
  EXPECT_EQ(&objects_->productionFirstTapMicrophonePrewarm(), &objects_->productionFirstTapMicrophonePrewarm());

  // The anticipated hold prepares only while idle.
  HoldWorld busy;
  busy.flow_->state = State::recording;
  busy.objects_->developmentMouseHold().onAnticipatedHold();
  EXPECT_FALSE(busy.objects_->createdMouseSpeechAnticipation());
  busy.flow_->state = State::idle;
  busy.objects_->developmentMouseHold().onAnticipatedHold();
  EXPECT_TRUE(busy.objects_->createdMouseSpeechAnticipation());

  // The hold's resolver asks without requiring focus, and answers nothing
  // once the coordinator is gone.
  EXPECT_TRUE(hold.resolve(kFieldPoint));
  // Holds on to the object past the reset below, as a callback still in flight might. `hold` is
  // only a reference and must not be used after that.
  auto kept = objects_->createdMouseHold();
  objects_.reset();
  EXPECT_FALSE(kept->resolve(kFieldPoint));
  // No result to check here: with the gesture objects gone, these two calls only have to return
  // without touching them.
  kept->onAnticipatedHold();
  kept->onAnticipationEnded(true, "released");
}

TEST_F(GestureObjectsTest, ReleasedCoordinatorLeavesEveryCallbackFalse) {
  auto target = objects_->developmentMouseHoldTarget(kFieldPoint, false);
  ASSERT_TRUE(target);
  flow_.reset();
  EXPECT_FALSE(target->remainsValid(kFieldPoint));
  EXPECT_FALSE(target->activate(kFieldPoint));
  EXPECT_FALSE(objects_->developmentMouseHoldTarget(kFieldPoint, false));
  auto anticipation = objects_->makeSpeechAnticipation();
  // The interval is still answered without a flow, even for an anticipation made after the
  // release.
  EXPECT_EQ(anticipation->expirationMilliseconds(), 5000);
}

}  // namespace
}  // namespace rz
