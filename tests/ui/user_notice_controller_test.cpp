#include <gtest/gtest.h>

#include "foundation/UserFacingFailure.h"
#include "foundation/captured_diagnostics.h"
#include "platform/alerts.h"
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

const std::string kGeneral = "Something went wrong. Please try again.";
const std::string kDictation = "Something went wrong with dictation. Please try again.";
const std::string kNoWords = "No words were recognized. Use Retry or Discard in the speech bubble.";

const Screen kLeft{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}};
const Screen kRight{{{1440, 0}, {1920, 1080}}, {{1440, 0}, {1920, 1055}}};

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
  platform::SimulatedDesktop desktop_;
  UserNoticeController notices_{desktop_.pointer(), desktop_.screens()};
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
  auto* title = findView<CardLabel>(card.panel->contentView(), "title");
  auto* message = findView<CardLabel>(card.panel->contentView(), "message");
  ASSERT_TRUE(title && message);
  EXPECT_EQ(title->text(), "Dictation needs attention");
  EXPECT_EQ(message->text(), kDictation);
  EXPECT_FALSE(findView<CardButton>(card.panel->contentView(), "action")) << "no action button";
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
  EXPECT_TRUE(first.expired()) << "the replaced card is released";
  EXPECT_TRUE(kLeft.visibleFrame.contains(card.panel->frame));
  EXPECT_EQ(platform::desktop::visibleWindows(),
            (std::vector<platform::Window*>{card.panel.get()}));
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

  desktop_.screens().setScreens({});
  const auto before = cardLines().size();
  notices_.presentDictationError(kNoWords);
  EXPECT_EQ(notices_.latestMessage(), kNoWords) << "the notice stays recorded";
  EXPECT_FALSE(notices_.dictationErrorCard().panel);
  EXPECT_TRUE(platform::desktop::visibleWindows().empty());
  EXPECT_EQ(cardLines().size(), before);
}

TEST_F(UserNoticeControllerTest, CardThatDoesNotFitReportsNotContained) {
  const Screen tiny{{{0, 0}, {300, 200}}, {{0, 0}, {300, 175}}};
  desktop_.screens().setScreens({tiny});
  notices_.presentDictationError(kNoWords);
  EXPECT_EQ(cardLines(),
            (std::vector<std::string>{"[DictationErrorCard] visible=true contained=false modal=false"}));
}

TEST_F(UserNoticeControllerTest, ClosingTheCardForgetsTheNotice) {
  notices_.presentDictationError(kNoWords);
  auto& card = notices_.dictationErrorCard();
  ASSERT_TRUE(card.panel);
  auto* close = findView<CardButton>(card.panel->contentView(), "close");
  ASSERT_TRUE(close);
  close->performClick();

  EXPECT_FALSE(card.panel);
  EXPECT_TRUE(platform::desktop::visibleWindows().empty());
  EXPECT_FALSE(notices_.latestMessage());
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

}  // namespace
}  // namespace rz
