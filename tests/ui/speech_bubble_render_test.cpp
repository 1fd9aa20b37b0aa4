// The speech bubble's geometry, transcript layout, render pass and word
// reveal: the placement rules as a table, layout heights and widths, render
// receipts, the timing of revealed words on virtual time, with the bubble's
// own log lines, its layout line in the system log, and the bubble state
// records of the event history's timeline.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <ostream>

#include "foundation/DiagnosticTimeline.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/render.h"
#include "platform/system_log.h"
#include "ui/bubble/DevelopmentBubblePlacement.h"
#include "ui/bubble/DevelopmentListeningIndicators.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/bubble/DevelopmentTranscriptLayout.h"
#include "support/fake_event_history.h"
#include "ui/speech_bubble_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using platform::Point;
using platform::Rect;
using Placement = DevelopmentBubblePlacement;
using Alignment = DevelopmentTranscriptCompletedLineAlignment;
using Phase = DevelopmentStreamingBubbleController::PresentationPhase;
using test::RenderWorld;

// Where a request is automatic, the caret's half of the screen decides: below the middle the
// bubble goes north, above it south, and left of the middle east, unless a reading rail sets the
// side. The bubble then stands 21 points beside and 31 above or below the caret.
TEST(BubblePlacement, TheRulesAsATable) {
  struct Case {
    const char* name;
    Point anchor;
    platform::Size size;
    Rect visible;
    Placement requested;
    std::optional<Alignment> alignment;
    // The width set aside for a transcript that will grow. In the two right-rail rows that differ
    // in width it is 300 both times, so the side does not change while the text gets longer.
    std::optional<double> reserved;
    // Lines the bubble up by its reading edge instead of placing it beside the caret. That edge is
    // 133 points from the caret: from x = 100 the right edge is at 233, so a width of 200 starts
    // at 33.
    bool preserve;
    Placement placement;
    Point origin;
  };
  const Rect screen{{0, 0}, {1440, 900}};
  // Caret (1400, 800): 1400 - 21 - 200 = 1179 and 800 - 31 - 60 = 709. On the right rail 1400 +
  // 133 = 1533 is held at 1440 - 24 = 1416, so the bubble starts at 1296 when 120 wide and at 1116
  // when 300 wide. In the 100-point-wide frame the left bound is 24 and the right bound 100 - 24 -
  // 200 = -124, and the latter wins.
  const std::vector<Case> cases = {
      {"below the middle: north-east", {100, 100}, {200, 60}, screen, Placement::automatic, {}, {}, false,
       Placement::northeast, {121, 131}},
      {"north-east keeping the reading edge", {100, 100}, {200, 60}, screen, Placement::automatic, {}, {}, true,
       Placement::northeast, {33, 131}},
      {"top right: south-west", {1400, 800}, {200, 60}, screen, Placement::automatic, {}, {}, false, Placement::southwest,
       {1179, 709}},
      {"asked south-east", {300, 500}, {200, 60}, screen, Placement::southeast, {}, {}, false, Placement::southeast,
       {321, 409}},
      {"asked north-west", {300, 500}, {200, 60}, screen, Placement::northwest, {}, {}, false, Placement::northwest,
       {79, 531}},
      {"a right rail turns se into sw", {300, 800}, {200, 60}, screen, Placement::southeast, Alignment::right, {}, true,
       Placement::southwest, {233, 709}},
      {"right rail, narrow text: right edge at 1416", {1400, 300}, {120, 60}, screen, Placement::automatic,
       Alignment::center, 300, true, Placement::northwest, {1296, 331}},
      {"right rail, text grown to the reserve: same edge", {1400, 300}, {300, 60}, screen, Placement::automatic,
       Alignment::right, 300, true, Placement::northwest, {1116, 331}},
      {"left rail: left edge 133 west", {700, 300}, {200, 60}, screen, Placement::automatic, Alignment::left, 332, true,
       Placement::northeast, {567, 331}},
      {"left rail near the left edge", {50, 600}, {200, 60}, screen, Placement::automatic, Alignment::left, {}, true,
       Placement::southeast, {24, 509}},
      {"a screen too short: bottom margin", {300, 40}, {200, 60}, Rect{{0, 0}, {1440, 100}}, Placement::automatic, {},
       {}, false, Placement::northeast, {321, 24}},
      {"crossing bounds: the right bound wins", {10, 10}, {200, 60}, Rect{{0, 0}, {100, 900}}, Placement::automatic, {},
       {}, false, Placement::northeast, {-124, 41}},
  };
  for (const auto& c : cases) {
    const auto result = DevelopmentBubblePlacementEngine::place(c.anchor, c.size, c.visible, c.requested, c.alignment,
                                                                c.reserved, 0, c.preserve);
    EXPECT_EQ(result.placement, c.placement) << c.name;
    EXPECT_NEAR(result.frame.origin.x, c.origin.x, 1e-9) << c.name;
    EXPECT_NEAR(result.frame.origin.y, c.origin.y, 1e-9) << c.name;
    // Placing moves a bubble but does not resize it, even where the visible frame is too small to
    // hold it.
    EXPECT_EQ(result.frame.size, c.size) << c.name;
  }

  // Drags stay 24 points inside; a frame wider than the room is pinned left.
  EXPECT_EQ(DevelopmentBubblePlacementEngine::clampedDragFrame({{-50, 2000}, {300, 60}}, screen),
            (Rect{{24, 816}, {300, 60}}));
  // Here the bounds cross as well, but a drag settles it the other way round from placing: the
  // left margin wins, so x is 24.
  EXPECT_EQ(DevelopmentBubblePlacementEngine::clampedDragFrame({{500, 300}, {2000, 60}}, screen).origin.x, 24);
  EXPECT_EQ(DevelopmentBubblePlacementEngine::clampedDragFrame({{500, 300}, {300, 60}}, screen).origin,
            (Point{500, 300}));

  const double d = 35;
  // The offset is the distance times the sine and cosine of 22.5 degrees, measured from the
  // vertical: about (13.4, 32.3) for 35 points. A caret exactly at the middle still gets an offset
  // up and to the right.
  const Point centre = DevelopmentCenterFacingGeometry::microphoneCenter({720, 450}, d, screen);
  EXPECT_NEAR(centre.x, 720 + 0.3826834323650898 * d, 1e-9);
  EXPECT_NEAR(centre.y, 450 + 0.9238795325112867 * d, 1e-9);
  // From the top right corner region the offset turns towards the middle of the screen, so both
  // coordinates must shrink.
  const Point topRight = DevelopmentCenterFacingGeometry::microphoneCenter({1400, 800}, d, screen);
  EXPECT_LT(topRight.x, 1400);
  EXPECT_LT(topRight.y, 800);
}

