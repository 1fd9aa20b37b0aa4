// What the desktop offers a route that cannot see its field: an application
// that draws its own text (its hit test fails, it shows the I-beam over the
// text, a click places its caret, it reads the pasteboard late), cursors
// shaped per region and window, pointer warps that can fail, and the left
// button's state; the same canvas described by a scenario file.

#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/main_loop.h"
#include "platform/scenario.h"
#include "support/test_world.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

// Models an application that draws its own text: hit tests on its field fail, while clicks, cursor
// shape and pastes still work on it. The fixture puts the canvas application in front with one
// window; tests add the field or cursor regions, then post mouse events or warp the pointer and
// read back the selection, value, cursor or button. Two coordinate systems meet here: frames, hit
// tests and warps count y from the top, posted events from the bottom of a 900-point screen. The
// last test builds the same canvas from JSON and checks which descriptions are refused.
constexpr int32_t kCanvas = 601;
constexpr int32_t kOther = 777;
constexpr uint32_t kCanvasWindow = 11;
// Covers x 200 to 600 and y 200 to 230 from the top; the click and cursor positions in the tests
// are chosen against these edges.
constexpr Rect kFieldFrame{{200, 200}, {400, 30}};

class DesktopOpaqueAppTest : public testing::Test {
 protected:
  void SetUp() override {
    world_.mainThread().bindToCurrentThread();
    desktop_.accessibility().setTrusted(true);
    desktop_.addApplication({kCanvas, "com.example.canvas", "Canvas", TerminateBehavior::obey(), {}});
    desktop_.addApplication({kOther, "com.example.other", "Other", TerminateBehavior::obey(), {}});
    desktop_.addWindow({.number = kCanvasWindow, .ownerPid = kCanvas, .frame = {{100, 100}, {800, 600}}});
    desktop_.setFrontmost(kCanvas);
  }

  // Characters are 10 points wide and the text has ten of them, so it fills only the first 100 of
  // the field's 400 points. The caret starts at 0.
  ax::Element drawnField(int32_t hitTestError, Duration pasteReadDelay = 0ms) {
    ax::ElementBehaviour drawn;
    drawn.clickCaretCharacterWidth = 10;
    drawn.pasteReadDelay = pasteReadDelay;
    return desktop_.addElement({.pid = kCanvas,
                                .role = "AXTextArea",
                                .frame = kFieldFrame,
                                .windowNumber = kCanvasWindow,
                                .selectedTextRange = ax::TextRange{0, 0},
                                .value = "0123456789",
                                .errors = {{"AXElementAtPosition", hitTestError}},
                                .behaviour = drawn});
  }
  // A left click at a Quartz point, as the helper posts one.
  void click(Point quartz) {
    // Turns y from the top into y from the bottom: 215 becomes 685.
    const Point location{quartz.x, 900 - quartz.y};
    desktop_.events().post(InputEvent::mouse(InputEvent::Type::leftMouseDown, location));
    desktop_.events().post(InputEvent::mouse(InputEvent::Type::leftMouseUp, location));
  }
  std::optional<ax::TextRange> selection(const ax::Element& element) {
    return desktop_.accessibility().describe(element)->selectedTextRange;
  }

  test::TestWorld world_;
  SimulatedDesktop& desktop_ = world_.desktop();
};

TEST_F(DesktopOpaqueAppTest, ItsHitTestFailsYetAClickPlacesItsCaretAndALatePasteLandsThere) {
  const auto field = drawnField(ax::kCannotComplete, 30ms);
  // The second error stays scripted after the loop, so the click and the paste below run while the
  // hit test still fails.
  for (int32_t error : {ax::kCannotComplete, ax::kAPIDisabled}) {
    desktop_.updateElement(field, [&](ax::ElementDescription& d) { d.errors["AXElementAtPosition"] = error; });
    const auto hit = desktop_.accessibility().elementAtPosition({300, 215});
    EXPECT_FALSE(hit.element) << error;
    EXPECT_EQ(hit.error, error);
  }

  desktop_.pasteboard().setString("hello");
  click({254, 215});  // nearest boundary: after the fifth character
  // (254 - 200) / 10 is 5.4, which rounds to 5.
  EXPECT_EQ(selection(field), (ax::TextRange{5, 0}));
  desktop_.events().postPasteKeystroke();
  // One millisecond short of the 30 ms read delay the text is unchanged; the next step completes
  // the delay and the paste goes in at caret 5.
  world_.scheduler().advance(29ms, [this] { world_.drain(); });
  EXPECT_EQ(desktop_.accessibility().describe(field)->value, "0123456789");
  world_.scheduler().advance(1ms, [this] { world_.drain(); });
  EXPECT_EQ(desktop_.accessibility().describe(field)->value, "01234hello56789");
}

