// Resolution of the element under the pointer to the editable field that
// owns it: each route with its evidence and interaction frame, the bridge's
// accept and reject decisions (rejections through the repeat gate), the
// veto, the collapsed web sink and the terminal policies.

#include <gtest/gtest.h>

#include "accessibility/AccessibilitySupport.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using platform::Point;
using platform::Rect;

// The diagnostic texts expected at the end of the file spell out 501, so changing kEditor means
// changing those strings too.
constexpr int32_t kEditor = 501, kTerminal = 502, kGhostty = 503, kSpotlight = 504, kBrowser = 505, kIDE = 506;

// Without evidence the case expects no target and the remaining members are not looked at. With
// evidence all of them are compared, so a member left at its default is itself an expectation.
struct Expected {
  std::optional<std::string> evidence;  // none: no target
  // In AppKit coordinates, while the frames given to add() are Quartz. The expected values follow
  // 900 - y - height: a Quartz frame at y 100 with height 500 is expected at y 300. Left empty, it
  // demands that the result carries no interaction frame.
  std::optional<Rect> interaction;
  bool allowsNonIBeam = false;
  bool systemSearch = false;
};

// Holds one simulated desktop per test, with the applications registered but without windows. Each
// test adds its windows and elements through the helpers and then checks resolutions with
// expect().
class TargetResolution : public ::testing::Test {
 protected:
  TargetResolution() {
    desktop_.accessibility().setTrusted(true);
    app(kEditor, "com.example.editor");
    app(kTerminal, "com.apple.Terminal");
    app(kGhostty, "com.mitchellh.ghostty");
    app(kBrowser, "com.example.browser");
    app(kIDE, "com.example.ide");
    // Registered directly and not through app(), which sets no location. The system search
    // application is recognised by its location as well as by its identifier.
    desktop_.addApplication({.pid = kSpotlight, .bundleIdentifier = "com.apple.Spotlight", .localizedName = "Spotlight",
                             .bundleURL = std::filesystem::path("/System/Library/CoreServices/Spotlight.app/")});
  }
  void app(int32_t pid, std::string bundle) {
    desktop_.addApplication({.pid = pid, .bundleIdentifier = std::move(bundle), .localizedName = "App"});
  }
  // Adds the window and returns its accessibility element. The handle is obtained by adding a
  // throwaway 1×1 group to the window and reading that group's AXWindow attribute, so the window
  // must be added first. The group stays behind at 0,0, where none of the points used below
  // touches it.
  ax::Element window(int32_t pid, uint32_t number, Rect frame) {
    desktop_.addWindow({.number = number, .ownerPid = pid, .frame = frame});
    return *AccessibilitySupport::copyAttribute<ax::Element>(ax(), "AXWindow", add(pid, number, "AXGroup", {{0, 0}, {1, 1}}));
  }
  // By default nothing is settable, so an element is unwritable unless the test says otherwise.
  // Without a parent the element is tied to its window by the window number alone, and an ancestor
  // walk from it meets none of the test's other elements.
  ax::Element add(int32_t pid, uint32_t number, std::string role, Rect frame, std::optional<ax::Element> parent = {},
                  std::set<std::string> settable = {}, std::optional<std::string> subrole = {}) {
    return desktop_.addElement({.pid = pid, .role = std::move(role), .subrole = std::move(subrole), .frame = frame,
                                .windowNumber = number,
                                .parent = parent ? std::optional(parent->identity) : std::nullopt,
                                .settable = std::move(settable)});
  }
  // Shares its name with the namespace alias. A name in front of :: is looked up only among
  // namespaces and types, so ax::Element keeps working inside the class.
  platform::Accessibility& ax() { return desktop_.accessibility(); }
  AXFacilities facilities() { return {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), platform::Runtime::clock(), platform::MainLoop::shared()}; }
  void expect(const char* name, const ax::Element& start, std::optional<Point> point, bool bridge, bool unwritable,
              const Expected& expected, std::optional<ax::Element> element = std::nullopt) {
    auto result = AccessibilitySupport::editableTarget(facilities(), start, point, bridge, unwritable, 24);
    // A failed ASSERT ends only this helper, not the test that called it, so the later cases still
    // run. It also protects the lines below: past it, result and expectation are either both
    // present or both absent, and the next line leaves in the second case.
    ASSERT_EQ(result.has_value(), expected.evidence.has_value()) << name << (result ? ": " + result->evidence : "");
    if (!result) return;
    EXPECT_EQ(result->evidence, *expected.evidence) << name;
    EXPECT_EQ(result->interactionFrame, expected.interaction) << name;
    EXPECT_EQ(result->allowsNonIBeamCursor, expected.allowsNonIBeam) << name;
    EXPECT_EQ(result->verifiedSystemSearch, expected.systemSearch) << name;
    // The element is compared only when the caller names one; cases without it check just the
    // evidence and the flags.
    if (element) {
      EXPECT_EQ(result->element, *element) << name;
    }
  }

  // Declared ahead of the desktop, so it is constructed first and destroyed last. The bridge test
  // reads the logged rejections from it.
  test::CapturedDiagnostics diagnostics_;
  platform::SimulatedDesktop desktop_;
};