// Splits at the space character only and skips empty pieces, so doubled spaces give no empty word.
// Bytes of multi-byte UTF-8 characters are never equal to a space, so the non-Latin words further
// down stay whole.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (c == ' ') {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last word has no space after it and would be lost without this.
  if (!current.empty()) words.push_back(current);
  return words;
}

TEST(TranscriptLayout, HeightsAndWidthsAsATable) {
  using Mode = DevelopmentTranscriptWrappingMode;
  struct Case {
    const char* name;
    std::string text;
    double lineWidth;
    double available;
    int compact;
    bool expanded;
    // Zero means that the number of lines is not compared, for texts whose wrapping depends on the
    // measured glyphs.
    std::size_t lines;
    std::size_t visible;
    int reserved;
    double height;
  };
  const std::string five = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                           "fifteen sixteen seventeen eighteen nineteen twenty twentyone twentytwo twentythree";
  // One row makes the bubble 57 high and a second adds 30, giving 87. When lines are hidden above
  // the two that show, the sum is 29 + 14 + 31 + 30 = 104, so the arrow costs 17 more. A reserved
  // second row counts towards the height even when one word fills only the first.
  const std::vector<Case> cases = {
      {"no words", "", 300, 1000, 1, false, 0, 0, 1, 57},
      {"one word, one row", "hello", 300, 1000, 1, false, 1, 1, 1, 57},
      {"one word, two compact rows", "hello", 300, 1000, 2, false, 1, 1, 2, 87},
      {"many lines, two shown, the arrow's room", five, 300, 1000, 2, false, 0, 2, 2, 29 + 14 + 31 + 30},
      {"expanded shows every line", five, 300, 1000, 2, true, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto layout = DevelopmentTranscriptLayout::make(wordsOf(c.text), 20, c.lineWidth, 150, 2, c.compact, c.expanded,
                                                          Mode::upwardReflow, c.available, 32);
    if (c.lines) {
      EXPECT_EQ(layout.lines.size(), c.lines) << c.name;
    }
    // Expanded, the compact limit of 2 has no effect: the visible lines are the whole list and the
    // reserve equals its length. The table's remaining columns do not apply, hence the early
    // continue.
    if (c.expanded) {
      EXPECT_EQ(layout.visibleLines, layout.lines) << c.name;
      EXPECT_EQ(layout.reservedVisibleLineCount, static_cast<int>(layout.lines.size())) << c.name;
      continue;
    }
    EXPECT_EQ(layout.visibleLines.size(), c.visible) << c.name;
    EXPECT_EQ(layout.reservedVisibleLineCount, c.reserved) << c.name;
    EXPECT_EQ(layout.bubbleHeight, c.height) << c.name;
    for (const auto& line : layout.lines) EXPECT_LE(line.measuredWidth, 300) << c.name;
  }

  // Widths: no words is at least 112 wide; the line width clamps to 540 and
  // the widest bubble to 572; the room caps everything.
  const auto empty = DevelopmentTranscriptLayout::make({}, 20, 300, 150, 2, 2, false, Mode::upwardReflow, 1000, 32);
  EXPECT_EQ(empty.bubbleWidth, 112);
  const auto narrowEmpty = DevelopmentTranscriptLayout::make({}, 20, 300, 150, 2, 2, false, Mode::upwardReflow, 80, 32);
  EXPECT_EQ(narrowEmpty.bubbleWidth, 80);
  // The text is doubled and the room made wide, so that the clamps of 540 and 572 set the limit,
  // not the amount of text or the screen. The 32 points between the two are the bubble's margins
  // beside the line.
  const auto wide = DevelopmentTranscriptLayout::make(wordsOf(five + " " + five), 20, 1000, 150, 2, 2, false,
                                                      Mode::forward, 2000, 32);
  double widestLine = 0;
  for (const auto& line : wide.lines) {
    EXPECT_LE(line.measuredWidth, 540);
    widestLine = std::max(widestLine, line.measuredWidth);
  }
  // An upper bound alone would also pass if the lines were wrapped far too narrow, so the widest
  // line must come near the clamp as well.
  EXPECT_GT(widestLine, 480) << "lines fill the clamped 540, not the asked 1000";
  EXPECT_LE(wide.bubbleWidth, 572);
  const auto retained = DevelopmentTranscriptLayout::make({"hi"}, 20, 300, 150, 2, 2, false, Mode::upwardReflow, 1000, 250);
  EXPECT_EQ(retained.bubbleWidth, 250) << "never narrower than the retained width";
  const auto capped = DevelopmentTranscriptLayout::make({"hi"}, 20, 300, 150, 2, 2, false, Mode::upwardReflow, 60, 250);
  EXPECT_EQ(capped.bubbleWidth, 60) << "nor wider than the room";

  // Upward reflow fills the newest line, forward the oldest: eight words of
  // 50 points with 8-point spaces, five to a 300-point line.
  const auto fifty = [](const std::string&) { return 50.0; };
  const std::vector<std::string> eight(8, "w");
  const auto up = DevelopmentTranscriptLayout::make(eight, 20, 300, 150, 2, 2, false, Mode::upwardReflow, 1000, 32, fifty);
  const auto forward = DevelopmentTranscriptLayout::make(eight, 20, 300, 150, 2, 2, false, Mode::forward, 1000, 32, fifty);
  ASSERT_EQ(up.lines.size(), 2u);
  ASSERT_EQ(forward.lines.size(), 2u);
  // Eight words split as 3 and 5 when the newest line is filled first, so that line starts at word
  // 3. Filled forwards they split as 5 and 3, and the second line starts at word 5.
  EXPECT_EQ(up.lines[0].words.size(), 3u);
  EXPECT_EQ(up.lines[1].words.size(), 5u);
  EXPECT_EQ(up.lines[1].startIndex, 3);
  EXPECT_EQ(forward.lines[0].words.size(), 5u);
  EXPECT_EQ(forward.lines[1].startIndex, 5);
  EXPECT_EQ(up.lines[1].measuredWidth, 5 * 50 + 4 * 8);

  // A word wider than the line gets a line of its own, drawn smaller.
  const auto longWord = DevelopmentTranscriptLayout::make({"a", std::string(60, 'W'), "b"}, 20, 300, 150, 2, 1, true,
                                                          Mode::forward, 1000, 32);
  // The neighbours "a" and "b" must not share the long word's line, which gives three lines for
  // three words.
  ASSERT_EQ(longWord.lines.size(), 3u);
  EXPECT_LT(longWord.lines[1].fitScale, 1);
  // The check measures at the reduced font size, as the scale is meant to make the word fit when
  // it is drawn and not merely to shrink a stored number.
  EXPECT_LE(DevelopmentTranscriptAppearance::measuredWidth(longWord.lines[1].text(), 20 * longWord.lines[1].fitScale),
            300);
  EXPECT_EQ(DevelopmentTranscriptAppearance::measuredWidth("", 20), 0);
  // This is what 18 halvings of the range 0.001 to 1 give when each tried scale fits: the lower
  // end climbs to 1 minus 0.999 / 2^18, close to 1 but not equal to it.
  EXPECT_NEAR(DevelopmentTranscriptLayout::fittedScale("", 20, 100), 1 - std::pow(0.5, 18) * 0.999, 1e-9);
  // With no width at all nothing fits, so the result stays at the range's lower end. It is small
  // but not zero.
  EXPECT_EQ(DevelopmentTranscriptLayout::fittedScale("word", 20, 0), 0.001);

  // A measuring function: words plus spaces of max(ceil(0.36 × size), 5).
  const auto measured = DevelopmentTranscriptLayout::make({"a", "b", "c"}, 20, 300, 150, 2, 1, true, Mode::forward,
                                                          1000, 32, [](const std::string&) { return 10.0; });
  ASSERT_EQ(measured.lines.size(), 1u);
  // At size 20 a space is max(ceil(7.2), 5) = 8 points, so three words of 10 with two spaces make
  // 46.
  EXPECT_EQ(measured.lines[0].measuredWidth, 30 + 2 * 8);
}

TEST(TranscriptLayout, RightToLeftAndMixedScriptLines) {
  using Mode = DevelopmentTranscriptWrappingMode;
  const std::vector<std::string> hebrew = wordsOf(
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D \xD7\x96\xD7\x94 \xD7\x98\xD7\xA7\xD7\xA1\xD7\x98");
  const auto rtl = DevelopmentTranscriptLayout::make(hebrew, 20, 300, 150, 2, 2, false, Mode::upwardReflow, 1000, 32);
  // The four words fit into 300 points, so they must stay on one line whatever their direction.
  ASSERT_EQ(rtl.lines.size(), 1u);
  EXPECT_GT(rtl.lines[0].measuredWidth, 40);
  const std::vector<std::string> mixed =
      wordsOf("hello \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xE4\xBD\xA0\xE5\xA5\xBD world \xF0\x9F\x98\x80 "
              "e\xCC\x81t\xC3\xA9 and more words to wrap around the line");
  const auto layout = DevelopmentTranscriptLayout::make(mixed, 20, 240, 150, 2, 2, false, Mode::forward, 1000, 32);
  EXPECT_GE(layout.lines.size(), 2u);
  std::size_t total = 0;
  for (const auto& line : layout.lines) {
    total += line.words.size();
    // The width is multiplied by the scale because a word too wide for the line keeps its full
    // measure and is shrunk only when drawn. The small tolerance takes up rounding.
    EXPECT_LE(line.measuredWidth * line.fitScale, 240 + 1e-9);
  }
  EXPECT_EQ(total, mixed.size()) << "every word laid out once";
}

TEST(SpeechBubbleRender, BeginShowsTheBubbleBesideTheCaretAndReceiptsAreRetained) {
  RenderWorld w;
  // No session has begun, so the update is refused: it leaves a log line but no render pass, hence
  // no receipt.
  w.bubble->updateTranscript("too early", false, false);
  EXPECT_EQ(w.lines("[DevelopmentTranscriptBubble] update suppressed").size(), 1u);
  EXPECT_TRUE(w.receipts.empty());

  w.bubble->begin({400, 300}, "Trace-ID_42abcXYZ", std::nullopt);
  // The trace is reduced before it is used: lower case, without the dash and the underscore, cut
  // to eight characters. "Trace-ID_42abcXYZ" becomes "traceid4", and the receipts and log lines
  // carry that form.
  EXPECT_EQ(w.bubble->activeTraceID(), "traceid4");
  EXPECT_EQ(w.bubble->phase(), Phase::listening);
  const auto& panel = *w.bubble->panel();
  EXPECT_TRUE(panel.isVisible());
  const Rect frame = w.bubble->speechPanelFrame();
  // The window is larger than the bubble it shows by 12 points on each side. Code that positions
  // one from the other has to allow for this.
  EXPECT_EQ(panel.frame, (Rect{{frame.minX() - 12, frame.minY() - 12}, {frame.size.width + 24, frame.size.height + 24}}));
  // Right rail, caret below the middle: north-west of the caret, its right
  // edge 133 points east of it.
  EXPECT_EQ(w.bubble->placement(), Placement::northwest);
  EXPECT_NEAR(frame.maxX(), 400 + 133, 1e-9);
  EXPECT_NEAR(frame.minY(), 300 + 31, 1e-9);
  ASSERT_EQ(w.receipts.size(), 1u);
  EXPECT_EQ(w.receipts[0].result, "retained");
  EXPECT_EQ(w.receipts[0].traceID, "traceid4");
  EXPECT_EQ(w.receipts[0].windowID, panel.windowNumber());
  EXPECT_EQ(w.lines("[DevelopmentBubblePlacement]"),
            (std::vector<std::string>{"[DevelopmentBubblePlacement] trace=traceid4 placement=nw "
                                      "rule=stationary-primary-action-anchor readingRail=right uiDirection=west "
                                      "reservedCompactLines=2 status=in_bubble result=committed"}));

  // The second argument marks the transcript as final, so all six words show in this one pass and
  // nothing is paced.
  w.bubble->updateTranscript("hello team this is a test", true, false);
  EXPECT_EQ(w.shown(), "hello team this is a test");
  EXPECT_EQ(w.receipts.back().result, "retained");
  EXPECT_EQ(w.receipts.back().renderedWordCount, 6);
  EXPECT_EQ(w.readable.back(), "hello team this is a test");
  // The words are drawn inside the bubble, right-aligned near its reading edge.
  const auto glyphs = w.bubble->transcriptRows().glyphFrames();
  ASSERT_FALSE(glyphs.empty());
  const Rect content = w.bubble->views().contentView->bounds();
  for (const auto& g : glyphs) {
    EXPECT_GE(g.minX(), content.minX());
    EXPECT_LE(g.maxX(), content.maxX());
  }
  // The text ends 16 points inside the content's right edge: 4 for the inset of the rows and 12
  // more inside them. The tolerance of one point allows for glyph widths that are not whole.
  EXPECT_NEAR(glyphs.back().maxX(), content.maxX() - 4 - 12, 1.0);

  // Rendering the same again logs no new placement.
  w.bubble->render(false, false);
  EXPECT_EQ(w.lines("[DevelopmentBubblePlacement]").size(), 1u);

  w.bubble->hide();
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(w.bubble->phase(), Phase::hidden);
  // Hiding must also clear what others read from the bubble. Obstacles left behind would keep
  // other panels away from an empty place, and words left behind would be the start of the next
  // session.
  EXPECT_TRUE(w.bubble->networkQualityAvoidanceObstacles().empty());
  EXPECT_TRUE(w.bubble->reveal().words().empty());
}

TEST(SpeechBubbleRender, AScreenWithNoRoomGivesAMismatch) {
  // Left-aligned text on a 40-point screen: the bubble is 1 point wide and
  // the rows cannot hold their words.
  auto configuration = DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
  // The alignment is changed because the clearance under test is the one at the right, which
  // left-aligned text overruns when it is too wide.
  configuration.transcriptCompletedLineAlignment = Alignment::left;
  // Margins of 24 points on both sides would need 48, more than the whole screen, so there is no
  // room left and the width falls to its lower limit.
  RenderWorld w({platform::Screen{{{0, 0}, {40, 300}}, {{0, 0}, {40, 300}}}}, configuration);
  w.bubble->begin({20, 100}, "t", std::nullopt);
  ASSERT_FALSE(w.receipts.empty());
  EXPECT_EQ(w.bubble->speechPanelFrame().size.width, 1) << "W is 1 on a 40-point screen";
  w.bubble->updateTranscript("words that cannot fit", true, false);
  EXPECT_EQ(w.receipts.back().result, "mismatch");
  // A negative clearance is how far the text runs past the right edge. It is compared with half a
  // point so that rounding alone does not count as an overrun.
  EXPECT_LT(w.receipts.back().minimumRightClearance, -0.5);
  EXPECT_TRUE(w.readable.empty()) << "a transcript not fully drawn is never reported readable";
}

TEST(SpeechBubbleRender, BadCaretsAndVanishingScreensKeepTheBubbleOnAScreen) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A point that is not a number, one far off the screen, and one so large that adding offsets to
  // it changes nothing. None of them may reach the window's frame.
  for (const Point anchor : {Point{nan, nan}, Point{-5000, 99999}, Point{1e300, -1e300}}) {
    RenderWorld w;
    w.bubble->begin(anchor, "t", std::nullopt);
    // One word of 100000 characters, so that a bad caret and an extreme width meet in the same
    // pass.
    w.bubble->updateTranscript(std::string(100000, 'x') + " tail", true, false);
    // The window's frame is checked and not the bubble's own, so the 12 points around the bubble
    // have to be on the screen too.
    const Rect frame = w.bubble->panel()->frame;
    ASSERT_TRUE(std::isfinite(frame.origin.x) && std::isfinite(frame.origin.y));
    EXPECT_TRUE((Rect{{0, 0}, {1440, 900}}).contains(frame)) << anchor.x;
  }
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.desktop.screens().setScreens({});
  // Taken after the screens are gone and before the update, so an unchanged number shows that the
  // update did not complete a pass.
  const auto revision = w.bubble->lastRender().renderRevision;
  w.bubble->updateTranscript("after the screen left", true, false);
  EXPECT_EQ(w.bubble->lastRender().renderRevision, revision) << "no screen: the pass changes nothing";
  w.desktop.screens().setScreens({platform::Screen{{{0, 0}, {800, 600}}, {{0, 0}, {800, 575}}}});
  w.bubble->updateTranscript("a new screen", true, false);
  // The next update after a screen returns is enough to place the bubble again, now within the
  // smaller 800 x 600 and not where it stood before.
  EXPECT_TRUE((Rect{{0, 0}, {800, 600}}).contains(w.bubble->panel()->frame));
}

// The steps of 1 and 49 ms, and later of 999 and 1 ms, stand on both sides of a deadline. They
// show that a word does not come early and that it comes exactly when due.
TEST(WordReveal, FirstWordAtOnceLaterWordsAtTheDwellUnderlineSettles) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.bubble->updateTranscript("one two three", false, false);
  EXPECT_EQ(w.shown(), "one") << "the first word shows at once";
  EXPECT_EQ(w.bubble->reveal().pendingLatestWordIndex(), 0);
  EXPECT_TRUE(w.bubble->reveal().hasTranscriptHandoff());
  w.advance(1ms);
  EXPECT_EQ(w.shown(), "one") << "the next word waits out the dwell";
  w.advance(49ms);
  EXPECT_EQ(w.shown(), "one two");
  EXPECT_EQ(w.bubble->reveal().pendingLatestWordIndex(), 1);
  w.advance(50ms);
  EXPECT_EQ(w.shown(), "one two three");
  // The hand-off ends with the last queued word, while that word's underline goes on for its own
  // time.
  EXPECT_FALSE(w.bubble->reveal().hasTranscriptHandoff());
  EXPECT_EQ(w.bubble->reveal().pendingLatestWordIndex(), 2);
  const auto complete = w.lines("[DevelopmentSpeechIndicator] phase=handoff_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_NE(complete[0].find("displayedWords=3 providerWords=3"), std::string::npos);
  // Two lines for three words: the first word shows at once and is not a paced reveal.
  EXPECT_EQ(w.lines("[DevelopmentSpeechIndicator] phase=word_revealed").size(), 2u);
  EXPECT_NE(w.lines("[DevelopmentSpeechIndicator] phase=word_revealed")[0].find("previousWordVisibleMs=50"),
            std::string::npos);
  // Each word was the newest one for a while, so the underline was set three times, moving on from
  // word to word.
  EXPECT_EQ(w.lines("[DevelopmentTranscriptBubble] latest word underlined").size(), 3u);

  // The underline stays until the newest word has not changed for 1000 ms.
  w.advance(999ms);
  EXPECT_EQ(w.bubble->reveal().pendingLatestWordIndex(), 2);
  w.advance(1ms);
  EXPECT_FALSE(w.bubble->reveal().pendingLatestWordIndex());
  EXPECT_EQ(w.lines("[DevelopmentTranscriptBubble] latest word stabilized"),
            (std::vector<std::string>{
                "[DevelopmentTranscriptBubble] latest word stabilized delayMilliseconds=1000 wordCount=3"}));
}

// One bubble goes through the kinds of update in turn: a final text, a correction, a growing text,
// a rewrite during a reveal, a final text during a reveal and a history page. Each step starts
// from what the one before it left on show.
TEST(WordReveal, CorrectionsShowAtOnceAndHighlightFor650Milliseconds) {
  RenderWorld w;
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.bubble->updateTranscript("one two three", true, false);
  w.bubble->updateTranscript("one too three four", false, false);
  EXPECT_EQ(w.shown(), "one too three four") << "a changed word shows at once, not paced";
  // The marks run from the first difference to the end, so index 2 is included although "three" is
  // the same word as before.
  EXPECT_EQ(w.bubble->reveal().correctedIndices(), (std::set<int>{1, 2, 3}));
  // A correction may make the text narrower, so the width kept from the earlier words is given up
  // once.
  EXPECT_EQ(w.lines("[DevelopmentTranscriptBubble] phase=width_retention_reset").size(), 1u);
  w.advance(649ms);
  EXPECT_FALSE(w.bubble->reveal().correctedIndices().empty());
  w.advance(1ms);
  EXPECT_TRUE(w.bubble->reveal().correctedIndices().empty());

  // During a reveal a growing transcript joins it; a rewrite applies at once.
  w.bubble->updateTranscript("one too three four five six seven", false, false);
  EXPECT_TRUE(w.bubble->reveal().hasTranscriptHandoff());
  w.bubble->updateTranscript("one too three four five six seven eight", false, false);
  EXPECT_EQ(w.lines("[DevelopmentSpeechIndicator] phase=provider_update_queued").size(), 1u);
  w.advance(50ms);
  // The first word now differs from what is on show, so the text cannot be queued behind it and
  // has to be redrawn from the start.
  w.bubble->updateTranscript("won too three four five six seven eight", false, false);
  EXPECT_EQ(w.bubble->reveal().words().front(), "won");
  EXPECT_EQ(w.lines("[DevelopmentSpeechIndicator] phase=correction_applied").size(), 1u);
  w.advance(1s);
  // The rewrite did not lose the words still waiting: after a second the whole text is on show.
  EXPECT_EQ(w.shown(), "won too three four five six seven eight");

  // A final transcript during a reveal shows everything at once.
  w.bubble->updateTranscript("won too three four five six seven eight nine ten eleven", false, false);
  EXPECT_TRUE(w.bubble->reveal().hasTranscriptHandoff());
  w.bubble->updateTranscript("done at last", true, false);
  EXPECT_FALSE(w.bubble->reveal().hasTranscriptHandoff());
  EXPECT_EQ(w.shown(), "done at last");
  const auto rendered = w.lines("[DevelopmentTranscriptBubble] rendered");
  ASSERT_FALSE(rendered.empty());
  // The log gives the number of words in the transcript, here 3, in place of the words themselves.
  EXPECT_NE(rendered.back().find(" sourceWordCount=3 "), std::string::npos);
  EXPECT_NE(rendered.back().find(" result=retained"), std::string::npos);
  EXPECT_EQ(rendered.back().find("done"), std::string::npos) << "no transcript text in the log";

  // A history page shows without animation and clears the highlight.
  w.bubble->updateTranscript("an older page", false, true);
  EXPECT_TRUE(w.bubble->reveal().correctedIndices().empty());
  EXPECT_EQ(w.lines("[TranscriptHistory] action=snapshot_rendered").back(),
            "[TranscriptHistory] action=snapshot_rendered reveal=immediate queuedReveal=false trace=t");
}

TEST(SpeechBubbleRender, APictureShowsTheWordsBesideTheCaret) {
  RenderWorld w;
  w.bubble->begin({600, 400}, "t", std::nullopt);
  w.bubble->updateTranscript("hello from the bubble", true, false);
  w.advance(600ms);  // the fade has ended
  const auto image = platform::renderScreen(w.desktop);
  const Rect frame = w.bubble->speechPanelFrame();
  // Ink where the glyph frames are, in screen pixels (rows from the top).
  const auto glyphs = w.bubble->transcriptRows().glyphFrames();
  ASSERT_EQ(glyphs.size(), 1u);
  // The glyph frames are relative to the bubble, so its origin is added to bring them onto the
  // screen, where the picture's pixels are.
  const Rect g{{frame.minX() + glyphs[0].minX(), frame.minY() + glyphs[0].minY()}, glyphs[0].size};
  int ink = 0;
  // The picture's rows count from the top and the desktop's y from the bottom, so the glyphs'
  // upper edge, 900 - maxY, is the first row to read.
  for (int y = int(900 - g.maxY()); y < int(900 - g.minY()); ++y) {
    for (int x = int(g.minX()); x < int(g.maxX()); ++x) {
      const auto c = image.pixel(x, y);
      // A pixel counts as ink when its three channels add up to less than 1.0 of at most 3.0, dark
      // enough to tell text from the light surface around it.
      if (c.red + c.green + c.blue < 1.0) ++ink;
    }
  }
  EXPECT_GT(ink, 100);
  EXPECT_TRUE((Rect{{0, 0}, {1440, 900}}).contains(w.bubble->panel()->frame));
}

// The bubble's state as the event history's timeline holds it: each record's
// event name and fields, without the stamps the timeline adds.
struct TimelineRecord {
  std::string event;
  DiagnosticMetadata fields;
  bool operator==(const TimelineRecord&) const = default;
  // GoogleTest finds this by its name and prints the record's fields through it when a comparison
  // fails.
  friend void PrintTo(const TimelineRecord& record, std::ostream* out) {
    *out << record.event;
    for (const auto& [key, value] : record.fields) *out << ' ' << key << '=' << value;
  }
};

// Events reach the timeline asynchronously, so the function first waits until those already queued
// have been written and only then reads them. Without the wait a record could be missing from the
// count.
std::vector<TimelineRecord> bubbleStateRecords(const test::FakeEventHistory& history) {
  std::promise<void> done;
  auto future = done.get_future();
  DiagnosticTimeline::afterPendingEvents([&done] { done.set_value(); });
  // The wait has a limit, so a timeline that stops working fails the test instead of hanging it.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<TimelineRecord> records;
  for (const auto& event : history.external()) {
    // A copy, because the stamps are erased from it below and the history's own event must stay as
    // it is.
    auto fields = event.metadata;
    const std::string name = fields["event"];
    if (name != "bubble_state" && name != "bubble_anomaly") continue;
    // These fields differ from run to run or only repeat the name, and would make equal states
    // compare as different.
    for (const char* stamp : {"event", "monotonicMs", "workflowID"}) fields.erase(stamp);
    records.push_back({name, fields});
  }
  return records;
}

TEST(SpeechBubbleRender, TheBubbleStateRecordIsWrittenOnlyWhenItChanges) {
  auto history = std::make_shared<test::FakeEventHistory>();
  UnifiedEventHistory::setShared(history);
  // Puts the shared history back to none when the test function returns, also when a failed ASSERT
  // leaves it early. The bubble's world is in an inner block, so on the normal path it is gone
  // before the history is removed.
  struct Uninstall {
    ~Uninstall() { UnifiedEventHistory::setShared(nullptr); }
  } uninstall;
  {
    RenderWorld w;
    w.bubble->begin({400, 300}, "t", std::nullopt);
    // Twelve words revealed one at a time: a render pass for each.
    w.bubble->updateTranscript("one two three four five six seven eight nine ten eleven twelve", false, false);
    w.advance(5s);
    ASSERT_EQ(w.shown(), "one two three four five six seven eight nine ten eleven twelve");
    // Makes sure that many passes really ran. Otherwise a single record would prove nothing about
    // repeated states being left out.
    ASSERT_GT(w.receipts.size(), 12u);
    // While listening, the close control is neither visible nor enabled nor clickable, so all
    // three fields are false.
    const DiagnosticMetadata listening{{"closeVisible", "false"}, {"closeEnabled", "false"},
                                       {"closeHitTest", "false"}, {"bubbleSurface", "speech"},
                                       {"state", "listening"}};
    EXPECT_EQ(bubbleStateRecords(*history), (std::vector<TimelineRecord>{{"bubble_state", listening}}))
        << "one record for the whole listening session, not one per word";

    // Recovery shows Discard, which can be clicked: the record says so.
    w.bubble->presentRecovery("Your recording is saved.", {400, 300}, true, "manual_available", false);
    w.advance(1s);
    const auto records = bubbleStateRecords(*history);
    // At least two, as the change to recovery may pass through states in between. Only the last
    // record is fixed, and the loop below checks the others against their neighbours.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back(), (TimelineRecord{"bubble_state",
                                              {{"closeVisible", "true"}, {"closeEnabled", "true"},
                                               {"closeHitTest", "true"}, {"bubbleSurface", "speech"},
                                               {"state", "recovery"}}}));
    for (std::size_t i = 1; i < records.size(); ++i) {
      // Equal records may occur again later, but not one directly after the other.
      EXPECT_NE(records[i], records[i - 1]) << "a record repeats only what changed, at " << i;
    }
    const auto before = records.size();
    w.bubble->render(false, false);
    EXPECT_EQ(bubbleStateRecords(*history).size(), before) << "an unchanged render writes nothing";

    // Hiding writes a record of its own, with only the panel's visibility.
    w.bubble->hide();
    EXPECT_EQ(bubbleStateRecords(*history).back(),
              (TimelineRecord{"bubble_state", {{"visible", "false"}, {"bubbleSurface", "speech"}}}));
  }
}