TEST_F(DesktopOpaqueAppTest, AClickPutsTheCaretAtTheNearestBoundaryWithinTheText) {
  struct Case {
    double x;
    int64_t caret;
  };
  // 204.9 is 0.49 of a character and rounds down, 205 is exactly half and rounds up, and 350 would
  // be position 15 but is held to the text's length of 10.
  const Case cases[] = {{200, 0}, {204.9, 0}, {205, 1}, {299, 10}, {350, 10}, {599, 10}};
  const auto field = drawnField(ax::kCannotComplete);
  for (const auto& c : cases) {
    click({c.x, 215});
    EXPECT_EQ(selection(field), (ax::TextRange{c.caret, 0})) << c.x;
  }
  // A field that shows its text through Accessibility keeps its selection.
  const auto plain = desktop_.addElement({.pid = kCanvas, .role = "AXTextField", .frame = Rect{{200, 300}, {400, 30}},
                                          .windowNumber = kCanvasWindow, .selectedTextRange = ax::TextRange{2, 1},
                                          .value = "abcdef"});
  click({350, 315});
  EXPECT_EQ(selection(plain), (ax::TextRange{2, 1}));
}

TEST_F(DesktopOpaqueAppTest, ACursorRegionShowsOnlyWhereItIsAndWhileItsWindowIsInFront) {
  desktop_.pointer().setSystemCursor(Cursor::arrow());
  desktop_.pointer().addCursorRegion({kFieldFrame, Cursor::iBeam(), kCanvasWindow});
  // With no window named, this region applies whatever window lies in front. It covers x 500 to
  // 600 and so overlaps the right end of the field's region.
  desktop_.pointer().addCursorRegion({{{500, 200}, {100, 30}}, Cursor::iBeamForVerticalLayout(), std::nullopt});
  struct Case {
    const char* name;
    Point quartz;
    std::optional<Cursor> cursor;
  };
  // The far edge, 200 + 400 = 600, already lies outside the region. At 550 both regions match and
  // the one added last wins.
  const Case cases[] = {
      {"over the field", {300, 215}, Cursor::iBeam()},
      {"on the field's far edge", {600, 215}, Cursor::arrow()},
      {"beside the field", {300, 260}, Cursor::arrow()},
      {"where the later region lies on top", {550, 215}, Cursor::iBeamForVerticalLayout()},
  };
  for (const auto& c : cases) {
    desktop_.pointer().warp(c.quartz);
    EXPECT_EQ(desktop_.pointer().systemCursor(), c.cursor) << c.name;
    EXPECT_EQ(desktop_.pointer().currentCursor(), c.cursor.value_or(Cursor::arrow())) << c.name;
  }

  // Another window in front hides the field's region, not the free one.
  desktop_.addWindow({.number = 12, .ownerPid = kOther, .frame = {{250, 150}, {400, 200}}});
  // Window 12 spans x 250 to 650 and y 150 to 350, so it covers this point and the field's region
  // no longer counts.
  desktop_.pointer().warp({300, 215});
  EXPECT_EQ(desktop_.pointer().systemCursor(), Cursor::arrow());
  desktop_.pointer().warp({550, 215});
  EXPECT_EQ(desktop_.pointer().systemCursor(), Cursor::iBeamForVerticalLayout());

  // Closed first, so that the arrow afterwards comes from the cleared regions and not from a
  // window covering the field.
  desktop_.closeWindow(12);
  desktop_.pointer().clearCursorRegions();
  desktop_.pointer().warp({300, 215});
  EXPECT_EQ(desktop_.pointer().systemCursor(), Cursor::arrow());
}