TEST_F(TargetResolution, DirectAncestorsSecureGuardAndDescendants) {
  window(kEditor, 1, {{0, 0}, {800, 600}});
  auto area = add(kEditor, 1, "AXTextArea", {{10, 10}, {400, 300}}, {}, {"AXValue"});
  auto child = add(kEditor, 1, "AXStaticText", {{20, 20}, {100, 20}}, area);
  // Only the selected text is settable here, which gives this field a different evidence text from
  // the area's and shows which of the two was found.
  auto field = add(kEditor, 1, "AXTextField", {{50, 100}, {100, 20}}, {}, {"AXSelectedText"});
  auto label = add(kEditor, 1, "AXStaticText", {{60, 105}, {10, 10}});
  // The value is settable on purpose: by role and writability this would be a target, so the
  // refusals below can come only from the secure subrole.
  auto secure = add(kEditor, 1, "AXTextField", {{500, 10}, {100, 20}}, {}, {"AXValue"}, "AXSecureTextField");
  auto inside = add(kEditor, 1, "AXStaticText", {{505, 12}, {10, 10}}, secure);

  // The static text is not editable itself; the walk goes up to its parent, whose frame contains
  // the point.
  expect("child of a text area", child, Point{30, 25}, false, false, {"text role has a writable value"}, area);
  expect("no point: frames do not matter", child, std::nullopt, false, false, {"text role has a writable value"}, area);
  // The area's grown frame misses the point: the direct route passes it
  // over, and the window's smallest editable descendant is found.
  expect("outside the grown frame", child, Point{413, 313}, false, false, Expected{});
  // The area ends at 410,310. This point is 1 past each edge and still accepted, while 413,313 is
  // 3 past and refused, so the slop lies between those two.
  expect("inside the slop", child, Point{411, 311}, false, false, {"text role has a writable value"}, area);
  // The label has no editable ancestor, so the search goes down from the window. Both the area and
  // the field contain 65,108, and the field wins with 100×20 against 400×300.
  expect("label over a field, through the window", label, Point{65, 108}, false, false,
         {"frame-contained descendant: text role can replace selected text"}, field);
  // The secure field ends the search for its children as well: neither the ancestor route nor the
  // window search may return a target here.
  expect("below a secure field", inside, Point{507, 14}, false, false, Expected{});
  expect("the secure field", secure, Point{507, 14}, false, false, Expected{});
}

// The small field is nested in the large one and both contain the point, so the search cannot stop
// at its first match. It has to go on into the area's children to find 2000 square points against
// 120000.
TEST_F(TargetResolution, SmallestDescendantPrefersTheSmallerFieldAndKeepsToItsBudget) {
  auto win = window(kEditor, 2, {{0, 0}, {800, 600}});
  auto area = add(kEditor, 2, "AXTextArea", {{0, 0}, {400, 300}}, {}, {"AXValue"});
  auto field = add(kEditor, 2, "AXTextField", {{10, 10}, {100, 20}}, area, {"AXValue"});
  auto found = AccessibilitySupport::smallestEditableDescendant(facilities(), {20, 20}, win, 400);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->element, field);
  EXPECT_EQ(found->evidence, "frame-contained descendant: text role has a writable value");
  // The budget limits how many elements are examined, and running out gives no result instead of
  // an error.
  EXPECT_FALSE(AccessibilitySupport::smallestEditableDescendant(facilities(), {20, 20}, win, 0));
  // The window alone fits the budget of one.
  EXPECT_FALSE(AccessibilitySupport::smallestEditableDescendant(facilities(), {20, 20}, win, 1));
}

