// Focus evidence: the relation of a target to the system-wide focus, the
// snapshot's confirmation rule and description (web keyboard sinks, the
// system search panel), linked autocomplete focus, the focused editable
// target and the identity of a dictation field.

#include <gtest/gtest.h>

#include <filesystem>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/editor_desktop.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using platform::Rect;
using test::kEditor;
using test::kOther;
using test::kSpotlight;

// Builds a chain in the editor's window 7, group above field above caret, with an unrelated text
// field in window 8. Tests move the focus among them and ask about one target. Parents are added
// before children because each child stores its parent's identity.
class FocusEvidence : public ::testing::Test {
 protected:
  FocusEvidence() {
    test::addEditorOtherAndSpotlight(desktop_);
    desktop_.addWindow({.number = 8, .ownerPid = kEditor, .frame = {{950, 100}, {300, 300}}});
    desktop_.addWindow({.number = 9, .ownerPid = kOther, .frame = {{0, 0}, {50, 50}}});
    group_ = add({.pid = kEditor, .role = "AXGroup", .frame = Rect{{110, 110}, {700, 500}}, .windowNumber = 7});
    field_ = add({.pid = kEditor, .role = "AXTextArea", .frame = Rect{{120, 140}, {400, 300}}, .windowNumber = 7,
                  .parent = group_.identity, .settable = {"AXValue", "AXFocused"}});
    caret_ = add({.pid = kEditor, .role = "AXStaticText", .frame = Rect{{130, 150}, {10, 10}}, .windowNumber = 7,
                  .parent = field_.identity});
    elsewhere_ = add({.pid = kEditor, .role = "AXTextField", .frame = Rect{{960, 110}, {100, 20}}, .windowNumber = 8});
  }
  ax::Element add(ax::ElementDescription description) { return desktop_.addElement(std::move(description)); }
  // The queries under test answer at once and wait for nothing, so the runtime's own clock and
  // main loop serve here in place of virtual ones.
  AXFacilities facilities() { return {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), platform::Runtime::clock(), platform::MainLoop::shared()}; }

  platform::SimulatedDesktop desktop_;
  ax::Element group_, field_, caret_, elsewhere_;
};

// The direction of the relationship decides. Focus on something inside the target confirms it,
// while focus on a container around the target does not, since the container may hold other fields
// too.
TEST_F(FocusEvidence, RelationshipDecidesTheSnapshotAndItsDescription) {
  struct Case {
    const char* name;
    std::optional<ax::Element> focused;
    FocusRelationship relationship;
    bool confirmed;
  };
  const Case cases[] = {
      {"target focused", field_, FocusRelationship::exact, true},
      {"caret child focused", caret_, FocusRelationship::systemFocusedDescendantOfTarget, true},
      {"container focused", group_, FocusRelationship::targetDescendantOfSystemFocused, false},
      {"another window's field", elsewhere_, FocusRelationship::unrelated, false},
      {"nothing focused", std::nullopt, FocusRelationship::unavailable, false},
  };
  // Each row sets both the frontmost application and the focus, so rows don't depend on their
  // order. The snapshot and isActiveFocusTarget must agree, and a process is named as confirmed
  // only when the focus is.
  for (const auto& c : cases) {
    desktop_.setFrontmost(kEditor);
    desktop_.setFocusedElement(c.focused);
    auto snapshot = AccessibilitySupport::focusSnapshot(facilities(), field_);
    EXPECT_EQ(snapshot.systemRelationship, c.relationship) << c.name;
    EXPECT_EQ(snapshot.confirmsFocus(), c.confirmed) << c.name;
    EXPECT_EQ(AccessibilitySupport::isActiveFocusTarget(facilities(), field_), c.confirmed) << c.name;
    EXPECT_EQ(snapshot.confirmedFocusedPID(), c.confirmed ? std::optional<int32_t>(kEditor) : std::nullopt) << c.name;
    // The raw text must convert back to the same value. The check after the loop shows that
    // matching is case-sensitive, so "Exact" is rejected.
    EXPECT_EQ(focusRelationshipFromRaw(rawText(c.relationship)), c.relationship) << c.name;
  }
  EXPECT_EQ(focusRelationshipFromRaw("Exact"), std::nullopt);

  // With the caret child focused, both axFocused and applicationFocusedExact are false for the
  // field. The descendant relationship alone confirms it.
  desktop_.setFocusedElement(caret_);
  EXPECT_EQ(AccessibilitySupport::focusSnapshot(facilities(), field_).diagnosticDescription(),
            "targetPID=501 frontmostPID=501 systemFocusedPID=501 axFocused=false "
            "relationship=system_descendant_of_target applicationFocusedExact=false collapsedWebSink=false "
            "systemSearchOwnsKeyboard=false systemConfirmed=true");
  // Clearing the focus empties systemFocusedPID but leaves frontmostPID at 501, so the two are
  // read independently.
  desktop_.setFocusedElement(std::nullopt);
  EXPECT_EQ(AccessibilitySupport::focusSnapshot(facilities(), field_).diagnosticDescription(),
            "targetPID=501 frontmostPID=501 systemFocusedPID=none axFocused=false relationship=unavailable "
            "applicationFocusedExact=false collapsedWebSink=false systemSearchOwnsKeyboard=false systemConfirmed=false");

  // A field of an application that is not frontmost is never the active target.
  desktop_.setFocusedElement(field_);
  // Set after the focus, so that the field keeps the focus within its application while another
  // application is in front.
  desktop_.setFrontmost(kOther);
  EXPECT_FALSE(AccessibilitySupport::isActiveFocusTarget(facilities(), field_));
}

