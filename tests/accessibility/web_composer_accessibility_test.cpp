// A discovery against a browser on the simulated desktop: the facts of one
// multiple-attribute read, captures and search regions on a page with its
// log lines, a budget spent on slow elements, pages that make the walk give
// up, the document address, and comparing two captures.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "accessibility/WebComposerAccessibility.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/browser_page.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using namespace std::chrono_literals;
using Send = DestinationSendPresentation;
using test::BrowserPage;

// The members share one simulated world: the desktop belongs to it, the page is built on that
// desktop, and a discovery gets the same clock. Time therefore moves when a simulated read costs
// something or a test advances the scheduler, which makes exact elapsed times checkable.
class WebComposerAccessibilityTest : public ::testing::Test {
 protected:
  // Calls must be recorded from the start, because the budget test reads back how long the last
  // one blocked and counts the reads by name.
  WebComposerAccessibilityTest() { desktop_.accessibility().recordCalls(true); }
  // Discovery lines reach the diagnostics when the main loop is drained, so work a test left
  // queued runs here, while the fixture's members still exist.
  void TearDown() override { world_.drain(); }
  // The desktop's facilities on the test's clock and main loop.
  AXFacilities on(platform::SimulatedDesktop& desktop) {
    // The desktop is a parameter because some tests build a new one per case. Clock and main
    // thread still come from the fixture's world, so elapsed() works for a discovery on either
    // kind of desktop.
    return {desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), world_.clock(),
            world_.mainThread()};
  }
  void change(const ax::Element& element, const std::function<void(ax::ElementDescription&)>& edit) {
    desktop_.updateElement(element, edit);
  }
  platform::Duration elapsed(const WebComposerAccessibility& discovery) {
    return world_.clock().systemUptime() - discovery.started;
  }

  test::CapturedDiagnostics diagnostics_;
  test::TestWorld world_;
  // Declaration order matters here: this reference is taken from world_, and page_ below is built
  // on it, so neither may move above what it uses.
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  BrowserPage page_{desktop_};
};

TEST_F(WebComposerAccessibilityTest, FactsOfOneRead) {
  struct Case {
    const char* name;
    ax::ElementDescription description;
    WebActionFacts facts;
  };
  // The expected facts show what is derived and what is copied. Editable follows from a text role
  // without the secure subrole, whether or not the element is enabled. A value becomes static text
  // for the static text role alone. In the last case an attribute of the wrong type, or one that
  // reports an error, leaves its own fact at the default and does not spoil the rest.
  const Case cases[] = {
      {"a button with every label",
       {.role = "AXButton",
        .attributes = {{"AXTitle", std::string("Post")},
                       {"AXDescription", std::string("Send post")},
                       {"AXPlaceholderValue", std::string("p")},
                       {"AXEnabled", true},
                       {"AXDOMIdentifier", std::string("tweetButton")}},
        .actions = {"AXPress"}},
       {.role = "AXButton", .identifier = "tweetButton", .title = "Post", .description = "Send post",
        .placeholder = "p", .enabled = true}},
      {"static text keeps its value",
       {.role = "AXStaticText", .value = "Add another post"},
       {.role = "AXStaticText", .staticText = "Add another post"}},
      {"a field's value is no static text",
       {.role = "AXTextArea", .attributes = {{"AXEnabled", true}}, .value = "draft"},
       {.role = "AXTextArea", .editable = true, .enabled = true}},
      {"a combo box is a text role",
       {.role = "AXComboBox", .subrole = "AXSearchField"},
       {.role = "AXComboBox", .subrole = "AXSearchField", .editable = true}},
      {"a secure field is not editable",
       {.role = "AXTextField", .subrole = "AXSecureTextField", .attributes = {{"AXEnabled", true}}},
       {.role = "AXTextField", .subrole = "AXSecureTextField", .enabled = true}},
      {"values of other types and unreadable ones",
       {.role = "AXTextField",
        .attributes = {{"AXTitle", int64_t{4}}, {"AXEnabled", std::string("yes")}, {"AXDOMIdentifier", true}},
        .errors = {{"AXDescription", ax::kCannotComplete}}},
       {.role = "AXTextField", .editable = true}},
  };
  for (const auto& c : cases) {
    // A new discovery per case starts with an empty cache, which is why the size below is exactly
    // one although the page keeps the elements of earlier cases.
    WebComposerAccessibility discovery(on(desktop_), WebComposerAccessibility::kSendBudget);
    const auto element = page_.add(page_.main, c.description);
    EXPECT_EQ(discovery.facts(element), c.facts) << c.name;
    EXPECT_EQ(discovery.cached.size(), 1u) << c.name;
  }
  // A read puts a messaging time-out on the element it asks. An empty list shows that none of them
  // stays behind on the desktop after the reads.
  EXPECT_TRUE(desktop_.accessibility().elementMessagingTimeouts().empty());
}

