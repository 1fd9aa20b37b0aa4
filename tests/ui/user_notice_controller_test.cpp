/*
 * Drives the user notices and their error card against a simulated desktop, with diagnostics
 * captured for comparison. The first fixture goes through the notice controller: a message is
 * replaced by an approved sentence if need be, stored and counted through onChange, then shown as
 * a card or an alert, and closing the card clears the stored notice again. The second fixture
 * calls the card controller directly to check layout, text approval and callbacks. The side-effect
 * journal is shared across tests, so the first fixture clears it before and after each one.
 */
#include <gtest/gtest.h>

#include "foundation/UserFacingFailure.h"
#include "foundation/captured_diagnostics.h"
#include "platform/alerts.h"
#include "platform/controls.h"
#include "platform/display.h"
#include "platform/desktop.h"
#include "platform/side_effects.h"
#include "platform/views.h"
#include "ui/controls/UserErrorCardController.h"
#include "ui/controls/UserNoticeController.h"

namespace rz {
namespace {

using platform::Point;
using platform::Rect;
using platform::Screen;

// Expected texts, compared character for character. kNoWords is approved and passes unchanged;
// kGeneral replaces unapproved text in record() and presentError(), and kDictation does so for the
// dictation card.
const std::string kGeneral = "Something went wrong. Please try again.";
const std::string kDictation = "Something went wrong with dictation. Please try again.";
const std::string kNoWords = "No words were recognized. Use Retry or Discard in the speech bubble.";

// The full frame comes first, then the visible one, 25 points shorter at the top because y grows
// upwards. The screens meet at x = 1440, so a pointer at x = 2000 is on the right one.
const Screen kLeft{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}};
const Screen kRight{{{1440, 0}, {1920, 1080}}, {{1440, 0}, {1920, 1055}}};

// Searches depth first and returns null for a null root or no match. A view with the right
// identifier but another type also yields null; its own children are then not searched, though its
// siblings still are.
template <typename T>
T* findView(platform::View* root, const std::string& identifier) {
  if (!root) return nullptr;
  if (root->identifier() == identifier) return dynamic_cast<T*>(root);
  for (const auto& child : root->subviews()) {
    if (auto* found = findView<T>(child.get(), identifier)) return found;
  }
  return nullptr;
}

class UserNoticeControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    desktop_.screens().setScreens({kLeft, kRight});
    desktop_.pointer().setLocation({100, 100});
    platform::SideEffectJournal::shared().clear();
    platform::alerts::clearScriptedAnswers();
    notices_.onChange = [this] { ++changes_; };
  }
  void TearDown() override { platform::SideEffectJournal::shared().clear(); }

  std::vector<std::string> cardLines() { return log_.messages("[DictationErrorCard]"); }

  test::CapturedDiagnostics log_;  // binds the main thread first
  // Must stay above notices_, which is built from its pointer, screens, panels and display;
  // members are constructed in declaration order.
  platform::SimulatedDesktop desktop_;
  UserNoticeController notices_{desktop_.pointer(), desktop_.screens(), desktop_.panels(), desktop_.display()};
  int changes_ = 0;
};

TEST_F(UserNoticeControllerTest, RecordStoresApprovedTextAndReportsEveryChange) {
  EXPECT_FALSE(notices_.latestMessage());
  notices_.clear();
  EXPECT_EQ(changes_, 0) << "clearing nothing is no change";

  notices_.record(kNoWords);
  notices_.record(kNoWords);
  EXPECT_EQ(notices_.latestMessage(), kNoWords);
  EXPECT_EQ(changes_, 2);

  // System error text with a path in it must not be stored. The replacement still counts as a
  // change: two records, this one and the clear below make four.
  notices_.record("Error Domain=NSPOSIXErrorDomain Code=2 /Users/me/secret.txt");
  EXPECT_EQ(notices_.latestMessage(), kGeneral);

  notices_.clear();
  EXPECT_FALSE(notices_.latestMessage());
  EXPECT_EQ(changes_, 4);
  notices_.clear();
  EXPECT_EQ(changes_, 4);
}