TEST_F(FocusEvidence, ParentCyclesAndQuitApplicationsGiveAnswersNotHangs) {
  // A parent cycle between the container and the field ends the walk.
  desktop_.updateElement(group_, [&](ax::ElementDescription& d) { d.parent = field_.identity; });
  // The focus is outside the cycle, so a walk up from the field meets neither the focused element
  // nor a root. Only a bound on the walk can end it.
  desktop_.setFocusedElement(elsewhere_);
  EXPECT_EQ(AccessibilitySupport::focusSnapshot(facilities(), field_).systemRelationship, FocusRelationship::unrelated);
  // A chain longer than the walk's depth does not find a far ancestor.
  ax::Element top = add({.pid = kEditor, .role = "AXGroup", .windowNumber = 7});
  ax::Element below = top;
  // Thirty nested groups put the last one thirty parent steps below the top. The top really is an
  // ancestor, but the walk gives up before reaching it, so the answer is unrelated and not a
  // descendant.
  for (int i = 0; i < 30; ++i) below = add({.pid = kEditor, .role = "AXGroup", .windowNumber = 7, .parent = below.identity});
  desktop_.setFocusedElement(below);
  EXPECT_EQ(AccessibilitySupport::focusSnapshot(facilities(), top).systemRelationship, FocusRelationship::unrelated);

  desktop_.setFocusedElement(field_);
  // Closing the window removes the field while the test still holds its handle. The process can no
  // longer be read, and the queries must return an unconfirmed result.
  desktop_.closeWindow(7);
  auto snapshot = AccessibilitySupport::focusSnapshot(facilities(), field_);
  EXPECT_EQ(snapshot.targetPID, std::nullopt);
  EXPECT_FALSE(snapshot.confirmsFocus());
  EXPECT_FALSE(AccessibilitySupport::isActiveFocusTarget(facilities(), field_));
}

// A web application may take its keyboard input through a 1 by 1 text area. The system-wide focus
// can then name a different element, so confirmation comes from the application's own focused
// element.
TEST_F(FocusEvidence, CollapsedWebKeyboardSinkIsConfirmedThroughItsApplication) {
  auto app = add({.pid = kEditor, .role = "AXGroup", .subrole = "AXWebApplication", .frame = Rect{{110, 110}, {600, 400}},
                  .windowNumber = 7});
  auto sink = add({.pid = kEditor, .role = "AXTextArea", .frame = Rect{{200, 200}, {1, 1}}, .windowNumber = 7,
                   .parent = app.identity, .settable = {"AXValue"}});
  desktop_.setFocusedElement(sink);
  // Overrides the system-wide answer only; the application still reports the sink as its focused
  // element. That split is what makes the relationship unrelated and applicationFocusedExact true.
  desktop_.setSystemFocusOverride(field_);  // the system names another element of the same process
  auto snapshot = AccessibilitySupport::focusSnapshot(facilities(), sink);
  EXPECT_EQ(snapshot.systemRelationship, FocusRelationship::unrelated);
  EXPECT_TRUE(snapshot.applicationFocusedExact);
  EXPECT_TRUE(snapshot.collapsedWebApplicationKeyboardSink);
  EXPECT_TRUE(snapshot.confirmsFocus());
  EXPECT_EQ(snapshot.confirmedFocusedPID(), kEditor);
  // Focus held by another process breaks the web rule.
  auto foreign = add({.pid = kOther, .role = "AXTextField", .frame = Rect{{1, 1}, {10, 10}}, .windowNumber = 9});
  // The application's own focus still names the sink, but the system-wide focus is now in another
  // process, and that is enough to refuse confirmation.
  desktop_.setSystemFocusOverride(foreign);
  EXPECT_FALSE(AccessibilitySupport::focusSnapshot(facilities(), sink).confirmsFocus());
}

