// Reading other applications' elements: absent results for every error,
// missing or wrong-typed value, frames and coordinate flips, ancestor walks
// over broken parent links, owning window, bundle identifier, structural
// words; and the editability rules over facts, with Mail's compose body.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "accessibility/AccessibilitySupport.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace rz {
namespace {

namespace ax = platform::ax;
constexpr int32_t kEditor = 501;
constexpr uint32_t kWindow = 7;

// Tests start from one small tree: a static text inside a text area inside window 7 of a single
// application. Only the text names its parent; the text area is tied to the window by its window
// number, and the ancestor chain still leads from it to the window and the application. Tests then
// break single parts of this tree through updateElement.
class ElementAccess : public ::testing::Test {
 protected:
  ElementAccess() {
    desktop_.accessibility().setTrusted(true);
    desktop_.addApplication({.pid = kEditor, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop_.addWindow({.number = kWindow, .ownerPid = kEditor, .frame = {{100, 100}, {800, 600}}});
    area_ = desktop_.addElement({.pid = kEditor,
                                 .role = "AXTextArea",
                                 .frame = platform::Rect{{120, 140}, {400, 300}},
                                 .windowNumber = kWindow,
                                 .settable = {"AXValue"}});
    // This frame lies wholly inside the text area's, so a point within it is covered by both
    // elements and shows which one a hit test prefers.
    text_ = desktop_.addElement({.pid = kEditor,
                                 .role = "AXStaticText",
                                 .frame = platform::Rect{{130, 150}, {100, 20}},
                                 .windowNumber = kWindow,
                                 .parent = area_.identity});
  }
  platform::Accessibility& ax() { return desktop_.accessibility(); }
  AXFacilities facilities() { return {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), platform::Runtime::clock(), platform::MainLoop::shared()}; }
  // The result is dereferenced unchecked, so call this only while area_ can still name its window:
  // trust on, application running, no error set on the attribute.
  ax::Element window() { return *AccessibilitySupport::copyAttribute<ax::Element>(ax(), "AXWindow", area_); }

  platform::SimulatedDesktop desktop_;
  ax::Element area_, text_;
};

TEST_F(ElementAccess, FactsTakeAbsentValuesForErrorsMissingAndWrongTypes) {
  // After role and subrole come three flags for what is writable: selected text, selection range,
  // value. The fixture makes only AXValue settable, hence false, false, true. Enabled is true
  // although the element carries no AXEnabled, and the explicit editable flag stays absent.
  EXPECT_EQ(AccessibilitySupport::facts(ax(), area_),
            (ElementFacts{"AXTextArea", std::nullopt, false, false, true, true, std::nullopt}));
  // Enabled unreadable and editable of the wrong type: enabled, no explicit flag.
  desktop_.updateElement(area_, [](ax::ElementDescription& d) {
    d.errors["AXEnabled"] = ax::kCannotComplete;
    d.attributes["AXIsEditable"] = std::string("yes");
    d.subrole = "AXSearchField";
  });
  auto facts = AccessibilitySupport::facts(ax(), area_);
  EXPECT_TRUE(facts.enabled);
  // This tests that the optional is empty, not that it holds false. An explicit false would count
  // as a value and fail here, and the classifier treats it differently: it hides the element as
  // read-only.
  EXPECT_FALSE(facts.isEditable);
  EXPECT_EQ(facts.subrole, "AXSearchField");
  // Every code of the Accessibility range, known or not, is only an absence.
  for (int32_t code = -25214; code <= -25200; ++code) {
    // The "*" entry makes all reads of the element fail, so even the role is gone from the result.
    // Each pass overwrites the code set by the one before.
    desktop_.updateElement(area_, [code](ax::ElementDescription& d) { d.errors["*"] = code; });
    EXPECT_EQ(AccessibilitySupport::facts(ax(), area_), (ElementFacts{})) << code;
  }
  // Errors are cleared in the same step because an unreadable AXEnabled counts as enabled; the
  // false set here has an effect only once it can be read.
  desktop_.updateElement(area_, [](ax::ElementDescription& d) { d.errors.clear(); d.attributes["AXEnabled"] = false; });
  EXPECT_FALSE(AccessibilitySupport::facts(ax(), area_).enabled);
  EXPECT_EQ(AccessibilitySupport::processIdentifier(ax(), area_), kEditor);
  // Trust is withdrawn last, since reads after this point come back absent. The point below does
  // hit text_ while trust is on, so the empty result is due to trust alone.
  desktop_.accessibility().setTrusted(false);
  EXPECT_EQ(AccessibilitySupport::facts(ax(), area_), (ElementFacts{}));
  EXPECT_FALSE(AccessibilitySupport::elementAtQuartzPoint(ax(), {140, 160}));
}

TEST_F(ElementAccess, HitTestAndFrames) {
  // The point is inside both frames and the inner element wins. The next one, (300, 400), is below
  // and right of the text but within the area, which spans 120 to 520 by 140 to 440.
  EXPECT_EQ(AccessibilitySupport::elementAtQuartzPoint(ax(), {140, 160}), text_);
  EXPECT_EQ(AccessibilitySupport::elementAtQuartzPoint(ax(), {300, 400}), area_);
  EXPECT_FALSE(AccessibilitySupport::elementAtQuartzPoint(ax(), {5, 5}));
  EXPECT_EQ(AccessibilitySupport::frame(ax(), area_), (platform::Rect{{120, 140}, {400, 300}}));
  // Position readable, size not: no frame; wrong-typed position: no frame.
  desktop_.updateElement(area_, [](ax::ElementDescription& d) { d.errors["AXSize"] = ax::kNoValue; });
  EXPECT_FALSE(AccessibilitySupport::frame(ax(), area_));
  EXPECT_FALSE(AccessibilitySupport::frame(ax(), ax::Element{999, kEditor})) << "an element that never was";
}

TEST_F(ElementAccess, CoordinatesFlipAgainstTheFirstScreensHeight) {
  auto& screens = desktop_.screens();
  // The second screen is taller on purpose. With the first screen's 900 the rectangle's y becomes
  // 900 - 20 - 50 = 830; with 2000 it would be 1930.
  screens.setScreens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}, {{{1440, 0}, {800, 2000}}, {}}});
  const platform::Rect quartz{{10, 20}, {100, 50}};
  EXPECT_EQ(AccessibilitySupport::appKitFrame(screens, quartz), (platform::Rect{{10, 830}, {100, 50}}));
  // The flip is its own inverse: 900 - 830 - 50 = 20 leads back to the start.
  EXPECT_EQ(AccessibilitySupport::quartzFrame(screens, {{10, 830}, {100, 50}}), quartz);
  // A point has no height to subtract, so y is just 900 - 20 = 880.
  EXPECT_EQ(AccessibilitySupport::appKitPoint(screens, {10, 20}), (platform::Point{10, 880}));
  // Huge and non-finite input converts without a fault.
  const double inf = std::numeric_limits<double>::infinity();
  // Only the presence of a result is checked, because NaN compares unequal to itself and an exact
  // comparison could not succeed.
  EXPECT_TRUE(AccessibilitySupport::appKitFrame(screens, {{inf, NAN}, {-5, 1e308}}));
  // Without screens there is no height to flip against, and the conversions give no value instead
  // of the unflipped input. The window's own frame is still readable, so its AppKit frame below is
  // absent for this reason too.
  screens.setScreens({});
  EXPECT_FALSE(AccessibilitySupport::appKitFrame(screens, quartz));
  EXPECT_FALSE(AccessibilitySupport::quartzFrame(screens, quartz));
  EXPECT_FALSE(AccessibilitySupport::appKitPoint(screens, {1, 1}));
  EXPECT_FALSE(AccessibilitySupport::owningWindowAppKitFrame(facilities(), text_));
}

