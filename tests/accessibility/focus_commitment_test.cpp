// Focus commitment on the virtual clock: each stage as a fixture table
// (direct, after activation, after a tagged click with the pointer warped
// back, refused in the background, the search panel, activation not
// allowed, the click margin, a covering window), cancellation, the 50 ms
// click wait, and caret placement.

#include <gtest/gtest.h>

#include <filesystem>

#include "accessibility/FocusCommitment.h"
#include "accessibility/editor_desktop.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using namespace std::chrono_literals;
using platform::Point;
using platform::Rect;
using Stage = ActivationFocusStage;
using test::kEditor;
using test::kOther;
using test::kSpotlight;

// One row's expected outcome. An empty optional means that step was never reached, while false
// means it was reached and refused or not done. A direct success leaves activationAccepted empty,
// but a click without a point gives dispatched=false. Both counts cover the journal since it was
// last cleared.
struct Expected {
  Stage stage;
  bool directSetterAccepted;
  std::optional<bool> activationAccepted;
  std::optional<bool> retrySetterAccepted;
  bool permitted;
  std::optional<bool> dispatched;
  std::size_t focusWrites;
  std::size_t clicks;  // events posted
};

// Puts a text field in the editor's window 7, leaves the keyboard focus on a button elsewhere in
// that window, and runs the focus coroutine on the virtual clock. A test scripts the desktop,
// calls start() or run(), then compares the report and the journal. The members are public because
// the table's lambdas reach them through a reference to this base class, which protected access
// would not allow from the derived test classes.
class FocusCommitmentTest : public ::testing::Test {
 public:
  // Order matters here. The pad comes first so that the field can name it as parent, and its
  // hit-test redirect is added afterwards because it needs the field's identity. The journal is
  // cleared last so that the setup's own pointer warp is not counted.
  FocusCommitmentTest() {
    test::addEditorOtherAndSpotlight(desktop_);
    // Margins around the field answer the hit test with the field itself.
    pad_ = add({.pid = kEditor, .role = "AXGroup", .frame = Rect{{110, 130}, {420, 320}}, .windowNumber = 7});
    // The field spans x 120 to 520 and y 140 to 440, and the pad reaches 10 points further on each
    // side. Points just outside the field therefore still hit the pad.
    field_ = add({.pid = kEditor, .role = "AXTextArea", .frame = Rect{{120, 140}, {400, 300}}, .windowNumber = 7,
                  .parent = pad_.identity, .selectedTextRange = ax::TextRange{0, 0}, .selectedTextRangeSettable = true,
                  .value = "hello", .settable = {"AXValue", "AXFocused"}});
    desktop_.updateElement(pad_, [&](ax::ElementDescription& d) { d.hitTestRedirect = field_.identity; });
    // Covers x 130 to 180 and y 150 to 170 inside the field, so a point such as (140, 160) falls
    // on a child element and not on bare field.
    run_ = add({.pid = kEditor, .role = "AXStaticText", .frame = Rect{{130, 150}, {50, 20}}, .windowNumber = 7,
                .parent = field_.identity});
    // Holds the focus at the start. Without it the field could already be focused and the stages
    // after the direct one would have nothing to prove.
    other_ = add({.pid = kEditor, .role = "AXButton", .frame = Rect{{700, 600}, {50, 20}}, .windowNumber = 7});
    desktop_.setFocusedElement(other_);
    desktop_.pointer().warp({10, 10});
    desktop_.journal().clear();
  }
  ax::Element add(ax::ElementDescription description) { return desktop_.addElement(std::move(description)); }
  AXFacilities desktop() { return {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), world_.clock(), world_.mainThread()}; }
  FocusFacilities facilities() { return {desktop(), desktop_.events(), desktop_.pointer(), world_.scheduler(), {}}; }

  // Launches the coroutine and runs it up to its first timed wait, without moving the clock. The
  // earlier report is dropped first, so a stale result can't satisfy a check.
  void start(ax::Element element, std::optional<Point> point, bool allows, platform::CancellationToken token = {}) {
    report_.reset();
    // The closure is kept in a member because the coroutine reads its captures through the closure
    // object, which must outlive every suspension. Assigning a new one destroys the old, so call
    // start() again only once the previous run has delivered its report.
    body_ = [this, element, point, allows, token]() -> platform::Task<void> {
      report_ = co_await FocusCommitment::focusEditorAfterActivation(facilities(), element, point, allows, token);
    };
    platform::spawnOnMain(body_());
    world_.drain();
  }
  // One virtual second is far more than the 50 ms click wait, so a missing report is a failure. A
  // default report is then returned so that the caller's checks can go on without reading an empty
  // optional.
  ActivationFocusReport run(ax::Element element, std::optional<Point> point, bool allows) {
    start(element, point, allows);
    world_.advance(1s);
    EXPECT_TRUE(report_);
    return report_.value_or(ActivationFocusReport{});
  }
  // Counts come from the whole journal, so clear it before the run being checked. Two runs without
  // a clear between them add up, which is harmless only where zero entries are expected.
  void expect(const char* name, const ActivationFocusReport& r, const Expected& e) {
    EXPECT_EQ(r.stage, e.stage) << name;
    EXPECT_EQ(r.directSetterAccepted, e.directSetterAccepted) << name;
    EXPECT_EQ(r.activationAccepted, e.activationAccepted) << name;
    EXPECT_EQ(r.retrySetterAccepted, e.retrySetterAccepted) << name;
    EXPECT_EQ(r.targetClickPermitted, e.permitted) << name;
    EXPECT_EQ(r.targetClickDispatched, e.dispatched) << name;
    std::size_t focusWrites = 0;
    for (const auto& write : desktop_.journal().entries("accessibilityWrite")) {
      // Writes to other attributes are left out; the count is about attempts to set the focus.
      if (write.field("attribute") == "AXFocused") ++focusWrites;
    }
    EXPECT_EQ(focusWrites, e.focusWrites) << name;
    const auto clicks = desktop_.journal().entries("eventPosted");
    EXPECT_EQ(clicks.size(), e.clicks) << name;
    // The journal stores fields as text, so the tag is compared in its decimal form. Each posted
    // event must carry it, not just the first of a click.
    for (const auto& click : clicks) EXPECT_EQ(click.field("userData"), std::to_string(0x435552534F52)) << name;
  }

  test::TestWorld world_;
  // Bound to world_, which must stay declared above it because members are initialized in
  // declaration order.
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  ax::Element pad_, field_, run_, other_;
  std::optional<ActivationFocusReport> report_;
  std::function<platform::Task<void>()> body_;
};