TEST_F(TargetResolution, TerminalsEditableAncestorsAndSystemSearch) {
  window(kTerminal, 3, {{0, 0}, {800, 600}});
  // Nothing is settable on this view. It is accepted because of the application's bundle
  // identifier together with the role, so writability plays no part on the terminal route.
  auto view = add(kTerminal, 3, "AXTextArea", {{0, 100}, {800, 500}});
  auto row = add(kTerminal, 3, "AXStaticText", {{0, 100}, {800, 20}}, view);
  // Starting from the row, the interaction frame is still that of the whole view: Quartz y 100
  // with height 500 becomes 900 - 100 - 500 = 300.
  expect("Terminal", row, Point{10, 110}, false, false,
         {"supported terminal keyboard surface (com.apple.Terminal)", Rect{{0, 300}, {800, 500}}, true});
  window(kGhostty, 4, {{0, 0}, {800, 600}});
  auto ghostView = add(kGhostty, 4, "AXTextArea", {{0, 0}, {800, 600}});
  expect("Ghostty", ghostView, Point{10, 10}, false, false,
         {"supported terminal keyboard surface (com.mitchellh.ghostty)", Rect{{0, 300}, {800, 600}}, true});

  window(kEditor, 5, {{0, 0}, {800, 600}});
  auto editor = add(kEditor, 5, "AXGroup", {{0, 0}, {300, 300}});
  desktop_.updateElement(editor, [](ax::ElementDescription& d) { d.attributes["AXIsEditable"] = true; });
  // Lies outside the editor's frame and is not its child, so the AXEditableAncestor attribute is
  // the only link between them. The case passes no point, which keeps the frames out of the
  // decision.
  auto span = add(kEditor, 5, "AXStaticText", {{400, 400}, {10, 10}});
  desktop_.updateElement(span, [&](ax::ElementDescription& d) { d.attributes["AXEditableAncestor"] = editor; });
  expect("editable ancestor attribute, no point", span, std::nullopt, false, false,
         {"AXEditableAncestor: Accessibility explicitly marks the element editable"}, editor);

  auto panel = window(kSpotlight, 6, {{400, 200}, {600, 60}});
  auto search = desktop_.addElement({.pid = kSpotlight, .role = "AXTextField", .subrole = "AXSearchField",
                                     .frame = Rect{{410, 210}, {580, 40}}, .windowNumber = 6,
                                     .attributes = {{"AXIdentifier", std::string("SpotlightSearchField")}, {"AXEnabled", true}},
                                     .settable = {"AXValue"}});
  auto icon = add(kSpotlight, 6, "AXStaticText", {{415, 215}, {50, 20}}, search);
  auto logo = add(kSpotlight, 6, "AXImage", {{402, 202}, {5, 5}});
  // The field has a writable value and the point is inside it, yet without the keyboard focus
  // there is no target. The ordinary writable-text route must not step in for the system search
  // field.
  expect("system search not owning the keyboard", icon, Point{420, 220}, false, false, Expected{});
  desktop_.setFocusedElement(search);
  // Same start and same point as before; only the focus has changed. The result has no interaction
  // frame of its own.
  expect("system search owning the keyboard", icon, Point{420, 220}, false, false,
         {"verified system search ownership", std::nullopt, true, true}, search);
  expect("system search, point outside the field", icon, Point{405, 205}, false, false, Expected{});
  // The point is inside the field, but the element hit is not below it. Together with the case
  // before, this shows that both the point and the ancestor chain have to lead to the field.
  expect("system search, hit outside the field's chain", logo, Point{420, 220}, false, false, Expected{});
  (void)panel;
}