TEST_F(ElementAccess, AncestorChainsEndAtDepthRepeatsAndUnreadableParents) {
  const auto app = ax().applicationElement(kEditor);
  EXPECT_EQ(AccessibilitySupport::ancestorChain(ax(), text_, 24), (std::vector<ax::Element>{text_, area_, window(), app}));
  // The limit counts parents, not elements: the starting element is included even at 0, and a
  // limit of 1 yields two entries.
  EXPECT_EQ(AccessibilitySupport::ancestorChain(ax(), text_, 0), (std::vector<ax::Element>{text_}));
  EXPECT_EQ(AccessibilitySupport::ancestorChain(ax(), text_, 1), (std::vector<ax::Element>{text_, area_}));
  // Parent is itself.
  desktop_.updateElement(area_, [&](ax::ElementDescription& d) { d.parent = area_.identity; });
  EXPECT_EQ(AccessibilitySupport::ancestorChain(ax(), area_, 24), (std::vector<ax::Element>{area_}));
  // A two-element cycle.
  desktop_.updateElement(area_, [&](ax::ElementDescription& d) { d.parent = text_.identity; });
  // The walk goes from text_ to area_ and would return to text_; it stops before adding an element
  // already in the chain, so a cycle gives no duplicates.
  EXPECT_EQ(AccessibilitySupport::ancestorChain(ax(), text_, 24), (std::vector<ax::Element>{text_, area_}));
  // An unreadable parent ends the chain at the last readable element.
  desktop_.updateElement(area_, [&](ax::ElementDescription& d) { d.errors["AXParent"] = ax::kCannotComplete; });
  EXPECT_EQ(AccessibilitySupport::ancestorChain(ax(), text_, 24), (std::vector<ax::Element>{text_, area_}));
}

