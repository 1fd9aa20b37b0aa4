// Turning a pointer position into a destination: the double tap's grown
// frame, the focused field, the opaque text-cursor probe's decisions and
// logs, and the hover target's validity checks.

#include "coordination/PointerDestinations.h"

#include <gtest/gtest.h>

#include "accessibility/AccessibilityProbeProgress.h"
#include "accessibility/editor_desktop.h"
#include "coordination/fake_gesture_flow.h"
#include "foundation/DiagnosticRepeatGate.h"
#include "foundation/MainActorWatchdog.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using platform::Point;
using platform::Rect;
using State = DictationController::State;

// The field's Quartz frame 200,200 300×40 is AppKit 200,660 300×40 on the
// 900-point-high primary screen.
constexpr Rect kFieldAppKit{{200, 660}, {300, 40}};
// In AppKit coordinates this is 350,680, since 900 - 220 = 680. Many calls below pass both forms
// of the same point, AppKit first and Quartz second.
constexpr Point kFieldCentre{350, 220};
// A window of the other application that Accessibility cannot see into.
constexpr Point kOpaquePoint{1100, 200};

// Common ground for both fixtures: an editor field that can be hit, a window of another
// application that answers no hit test once an error is scripted, and a capture function replaced
// by a recorder. Tests change the desktop or the scripted answers and then ask destinations_
// again.
class PointerDestinationsTest : public ::testing::Test {
 protected:
  PointerDestinationsTest() {
    test::addEditorOtherAndSpotlight(desktop_);
    field_ = desktop_.addElement({.pid = test::kEditor, .role = "AXTextField", .frame = Rect{{200, 200}, {300, 40}},
                                  .windowNumber = 7, .settable = {"AXValue"}});
    desktop_.addWindow({.number = 9, .ownerPid = test::kOther, .frame = {{1000, 100}, {300, 300}}});
    // The gate is shared by the whole process. Without the flush, a line logged by an earlier test
    // could be held back here and an expected message would be missing.
    DiagnosticRepeatGate::shared().flush();
  }

  // Passes the scripted accessibility and not the desktop's own, so that the hit errors and
  // unreadable processes set on ax_ reach the code under test.
  AXFacilities facilities() { return {ax_, desktop_.workspace(), desktop_.screens(), desktop_.windows(), world_.clock(), world_.mainThread()}; }
  // The pointer resting at a Quartz point under the given cursor.
  void pointerAt(Point quartz, platform::Cursor cursor = platform::Cursor::iBeam()) {
    // The pointer's location is set in AppKit coordinates, so the Quartz height is turned over on
    // the 900-point screen: 200 becomes 700.
    desktop_.pointer().setLocation({quartz.x, 900 - quartz.y});
    desktop_.pointer().setSystemCursor(cursor);
  }

  test::CapturedDiagnostics diagnostics_;
  test::TestWorld world_;
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  // Wraps the desktop's accessibility. A test can force the result of a hit test, make a process
  // identifier unreadable, or run something before each timed call.
  test::ScriptedAccessibility ax_{desktop_.accessibility()};
  ax::Element field_;
  std::vector<Point> captures_;
  std::optional<OpaqueIBeamTarget> captureAnswer_;
  std::vector<std::string> operationsDuringCapture_;
  // Declared last because its initialiser calls facilities(), which refers to the world, the
  // desktop and ax_. The capture function notes the point and the operation active at that moment,
  // then returns the answer the test has prepared.
  PointerDestinations destinations_{{facilities(), desktop_.windowInfoList(), desktop_.pointer(), desktop_.events(),
                                     world_.scheduler(), world_.mainThread()},
                                    [this](Point point) {
                                      captures_.push_back(point);
                                      operationsDuringCapture_.push_back(
                                          MainActorOperation::shared().observation().at("activeOperation"));
                                      return captureAnswer_;
                                    },
                                    [] { return false; }};
};