// For the search panel an exact relationship is not sufficient: it must also own the keyboard,
// which depends on the AXEnabled attribute.
TEST_F(FocusEvidence, SystemSearchPanelIsConfirmedExactlyWhenItOwnsTheKeyboard) {
  desktop_.addWindow({.number = 6, .ownerPid = kSpotlight, .frame = {{400, 200}, {600, 60}}});
  auto search = add({.pid = kSpotlight, .role = "AXTextField", .subrole = "AXSearchField",
                     .frame = Rect{{410, 210}, {580, 40}}, .windowNumber = 6,
                     .attributes = {{"AXIdentifier", std::string("SpotlightSearchField")}, {"AXEnabled", true}},
                     .settable = {"AXValue"}});
  desktop_.setFocusedElement(search);
  auto owning = AccessibilitySupport::focusSnapshot(facilities(), search);
  EXPECT_TRUE(owning.systemSearchTarget);
  EXPECT_TRUE(owning.systemSearchOwnsKeyboard);
  EXPECT_TRUE(owning.confirmsFocus());
  EXPECT_TRUE(AccessibilitySupport::isActiveFocusTarget(facilities(), search));
  // Disabled: the relationship is still exact, but the panel does not own the keyboard.
  desktop_.updateElement(search, [](ax::ElementDescription& d) { d.attributes["AXEnabled"] = false; });
  auto disabled = AccessibilitySupport::focusSnapshot(facilities(), search);
  EXPECT_EQ(disabled.systemRelationship, FocusRelationship::exact);
  EXPECT_FALSE(disabled.confirmsFocus());
  EXPECT_EQ(disabled.confirmedFocusedPID(), std::nullopt);
}

// A combo box can count as focused while the focus sits in its popup. Two routes lead there: the
// focus lies inside an element the combo box names, or an expanded popup is linked and the focus
// is on a web area in the same window.
TEST_F(FocusEvidence, LinkedAutocompleteFocus) {
  auto combo = add({.pid = kEditor, .role = "AXComboBox", .frame = Rect{{300, 500}, {200, 24}}, .windowNumber = 7});
  auto list = add({.pid = kEditor, .role = "AXList", .frame = Rect{{300, 524}, {200, 100}}, .windowNumber = 7});
  auto row = add({.pid = kEditor, .role = "AXRow", .frame = Rect{{300, 524}, {200, 20}}, .windowNumber = 7,
                  .parent = list.identity});
  // The combo box names the list, not the row. The focused row is found through its parent, so
  // containment has to follow the hierarchy below each named element.
  desktop_.updateElement(combo, [&](ax::ElementDescription& d) { d.attributes["AXOwns"] = std::vector<ax::Element>{list}; });
  desktop_.setFocusedElement(row);
  // Containment confirms on its own: the combo box has neither AXExpanded nor AXHasPopup at this
  // point.
  auto evidence = AccessibilitySupport::autocompleteKeyboardFocusEvidence(facilities(), combo);
  EXPECT_TRUE(evidence.confirmsLinkedAutocompleteFocus());
  EXPECT_EQ(evidence.diagnosticDescription(),
            "targetIsComboBox=true targetIsFrontmost=true sameProcess=true expanded=false hasPopup=false "
            "hasLinkedPopup=false focusedIsWebArea=false sameWindow=true activeContainsFocus=false "
            "ownsContainsFocus=true linkedContainsFocus=false shownMenuContainsFocus=false");
  // This description keeps a missing attribute apart from a false one: expanded is unavailable
  // here, where the evidence above shows false.
  EXPECT_EQ(AccessibilitySupport::autocompleteFocusDiagnosticDescription(facilities(), combo),
            "autocompleteTarget=true expanded=unavailable hasPopup=unavailable focusedElement=" +
                std::to_string(row.identity) + " focusedRole=AXRow focusedIsTarget=false "
                "focusedIsPhysicalDescendant=false sameWindow=true "
                "activeElement=count=0,containsFocus=false,roots=[] "
                "owns=count=1,containsFocus=true,roots=[" + std::to_string(list.identity) + ":AXList] "
                "linked=count=0,containsFocus=false,roots=[] shownMenu=count=0,containsFocus=false,roots=[]");
  EXPECT_EQ(AccessibilitySupport::autocompleteFocusDiagnosticDescription(facilities(), field_), "autocompleteTarget=false");

  // The popup route without containment: expanded, popup, linked list, web area focus, same window.
  auto web = add({.pid = kEditor, .role = "AXWebArea", .frame = Rect{{110, 110}, {10, 10}}, .windowNumber = 7});
  // AXOwns is removed so that containment can't confirm, which leaves the popup route to stand
  // alone. The web area is not inside the linked list.
  desktop_.updateElement(combo, [&](ax::ElementDescription& d) {
    d.attributes.erase("AXOwns");
    d.attributes["AXExpanded"] = true;
    d.attributes["AXHasPopup"] = true;
    d.attributes["AXLinkedUIElements"] = std::vector<ax::Element>{list};
  });
  desktop_.setFocusedElement(web);
  EXPECT_TRUE(AccessibilitySupport::autocompleteKeyboardFocusEvidence(facilities(), combo).confirmsLinkedAutocompleteFocus());
  // Collapsing is the only change, so it shows that the popup route needs the expanded state.
  desktop_.updateElement(combo, [](ax::ElementDescription& d) { d.attributes["AXExpanded"] = false; });
  EXPECT_FALSE(AccessibilitySupport::autocompleteKeyboardFocusEvidence(facilities(), combo).confirmsLinkedAutocompleteFocus());

  // In a background application the same combo box is not confirmed.
  desktop_.updateElement(combo, [&](ax::ElementDescription& d) { d.attributes["AXOwns"] = std::vector<ax::Element>{list}; });
  desktop_.setFocusedElement(row);
  desktop_.setFrontmost(kOther);
  // Keeps the system-wide focus on the row although its application is no longer in front.
  // Otherwise a missing focus could explain the result as well.
  desktop_.setSystemFocusOverride(row);
  auto background = AccessibilitySupport::autocompleteKeyboardFocusEvidence(facilities(), combo);
  EXPECT_FALSE(background.targetIsFrontmost);
  EXPECT_FALSE(background.confirmsLinkedAutocompleteFocus());
  // The override has to go too, or the system-wide focus would still name the row after the
  // focused element is cleared.
  desktop_.setSystemFocusOverride(std::nullopt);
  desktop_.setFocusedElement(std::nullopt);
  EXPECT_EQ(AccessibilitySupport::autocompleteFocusDiagnosticDescription(facilities(), combo),
            "autocompleteTarget=true focused=none");
}