// Each row stops the sequence at a different point: direct write, activation with a second write,
// then a click. The report must show how far it got, and the journal must agree with what was
// written and posted.
TEST_F(FocusCommitmentTest, StagesFromFixtures) {
  struct Case {
    const char* name;
    std::function<void(FocusCommitmentTest&)> fixture;
    std::optional<Point> point;
    bool allows;
    Expected expected;
  };
  // Inside the field, but clear of the text run and of the pad's margin.
  const Point inField{300, 300};
  const Case cases[] = {
      {"direct", nullptr, inField, true, {Stage::direct, true, std::nullopt, std::nullopt, false, std::nullopt, 1, 0}},
      {"after activation: the first write is ignored",
       [](FocusCommitmentTest& t) {
         // The first write is accepted by the setter yet moves nothing, so directSetterAccepted is
         // true while the stage is not direct. Success is judged by reading the focus back; the
         // second write, after activation, brings it to two writes and no click.
         t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFirstFocusWrites = 1; });
       },
       inField, true, {Stage::afterActivation, true, true, true, false, std::nullopt, 2, 0}},
      {"after a tagged click at the gesture point",
       [](FocusCommitmentTest& t) {
         // Both writes are accepted and have no effect, which leaves the click to move the focus.
         // One click is two posted events.
         t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
       },
       Point{300, 300}, true, {Stage::afterTargetClick, true, true, true, true, true, 2, 2}},
      {"background application: nothing written",
       [](FocusCommitmentTest& t) { t.desktop_.setFrontmost(kOther); },
       inField, true, {Stage::failed, false, false, std::nullopt, false, std::nullopt, 0, 0}},
      {"activation not allowed: no click either",
       [](FocusCommitmentTest& t) {
         // With activation not allowed, activationAccepted is false and the sequence ends there:
         // one write, no retry, and dispatched stays empty because the click step is not reached.
         t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
       },
       inField, false, {Stage::failed, true, false, std::nullopt, false, std::nullopt, 1, 0}},
      {"activation refused, click still decides",
       [](FocusCommitmentTest& t) {
         t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
         // The activation is tried and refused here, and that does not end the sequence. The
         // report shows the same false as the row above, but the retry and the click still follow.
         t.desktop_.setApplicationBehaviour(kEditor, {.refusesActivation = true});
       },
       inField, true, {Stage::afterTargetClick, true, false, true, true, true, 2, 2}},
      {"no fallback point",
       [](FocusCommitmentTest& t) {
         // Activation and the second write still happen without a point. Only the click needs one,
         // so it is reported as not permitted and not dispatched.
         t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
       },
       std::nullopt, true, {Stage::failed, true, true, true, false, false, 2, 0}},
      {"1.5 points outside the field is eligible",
       [](FocusCommitmentTest& t) {
         t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
         // Clicks are posted but change nothing, so this row tests eligibility alone. The field
         // starts at x 120 and the point is at 118.5, which is 1.5 points outside and still
         // permitted.
         t.desktop_.events().setClicksApplied(false);
       },
       Point{118.5, 300}, true, {Stage::failed, true, true, true, true, true, 2, 2}},
      {"2.5 points outside the field is not",
       [](FocusCommitmentTest& t) {
         // At x 117.5 the point is still on the pad, which begins at 110 and answers with the
         // field. The refusal therefore comes from the distance of 2.5 points and not from the hit
         // test.
         t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
       },
       Point{117.5, 300}, true, {Stage::failed, true, true, true, false, false, 2, 0}},
      {"a text run below the field is never vetoed",
       [](FocusCommitmentTest& t) {
         // The point (140, 160) lies on the text run, a child of the field. A hit on a descendant
         // has to count as a hit on the field.
         t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
       },
       Point{140, 160}, true, {Stage::afterTargetClick, true, true, true, true, true, 2, 2}},
      {"another application's window over the field vetoes the click",
       [](FocusCommitmentTest& t) {
         t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
         // Window 9 covers 250 to 450 on both axes and so includes (300, 300). The element added
         // inside it gives the hit test something of the other process to answer with.
         t.desktop_.addWindow({.number = 9, .ownerPid = kOther, .frame = {{250, 250}, {200, 200}}});
         t.add({.pid = kOther, .role = "AXGroup", .frame = Rect{{250, 250}, {200, 200}}, .windowNumber = 9});
       },
       inField, true, {Stage::failed, true, true, true, false, false, 2, 0}},
      {"no event source: permitted, not dispatched",
       [](FocusCommitmentTest& t) {
         t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
         // Without an event source nothing can be posted, so dispatched is false and no event is
         // journalled, although the target itself was approved.
         t.desktop_.events().setCreationAvailable(false);
       },
       inField, true, {Stage::failed, true, true, true, true, false, 2, 0}},
      {"the element's window closed: unknown process",
       [](FocusCommitmentTest& t) { t.desktop_.closeWindow(7); },
       inField, true, {Stage::failed, false, false, std::nullopt, false, std::nullopt, 0, 0}},
  };
  // The rows share one desktop and run in order. The last row closes window 7, which the reset
  // below does not reopen, so new rows belong above it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undo what the row before scripted.
    desktop_.updateElement(field_, [](ax::ElementDescription& d) { d.behaviour = {}; });
    desktop_.setApplicationBehaviour(kEditor, {});
    desktop_.events().setClicksApplied(true);
    desktop_.events().setCreationAvailable(true);
    desktop_.closeWindow(9);
    // This also has to undo the background row, since no other line here restores the frontmost
    // application and the row after that one expects its direct write to be accepted.
    desktop_.setFocusedElement(other_);
    if (c.fixture) c.fixture(*this);
    // Cleared after the fixture, so that only what the run itself does is counted.
    desktop_.journal().clear();
    const Point pointerBefore = desktop_.pointer().location();
    auto report = run(field_, c.point, c.allows);
    expect(c.name, report, c.expected);
    EXPECT_EQ(desktop_.pointer().location(), pointerBefore) << c.name << ": the pointer is back where it was";
    // A permitted click warps the pointer there and back, two entries, even when no event source
    // exists and nothing is posted. A click that is not permitted leaves the pointer alone.
    EXPECT_EQ(desktop_.journal().entries("pointerWarped").size(), c.expected.permitted ? 2u : 0u) << c.name;
    EXPECT_EQ(report.finalFocus.confirmsFocus(), c.expected.stage != Stage::failed) << c.name;
  }
}