// The Quartz point stays at the field's centre in every row, so the hit test always finds the
// field and only the AppKit point decides. The field spans 200..500 by 660..700 there: 198.5 is
// 1.5 points outside and accepted, 197.5 is 2.5 outside and refused.
TEST_F(PointerDestinationsTest, DoubleTapCountsUpToTwoPointsOutsideTheField) {
  const struct {
    const char* name;
    Point appKit;
    bool accepted;
  } rows[] = {
      {"inside", {350, 680}, true},
      {"1.5 left", {198.5, 680}, true},      {"2.5 left", {197.5, 680}, false},
      {"1.5 right", {501.5, 680}, true},     {"2.5 right", {502.5, 680}, false},
      {"1.5 below", {350, 658.5}, true},     {"2.5 below", {350, 657.5}, false},
      {"1.5 above", {350, 701.5}, true},     {"2.5 above", {350, 702.5}, false},
  };
  for (const auto& row : rows) {
    auto destination = destinations_.productDoubleTapEditableDestination(row.appKit, kFieldCentre);
    EXPECT_EQ(destination.has_value(), row.accepted) << row.name;
  }

  // A point in the two-point margin is accepted, yet the frame reported is the field's real one.
  // The margin serves the acceptance test and must not leak into the destination.
  auto destination = destinations_.productDoubleTapEditableDestination({198.5, 680}, kFieldCentre);
  ASSERT_TRUE(destination);
  EXPECT_EQ(destination->target, field_);
  EXPECT_EQ(destination->frame, kFieldAppKit);
  EXPECT_EQ(destination->capturedProcessIdentifier, test::kEditor);
  EXPECT_EQ(destination->windowServerIdentity, (TrackpadWindowIdentity{test::kEditor, 7, false}));
  EXPECT_FALSE(destination->activationSelection);
  const auto& detection = destination->detection;
  EXPECT_EQ(detection.element, field_);
  EXPECT_EQ(detection.screenPoint, kFieldCentre);
  EXPECT_EQ(detection.evidence, "raw global double tap over verified editable target");
  EXPECT_EQ(detection.role, "AXTextField");
  EXPECT_EQ(detection.appName, "Editor");
  EXPECT_EQ(detection.interactionAppKitFrame, kFieldAppKit);
  EXPECT_FALSE(detection.verifiedSystemSearch);
}

TEST_F(PointerDestinationsTest, DoubleTapWithoutAFieldOrItsFrameFindsNothing) {
  const struct {
    const char* name;
    std::function<void()> change;
    Point quartz;
  } rows[] = {
      {"nothing under the point", [] {}, {50, 850}},
      {"hit test fails", [this] { ax_.hitError = ax::kCannotComplete; }, kFieldCentre},
      {"frame unreadable", [this] { desktop_.updateElement(field_, [](auto& d) { d.errors["AXPosition"] = ax::kNoValue; }); },
       kFieldCentre},
      {"no screen to convert against", [this] { desktop_.screens().setScreens({}); }, kFieldCentre},
  };
  // Saved before the rows run, because the last one removes every screen and each round has to
  // start with them again.
  const auto screens = desktop_.screens().screens();
  for (const auto& row : rows) {
    ax_.hitError.reset();
    desktop_.updateElement(field_, [](auto& d) { d.errors.clear(); });
    desktop_.screens().setScreens(screens);
    // The unchanged desktop must give a destination first; otherwise a row could pass because of
    // something left over from the row before and not because of its own change.
    ASSERT_TRUE(destinations_.productDoubleTapEditableDestination({350, 680}, kFieldCentre)) << row.name;
    row.change();
    EXPECT_FALSE(destinations_.productDoubleTapEditableDestination({350, 680}, row.quartz)) << row.name;
  }
}

TEST_F(PointerDestinationsTest, UnreadableProcessLeavesTheDestinationWithoutProcessOrName) {
  // The name is looked up through the process, so losing the process identifier loses both, while
  // the field, its frame and the destination itself survive.
  ax_.unreadablePid.insert(field_.identity);
  auto destination = destinations_.productDoubleTapEditableDestination({350, 680}, kFieldCentre);
  ASSERT_TRUE(destination);
  EXPECT_FALSE(destination->capturedProcessIdentifier);
  EXPECT_FALSE(destination->detection.appName);
  EXPECT_EQ(destination->frame, kFieldAppKit) << "the rest of the destination stands";

  // A readable process without a name gives the process alone.
  desktop_.addApplication({.pid = 777, .bundleIdentifier = "com.example.nameless", .localizedName = ""});
  desktop_.addWindow({.number = 30, .ownerPid = 777, .frame = {{100, 500}, {400, 200}}});
  auto nameless = desktop_.addElement(
      {.pid = 777, .role = "AXTextField", .frame = Rect{{150, 550}, {200, 30}}, .windowNumber = 30, .settable = {"AXValue"}});
  // The centre of the new field, 250,565 in Quartz, is 250,335 in AppKit, as 900 - 565 = 335.
  auto other = destinations_.productDoubleTapEditableDestination({250, 335}, {250, 565});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->target, nameless);
  EXPECT_EQ(other->capturedProcessIdentifier, 777);
  EXPECT_FALSE(other->detection.appName);
}

