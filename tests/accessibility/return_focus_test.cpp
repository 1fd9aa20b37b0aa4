// Return of focus to the destination on the virtual clock: a source that
// comes forward late or never (it quit), the direct route, the refreshed
// element, the coordinate click blocked or dispatched, the search panel, and
// cancellation stopping every later stage.

#include <gtest/gtest.h>

#include <filesystem>

#include "accessibility/DestinationReturnFocusCoordinator.h"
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
using test::kEditor;
using test::kOther;
using test::kSpotlight;

// One desktop: the field's editor and another application the user went to.
struct World {
  // The starting state has the editor's field unfocused and the user in kOther, so a test that
  // sees focus on the field knows the coordinator put it there. The journal is cleared last, so
  // that entries made during the setup are not counted by the tests.
  World() {
    test::addEditorOtherAndSpotlight(desktop_);
    field_ = add({.pid = kEditor, .role = "AXTextArea", .frame = Rect{{120, 140}, {400, 300}}, .windowNumber = 7,
                  .value = "abc", .settable = {"AXValue", "AXFocused"}});
    // This stands in for the field after the editor has rebuilt it: same process, role, window and
    // value, but a different element at another place. Tests hand it out as the result of a
    // refresh.
    replacement_ = add({.pid = kEditor, .role = "AXTextArea", .frame = Rect{{600, 500}, {200, 100}}, .windowNumber = 7,
                        .value = "abc", .settable = {"AXValue", "AXFocused"}});
    desktop_.addWindow({.number = 9, .ownerPid = kOther, .frame = {{900, 100}, {300, 300}}});
    otherField_ = add({.pid = kOther, .role = "AXTextField", .frame = Rect{{910, 110}, {100, 20}}, .windowNumber = 9});
    desktop_.setFocusedElement(otherField_);  // the user is in another application now
    desktop_.journal().clear();
  }
  ax::Element add(ax::ElementDescription description) { return desktop_.addElement(std::move(description)); }
  AXFacilities desktop() { return {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), world_.clock(), world_.mainThread()}; }
  // The element's frame counts y from the top and the request's frame from the bottom: 900 - 140 -
  // 300 = 460. The point stays in top-left coordinates and lies inside the field, which spans 120
  // to 520 across and 140 to 440 down.
  DestinationReturnFocusRequest request() {
    // The field's frame in AppKit coordinates (900-point screen) and the window under the point.
    return {field_, kEditor, Point{300, 300}, Rect{{120, 460}, {400, 300}}, TrackpadWindowIdentity{kEditor, 7, false}};
  }
  // Starts a restore and runs what is ready without moving the clock, so a test can step through
  // the waits itself. The previous result is dropped first; an empty result_ afterwards means the
  // coroutine is still waiting.
  void start(DestinationReturnFocusRequest request, DestinationReturnFocusCoordinator::RefreshTarget refresh = {},
             platform::CancellationToken token = {}) {
    result_.reset();
    // The coroutine reads its captures from the closure object, not from its own frame. Keeping
    // the closure in a member lets them survive the return of start(). Another start() replaces
    // the closure, so the earlier restore must have finished by then.
    body_ = [this, request, refresh, token]() -> platform::Task<void> {
      result_ = co_await DestinationReturnFocusCoordinator::restore(
          {desktop(), desktop_.events(), desktop_.pointer(), platform::Runtime::scheduler(), {}}, request, refresh, token);
    };
    platform::spawnOnMain(body_());
    world_.drain();
  }
  DestinationReturnFocusResult run(DestinationReturnFocusRequest request,
                                   DestinationReturnFocusCoordinator::RefreshTarget refresh = {}) {
    start(std::move(request), std::move(refresh));
    // Two seconds of virtual time is well past the 500 ms limit on waiting for the source.
    world_.advance(2s);
    EXPECT_TRUE(result_);
    return result_.value_or(DestinationReturnFocusResult{});
  }
  std::size_t entries(const char* kind) { return desktop_.journal().entries(kind).size(); }
  // Matches writes by the field's identity, so writes to other elements do not count. Use
  // entries("accessibilityWrite") to require that nothing at all was written.
  std::size_t fieldWrites() {
    std::size_t count = 0;
    for (const auto& write : desktop_.journal().entries("accessibilityWrite")) {
      if (write.field("element") == std::to_string(field_.identity)) ++count;
    }
    return count;
  }

  test::TestWorld world_;
  // This reference is bound to world_, which therefore has to be declared first.
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  ax::Element field_, replacement_, otherField_;
  std::optional<DestinationReturnFocusResult> result_;
  std::function<platform::Task<void>()> body_;
};

// Inheriting World gives each test a ready desktop, while a test that needs several scenarios can
// still build further World objects of its own.
class ReturnFocus : public ::testing::Test, public World {};