TEST(SpeechBubbleRender, TheLayoutLineNamesTheAlignment) {
  // The layout line goes to the system log, not the diagnostic log.
  std::mutex lock;
  std::vector<std::string> system;
  RenderWorld w;
  // The capture holds references to the lock and the list of this test, so it has to be replaced
  // before they go out of scope, as is done after the checks.
  platform::SystemLog::setCaptureForTesting(
      [&](const std::string&, const std::string&, platform::SystemLogType, const std::string& message) {
        std::lock_guard guard(lock);
        // Other parts write to the system log as well, so only the layout lines are kept.
        if (message.starts_with("[DevelopmentTranscriptLayout]")) system.push_back(message);
      });
  w.bubble->begin({400, 300}, "t", std::nullopt);
  w.bubble->updateTranscript("hello team", true, false);
  w.bubble->render(false, false);
  {
    std::lock_guard guard(lock);
    // Begin writes the first line and the transcript the second. The extra render changes neither
    // text nor line count and adds no third.
    ASSERT_EQ(system.size(), 2u) << "written when the visible line count changes, and only then";
    EXPECT_EQ(system[1],
              "[DevelopmentTranscriptLayout] wrapping=upward_reflow alignment=right visibleLines=1 totalLines=1 "
              "hiddenLines=0 width=" + std::to_string(std::lround(w.bubble->speechPanelFrame().size.width)) +
                  " height=" + std::to_string(std::lround(w.bubble->speechPanelFrame().size.height)) +
                  " insetX=4 insetTop=14 insetBottom=14 expanded=false");
  }
  // A capture that does nothing and holds no references takes the place of the one above.
  platform::SystemLog::setCaptureForTesting(
      [](const std::string&, const std::string&, platform::SystemLogType, const std::string&) {});

  using platform::TextAlignment;
  const std::vector<std::pair<TextAlignment, std::string>> words = {
      {TextAlignment::left, "left"},
      {TextAlignment::center, "center"},
      {TextAlignment::right, "right"},
      // A value the platform may add later: named as none of the three.
      {static_cast<TextAlignment>(7), "other"},
  };
  for (const auto& [alignment, word] : words) {
    EXPECT_EQ(DevelopmentStreamingBubbleController::transcriptAlignmentWord(alignment), word);
  }
}

}  // namespace
}  // namespace rz
