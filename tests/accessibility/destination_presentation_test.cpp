// Destination presentation and the send context: the send action and the
// transcript's shape from the application, the site and the field's web
// facts; the bounded send context with its secure exclusion, button sample
// and budgets, one of them spent by a slow application.

#include <gtest/gtest.h>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/WebComposerAccessibility.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using namespace std::chrono_literals;
using platform::Rect;
using Send = DestinationSendPresentation;
using Context = std::map<std::string, std::string>;
// These ids tie applications, windows and elements together; an element names its process and its
// window by number.
constexpr int32_t kBrowser = 505, kChat = 506, kTerminal = 507;

// A simulated desktop with one web page and one native chat field. The page nests web area, outer
// group, inner group and text field, so a button can be placed one or two levels above the field.
// The native field has no parent and lies outside the page.
struct Page {
  Page() {
    // macOS lets only trusted processes use the accessibility interface, so the simulation is
    // marked as trusted before anything is read.
    desktop_.accessibility().setTrusted(true);
    desktop_.addApplication({.pid = kBrowser, .bundleIdentifier = "com.google.Chrome", .localizedName = "Chrome"});
    desktop_.addApplication({.pid = kChat, .bundleIdentifier = "com.example.chat", .localizedName = "Chat"});
    desktop_.addApplication({.pid = kTerminal, .bundleIdentifier = "com.apple.Terminal", .localizedName = "Terminal"});
    desktop_.addWindow({.number = 3, .ownerPid = kBrowser, .frame = {{0, 0}, {1200, 800}}});
    desktop_.addWindow({.number = 4, .ownerPid = kChat, .frame = {{0, 0}, {400, 400}}});
    // The address is where the "github" site expected by the send context comes from; one case
    // replaces it to change the site.
    web_ = add({.pid = kBrowser, .role = "AXWebArea", .frame = Rect{{0, 50}, {1200, 750}}, .windowNumber = 3,
                .attributes = {{"AXURL", std::string("https://github.com/o/r/issues/1")}}});
    outer_ = add({.pid = kBrowser, .role = "AXGroup", .frame = Rect{{10, 60}, {800, 400}}, .windowNumber = 3,
                  .parent = web_.identity});
    inner_ = add({.pid = kBrowser, .role = "AXGroup", .frame = Rect{{20, 70}, {700, 300}}, .windowNumber = 3,
                  .parent = outer_.identity});
    // The field is enabled, its value can be set, and it has no description or placeholder. Cases
    // add such facts one at a time, so a changed result can be traced to that one fact.
    field_ = add({.pid = kBrowser, .role = "AXTextArea", .frame = Rect{{30, 80}, {600, 200}}, .windowNumber = 3,
                  .parent = inner_.identity, .attributes = {{"AXEnabled", true}}, .value = "", .settable = {"AXValue"}});
    native_ = add({.pid = kChat, .role = "AXTextArea", .frame = Rect{{10, 10}, {300, 100}}, .windowNumber = 4,
                   .value = "", .settable = {"AXValue"}});
  }
  ax::Element add(ax::ElementDescription description) { return desktop_.addElement(std::move(description)); }
  // Buttons share one frame, so cases tell them apart by parent group, title, enabled state and
  // whether they offer the press action.
  ax::Element button(ax::Element group, std::string title, bool enabled = true, bool press = true) {
    return add({.pid = kBrowser, .role = "AXButton", .frame = Rect{{700, 300}, {40, 20}}, .windowNumber = 3,
                .parent = group.identity, .attributes = {{"AXTitle", title}, {"AXEnabled", enabled}},
                .actions = press ? std::vector<std::string>{"AXPress"} : std::vector<std::string>{}});
  }
  void fieldSays(const char* attribute, std::string text) {
    desktop_.updateElement(field_, [&](ax::ElementDescription& d) { d.attributes[attribute] = text; });
  }
  // The clock is looked up at each call, so a test with a TestWorld runs on virtual time and one
  // without it on real time.
  AXFacilities desktop() { return {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), platform::Runtime::clock(), platform::MainLoop::shared()}; }

  platform::SimulatedDesktop desktop_;
  ax::Element web_, outer_, inner_, field_, native_;
};

class DestinationPresentationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::MainLoop::shared().runUntilIdle();  // the records still to be written go to this test's log
  }
  // Two applications with entries of their own.
  static Send table(const std::optional<std::string>& bundle, const std::optional<std::string>&) {
    // The browser has no entry here and comes out as hidden, so any other result for a web field
    // must come from the page itself.
    if (bundle == "com.example.chat") return Send::message;
    if (bundle == "com.apple.Terminal") return Send::terminal;
    return Send::hidden;
  }
  // As a fixture member it outlives TearDown, which still runs the loop that writes the last
  // records.
  test::CapturedDiagnostics diagnostics_;
};

// Runs each case on a page of its own and then checks the records. Their indexes follow the order
// of the table, so inserting a case means adjusting the indexes below.
TEST_F(DestinationPresentationTest, PresentationFromApplicationSiteAndFacts) {
  // Virtual time: the walks' time budgets are spent only by a slow application
  // (below), never by a slow machine.
  test::TestWorld world;
  struct Case {
    const char* name;
    std::function<ax::Element(Page&)> build;  // the destination field
    Send send;
    TranscriptDestination destination;
  };
  const Case cases[] = {
      {"application with a table entry, no walk", [](Page& p) { return p.native_; }, Send::message,
       TranscriptDestination::prose},
      {"terminal is always prose",
       [](Page& p) {
         // Page gives the terminal no window, so the case adds one. The field claims to be a
         // search field, yet the result stays terminal and prose: the application's entry wins
         // over the subrole.
         p.desktop_.addWindow({.number = 5, .ownerPid = kTerminal, .frame = {{0, 0}, {400, 400}}});
         return p.add({.pid = kTerminal, .role = "AXTextArea", .subrole = "AXSearchField", .windowNumber = 5,
                       .value = "", .settable = {"AXValue"}});
       },
       Send::terminal, TranscriptDestination::prose},
      {"rejected by the editability rules",
       [](Page& p) { return p.add({.pid = kBrowser, .role = "AXStaticText", .windowNumber = 3, .parent = p.inner_.identity}); },
       Send::hidden, TranscriptDestination::prose},
      {"plain web field: add and return", [](Page& p) { return p.field_; }, Send::addAndReturn,
       TranscriptDestination::prose},
      {"a title field stays hidden",
       [](Page& p) {
         // The spaces around the word must not prevent the match. Without the placeholder, the
         // same field yields addAndReturn.
         p.fieldSays("AXPlaceholderValue", "  Title ");
         return p.field_;
       },
       Send::hidden, TranscriptDestination::prose},
      {"send button next to the field",
       [](Page& p) {
         // The inner group is the field's direct parent, which is the depth of 1 in the discovery
         // record checked at the end.
         p.button(p.inner_, "Comment");
         return p.field_;
       },
       Send::comment, TranscriptDestination::prose},
      {"reply button one level up",
       [](Page& p) {
         // The inner group holds no button here, so the search has to go on to the outer one.
         p.button(p.outer_, "Reply");
         return p.field_;
       },
       Send::reply, TranscriptDestination::prose},
      {"google docs is hidden even with a send-like button",
       [](Page& p) {
         // The address decides before the button does: the field has a "Send" button beside it and
         // is hidden all the same.
         p.desktop_.updateElement(p.web_, [](ax::ElementDescription& d) {
           d.attributes["AXURL"] = std::string("https://docs.google.com/document/d/1");
         });
         p.button(p.inner_, "Send");
         return p.field_;
       },
       Send::hidden, TranscriptDestination::prose},
      {"search field",
       [](Page& p) {
         // The one case whose transcript destination changes too: both the action and the shape
         // become search.
         p.desktop_.updateElement(p.field_, [](ax::ElementDescription& d) { d.subrole = "AXSearchField"; });
         return p.field_;
       },
       Send::search, TranscriptDestination::search},
      {"message field",
       [](Page& p) {
         // The description alone is enough, with no button on the page. webMessage is distinct
         // from the message action that the table gives the chat application.
         p.fieldSays("AXDescription", "Message");
         return p.field_;
       },
       Send::webMessage, TranscriptDestination::prose},
      {"composer without a send button",
       [](Page& p) {
         // A field that calls itself a comment composer but has no button is hidden and does not
         // fall back to addAndReturn like the plain field.
         p.fieldSays("AXDescription", "Write a comment");
         return p.field_;
       },
       Send::hidden, TranscriptDestination::prose},
      {"secure field", [](Page& p) {
         p.desktop_.updateElement(p.field_, [](ax::ElementDescription& d) { d.subrole = "AXSecureTextField"; });
         return p.field_;
       },
       Send::hidden, TranscriptDestination::prose},
      {"native field of an application without an entry",
       [](Page& p) {
         // The field has no parent, so no web area is found above it, and the browser's lack of a
         // table entry leaves it hidden.
         return p.add({.pid = kBrowser, .role = "AXTextField", .windowNumber = 3, .value = "", .settable = {"AXValue"}});
       },
       Send::hidden, TranscriptDestination::prose},
      {"parent cycle below the page",
       [](Page& p) {
         // The parents now run field, inner, outer and back to field, never reaching the web area.
         // Virtual time does not run out, so the walk has to end by some limit other than its time
         // budget.
         const auto field = p.field_;
         p.desktop_.updateElement(p.outer_, [field](ax::ElementDescription& d) { d.parent = field.identity; });
         return p.field_;
       },
       Send::hidden, TranscriptDestination::prose},
  };
  // An active workflow is needed for the check below that the records carry no workflow id;
  // without one the check would prove nothing.
  Diagnostics::shared().beginWorkflow("wf-1", std::nullopt);
  for (const auto& c : cases) {
    // A fresh page for each case keeps changed addresses, subroles and added buttons out of the
    // next one.
    Page page;
    const auto element = c.build(page);
    EXPECT_EQ(AccessibilitySupport::destinationFieldPresentation(page.desktop(), element, table),
              (AccessibilitySupport::DestinationFieldPresentation{c.send, c.destination}))
        << c.name;
  }
  // The records are written later, from the loop, so they have to be drained before they are
  // counted.
  world.drain();
  auto lines = diagnostics_.events("[TranscriptDestination]");
  // Each case leaves one record, the rejected and the secure field included. It is an assertion
  // because the indexes below would otherwise run past the end.
  ASSERT_EQ(lines.size(), std::size(cases));
  // The elapsed time is exactly 0 because virtual time does not move during the walk.
  EXPECT_EQ(lines[0].message, "[TranscriptDestination] mode=prose submission=message elapsedMs=0");
  EXPECT_EQ(lines[3].message, "[TranscriptDestination] mode=prose submission=addAndReturn elapsedMs=0");
  EXPECT_EQ(lines[8].message, "[TranscriptDestination] mode=search submission=search elapsedMs=0");
  EXPECT_FALSE(lines[0].metadata.contains("workflowID")) << "written without the active workflow";
  // Exactly one case finds a comment button. The composer case mentions a comment too, but owns no
  // button and must not be recorded here.
  EXPECT_EQ(diagnostics_.messages("[WebActionDiscovery] result=comment reason=owned_button depth=1").size(), 1u);
}