TEST_F(ElementAccess, ALongChainStopsAtTheWalkBudget) {
  ax::Element parent = area_;
  std::vector<ax::Element> nested;
  for (int i = 0; i < 60; ++i) {
    // Each group becomes the parent of the next, so nested.back() is the innermost, with 59
    // groups, the text area and then the window above it.
    parent = desktop_.addElement({.pid = kEditor, .role = "AXGroup", .windowNumber = kWindow, .parent = parent.identity});
    nested.push_back(parent);
  }
  auto chain = AccessibilitySupport::ancestorChain(ax(), nested.back(), 24);
  // The starting element plus 24 parents.
  EXPECT_EQ(chain.size(), 25u);
  EXPECT_EQ(chain.front(), nested.back());
  // Deeper than the window walk: neither window frame nor identity through
  // the chain, but the element's own "AXWindow" still names it.
  EXPECT_EQ(AccessibilitySupport::owningWindowIdentity(ax(), nested.back()), AccessibilitySupport::identity(window()));
  // Clearing the number takes away the element's own "AXWindow". The window is the 61st parent up,
  // out of the walk's reach, so nothing is left to name it.
  desktop_.updateElement(nested.back(), [](ax::ElementDescription& d) { d.windowNumber.reset(); });
  EXPECT_FALSE(AccessibilitySupport::owningWindowIdentity(ax(), nested.back()));
}

TEST_F(ElementAccess, OwningWindowFrameAndIdentity) {
  EXPECT_EQ(AccessibilitySupport::owningWindowIdentity(ax(), text_), AccessibilitySupport::identity(window()));
  // The fixture sets no screens, so 900 is the height of the simulated desktop's default one. The
  // window's lower edge is at 100 + 600 = 700 in Quartz coordinates, which gives y = 200.
  EXPECT_EQ(AccessibilitySupport::owningWindowAppKitFrame(facilities(), text_),
            (platform::Rect{{100, 900 - 700}, {800, 600}}));
  // The window in the chain has no readable frame, a window named by
  // "AXWindow" does: that one gives the frame.
  auto other = desktop_.addElement({.pid = kEditor, .role = "AXWindow", .frame = platform::Rect{{0, 0}, {50, 60}}});
  desktop_.updateElement(window(), [](ax::ElementDescription& d) { d.errors["AXSize"] = ax::kFailure; });
  // The window number is cleared so that the attribute set here is what names text_'s window. The
  // chain still leads through area_ to the window whose size can no longer be read.
  desktop_.updateElement(text_, [&](ax::ElementDescription& d) { d.attributes["AXWindow"] = other; d.windowNumber.reset(); });
  // The substitute window gives y = 900 - 0 - 60 = 840.
  EXPECT_EQ(AccessibilitySupport::owningWindowAppKitFrame(facilities(), text_), (platform::Rect{{0, 840}, {50, 60}}));
}

TEST_F(ElementAccess, BundleIdentifierAndStructuralWords) {
  EXPECT_EQ(AccessibilitySupport::bundleIdentifier(facilities(), area_), "com.example.editor");
  // No application was added for pid 777, so the element has a process number but nothing to look
  // a bundle up in.
  auto stray = desktop_.addElement({.pid = 777, .role = "AXTextArea"});
  EXPECT_FALSE(AccessibilitySupport::bundleIdentifier(facilities(), stray)) << "no running application";
  desktop_.updateElement(area_, [](ax::ElementDescription& d) { d.attributes["AXRoleDescription"] = std::string("TERMINAL view"); });
  // The word is found inside a longer text and regardless of case. The later search for "Terminal"
  // varies the case of the word searched for as well.
  EXPECT_TRUE(AccessibilitySupport::hasStructuralAttribute(ax(), "terminal", area_));
  EXPECT_FALSE(AccessibilitySupport::hasStructuralAttribute(ax(), "shell", area_));
  desktop_.updateElement(area_, [](ax::ElementDescription& d) { d.attributes["AXTitle"] = int64_t{5}; });
  EXPECT_TRUE(AccessibilitySupport::hasStructuralAttribute(ax(), "Terminal", area_)) << "wrong types are skipped";
}