// The panel is left out of the usual sequence: no focus write, no activation and no click, whether
// or not it has the keyboard. The activation and click fields stay empty although activation is
// allowed and a point is given.
TEST_F(FocusCommitmentTest, SystemSearchPanelIsNeverWritten) {
  desktop_.addWindow({.number = 6, .ownerPid = kSpotlight, .frame = {{400, 200}, {600, 60}}});
  auto search = add({.pid = kSpotlight, .role = "AXTextField", .subrole = "AXSearchField",
                     .frame = Rect{{410, 210}, {580, 40}}, .windowNumber = 6,
                     .attributes = {{"AXIdentifier", std::string("SpotlightSearchField")}, {"AXEnabled", true}},
                     .settable = {"AXValue", "AXFocused"}});
  desktop_.journal().clear();
  expect("panel not owning the keyboard", run(search, Point{500, 220}, true),
         {Stage::failed, false, std::nullopt, std::nullopt, false, std::nullopt, 0, 0});
  // With the keyboard already in the panel the stage is direct, yet directSetterAccepted is false:
  // ownership alone confirms it. The journal is not cleared in between because both runs expect
  // zero entries.
  desktop_.setFocusedElement(search);
  expect("panel owning the keyboard", run(search, Point{500, 220}, true),
         {Stage::direct, false, std::nullopt, std::nullopt, false, std::nullopt, 0, 0});
}