TEST_F(FocusEvidence, FocusedEditableTargetSystemIdentityAndFieldIdentity) {
  // The caret is a static text, so the editable target is its parent field, while the identity
  // description below names the element that holds the focus, unchanged.
  desktop_.setFocusedElement(caret_);
  auto target = AccessibilitySupport::focusedEditableTarget(facilities());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->element, field_);
  EXPECT_EQ(AccessibilitySupport::systemFocusIdentityDiagnosticDescription(desktop_.accessibility()),
            "systemElement=" + std::to_string(caret_.identity) + " systemPID=501 systemRole=AXStaticText "
            "systemFrame=(130, 150, 10, 10)");
  desktop_.setFocusedElement(std::nullopt);
  EXPECT_FALSE(AccessibilitySupport::focusedEditableTarget(facilities()));
  EXPECT_EQ(AccessibilitySupport::systemFocusIdentityDiagnosticDescription(desktop_.accessibility()), "systemElement=none");

  desktop_.updateElement(field_, [](ax::ElementDescription& d) {
    d.subrole = "AXContentEditable";
    // An empty identifier is treated as absent and comes back as no value, so it can't make two
    // unnamed fields look alike. The DOM identifier is reported separately.
    d.attributes["AXIdentifier"] = std::string();
    d.attributes["AXDOMIdentifier"] = std::string("composer");
  });
  auto identity = AccessibilitySupport::dictationFieldIdentity(facilities(), field_);
  EXPECT_EQ(identity.processIdentifier, kEditor);
  EXPECT_EQ(identity.bundleIdentifier, "com.example.editor");
  EXPECT_EQ(identity.windowIdentity, AccessibilitySupport::owningWindowIdentity(desktop_.accessibility(), field_));
  EXPECT_TRUE(identity.windowIdentity);
  EXPECT_EQ(identity.role, "AXTextArea");
  EXPECT_EQ(identity.subrole, "AXContentEditable");
  EXPECT_EQ(identity.accessibilityIdentifier, std::nullopt);
  EXPECT_EQ(identity.domIdentifier, "composer");
  // The vertical origin is counted from the other edge: 900 - 140 - 300 = 460. The horizontal
  // origin and the size don't change.
  EXPECT_EQ(identity.frame, (Rect{{120, 460}, {400, 300}}));  // flipped against the 900-point screen
  desktop_.closeWindow(7);
  // Once the element is gone the whole identity is empty, including the process and bundle, so no
  // partly filled identity is left to compare.
  EXPECT_EQ(AccessibilitySupport::dictationFieldIdentity(facilities(), field_), DictationFieldIdentity{});
}

}  // namespace
}  // namespace rz