TEST_F(PointerDestinationsTest, InsideAProbeTheHitTestAndProcessReadsAreMeasured) {
  // Simulated time passes only when it is advanced, so each timed call is made to cost 6 ms.
  // Without this the stages would measure nothing, and the check for at least 5 ms below would
  // fail.
  ax_.beforeTimedCall = [&] { world_.scheduler().advance(std::chrono::milliseconds(6)); };
  // The same question asked outside a probe, as the yardstick: measuring may add timings but must
  // not change the answer.
  const auto plain = destinations_.productDoubleTapEditableDestination({350, 680}, kFieldCentre);

  auto progress = std::make_shared<AccessibilityProbeProgress>(world_.clock());
  std::optional<EditableDestination> measured;
  {
    // Timings go to this progress only while the binding lives, so the braces end the measurement
    // before the snapshot is read.
    AccessibilityProbeTimingContext::Binding binding(progress);
    measured = destinations_.productDoubleTapEditableDestination({350, 680}, kFieldCentre);
  }
  ASSERT_TRUE(plain && measured);
  EXPECT_EQ(measured->target, plain->target);
  EXPECT_EQ(measured->capturedProcessIdentifier, plain->capturedProcessIdentifier);
  std::set<std::string> stages;
  for (const auto& stage : progress->snapshot(world_.clock().systemUptime()).stages) {
    EXPECT_GE(stage.milliseconds, 5) << stage.stage;
    stages.insert(stage.stage);
  }
  EXPECT_TRUE(stages.contains("ax.hit_test"));
  EXPECT_TRUE(stages.contains("ax.get_pid"));
}

// Focus replaces the hit test on this road, so the point 5,5, far from the field, is merely
// carried along as the screen point.
TEST_F(PointerDestinationsTest, FocusedFieldIsAcceptedWhereverThePointIs) {
  EXPECT_FALSE(destinations_.developmentFocusedEditableDestination({5, 5})) << "nothing focused";

  desktop_.setFocusedElement(field_);
  auto destination = destinations_.developmentFocusedEditableDestination({5, 5});
  ASSERT_TRUE(destination);
  EXPECT_EQ(destination->target, field_);
  EXPECT_EQ(destination->detection.evidence, "raw global double tap with verified focused editable target");
  EXPECT_EQ(destination->detection.screenPoint, (Point{5, 5}));
  EXPECT_EQ(destination->frame, kFieldAppKit);
  EXPECT_FALSE(destination->detection.interactionAppKitFrame) << "the target's own interaction frame, absent";
  EXPECT_EQ(destination->capturedProcessIdentifier, test::kEditor);

  // The double tap refuses a field whose frame it cannot read, because it must hold the point
  // against it. Here the point does not decide, so the destination stands without a frame.
  desktop_.updateElement(field_, [](auto& d) { d.errors["AXSize"] = ax::kNoValue; });
  destination = destinations_.developmentFocusedEditableDestination({5, 5});
  ASSERT_TRUE(destination) << "an unreadable frame is no rejection";
  EXPECT_FALSE(destination->frame);
  EXPECT_FALSE(destination->detection.interactionAppKitFrame);
}