TEST_F(ReturnFocus, RoutesFromFixtures) {
  struct Case {
    const char* name;
    std::function<void(World&)> fixture;
    std::function<void(DestinationReturnFocusRequest&)> changeRequest;
    bool refresh;
    std::string stage;
    std::string fallback;
    bool confirmed;
    bool targetIsReplacement;
    std::size_t clicks;
  };
  // The field accepts the focus write but does not take focus, which makes the direct route fail
  // and pushes the coordinator on to its later stages.
  auto ignoring = [](World& t) {
    t.desktop_.updateElement(t.field_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
  };
  // Stage and fallback are checked separately because they answer different questions: how far the
  // focus attempt got, and what became of the click. A dispatched click shows up as two posted
  // events; in the other rows none may be posted.
  const Case cases[] = {
      {"direct", nullptr, nullptr, false, "direct", "not_attempted", true, false, 0},
      {"refreshed element focuses directly", ignoring, nullptr, true, "refreshed_direct", "not_attempted", true, true, 0},
      {"no refresh, coordinate click dispatched", ignoring, nullptr, false, "coordinate_after_target_click",
       "dispatched", true, false, 2},
      {"covered by another window: blocked",
       [&](World& t) {
         // The panel spans 250 to 350 both ways and so covers the click point (300, 300).
         ignoring(t);
         // A floating panel: raising the editor's window does not uncover the point.
         t.desktop_.addWindow({.number = 11, .ownerPid = kOther, .frame = {{250, 250}, {100, 100}}, .level = 3});
       },
       nullptr, false, "failed", "blocked", false, false, 0},
      {"refresh fails too, then blocked",
       [&](World& t) {
         // With both elements ignoring focus, the refreshed attempt fails as well. The result
         // still names the replacement as its target, since the refresh did supply it.
         ignoring(t);
         t.desktop_.updateElement(t.replacement_, [](ax::ElementDescription& d) { d.behaviour.ignoresFocusWrite = true; });
       },
       [](DestinationReturnFocusRequest& r) { r.capturedWindowIdentity.reset(); }, true, "refreshed_failed", "blocked",
       false, true, 0},
      {"point outside the captured field frame: blocked", ignoring,
       [](DestinationReturnFocusRequest& r) { r.originalQuartzPoint = {700, 650}; }, false, "failed", "blocked", false,
       false, 0},
      {"point on no screen: not attempted", ignoring,
       [](DestinationReturnFocusRequest& r) { r.originalQuartzPoint = {3000, 300}; }, false, "failed", "not_attempted",
       false, false, 0},
      {"no event source: not dispatched",
       [&](World& t) {
         // The point itself is acceptable here, so the click stage is reached and fails there.
         // That is why the stage reads coordinate_failed and not failed, as it does when the click
         // is blocked beforehand.
         ignoring(t);
         t.desktop_.events().setCreationAvailable(false);
       },
       nullptr, false, "coordinate_failed", "not_dispatched", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fixtures change the desktop, so each row starts from a fresh one, and the fixture runs
    // before the restore begins.
    World t;
    if (c.fixture) c.fixture(t);
    auto request = t.request();
    if (c.changeRequest) c.changeRequest(request);
    const auto replacement = t.replacement_;
    DestinationReturnFocusCoordinator::RefreshTarget refresh;
    if (c.refresh) refresh = [replacement](const AXElement&) { return std::optional<AXElement>(replacement); };
    auto result = t.run(request, refresh);
    // In these rows the source does come forward; whatever fails, fails after activation.
    EXPECT_TRUE(result.activationAccepted);
    EXPECT_TRUE(result.sourceIsFrontmost);
    EXPECT_EQ(result.focusStage, c.stage);
    EXPECT_EQ(result.coordinateFallback, c.fallback);
    EXPECT_EQ(result.focusConfirmed, c.confirmed);
    EXPECT_EQ(result.focusTarget, c.targetIsReplacement ? t.replacement_ : t.field_);
    EXPECT_EQ(t.entries("eventPosted"), c.clicks);
  }
}

TEST_F(ReturnFocus, SourceFrontmostLateOrNever) {
  desktop_.setApplicationBehaviour(kEditor, {.activationDelay = 60ms});
  start(request());
  // The checks after 20 and 40 ms still find the other application in front. The third, at 60 ms,
  // sees the editor.
  world_.advance(59ms);
  EXPECT_FALSE(result_);
  world_.advance(1ms);
  ASSERT_TRUE(result_) << "three waits of 20 ms";
  EXPECT_EQ(result_->focusStage, "direct");
  EXPECT_TRUE(result_->focusConfirmed);

  // The source quit: no activation, 500 ms of waiting, nothing written.
  World t;
  t.desktop_.workspace().application(kEditor)->terminate();
  t.desktop_.journal().clear();
  t.start(t.request());
  // The limit is exact: 25 waits of 20 ms make 500, so at 499 ms there must be no result yet.
  t.world_.advance(499ms);
  EXPECT_FALSE(t.result_);
  t.world_.advance(1ms);
  ASSERT_TRUE(t.result_);
  EXPECT_EQ(*t.result_, (DestinationReturnFocusResult{false, false, t.field_, false, "source_not_frontmost", "not_attempted"}));
  EXPECT_EQ(t.entries("accessibilityWrite"), 0u);

  // Activation refused: the same after the same wait.
  World r;
  r.desktop_.setApplicationBehaviour(kEditor, {.refusesActivation = true});
  auto refused = r.run(r.request());
  EXPECT_EQ(refused.focusStage, "source_not_frontmost");
  EXPECT_FALSE(refused.activationAccepted);
}

TEST_F(ReturnFocus, CancellationStopsEveryLaterStage) {
  // Cancelled while waiting for a late source: the remaining checks run at once, nothing else happens.
  desktop_.setApplicationBehaviour(kEditor, {.activationDelay = 300ms});
  platform::CancellationSource waiting;
  start(request(), {}, waiting.token());
  world_.advance(20ms);
  waiting.cancel();
  // The clock is not moved after the cancellation, so a result here shows that the remaining waits
  // no longer take time.
  world_.drain();
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->focusStage, "source_not_frontmost");
  EXPECT_FALSE(result_->sourceIsFrontmost);
  EXPECT_EQ(fieldWrites(), 0u);

  // Cancelled before it starts: no activation at all.
  world_.advance(1s);  // the activations asked for above take effect
  // The delayed activations have brought the editor forward by now, so the user is put back in the
  // other application before the next part.
  desktop_.setFocusedElement(otherField_);
  desktop_.journal().clear();
  start(request(), {}, waiting.token());
  world_.advance(1s);
  ASSERT_TRUE(result_);
  EXPECT_FALSE(result_->activationAccepted);
  EXPECT_EQ(entries("applicationActivated"), 0u);
  EXPECT_EQ(entries("accessibilityWrite"), 0u);
  EXPECT_EQ(entries("eventPosted"), 0u);

  // Frontmost already, cancelled before the commitment: no focus write, no refresh, no click.
  desktop_.setApplicationBehaviour(kEditor, {});
  desktop_.setFocusedElement(otherField_);
  // Bringing the editor forward comes after focusing the other field, because that focus puts the
  // other application in front.
  desktop_.setFrontmost(kEditor);
  desktop_.journal().clear();
  bool refreshed = false;
  start(request(), [&](const AXElement&) { refreshed = true; return std::optional<AXElement>(); }, waiting.token());
  ASSERT_TRUE(result_);
  // The stage has the same name as for a source that never came forward. sourceIsFrontmost is what
  // tells the two apart: it was false in the first part and is true here.
  EXPECT_EQ(result_->focusStage, "source_not_frontmost");
  EXPECT_TRUE(result_->sourceIsFrontmost);
  EXPECT_FALSE(refreshed);
  EXPECT_EQ(fieldWrites(), 0u);
  EXPECT_EQ(entries("eventPosted"), 0u);
}

TEST_F(ReturnFocus, SystemSearchPanelIsNeitherActivatedNorClicked) {
  desktop_.addWindow({.number = 6, .ownerPid = kSpotlight, .frame = {{400, 200}, {600, 60}}});
  auto search = add({.pid = kSpotlight, .role = "AXTextField", .subrole = "AXSearchField",
                     .frame = Rect{{410, 210}, {580, 40}}, .windowNumber = 6,
                     .attributes = {{"AXIdentifier", std::string("SpotlightSearchField")}, {"AXEnabled", true}},
                     .settable = {"AXValue"}});
  desktop_.setFocusedElement(search);
  desktop_.journal().clear();
  // The panel has no captured field frame, and at first no captured window either.
  DestinationReturnFocusRequest panel{search, kSpotlight, Point{500, 220}, std::nullopt, std::nullopt};
  // The search field has the keyboard, yet without a captured window the panel cannot be matched,
  // so neither ownership nor focus is confirmed.
  EXPECT_EQ(run(panel), (DestinationReturnFocusResult{false, false, search, false, "system_search", "not_attempted"}));
  // Adding the identity of window 6 is the one change between the two runs, and it turns both
  // answers to true. activationAccepted stays false, since no activation is asked for.
  panel.capturedWindowIdentity = TrackpadWindowIdentity{kSpotlight, 6, true};
  EXPECT_EQ(run(panel), (DestinationReturnFocusResult{false, true, search, true, "system_search", "not_attempted"}));
  // The journal is not cleared between the two runs, so these counts cover both.
  EXPECT_EQ(entries("applicationActivated"), 0u);
  EXPECT_EQ(entries("accessibilityWrite"), 0u);
  EXPECT_EQ(entries("eventPosted"), 0u);
}

}  // namespace
}  // namespace rz