TEST_F(UserNoticeControllerTest, DictationErrorShowsOneCardOnTheScreenUnderThePointer) {
  desktop_.pointer().setLocation({2000, 500});
  notices_.presentDictationError("transcript fragment the user said");

  EXPECT_EQ(notices_.latestMessage(), kDictation);
  EXPECT_EQ(changes_, 1);
  auto& card = notices_.dictationErrorCard();
  ASSERT_TRUE(card.panel);
  EXPECT_TRUE(card.panel->isVisible());
  EXPECT_TRUE(kRight.visibleFrame.contains(card.panel->frame));
  auto* title = findView<platform::TextField>(card.panel->contentView(), "title");
  auto* message = findView<CardMessageLabel>(card.panel->contentView(), "message");
  ASSERT_TRUE(title && message);
  EXPECT_EQ(title->text, "Dictation needs attention");
  EXPECT_EQ(message->text(), kDictation);
  EXPECT_FALSE(findView<platform::Button>(card.panel->contentView(), "action")) << "no action button";
  auto lines = log_.events("[DictationErrorCard]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[DictationErrorCard] visible=true contained=true modal=false");
  EXPECT_EQ(lines[0].level, DiagnosticLevel::notice);
  EXPECT_TRUE(lines[0].metadata.empty());

  // A second error replaces the first card, on the screen the pointer is on now.
  std::weak_ptr<platform::Window> first = card.panel;
  desktop_.pointer().setLocation({10, 10});
  notices_.presentDictationError(kNoWords);
  EXPECT_EQ(notices_.latestMessage(), kNoWords);
  ASSERT_TRUE(card.panel);
  // The card has let go of the old window by now, so it must be held elsewhere. The assertion also
  // keeps lock() below from returning null.
  ASSERT_FALSE(first.expired());
  EXPECT_TRUE(first.lock()->isClosed()) << "the replaced card is closed";
  EXPECT_TRUE(kLeft.visibleFrame.contains(card.panel->frame));
  EXPECT_EQ(platform::desktop::visibleWindows(),
            (std::vector<platform::Window*>{card.panel.get()}));
  // The old card reports its hiding before the new one reports showing, hence the false line in
  // the middle.
  EXPECT_EQ(cardLines(),
            (std::vector<std::string>{"[DictationErrorCard] visible=true contained=true modal=false",
                                      "[DictationErrorCard] visible=false contained=true modal=false",
                                      "[DictationErrorCard] visible=true contained=true modal=false"}));
}

TEST_F(UserNoticeControllerTest, CardFallsBackToTheMainScreenAndNeedsAScreen) {
  desktop_.pointer().setLocation({-500, -500});
  notices_.presentDictationError(kNoWords);
  ASSERT_TRUE(notices_.dictationErrorCard().panel);
  EXPECT_TRUE(kLeft.visibleFrame.contains(notices_.dictationErrorCard().panel->frame));
  notices_.clear();

  // Without a screen there is nowhere to place a card, so no panel is made and no line is logged,
  // yet the message is still recorded.
  desktop_.screens().setScreens({});
  const auto before = cardLines().size();
  notices_.presentDictationError(kNoWords);
  EXPECT_EQ(notices_.latestMessage(), kNoWords) << "the notice stays recorded";
  EXPECT_FALSE(notices_.dictationErrorCard().panel);
  EXPECT_TRUE(platform::desktop::visibleWindows().empty());
  EXPECT_EQ(cardLines().size(), before);
}

// Only a visible frame lower than the card's 12-point margin leaves the
// card outside it.
TEST_F(UserNoticeControllerTest, CardThatDoesNotFitReportsNotContained) {
  const Screen sliver{{{0, 0}, {300, 30}}, {{0, 0}, {300, 5}}};
  desktop_.screens().setScreens({sliver});
  notices_.presentDictationError(kNoWords);
  EXPECT_EQ(cardLines(),
            (std::vector<std::string>{"[DictationErrorCard] visible=true contained=false modal=false"}));
}