TEST_F(ElementAccess, ElementsOfAQuitProcessReadAsAbsent) {
  // An ASSERT, because the checks below mean nothing while the process still runs.
  ASSERT_TRUE(desktop_.workspace().application(kEditor)->terminate());
  EXPECT_EQ(AccessibilitySupport::facts(ax(), area_), (ElementFacts{}));
  EXPECT_FALSE(AccessibilitySupport::processIdentifier(ax(), area_));
  EXPECT_FALSE(AccessibilitySupport::frame(ax(), area_));
  // The starting element is in the chain without having been read, so a dead element still yields
  // a chain of one rather than an empty one.
  EXPECT_EQ(AccessibilitySupport::ancestorChain(ax(), text_, 24), (std::vector<ax::Element>{text_}));
  EXPECT_FALSE(AccessibilitySupport::owningWindowIdentity(ax(), text_));
}

// ---- Editability

TEST(EditableClassifier, EveryRuleInOrder) {
  struct Row {
    ElementFacts facts;
    std::string decision;
  };
  // Argument order is role, subrole, writable selected text, writable selection range, writable
  // value, enabled, explicit editable flag. Four bools stand in a row, so swapping two compiles
  // without complaint.
  auto facts = [](std::optional<std::string> role, std::optional<std::string> subrole, bool text, bool range,
                  bool value, bool enabled, std::optional<bool> editable) {
    return ElementFacts{std::move(role), std::move(subrole), text, range, value, enabled, editable};
  };
  // Several rows satisfy more than one rule to pin which comes first. The secure field is writable
  // and marked editable, yet hidden; the disabled field is also marked read-only, but the reason
  // given is disabled. A web area marked editable is still hidden without a writable range, so its
  // rule precedes the explicit flag, which is enough for a plain group.
  const Row rows[] = {
      {facts("AXTextField", "AXSecureTextField", true, true, true, true, true),
       "hide: secure text fields are intentionally excluded"},
      {facts("AXTextField", std::nullopt, true, true, true, false, false), "hide: element is disabled"},
      {facts("AXTextField", std::nullopt, true, true, true, true, false),
       "hide: Accessibility explicitly marks the element read-only"},
      {facts("AXWebArea", std::nullopt, true, true, false, true, std::nullopt),
       "show: web area has writable text and selection range"},
      {facts("AXWebArea", std::nullopt, true, false, true, true, true), "hide: web area lacks a writable text selection"},
      {facts("AXGroup", std::nullopt, false, false, false, true, true),
       "show: Accessibility explicitly marks the element editable"},
      {facts("AXTextArea", std::nullopt, true, false, false, true, std::nullopt), "show: text role can replace selected text"},
      {facts("AXTextField", std::nullopt, false, false, true, true, std::nullopt), "show: text role has a writable value"},
      {facts("AXComboBox", std::nullopt, true, false, false, true, std::nullopt), "show: combo box can replace selected text"},
      {facts("AXComboBox", std::nullopt, false, false, true, true, std::nullopt), "hide: element is not writable text"},
      {facts("AXTextField", "AXSearchField", false, true, false, true, std::nullopt),
       "show: semantic search field has a writable selection range"},
      {facts(std::nullopt, std::nullopt, true, true, true, true, std::nullopt), "hide: element is not writable text"},
  };
  for (const auto& row : rows) {
    // The text holds both the verdict and its reason, so a right verdict reached through the wrong
    // rule fails as well.
    EXPECT_EQ(EditableClassifier::decision(row.facts).decisionText(), row.decision) << row.facts.role.value_or("-");
  }
}

class MailComposeRule : public ::testing::Test {
 protected:
  MailComposeRule() {
    desktop_.accessibility().setTrusted(true);
    desktop_.addApplication({.pid = kMail, .bundleIdentifier = "com.apple.mail", .localizedName = "Mail"});
    desktop_.addApplication({.pid = kOther, .bundleIdentifier = "com.example.browser", .localizedName = "Browser"});
  }
  // A compose window with the given field identifiers and a web area at `url`.
  ax::Element composeBody(int32_t pid, uint32_t number, std::vector<std::string> identifiers, std::string url) {
    // The number must be new on each call, as it ties the fields and the web area to their own
    // window. The desktop keeps the windows of earlier calls.
    desktop_.addWindow({.number = number, .ownerPid = pid, .frame = {{0, 0}, {500, 500}}});
    for (const auto& identifier : identifiers) {
      desktop_.addElement({.pid = pid, .role = "AXTextField", .windowNumber = number,
                           .attributes = {{"AXIdentifier", identifier}}});
    }
    return desktop_.addElement({.pid = pid, .role = "AXWebArea", .windowNumber = number,
                                .attributes = {{"AXURL", url}}});
  }
  std::string decide(const ax::Element& element, bool valueSettable, bool enabled = true,
                     std::optional<bool> editable = std::nullopt, std::optional<std::string> subrole = std::nullopt) {
    // These facts are made up, not read from the element. Neither selected text nor range is
    // writable, so the general web area rule would hide it and only the Mail rule can turn that
    // into a show. The element itself supplies the application, the address and the window's
    // fields.
    ElementFacts facts{"AXWebArea", std::move(subrole), false, false, valueSettable, enabled, editable};
    AXFacilities facilities{desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), platform::Runtime::clock(), platform::MainLoop::shared()};
    return AccessibilitySupport::editableDecision(facilities, element, facts).decisionText();
  }
  static constexpr int32_t kMail = 601, kOther = 602;
  platform::SimulatedDesktop desktop_;
};