// The rows follow the probe's gates. The pointer must rest at the point under an I-beam, then the
// hit test must fail with cannotComplete or apiDisabled in a trusted process, and only then is a
// window captured. A success, another error or missing trust ends the probe before the capture.
TEST_F(PointerDestinationsTest, OpaqueProbeDecisionsAndTheirLines) {
  // Stands for what a successful capture returns; the point 1100,200 lies inside window 9, which
  // spans 1000..1300 by 100..400.
  const OpaqueIBeamTarget captured{.processIdentifier = test::kOther,
                                   .bundleIdentifier = "com.example.other",
                                   .quartzPoint = kOpaquePoint,
                                   .window = {9, test::kOther, {{1000, 100}, {300, 300}}}};
  const std::string rejected = "[OpaqueIBeamCapture] action=rejected ";
  const struct {
    const char* name;
    std::function<void()> change;
    bool captures;  // the capture is asked
    std::optional<OpaqueIBeamTarget> answer;
    std::optional<std::string> line;
    DiagnosticLevel level = DiagnosticLevel::notice;
  } rows[] = {
      {"arrow cursor", [this] { pointerAt(kOpaquePoint, platform::Cursor::arrow()); }, false, {},
       rejected + "reason=cursor_point_mismatch"},
      {"pointer 1.5 points away", [this] { pointerAt({kOpaquePoint.x + 1.5, kOpaquePoint.y}); }, false, {},
       rejected + "reason=cursor_point_mismatch"},
      {"pointer unreadable", [this] { desktop_.pointer().setLocationReadable(false); }, false, {},
       rejected + "reason=cursor_point_mismatch"},
      {"hit test succeeds", [this] { ax_.hitError = ax::kSuccess; }, false, {},
       rejected + "hitError=0 explicitVeto=none"},
      {"not trusted", [this] { desktop_.accessibility().setTrusted(false); }, false, {},
       rejected + "hitError=-25204 explicitVeto=none"},
      {"another hit error", [this] { ax_.hitError = ax::kFailure; }, false, {},
       rejected + "hitError=-25200 explicitVeto=none"},
      {"no capturable window", [] {}, true, std::nullopt, rejected + "hitError=-25204 reason=window_identity_unavailable",
       DiagnosticLevel::warning},
      {"disabled application, no capturable window", [this] { ax_.hitError = ax::kAPIDisabled; }, true, std::nullopt,
       rejected + "hitError=-25211 reason=window_identity_unavailable", DiagnosticLevel::warning},
      {"captured", [] {}, true, captured, std::nullopt},
      // Last: the window stays.
      {"over the system search window",
       [this] { desktop_.addWindow({.number = 11, .ownerPid = test::kSpotlight, .frame = {{1050, 150}, {200, 100}}}); },
       false, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    // A capture of its own for each row, so the count of lines below covers this row alone. The
    // flush that follows matters as well: the first three rows expect the same message, and the
    // gate would hold back its repeats.
    test::CapturedDiagnostics diagnostics;
    DiagnosticRepeatGate::shared().flush();
    desktop_.accessibility().setTrusted(true);
    desktop_.pointer().setLocationReadable(true);
    desktop_.setFrontmost(test::kOther);
    pointerAt(kOpaquePoint);
    ax_.hitError = ax::kCannotComplete;
    captures_.clear();
    operationsDuringCapture_.clear();
    captureAnswer_ = row.answer;
    // Runs after all the defaults are set again, so the row's change is the one that counts and
    // nothing but the added search window carries over.
    row.change();

    auto result = destinations_.opaqueIBeamDestination(kOpaquePoint);
    EXPECT_EQ(result.has_value(), row.answer.has_value()) << row.name;
    if (result) {
      EXPECT_EQ(result->window.windowID, 9u) << row.name;
    }
    EXPECT_EQ(captures_.size(), row.captures ? 1u : 0u) << row.name;
    if (row.captures) {
      // The capture has to run inside the named operation, so that time spent in it on the main
      // thread is attributed to the probe.
      EXPECT_EQ(operationsDuringCapture_, std::vector<std::string>{"opaque_target_probe"}) << row.name;
    }
    EXPECT_EQ(MainActorOperation::shared().observation().at("activeOperation"), "unattributed")
        << row.name << ": the operation is closed on every return";
    auto events = diagnostics.events("[OpaqueIBeamCapture]");
    ASSERT_EQ(events.size(), row.line ? 1u : 0u) << row.name;
    if (row.line) {
      EXPECT_EQ(events[0].message, *row.line) << row.name;
      // The cursor mismatch lines are checked for their text alone; the level is compared for the
      // other rejections.
      if (!row.line->ends_with("cursor_point_mismatch")) {
        EXPECT_EQ(events[0].level, row.level) << row.name;
      }
    }
  }
}

TEST_F(PointerDestinationsTest, CursorMismatchIsLoggedOnceThenSuppressed) {
  desktop_.setFrontmost(test::kOther);
  pointerAt({kOpaquePoint.x + 1.5, kOpaquePoint.y});
  // Every probe is refused, whether or not its line is written: the gate thins out the log and
  // leaves the decision alone.
  for (int probe = 0; probe < 3; ++probe) EXPECT_FALSE(destinations_.opaqueIBeamDestination(kOpaquePoint));
  EXPECT_EQ(diagnostics_.messages("[OpaqueIBeamCapture]"),
            std::vector<std::string>{"[OpaqueIBeamCapture] action=rejected reason=cursor_point_mismatch"});
}

// Adds a gesture flow whose sequences 3 and 4 match the numbers the tests hand to hoverTarget, and
// whose remembered destination is the field. A target made from it is valid until one of these
// facts changes.
class HoverTargetTest : public PointerDestinationsTest {
 protected:
  HoverTargetTest() {
    flow_->applicationSequence = 3;
    flow_->spaceSequence = 4;
    flow_->currentDestination = EditableDestination{.target = field_};
  }
  // The only lasting owner of the flow, so that resetting it really ends the flow and shows how a
  // target behaves afterwards.
  std::shared_ptr<test::FakeGestureFlow> flow_ = std::make_shared<test::FakeGestureFlow>();
};

TEST_F(HoverTargetTest, ValidOnlyWhileIdleUnobstructedAndOnTheSameElementApplicationAndSpace) {
  // Same process, different identity: belonging to the same application is not enough to count as
  // the same element.
  const ax::Element other{field_.identity + 1000, test::kEditor};
  const struct {
    const char* name;
    std::function<void(test::FakeGestureFlow&)> change;
    bool valid;
  } rows[] = {
      {"unchanged", [](auto&) {}, true},
      {"recording", [](auto& f) { f.state = State::recording; }, false},
      {"recovery offered", [](auto& f) { f.state = State::recoveryAvailable; }, false},
      {"onboarding hides the presentation", [](auto& f) { f.suppressed = true; }, false},
      {"secure input", [](auto& f) { f.secureInput = true; }, false},
      {"insertion pending", [](auto& f) { f.pastePending = true; }, false},
      {"focus commitment pending", [](auto& f) { f.focusPending = true; }, false},
      {"application switched", [](auto& f) { ++f.applicationSequence; }, false},
      {"Space switched", [](auto& f) { ++f.spaceSequence; }, false},
      {"destination forgotten", [](auto& f) { f.currentDestination.reset(); }, false},
      {"another field remembered", [other](auto& f) { f.currentDestination->target = other; }, false},
  };
  for (const auto& row : rows) {
    // Each row changes a copy, so one row's recording state or raised sequence does not reach the
    // next. The target is made before the change and has to notice it when asked.
    auto flow = std::make_shared<test::FakeGestureFlow>(*flow_);
    auto target = destinations_.hoverTarget(flow, field_, 3, 4);
    row.change(*flow);
    EXPECT_EQ(target.remainsValid(kFieldCentre), row.valid) << row.name;
    EXPECT_FALSE(target.afterRelease) << row.name;
  }
}

TEST_F(HoverTargetTest, ActivationHandsTheHoldOnInBothCoordinateSystems) {
  auto target = destinations_.hoverTarget(flow_, field_, 3, 4);
  EXPECT_TRUE(target.activate(kFieldCentre));
  ASSERT_EQ(flow_->activations.size(), 1u);
  EXPECT_EQ(flow_->activations[0].first, (Point{350, 680}));
  EXPECT_EQ(flow_->activations[0].second, kFieldCentre);

  flow_->acceptsActivation = false;
  EXPECT_FALSE(target.activate(kFieldCentre)) << "the flow's refusal is the answer";

  flow_->acceptsActivation = true;
  desktop_.screens().setScreens({});
  EXPECT_FALSE(target.activate(kFieldCentre)) << "a point without an AppKit equivalent";
  // The refused activation reached the flow and was recorded; the one without a screen stopped
  // earlier, because its point could not be converted. That gives two records for three calls.
  EXPECT_EQ(flow_->activations.size(), 2u);
}

TEST_F(HoverTargetTest, ReleasedFlowAnswersFalse) {
  auto target = destinations_.hoverTarget(flow_, field_, 3, 4);
  ASSERT_TRUE(target.remainsValid(kFieldCentre));
  // The target must not keep the flow alive. If it did, it would still answer true here, since
  // nothing else about the hover has changed.
  flow_.reset();
  EXPECT_FALSE(target.remainsValid(kFieldCentre));
  EXPECT_FALSE(target.activate(kFieldCentre));
}

TEST_F(PointerDestinationsTest, AGestureLandsOnTheRememberedFieldOnlyWhenTheElementThereIsThatField) {
  // The remembered destination: the field as the double tap found it.
  const auto remembered = destinations_.productDoubleTapEditableDestination({350, 680}, kFieldCentre);
  ASSERT_TRUE(remembered);
  // The recaptured field keeps the remembered one's facts, at the new point.
  auto recaptured = destinations_.gestureDestination({198.5, 680}, {201, 221}, remembered);
  ASSERT_TRUE(recaptured);
  EXPECT_EQ(recaptured->first.detection.screenPoint, (Point{201, 221}));
  EXPECT_EQ(recaptured->first.detection.evidence,
            "raw global double tap over verified editable target; exact raw double-tap point recaptured");
  EXPECT_EQ(recaptured->first.detection.interactionAppKitFrame, kFieldAppKit);
  EXPECT_EQ(recaptured->first.windowServerIdentity, (TrackpadWindowIdentity{test::kEditor, 7, false}));
  EXPECT_EQ(recaptured->first.capturedProcessIdentifier, test::kEditor);
  auto focusField = [this] { desktop_.setFocusedElement(field_); };
  // source names the road that found the field, or is empty when none did. The pointer road needs
  // a remembered field; without one, even a point in the middle of the field counts only through
  // focus, and focus counts only when the cursor is not an ordinary arrow.
  const struct {
    const char* name;
    std::function<void()> change;
    Point appKit;
    bool withCurrent;
    std::optional<std::string> source;
    bool ordinaryCursorLine;
  } rows[] = {
      {"on the remembered field", [] {}, {350, 680}, true, "pointer", false},
      {"1.5 points outside it: still hit-tested", [] {}, {198.5, 680}, true, "pointer", false},
      {"2.5 points outside it, nothing focused", [] {}, {197.5, 680}, true, std::nullopt, false},
      {"2.5 points outside it, the field focused", focusField, {197.5, 680}, true, "focused", false},
      {"no remembered field, the field focused", focusField, {350, 680}, false, "focused", false},
      {"focused under an arrow", [this] {
         desktop_.setFocusedElement(field_);
         pointerAt(kFieldCentre, platform::Cursor::arrow());
       }, {350, 680}, false, std::nullopt, true},
      {"another element under the point", [this] {
         desktop_.addElement({.pid = test::kEditor, .role = "AXTextField", .frame = Rect{{200, 200}, {300, 40}},
                              .windowNumber = 7, .settable = {"AXValue"}});
       }, {350, 680}, true, std::nullopt, false},
  };
  // Pointer and focus are set back for each row, but added elements are not. The row that lays a
  // second field over the first therefore comes last; its frame is identical, which shows that
  // identity decides and not position.
  for (const auto& row : rows) {
    test::CapturedDiagnostics diagnostics;
    pointerAt(kFieldCentre);
    desktop_.setFocusedElement(std::nullopt);
    row.change();
    auto found = destinations_.gestureDestination(row.appKit, kFieldCentre,
                                                  row.withCurrent ? remembered : std::nullopt);
    ASSERT_EQ(found.has_value(), row.source.has_value()) << row.name;
    if (found) {
      EXPECT_EQ(found->second, *row.source) << row.name;
      EXPECT_EQ(found->first.target, field_) << row.name;
    }
    EXPECT_EQ(diagnostics.messages("[DevelopmentTrackpadGesture] focusedDestination=ignored reason=ordinary_cursor")
                  .size(),
              row.ordinaryCursorLine ? 1u : 0u)
        << row.name;
  }

}

// The search window spans 400..1000 by 200..260 and its field 420..980 by 210..250. The first
// point, 500,230, lies in both and gives the search field without any remembered destination.
TEST_F(PointerDestinationsTest, AGestureOverTheSystemSearchWindowTriesNothingElse) {
  desktop_.addWindow({.number = 6, .ownerPid = test::kSpotlight, .frame = {{400, 200}, {600, 60}}});
  const auto search = desktop_.addElement(
      {.pid = test::kSpotlight, .role = "AXTextField", .subrole = "AXSearchField",
       .frame = Rect{{420, 210}, {560, 40}}, .windowNumber = 6,
       .attributes = {{"AXIdentifier", std::string("SpotlightSearchField")}, {"AXEnabled", true}},
       .settable = {"AXValue", "AXFocused"}});
  desktop_.setFocusedElement(search);
  pointerAt({500, 230});
  auto found = destinations_.gestureDestination({500, 670}, {500, 230}, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, "system_search");
  EXPECT_EQ(found->first.target, search);
  // The search window's edge, with no field under the point: not the
  // focused field either.
  EXPECT_FALSE(destinations_.gestureDestination({405, 695}, {405, 205}, std::nullopt));
}

}  // namespace
}  // namespace rz
