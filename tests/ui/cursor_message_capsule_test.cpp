// The cursor message capsule on the virtual clock: reveal, hold and collapse
// with their receipts and timing line, interruption, and where it stands
// beside the pointer.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "platform/text_layout.h"
#include "ui/bubble/DevelopmentGlassTone.h"
#include "ui/controls/CursorMessageCapsuleController.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Phase = CursorMessageCapsuleLifecyclePhase;
using platform::Point;
using platform::Rect;
using platform::Screen;

// The text has 26 characters. The first shows at once and the other 25 follow 42 ms apart, so the
// reveal ends at 25 * 42 = 1050 ms. Changing the text shifts the timings and journal counts in the
// tests below.
const CursorMessage kHint{"Double tap with one finger", "dictation_one_finger_double_tap"};
const BundleImage kIcon{"RirerezuduMenuBarTemplate@2x", "/nowhere/RirerezuduMenuBarTemplate@2x.png", {18, 18}, true};
const Screen kMain{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}};
// This screen continues to the right of the first one and ends at x = 3360, which is what puts a
// pointer at x = 3340 near its edge.
const Screen kSecond{{{1440, 0}, {1920, 1080}}, {{1440, 0}, {1920, 1080}}};

// Member order matters here: the capsule is built from the desktop, scheduler and main thread of
// the world, so it must come after them and is destroyed before them. It holds pointers into the
// desktop, so the screens set in SetUp, and replaced later by one test, still reach it.
class CursorMessageCapsuleTest : public testing::Test {
 protected:
  void SetUp() override { desktop_.screens().setScreens({kMain, kSecond}); }

  // Passing the drain lets main-thread work run at the moment it falls due within the span.
  // Advancing the scheduler without it moves time first and leaves that work waiting, which the
  // late frame test uses on purpose.
  void advance(platform::Duration by) {
    world_.scheduler().advance(by, [&] { world_.drain(); });
  }
  // The first two callbacks write down the revealed count as it stands when they run, so a journal
  // entry shows both that a callback fired and at which point of the reveal.
  void show(const CursorMessage& message, Point pointer = {400, 300}) {
    capsule_.show(
        message, pointer, [this] { journal_.push_back("completed@" + std::to_string(capsule_.revealedCharacterCount())); },
        [this] { journal_.push_back("interrupted@" + std::to_string(capsule_.revealedCharacterCount())); },
        [this] { journal_.push_back("dismissed"); });
  }
  // The panel keeps its last frame after the capsule is hidden, and tests read it then.
  Rect frame() const { return capsule_.panel()->frame; }

  test::CapturedDiagnostics log_;
  test::TestWorld world_;
  platform::SimulatedDesktop& desktop_ = world_.desktop();
  CursorMessageCapsuleController capsule_{
      CursorMessageCapsuleEnvironment{&desktop_.panels(), &desktop_.display(), &desktop_.screens()}, 20, kIcon, world_.scheduler(),
      world_.mainThread()};
  std::vector<std::string> journal_;
};