class FocusedEditorBridge : public TargetResolution {
 protected:
  // A browser window whose web application (the owner) holds a focused
  // receiver of `receiver` size; `hit` is what the pointer is over.
  void SetUp() override {
    win_ = window(kBrowser, 9, {{0, 0}, {1000, 800}});
    owner_ = add(kBrowser, 9, "AXGroup", {{0, 100}, {1000, 700}}, win_, {}, "AXWebApplication");
    toolbar_ = add(kBrowser, 9, "AXToolbar", {{0, 100}, {1000, 40}}, owner_);
    button_ = add(kBrowser, 9, "AXButton", {{10, 105}, {30, 30}}, toolbar_);
    text_ = add(kBrowser, 9, "AXStaticText", {{100, 300}, {300, 20}}, owner_);
  }
  // Adds a text area under the web application and moves the focus to it. Earlier receivers stay
  // in the tree, so with several calls in one test the latest is the focused one. Passing an empty
  // set makes the receiver unwritable.
  ax::Element receiver(Rect frame, std::set<std::string> settable = {"AXValue"}) {
    auto element = add(kBrowser, 9, "AXTextArea", frame, owner_, std::move(settable));
    desktop_.setFocusedElement(element);
    return element;
  }
  ax::Element win_, owner_, toolbar_, button_, text_;
};

TEST_F(FocusedEditorBridge, ACollapsedWebReceiverIsLinkedToItsVisibleOwner) {
  // The receiver is a single point in size and far from the pointer, so no frame can connect the
  // two. The link is the web application, which is an ancestor of both the text and the receiver,
  // and its frame becomes the interaction frame: 900 - 100 - 700 = 100.
  auto sink = receiver({{500, 500}, {1, 1}});
  expect("text in the web application", text_, Point{110, 310}, true, false,
         {"focused-owner bridge owner=AXGroup: collapsed web editor receiver linked to its visible owner: "
          "text role has a writable value",
          Rect{{0, 100}, {1000, 700}}, true},
         sink);
  EXPECT_TRUE(AccessibilitySupport::isCollapsedWebApplicationKeyboardSink(facilities(), sink));
  // The desktop is unchanged, so this shows that the target above came from the bridge alone.
  expect("bridge off", text_, Point{110, 310}, false, false, Expected{});
}

TEST_F(FocusedEditorBridge, RejectionsAreLoggedWithTheirReasons) {
  struct Row {
    const char* name;
    // Prepares the focus and returns the element to start from. The rows share one desktop and run
    // in order, so changes carry over; the row that brings another application to the front stands
    // last because nothing undoes it.
    std::function<ax::Element()> arrange;  // the element under the pointer
    Point point;
    std::string line;
  };
  const Row rows[] = {
      {"over a toolbar button", [&] { receiver({{500, 500}, {1, 1}}); return button_; }, {15, 110},
       "[FocusedEditorBridge] REJECT reason=pointer is over browser or editor chrome focusedRole=AXTextArea "
       "ownerKind=webApplication web=true nonEditorContainer=true terminalStructure=false"},
      {"a wide receiver", [&] { receiver({{100, 500}, {400, 200}}); return text_; }, {110, 310},
       "[FocusedEditorBridge] REJECT reason=focused receiver does not have a bounded editor owner "
       "focusedRole=AXTextArea ownerKind=webApplication web=true nonEditorContainer=false terminalStructure=false"},
      {"an unwritable receiver", [&] { receiver({{500, 500}, {1, 1}}, {}); return text_; }, {111, 311},
       "[FocusedEditorBridge] REJECT reason=focused receiver is not writable text focusedRole=AXTextArea "
       "ownerKind=webApplication web=true nonEditorContainer=false terminalStructure=false"},
      {"another application frontmost", [&] { receiver({{500, 500}, {1, 1}}); desktop_.setFrontmost(kEditor); return text_; },
       {112, 312},
       "[FocusedEditorBridge] REJECT reason=focused editor ownership is not confined to the frontmost window "
       "focusedRole=AXTextArea ownerKind=webApplication web=true nonEditorContainer=false terminalStructure=false"},
  };
  for (const auto& row : rows) {
    auto hit = row.arrange();
    expect(row.name, hit, row.point, true, false, Expected{});
  }
  // Runs the work queued on the shared main loop, so that log lines waiting there are in the
  // capture before it is read.
  platform::MainLoop::shared().runUntilIdle();
  std::vector<std::string> expected;
  for (const auto& row : rows) expected.push_back(row.line);
  // Compares the whole sequence, so a missing line, an extra one or a change of order fails as
  // well as a wrong reason.
  EXPECT_EQ(diagnostics_.messages("[FocusedEditorBridge]"), expected);
}