TEST_F(MailComposeRule, OnlyAVerifiedComposeBodyIsJudgedByItsValue) {
  const std::string body = "show: verified Apple Mail compose body has a writable document value";
  const std::string lacks = "hide: web area lacks a writable text selection";
  struct Row {
    const char* name;
    int32_t pid;
    std::vector<std::string> identifiers;
    std::string url;
    bool valueSettable;
    std::string decision;
  };
  // Each row after the first takes away one condition: the writable value, the subject field, the
  // blank address, the application. Losing any of them leads back to the general web area reason.
  const Row rows[] = {
      {"compose body", kMail, {"Mail.toField", "Mail.subjectField"}, "about:blank", true, body},
      {"compose body without a writable value", kMail, {"Mail.toField", "Mail.subjectField"}, "about:blank", false, lacks},
      {"only the To field", kMail, {"Mail.toField"}, "about:blank", true, lacks},
      {"another URL", kMail, {"Mail.toField", "Mail.subjectField"}, "https://example.com", true, lacks},
      {"another application", kOther, {"Mail.toField", "Mail.subjectField"}, "about:blank", true, lacks},
  };
  uint32_t number = 10;
  for (const auto& row : rows) {
    // Windows with both identifiers from earlier rows are still on the desktop when the row with
    // only the To field runs, so its hide also shows that fields of other windows don't count.
    auto element = composeBody(row.pid, number++, row.identifiers, row.url);
    EXPECT_EQ(decide(element, row.valueSettable), row.decision) << row.name;
  }
  // A complete compose body, so the hides below show that the secure, disabled and read-only rules
  // come before the Mail rule.
  auto element = composeBody(kMail, number++, {"Mail.toField", "Mail.subjectField"}, "about:blank");
  EXPECT_EQ(decide(element, true, true, std::nullopt, "AXSecureTextField"),
            "hide: secure text fields are intentionally excluded");
  EXPECT_EQ(decide(element, true, false), "hide: element is disabled");
  EXPECT_EQ(decide(element, true, true, false), "hide: Accessibility explicitly marks the element read-only");
}

TEST_F(MailComposeRule, TheWindowWalkKeepsToItsBudgetAndVisitsEachElementOnce) {
  desktop_.addWindow({.number = 30, .ownerPid = kMail, .frame = {{0, 0}, {500, 500}}});
  // 200 unlabelled fields come before the two identifiers: beyond the budget.
  for (int i = 0; i < 200; ++i) desktop_.addElement({.pid = kMail, .role = "AXGroup", .windowNumber = 30});
  // Added after the 200 groups, because the walk has to meet those first for the limit to matter.
  for (const char* identifier : {"Mail.toField", "Mail.subjectField"}) {
    desktop_.addElement({.pid = kMail, .role = "AXTextField", .windowNumber = 30,
                         .attributes = {{"AXIdentifier", std::string(identifier)}}});
  }
  auto web = desktop_.addElement({.pid = kMail, .role = "AXWebArea", .windowNumber = 30,
                                  .attributes = {{"AXURL", std::string("about:blank")}}});
  // A limit of 96 runs out among the groups and finds no identifier; 1000 covers the whole window
  // and finds exactly the required ones.
  EXPECT_TRUE(AccessibilitySupport::owningWindowIdentifiers(desktop_.accessibility(), web, 96).empty());
  EXPECT_EQ(AccessibilitySupport::owningWindowIdentifiers(desktop_.accessibility(), web, 1000),
            KnownEditableWebAreaPolicy::appleMailRequiredFieldIdentifiers());
  // This call passes no limit, so it shows that the decision's own one is also used up before the
  // identifiers. The body would otherwise qualify and be shown.
  EXPECT_EQ(decide(web, true), "hide: web area lacks a writable text selection");
}

}  // namespace
}  // namespace rz