TEST_F(CursorMessageCapsuleTest, RevealsHoldsAndCollapsesOnItsTimeline) {
  ASSERT_EQ(platform::characterCount(kHint.text), 26u);
  show(kHint);
  EXPECT_TRUE(capsule_.isVisible());
  EXPECT_TRUE(capsule_.isClickThrough());
  EXPECT_TRUE(CursorMessagePresenter::shared().isRegistered(&capsule_));
  EXPECT_EQ(capsule_.revealedText(), "D") << "the first character is shown at once";
  EXPECT_EQ(capsule_.lifecyclePhase(), Phase::revealing);

  struct Step {
    platform::Duration after;  // since the previous step
    int revealed;
    Phase phase;
  };
  // The steps add up to 41, 42, 84, 1049, 1050, 2049 and 2050 ms. They stand on either side of
  // each boundary: the second character at 42 ms, the last one at 1050 ms, and the end of the hold
  // 1000 ms after that.
  const Step steps[] = {
      {41ms, 1, Phase::revealing},   {1ms, 2, Phase::revealing},     {42ms, 3, Phase::revealing},
      {23 * 42ms - 1ms, 25, Phase::revealing}, {1ms, 26, Phase::holding}, {1000ms - 1ms, 26, Phase::holding},
      {1ms, 26, Phase::collapsing},
  };
  platform::Duration elapsed{};
  for (const auto& step : steps) {
    advance(step.after);
    elapsed += step.after;
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms");
    EXPECT_EQ(capsule_.revealedCharacterCount(), step.revealed);
    EXPECT_EQ(capsule_.lifecyclePhase(), step.phase);
  }
  EXPECT_EQ(journal_, std::vector<std::string>{"completed@26"}) << "once, when the last character shows";

  // The reveal widened the capsule one character at a time to its final width.
  const auto& reveal = capsule_.messageRevealFrameReceipts();
  ASSERT_EQ(reveal.size(), 26u);
  for (size_t i = 1; i < reveal.size(); ++i) {
    EXPECT_EQ(reveal[i].characterCount, static_cast<int>(i) + 1);
    EXPECT_GE(reveal[i].capsuleWidth, reveal[i - 1].capsuleWidth);
  }
  EXPECT_EQ(reveal.back().capsuleWidth, CursorMessageCapsuleMetrics::capsuleWidth(kHint.text));
  EXPECT_EQ(capsule_.finalCapsuleSize().height, 30);

  advance(239ms);
  EXPECT_TRUE(capsule_.isVisible());
  // Frames fall every 30 ms, so after 239 ms seven have run, the last at 210 ms. The eighth, at
  // 240 ms, also hides the capsule.
  EXPECT_EQ(capsule_.collapseFrameReceipts().size(), 7u);
  advance(1ms);
  EXPECT_FALSE(capsule_.isVisible());
  EXPECT_EQ(capsule_.lifecyclePhase(), Phase::hidden);
  EXPECT_FALSE(capsule_.displayedMessage());
  EXPECT_FALSE(CursorMessagePresenter::shared().isRegistered(&capsule_));
  EXPECT_EQ(journal_, (std::vector<std::string>{"completed@26", "dismissed"}));

  const auto& collapse = capsule_.collapseFrameReceipts();
  ASSERT_EQ(collapse.size(), 8u);
  const double width = capsule_.finalCapsuleSize().width;
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(collapse[k - 1].frameIndex, k);
    // Each frame takes off an eighth of the full size. At k = 4 the height is 0.5 * 30 = 15, and
    // at k = 8 the scale is 0, where the lower bound of one point takes over.
    const double scale = 1 - 0.125 * k;
    EXPECT_DOUBLE_EQ(collapse[k - 1].capsuleSize.width, std::max(scale * width, 1.0));
    EXPECT_DOUBLE_EQ(collapse[k - 1].capsuleSize.height, std::max(scale * 30, 1.0));
  }
  EXPECT_EQ(frame().size, (platform::Size{1, 1})) << "the last frame leaves one point before the order-out";

  ASSERT_TRUE(capsule_.completedLifecycleTiming());
  const auto& timing = *capsule_.completedLifecycleTiming();
  EXPECT_EQ(timing.holdMilliseconds, 1000);
  EXPECT_EQ(timing.collapseMilliseconds, 240);
  EXPECT_EQ(timing.frameRenderMilliseconds.size(), 8u);
  // Eight waits of 30 ms make up the 240 ms in the log line. Rendering counts as 0 ms because
  // virtual time stands still while a frame is drawn.
  EXPECT_EQ(timing.requestedFrameSleepMilliseconds, std::vector<double>(8, 30.0));
  EXPECT_EQ(log_.messages("[CursorMessageTiming]"),
            std::vector<std::string>{"[CursorMessageTiming] holdMs=1000 collapseMs=240 frameRenderTotalMs=0 "
                                     "frameRenderMaxMs=0 requestedSleepMs=240 orderOutMs=0 frames=8"});
  EXPECT_EQ(log_.messages("[CursorMessageCapsule]"),
            std::vector<std::string>{"[CursorMessageCapsule] state=presentation_finished movementEvents=0"});
}