// The field ignores focus writes and clicks have no effect, so the focus is never confirmed and
// the click wait runs to its full length unless cancelled.
TEST_F(FocusCommitmentTest, AnUnconfirmedClickWaitsFiftyMillisecondsAndCancellationSkipsTheWaits) {
  desktop_.updateElement(field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
  desktop_.events().setClicksApplied(false);
  start(field_, Point{300, 300}, true);
  world_.advance(49ms);
  EXPECT_FALSE(report_) << "five waits of 10 ms";
  world_.advance(1ms);
  ASSERT_TRUE(report_);
  EXPECT_EQ(report_->stage, Stage::failed);
  EXPECT_EQ(report_->targetClickDispatched, true);

  // Cancelled during the click wait: the remaining checks run without sleeping.
  platform::CancellationSource source;
  // Starting leaves the coroutine in the click wait, with the click already posted.
  start(field_, Point{300, 300}, true, source.token());
  EXPECT_FALSE(report_);
  source.cancel();
  // Draining does not advance the clock, so a report here shows that cancelling ended the wait.
  // The click can't be taken back, and dispatched stays true.
  world_.drain();
  ASSERT_TRUE(report_);
  EXPECT_EQ(report_->stage, Stage::failed);
  EXPECT_EQ(report_->targetClickDispatched, true);

  // Cancelled before it starts: nothing is written.
  desktop_.journal().clear();
  // The same source is reused, so its token is already cancelled when the run begins. Activation
  // is then reported as false and not as empty.
  start(field_, Point{300, 300}, true, source.token());
  ASSERT_TRUE(report_);
  EXPECT_EQ(report_->stage, Stage::failed);
  EXPECT_EQ(report_->activationAccepted, false);
  EXPECT_TRUE(desktop_.journal().entries("accessibilityWrite").empty());
}

TEST_F(FocusCommitmentTest, AnApplicationThatQuitsDuringTheClickWaitFailsCleanly) {
  desktop_.updateElement(field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
  desktop_.events().setClicksApplied(false);
  // Quitting takes effect 20 ms after terminate(), which falls inside the 50 ms click wait: the
  // click has been sent by then, but the remaining focus checks find the element gone.
  desktop_.addApplication({.pid = 503, .bundleIdentifier = "com.example.quits", .localizedName = "Quits",
                           .onTerminate = platform::TerminateBehavior::obeyAfter(20ms)});
  desktop_.addWindow({.number = 12, .ownerPid = 503, .frame = {{100, 100}, {800, 600}}});
  auto field = add({.pid = 503, .role = "AXTextArea", .frame = Rect{{120, 140}, {400, 300}}, .windowNumber = 12,
                    .settable = {"AXValue", "AXFocused"}});
  desktop_.updateElement(field, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
  desktop_.setFrontmost(503);  // frontmost, nothing focused yet
  const Point pointerBefore = desktop_.pointer().location();
  // Called before run() because run() itself advances the clock past the quit.
  desktop_.workspace().application(503)->terminate();  // quits 20 ms from now
  auto report = run(field, Point{300, 300}, true);
  EXPECT_EQ(report.stage, Stage::failed);
  EXPECT_EQ(report.targetClickDispatched, true);
  EXPECT_EQ(report.finalFocus.targetPID, std::nullopt) << "the element went with its application";
  EXPECT_EQ(desktop_.pointer().location(), pointerBefore);
}

// The target's process can still be named while its application does not answer, but the focus
// relationship can't be established and is reported as unavailable, not as unrelated.
TEST_F(FocusCommitmentTest, HungApplicationIsBoundedByTheMessagingTimeout) {
  desktop_.accessibility().setMessagingTimeout(1.0f);
  desktop_.setApplicationBehaviour(kEditor, {.hung = true});
  auto report = run(field_, Point{300, 300}, true);
  EXPECT_EQ(report.stage, Stage::failed);
  EXPECT_EQ(report.initialFocus.targetPID, kEditor);
  EXPECT_EQ(report.initialFocus.systemRelationship, FocusRelationship::unavailable);
}

// Unless the target was already focused, the caret goes to the end of the text and the selection
// is read back. Verification compares the two, so an accepted setter is not enough.
TEST_F(FocusCommitmentTest, CaretPlacement) {
  struct Case {
    const char* name;
    std::function<void(ax::ElementDescription&)> script;
    bool alreadyFocused;
    std::string description;
  };
  // Counts are UTF-16 units: the letter plus one four-byte UTF-8 character gives 1 + 2 = 3, where
  // bytes would give 5. The descriptions are compared whole, so a change of wording breaks these
  // rows.
  const Case cases[] = {
      {"five characters", nullptr, false,
       "action=moveToEnd characterCount=5 setterError=0 selectionAfter=location=5,length=0 verified=true"},
      {"the 42-character line", [](ax::ElementDescription& d) { d.value = std::string(42, 'x'); }, false,
       "action=moveToEnd characterCount=42 setterError=0 selectionAfter=location=42,length=0 verified=true"},
      {"empty field", [](ax::ElementDescription& d) { d.value = ""; }, false,
       "action=moveToEnd characterCount=0 setterError=0 selectionAfter=location=0,length=0 verified=true"},
      {"surrogate pairs count two units", [](ax::ElementDescription& d) { d.value = "a\xF0\x9F\x98\x80"; }, false,
       "action=moveToEnd characterCount=3 setterError=0 selectionAfter=location=3,length=0 verified=true"},
      {"value not text, count of 12",
       [](ax::ElementDescription& d) {
         // The value is a number, so the count falls back to 12. The setter succeeds, but the
         // selection reads back as 5, the length of "hello", and 12 against 5 leaves it
         // unverified.
         d.attributes["AXValue"] = int64_t{1};
         d.attributes["AXNumberOfCharacters"] = int64_t{12};
       },
       false, "action=moveToEnd characterCount=12 setterError=0 selectionAfter=location=5,length=0 verified=false"},
      {"neither value nor count",
       [](ax::ElementDescription& d) {
         // With no length to be had, no selection is written: guessing an end could move the caret
         // to a wrong place. The old selection at 0 remains.
         d.value.reset();
         d.errors["AXNumberOfCharacters"] = ax::kNoValue;
       },
       false, "action=moveToEnd characterCount=unavailable setterError=not_attempted selectionAfter=location=0,length=0 "
              "verified=false"},
      {"selection not settable", [](ax::ElementDescription& d) { d.selectedTextRangeSettable = false; }, false,
       "action=moveToEnd characterCount=5 setterError=-25205 selectionAfter=location=0,length=0 verified=false"},
      {"already focused keeps the selection", [](ax::ElementDescription& d) { d.selectedTextRange = ax::TextRange{1, 2}; },
       true, "action=preserveExistingSelection characterCount=unavailable setterError=not_attempted "
             "selectionAfter=location=1,length=2 verified=true"},
      {"already focused, selection unreadable", [](ax::ElementDescription& d) { d.selectedTextRange.reset(); }, true,
       "action=preserveExistingSelection characterCount=unavailable setterError=not_attempted "
       "selectionAfter=unavailable verified=true"},
  };
  for (const auto& c : cases) {
    // A new element for each row, so scripted changes can't carry over and no reset is needed.
    auto element = add({.pid = kEditor, .role = "AXTextArea", .frame = Rect{{120, 140}, {400, 300}}, .windowNumber = 7,
                        .selectedTextRange = ax::TextRange{0, 0}, .selectedTextRangeSettable = true, .value = "hello"});
    if (c.script) desktop_.updateElement(element, c.script);
    EXPECT_EQ(FocusCommitment::placeCaretForDictationActivation(desktop(), element, c.alreadyFocused)
                  .diagnosticDescription(),
              c.description)
        << c.name;
  }
}

TEST_F(FocusCommitmentTest, OwnershipPresentationAndTheActiveApplicationsTarget) {
  // The button has the focus here, not the field, so owning the input context does not require the
  // field itself to be focused.
  EXPECT_TRUE(AccessibilitySupport::ownsInputContext(desktop(), field_));
  desktop_.setFrontmost(kOther);
  EXPECT_FALSE(AccessibilitySupport::ownsInputContext(desktop(), field_));
  EXPECT_FALSE(FocusCommitment::activeApplicationFocusedEditableTarget(desktop(), kEditor));

  // Gives presentOwningWindow something to do: it must activate the editor and also raise window 7
  // above its sibling, with a single accessibility action.
  desktop_.addWindow({.number = 8, .ownerPid = kEditor, .frame = {{0, 0}, {50, 50}}});  // now in front of 7
  desktop_.journal().clear();
  FocusCommitment::presentOwningWindow(desktop(), field_, 24);
  EXPECT_EQ(desktop_.workspace().frontmostApplication()->processIdentifier(), kEditor);
  EXPECT_EQ(desktop_.windows().windowList().front().number, 7u);
  EXPECT_EQ(desktop_.journal().entries("accessibilityAction").size(), 1u);

  // The focused element is a static text, which is not editable, so the lookup has to climb to its
  // parent, the field.
  desktop_.setFocusedElement(run_);
  auto target = FocusCommitment::activeApplicationFocusedEditableTarget(desktop(), kEditor);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->element, field_);
  // The editor is frontmost now, so asking for another process must give nothing even though a
  // focused editable field exists.
  EXPECT_FALSE(FocusCommitment::activeApplicationFocusedEditableTarget(desktop(), kOther));
  desktop_.closeWindow(7);
  EXPECT_FALSE(AccessibilitySupport::ownsInputContext(desktop(), field_));
}

}  // namespace
}  // namespace rz