TEST_F(TargetResolution, CompactReceiversOutsideTheWebNeedTerminalStructureAndANarrowOwner) {
  auto win = window(kIDE, 10, {{0, 0}, {1000, 800}});
  auto pane = add(kIDE, 10, "AXGroup", {{0, 400}, {600, 400}}, win);
  // At 80×30 this is compact but not collapsed. The output beside it lies in the same pane and
  // outside the receiver, so only the bridge could connect them.
  auto receiver = add(kIDE, 10, "AXTextArea", {{10, 410}, {80, 30}}, pane, {"AXValue"});
  auto output = add(kIDE, 10, "AXStaticText", {{100, 500}, {100, 20}}, pane);
  desktop_.setFocusedElement(receiver);
  expect("no terminal word", output, Point{110, 505}, true, false, Expected{});
  // The description is the only thing that changes between the refusal above and the acceptance
  // below, so the word in it is what supplies the terminal structure.
  desktop_.updateElement(receiver, [](ax::ElementDescription& d) { d.attributes["AXDescription"] = std::string("Terminal 1"); });
  expect("embedded terminal", output, Point{111, 505}, true, false,
         {"focused-owner bridge owner=AXGroup: compact focused receiver linked to its visible owner: "
          "text role has a writable value",
          Rect{{0, 100}, {600, 400}}, true},
         receiver);
  // The pane now fills the entire window. Such an owner no longer narrows down where the receiver
  // belongs, so the bridge refuses even though the terminal word is still there.
  desktop_.updateElement(pane, [](ax::ElementDescription& d) { d.frame = Rect{{0, 0}, {1000, 800}}; });
  expect("owner too broad", output, Point{112, 505}, true, false, Expected{});

  // The exact focused surface: an unwritable 80x30 field under the pointer.
  auto small = add(kIDE, 10, "AXTextField", {{700, 100}, {80, 30}}, win);
  desktop_.setFocusedElement(small);
  // Here the pointer is over the focused element itself, so no owner is involved and no
  // interaction frame is returned. The second flag is on, which lets an unwritable surface
  // through.
  expect("exact compact surface", small, Point{710, 110}, true, true,
         {"focused-owner bridge owner=none: exact focused compact keyboard surface", std::nullopt, true}, small);
  // Only the width changes, from 80 to 200, so the width limit for an exact surface lies between
  // them.
  desktop_.updateElement(small, [](ax::ElementDescription& d) { d.frame = Rect{{700, 100}, {200, 30}}; });
  expect("too wide for the exact surface", small, Point{711, 110}, true, true, Expected{});
}