// A late frame shortens the next wait: the collapse keeps its 240 ms plan.
TEST_F(CursorMessageCapsuleTest, CollapseFramesKeepTheirDeadlinesWhenOneIsLate) {
  // Two characters need a single reveal step, so the collapse begins at 42 + 1000 ms.
  show({"ab", "two"});
  advance(42ms + 1000ms);
  ASSERT_EQ(capsule_.lifecyclePhase(), Phase::collapsing);
  // The loop is busy for 75 ms before the first frame runs.
  world_.scheduler().advance(75ms);
  world_.drain();
  advance(165ms);
  ASSERT_FALSE(capsule_.isVisible());
  const auto& timing = *capsule_.completedLifecycleTiming();
  // Deadlines count from the start of the collapse: 30, 60, 90 ms and so on. The first frame runs
  // at 75 ms, when the second is already overdue and waits 0, and the third waits 90 - 75 = 15.
  // The rest are back to 30, and the last lands at 75 + 165 = 240 ms.
  EXPECT_EQ(timing.requestedFrameSleepMilliseconds, (std::vector<double>{30, 0, 15, 30, 30, 30, 30, 30}));
  EXPECT_EQ(timing.collapseMilliseconds, 240);
}

TEST_F(CursorMessageCapsuleTest, InterruptionIsReportedOnlyForAnUnfinishedReveal) {
  struct Row {
    const char* when;
    platform::Duration after;
    bool report;
    std::vector<std::string> journal;
  };
  // Four steps of 42 ms after the first character give the 5 in the journal. Once the reveal has
  // completed, a hide reports no interruption even when asked to, and it adds no dismissal either.
  const Row rows[] = {
      {"a gesture during the reveal", 4 * 42ms, true, {"interrupted@5"}},
      {"a quiet hide during the reveal", 4 * 42ms, false, {}},
      {"during the hold", 25 * 42ms + 500ms, true, {"completed@26"}},
      {"during the collapse", 25 * 42ms + 1000ms + 100ms, true, {"completed@26"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.when);
    journal_.clear();
    show(kHint);
    advance(row.after);
    capsule_.hide(row.report);
    EXPECT_FALSE(capsule_.isVisible());
    EXPECT_EQ(capsule_.lifecyclePhase(), Phase::hidden);
    EXPECT_FALSE(capsule_.displayedMessage());
    // Five seconds is longer than a whole presentation of 1050 + 1000 + 240 ms, so a timer left
    // over from before the hide would show up in the journal.
    advance(5s);
    EXPECT_EQ(journal_, row.journal) << "and nothing after the hide";
    EXPECT_FALSE(capsule_.isVisible());
  }
}

TEST_F(CursorMessageCapsuleTest, SameMessageKeepsItsRevealAndAnotherReplacesIt) {
  show(kHint, {400, 300});
  advance(2 * 42ms);
  // The same message shown again counts as a pointer movement: the capsule goes to 420 + 10 = 430
  // and keeps the three characters it had after two steps.
  show(kHint, {420, 310});
  EXPECT_EQ(capsule_.revealedCharacterCount(), 3) << "the reveal goes on where it was";
  EXPECT_EQ(capsule_.pointerMovementCount(), 1);
  EXPECT_EQ(frame().origin.x, 430);

  show({"Something else", "other"});
  // The old message's callback must run before the reveal starts over. It reads the count from the
  // capsule, and after the restart it would record 1 instead of 3.
  EXPECT_EQ(journal_, std::vector<std::string>{"interrupted@3"});
  EXPECT_EQ(capsule_.revealedCharacterCount(), 1);
  EXPECT_EQ(capsule_.revealedText(), "S") << "the new text's own first character, nothing of the old reveal";
  EXPECT_EQ(capsule_.displayedMessage()->diagnosticID, "other");

  // Blank text: hidden, not a blank pill.
  show({" \n\t", "blank"});
  // Blank text still ends the message before it, which had shown one character, so its
  // interruption is reported as well.
  EXPECT_EQ(journal_, (std::vector<std::string>{"interrupted@3", "interrupted@1"}));
  EXPECT_FALSE(capsule_.isVisible());
  EXPECT_FALSE(capsule_.displayedMessage());
}

// Each step shows the next whole character (a cluster of several code points
// is one step) and widens the capsule to the width of the prefix alone,
// measured once in the capsule's font, every prefix as the message starts:
// a step wakes to no text layout.
TEST_F(CursorMessageCapsuleTest, EachRevealStepMeasuresItsPrefixOnce) {
  // Several entries take more than one byte and some more than one code point, so a reveal that
  // cut by bytes or code points would give more steps than there are entries.
  const std::vector<std::string> characters = {"W", "e\xCC\x81", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "V", "A", "\xE4\xB8\xAD", "."};
  std::string text;
  for (const auto& character : characters) text += character;
  // A text no other test measures, so that nothing is answered from earlier results.
  text += std::to_string(reinterpret_cast<std::uintptr_t>(this));
  const int count = static_cast<int>(platform::characterCount(text));

  const auto asked = platform::measurementsAsked();
  show({text, "prefixes"});
  EXPECT_EQ(platform::measurementsAsked() - asked, static_cast<std::size_t>(count) + 2)
      << "the whole text twice (its width, the final size), then each prefix once";
  // The first character is shown by show() itself, which leaves count - 1 steps. The measuring
  // counter must stand still throughout them.
  advance(42ms * (count - 1));
  ASSERT_EQ(capsule_.revealedCharacterCount(), count);
  EXPECT_EQ(platform::measurementsAsked() - asked, static_cast<std::size_t>(count) + 2) << "a step measured text";

  const auto& reveal = capsule_.messageRevealFrameReceipts();
  ASSERT_EQ(reveal.size(), static_cast<std::size_t>(count));
  std::string prefix;
  for (int i = 0; i < count; ++i) {
    // The listed characters are added whole. What follows them is the decimal number appended to
    // make the text unique, where one more byte is one more character.
    prefix = i < static_cast<int>(characters.size()) ? prefix + characters[i] : text.substr(0, prefix.size() + 1);
    SCOPED_TRACE(prefix);
    EXPECT_EQ(reveal[i].characterCount, i + 1);
    EXPECT_EQ(reveal[i].capsuleWidth, CursorMessageCapsuleMetrics::capsuleWidth(prefix));
  }
  EXPECT_EQ(capsule_.revealedText(), text);
  // The text width is rounded up to a whole point, so the label never gets less room than the
  // measured text needs.
  EXPECT_EQ(CursorMessageCapsuleMetrics::requiredTextWidth(text),
            std::ceil(platform::measureText(text, platform::Font::system(13, platform::FontWeight::medium)).width))
      << "the label's width in the capsule's font, 13 points medium";
}

TEST_F(CursorMessageCapsuleTest, AOneCharacterMessageCompletesInsideShow) {
  // With one character there is no step to wait for, so the completion callback runs before show()
  // returns. A caller must have its state ready before the call.
  show({"?", "single"});
  EXPECT_EQ(journal_, std::vector<std::string>{"completed@1"});
  EXPECT_EQ(capsule_.lifecyclePhase(), Phase::holding);
  advance(1240ms);
  EXPECT_EQ(journal_, (std::vector<std::string>{"completed@1", "dismissed"}));
}

TEST_F(CursorMessageCapsuleTest, StandsBesideThePointerInsideTheScreen) {
  const std::string wide(200, 'W');
  // The cap of 320 leaves 42 points for everything but the text. An empty text still gives 54, so
  // the width does not shrink all the way to those 42.
  EXPECT_EQ(CursorMessageCapsuleMetrics::capsuleWidth(wide), 362) << "the text part is capped at 320 points";
  EXPECT_EQ(CursorMessageCapsuleMetrics::capsuleWidth(""), 54);

  struct Row {
    const char* what;
    Point pointer;
    bool leftOfPointer;
  };
  // At x = 1420 only 10 points remain beyond the 10-point gap, so the capsule goes to the left and
  // ends at 1410. At y = 2 a capsule centred on the pointer would start at 2 - 15 = -13, and it is
  // kept at 4 or above.
  const Row rows[] = {
      {"room on the right", {400, 300}, false},
      {"20 points from the right edge", {1420, 300}, true},
      {"on the second screen, near its right edge", {3340, 500}, true},
      {"near the bottom", {400, 2}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    show(kHint, row.pointer);
    const Rect f = frame();
    if (row.leftOfPointer) {
      EXPECT_EQ(f.maxX(), row.pointer.x - 10) << "on the left from the first character on";
    } else {
      EXPECT_EQ(f.minX(), row.pointer.x + 10);
    }
    EXPECT_GE(f.minY(), 4);
    EXPECT_EQ(f.size.height, 30);
    // Without this hide the next row would show a message already on display, which only moves the
    // capsule and does not start a new presentation.
    capsule_.hide(false);
  }

  // No screen at all: an area of 1000 by 700 around the pointer.
  desktop_.screens().setScreens({});
  show(kHint, {-5000, -5000});
  // The usual offsets apply here too: -5000 + 10 across, and -5000 - 15 down, half of the 30-point
  // height. Both fit in the substitute area, so nothing is clamped.
  EXPECT_EQ(frame().minX(), -4990);
  EXPECT_EQ(frame().minY(), -5015);
}

TEST_F(CursorMessageCapsuleTest, PresenterMovesVisibleCapsulesAndCountsRealMoves) {
  capsule_.move({10, 10});
  EXPECT_EQ(capsule_.pointerMovementCount(), 0) << "a hidden capsule counts no movement";
  show(kHint, {400, 300});
  CursorMessagePresenter::shared().moveVisibleMessages({400, 300});
  EXPECT_EQ(capsule_.pointerMovementCount(), 0) << "the same point is no movement";
  CursorMessagePresenter::shared().moveVisibleMessages({500, 320});
  EXPECT_EQ(capsule_.pointerMovementCount(), 1);
  // The origin is the pointer moved by 10 to the right and by half the height down: 500 + 10 and
  // 320 - 15.
  EXPECT_EQ(frame().origin, (Point{510, 305}));
  capsule_.hide(true);
  CursorMessagePresenter::shared().moveVisibleMessages({600, 320});
  EXPECT_EQ(frame().origin, (Point{510, 305})) << "a hidden capsule is not moved";
  // The single movement is the one made while visible to a new point. The moves made before
  // show(), to the same point and after the hide leave no trace in the count.
  EXPECT_EQ(log_.messages("[CursorMessageCapsule]"),
            std::vector<std::string>{"[CursorMessageCapsule] state=presentation_finished movementEvents=1"});
}

TEST_F(CursorMessageCapsuleTest, TextAndIconFollowTheBackdropTone) {
  EXPECT_EQ(capsule_.foregroundTone(), DevelopmentGlassBackdropTone::light);
  EXPECT_TRUE(capsule_.hasBrandIconImage());
  // A second controller on the same desktop, given no icon, shows that the image comes from the
  // constructor argument.
  CursorMessageCapsuleController bare(
      CursorMessageCapsuleEnvironment{&desktop_.panels(), &desktop_.display(), &desktop_.screens()}, 20, std::nullopt, world_.scheduler(),
      world_.mainThread());
  EXPECT_FALSE(bare.hasBrandIconImage());
  // The appearance changes while the capsule is hidden, and the tone is checked once show() has
  // run.
  desktop_.display().setSystemAppearance(platform::Appearance::darkAqua());
  show(kHint);
  EXPECT_EQ(capsule_.foregroundTone(), DevelopmentGlassBackdropTone::dark);
}

}  // namespace
}  // namespace rz