TEST_F(UserNoticeControllerTest, ClosingTheCardForgetsTheNotice) {
  notices_.presentDictationError(kNoWords);
  auto& card = notices_.dictationErrorCard();
  ASSERT_TRUE(card.panel);
  auto* close = findView<platform::Button>(card.panel->contentView(), "close");
  ASSERT_TRUE(close);
  close->performClick();

  EXPECT_FALSE(card.panel);
  EXPECT_TRUE(platform::desktop::visibleWindows().empty());
  EXPECT_FALSE(notices_.latestMessage());
  // One change for presenting and one for closing. The log gets a single hiding line, as hiding
  // without a card reports nothing.
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(cardLines(),
            (std::vector<std::string>{"[DictationErrorCard] visible=true contained=true modal=false",
                                      "[DictationErrorCard] visible=false contained=true modal=false"}));
}

TEST_F(UserNoticeControllerTest, ClearHidesTheCard) {
  notices_.presentDictationError(kNoWords);
  notices_.clear();
  EXPECT_FALSE(notices_.dictationErrorCard().panel);
  EXPECT_TRUE(platform::desktop::visibleWindows().empty());
  EXPECT_FALSE(notices_.latestMessage());
  EXPECT_EQ(cardLines().back(), "[DictationErrorCard] visible=false contained=true modal=false");
}

TEST_F(UserNoticeControllerTest, ErrorAlertApprovesTheMessageButNotTheTitle) {
  notices_.presentError("Couldn't open settings", "errno 13: permission denied");

  EXPECT_EQ(notices_.latestMessage(), kGeneral);
  EXPECT_EQ(changes_, 1);
  // SetUp() emptied the journal, so these two entries come from this call. Their order matters:
  // the app is activated before the alert appears.
  auto effects = platform::SideEffectJournal::shared().entries();
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(effects[0].kind, "activateIgnoringOtherApps");
  EXPECT_EQ(effects[1].kind, "alert");
  EXPECT_EQ(effects[1].field("style"), "warning");
  EXPECT_EQ(effects[1].field("messageText"), "Couldn't open settings");
  EXPECT_EQ(effects[1].field("informativeText"), kGeneral);
  EXPECT_EQ(effects[1].field("buttons"), "OK");
  EXPECT_TRUE(cardLines().empty());
}

// --- The card itself -----------------------------------------------------------------------

class UserErrorCardTest : public testing::Test {
 protected:
  // Builds a panel without showing it or storing it in card_.panel; a test that needs the
  // controller to own it assigns it itself.
  std::shared_ptr<platform::Window> make(const std::string& message, Rect visible,
                                         std::optional<std::string> action = std::nullopt) {
    return card_.makePanel(message, visible, action ? "Update ready" : "Dictation needs attention", action);
  }
  // The marker text makes a missing label fail with a readable difference instead of a null
  // dereference.
  static std::string shownText(const std::shared_ptr<platform::Window>& panel) {
    auto* label = findView<CardMessageLabel>(panel->contentView(), "message");
    return label ? label->text() : "<no label>";
  }
  static CardScrollArea* area(const std::shared_ptr<platform::Window>& panel) {
    return findView<CardScrollArea>(panel->contentView(), "messageArea");
  }

  test::CapturedDiagnostics log_;
  platform::SimulatedDesktop desktop_;
  UserErrorCardController card_{desktop_.panels(), desktop_.display(), std::nullopt};
};