// Here the whole read is rejected, unlike a single bad title or description, which costs just that
// fact. Without a readable string role the other values cannot be judged, so a bad role counts as
// a failed read.
TEST_F(WebComposerAccessibilityTest, AnUnusableAnswerGivesNoFactsAndCachesNothing) {
  struct Case {
    const char* name;
    std::function<void(ax::ElementDescription&)> spoil;
  };
  // Seven and nine values both fail because the answer must match the eight attributes asked for:
  // role, subrole, title, description, placeholder, enabled, identifier and value. With a
  // different count, a value could no longer be matched to its attribute. The last case costs 31
  // ms, one more than a read is allowed.
  const Case cases[] = {
      {"the read fails", [](auto& d) { d.errors[ax::kMultipleAttributeRead] = ax::kCannotComplete; }},
      {"seven values", [](auto& d) { d.behaviour.multipleAttributeAnswerCount = 7; }},
      {"nine values", [](auto& d) { d.behaviour.multipleAttributeAnswerCount = 9; }},
      {"a role that is no string", [](auto& d) { d.attributes["AXRole"] = int64_t{1}; }},
      {"no role", [](auto& d) { d.errors["AXRole"] = ax::kNoValue; }},
      {"slower than the time-out", [](auto& d) { d.behaviour.readCost = 31ms; }},
  };
  for (const auto& c : cases) {
    WebComposerAccessibility discovery(on(desktop_), WebComposerAccessibility::kSendBudget);
    // The field would be readable as it stands, so the spoiling edit is the one reason for the
    // missing facts.
    const auto element = page_.field(page_.main, {{"AXPlaceholderValue", std::string("Add a comment")}});
    change(element, c.spoil);
    EXPECT_FALSE(discovery.facts(element)) << c.name;
    // A failure is not remembered as an answer, so a later call for the same element is free to
    // try again.
    EXPECT_TRUE(discovery.cached.empty()) << c.name;
    EXPECT_TRUE(desktop_.accessibility().elementMessagingTimeouts().empty()) << c.name << ": the time-out is reset";
  }
}