TEST_F(TargetResolution, VetoCollapsedSinkAndTerminalPolicies) {
  window(kBrowser, 11, {{0, 0}, {800, 600}});
  auto web = add(kBrowser, 11, "AXWebArea", {{0, 0}, {800, 600}});
  auto para = add(kBrowser, 11, "AXStaticText", {{0, 0}, {100, 20}}, web);
  auto secure = add(kBrowser, 11, "AXTextField", {{0, 0}, {100, 20}}, web, {}, "AXSecureTextField");
  // Sits below both a secure field and a web area. The expected veto is the secure one, so the
  // nearer and stricter reason wins over the read-only web text. Its 1×1 size also serves the sink
  // check below, where being tiny is not enough to count as a keyboard sink.
  auto dot = add(kBrowser, 11, "AXGroup", {{0, 0}, {1, 1}}, secure);
  auto disabled = add(kBrowser, 11, "AXTextField", {{0, 0}, {100, 20}});
  desktop_.updateElement(disabled, [](ax::ElementDescription& d) { d.attributes["AXEnabled"] = false; });
  auto readOnly = add(kBrowser, 11, "AXGroup", {{0, 0}, {100, 20}});
  desktop_.updateElement(readOnly, [](ax::ElementDescription& d) { d.attributes["AXIsEditable"] = false; });
  auto button = add(kBrowser, 11, "AXButton", {{0, 0}, {100, 20}});
  EXPECT_EQ(AccessibilitySupport::explicitHoverVeto(ax(), para), "read-only text surface");
  EXPECT_EQ(AccessibilitySupport::explicitHoverVeto(ax(), web), "read-only text surface");
  EXPECT_EQ(AccessibilitySupport::explicitHoverVeto(ax(), dot), "secure text target");
  EXPECT_EQ(AccessibilitySupport::explicitHoverVeto(ax(), disabled), "disabled text target");
  EXPECT_EQ(AccessibilitySupport::explicitHoverVeto(ax(), readOnly), "Accessibility-explicit read-only target");
  // No veto means only that nothing speaks against the element; it does not make the button a
  // target.
  EXPECT_FALSE(AccessibilitySupport::explicitHoverVeto(ax(), button));
  EXPECT_FALSE(AccessibilitySupport::isCollapsedWebApplicationKeyboardSink(facilities(), dot));

  // The policies judge plain facts, so they are tried here without any element on the desktop.
  ElementFacts area{"AXTextArea", std::nullopt, false, false, false, true, std::nullopt};
  EXPECT_TRUE(TerminalInputSurfacePolicy::accepts("com.mitchellh.ghostty", area));
  EXPECT_FALSE(TerminalInputSurfacePolicy::accepts(std::nullopt, area));
  EXPECT_EQ(TerminalHoverPolicy::decision("com.apple.Terminal", area, true).decisionText(),
            "show: Accessibility confirmed terminal keyboard surface (com.apple.Terminal)");
  // The area is the one accepted just before. A missing permission gets its own text, so it can be
  // told apart from an unsupported surface.
  EXPECT_EQ(TerminalHoverPolicy::decision("com.apple.Terminal", area, false).decisionText(),
            "hide: Accessibility permission is required for terminal detection");
  area.enabled = false;
  EXPECT_EQ(TerminalHoverPolicy::decision("com.apple.Terminal", area, true).decisionText(),
            "hide: not a supported terminal input surface");
  // Facts that could not be obtained end in the same refusal as a disabled area, even with the
  // right bundle identifier.
  EXPECT_EQ(TerminalHoverPolicy::decision("com.apple.Terminal", std::nullopt, true).decisionText(),
            "hide: not a supported terminal input surface");
}

TEST_F(TargetResolution, DiagnosticTexts) {
  window(kEditor, 12, {{0, 0}, {800, 600}});
  auto area = add(kEditor, 12, "AXTextArea", {{10, 10}, {400, 300}}, {}, {"AXValue"});
  auto child = add(kEditor, 12, "AXStaticText", {{20, 20}, {100, 20}}, area);
  // The limit counts steps upward and not elements: with 1, the start and one ancestor are
  // printed. "nil" stands for an attribute that is absent, as opposed to one that reads false.
  EXPECT_EQ(AccessibilitySupport::debugAncestorChain(ax(), child, 1),
            "AXStaticText{sub=none,editable=nil,selected=false,range=false,value=false,enabled=true} -> "
            "AXTextArea{sub=none,editable=nil,selected=false,range=false,value=true,enabled=true}");
  desktop_.setFocusedElement(area);
  EXPECT_EQ(AccessibilitySupport::debugEditableResolution(facilities(), child, {30, 25}),
            "ancestorDepth=4 windowSource=parent windowContainsPoint=true spatialTargetRole=AXTextArea "
            "focusedPID=501 focusedRole=AXTextArea focusedContainsPoint=true");
  // The coordinates are cut and not rounded: 30.7 is printed as 30. The hit is tested afresh at
  // the point and finds the static text lying over the area, while the focused role is still the
  // area's.
  EXPECT_EQ(AccessibilitySupport::debugHitTestFailure(facilities(), {30.7, 25.2}),
            "point=30,25 retryError=0 retryRole=AXStaticText frontmostPID=501 frontmostBundle=com.example.editor "
            "focusedPID=501 focusedRole=AXTextArea");
}

}  // namespace
}  // namespace rz
