// The desktop's answers for committing and returning focus: activation
// requests through the application element, the focused window, the system
// focus held elsewhere, ranged reads at the text's end, action names,
// pointer warps, clicks journaled with or without effect, event sources
// that cannot be made.

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

// Drives a simulated desktop and checks how focus is asked for, observed and moved between two
// applications. The fixture gives application 501 window 7 with a text field, gives 502 window 9,
// and leaves 502 frontmost, so a move of focus to 501 shows as a change of the frontmost process.
// Tests then act through accessibility writes, window closing, pointer warps or posted clicks, and
// read the outcome back from the workspace, the journal or the accessibility interface.
class DesktopFocus : public testing::Test {
 protected:
  DesktopFocus() {
    world_.mainThread().bindToCurrentThread();
    desktop_.accessibility().setTrusted(true);
    desktop_.addApplication({.pid = 501, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop_.addApplication({.pid = 502, .bundleIdentifier = "com.example.other", .localizedName = "Other"});
    desktop_.addWindow({.number = 7, .ownerPid = 501, .frame = {{100, 100}, {800, 600}}});
    desktop_.addWindow({.number = 9, .ownerPid = 502, .frame = {{0, 0}, {50, 50}}});
    // The value is four UTF-16 units long: a, b and one character that takes a surrogate pair. The
    // ranged reads below count in those units, not in bytes or characters.
    field_ = desktop_.addElement({.pid = 501, .role = "AXTextArea", .frame = Rect{{120, 140}, {400, 300}},
                                  .windowNumber = 7, .value = "ab\xF0\x9F\x98\x80", .actions = {"AXPress", "AXShowMenu"}});
    desktop_.setFrontmost(502);
    // Drops whatever the setup journaled, so that tests counting entries see only their own.
    desktop_.journal().clear();
  }
  void advance(Duration by) { world_.scheduler().advance(by, [this] { world_.drain(); }); }

  test::TestWorld world_;
  // Bound from world_, which must therefore be declared first.
  SimulatedDesktop& desktop_ = world_.desktop();
  ax::Element field_;
};

TEST_F(DesktopFocus, FrontmostWritesAreActivationRequests) {
  auto& ax = desktop_.accessibility();
  desktop_.setApplicationBehaviour(501, {.activationDelay = 40ms});
  // Success only means the request was taken: 502 stays in front until the 40 ms delay has run
  // out.
  EXPECT_EQ(ax.setAttributeValue(ax.applicationElement(501), "AXFrontmost", true), ax::kSuccess);
  EXPECT_EQ(desktop_.workspace().frontmostApplication()->processIdentifier(), 502);
  advance(40ms);
  EXPECT_EQ(desktop_.workspace().frontmostApplication()->processIdentifier(), 501);

  desktop_.setFrontmost(502);
  desktop_.setApplicationBehaviour(501, {.refusesActivation = true});
  // A refusing application still answers the write with success, so only the frontmost process a
  // second later shows the refusal; activate() reports it directly.
  EXPECT_EQ(ax.setAttributeValue(ax.applicationElement(501), "AXFrontmost", true), ax::kSuccess);
  advance(1s);
  EXPECT_EQ(desktop_.workspace().frontmostApplication()->processIdentifier(), 502);
  EXPECT_FALSE(desktop_.workspace().application(501)->activate());
  EXPECT_EQ(ax.setAttributeValue(ax.applicationElement(501), "AXFrontmost", std::string("yes")), ax::kIllegalArgument);
  EXPECT_EQ(ax.setAttributeValue(ax.applicationElement(501), "AXHidden", true), ax::kAttributeUnsupported);
}

TEST_F(DesktopFocus, FocusedWindowAndSystemFocusOverride) {
  auto& ax = desktop_.accessibility();
  auto window = ax::elementValue(ax.copyAttributeValue(ax.applicationElement(501), "AXFocusedWindow"));
  ASSERT_TRUE(window);
  EXPECT_EQ(ax.describe(*window)->windowNumber, 7u);
  // 7 is the only window of 501, so closing it leaves no focused window to name.
  desktop_.closeWindow(7);
  EXPECT_EQ(ax.copyAttributeValue(ax.applicationElement(501), "AXFocusedWindow").error, ax::kNoValue);

  auto other = desktop_.addElement({.pid = 502, .role = "AXList", .windowNumber = 9});
  desktop_.setSystemFocusOverride(other);
  EXPECT_EQ(ax.focusedElement().element, other);
  desktop_.closeWindow(9);
  EXPECT_NE(ax.focusedElement().element, other) << "a gone element no longer holds the focus";
}

TEST_F(DesktopFocus, RangedReadsStopAtTheEndAndActionNamesAreListed) {
  auto& ax = desktop_.accessibility();
  auto read = [&](ax::TextRange range) { return ax.copyParameterizedAttributeValue(field_, "AXStringForRange", range); };
  // Position 4 is the end itself and reads as empty, while position 5 is past it and is refused.
  EXPECT_EQ(ax::stringValue(read({4, 1})), "");
  // Asks for five units from position 1 and gets the three that exist.
  EXPECT_EQ(ax::stringValue(read({1, 5})), "b\xF0\x9F\x98\x80");
  EXPECT_EQ(ax::stringValue(read({3, 1})), "\xEF\xBF\xBD") << "half a surrogate pair";
  EXPECT_EQ(read({5, 1}).error, ax::kIllegalArgument);
  EXPECT_EQ(read({-1, 1}).error, ax::kIllegalArgument);
  EXPECT_EQ(ax.copyActionNames(field_), (std::pair<int32_t, std::vector<std::string>>{ax::kSuccess, {"AXPress", "AXShowMenu"}}));
  desktop_.closeWindow(7);
  EXPECT_EQ(ax.copyActionNames(field_).first, ax::kInvalidUIElement);
}

TEST_F(DesktopFocus, WarpsClicksAndEventSources) {
  desktop_.pointer().warp({300, 200});
  EXPECT_EQ(desktop_.pointer().location(), (Point{300, 700})) << "bottom-left points on the 900-point screen";
  auto warps = desktop_.journal().entries("pointerWarped");
  ASSERT_EQ(warps.size(), 1u);
  // The journal keeps the top-left y that warp was given, 200, not the 700 that location()
  // answers.
  EXPECT_EQ(warps[0].field("y"), std::to_string(200.0));

  auto click = [&](Point bottomLeft) {
    desktop_.events().post(InputEvent::mouse(InputEvent::Type::leftMouseDown, bottomLeft));
    desktop_.events().post(InputEvent::mouse(InputEvent::Type::leftMouseUp, bottomLeft));
  };
  desktop_.events().setClicksApplied(false);
  // Bottom-left 600 is 300 from the top of the screen, inside the field's 140 to 440, so once
  // clicks are applied the same click activates 501 and focuses the field.
  click({300, 600});
  EXPECT_EQ(desktop_.workspace().frontmostApplication()->processIdentifier(), 502) << "journaled only";
  EXPECT_EQ(desktop_.journal().entries("eventPosted").size(), 2u);
  desktop_.events().setClicksApplied(true);
  click({300, 600});
  EXPECT_EQ(desktop_.workspace().frontmostApplication()->processIdentifier(), 501);
  EXPECT_EQ(desktop_.accessibility().focusedElement().element, field_);

  EXPECT_TRUE(desktop_.events().canCreateEvents());
  desktop_.events().setCreationAvailable(false);
  EXPECT_FALSE(desktop_.events().canCreateEvents());
}

}  // namespace
}  // namespace rz::platform