// Follows the 120 ms presentation budget to its end: 20 ms for the editor, 30 ms for the region
// that is cut off, 60 ms of idle time, and the last 10 ms on the button.
TEST_F(WebComposerAccessibilityTest, ABudgetSpentOnSlowElements) {
  const auto composer = page_.postComposer();
  // The toolbar is fetched before the discovery exists, so this request costs it no time. It
  // serves later as an element whose facts have not been read.
  const auto toolbar = *ax::elementValue(desktop_.accessibility().copyAttributeValue(composer.button, "AXParent"));
  change(composer.editor, [](auto& d) { d.behaviour.readCost = 20ms; });
  change(composer.region, [](auto& d) { d.behaviour.readCost = 50ms; });
  // 20 ms would fit the usual 30 ms limit. The button fails later only because less than that is
  // left of the budget.
  change(composer.button, [](auto& d) { d.behaviour.readCost = 20ms; });
  WebComposerAccessibility discovery(on(desktop_), WebComposerAccessibility::kPresentationBudget);
  auto lastCall = [&] { return desktop_.accessibility().calls().back(); };

  ASSERT_TRUE(discovery.facts(composer.editor));
  EXPECT_EQ(elapsed(discovery), 20ms);
  // Slower than the 30 ms every read is allowed.
  EXPECT_FALSE(discovery.facts(composer.region));
  // The region would take 50 ms, but the caller waits 30 ms and then goes on without its facts.
  // The failed read still counts against the budget.
  EXPECT_EQ(lastCall().blocked, 30ms);
  EXPECT_EQ(elapsed(discovery), 50ms);
  // With 10 ms left, a read may take no more than that.
  world_.scheduler().advance(60ms);
  // 50 ms were used and 60 ms have passed since, so 110 of 120 ms are gone and the time-out
  // shrinks from 30 to 10 ms.
  EXPECT_FALSE(discovery.facts(composer.button));
  EXPECT_EQ(lastCall().blocked, 10ms);
  EXPECT_EQ(elapsed(discovery), 120ms);

  // Spent: what was read still answers, at once; no element is read again.
  auto factReads = [&] {
    // Only the multiple-attribute reads are counted. A capture also asks for parents through
    // another call, and such a request may still happen after the budget is spent.
    const auto calls = desktop_.accessibility().calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const auto& call) { return call.call == "copyMultipleAttributes"; });
  };
  const auto readsBefore = factReads();
  // The editor's facts come from the cache and need no time. The toolbar was not read before, so
  // it gets no answer, and both walks stop for the same reason.
  EXPECT_TRUE(discovery.facts(composer.editor));
  EXPECT_FALSE(discovery.facts(toolbar));
  EXPECT_FALSE(discovery.capture(composer.editor));
  EXPECT_FALSE(discovery.isSearch(composer.editor));
  EXPECT_EQ(factReads(), readsBefore);
  EXPECT_TRUE(desktop_.accessibility().elementMessagingTimeouts().empty());
  world_.drain();
  // The capture still asked for the editor's parent (20 ms) before it found
  // the time spent.
  EXPECT_EQ(diagnostics_.messages("[WebActionDiscovery]"),
            std::vector<std::string>{"[WebActionDiscovery] result=unavailable reason=unavailable depth=0 "
                                     "elapsedMs=140 nodes=1"});

  // The presentation reader's fresh start.
  discovery.restart();
  // A restart has to drop the cached facts as well as renew the time, or a reader would go on
  // judging the page by old labels. The toolbar refused above is readable again.
  EXPECT_TRUE(discovery.cached.empty());
  EXPECT_TRUE(discovery.facts(toolbar));
}

// All composers stand on one page, so a capture must pick the button that belongs to its editor
// and not a neighbour's. Presentation and action can differ: a post that continues a thread is
// shown as a reply while its button says post, and a reply may be sent by a comment button.
TEST_F(WebComposerAccessibilityTest, CapturesOnOnePageWithTheirLines) {
  struct Case {
    const char* name;
    test::BrowserComposer composer;
    Send presentation, action;
    const char* line;
  };
  const Case cases[] = {
      {"post", page_.postComposer(), Send::post, Send::post,
       "[WebActionDiscovery] result=post reason=owned_button depth=1 elapsedMs=0 nodes=4"},
      {"post continuing a thread", page_.postComposer(true), Send::reply, Send::post,
       "[WebActionDiscovery] result=reply reason=owned_button depth=1 elapsedMs=0 nodes=6"},
      {"reply", page_.replyComposer(), Send::reply, Send::comment,
       "[WebActionDiscovery] result=reply reason=owned_button depth=1 elapsedMs=0 nodes=3"},
      {"comment, its button without AXPress", page_.commentComposer(false), Send::comment, Send::comment,
       "[WebActionDiscovery] result=comment reason=owned_button depth=1 elapsedMs=0 nodes=3"},
  };
  // A search field on the same page must not make the composers beside it look like search fields.
  page_.searchLandmarkField();
  // With a workflow running, a line could pick up its identifier. The last check in the loop
  // relies on this, since without a workflow it would pass for nothing.
  Diagnostics::shared().beginWorkflow("wf-web", std::nullopt);
  // Diagnostics pile up over the cases, so this counts the lines expected so far.
  std::size_t written = 0;
  for (const auto& c : cases) {
    WebComposerAccessibility discovery(on(desktop_), WebComposerAccessibility::kSendBudget);
    EXPECT_FALSE(discovery.isSearch(c.composer.editor)) << c.name;
    EXPECT_EQ(discovery.capture(c.composer.editor),
              (CapturedWebAction{c.composer.editor, c.composer.region, c.composer.button, c.presentation, c.action}))
        << c.name;
    // The walk itself writes nothing. Its line waits on the main loop, so the count is still that
    // of the earlier cases until the drain below.
    EXPECT_EQ(diagnostics_.messages("[WebActionDiscovery]").size(), written) << c.name << ": written after the walk";
    world_.drain();
    auto lines = diagnostics_.events("[WebActionDiscovery]");
    // Exactly one line is added per case, the capture's. The search walk that ran first and found
    // nothing adds none. The assertion also guards the calls to back() that follow.
    ASSERT_EQ(lines.size(), ++written) << c.name << ": no line for a field that is no search field";
    EXPECT_EQ(lines.back().message, c.line);
    EXPECT_EQ(lines.back().level, DiagnosticLevel::notice);
    EXPECT_FALSE(lines.back().metadata.contains("workflowID")) << "not tied to the dictation";
  }
}