// Whole maps are compared, so an entry too many fails a case just as a missing or wrong one does.
TEST_F(DestinationPresentationTest, SendContext) {
  // Virtual time: the walks' time budgets are spent only by a slow application
  // (below), never by a slow machine.
  test::TestWorld world;
  struct Case {
    const char* name;
    std::function<void(Page&)> build;
    Context expected;
  };
  // What the unchanged page yields before any button is considered: application and site, then the
  // field's role and enabled state.
  const Context base{{"sendStage", "context"},      {"sendApp", "chrome"},     {"sendSite", "github"},
                     {"sendAncestryCoverage", "target_ancestors"}, {"sendRole", "AXTextArea"},
                     {"sendEnabled", "true"}};
  auto with = [&](Context extra) {
    Context all = base;
    // Assignment replaces a value already in the base, which the last case uses to change the
    // role.
    for (auto& [k, v] : extra) all[k] = v;
    return all;
  };
  const Case cases[] = {
      {"one enabled send button that presses",
       [](Page& p) { p.button(p.inner_, "Send"); },
       with({{"sendButtonCoverage", "bounded_sibling_sample"}, {"sendButtonState", "enabled"},
             {"sendButtonSemantic", "send"}, {"sendButtonPress", "true"}})},
      {"send and comment side by side",
       [](Page& p) {
         // Two candidates with different meanings: the state is ambiguous, and neither a semantic
         // nor a press entry is written, so no button is picked.
         p.button(p.inner_, "Send");
         p.button(p.inner_, "Comment");
       },
       with({{"sendButtonCoverage", "bounded_sibling_sample"}, {"sendButtonState", "ambiguous"}})},
      {"nearest group without buttons, next one with a disabled reply",
       [](Page& p) { p.button(p.outer_, "Reply", false, false); },
       with({{"sendButtonCoverage", "bounded_sibling_sample"}, {"sendButtonState", "disabled"},
             {"sendButtonSemantic", "reply"}, {"sendButtonPress", "false"}})},
      {"no candidate", [](Page& p) { p.button(p.inner_, "Cancel"); },
       with({{"sendButtonCoverage", "bounded_sibling_sample"}, {"sendButtonState", "none"}})},
      {"nine children: the sample is cut",
       [](Page& p) {
         // The field, "Send" and seven others make nine children. "Send" comes early, but a cut
         // sample cannot rule out a second candidate, so the state is unknown and not enabled.
         p.button(p.inner_, "Send");
         for (int i = 0; i < 7; ++i) p.button(p.inner_, "Other");
       },
       with({{"sendButtonCoverage", "budget_exhausted"}, {"sendButtonState", "unknown"}})},
      {"secure field: four entries only",
       [](Page& p) {
         // Role and enabled state are left out, and application and site read "unknown" although
         // the page would supply both.
         p.desktop_.updateElement(p.field_, [](ax::ElementDescription& d) { d.subrole = "AXSecureTextField"; });
       },
       Context{{"sendStage", "context"}, {"sendAncestryCoverage", "secure_excluded"}, {"sendApp", "unknown"},
               {"sendSite", "unknown"}}},
      {"secure ancestor",
       [](Page& p) {
         // The field itself is an ordinary one; a secure element two levels above it is enough for
         // the same reduced context.
         p.desktop_.updateElement(p.outer_, [](ax::ElementDescription& d) { d.subrole = "AXSecureTextField"; });
       },
       Context{{"sendStage", "context"}, {"sendAncestryCoverage", "secure_excluded"}, {"sendApp", "unknown"},
               {"sendSite", "unknown"}}},
      {"enabled unreadable, role outside the vocabulary",
       [](Page& p) {
         // Erasing the attribute and setting an error makes the read fail, which differs from an
         // enabled state of false. The custom role is reported as "unknown", so its own name does
         // not get into the context.
         p.desktop_.updateElement(p.field_, [](ax::ElementDescription& d) {
           d.role = "AXCustomEditor";
           d.attributes.erase("AXEnabled");
           d.errors["AXEnabled"] = ax::kCannotComplete;
         });
       },
       [&] {
         Context c = with({{"sendButtonCoverage", "bounded_sibling_sample"}, {"sendButtonState", "none"},
                           {"sendRole", "unknown"}});
         // A state that could not be read has no entry at all; "false" would claim something that
         // was not observed.
         c.erase("sendEnabled");
         return c;
       }()},
  };
  for (const auto& c : cases) {
    Page page;
    c.build(page);
    EXPECT_EQ(AccessibilitySupport::sendDiagnosticContext(page.desktop(), page.field_), c.expected) << c.name;
  }
  // A field without group ancestors.
  Page page;
  // The parent is the web area itself, so there is no group whose children could be sampled.
  auto lone = page.add({.pid = kBrowser, .role = "AXTextField", .windowNumber = 3, .parent = page.web_.identity,
                        .value = "", .settable = {"AXValue"}});
  auto context = AccessibilitySupport::sendDiagnosticContext(page.desktop(), lone);
  EXPECT_EQ(context["sendButtonCoverage"], "unavailable");
  // "unknown" means that nothing was sampled, while "none" in the cases above means that a sample
  // was taken and held no candidate.
  EXPECT_EQ(context["sendButtonState"], "unknown");
}

// The same page and button without the delay give an enabled "send" in the first case of
// SendContext, so the differences here come from the slow answers alone.
TEST_F(DestinationPresentationTest, ASlowApplicationSpendsTheBudgets) {
  // Real time here: each call into the page takes 15 ms.
  Page page;
  page.button(page.inner_, "Send");
  page.desktop_.setApplicationBehaviour(kBrowser, {.responseDelay = 15ms});
  auto context = AccessibilitySupport::sendDiagnosticContext(page.desktop(), page.field_);
  // The budget runs out on the way up through the ancestors, so the buttons are never sampled and
  // their coverage is "unavailable", not "budget_exhausted".
  EXPECT_EQ(context["sendAncestryCoverage"], "budget_exhausted");
  EXPECT_EQ(context["sendButtonCoverage"], "unavailable");
  EXPECT_EQ(context["sendButtonState"], "unknown");
  EXPECT_FALSE(context.contains("sendButtonSemantic"));
  // The presentation gives up rather than guessing a send action.
  EXPECT_EQ(AccessibilitySupport::destinationFieldPresentation(page.desktop(), page.field_, table).sendPresentation,
            Send::hidden);
}

}  // namespace
}  // namespace rz