TEST_F(UserErrorCardTest, LayoutKeepsTheCardSmallCentredAndAboveTheBottom) {
  struct Row {
    const char* what;
    Rect visible;
    double measured;
    Rect expected;
  };
  // The card keeps 12 points from the screen's edges and is 440 wide where that fits: x is (1440 -
  // 440) / 2 = 500, but a 400-point screen leaves 400 - 24 = 376. Height runs from 116 to 320,
  // capped by the screen: 250 - 24 = 226. On the right screen x is 1440 + (1920 - 440) / 2 = 2180.
  const Row rows[] = {
      {"one line on a laptop screen", {{0, 0}, {1440, 900}}, 18, {{500, 12}, {440, 116}}},
      {"a long message grows to 320", {{0, 0}, {1440, 900}}, 600, {{500, 12}, {440, 320}}},
      {"but not higher than the screen allows", {{0, 100}, {1440, 250}}, 600, {{500, 112}, {440, 226}}},
      {"a narrow screen", {{100, 0}, {400, 900}}, 18, {{112, 12}, {376, 116}}},
      {"a second screen to the right", {{1440, 0}, {1920, 1055}}, 40, {{2180, 12}, {440, 116}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(UserErrorCardLayout::frame(row.visible, row.measured), row.expected);
  }
}

TEST_F(UserErrorCardTest, OnlyApprovedTextsReachTheCard) {
  const std::string referenced = kDictation + " Reference: 0123ABCD.";
  struct Row {
    const char* what;
    std::string message;
    std::optional<std::string> action;
    std::string shown;
  };
  // An approved sentence may carry a reference suffix. The update text is approved just together
  // with its exact action title, so changing either one gives the dictation sentence.
  const Row rows[] = {
      {"an approved sentence", kNoWords, {}, kNoWords},
      {"an approved sentence with its reference", referenced, {}, referenced},
      {"an unapproved text", "HTTP 500 from wss://internal.example/v2 token=abc", {}, kDictation},
      {"the update notice", "Click the button below.", "Restart to update", "Click the button below."},
      {"the update text with another action", "Click the button below.", "Restart now", kDictation},
      {"another text in the update form", "Restart to install the new build.", "Restart to update", kDictation},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(shownText(make(row.message, {{0, 0}, {1440, 875}}, row.action)), row.shown);
  }
}

TEST_F(UserErrorCardTest, ErrorFormElementsAndTheScrollingMessage) {
  auto shortCard = make(kGeneral, {{0, 0}, {1440, 875}});
  EXPECT_EQ(shortCard->frame, (Rect{{500, 12}, {440, 116}}));
  EXPECT_FALSE(shortCard->isVisible()) << "made, not shown";
  EXPECT_EQ(shortCard->level(), 101);
  EXPECT_EQ(shortCard->settings().collectionBehavior, 265u);
  EXPECT_FALSE(shortCard->settings().hidesOnDeactivate);
  auto* title = findView<platform::TextField>(shortCard->contentView(), "title");
  ASSERT_TRUE(title);
  // Title and close button are placed from the top edge: the title ends at 96, 20 below 116, and
  // the button at 104, 12 below. The title stops at x = 380, leaving 12 points before the button.
  EXPECT_EQ(title->frame, (Rect{{20, 74}, {360, 22}}));
  auto* close = findView<platform::Button>(shortCard->contentView(), "close");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->frame, (Rect{{392, 68}, {36, 36}}));
  EXPECT_EQ(close->symbolName, "xmark");
  EXPECT_EQ(close->accessibilityLabel, "Dismiss dictation error");
  EXPECT_EQ(close->toolTip, "Dismiss");
  ASSERT_TRUE(area(shortCard));
  EXPECT_EQ(area(shortCard)->frame, (Rect{{20, 20}, {400, 40}}));
  EXPECT_FALSE(area(shortCard)->hasVerticalScroller);
  EXPECT_FALSE(findView<platform::Button>(shortCard->contentView(), "action"));

  // Far more text than the card holds: the message wraps, scrolls, and
  // starts at its top.
  std::string sentences;
  for (int i = 0; i < 40; ++i) sentences += kNoWords + " ";
  auto tall = CardMessageLabel::make(sentences, 15, false);
  const double measured = tall->cellSize(400).height;
  EXPECT_LE(tall->cellSize(400).width, 400);
  // 244 is the message height in a card of the full 320: the short card gives 40 of its 116 points
  // to the message, so 76 go to the rest.
  auto scroll = CardScrollArea::make({{20, 20}, {400, 244}});
  scroll->setDocumentView(tall, measured);
  EXPECT_GT(measured, 244);
  EXPECT_TRUE(scroll->hasVerticalScroller);
  EXPECT_EQ(tall->frame.size.height, measured);
  // With y growing upwards, showing the start of the text means scrolling to the largest offset. A
  // text 600 high would start at 356 and show 356 to 600.
  EXPECT_EQ(scroll->documentVisibleOrigin.y, measured - 244);
  EXPECT_EQ(tall->frame.maxY(), 244) << "the text's top meets the area's";
  EXPECT_EQ(UserErrorCardLayout::frame({{0, 0}, {1440, 875}}, measured).size.height, 320);
}

TEST_F(UserErrorCardTest, UpdateFormHasIconTitleAndAction) {
  auto panel = make("Click the button below.", {{0, 0}, {1440, 875}}, std::string("Restart to update"));
  const double H = panel->frame.size.height;
  EXPECT_EQ(panel->frame.size.width, 440);
  EXPECT_GE(H, 116 + 0.0);
  EXPECT_TRUE(dynamic_cast<platform::GlassEffectView*>(panel->contentView())) << "glass from version 26";
  auto* icon = findView<BundleTemplateImageView>(panel->contentView(), "icon");
  ASSERT_TRUE(icon);
  // H varies with the content, so positions are taken from the top. The icon is centred, (440 -
  // 56) / 2 = 192, with its top 20 below the card's; the title starts 14 below the icon.
  EXPECT_EQ(icon->frame, (Rect{{192, H - 76}, {56, 56}}));
  EXPECT_FALSE(icon->image) << "no template in this bundle: the icon stays empty";
  auto* title = findView<platform::TextField>(panel->contentView(), "title");
  EXPECT_EQ(title->frame, (Rect{{20, H - 124}, {400, 34}}));
  EXPECT_EQ(findView<platform::Button>(panel->contentView(), "close")->accessibilityLabel,
            "Dismiss update notification");
  auto* action = findView<platform::Button>(panel->contentView(), "action");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->title, "Restart to update");
  EXPECT_GE(action->frame.size.width, 150);
  EXPECT_EQ(action->frame.origin, (Point{(440 - action->frame.size.width) / 2, 18}));

  int actions = 0;
  card_.onAction = [&] { ++actions; };
  card_.panel = panel;
  panel->orderFrontRegardless();
  action->performClick();
  EXPECT_EQ(actions, 1);
  EXPECT_TRUE(panel->isVisible()) << "the card stays; closing it is the handler's business";

  // The background is chosen when the panel is made, so the version has to be set before this
  // second call to make().
  desktop_.display().setOSMajorVersion(15);
  auto older = make("Click the button below.", {{0, 0}, {1440, 875}}, std::string("Restart to update"));
  EXPECT_TRUE(dynamic_cast<platform::VisualEffectView*>(older->contentView()));
}

TEST_F(UserErrorCardTest, HideAndDismissWithoutACardAreHarmless) {
  std::vector<std::string> calls;
  card_.onPresentation = [&](bool visible, bool contained) {
    calls.push_back(std::string("presentation ") + (visible ? "1" : "0") + (contained ? "1" : "0"));
  };
  card_.onDismiss = [&] { calls.push_back("dismiss"); };
  // hide() without a card reports nothing, while dismiss() still calls onDismiss. With a card,
  // dismiss() first reports it as not visible but contained, written "01", and then calls
  // onDismiss.
  card_.hide();
  card_.dismiss();
  EXPECT_EQ(calls, std::vector<std::string>{"dismiss"});
  card_.panel = make(kNoWords, {{0, 0}, {1440, 875}});
  card_.dismiss();
  EXPECT_EQ(calls, (std::vector<std::string>{"dismiss", "presentation 01", "dismiss"}));
  EXPECT_FALSE(card_.panel);
}

}  // namespace
}  // namespace rz