TEST_F(DesktopOpaqueAppTest, AFailedWarpLeavesThePointerAndTheButtonFollowsClicksAndTheUser) {
  auto& pointer = desktop_.pointer();
  ASSERT_TRUE(pointer.warp({300, 215}));
  desktop_.pointer().setWarpAvailable(false);
  // Removes the entry of the successful warp above, so an empty result shows the failed one
  // journaled nothing.
  desktop_.journal().clear();
  EXPECT_FALSE(pointer.warp({10, 10}));
  EXPECT_EQ(desktop_.accessibility().currentPointerQuartzLocation(), (Point{300, 215}));
  EXPECT_TRUE(desktop_.journal().entries("pointerWarped").empty());
  desktop_.pointer().setWarpAvailable(true);
  EXPECT_TRUE(pointer.warp({10, 10}));
  EXPECT_EQ(desktop_.accessibility().currentPointerQuartzLocation(), (Point{10, 10}));

  EXPECT_FALSE(pointer.isLeftButtonDown());
  desktop_.events().post(InputEvent::mouse(InputEvent::Type::leftMouseDown, {300, 685}));
  EXPECT_TRUE(pointer.isLeftButtonDown());
  desktop_.events().post(InputEvent::mouse(InputEvent::Type::leftMouseUp, {300, 685}));
  EXPECT_FALSE(pointer.isLeftButtonDown());
  // Sets the button state directly, with no event posted.
  desktop_.pointer().setLeftButtonDown(true);
  EXPECT_TRUE(pointer.isLeftButtonDown());
  desktop_.pointer().setLeftButtonDown(false);
  EXPECT_FALSE(pointer.isLeftButtonDown());
}

TEST(DesktopOpaqueAppScenario, AScenarioDescribesTheCanvasAndRefusesRegionsItCannotPlace) {
  test::TestWorld world;
  world.mainThread().bindToCurrentThread();
  // The pointer starts 685 from the bottom, which is 215 from the top and inside the cursor
  // region, so the I-beam shows although the scenario's own cursor is Arrow.
  const std::string canvas = R"({
    "applications": [{"pid": 601, "bundleID": "com.example.canvas", "name": "Canvas", "frontmost": true,
      "windows": [{"number": 11, "frame": [100, 100, 800, 600],
        "elements": [{"id": "drawn", "role": "AXTextArea", "frame": [200, 200, 400, 30], "value": "0123456789",
          "errors": {"AXElementAtPosition": -25204},
          "behaviour": {"pasteReadDelayMs": 30, "clickCaretCharacterWidth": 10}}]}]}],
    "accessibility": {"trusted": true},
    "pointer": [300, 685], "cursor": "Arrow",
    "cursorRegions": [{"frame": [200, 200, 400, 30], "cursor": "IBeam", "window": 11}]
  })";
  auto& desktop = world.desktop();
  // No value means the scenario was applied; otherwise the result names the place that was
  // refused.
  ASSERT_EQ(scenario::apply(desktop, "canvas.json", canvas), std::nullopt);
  EXPECT_EQ(desktop.pointer().systemCursor(), Cursor::iBeam());
  EXPECT_EQ(desktop.accessibility().elementAtPosition({300, 215}).error, ax::kCannotComplete);
  // The press alone, with no release, places the caret and gives the field the focus, although the
  // hit test there fails.
  desktop.events().post(InputEvent::mouse(InputEvent::Type::leftMouseDown, {254, 685}));
  const auto focused = desktop.accessibility().focusedElement();
  ASSERT_TRUE(focused.element);
  EXPECT_EQ(desktop.accessibility().describe(*focused.element)->selectedTextRange, (ax::TextRange{5, 0}));

  // place is the path to the wrong or absent JSON value, with array positions counted from 0.
  struct Case {
    const char* name;
    std::string text;
    std::string place;
  };
  const Case refusals[] = {
      {"a region on a window nobody described",
       R"({"cursorRegions": [{"frame": [0, 0, 10, 10], "cursor": "IBeam", "window": 12}]})", "/cursorRegions/0/window"},
      {"a region without a cursor", R"({"cursorRegions": [{"frame": [0, 0, 10, 10]}]})", "/cursorRegions/0/cursor"},
      {"a region showing no cursor", R"({"cursorRegions": [{"frame": [0, 0, 10, 10], "cursor": "none"}]})",
       "/cursorRegions/0/cursor"},
      {"a character width of nothing",
       R"({"applications": [{"pid": 601, "windows": [{"number": 11, "frame": [0, 0, 10, 10], "elements": [
           {"id": "e", "role": "AXTextArea", "behaviour": {"clickCaretCharacterWidth": 0}}]}]}]})",
       "/applications/0/windows/0/elements/0/behaviour/clickCaretCharacterWidth"},
  };
  for (const auto& c : refusals) {
    SimulatedDesktop untouched;
    const auto refusal = scenario::apply(untouched, "bad.json", c.text);
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->place, c.place) << c.name;
  }
}

}  // namespace
}  // namespace rz::platform