TEST_F(WebComposerAccessibilityTest, ASearchRegionOnThePage) {
  const auto field = page_.searchLandmarkField();
  // One discovery serves both walks, so facts read by the first are kept for the second and the
  // node count goes on from 3 to 5 instead of starting again.
  WebComposerAccessibility discovery(on(desktop_), WebComposerAccessibility::kPresentationBudget);
  EXPECT_TRUE(discovery.isSearch(field));
  EXPECT_FALSE(discovery.capture(field)) << "no send button around it";
  world_.drain();
  // The failed capture logs the reason the search walk left.
  EXPECT_EQ(diagnostics_.messages("[WebActionDiscovery]"),
            (std::vector<std::string>{
                "[WebActionDiscovery] result=search reason=search_scope depth=1 elapsedMs=0 nodes=3",
                "[WebActionDiscovery] result=unavailable reason=search_scope depth=1 elapsedMs=0 nodes=5"}));
}

// Each page starts usable or nearly so and is damaged in one way. The walks must then answer no,
// stay within the budget and leave no time-out behind, rather than guess from what they could
// read.
TEST_F(WebComposerAccessibilityTest, PagesTheWalkGivesUpOn) {
  struct Case {
    const char* name;
    std::function<ax::Element(BrowserPage&)> build;  // answers the editor
  };
  // Builds a post composer, applies the damage and answers the editor. The edit is captured by
  // value because the returned function is called later, from the table's loop.
  auto composerWith = [](std::function<void(BrowserPage&, const test::BrowserComposer&)> spoil) {
    return [spoil](BrowserPage& page) {
      const auto composer = page.postComposer();
      spoil(page, composer);
      return composer.editor;
    };
  };
  // Damages the region that holds both the editor and its button, so the walk meets the problem on
  // its way up from the editor.
  auto onRegion = [&](std::function<void(ax::ElementDescription&)> edit) {
    return composerWith(
        [edit](BrowserPage& page, const auto& composer) { page.desktop.updateElement(composer.region, edit); });
  };
  const Case cases[] = {
      {"a cyclic parent chain",
       [](BrowserPage& page) {
         const auto a = page.group(page.main);
         const auto b = page.group(a);
         // The parent of a becomes its own child b. Climbing from the field gives b, a, b, a and
         // so on, without ever reaching the web area.
         page.desktop.updateElement(a, [&](auto& d) { d.parent = b.identity; });
         return page.field(b);
       }},
      {"thousands of children",
       [](BrowserPage& page) {
         const auto region = page.group(page.main);
         // The button comes after 3000 rows and would be a valid match, so the refusal comes from
         // the size of the region and not from a missing button.
         for (int i = 0; i < 3000; ++i) page.staticText(region, "row");
         page.button(region, "Post");
         return page.field(region);
       }},
      {"a child count that disagrees with the list", onRegion([](auto& d) { d.behaviour.reportedChildCount = 3; })},
      {"unreadable children", onRegion([](auto& d) { d.errors["AXChildren"] = ax::kCannotComplete; })},
      {"a role that is no string above the editor", onRegion([](auto& d) { d.attributes["AXRole"] = int64_t{7}; })},
      {"a region slower than its time-out", onRegion([](auto& d) { d.behaviour.readCost = 1s; })},
      {"a button whose answer is short",
       composerWith([](BrowserPage& page, const auto& composer) {
         page.desktop.updateElement(composer.button, [](auto& d) { d.behaviour.multipleAttributeAnswerCount = 7; });
       })},
      {"a page that went away",
       composerWith([](BrowserPage& page, const auto&) { page.desktop.closeWindow(BrowserPage::kWindowNumber); })},
  };
  for (const auto& c : cases) {
    // A separate desktop keeps one case's cycles, closed windows and slow elements away from the
    // next.
    platform::SimulatedDesktop desktop;
    BrowserPage page(desktop);
    const auto editor = c.build(page);
    WebComposerAccessibility discovery(on(desktop), WebComposerAccessibility::kSendBudget);
    EXPECT_FALSE(discovery.capture(editor)) << c.name;
    EXPECT_FALSE(discovery.isSearch(editor)) << c.name;
    // Both walks ran on this discovery, so the limit covers their time together. A region that
    // would take a whole second is cut off at its time-out and not waited for.
    EXPECT_LE(elapsed(discovery), WebComposerAccessibility::kSendBudget) << c.name;
    EXPECT_TRUE(desktop.accessibility().elementMessagingTimeouts().empty()) << c.name;
  }
}

TEST_F(WebComposerAccessibilityTest, FramesAreNeverRead) {
  const auto composer = page_.postComposer();
  // A NaN compares false with any number, so a walk that tested positions or sizes would be likely
  // to lose this composer.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& element : {composer.editor, composer.region, composer.button}) {
    change(element, [&](auto& d) { d.frame = platform::Rect{{nan, nan}, {0, 0}}; });
  }
  change(page_.main, [](auto& d) { d.frame = platform::Rect{{0, 0}, {0, 0}}; });
  WebComposerAccessibility discovery(on(desktop_), WebComposerAccessibility::kSendBudget);
  // The capture still succeeds with unusable frames on the composer and an empty one on the main
  // group, so its result does not depend on geometry.
  auto captured = discovery.capture(composer.editor);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->button, composer.button);
}

TEST_F(WebComposerAccessibilityTest, DocumentAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> pageAddress;
    std::function<ax::Element(BrowserPage&)> build;  // answers where to start
    std::optional<std::string> address;
  };
  // The chain hangs directly from the web area. The field is the first element, the groups follow,
  // and the web area is number groups + 2: 46 groups make it the 48th, still within reach, and 47
  // make it the 49th.
  auto chain = [](int groups) {
    return [groups](BrowserPage& page) {
      auto top = page.webArea;
      for (int i = 0; i < groups; ++i) top = page.group(top);
      return page.field(top);
    };
  };
  // The cases give the order of sources: the web area's AXURL if it is text, then its AXDocument,
  // then the AXDocument of the window. The climb ends at the window, after 48 elements, or at an
  // element that can no longer be read.
  const Case cases[] = {
      {"the page's address", "https://x.com/home", [](BrowserPage& p) { return p.postComposer().editor; },
       "https://x.com/home"},
      {"the document attribute", std::nullopt,
       [](BrowserPage& p) {
         p.desktop.updateElement(p.webArea,
                                 [](auto& d) { d.attributes["AXDocument"] = std::string("https://a.example/d"); });
         return p.commentComposer().editor;
       },
       "https://a.example/d"},
      {"an address that is no text", std::nullopt,
       [](BrowserPage& p) {
         p.desktop.updateElement(p.webArea, [](auto& d) {
           d.attributes["AXURL"] = int64_t{3};
           d.attributes["AXDocument"] = std::string("https://a.example/b");
         });
         return p.commentComposer().editor;
       },
       "https://a.example/b"},
      {"the window's address", std::nullopt,
       [](BrowserPage& p) {
         p.desktop.updateElement(p.window, [](auto& d) { d.attributes["AXDocument"] = std::string("file:///n.html"); });
         return p.replyComposer().editor;
       },
       "file:///n.html"},
      {"never above the window", std::nullopt,
       [](BrowserPage& p) {
         // A web area above the window carries an address of its own. Answering it would report a
         // page the window does not show, so the walk has to end at the window.
         const auto outside = p.desktop.addElement({.pid = BrowserPage::kPid, .role = "AXWebArea",
                                                    .attributes = {{"AXURL", std::string("https://wrong.example")}}});
         p.desktop.updateElement(p.window, [&](auto& d) { d.parent = outside.identity; });
         return p.replyComposer().editor;
       },
       std::nullopt},
      {"an unreadable role is passed over", "https://x.com/home",
       [](BrowserPage& p) {
         const auto composer = p.postComposer();
         // The address walk needs only the parent link here and climbs on. A capture is stricter
         // and gives up on a region without a usable role.
         p.desktop.updateElement(composer.region, [](auto& d) { d.errors["AXRole"] = ax::kCannotComplete; });
         return composer.editor;
       },
       "https://x.com/home"},
      {"a parent cycle", "https://x.com/home",
       [](BrowserPage& p) {
         const auto a = p.group(p.main);
         const auto b = p.group(a);
         // The page has an address, but the cycle keeps the walk from getting there, so the answer
         // is none.
         p.desktop.updateElement(a, [&](auto& d) { d.parent = b.identity; });
         return p.field(b);
       },
       std::nullopt},
      {"the page as the 48th element", "https://x.com/home", chain(46), "https://x.com/home"},
      {"the page as the 49th element", "https://x.com/home", chain(47), std::nullopt},
      {"an element that went away", "https://x.com/home",
       [](BrowserPage& p) {
         // The editor is kept from before the window closes, as a caller might hold an element
         // whose page has since gone.
         const auto editor = p.postComposer().editor;
         p.desktop.closeWindow(BrowserPage::kWindowNumber);
         return editor;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    platform::SimulatedDesktop desktop;
    // The address belongs to the case, and without one the page offers no AXURL unless the build
    // step sets it.
    BrowserPage page(desktop, c.pageAddress);
    const auto start = c.build(page);
    EXPECT_EQ(WebComposerAccessibility::documentURL(desktop.accessibility(), world_.clock(), start), c.address) << c.name;
    EXPECT_TRUE(desktop.accessibility().elementMessagingTimeouts().empty()) << c.name;
  }
}

TEST_F(WebComposerAccessibilityTest, ASlowPageEndsTheAddressWalk) {
  auto top = page_.webArea;
  std::vector<ax::Element> chain;
  // The assignment inside the call both stores the new group and makes it the parent of the next
  // one, giving ten nested groups.
  for (int i = 0; i < 10; ++i) chain.push_back(top = page_.group(top));
  const auto editor = page_.field(top);
  for (const auto& element : chain) change(element, [](auto& d) { d.behaviour.readCost = 25ms; });
  change(editor, [](auto& d) { d.behaviour.readCost = 25ms; });
  const auto started = world_.clock().systemUptime();
  // Time is checked between elements and not between the two reads of one. After two elements 100
  // ms are used, so a third is begun and finished at 150 ms, beyond the limit.
  EXPECT_FALSE(WebComposerAccessibility::documentURL(desktop_.accessibility(), world_.clock(), editor));
  // Three elements of two 25 ms reads each, then the 120 ms are over.
  EXPECT_EQ(world_.clock().systemUptime() - started, 150ms);
}

TEST_F(WebComposerAccessibilityTest, TwoCapturesOfOneComposer) {
  const auto thread = page_.postComposer(true);
  const auto other = page_.postComposer();
  // A new discovery per call matters: a kept one would answer from its cache and miss the label
  // changes made between captures.
  auto captureNow = [&](const ax::Element& editor) {
    return WebComposerAccessibility(on(desktop_), WebComposerAccessibility::kSendBudget).capture(editor);
  };
  const auto asReply = captureNow(thread.editor);
  ASSERT_TRUE(asReply);
  ASSERT_EQ(asReply->presentation, Send::reply);
  EXPECT_TRUE(WebComposerAccessibility::sameCapture(*asReply, captureNow(thread.editor)));

  // The thread line goes: the same button now shows a plain post.
  change(*thread.threadHint, [](auto& d) { d.value = "Post all"; });
  const auto asPost = captureNow(thread.editor);
  ASSERT_TRUE(asPost);
  ASSERT_EQ(asPost->presentation, Send::post);
  // The comparison has a direction. A reply shown for a post button may turn into a plain post,
  // but a plain post that turns into a reply counts as a different submission.
  EXPECT_TRUE(WebComposerAccessibility::sameCapture(*asReply, asPost));
  EXPECT_FALSE(WebComposerAccessibility::sameCapture(*asPost, asReply));

  EXPECT_FALSE(WebComposerAccessibility::sameCapture(*asPost, std::nullopt));
  EXPECT_FALSE(WebComposerAccessibility::sameCapture(*asPost, captureNow(other.editor)));
  // Editor, region and button are still the same elements. The button's new label alone changes
  // its action, and that is enough to make the captures differ.
  change(thread.button, [](auto& d) { d.attributes["AXTitle"] = std::string("Comment"); });
  EXPECT_FALSE(WebComposerAccessibility::sameCapture(*asPost, captureNow(thread.editor)));
}

}  // namespace
}  // namespace rz
